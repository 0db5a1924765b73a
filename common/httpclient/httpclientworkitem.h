// The client's worker side: CWorkItemHTTPClientRequest carries one request to a worker thread of the
// client's pool "CHTTPClientThreadPool", where its host is resolved and its proxy chosen, and back to
// the main thread, where the request is finalised and routed. CHTTPClientWorkThread is the pool's
// worker thread with the proxy settings it keeps for itself; threads never share them. The item's
// thread step runs on one worker thread, its completion on the main thread.
#pragma once

#include <cstdint>

#include "common/jobs/job.h"
#include "common/runtime/workthreadpool.h"
#include "raro1/ipaddress.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "stat.h"

class CHTTPClient;
class CHTTPClientRequest;
class CHTTPClientWorkThread;
class CHTTPRequestHandle;
class CValidator;

class CWorkItemHTTPClientRequest final : public CWorkItem
{
public:
	// Holds a reference to the handle until it is destroyed.
	CWorkItemHTTPClientRequest( CHTTPRequestHandle *pHandle, CHTTPClient *pClient );
	~CWorkItemHTTPClientRequest() override;

	const char *GetWorkItemClassName() const override { return "CWorkItemHTTPClientRequest"; }
	const char *GetThreadProcessName() const override { return "CWorkItemHTTPClientRequest::ThreadProcess"; }
	// Worker thread. Always complete: the request comes back to the main thread whatever happened.
	bool ThreadProcess( CWorkThread *pThread ) override;
	// Worker thread: resolves the request's host and chooses between its server and a proxy, writing
	// the request's server and connect addresses. A host that does not resolve leaves the server
	// address invalid; the request may still go through a proxy, which resolves the name itself.
	void ResolveAndChooseProxy( CHTTPClientWorkThread *pThread );
	// Main thread: stamps the handle, finalises the request and routes it (which fails a request whose
	// addresses are not valid). Nothing happens for an item the client has already given up.
	bool DispatchCompletedWorkItem( CJobMgr *pJobMgr ) override;
	void Validate( CValidator &, const char * ) override {}

	CHTTPRequestHandle *GetRequestHandle() const { return m_pRequestHandle; }
	// The job whose wait details the worker step keeps up to date.
	JobID_t GetWaitingJobID() const { return m_JobID; }
	// The client failed the request itself (it shut down before the item came back).
	void SetGivenUp() { m_bGivenUp = true; }
	// The item's place in the client's list of items it waits for.
	int m_iClientListIndex = -1;

private:
	bool m_bQueueProxyDiscoveryCheckOnDispatch = false;
	CHTTPRequestHandle *m_pRequestHandle;
	CHTTPClient *m_pHTTPClient;
	JobID_t m_JobID; // the waiting job whose wait details this item updates; k_GIDNil for none
	bool m_bGivenUp = false;
};

class CHTTPClientWorkThread final : public CWorkThread
{
public:
	CHTTPClientWorkThread( CWorkThreadPool *pPool, CHTTPClient *pClient );
	~CHTTPClientWorkThread() override;

	// The two exclusion lists and the last manual proxy text.
	void Validate( CValidator &validator, const char *pchName ) override;

	// The environment is read on the first request and again, at most every 5 seconds, after the
	// client's rediscovery counter moved; never while the client has a manual proxy.
	bool BShouldRediscoverProxySettings() const;
	// Takes the client's last reading of the proxy variables (HTTP_PROXY, http_proxy, ALL_PROXY,
	// all_proxy; HTTPS_PROXY and https_proxy first for https) and the exclusions of NO_PROXY or
	// no_proxy; the first variable defined decides, even when empty. Resolves the proxies; may block.
	void DiscoverProxySettingsFromEnvironment();
	// Whether a pattern of the list exempts the request from a proxy: "<local>" and "<-loopback>", an
	// address range ("10.0.0.0/8"), or a wildcard pattern matched against the destination's address
	// text and the host name.
	bool BIsHostExcludedFromProxy( const CHTTPClientRequest *pRequest, const CUtlVector< CUtlString > &vecPatterns ) const;

	// The environment's proxy settings, as last read.
	bool m_bProxySettingsDiscovered = false;
	uint64_t m_cProxyRediscoveryRequestsSeen = 0;
	double m_flTimeProxySettingsDiscovered = 0.0;
	bool m_bHasHTTPProxy = false;
	CIPAndPort m_ipAndPortHTTPProxy;
	bool m_bHasHTTPSProxy = false;
	CIPAndPort m_ipAndPortHTTPSProxy;
	CUtlVector< CUtlString > m_vecAutoDetectedProxyExcludedHosts;
	bool m_bProxyAutoDetect = false;
	CHTTPClient *m_pHTTPClient;
	CWorkThreadPool *m_pWorkThreadPool;
	// This thread's copy of the client's manual proxy, as of its last decision.
	bool m_bUsingUserProxy = false;
	bool m_bUserProxyIsScriptURL = false;
	CUtlString m_strLastUserProxyHostString;
	CIPAndPort m_ipAndPortUserProxy;
	bool m_bUserProxyResolveFailed = false;
	CSTime m_sTimeUserProxyResolved; // the frame clock when made
	CUtlVector< CUtlString > m_vecUserProxyExcludedHosts;
};
