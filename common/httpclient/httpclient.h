// CHTTPClient: owns what an HTTP client needs: its name and settings, the worker pool on which name
// resolution and proxy choice run, the manual proxy with its exclusion list and the per-destination
// proxy-result cache, its TLS contexts, the per-host pool of connections with the queues of requests
// waiting for one, and the frame function that brings finished work back to the main thread.
// Requests enter through SendRequest and leave through their handle's DispatchRequest.
// Everything runs on the main thread (the thread that runs the frame functions) except the pool's
// worker threads, which read the shut-down flag, the IPv6 default, the rediscovery counter and the
// two proxy flags without a lock, the manual proxy and the main thread's reading of the environment
// under m_mutexProxySettings (held only to copy them: nothing is resolved under it) and the
// proxy-result cache under m_mutexProxyCache; the two mutexes are never held together.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "common/httpclientmgr/httpclientmgr.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/workthreadpool.h"
#include <functional>

#include "raro1/ipaddress.h"
#include "raro1/utllinkedlist.h"
#include "raro1/utllrumap.h"
#include "raro1/utlmap.h"
#include "raro1/utlrbtree.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "zuza0/threadtools_mutex.h"

class CHTTPClientConnection;
class CHTTPClientRequest;
class CHTTPClientWorkThread;
class CHTTPRequestCache;
class CHTTPRequestHandle;
class COpenSSLContext;
class CValidator;
class CWorkItemHTTPClientRequest;
class IMetricsFactory;

// One line of the client's log in the spew group "httpclient".
void HTTPClientSpew( int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );

class CHTTPClient : public IWorkThreadFactory
{
public:
	// The option bits of the TLS context a client makes for itself: the peer is verified and must
	// present a certificate; session tickets are on.
	static constexpr uint32_t k_unSSLContextFlags = 0x15;
	// What the buffer-size getters answer while their member is 0.
	static constexpr uint32_t k_cubDefaultBufferSize = 32768;

	// A proxy decision kept per destination: the proxy, or the destination itself for "direct". Names
	// that share an address may be excluded differently ("*.corp", "<local>"), so the decision holds
	// only for the host text it was made for.
	struct ProxyCacheEntry_t
	{
		CIPAndPort m_adrProxy;
		uint32_t m_rtTimestamp; // seconds since 1970
		CUtlString m_strHostName; // the request's host text, compared without regard to case
	};
	// Destinations are equal when address and port are.
	struct ProxyCacheKeyEquals_t
	{
		bool operator()( const CIPAndPort &lhs, const CIPAndPort &rhs ) const { return lhs.CompareAdr( rhs, false ); }
	};
	struct ProxyCacheKeyHash_t
	{
		uint32_t operator()( const CIPAndPort &adr ) const { return adr.GetHash(); }
	};
	typedef CUtlHashMapLRU< CIPAndPort, ProxyCacheEntry_t, ProxyCacheKeyEquals_t, ProxyCacheKeyHash_t > ProxyCache_t;
	// The environment's proxy settings as the main thread last read them: for the HTTP proxy, the HTTPS
	// proxy and the exclusions, the value of the first of their variables that was defined (possibly
	// empty). Worker threads read this copy, never the environment, which another thread may change.
	struct ProxyVariable_t
	{
		bool m_bDefined = false;
		CUtlString m_strValue;
	};
	struct ProxyEnvironment_t
	{
		ProxyVariable_t m_HTTPProxy;
		ProxyVariable_t m_HTTPSProxy;
		ProxyVariable_t m_Exclusions;
	};

	// ---- the per-host connection pool

	// Connections ordered by identity; the trees hold plain pointers.
	typedef CUtlRBTree< CHTTPClientConnection *, int > ConnectionTree_t;
	// Referenced handles waiting for a connection, taken from the head.
	typedef CUtlLinkedList< CHTTPRequestHandle *, int > HandleQueue_t;
	// What requests share connections by: both addresses, the host name byte for byte (a missing name
	// is the empty one) and the TLS context object. The entry holds one reference to the context.
	struct HostLookup_t
	{
		CIPAndPort m_ipAndPortServer;
		CIPAndPort m_ipAndPortConnect;
		CUtlString m_strRequestHostName;
		COpenSSLContext *m_pSSLContext;
	};
	struct HostLookupEquals_t
	{
		bool operator()( const HostLookup_t &lhs, const HostLookup_t &rhs ) const;
	};
	struct HostLookupHash_t
	{
		uint32_t operator()( const HostLookup_t &key ) const;
	};
	// One host's connections and queue; the entry owns the two trees and the queue.
	struct AddrConnectionInfo_t
	{
		CUtlString m_strHostname;
		ConnectionTree_t *m_pTreeWaitingConnections; // connected, able to take another request
		ConnectionTree_t *m_pTreeInUseConnections;   // connecting, or carrying all they can
		HandleQueue_t *m_pListWaitingRequestsForAddress;
		bool m_bHTTP2SupportKnown;
		bool m_bHTTP2Supported;
		int m_cHTTPConnectionsEstablishing; // made and not yet through their connect or handshake
	};
	typedef CUtlHashMapLRU< HostLookup_t, AddrConnectionInfo_t, HostLookupEquals_t, HostLookupHash_t > HostMap_t;
	// Certificate path first, both compared byte for byte.
	struct SSLContextLookup_t
	{
		CUtlString m_strCertPEMFile;
		CUtlString m_strPrivKeyPEMFile;
		bool operator<( const SSLContextLookup_t &other ) const;
	};
	// Beyond this many host entries a closing connection evicts the least recently used idle entry.
	static constexpr int k_cMaxHostEntries = 2048;

	// A null or empty cache directory means no response cache; a null context makes the client its own
	// (trusting the system's root certificates); a null TLS pool means m_ThreadPool. The name may be
	// null. Registers the frame function and then the client with the manager.
	CHTTPClient( CHTTPClientMgr *pMgr, const char *pchName, uint32_t unIdleConnectionTimeoutSeconds, const char *pchCacheDirectory,
		uint32_t cCacheMaxMB, uint32_t cMaxConnectionsInFlightPerHost, COpenSSLContext *pSSLContext, CWorkThreadPool *pSSLWorkThreadPool,
		uint32_t cCacheMaxEntries );
	// Shuts down when that has not happened, then leaves the manager.
	virtual ~CHTTPClient();
	CHTTPClient( const CHTTPClient & ) = delete;
	CHTTPClient &operator=( const CHTTPClient & ) = delete;

	// The pool's maker of worker threads ("CHTTPClientWorkThread").
	CWorkThread *CreateWorkerThread( CWorkThreadPool *pPool ) override;
	virtual void Validate( CValidator &validator, const char *pchName );

	// Lets the worker threads finish what is queued (at most 10 s), stops them and fails every request
	// still waiting for them; what they finished goes back to its owners before the pool goes. From
	// then on every request fails at once. Idempotent.
	void Shutdown();
	bool BIsShutdown() const { return m_bIsShutdown.load( std::memory_order_acquire ); }

	// ---- requests (main thread)

	// Wraps the request in a new handle (one reference, the caller's) and submits it. Never fails:
	// failures arrive through the handle, which is already finished when the client is shut down.
	CHTTPRequestHandle *SendRequest( CHTTPClientRequest *pRequest, bool bBypassCache );
	void SubmitRequestHandle( CHTTPRequestHandle *pHandle, CHTTPClientRequest *pRequest, bool bBypassCache );
	// Hands the handle to the worker pool for name resolution and proxy choice.
	void QueueThreadedWorkItem( CHTTPRequestHandle *pHandle );
	// Routes a handle whose request is finalised and whose addresses are resolved: to an idle
	// connection of its host, to a new one while the host's limit allows, or to the host's queue
	// (its head with bFrontOfQueue).
	void SendRequestForHandle( CHTTPRequestHandle *pHandle, bool bFrontOfQueue );
	// A queued request is taken out and fails at once. Its handlers and those down its chain of
	// redirect children hear nothing more.
	void AbortRequest( CHTTPRequestHandle *pHandle );
	// Closes every pooled connection that carries no request.
	void CloseIdleConnections();
	// The limit of connections in flight to a host name (matched byte for byte), instead of the default.
	void SetMaxConnectionsInFlightPerHostOverride( const char *pchHost, uint32_t cMax );
	// A request waiting in its host's queue is taken out and fails (as timed out, when asked); false
	// when it is not queued.
	bool BFailQueuedRequest( CHTTPRequestHandle *pHandle, bool bTimedOutAbsolute );
	// Runs fnOperation on the handle's queue at the handle's position; false when it is not queued.
	bool ApplyToQueuedRequest( CHTTPRequestHandle *pHandle, const std::function< void( HandleQueue_t &queue, int iPosition ) > &fnOperation );
	// The default context for no paths, else the context for the client-certificate pair (made on
	// first use); with a reference of the caller's.
	COpenSSLContext *GetSSLContext( const char *pchCertPath, const char *pchKeyPath );

	// ---- what connections tell the pool (main thread)
	// A response completed and the connection can take more: it takes queued requests while it has room.
	void AddClientConnectionBackToPool( CHTTPClientConnection *pConnection );
	// The connection is closing: it leaves its host, one queued request of the host goes on, and an
	// idle host entry may be evicted.
	void RemoveClientConnectionFromPool( CHTTPClientConnection *pConnection );
	void MoveConnnectionFromWaitingToInUse( CHTTPClientConnection *pConnection );
	void SetHTTP2SupportForHost( CHTTPClientConnection *pConnection, bool bHTTP2 );
	void DecrementConnectionsEstablishing( CHTTPClientConnection *pConnection );
	// The client owns a connection while it is in the disconnecting set.
	void AddDisconnectingConnection( CHTTPClientConnection *pConnection );
	void RemoveDisconnectingConnection( CHTTPClientConnection *pConnection );
	// For the status report: the host entries, visited without changing their order of use.
	HostMap_t &GetHostMap() { return m_MapHostsToPersistentConnections; }
	int GetMaxConnectionsInFlightPerHostOverrideCount() const { return m_MapMaxConnectionsInFlightPerHostOverrides.Count(); }
	// Makes the child handle of a followed redirect, sharing the parent's response, installs it as the
	// parent's child and submits it.
	CHTTPRequestHandle *CreateRedirectRequestHandle( CHTTPClientRequest *pRequest, CHTTPRequestHandle *pParent );
	// The frame function: completed work items, and the frame type for the next frame. True while work remains.
	bool BFrameFuncHandleCompletedWorkItems( CFrameTimeLimit *pLimit );
	// The factory of the metrics records of this client's requests.
	IMetricsFactory *GetMetricsFactory() const;

	// ---- settings

	// Offers "h2" and "http/1.1" (true) or "http/1.1" only in the TLS context's ALPN.
	void SetHTTP2Enabled( bool bEnabled );
	uint32_t GetConnectionRecvBufferSize() const { return m_cubConnectionRecvBufferSize ? m_cubConnectionRecvBufferSize : k_cubDefaultBufferSize; }
	uint32_t GetRequestBufferInitialSize() const { return m_cubRequestBufferInitialSize ? m_cubRequestBufferInitialSize : k_cubDefaultBufferSize; }
	uint32_t GetRequestBufferGrowSize() const { return m_cubRequestBufferGrowSize ? m_cubRequestBufferGrowSize : k_cubDefaultBufferSize; }
	// Loads the system's trusted root certificates into the client's TLS context.
	void EnablePlatformCertificateVerification();
	// A positive rate makes (or retunes) the client's receive-throttle group for connections made
	// afterwards; 0 or less unthrottles the group and gives it up.
	void SetRecvThrottle( int32_t nBytesPerSecond );
	// The request's own choice (1 allows, other non-zero values refuse), else the client's default.
	bool BAllowIPv6ForRequest( const CHTTPClientRequest *pRequest ) const;
	void SetManualProxy( bool bEnable, const char *pchProxy );
	// The host patterns that bypass the manual proxy, split at ';' and ','.
	void SetManualProxyExclusionList( const char *pchList );
	void SetCacheProxyResultsByHostname( bool bCache );
	// Worker thread, with that thread's proxy settings: true with the proxy in *pProxyOut when the
	// request goes through a proxy, false for a direct connection. The manual proxy, when set, decides
	// alone; otherwise a recent decision for the same destination, else the environment's proxy.
	bool BShouldRequestUseProxy( CHTTPClientWorkThread *pThread, CHTTPClientRequest *pRequest, CIPAndPort *pProxyOut );
	// Main thread: reads the environment's proxy variables again, then has every worker thread take
	// the new reading.
	void RequestProxyRediscovery();
	// Main thread: the environment's proxy variables into the copy the worker threads read. Done before
	// the first request goes to a worker thread and at each rediscovery.
	void ReadProxyEnvironment();
	// Any thread: a copy of the last reading.
	ProxyEnvironment_t GetProxyEnvironment();
	void SetFrameFunctionRunUntilCompleted();
	void SetFrameFunctionRunOnce();
	// Work queued or in process on the worker or TLS pool.
	bool BHasPendingWork();
	// Connections of every host entry: idle and in use together, or in use only. Each entry looked
	// at counts as a use of it.
	int GetTotalConnectionCount() { return CountConnections( true ); }
	int GetInUseConnectionCount() { return CountConnections( false ); }

	// Response cache figures and controls: a client without a response cache answers 0 or false and
	// does nothing.
	uint64_t GetCacheServedWithoutValidation() const;
	uint64_t GetCacheServedWithValidation() const;
	uint64_t GetCacheValidationsFailed() const;
	uint32_t GetCacheEntryCount() const;
	uint64_t GetCacheTotalBytes() const;
	uint64_t GetCacheTotalWritten() const;
	bool BIsCacheTooBusy() const;
	bool BCacheHasUnfinishedFileWork() const;
	void SetAllowHTTPSCaching( bool bAllow );
	bool BStoreRequestResponseToCache( CHTTPRequestHandle *pHandle );
	void ClearCache();

	// Called by a resolve work item's completion, which no longer waits for the worker pool.
	void RemoveThreadedWorkItem( CWorkItemHTTPClientRequest *pWorkItem );

	// ---- members, read by the handles, the work items and the worker threads
	CUtlString m_strName;
	std::atomic< bool > m_bIsShutdown;
	uint32_t m_cMaxConnectionsInFlightPerHost;
	uint32_t m_unIdleConnectionTimeoutSeconds;
	int32_t m_iRecvThrottleGroup; // -1: none
	uint32_t m_cubSocketRecvSize; // 0: the network core's default
	bool m_bEnableHTTP2;
	uint32_t m_unHTTP2InitialWindowSize;    // 0: 8 MiB
	uint32_t m_unHTTP2ConnectionWindowSize; // 0: 16 MiB
	uint64_t m_cConnectionsCreated;
	uint64_t m_cRequestsMade;
	uint64_t m_cRequestsCompleted;
	uint64_t m_cRequestsProxied;
	uint64_t m_cRequestsDelayedForHostLimit;
	std::atomic< bool > m_bAllowIPv6;
	CWorkThreadPool m_ThreadPool;
	std::atomic< uint64_t > m_cProxyRediscoveryRequests;
	CThreadFastMutex m_mutexProxySettings; // guards the manual proxy text and exclusion list and m_ProxyEnvironment
	ProxyEnvironment_t m_ProxyEnvironment;
	bool m_bProxyEnvironmentRead = false; // main thread only
	std::atomic< bool > m_bCacheProxyResults;
	std::atomic< bool > m_bUseManualProxy;
	CUtlString m_strProxyHostString; // host or address, optional ":port"
	CUtlVector< CUtlString > m_vecProxyOverrideExcludedHosts;
	ProxyCache_t m_cacheProxyHosts;
	CThreadMutex m_mutexProxyCache; // guards m_cacheProxyHosts
	CHTTPClientMgr *m_pHTTPClientMgr;
	CFrameFunction< CHTTPClient > m_FrameFunction;
	COpenSSLContext *m_pSSLContext; // one reference; null after Shutdown
	CWorkThreadPool *m_pSSLWorkThreadPool;
	MetricsFactoryProvider_t m_fnGetMetricsFactory;
	uint32_t m_cubConnectionRecvBufferSize; // 0: k_cubDefaultBufferSize
	uint32_t m_cubRequestBufferInitialSize;
	uint32_t m_cubRequestBufferGrowSize;
	CHTTPRequestCache *m_pRequestCache; // owned; null without a cache directory and after Shutdown
	// Handles held back while the response cache is too busy, oldest first; each referenced.
	CUtlLinkedList< CHTTPRequestHandle *, int > m_listHandlesDelayedForCache;

private:
	// The entry of the connection's key, made when missing; the index.
	int FindOrCreateHostEntry( const HostLookup_t &key, const char *pchHostName, bool bPlainHTTPDefaults );
	int FindHostEntryForConnection( CHTTPClientConnection *pConnection );
	int CountConnections( bool bIncludeIdle );
	// The context GetSSLContext would give, without making one or adding a reference; null when none.
	COpenSSLContext *FindSSLContext( const char *pchCertPath, const char *pchKeyPath ) const;
	// Frees an entry's trees and queue and gives up its context reference; the connections and queued
	// handles must already be gone.
	void FreeHostEntry( int iEntry );
	// The handle waits in its host's queue (a reference of the queue's own), at the head or the tail.
	void QueueForHost( AddrConnectionInfo_t &info, CHTTPRequestHandle *pHandle, bool bFrontOfQueue );
	// At shutdown: every connection of every host is destroyed (failing what it carries), every queued
	// handle fails, and the entries go.
	void ShutdownHostEntries();

	HostMap_t m_MapHostsToPersistentConnections;
	CUtlRBTree< CHTTPClientConnection *, int > m_treeDisconnectingConnections;
	CUtlMap< SSLContextLookup_t, COpenSSLContext * > m_MapSSLContexts; // each holds the creating reference
	CUtlMap< CUtlString, uint32_t > m_MapMaxConnectionsInFlightPerHostOverrides;

	// The resolve work items queued and not yet completed, each with a reference: what Shutdown fails
	// when the pool stops before they came back.
	CUtlLinkedList< CWorkItemHTTPClientRequest *, int > m_listThreadedWorkItems;
};
