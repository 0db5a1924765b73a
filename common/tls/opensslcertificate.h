// COpenSSLCertificate: ISSLCertificate over an OpenSSL X509 object, owning one reference to it or
// only borrowing it for the duration of a callback or a log call. Also the certificate printer used
// by contexts and tests. One thread at a time; OpenSSL must have been set up (InitOpenSSLOnce).
#pragma once

#include <openssl/types.h>

#include "common/tls/sslcertificate.h"

class COpenSSLCertificate : public ISSLCertificate
{
public:
	// bOwn: the object takes over one reference to pCert and frees it on destruction.
	COpenSSLCertificate( X509 *pCert, bool bOwn ) : m_pCert( pCert ), m_bOwn( bOwn ) {}
	~COpenSSLCertificate() override;
	COpenSSLCertificate( const COpenSSLCertificate & ) = delete;
	COpenSSLCertificate &operator=( const COpenSSLCertificate & ) = delete;

	bool GetSubjectName( CUtlString &str ) override;
	bool GetIssuerName( CUtlString &str ) override;
	uint32_t GetExpirationTime() override;
	bool GetSerialNumber( CUtlString &str ) override;
	uint32_t GetIssuerHash() override;
	bool GetSubjectField( const char *pchField, CUtlString &str ) override;
	bool GetIssuerField( const char *pchField, CUtlString &str ) override;
	// The subject-alternative IP addresses decide; only a certificate without that extension is
	// matched by its common name, which must equal the address text exactly.
	bool BMatchesIPAddress( const CIPAndPort &adr ) override;
	bool GetHostNames( CUtlVector< CUtlString > &vecNames ) override;
	bool BMatchesHostName( const char *pchHost, CUtlString *pstrMatched ) override;
	bool GetSHA256Fingerprint( CUtlString &str ) override;

	// The PEM text; *pcubRequired receives its length (a null buffer asks only for that). With a
	// buffer, false when it is too small; otherwise the text is copied with its terminator and
	// *pcubRequired becomes the copied length plus one.
	bool GetPEM( char *pchBuffer, uint32_t cubBuffer, uint32_t *pcubRequired );
	X509_NAME *GetIssuerX509Name();
	X509_NAME *GetSubjectX509Name();
	X509 *GetX509() const { return m_pCert; }

	// The one-line form of a name (at most 255 characters).
	static void FormatX509Name( X509_NAME *pName, CUtlString &str );

private:
	X509 *m_pCert;
	bool m_bOwn;
};

// Logs a certificate ("console" group, console level 2, log-file level 1): issuer, issuer hash,
// subject, expiration, serial and host names. Nothing for null.
void PrintSSLCertificate( ISSLCertificate *pCertificate );
void PrintX509Certificate( X509 *pCert );
// The first certificate of the PEM text.
void PrintPEMCertificate( const char *pchPEM );
