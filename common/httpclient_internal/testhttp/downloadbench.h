// Benchmark helpers of the download benchmarks: a streaming handler that discards what it is given,
// one download by our client with the main thread running frames the way the bootstrapper's loop
// does, and one run of an outside program measured by wait4. Times are wall seconds, CPU seconds
// are user plus system (ours over the whole process, the program's from wait4).
#pragma once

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
#include "common/runtime/framefunction.h"

class CDiscardingStreamingHandler final : public IHTTPStreamingResponseHandler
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

struct DownloadRun_t
{
	double m_flSeconds = 0;
	double m_flCPUSeconds = 0;
	bool m_bComplete = false;
};

static inline double CPUSecondsOf( const rusage &ru )
{
	return double( ru.ru_utime.tv_sec + ru.ru_stime.tv_sec ) + double( ru.ru_utime.tv_usec + ru.ru_stime.tv_usec ) / 1e6;
}

// A GET of http[s]://strHost<pchPath> from 127.0.0.1:nPort by the client, its body discarded;
// complete when it succeeded with cubExpected bytes.
static inline DownloadRun_t DownloadWithOurClient( CHTTPConnectionTestEnv &env, CHTTPClient *pClient, const std::string &strHost, const char *pchPath,
	bool bHTTPS, int nPort, uint64_t cubExpected )
{
	// The bootstrapper's frame budget for the work of one frame.
	constexpr uint64_t k_cMicroSecFrameBudget = 50000;
	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), pchPath, bHTTPS );
	CDiscardingStreamingHandler handler;
	pRequest->SetStreamingResponseHandler( &handler );

	rusage ruBefore;
	getrusage( RUSAGE_SELF, &ruBefore );
	const auto start = std::chrono::steady_clock::now();
	CHTTPRequestHandle *pHandle = SendResolved( pClient, pRequest, LoopbackAddress( ( uint16_t )nPort ) );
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

	DownloadRun_t run;
	run.m_flSeconds = std::chrono::duration< double >( end - start ).count();
	run.m_flCPUSeconds = CPUSecondsOf( ruAfter ) - CPUSecondsOf( ruBefore );
	run.m_bComplete = pHandle->BFinished() && pHandle->m_bSuccessful && handler.m_cubData == cubExpected;
	pRequest->ClearStreamingResponseHandler();
	pHandle->Release();
	pRequest->Release();
	return run;
}

// Runs the program (a full path; its output goes nowhere) to its end; complete when it exited 0.
static inline DownloadRun_t RunMeasuredProgram( const std::vector< std::string > &vecArgs )
{
	std::vector< char * > vecArgv;
	for ( const std::string &strArg : vecArgs )
		vecArgv.push_back( const_cast< char * >( strArg.c_str() ) );
	vecArgv.push_back( nullptr );
	const auto start = std::chrono::steady_clock::now();
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		const int fdNull = open( "/dev/null", O_WRONLY );
		dup2( fdNull, 1 );
		dup2( fdNull, 2 );
		execv( vecArgv[ 0 ], vecArgv.data() );
		_exit( 127 );
	}
	DownloadRun_t run;
	int nStatus = 0;
	rusage ru = {};
	if ( pid < 0 || wait4( pid, &nStatus, 0, &ru ) != pid )
		return run;
	run.m_flSeconds = std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
	run.m_flCPUSeconds = CPUSecondsOf( ru );
	run.m_bComplete = WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 0;
	return run;
}

// Makes strPath a sparse file of cub bytes and reads it once, so that what the downloads measure is
// the transfer, not the disk or the page cache being filled. False when it cannot be made.
static inline bool BMakeSparseFileReadOnce( const std::string &strPath, int64_t cub )
{
	const int fdNew = open( strPath.c_str(), O_WRONLY | O_CREAT, 0644 );
	if ( fdNew < 0 )
		return false;
	const bool bSized = ftruncate( fdNew, cub ) == 0;
	close( fdNew );
	const int fd = open( strPath.c_str(), O_RDONLY );
	std::vector< char > vecChunk( 1 << 20 );
	while ( fd >= 0 && read( fd, vecChunk.data(), vecChunk.size() ) > 0 )
	{
	}
	if ( fd >= 0 )
		close( fd );
	return bSized;
}

// The iteration's time is ours; the counters are both throughputs and CPU times and the ratios,
// ours over the other program's (named strOther). False, with the error set, when a run failed.
static inline bool BReportDownloads( benchmark::State &state, const DownloadRun_t &ours, const DownloadRun_t &other, const std::string &strOther,
	int64_t cub )
{
	if ( !ours.m_bComplete || !other.m_bComplete )
	{
		state.SkipWithError( ours.m_bComplete ? "the other program's download failed" : "our download failed" );
		return false;
	}
	state.SetIterationTime( ours.m_flSeconds );
	const double flMiB = double( cub ) / double( 1 << 20 );
	state.counters[ "ours_MiB_per_s" ] = flMiB / ours.m_flSeconds;
	state.counters[ strOther + "_MiB_per_s" ] = flMiB / other.m_flSeconds;
	state.counters[ "ours_cpu_s" ] = ours.m_flCPUSeconds;
	state.counters[ strOther + "_cpu_s" ] = other.m_flCPUSeconds;
	state.counters[ "throughput_ratio" ] = other.m_flSeconds / ours.m_flSeconds;
	state.counters[ "cpu_ratio" ] = ours.m_flCPUSeconds / other.m_flCPUSeconds;
	return true;
}
