// COpenSSLContext: the shared TLS configuration connections are made from: one SSL_CTX with its role,
// versions (TLS 1.2 and up, DTLS 1.2), cipher list, groups, local certificate and key, trust store,
// verification policy, session and ticket settings, ALPN/NPN, pre-shared key and DTLS-SRTP, plus the
// client session cache. Reference-counted; each connection holds a reference. The constructor and the
// set-up calls run on the creating thread before the context is shared; the library's callbacks run on
// pool threads and only read it; the session cache is guarded by its own mutex.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "common/tls/sslconnection.h"
#include "raro1/ipaddress.h"
#include "raro1/refcount.h"
#include "raro1/utllrumap.h"
#include "raro1/utlmemory.h"
#include "raro1/utlstring.h"
#include "zuza0/threadtools_mutex.h"

class COpenSSLCachedSession;
class COpenSSLTicketKeyMgr;
class CValidator;

enum ESSLCipherSuite : int32_t
{
	k_ESSLCipherSuiteDefault = 0,
	k_ESSLCipherSuiteMaxSecurity = 1,
	k_ESSLCipherSuitePSK = 10,
};

// Construction flags.
constexpr uint32_t k_unSSLContextFlagVerifyPeer = 0x02;
constexpr uint32_t k_unSSLContextFlagRequirePeerCertificate = 0x04; // with verification; wins over 0x02
constexpr uint32_t k_unSSLContextFlagNoLibrarySessionCache = 0x08;
constexpr uint32_t k_unSSLContextFlagSessionTickets = 0x10;

// The TLS 1.2 cipher lists (TLS 1.3 keeps the library's suites). Forward-secret AEAD suites only.
constexpr const char *k_pchSSLCipherListDefault = "ECDHE+AESGCM:ECDHE+CHACHA20";
constexpr const char *k_pchSSLCipherListPSK = "PSK-AES128-GCM-SHA256:PSK-AES128-CBC-SHA";
// Sent to PSK clients.
constexpr const char *k_pchSSLPSKIdentityHint = "zcmrzhz";
// Client sessions kept per context.
constexpr int k_cMaxCachedClientSessions = 200;
// Session lifetime given to the library, in seconds.
constexpr long k_nSSLSessionTimeoutSeconds = 600;

class COpenSSLContext : public CRefCounted<>
{
public:
	// Every text may be null or empty. The certificate and the key are PEM text or a file name; the
	// password decrypts the key and is kept only while loading. Loading failures are logged and leave
	// the context usable without the failed part; a certificate is never installed without its key.
	COpenSSLContext( ESSLConnectionType eType, ESSLCipherSuite eCipherSuite, uint32_t nFlags, const char *pchCertificate, const char *pchPrivateKey,
		const char *pchTrustStore, const char *pchKeyPassword );
	~COpenSSLContext() override;

	ESSLConnectionType GetConnectionType() const { return m_eConnectionType; }
	SSL_CTX *GetSSLCtx() const { return m_pSSLCtx; }

	// Loads the first system bundle that exists (symbolic links not followed); a failed load does not
	// fall through to the next. Nothing loaded: an assertion and false.
	bool BLoadTrustedRootCertificates();
	// Client: offers "h2" and "http/1.1" (or only "http/1.1") by ALPN and picks from a server's NPN list.
	void SetALPNProtocols( bool bHTTP2 );
	// Server: the protocols to advertise, already in wire form (length-prefixed names).
	void SetAppProtocol( const char *pchProtocols );
	// Replaces the pre-shared key; the old bytes are wiped.
	void SetPSK( const void *pPSK, int cubPSK );
	// The key and its length, or null when there is none.
	const uint8_t *GetPSK( int *pcubPSK ) const;
	void EnableDTLSSRTP();
	bool BSRTPEnabled() const { return m_bEnableSRTP; }
	// Adds every certificate of the PEM text or file as an extra chain certificate.
	void AddCertificateChain( const char *pchCertificates );
	X509 *GetLocalCertificate() const;
	bool BHasCertificate() const { return m_bHasCertificate; }
	uint32_t GetCertificateExpiration() const { return m_rtCertificateExpiration; }
	int GetIntermediateCertificateCount() const;
	X509 *GetIntermediateCertificate( int i ) const;
	// Replaces the library's chain verification by the connection owner's BVerifyCertificate.
	void SetCertVerifyCallback();
	// Logs the local certificate and each extra chain certificate.
	void PrintCertificates();

	// The client session cache. FindCachedSession adds no reference: the caller takes one before the
	// next cache call on this context.
	COpenSSLCachedSession *FindCachedSession( const CIPAndPort &adr, const char *pchHostName );
	void CacheSession( const CIPAndPort &adr, COpenSSLCachedSession *pSession );
	void ExpireCachedSessions( int nMaxAgeSeconds );
	int GetCachedSessionCount();

	// Servers with session tickets only; null otherwise.
	COpenSSLTicketKeyMgr *GetTicketKeyMgr() const { return m_pTicketKeyMgr; }

	void Validate( CValidator &validator, const char *pchName );

	// The bundle paths BLoadTrustedRootCertificates tries; null restores the system's.
	static void SetTrustedRootPathsForTesting( const char *pchFirst, const char *pchSecond, const char *pchThird );
	// The whole-chain verification installed by SetCertVerifyCallback.
	static int CertVerifyCallback( X509_STORE_CTX *pStoreCtx, void *pArg );

private:
	struct SessionCacheKey_t
	{
		CIPAndPort m_adr;
		CUtlString m_strHostName; // compared ignoring case
		bool operator==( const SessionCacheKey_t &other ) const;
	};
	struct SessionCacheKeyHash_t
	{
		uint32_t operator()( const SessionCacheKey_t &key ) const;
	};
	typedef CUtlHashMapLRU< SessionCacheKey_t, CSmartPtr< COpenSSLCachedSession >, CDefEquals< SessionCacheKey_t >, SessionCacheKeyHash_t > SessionCache_t;

	void LoadPrivateKeyAndCertificate( const char *pchCertificate, const char *pchPrivateKey, const char *pchKeyPassword );
	bool BLoadCertificate( const char *pchCertificate );
	void SetUpVerificationAndSessions( uint32_t nFlags );

	static int VerifyCallback( int nPreverifyOK, X509_STORE_CTX *pStoreCtx );
	static unsigned int PSKClientCallback( SSL *pSSL, const char *pchHint, char *pchIdentity, unsigned int cubMaxIdentity, unsigned char *pubPSK,
		unsigned int cubMaxPSK );
	static unsigned int PSKServerCallback( SSL *pSSL, const char *pchIdentity, unsigned char *pubPSK, unsigned int cubMaxPSK );
	static unsigned int CopyPSKOut( SSL *pSSL, unsigned char *pubPSK, unsigned int cubMaxPSK );
	static int NPNSelectCallback( SSL *pSSL, unsigned char **ppubOut, unsigned char *pcubOut, const unsigned char *pubIn, unsigned int cubIn, void *pArg );
	static int NPNAdvertiseCallback( SSL *pSSL, const unsigned char **ppubOut, unsigned int *pcubOut, void *pArg );
	static int ALPNSelectCallback( SSL *pSSL, const unsigned char **ppubOut, unsigned char *pcubOut, const unsigned char *pubIn, unsigned int cubIn,
		void *pArg );

	SSL_CTX *m_pSSLCtx = nullptr;
	ESSLConnectionType m_eConnectionType;
	bool m_bHasCertificate = false;
	uint32_t m_rtCertificateExpiration = 0;
	bool m_bTrustedRootsLoaded = false;
	SessionCache_t *m_pmapAdrToClientSessionLRU = nullptr;
	COpenSSLTicketKeyMgr *m_pTicketKeyMgr = nullptr;
	KestrelThreadTools::CThreadMutex m_mutex;
	CUtlMemory< uint8_t > m_memPSK;
	CUtlString m_strAppProtocol;
	bool m_bEnableSRTP = false;
};
