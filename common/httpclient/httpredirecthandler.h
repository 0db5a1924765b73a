// The redirect policy that every client request carries: IHTTPRedirectHandler is its interface and
// CHTTPDefaultRedirectEnableHandler the default, which keeps the full URLs already requested in the
// current redirect chain, the count of redirects followed and the limit (8). One handler is shared
// by every request of a chain; its counts are thread-safe, its fields are used on the main thread.
#pragma once

#include "raro1/refcount.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CHTTPRequestHandle;
class CValidator;
class KeyValues;

class IHTTPRedirectHandler : public CRefCounted<>
{
public:
	// Asked by the handle that received a redirect answer, with the absolute target. True follows it;
	// a replacement URL put in strReplacementURL replaces the target, and keys put in pkvExtraHeaders
	// are merged into the follow-up request's headers.
	virtual bool BShouldFollowRedirect( CHTTPRequestHandle *pHandle, const char *pchTargetURL, CUtlString &strReplacementURL,
		KeyValues *pkvExtraHeaders ) = 0;
	virtual void Validate( CValidator &validator, const char *pchName ) = 0;
};

class CHTTPDefaultRedirectEnableHandler : public IHTTPRedirectHandler
{
public:
	static constexpr int k_nDefaultMaxRedirects = 8;

	// An empty stack, no redirect counted yet.
	CHTTPDefaultRedirectEnableHandler();
	~CHTTPDefaultRedirectEnableHandler() override;

	// Refuses answers of 400 and above, WebSocket requests, a ninth redirect in one chain and a target
	// already requested in the chain (the remembered URLs are forgotten when a request sets cookies or
	// is not a GET or HEAD). Never replaces the target or adds headers.
	bool BShouldFollowRedirect( CHTTPRequestHandle *pHandle, const char *pchTargetURL, CUtlString &strReplacementURL,
		KeyValues *pkvExtraHeaders ) override;
	// The stack and its strings.
	void Validate( CValidator &validator, const char *pchName ) override;

	CUtlVector< CUtlString > m_vecRedirectStack; // full URLs already requested in the current chain
	int m_nRedirectCount;
	int m_nMaxRedirects;
};

// The kind that the client requests create for themselves; it behaves as its base.
class CHTTPDefaultRedirectEnableHandlerInternal : public CHTTPDefaultRedirectEnableHandler
{
};
