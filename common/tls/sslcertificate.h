// ISSLCertificate: how the rest of the system sees an X.509 certificate (a peer's, the leaf under
// verification, or a context's own). An object made for a callback is valid only during that call.
// One thread at a time.
#pragma once

#include <cstdint>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CIPAndPort;

class ISSLCertificate
{
public:
	virtual ~ISSLCertificate() = default;

	// One-line forms of the names ("/C=../CN=..").
	virtual bool GetSubjectName( CUtlString &str ) = 0;
	virtual bool GetIssuerName( CUtlString &str ) = 0;
	// The end of validity in seconds since 1970; 0 when unknown.
	virtual uint32_t GetExpirationTime() = 0;
	// Upper-case hexadecimal digit pairs ("-" before a negative number).
	virtual bool GetSerialNumber( CUtlString &str ) = 0;
	virtual uint32_t GetIssuerHash() = 0;
	// The last entry of one attribute, named by its long name ("commonName"), as UTF-8.
	virtual bool GetSubjectField( const char *pchField, CUtlString &str ) = 0;
	virtual bool GetIssuerField( const char *pchField, CUtlString &str ) = 0;
	// Whether the certificate is for the address (the port is ignored).
	virtual bool BMatchesIPAddress( const CIPAndPort &adr ) = 0;
	// The DNS names the certificate is for: its subject-alternative DNS names, or its common name
	// when it has none.
	virtual bool GetHostNames( CUtlVector< CUtlString > &vecNames ) = 0;
	// Whether the certificate is for the host (no port, no brackets): an IP literal only by the
	// certificate's IP addresses, a DNS name (one final dot ignored) by its DNS names (its common
	// name only when it lists none), a wildcard standing only for the whole left-most label.
	// *pstrMatched (optional) receives the certificate's name that matched.
	virtual bool BMatchesHostName( const char *pchHost, CUtlString *pstrMatched ) = 0;
	// SHA-256 of the DER form as upper-case hexadecimal pairs joined by ':'.
	virtual bool GetSHA256Fingerprint( CUtlString &str ) = 0;
};
