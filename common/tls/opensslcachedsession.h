// COpenSSLCachedSession: a client session kept outside OpenSSL for resumption, in the library's DER
// form and tagged with the SNI name it was negotiated for. Reference-counted and immutable after
// construction, so it may be shared between threads; the cache that holds sessions lives in the
// context (COpenSSLContext::FindCachedSession and CacheSession).
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "raro1/refcount.h"
#include "raro1/utlmemory.h"
#include "raro1/utlstring.h"
#include "rtime.h"

class CValidator;

class COpenSSLCachedSession : public CRefCounted<>
{
public:
	// Serialises the session; the host name is the SNI name pSSL reports, if any. A session that cannot
	// be serialised leaves the object without bytes.
	COpenSSLCachedSession( SSL_SESSION *pSession, SSL *pSSL );
	~COpenSSLCachedSession() override;

	// The host name (empty when unset) equals pchHost (empty when null) ignoring case.
	bool BMatchesHostname( const char *pchHost ) const;
	// Offers the session to pSSL; false when there are no bytes or they no longer decode.
	bool ApplyToSSL( SSL *pSSL ) const;

	bool BHasData() const { return m_data.NumAllocated() > 0; }
	const char *GetHostname() const { return m_strHostname.Get(); }
	RTime32 GetCreationTime() const { return m_rtCreated; }
	void SetCreationTimeForTesting( RTime32 rtCreated ) { m_rtCreated = rtCreated; }

	void Validate( CValidator &validator, const char *pchName ) const;

private:
	CUtlMemory< uint8_t > m_data;
	CUtlString m_strHostname;
	RTime32 m_rtCreated = 0;
};
