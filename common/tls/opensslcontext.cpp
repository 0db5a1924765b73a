// TLS contexts: construction (versions, ciphers, key, certificate, trust store, verification,
// sessions), the verify callbacks, protocol negotiation and the pre-shared key.
#include "common/tls/opensslcontext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "common/crypto/cryptomemory.h"
#include "common/crypto/opensslsetup.h"
#include "common/logging/logger.h"
#include "common/tls/openssl_internal.h"
#include "common/tls/opensslcachedsession.h"
#include "common/tls/opensslcertificate.h"
#include "common/tls/opensslconnection.h"
#include "common/tls/openssltickets.h"
#include "raro1/fileio_path.h"
#include "strata/strtools.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
// Tried in this order by BLoadTrustedRootCertificates(), so an earlier path wins when several
// exist.
constexpr const char *k_rgpchSystemTrustedRootPaths[ 3 ] = {
	"/etc/ssl/certs/ca-certificates.crt",
	"/etc/pki/tls/cert.pem",
	"/etc/ssl/ca-bundle.pem",
};

// A static inside the function is built at its first use, so it does not depend on the order in
// which globals are constructed.
CUtlString *TrustedRootPathsOverride()
{
	static CUtlString s_rgstrPaths[ 3 ];
	return s_rgstrPaths;
}
// A flag of its own rather than a test for empty strings: an override may leave some of its three
// paths unset, and those must not fall back to the system's.
bool s_bTrustedRootPathsOverridden = false;

const char *TrustedRootPath( int i )
{
	return s_bTrustedRootPathsOverridden ? TrustedRootPathsOverride()[ i ].Get() : k_rgpchSystemTrustedRootPaths[ i ];
}

// The password is the callback's data only while the key loads; without one, an encrypted key fails
// instead of the library asking on the terminal.
int PasswordCallback( char *pchBuf, int cchBuf, int, void *pUserData )
{
	// There is no room even for the terminator.
	if ( cchBuf <= 0 )
		return 0;
	// Without user data the password is the empty string. The returned length is then 0, and
	// decrypting the key fails.
	Q_strncpy( pchBuf, pUserData ? static_cast< const char * >( pUserData ) : "", cchBuf );
	return ( int )strlen( pchBuf );
}

// Tests for MD2 and MD5, under the identifiers of the bare digests and of their RSA signatures.
// X509_get_signature_nid() gives the algorithm as a whole, so the combined identifiers have to be
// listed.
bool BIsWeakSignature( int nSignatureNID )
{
	return nSignatureNID == NID_md2 || nSignatureNID == NID_md5 || nSignatureNID == NID_md2WithRSAEncryption || nSignatureNID == NID_md5WithRSAEncryption ||
		   nSignatureNID == NID_md5WithRSA;
}

// Takes two steps, from the store context to the SSL object the library keeps there and from that
// to our connection. The result is null when either link is missing, so callers must test it.
COpenSSLConnection *ConnectionFromStoreCtx( X509_STORE_CTX *pStoreCtx )
{
	SSL *pSSL = static_cast< SSL * >( X509_STORE_CTX_get_ex_data( pStoreCtx, SSL_get_ex_data_X509_STORE_CTX_idx() ) );
	return pSSL ? static_cast< COpenSSLConnection * >( SSL_get_ex_data( pSSL, GetOpenSSLConnectionExDataIndex() ) ) : nullptr;
}

COpenSSLContext *ContextFromSSL( SSL *pSSL )
{
	return pSSL ? static_cast< COpenSSLContext * >( SSL_get_ex_data( pSSL, GetOpenSSLContextExDataIndex() ) ) : nullptr;
}

// "h2" or "http/1.1" in wire form.
const unsigned char k_rgubALPNHTTP2[] = { 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1' };
// Skips the three bytes of the "h2" entry. The remaining nine, the length 8 and the eight letters,
// are a complete list of their own.
const unsigned char *const k_pubALPNHTTP11 = k_rgubALPNHTTP2 + 3;
} // namespace

// Builds a usable context even when the key, certificate or trust store fails to load: those
// failures are logged and not returned. The order matters, because the password is attached before
// the key loads and SetUpVerificationAndSessions() detaches it again.
COpenSSLContext::COpenSSLContext( ESSLConnectionType eType, ESSLCipherSuite eCipherSuite, uint32_t nFlags, const char *pchCertificate,
	const char *pchPrivateKey, const char *pchTrustStore, const char *pchKeyPassword )
	: m_eConnectionType( eType )
{
	CQProfScope scope( "COpenSSLContext::COpenSSLContext()", k_nBudgetGroupTLS );
	InitOpenSSLOnce();
	// Paired with ReleaseOpenSSL() at the end of the destructor.
	AddRefOpenSSL();

	const bool bDTLS = BIsDTLSConnectionType( eType );
	m_pSSLCtx = SSL_CTX_new( bDTLS ? DTLS_method() : TLS_method() );
	// Nothing older than TLS 1.2 (DTLS 1.2), whatever the flags say: the older versions' primitives
	// are broken, and every peer of ours speaks 1.2.
	SSL_CTX_set_min_proto_version( m_pSSLCtx, bDTLS ? DTLS1_2_VERSION : TLS1_2_VERSION );
	SSL_CTX_set_options( m_pSSLCtx, SSL_OP_ALL );

	// The default and the maximum-security suites share one list. An unknown value asserts and
	// goes on with that list too.
	const char *pchCipherList = k_pchSSLCipherListDefault;
	if ( eCipherSuite == k_ESSLCipherSuitePSK )
		pchCipherList = k_pchSSLCipherListPSK;
	else if ( eCipherSuite != k_ESSLCipherSuiteDefault && eCipherSuite != k_ESSLCipherSuiteMaxSecurity )
		AssertMsg( false, "Unknown cipher suite! using k_ESSLCipherSuiteMaxSecurity" );
	if ( !SSL_CTX_set_cipher_list( m_pSSLCtx, pchCipherList ) )
		AssertMsg( false, "SSL_CTX_set_cipher list failure" );
	// Idle connections give their record buffers back, which counts when many are open.
	SSL_CTX_set_mode( m_pSSLCtx, SSL_MODE_RELEASE_BUFFERS );

	if ( eCipherSuite == k_ESSLCipherSuitePSK )
	{
		// Both callbacks are installed whatever the connection type; the library calls the one for
		// the side it plays.
		SSL_CTX_set_psk_client_callback( m_pSSLCtx, PSKClientCallback );
		SSL_CTX_set_psk_server_callback( m_pSSLCtx, PSKServerCallback );
		SSL_CTX_use_psk_identity_hint( m_pSSLCtx, k_pchSSLPSKIdentityHint );
		// Peers identify each other by the key alone and send an empty identity, which TLS 1.3's
		// pre-shared keys cannot carry: these contexts speak 1.2.
		if ( !bDTLS )
			SSL_CTX_set_max_proto_version( m_pSSLCtx, TLS1_2_VERSION );
	}
	else
	{
		// Groups for the key exchange, the preferred one first.
		SSL_CTX_set1_groups_list( m_pSSLCtx, "P-521:P-384:P-256" );
	}
	// Set on the context as well, because SSL_CTX_use_PrivateKey_file() has no password parameter
	// and asks this callback.
	SSL_CTX_set_default_passwd_cb( m_pSSLCtx, PasswordCallback );
	// Stores the caller's pointer and no copy of the text, so it must be cleared before the
	// constructor returns.
	SSL_CTX_set_default_passwd_cb_userdata( m_pSSLCtx, const_cast< char * >( pchKeyPassword ) );

	LoadPrivateKeyAndCertificate( pchCertificate, pchPrivateKey, pchKeyPassword );

	// A null or empty trust store is no error: such a context has no roots until they are loaded
	// in some other way.
	if ( pchTrustStore && *pchTrustStore && SSL_CTX_load_verify_file( m_pSSLCtx, pchTrustStore ) != 1 )
	{
		char rgchError[ 256 ];
		LogTLS( true, 1, 1, "Failed loading trust store: %s\n", PeekOpenSSLErrorText( rgchError, sizeof( rgchError ) ) );
	}

	SetUpVerificationAndSessions( nFlags );
	// The error queue belongs to the thread, not to the context. Entries left here could be taken
	// for the failure of a later call on this thread.
	ERR_clear_error();
}

// The key may be PEM text or a file name, and text is tried first. Without a key the certificate
// is not looked at either, since it would be of no use alone.
void COpenSSLContext::LoadPrivateKeyAndCertificate( const char *pchCertificate, const char *pchPrivateKey, const char *pchKeyPassword )
{
	if ( !pchPrivateKey || !*pchPrivateKey )
		return;

	char rgchError[ 256 ];
	// The BIO reads straight from the caller's string; -1 makes it take the length up to the
	// terminator.
	BIO *pKeyBIO = BIO_new_mem_buf( pchPrivateKey, -1 );
	EVP_PKEY *pKey = pKeyBIO ? PEM_read_bio_PrivateKey( pKeyBIO, nullptr, PasswordCallback, const_cast< char * >( pchKeyPassword ) ) : nullptr;
	BIO_free( pKeyBIO );
	bool bKeyInstalled;
	if ( pKey )
	{
		bKeyInstalled = SSL_CTX_use_PrivateKey( m_pSSLCtx, pKey ) == 1;
		if ( !bKeyInstalled )
			LogTLS( true, 1, 1, "SSL Context failed loading private key data: %s\n", PeekOpenSSLErrorText( rgchError, sizeof( rgchError ) ) );
		// Freed whether or not it was installed, because the context takes a reference of its own.
		EVP_PKEY_free( pKey );
	}
	else if ( strstr( pchPrivateKey, "-----BEGIN" ) || strchr( pchPrivateKey, '\n' ) )
	{
		// Key text that does not read (damaged, or the wrong password) is no file name, and the text
		// itself stays out of the log.
		bKeyInstalled = false;
		LogTLS( true, 1, 1, "SSL Context failed loading private key data: %s\n", PeekOpenSSLErrorText( rgchError, sizeof( rgchError ) ) );
	}
	else
	{
		// Not key text: a file name.
		ERR_clear_error();
		bKeyInstalled = SSL_CTX_use_PrivateKey_file( m_pSSLCtx, pchPrivateKey, SSL_FILETYPE_PEM ) == 1;
		if ( !bKeyInstalled )
			LogTLS( true, 1, 1, "SSL Context failed loading private key file %s: %s\n", pchPrivateKey, PeekOpenSSLErrorText( rgchError, sizeof( rgchError ) ) );
	}
	// Removes what the key left behind, so a certificate failure logged below shows its own error.
	ERR_clear_error();

	// The certificate comes after its key because BLoadCertificate() checks one against the other.
	if ( bKeyInstalled && pchCertificate && *pchCertificate && !BLoadCertificate( pchCertificate ) )
		LogTLS( true, 1, 1, "SSL Context failed loading local certificate: %s\n", PeekOpenSSLErrorText( rgchError, sizeof( rgchError ) ) );
}

// The first certificate in the input becomes the context's own and those after it its chain.
// Returns true only if the key matches and the input was read to a proper end.
bool COpenSSLContext::BLoadCertificate( const char *pchCertificate )
{
	// A PEM header or a line break marks text; anything else is taken as a file name.
	const bool bText = strstr( pchCertificate, "-----BEGIN CERTIFICATE-----" ) || strchr( pchCertificate, '\n' );
	BIO *pBIO = bText ? BIO_new_mem_buf( pchCertificate, -1 ) : BIO_new_file( pchCertificate, "r" );
	if ( !pBIO )
		return false;

	X509 *pCert = PEM_read_bio_X509( pBIO, nullptr, nullptr, nullptr );
	// The library keeps a certificate whose key does not match and drops the key instead: check, so a
	// certificate is never reported loaded without its key.
	bool bOK = pCert && SSL_CTX_use_certificate( m_pSSLCtx, pCert ) == 1 && SSL_CTX_check_private_key( m_pSSLCtx ) == 1;
	if ( bOK )
	{
		COpenSSLCertificate certificate( pCert, false );
		m_rtCertificateExpiration = certificate.GetExpirationTime();
		CUtlString strSubject;
		certificate.GetSubjectName( strSubject );
		// Reads on in the same BIO, just behind the first certificate, until a read gives nothing.
		while ( X509 *pChainCert = PEM_read_bio_X509( pBIO, nullptr, nullptr, nullptr ) )
		{
			if ( SSL_CTX_add_extra_chain_cert( m_pSSLCtx, pChainCert ) != 1 )
			{
				// A certificate that was added belongs to the context and must not be freed here;
				// one that was refused is still ours.
				X509_free( pChainCert );
				bOK = false;
				break;
			}
		}
		if ( bOK )
		{
			// The input ends with "no start line"; anything else left in the queue is a real failure.
			const unsigned long ulLast = ERR_peek_last_error();
			// With one certificate and two intermediates, the read after the third finds no
			// further PEM header, which is the expected end. A damaged block gives another reason,
			// and the load counts as failed.
			bOK = !ulLast || ( ERR_GET_LIB( ulLast ) == ERR_LIB_PEM && ERR_GET_REASON( ulLast ) == PEM_R_NO_START_LINE );
		}
		if ( bOK )
		{
			// Set only after the whole input was accepted, so GetLocalCertificate() stays null
			// after a partial load.
			m_bHasCertificate = true;
			ERR_clear_error();
			LogTLS( false, 4, 3, "Initialized SSL context with certificate %s\n", strSubject.Get() );
		}
	}
	// Drops our own reference; the context holds another if it took the certificate. Null is
	// allowed here.
	X509_free( pCert );
	BIO_free( pBIO );
	return bOK;
}

// The last step of construction; it turns the flags into the verify mode, session caching and
// tickets.
void COpenSSLContext::SetUpVerificationAndSessions( uint32_t nFlags )
{
	// The password is the caller's memory and may be gone once the constructor returns, so the
	// pointer must not stay in the context.
	SSL_CTX_set_default_passwd_cb_userdata( m_pSSLCtx, nullptr );
	// One read from the transport may bring in several records instead of one header or body at a
	// time.
	SSL_CTX_set_read_ahead( m_pSSLCtx, 1 );
	// Lets the library get as far as depth 10, so VerifyCallback sees that certificate and refuses
	// it with its own error.
	SSL_CTX_set_verify_depth( m_pSSLCtx, 10 );
	// With this mode a client still verifies the server's chain and runs VerifyCallback, but a
	// refusal does not end the handshake. A server asks its client for no certificate.
	int nMode = SSL_VERIFY_NONE;
	// Tested first, so it wins when both flags are set. The added bit matters to servers: a client
	// that sends no certificate is then refused.
	if ( nFlags & k_unSSLContextFlagRequirePeerCertificate )
		nMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
	else if ( nFlags & k_unSSLContextFlagVerifyPeer )
		nMode = SSL_VERIFY_PEER;
	SSL_CTX_set_verify( m_pSSLCtx, nMode, VerifyCallback );
	// Neither the client nor the server caching bit is in this mode, so the library stores no
	// sessions by itself. Without the flag its default mode remains.
	if ( nFlags & k_unSSLContextFlagNoLibrarySessionCache )
		SSL_CTX_set_session_cache_mode( m_pSSLCtx, SSL_SESS_CACHE_NO_AUTO_CLEAR | SSL_SESS_CACHE_NO_INTERNAL );
	SSL_CTX_set_timeout( m_pSSLCtx, k_nSSLSessionTimeoutSeconds );
	// Tickets are off unless asked for. With the flag a client needs nothing more, while a server
	// also needs keys to protect the tickets it issues.
	if ( !( nFlags & k_unSSLContextFlagSessionTickets ) )
		SSL_CTX_set_options( m_pSSLCtx, SSL_OP_NO_TICKET );
	else if ( BIsServerSSLConnectionType( m_eConnectionType ) )
	{
		// Our own keys, so that servers can share them (export and import).
		AssertMsg( m_pTicketKeyMgr == nullptr, "m_pTicketKeyMgr == NULL" );
		SSL_CTX_set_tlsext_ticket_key_evp_cb( m_pSSLCtx, COpenSSLTicketKeyMgr::TicketKeyCallback );
		// Gets the same lifetime as the sessions, set by SSL_CTX_set_timeout above.
		m_pTicketKeyMgr = new COpenSSLTicketKeyMgr( int32_t( k_nSSLSessionTimeoutSeconds ) );
	}
}

COpenSSLContext::~COpenSSLContext()
{
	// Overwritten before it is freed, so the key does not linger in released memory.
	if ( m_memPSK.NumAllocated() > 0 )
		CryptoWipe( m_memPSK.Base(), ( size_t )m_memPSK.NumAllocated() );
	m_memPSK.Purge();
	if ( m_pmapAdrToClientSessionLRU )
	{
		m_pmapAdrToClientSessionLRU->Purge();
		delete m_pmapAdrToClientSessionLRU;
		m_pmapAdrToClientSessionLRU = nullptr;
	}
	delete m_pTicketKeyMgr;
	m_pTicketKeyMgr = nullptr;
	SSL_CTX_free( m_pSSLCtx );
	m_pSSLCtx = nullptr;
	// Comes last because the steps above still use the library.
	ReleaseOpenSSL();
}

// Called by the library for its findings and for certificates that pass. The tests run in a fixed
// order: length, the library's own finding, weak signature, then the owner. Returning 0 stops the
// verification, and the error set in the store context is what SSL_get_verify_result() later
// reports.
int COpenSSLContext::VerifyCallback( int nPreverifyOK, X509_STORE_CTX *pStoreCtx )
{
	COpenSSLConnection *pConnection = ConnectionFromStoreCtx( pStoreCtx );
	// Can be null, since some findings concern no particular certificate; hence the tests of pCert
	// below.
	X509 *pCert = X509_STORE_CTX_get_current_cert( pStoreCtx );
	int nError = X509_STORE_CTX_get_error( pStoreCtx );
	const int nDepth = X509_STORE_CTX_get_error_depth( pStoreCtx );
	CUtlString strSubject;
	COpenSSLCertificate::FormatX509Name( pCert ? X509_get_subject_name( pCert ) : nullptr, strSubject );

	bool bAccept = false;
	// Depth 0 is the leaf, so depth 9 is the tenth certificate and still passes, while the
	// eleventh, at depth 10, does not. This comes before the library's finding, so an overlong
	// chain is always reported as such.
	if ( nDepth > 9 )
	{
		nError = X509_V_ERR_CERT_CHAIN_TOO_LONG;
		X509_STORE_CTX_set_error( pStoreCtx, nError );
	}
	else if ( !nPreverifyOK )
	{
		// The library's own finding (untrusted chain, expired, wrong name) stands.
	}
	else if ( pCert && BIsWeakSignature( X509_get_signature_nid( pCert ) ) )
	{
		// A forged signature is feasible with these digests, so one that checks out is still
		// treated as failed. The error must be set by hand, because the library found nothing
		// wrong.
		nError = X509_V_ERR_CERT_SIGNATURE_FAILURE;
		X509_STORE_CTX_set_error( pStoreCtx, nError );
	}
	else if ( nDepth == 0 && pConnection && pConnection->BHasConnectionCallback() )
	{
		// The library works from the root down to the leaf, so the owner is asked after the
		// certificates above have passed, and not at all when something was refused earlier.
		bAccept = pConnection->BOwnerVerifiesCertificate( pCert );
		if ( !bAccept )
		{
			nError = X509_V_ERR_APPLICATION_VERIFICATION;
			X509_STORE_CTX_set_error( pStoreCtx, nError );
		}
	}
	else
	{
		// Reached by a sound certificate above the leaf, and by the leaf when no owner is
		// attached; the library's finding is then enough.
		bAccept = true;
	}

	if ( !bAccept )
	{
		LogTLS( false, 4, 4, "verify error:num=%d:%s:depth=%d:%s\n", nError, X509_verify_cert_error_string( nError ), nDepth, strSubject.Get() );
		// The subject names the certificate at hand; the issuer names the one that could not be
		// found.
		if ( nError == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && pCert )
		{
			CUtlString strIssuer;
			COpenSSLCertificate::FormatX509Name( X509_get_issuer_name( pCert ), strIssuer );
			LogTLS( false, 4, 4, "issuer=%s\n", strIssuer.Get() );
		}
	}
	return bAccept ? 1 : 0;
}

// Stands in for the library's whole chain verification once SetCertVerifyCallback() has installed
// it. Neither the trust store nor VerifyCallback has a part in the verdict.
int COpenSSLContext::CertVerifyCallback( X509_STORE_CTX *pStoreCtx, void * )
{
	X509 *pLeaf = X509_STORE_CTX_get0_cert( pStoreCtx );
	if ( !pLeaf )
	{
		X509_STORE_CTX_set_error( pStoreCtx, X509_V_ERR_CERT_UNTRUSTED );
		return 0;
	}
	// The chain is not checked here at all, so only an owner's explicit yes accepts it.
	COpenSSLConnection *pConnection = ConnectionFromStoreCtx( pStoreCtx );
	// The tests run left to right, so a missing connection or owner leads to refusal and the owner
	// is not asked without one.
	if ( pConnection && pConnection->BHasConnectionCallback() && pConnection->BOwnerVerifiesCertificate( pLeaf ) )
		return 1;
	X509_STORE_CTX_set_error( pStoreCtx, X509_V_ERR_APPLICATION_VERIFICATION );
	return 0;
}

// Whether a refusal by the callback ends the handshake still depends on the verify mode chosen at
// construction.
void COpenSSLContext::SetCertVerifyCallback()
{
	SSL_CTX_set_cert_verify_callback( m_pSSLCtx, CertVerifyCallback, this );
}

// Adds the system's roots to the context's store, from a single bundle. If the first path does not
// exist and the second is damaged, the result is false and the third is not tried.
bool COpenSSLContext::BLoadTrustedRootCertificates()
{
	// Set before the outcome is known, so it records the attempt and not its success.
	m_bTrustedRootsLoaded = true;
	for ( int i = 0; i < 3; ++i )
	{
		const char *pchPath = TrustedRootPath( i );
		if ( !pchPath || !*pchPath || !BFileExists( pchPath ) )
			continue;
		// The first bundle that exists is the one: a broken one is not replaced by the next.
		const bool bLoaded = SSL_CTX_load_verify_file( m_pSSLCtx, pchPath ) == 1;
		ERR_clear_error();
		if ( bLoaded )
			return true;
		break;
	}
	AssertMsg( false, "unable to load trusted SSL root certificates" );
	return false;
}

// Giving any one path replaces the whole system list; three nulls bring it back. The setting is
// shared by the contexts of the process, so a test must undo it.
void COpenSSLContext::SetTrustedRootPathsForTesting( const char *pchFirst, const char *pchSecond, const char *pchThird )
{
	s_bTrustedRootPathsOverridden = pchFirst || pchSecond || pchThird;
	CUtlString *pPaths = TrustedRootPathsOverride();
	pPaths[ 0 ].SetValue( pchFirst );
	pPaths[ 1 ].SetValue( pchSecond );
	pPaths[ 2 ].SetValue( pchThird );
}

// The client's choice under NPN, where the server lists its protocols and the client picks. The
// list is a row of entries, each a length byte followed by that many characters.
int COpenSSLContext::NPNSelectCallback( SSL *, unsigned char **ppubOut, unsigned char *pcubOut, const unsigned char *pubIn, unsigned int cubIn, void * )
{
	// "h2" when the server lists it; otherwise HTTP/1.1, which a server that lists neither may still
	// refuse later, but the handshake itself goes on.
	const unsigned char *pubChoice = k_pubALPNHTTP11;
	// An entry is looked at only if it lies wholly inside the list; a length that runs past the
	// end stops the walk. For "http/1.1,h2" the first entry has length 8, so i goes from 0 to 9,
	// where length 2 and "h2" match.
	for ( unsigned int i = 0; i < cubIn && i + 1 + pubIn[ i ] <= cubIn; i += 1u + pubIn[ i ] )
	{
		if ( pubIn[ i ] == 2 && memcmp( pubIn + i + 1, "h2", 2 ) == 0 )
		{
			// Points at the entry's length byte, as the fallback does, so the outputs below are
			// taken the same way in both cases.
			pubChoice = pubIn + i;
			break;
		}
	}
	*ppubOut = const_cast< unsigned char * >( pubChoice + 1 );
	*pcubOut = pubChoice[ 0 ];
	return SSL_TLSEXT_ERR_OK;
}

// Installs the client's side of NPN and ALPN together, as the server may know just one of them.
void COpenSSLContext::SetALPNProtocols( bool bHTTP2 )
{
	SSL_CTX_set_next_proto_select_cb( m_pSSLCtx, NPNSelectCallback, nullptr );
	// The full array is 12 bytes with h2 ahead of http/1.1, so h2 is preferred; the other branch
	// offers its last nine bytes alone.
	if ( bHTTP2 )
		SSL_CTX_set_alpn_protos( m_pSSLCtx, k_rgubALPNHTTP2, sizeof( k_rgubALPNHTTP2 ) );
	else
		SSL_CTX_set_alpn_protos( m_pSSLCtx, k_pubALPNHTTP11, 9 );
}

// Hands the library a pointer into m_strAppProtocol without copying, so the string has to stay in
// place while handshakes may run.
int COpenSSLContext::NPNAdvertiseCallback( SSL *, const unsigned char **ppubOut, unsigned int *pcubOut, void *pArg )
{
	const COpenSSLContext *pContext = static_cast< const COpenSSLContext * >( pArg );
	*ppubOut = reinterpret_cast< const unsigned char * >( pContext->m_strAppProtocol.Get() );
	*pcubOut = ( unsigned int )pContext->m_strAppProtocol.Length();
	return SSL_TLSEXT_ERR_OK;
}

int COpenSSLContext::ALPNSelectCallback( SSL *, const unsigned char **ppubOut, unsigned char *pcubOut, const unsigned char *pubIn, unsigned int cubIn,
	void *pArg )
{
	const COpenSSLContext *pContext = static_cast< const COpenSSLContext * >( pArg );
	unsigned char *pubSelected = nullptr;
	// Our list is passed as the server's, so our order decides when client and server share
	// several protocols.
	const int nResult = SSL_select_next_proto( &pubSelected, pcubOut, reinterpret_cast< const unsigned char * >( pContext->m_strAppProtocol.Get() ),
		( unsigned int )pContext->m_strAppProtocol.Length(), pubIn, cubIn );
	// Without a common protocol the function still yields a fallback, which must not be announced.
	// The handshake goes on with no protocol selected.
	if ( nResult != OPENSSL_NPN_NEGOTIATED )
		return SSL_TLSEXT_ERR_NOACK;
	*ppubOut = pubSelected;
	return SSL_TLSEXT_ERR_OK;
}

// For servers; on a client context it asserts and changes nothing. The text goes to the library as
// it is, so it must already be in wire form, with a length byte before each name.
void COpenSSLContext::SetAppProtocol( const char *pchProtocols )
{
	if ( !BIsServerSSLConnectionType( m_eConnectionType ) )
	{
		AssertMsg( false, "false" );
		return;
	}
	// Stored before the callbacks are registered, because they read it through the context at
	// handshake time.
	m_strAppProtocol.SetValue( pchProtocols );
	SSL_CTX_set_next_protos_advertised_cb( m_pSSLCtx, NPNAdvertiseCallback, this );
	SSL_CTX_set_alpn_select_cb( m_pSSLCtx, ALPNSelectCallback, this );
}

// Replaces the key with a copy of the caller's. A null pointer or a size below 1 leaves no key,
// and CopyPSKOut() then has nothing to give.
void COpenSSLContext::SetPSK( const void *pPSK, int cubPSK )
{
	if ( m_memPSK.NumAllocated() > 0 )
		CryptoWipe( m_memPSK.Base(), ( size_t )m_memPSK.NumAllocated() );
	m_memPSK.Purge();
	if ( !pPSK || cubPSK < 1 )
		return;
	// Allocated at exactly the key's size, since NumAllocated() serves as the key's length
	// everywhere else.
	CUtlMemory< uint8_t > memNew( 0, cubPSK );
	memcpy( memNew.Base(), pPSK, ( size_t )cubPSK );
	// The old memory was wiped and purged above, so memNew leaves here with nothing in it.
	m_memPSK.Swap( memNew );
}

// The pointer is into the context's own memory and is valid until the next SetPSK() or the
// context's end.
const uint8_t *COpenSSLContext::GetPSK( int *pcubPSK ) const
{
	*pcubPSK = m_memPSK.NumAllocated();
	return *pcubPSK > 0 ? m_memPSK.Base() : nullptr;
}

// Shared by both sides. A return of 0 tells the library that there is no key, which ends the
// handshake; otherwise it is the number of bytes copied, such as 16 for a 128-bit key.
unsigned int COpenSSLContext::CopyPSKOut( SSL *pSSL, unsigned char *pubPSK, unsigned int cubMaxPSK )
{
	const COpenSSLContext *pContext = ContextFromSSL( pSSL );
	if ( !pContext || cubMaxPSK == 0 )
		return 0;
	int cubKey = 0;
	const uint8_t *pubKey = pContext->GetPSK( &cubKey );
	if ( !pubKey || cubKey <= 0 )
		return 0;
	// A key that does not fit is refused and not cut, as a shortened key would no longer match the
	// peer's.
	if ( ( unsigned int )cubKey > cubMaxPSK )
	{
		AssertMsg( false, "PSK larger than allowed" );
		return 0;
	}
	memcpy( pubPSK, pubKey, ( size_t )cubKey );
	return ( unsigned int )cubKey;
}

// The server's identity hint is ignored, since there is just one key to offer.
unsigned int COpenSSLContext::PSKClientCallback( SSL *pSSL, const char *, char *pchIdentity, unsigned int cubMaxIdentity, unsigned char *pubPSK,
	unsigned int cubMaxPSK )
{
	// Peers identify each other by the key alone; the identity is empty.
	if ( cubMaxIdentity > 0 )
		pchIdentity[ 0 ] = 0;
	return CopyPSKOut( pSSL, pubPSK, cubMaxPSK );
}

// The identity the client sent is not examined: a client with the wrong key fails later, when the
// handshake's Finished messages do not agree.
unsigned int COpenSSLContext::PSKServerCallback( SSL *pSSL, const char *, unsigned char *pubPSK, unsigned int cubMaxPSK )
{
	return CopyPSKOut( pSSL, pubPSK, cubMaxPSK );
}

void COpenSSLContext::EnableDTLSSRTP()
{
	m_bEnableSRTP = true;
	// Listed in order of preference, the profile with the shorter authentication tag first.
	SSL_CTX_set_tlsext_use_srtp( m_pSSLCtx, "SRTP_AES128_CM_SHA1_32:SRTP_AES128_CM_SHA1_80" );
}

// Appends intermediates to those already in the context and leaves its own certificate alone.
// Takes PEM text or a file name, told apart as in BLoadCertificate().
void COpenSSLContext::AddCertificateChain( const char *pchCertificates )
{
	if ( !pchCertificates || !*pchCertificates )
		return;
	const bool bText = strstr( pchCertificates, "-----BEGIN CERTIFICATE-----" ) || strchr( pchCertificates, '\n' );
	BIO *pBIO = bText ? BIO_new_mem_buf( pchCertificates, -1 ) : BIO_new_file( pchCertificates, "r" );
	if ( !pBIO )
	{
		AssertMsg( false, "unable to open certificate file '%s'", pchCertificates );
		ERR_clear_error();
		return;
	}
	while ( X509 *pCert = PEM_read_bio_X509( pBIO, nullptr, nullptr, nullptr ) )
	{
		// On success the context owns the certificate, so it is freed below only when it was
		// refused.
		const long result = SSL_CTX_add_extra_chain_cert( m_pSSLCtx, pCert );
		Assert( result );
		if ( !result )
			X509_free( pCert );
	}
	BIO_free( pBIO );
	// Reading up to the end leaves a "no start line" error even when all went well.
	ERR_clear_error();
}

// Borrowed from the context: the caller must not free it. Null until a certificate has loaded
// completely together with its key.
X509 *COpenSSLContext::GetLocalCertificate() const
{
	return m_bHasCertificate ? SSL_CTX_get0_certificate( m_pSSLCtx ) : nullptr;
}

int COpenSSLContext::GetIntermediateCertificateCount() const
{
	STACK_OF( X509 ) *pChain = nullptr;
	// The "only" variant reports nothing but the extra certificates added here; the plain one may
	// fall back to the chain of the current certificate.
	SSL_CTX_get_extra_chain_certs_only( m_pSSLCtx, &pChain );
	return pChain ? sk_X509_num( pChain ) : 0;
}

// The index counts from 0 in the order the certificates were added, and the result is borrowed
// from the context.
X509 *COpenSSLContext::GetIntermediateCertificate( int i ) const
{
	const int cCerts = GetIntermediateCertificateCount();
	if ( i < 0 || i >= cCerts )
	{
		AssertMsg( false, "Attempted to access intermediate certificate at index %d. Total intermediates: %d", i, cCerts );
		return nullptr;
	}
	STACK_OF( X509 ) *pChain = nullptr;
	SSL_CTX_get_extra_chain_certs_only( m_pSSLCtx, &pChain );
	return sk_X509_value( pChain, i );
}

void COpenSSLContext::PrintCertificates()
{
	PrintX509Certificate( GetLocalCertificate() );
	const CLogWatchContext context;
	for ( int i = 0; i < GetIntermediateCertificateCount(); ++i )
	{
		// Numbered from 1 for the reader, while the index counts from 0.
		LogEvent( nullptr, 0, k_ESpewConsole, SPEW_MESSAGE, 2, 1, &context, "\n\t\tChain Certificate %d:\n", i + 1 );
		PrintX509Certificate( GetIntermediateCertificate( i ) );
	}
}

// Claims the memory the context owns, so the validator can account for it. Push and Pop must stay
// paired, or later claims would land under the wrong node.
void COpenSSLContext::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "COpenSSLContext", this, pchName );
	{
		// Held while the session map is walked, so that it cannot change under the loop; the scope
		// ends before the members that do not need the lock.
		CScopedMutexLock lock( m_mutex );
		if ( m_pmapAdrToClientSessionLRU )
		{
			validator.ClaimMemory( m_pmapAdrToClientSessionLRU );
			m_pmapAdrToClientSessionLRU->Validate( validator, "m_pmapAdrToClientSessionLRU" );
			for ( int idx : *m_pmapAdrToClientSessionLRU )
			{
				const SessionCacheKey_t &key = m_pmapAdrToClientSessionLRU->Key( idx );
				// An empty string has no buffer of its own to claim.
				if ( !key.m_strHostName.IsEmpty() )
					validator.ClaimMemory( key.m_strHostName.Get() );
				if ( COpenSSLCachedSession *pSession = m_pmapAdrToClientSessionLRU->Peek( idx ) )
					pSession->Validate( validator, "session" );
			}
		}
	}
	// Exists only on servers created with the session ticket flag.
	if ( m_pTicketKeyMgr )
	{
		validator.ClaimMemory( m_pTicketKeyMgr );
		m_pTicketKeyMgr->Validate( validator, "m_pTicketKeyMgr" );
	}
	if ( !m_strAppProtocol.IsEmpty() )
		validator.ClaimMemory( m_strAppProtocol.Get() );
	m_memPSK.Validate( validator, "m_memPSK" );
	validator.Pop();
}
