// 1 GiB downloaded from nghttpd over TLS and HTTP/2 on loopback: by our client (HTTP/2 on, a
// streaming handler that discards the bytes, the main thread running frames the way the
// bootstrapper's loop does) and by nghttp with windows of the same order (-w 20 -W 22: a 1 MiB
// stream window, a 4 MiB connection window). Reports both throughputs and CPU times (ours from
// getrusage over the whole process, TLS work threads included; nghttp's from wait4) and their
// ratios, ours over nghttp's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/httpclient_internal/testhttp/downloadbench.h"
#include "common/httpclient_internal/testhttp/h2testservers.h"

namespace
{
constexpr int64_t k_cubFile = 1ll << 30;
} // namespace

static void BM_Download1GiBOverLoopbackHTTP2( benchmark::State &state )
{
	CTestNghttpd server;
	if ( !server.BStart() )
	{
		state.SkipWithError( "nghttpd did not start" );
		return;
	}
	server.WriteFile( "big", "" );
	if ( !BMakeSparseFileReadOnce( server.WWWPath() + "/big", k_cubFile ) )
	{
		state.SkipWithError( "truncate failed" );
		return;
	}
	CHTTPConnectionTestEnv env( true );
	for ( auto _ : state )
	{
		std::unique_ptr< CHTTPClient > pClient = env.NewClient();
		pClient->SetHTTP2Enabled( true );
		const DownloadRun_t ours = DownloadWithOurClient( env, pClient.get(), "localhost:" + std::to_string( server.Port() ), "/big", true, server.Port(),
			( uint64_t )k_cubFile );
		pClient.reset();
		const DownloadRun_t nghttp = RunMeasuredProgram(
			{ KESTREL_NGHTTP_PROGRAM, "-n", "-w", "20", "-W", "22", "https://127.0.0.1:" + std::to_string( server.Port() ) + "/big" } );
		if ( !BReportDownloads( state, ours, nghttp, "nghttp", k_cubFile ) )
			return;
	}
}
BENCHMARK( BM_Download1GiBOverLoopbackHTTP2 )->Unit( benchmark::kMillisecond )->Iterations( 1 )->UseManualTime();
