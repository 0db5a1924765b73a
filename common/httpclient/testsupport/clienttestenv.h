// Test helpers of the client tests: a frame-function manager and a client manager of the test's own
// (the test CA as the trusted roots of clients that make their own TLS context), frames run until a
// condition holds, a response handler that records its calls, and a metrics factory that keeps the
// records it makes so that the test can read what was recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient/testsupport/httpclienttest.h"
#include "common/httpclientmgr/httpclientmgr.h"
#include "common/metrics/metrics.h"
#include "common/net/hostresolve.h"
#include "common/net/testsupport/fakeresolver.h"
#include "common/runtime/framefunction.h"
#include "common/tls/opensslcontext.h"
#include "common/tls/testsupport/tlstestpki.h"
#include "raro1/convar.h"
#include "raro1/testsupport/scopedenv.h"
#include "zuza0/threadtools.h"

// Keeps a reference to every record it makes; each record has a payload, so what it records can be read.
class CKeepingMetricsFactory final : public IMetricsFactory
{
public:
	~CKeepingMetricsFactory() override { Clear(); }
	// Lets go of the records made so far.
	void Clear()
	{
		for ( CMetrics *pRecord : m_vecRecords )
			pRecord->Release();
		m_vecRecords.clear();
	}
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &operation, int32_t nFlags, double flEpoch ) override
	{
		return CreateMetrics( CMetricsSymbol(), CMetricsSymbol(), operation, nFlags, flEpoch );
	}
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &program, const CMetricsSymbol &operation, int32_t nFlags, double flEpoch ) override
	{
		return CreateMetrics( CMetricsSymbol(), program, operation, nFlags, flEpoch );
	}
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program, const CMetricsSymbol &operation,
		int32_t nFlags, double flEpoch ) override
	{
		CMetrics *pRecord = new CMetrics( catalog, program, operation, nFlags, &m_chain, flEpoch );
		pRecord->AddRef();
		m_vecRecords.push_back( pRecord );
		return CAutoRelease< CMetrics >( pRecord );
	}
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program, const CMetricsSymbol &operation,
		int32_t nFlags ) override
	{
		return CreateMetrics( catalog, program, operation, nFlags, -1.0 );
	}
	void Flush() override {}
	void Validate( CValidator &, const char * ) override {}

	std::vector< CMetrics * > m_vecRecords;

private:
	CMetricsReporterChain m_chain;
};

// The value of a metric of a record, or null.
inline const MetricValue_t *RecordedMetric( CMetrics *pRecord, const char *pchName )
{
	return pRecord->GetPayload() ? pRecord->GetPayload()->FindMetric( MetricsSymbol( pchName ) ) : nullptr;
}

// Records each completion: the handle, whether it ran on the main thread and what the handle said.
class CRecordingResponseHandler final : public IHTTPResponseHandler
{
public:
	struct Completion_t
	{
		CHTTPRequestHandle *m_pHandle;
		bool m_bOnMainThread;
		bool m_bFinished;
		bool m_bSuccessful;
	};

	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnResponseDataReceived( CHTTPRequestHandle *, uint32_t ) override {}
	void OnRequestBodyBytesSent( CHTTPRequestHandle *, uint32_t ) override {}
	void OnRequestCompleted( CHTTPRequestHandle *pHandle ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_vecCompletions.push_back( { pHandle, ThreadInMainThread(), pHandle->BFinished(), pHandle->m_bSuccessful } );
	}
	std::vector< Completion_t > Completions() const
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_vecCompletions;
	}

	std::atomic< int > m_cRefs{ 1 };

private:
	mutable std::mutex m_mutex;
	std::vector< Completion_t > m_vecCompletions;
};

// A frame-function manager and a client manager for the test alone. Clients that make their own TLS
// context trust the test CA. Host names resolve only as the test's resolver answers them (no name
// server is ever asked), and no proxy variable of the test's environment is seen.
class CClientTestEnv
{
public:
	explicit CClientTestEnv( MetricsFactoryProvider_t fnGetMetricsFactory = GetNullMetricsFactory )
		: m_ClientMgr( &m_FrameFunctionMgr, std::move( fnGetMetricsFactory ) )
	{
		const std::string strCA = CTLSTestPKI::Get().Path( "ca.pem" );
		COpenSSLContext::SetTrustedRootPathsForTesting( strCA.c_str(), nullptr, nullptr );
		ResetHostNameCacheForTesting();
		for ( const char *pchName : { "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy" } )
			m_vecProxyVariables.push_back( std::make_unique< CScopedEnv >( pchName, nullptr ) );
	}
	~CClientTestEnv()
	{
		COpenSSLContext::SetTrustedRootPathsForTesting( nullptr, nullptr, nullptr );
		ResetHostNameCacheForTesting();
	}
	CClientTestEnv( const CClientTestEnv & ) = delete;
	CClientTestEnv &operator=( const CClientTestEnv & ) = delete;

	// The bootstrapper's shape of client: 60 s keep-alive, no cache, 3 per host, its own TLS.
	std::unique_ptr< CHTTPClient > NewClient( const char *pchName = "Test" )
	{
		return std::make_unique< CHTTPClient >( &m_ClientMgr, pchName, 60, nullptr, 1, 3, nullptr, nullptr, 0 );
	}

	// Runs every frame type, frame after frame, until the condition holds (true) or 10 s pass.
	bool RunFramesUntil( const std::function< bool() > &fnDone )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
		while ( !fnDone() )
		{
			if ( std::chrono::steady_clock::now() > deadline )
				return false;
			RunOneFrame();
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		}
		return true;
	}
	void RunOneFrame()
	{
		m_FrameFunctionMgr.BRun( k_EFrameTypeRunOnce, nullptr );
		m_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
		m_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompletedLowPri, nullptr );
	}

	CFakeResolver m_Resolver;
	std::vector< std::unique_ptr< CScopedEnv > > m_vecProxyVariables;
	CFrameFunctionMgr m_FrameFunctionMgr;
	CHTTPClientMgr m_ClientMgr;
};

// Sets a configuration variable for its lifetime, then restores its text.
class CScopedConVarValue
{
public:
	CScopedConVarValue( const char *pchName, const char *pchValue )
		: m_pVar( static_cast< ConVar * >( ConCommandBase::FindCommandBase( pchName ) ) ), m_strOld( m_pVar ? m_pVar->GetString() : "" )
	{
		if ( m_pVar )
			m_pVar->SetValue( pchValue );
	}
	~CScopedConVarValue()
	{
		if ( m_pVar )
			m_pVar->SetValue( m_strOld.c_str() );
	}
	CScopedConVarValue( const CScopedConVarValue & ) = delete;
	CScopedConVarValue &operator=( const CScopedConVarValue & ) = delete;
	bool BFound() const { return m_pVar != nullptr; }

private:
	ConVar *m_pVar;
	std::string m_strOld;
};

// A GET of http://<host><path> with one reference, released by the holder.
inline CHTTPClientRequest *NewGet( const char *pchHost = "example.test", const char *pchPath = "/a", bool bHTTPS = false )
{
	return new CHTTPClientRequest( k_EHTTPMethodGET, pchHost, pchPath, bHTTPS );
}
