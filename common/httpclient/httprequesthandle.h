// CHTTPRequestHandle: follows one request from CHTTPClient::SendRequest to its completion: the request
// and its response, the outcome flags, the time of each stage, the metrics record, the job that waits
// for it and the chain of child handles that followed redirects create. Every stage ends the request
// in DispatchRequest, which follows a redirect or completes the chain; the root then holds the final
// response. Reference-counted: the owner holds one reference and each stage that holds the handle
// another. Everything runs on the main thread, except that the owner may poll BFinished (acquire) and
// call AbandonRequest from its own thread: m_bFinished is written last, with release ordering, and
// once it reads true nothing in the handle or its response changes.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/jobs/job.h"
#include "common/metrics/metrics.h"
#include "common/net/net.h"
#include "common/runtime/scheduledfunction.h"
#include "common/transports/websocketconnection.h"
#include "raro1/refcount.h"
#include "raro1/utlstring.h"

class CHTTPClient;
class CHTTPClientConnection;
class CHTTPClientRequest;
class CHTTPClientResponse;
class CHTTPRequestCache;
class CJobMgr;
class CValidator;

class CHTTPRequestHandle : public CRefCounted<>, public IWebSocketUpgradeRequest
{
public:
	// A root (no parent) gets a new response; a child shares its parent's, which is reset. The response
	// is then prepared for this request: status 0, its URL and host, its https and keep-encoding flags,
	// and the wipe on destruction for https or sensitive requests.
	CHTTPRequestHandle( CHTTPClientRequest *pRequest, CHTTPClient *pClient, CHTTPRequestHandle *pParent );
	~CHTTPRequestHandle() override;

	// Ends the request's current leg, once per handle: records the metrics, fails a WebSocket request
	// to its callback, follows a redirect through the request's redirect handler or else completes.
	// A redirect from https to plain http is never followed; its 3xx is delivered.
	void DispatchRequest();
	// Marks the chain finished: the outcome flags go up to the root, the waiting job is told, the root
	// is marked finished and the response handler is called with it.
	void CompleteRequest();
	// Inside a running job: waits until the handle is finished; m_bSuccessful. An aborted job does not
	// wait and gets false.
	bool BYieldingWaitForRequest();
	// The owner no longer wants the result; a WebSocket request's callback is replaced so that nothing
	// reaches the owner. Nothing is cancelled. Any thread.
	void AbandonRequest();
	// A 101 answer to a WebSocket request: true (and the handle completed) when the answer carries
	// the exact accept value of the request's key and "Upgrade: websocket". False, with m_bSuccessful
	// cleared, when this handle or one above it was abandoned or the request has no WebSocket callback.
	// On acceptance the connection (when given) hands its socket over to the WebSocket connection.
	bool BCompleteWebSocketUpgrade( CHTTPClientConnection *pConnection );
	// The WebSocket connection's hold on its upgrade request (main thread): it gives up on it (closed
	// before the answer), or lets go of it once the answer reached it.
	void AbandonAndDetach() override;
	void DetachAndRelease() override;
	// This handle or any handle above it in the chain was abandoned.
	bool BIsAbandonedInChain() const;
	// While the network core simulates a captive portal, a plain-http request is answered here without
	// any traffic: a 307 to the portal (state 2, unless it asks for the portal itself) or the portal
	// page. True when the response was made; an https request is left to the network (false).
	bool SimulateCaptivePortal( ENetFakeLocalSystemState eState );

	bool BFinished() const { return m_bFinished.load( std::memory_order_acquire ); }
	bool BAbandoned() const { return m_bAbandoned.load( std::memory_order_acquire ); }

	void Validate( CValidator &validator, const char *pchName );

	CJobMgr *m_pJobMgr;        // of the job that waits, when one does
	JobID_t m_JobIDWaiting;    // k_GIDNil when none; also the key of the stages' wait details
	std::atomic< bool > m_bAbandoned;
	bool m_bRequestSent;
	std::atomic< bool > m_bFinished;
	bool m_bSuccessful;
	uint32_t m_cHTTP2Retries;
	// Seconds since process start when each stage was reached; 0 until then.
	float m_flTimeSubmitted;
	float m_flTimeCacheCheckStarted;
	float m_flTimeThreadedWorkQueued;
	float m_flTimeThreadedWorkCompleted;
	float m_flTimeTunnelRequestSent;
	float m_flTimeQueuedOnConnection;
	float m_flTimeSendStarted;
	float m_flTimeSendCompleted;
	float m_flTimeFirstByteReceived;
	float m_flTimeResponseCompleted;
	bool m_bTimedOutAbsolute;
	bool m_bTimedOutActivity;
	// The frame-clock time (CSTime, microseconds) at which the request's absolute time-out ends; 0
	// until a connection first takes the request. Every re-send, and every wait in its host's queue
	// after that, counts against it.
	int64_t m_lAbsoluteDeadline;
	// Runs at that time while the request waits in its host's queue, which has no timer of its own; on
	// a connection the connection's own timer ends it. Cancelled when the request ends.
	CScheduledFunction< CHTTPRequestHandle > m_schedAbsoluteDeadline;
	void OnAbsoluteDeadline();
	// Why the client refused or lost the request (a TLS failure, a head or body it would not take), for
	// the owner's log; empty when the flags say all that is known. Main thread, before it finishes.
	CUtlString m_strFailureReason;
	bool m_bBypassCache;
	bool m_bDontStoreInCache;
	// A conditional request the response cache sent for a stored response: the cache to tell.
	CHTTPRequestCache *m_pCacheRevalidation;
	// Set for the cache's conditional requests for good: they share the caller's request object, whose
	// response handler hears only of the caller's own handle, so their completion is not passed on.
	bool m_bCacheRevalidationRequest;
	CHTTPClient *m_pClient;                          // not referenced
	CHTTPClientRequest *m_pClientRequest;            // referenced
	CHTTPClientResponse *m_pResponse;                // referenced; shared along a redirect chain
	CHTTPRequestHandle *m_pRedirectRequestHandle;    // referenced child of a followed redirect
	CHTTPRequestHandle *m_pRedirectParentHandle;     // referenced
	CAutoRelease< CMetrics > m_pMetrics;

private:
	void RecordMetrics();
	// The target of a redirect answer: "Location" made absolute, or the request's own URL without one.
	CUtlString GetRedirectTarget() const;
	// Asks the redirect handler and, when it agrees, sends the follow-up request. True when a child
	// handle now carries the chain on.
	bool BFollowRedirect();
};
