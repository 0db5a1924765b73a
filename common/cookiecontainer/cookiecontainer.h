// The cookie jar an HTTP client request may carry: it takes the "Set-Cookie" values of responses and
// builds the "Cookie" header of later requests. Cookies live in memory only. A domain attribute that
// is a public suffix ("co.uk", "github.io"; the Public Suffix List through libpsl) is refused unless it
// names the request host itself; a host that is an IP address takes and is sent host-only cookies
// alone. One trailing dot of a host or domain is ignored ("example.com." is "example.com"). No lock:
// one thread at a time.
#pragma once

#include <cstdint>

#include "raro1/refcount.h"
#include "raro1/utlmap.h"
#include "raro1/utlrbtree.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CValidator;

class CCookieContainer : public CRefCounted<>
{
public:
	struct CCookieInfo
	{
		CUtlString m_strName;
		CUtlString m_strValue;
		// The request host as received but for a trailing dot (host-only cookie) or a lower-case domain
		// beginning with ".".
		CUtlString m_strDomain;
		CUtlString m_strPath;
		bool m_bSecure = false;
		bool m_bHTTPOnly = false;
		// 0 for a session cookie, else the second after which the cookie is gone (never 1 to 9).
		uint32_t m_rtExpiry = 0;
	};

	CCookieContainer() = default;
	~CCookieContainer() override;
	CCookieContainer( const CCookieContainer & ) = delete;
	CCookieContainer &operator=( const CCookieContainer & ) = delete;

	bool BEnabled() const { return m_bEnabled; }
	void SetEnabled( bool bEnabled ) { m_bEnabled = bEnabled; }

	// Stores, replaces or deletes the cookie of one "Set-Cookie" value received from pchHost for the
	// request path. bSecureRequest tells whether it came over https: a secure cookie arriving over
	// plain http is ignored, so a network attacker cannot plant one. False when nothing could be taken.
	bool SetCookieFromHeader( const char *pchHost, const char *pchPath, const char *pchSetCookieValue, bool bSecureRequest );

	// The "Cookie" header value for a request; empty when no cookie applies. Expired cookies met on
	// the way are dropped.
	CUtlString BuildCookieHeader( const char *pchHost, const char *pchPath, bool bSecureRequest, bool bHTTPRequest );

	void RemoveAll();
	int CountForTesting() const;
	// The cookies stored under one domain key (null when there is none), in the order stored.
	const CUtlVector< CCookieInfo > *CookiesForKeyForTesting( const char *pchKey ) const;

	void Validate( CValidator &validator, const char *pchName ) const;

private:
	typedef CUtlMap< CUtlString, CUtlVector< CCookieInfo > *, int, CDefCaselessStringLess, const char * > CCookieMap;

	bool m_bEnabled = true;
	CCookieMap m_MapCookiesByHost;
};
