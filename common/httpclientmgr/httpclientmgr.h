// CHTTPClientMgr: the process-wide registry of HTTP clients. Every client registers in its constructor
// and leaves in its destructor; through the manager a proxy can be imposed on every client (also on
// those made later), every client can be told to read the environment's proxy settings again, the
// metrics factory of every request is chosen, and a status report of the clients is logged. It neither
// owns nor shuts down clients. Main thread only; no locks.
#pragma once

#include <functional>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CFrameFunctionMgr;
class CHTTPClient;
class CValidator;
class IMetricsFactory;

// Where every HTTP request gets the factory of its metrics record.
typedef std::function< IMetricsFactory *() > MetricsFactoryProvider_t;

class CHTTPClientMgr
{
public:
	// The default provider hands out the null metrics factory.
	explicit CHTTPClientMgr( CFrameFunctionMgr *pFrameFunctionMgr );
	CHTTPClientMgr( CFrameFunctionMgr *pFrameFunctionMgr, MetricsFactoryProvider_t fnGetMetricsFactory );
	virtual ~CHTTPClientMgr();
	CHTTPClientMgr( const CHTTPClientMgr & ) = delete;
	CHTTPClientMgr &operator=( const CHTTPClientMgr & ) = delete;

	// Called by the client's constructor once its frame function is registered: appends it and gives
	// it the proxy override, when there is one.
	void AddHTTPClient( CHTTPClient *pHTTPClient );
	// Called by the client's destructor. A client that is not registered asserts and changes nothing.
	void RemoveHTTPClient( CHTTPClient *pHTTPClient );

	// Imposes the proxy on every registered client and on those registered later: a proxy text turns
	// each client's manual proxy on with the exclusion list "<local>" (bExcludeLocal) or none; a null
	// or empty text turns every manual proxy off and leaves the exclusion lists alone.
	void SetProxyOverride( const char *pchProxy, bool bExcludeLocal );
	// Every client's worker threads read the environment's proxy settings again.
	void RequestProxyRediscovery();
	// Logs the counters and settings of every client; nMaxRequestsPerConnection (0: all) bounds the
	// requests listed per connection.
	void ReportStatus( int nMaxRequestsPerConnection );
	virtual void Validate( CValidator &validator, const char *pchName );

	CFrameFunctionMgr *GetFrameFunctionMgr() const { return m_pFrameFunctionMgr; }
	const MetricsFactoryProvider_t &GetMetricsFactoryProvider() const { return m_fnGetMetricsFactory; }
	int GetHTTPClientCount() const { return m_vecpHTTPClients.Count(); }
	CHTTPClient *GetHTTPClient( int i ) const { return m_vecpHTTPClients[ i ]; }

private:
	CUtlVector< CHTTPClient * > m_vecpHTTPClients; // not owned, in registration order
	CFrameFunctionMgr *m_pFrameFunctionMgr;
	CUtlString m_strProxyOverride; // empty: none
	MetricsFactoryProvider_t m_fnGetMetricsFactory;
	bool m_bProxyOverrideExcludeLocal;
};
