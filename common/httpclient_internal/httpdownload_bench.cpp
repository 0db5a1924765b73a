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
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/httpclient_internal/testhttp/httptestservers.h"
#include "common/runtime/framefunction.h"

namespace
{
constexpr int64_t k_cubFile = 1ll << 30;
// The bootstrapper's frame budget for the work of one frame.
constexpr uint64_t k_cMicroSecFrameBudget = 50000;

class CDiscardingHandler final : public IHTTPStreamingResponseHandler
{
public:
	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnHeadersReceived( CHTTPRequestHandle *, KeyValues * ) override {}
	void OnStreamingDataReceived( CHTTPRequestHandle *, CUtlBuffer &bufData ) override { m_cubData += ( uint64_t )bufData.TellPut(); }
	void OnStreamingComplete( CHTTPRequestHandle *, uint32_t ) override {}

	int m_cRefs = 1;
	uint64_t m_cubData = 0;
};

double CPUSeconds( const rusage &ru )
{
	return double( ru.ru_utime.tv_sec + ru.ru_stime.tv_sec ) + double( ru.ru_utime.tv_usec + ru.ru_stime.tv_usec ) / 1e6;
}

struct Run_t
{
	double m_flSeconds = 0;
	double m_flCPUSeconds = 0;
	bool m_bComplete = false;
};

Run_t DownloadWithOurClient( CHTTPConnectionTestEnv &env, int nPort )
{
	std::unique_ptr< CHTTPClient > pClient = env.NewClient();
	const std::string strHost = "127.0.0.1:" + std::to_string( nPort );
	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), "/files/big.bin", false );
	CDiscardingHandler handler;
	pRequest->SetStreamingResponseHandler( &handler );

	rusage ruBefore;
	getrusage( RUSAGE_SELF, &ruBefore );
	const auto start = std::chrono::steady_clock::now();
	CHTTPRequestHandle *pHandle = SendResolved( pClient.get(), pRequest, LoopbackAddress( ( uint16_t )nPort ) );
	const auto deadline = start + std::chrono::minutes( 5 );
	while ( !pHandle->BFinished() && std::chrono::steady_clock::now() < deadline )
	{
		// As the bootstrapper's main loop: the frame functions until their work is done or the
		// frame's budget is spent, then a pause before the next frame (short: the loop's own pause
		// waits for the updater's outcome, which this download is not).
		CHTTPConnectionTestEnv::SetFrameClock();
		CFrameTimeLimit limit( k_cMicroSecFrameBudget );
		env.m_FrameFunctionMgr.BRun( k_EFrameTypeRunOnce, nullptr );
		bool bBusy = false;
		while ( !limit.BLimitReached() )
		{
			if ( env.m_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr ) )
			{
				bBusy = true;
				continue;
			}
			if ( !env.m_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompletedLowPri, nullptr ) )
				break;
		}
		if ( !bBusy )
			std::this_thread::sleep_for( std::chrono::microseconds( 500 ) );
	}
	const auto end = std::chrono::steady_clock::now();
	rusage ruAfter;
	getrusage( RUSAGE_SELF, &ruAfter );

	Run_t run;
	run.m_flSeconds = std::chrono::duration< double >( end - start ).count();
	run.m_flCPUSeconds = CPUSeconds( ruAfter ) - CPUSeconds( ruBefore );
	run.m_bComplete = pHandle->BFinished() && pHandle->m_bSuccessful && handler.m_cubData == ( uint64_t )k_cubFile;
	pRequest->ClearStreamingResponseHandler();
	pHandle->Release();
	pRequest->Release();
	return run;
}

Run_t DownloadWithCurl( int nPort )
{
	const std::string strURL = "http://127.0.0.1:" + std::to_string( nPort ) + "/files/big.bin";
	const auto start = std::chrono::steady_clock::now();
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		execl( KESTREL_CURL_PROGRAM, "curl", "-s", "-o", "/dev/null", strURL.c_str(), static_cast< char * >( nullptr ) );
		_exit( 127 );
	}
	Run_t run;
	int nStatus = 0;
	rusage ru = {};
	if ( pid < 0 || wait4( pid, &nStatus, 0, &ru ) != pid )
		return run;
	run.m_flSeconds = std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
	run.m_flCPUSeconds = CPUSeconds( ru );
	run.m_bComplete = WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 0;
	return run;
}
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
		const Run_t ours = DownloadWithOurClient( env, nginx.HTTPPort() );
		const Run_t curl = DownloadWithCurl( nginx.HTTPPort() );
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
