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
	if ( truncate( nginx.FilePath( "/files/big.bin" ).c_str(), k_cubFile ) != 0 )
	{
		state.SkipWithError( "truncate failed" );
		return;
	}
	// Read once, so that neither download pays for the page cache being filled.
	{
		const int fd = open( nginx.FilePath( "/files/big.bin" ).c_str(), O_RDONLY );
		std::vector< char > vecChunk( 1 << 20 );
		while ( fd >= 0 && read( fd, vecChunk.data(), vecChunk.size() ) > 0 )
		{
		}
		if ( fd >= 0 )
			close( fd );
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
		if ( !ours.m_bComplete || !curl.m_bComplete )
		{
			state.SkipWithError( ours.m_bComplete ? "curl's download failed" : "our download failed" );
			return;
		}
		state.SetIterationTime( ours.m_flSeconds );
		const double flMiB = double( k_cubFile ) / double( 1 << 20 );
		state.counters[ "ours_MiB_per_s" ] = flMiB / ours.m_flSeconds;
		state.counters[ "curl_MiB_per_s" ] = flMiB / curl.m_flSeconds;
		state.counters[ "ours_cpu_s" ] = ours.m_flCPUSeconds;
		state.counters[ "curl_cpu_s" ] = curl.m_flCPUSeconds;
		state.counters[ "throughput_ratio" ] = curl.m_flSeconds / ours.m_flSeconds;
		state.counters[ "cpu_ratio" ] = ours.m_flCPUSeconds / curl.m_flCPUSeconds;
	}
}
BENCHMARK( BM_Download1GiBOverLoopbackHTTP )->Unit( benchmark::kMillisecond )->Iterations( 1 )->UseManualTime();
