// 1 GiB downloaded from nghttpd over TLS and HTTP/2 on loopback: by our client (HTTP/2 on, a
// streaming handler that discards the bytes, the frame loop run without pauses) and by nghttp with
// windows of the same order (-w 20 -W 22: a 1 MiB stream window, a 4 MiB connection window).
// Reported per run: each side's throughput and CPU seconds (ours from getrusage over the whole
// process, TLS work threads included; nghttp's from wait4), and the two ratios ours/nghttp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/httpclient_internal/testhttp/h2testservers.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"

namespace
{
constexpr int64_t k_cubFile = 1ll << 30;

double CPUSeconds( const rusage &usage )
{
	return ( double )usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + ( double )usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

class CDiscardingHandler final : public IHTTPStreamingResponseHandler
{
public:
	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnHeadersReceived( CHTTPRequestHandle *, KeyValues * ) override {}
	void OnStreamingDataReceived( CHTTPRequestHandle *, CUtlBuffer &buf ) override { m_cubReceived += buf.TellPut(); }
	void OnStreamingComplete( CHTTPRequestHandle *, uint32_t ) override {}

	int m_cRefs = 1;
	int64_t m_cubReceived = 0;
};

struct Measure_t
{
	double flSeconds = 0;
	double flCPUSeconds = 0;
	bool bOK = false;
};

Measure_t DownloadOurs( int nPort )
{
	CHTTPConnectionTestEnv env( true );
	std::unique_ptr< CHTTPClient > pClient = env.NewClient( "Bench" );
	pClient->SetHTTP2Enabled( true );
	CDiscardingHandler handler;
	const std::string strHost = "localhost:" + std::to_string( nPort );
	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), "/big", true );
	pRequest->SetStreamingResponseHandler( &handler );
	pRequest->m_unActivityTimeoutMS = 60000;

	rusage usageBefore;
	getrusage( RUSAGE_SELF, &usageBefore );
	const auto start = std::chrono::steady_clock::now();
	CHTTPRequestHandle *pHandle = SendResolved( pClient.get(), pRequest, LoopbackAddress( ( uint16_t )nPort ) );
	while ( !pHandle->BFinished() && std::chrono::steady_clock::now() - start < std::chrono::minutes( 5 ) )
	{
		CHTTPConnectionTestEnv::SetFrameClock();
		env.RunOneFrame();
	}
	Measure_t measure;
	measure.flSeconds = std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
	rusage usageAfter;
	getrusage( RUSAGE_SELF, &usageAfter );
	measure.flCPUSeconds = CPUSeconds( usageAfter ) - CPUSeconds( usageBefore );
	measure.bOK = pHandle->m_bSuccessful && handler.m_cubReceived == k_cubFile;
	pRequest->ClearStreamingResponseHandler();
	pHandle->Release();
	pRequest->Release();
	return measure;
}

Measure_t DownloadNghttp( int nPort )
{
	const std::string strURL = "https://127.0.0.1:" + std::to_string( nPort ) + "/big";
	const auto start = std::chrono::steady_clock::now();
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		const int fdNull = open( "/dev/null", O_WRONLY );
		dup2( fdNull, 1 );
		dup2( fdNull, 2 );
		execl( KESTREL_NGHTTP_PROGRAM, KESTREL_NGHTTP_PROGRAM, "-n", "-w", "20", "-W", "22", strURL.c_str(), ( char * )nullptr );
		_exit( 127 );
	}
	int nStatus = 0;
	rusage usage = {};
	const pid_t waited = wait4( pid, &nStatus, 0, &usage );
	Measure_t measure;
	measure.flSeconds = std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
	measure.flCPUSeconds = CPUSeconds( usage );
	measure.bOK = waited == pid && WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 0;
	return measure;
}

void BM_HTTP2DownloadOneGiB( benchmark::State &state )
{
	CTestNghttpd server;
	if ( !server.BStart() )
	{
		state.SkipWithError( "nghttpd did not start" );
		return;
	}
	server.WriteFile( "big", "" );
	if ( truncate( ( server.WWWPath() + "/big" ).c_str(), k_cubFile ) != 0 )
	{
		state.SkipWithError( "could not make the file" );
		return;
	}
	for ( auto _ : state )
	{
		const Measure_t ours = DownloadOurs( server.Port() );
		const Measure_t theirs = DownloadNghttp( server.Port() );
		if ( !ours.bOK || !theirs.bOK )
		{
			state.SkipWithError( "a download failed" );
			return;
		}
		const double flMiB = ( double )k_cubFile / ( 1 << 20 );
		state.counters[ "ours_MiB_per_s" ] = flMiB / ours.flSeconds;
		state.counters[ "nghttp_MiB_per_s" ] = flMiB / theirs.flSeconds;
		state.counters[ "throughput_ratio" ] = theirs.flSeconds / ours.flSeconds;
		state.counters[ "ours_cpu_s" ] = ours.flCPUSeconds;
		state.counters[ "nghttp_cpu_s" ] = theirs.flCPUSeconds;
		state.counters[ "cpu_ratio" ] = ours.flCPUSeconds / theirs.flCPUSeconds;
	}
}
BENCHMARK( BM_HTTP2DownloadOneGiB )->Iterations( 1 )->Unit( benchmark::kSecond )->UseRealTime();
} // namespace
