// One download of a 1 GiB file from nginx over loopback http: by our client (a streaming handler
// that discards what it is given, the main thread running frames the way the bootstrapper's loop
// does) and by the curl program writing to /dev/null. Reports both throughputs and CPU times (ours
// from getrusage over the whole process, curl's from wait4) and their ratios, ours over curl's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/testhttp/downloadbench.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/httpclient_internal/testhttp/httptestservers.h"
#include "common/runtime/framefunction.h"

namespace
{
constexpr int64_t k_cubFile = 1ll << 30;
} // namespace

static void BM_Download1GiBOverLoopbackHTTP( benchmark::State &state )
{
	CTestNginx nginx;
	if ( !nginx.BStart() )
	{
		state.SkipWithError( "nginx did not start" );
		return;
	}
	// A sparse file: what is measured is the transfer, not the disk.
	nginx.WriteFile( "/files/big.bin", "" );
	if ( !BMakeSparseFileReadOnce( nginx.FilePath( "/files/big.bin" ), k_cubFile ) )
	{
		state.SkipWithError( "truncate failed" );
		return;
	}
	CHTTPConnectionTestEnv env( true );
	for ( auto _ : state )
	{
		std::unique_ptr< CHTTPClient > pClient = env.NewClient();
		const DownloadRun_t ours = DownloadWithOurClient( env, pClient.get(), "127.0.0.1:" + std::to_string( nginx.HTTPPort() ), "/files/big.bin", false,
			nginx.HTTPPort(), ( uint64_t )k_cubFile );
		pClient.reset();
		const DownloadRun_t curl = RunMeasuredProgram(
			{ KESTREL_CURL_PROGRAM, "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string( nginx.HTTPPort() ) + "/files/big.bin" } );
		if ( !BReportDownloads( state, ours, curl, "curl", k_cubFile ) )
			return;
	}
}
BENCHMARK( BM_Download1GiBOverLoopbackHTTP )->Unit( benchmark::kMillisecond )->Iterations( 1 )->UseManualTime();
