// The client session cache: one entry per server address and name (caseless), newest session kept,
// least recently used dropped past 200 entries, nothing for an unset address or port 0.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "common/tls/opensslcachedsession.h"
#include "common/tls/opensslcontext.h"
#include "raro1/testsupport/assertcapture.h"
#include "rtime.h"

namespace
{
// A session as the library would serialise it, with its own id and host name.
class CSessionFactory
{
public:
	// One SSL object serves every Make call: it supplies the cipher list and carries the host name
	// that the cached session's constructor reads back.
	CSessionFactory() : m_pContext( new COpenSSLContext( k_ESSLConnectionType_Client, k_ESSLCipherSuiteDefault, 0, nullptr, nullptr, nullptr, nullptr ) )
	{
		m_pSSL = SSL_new( m_pContext->GetSSLCtx() );
	}
	~CSessionFactory()
	{
		SSL_free( m_pSSL );
		m_pContext->Release();
	}

	COpenSSLContext *Context() const { return m_pContext; }

	// One reference for the caller.
	COpenSSLCachedSession *Make( const char *pchHost, RTime32 rtCreated )
	{
		SSL_SESSION *pSession = SSL_SESSION_new();
		SSL_SESSION_set_protocol_version( pSession, TLS1_2_VERSION );
		// The serial number fills the first bytes and the rest stay zero, so each session from one
		// factory has a different id.
		unsigned char rgubID[ 32 ] = {};
		memcpy( rgubID, &++m_nSerial, sizeof( m_nSerial ) );
		SSL_SESSION_set1_id( pSession, rgubID, sizeof( rgubID ) );
		unsigned char rgubMaster[ 48 ] = { 7 };
		SSL_SESSION_set1_master_key( pSession, rgubMaster, sizeof( rgubMaster ) );
		// Needed for serialising: i2d_SSL_SESSION yields nothing for a session without a cipher,
		// and the cached session would then have no data.
		SSL_SESSION_set_cipher( pSession, sk_SSL_CIPHER_value( SSL_get_ciphers( m_pSSL ), 0 ) );
		// The SSL object is shared, so this replaces the name left by the previous call. With a
		// null host the constructor below gets no SSL at all and leaves its name empty.
		SSL_set_tlsext_host_name( m_pSSL, pchHost );
		COpenSSLCachedSession *pCached = new COpenSSLCachedSession( pSession, pchHost ? m_pSSL : nullptr );
		SSL_SESSION_free( pSession );
		// Replaces the real time taken by the constructor, so the ages in the tests depend only on
		// the numbers they pass in.
		pCached->SetCreationTimeForTesting( rtCreated );
		return pCached;
	}

private:
	COpenSSLContext *m_pContext;
	SSL *m_pSSL;
	int m_nSerial = 0;
};

CIPAndPort PeerAddress( const char *pchText )
{
	CIPAndPort adr;
	adr.BSetFromString( pchText, &adr.m_usPort );
	return adr;
}

// Caches a fresh session and drops the caller's reference: the cache holds the only one.
COpenSSLCachedSession *CacheNew( CSessionFactory &factory, const char *pchAddress, const char *pchHost, RTime32 rtCreated = 1000 )
{
	COpenSSLCachedSession *pSession = factory.Make( pchHost, rtCreated );
	factory.Context()->CacheSession( PeerAddress( pchAddress ), pSession );
	pSession->Release();
	// Good for comparing with what FindCachedSession returns. It may be dereferenced only while
	// the cache still holds the session; if CacheSession refused it, the Release above has already
	// freed it.
	return pSession;
}
} // namespace

TEST( OpenSSLSessionCache, SessionsKeepTheirBytesAndHostName )
{
	CSessionFactory factory;
	COpenSSLCachedSession *pSession = factory.Make( "Example.TEST", 1000 );
	EXPECT_TRUE( pSession->BHasData() );
	EXPECT_STREQ( pSession->GetHostname(), "Example.TEST" );
	EXPECT_TRUE( pSession->BMatchesHostname( "example.test" ) );
	EXPECT_FALSE( pSession->BMatchesHostname( "example.tes" ) );
	// Null is compared as an empty name, which differs from "Example.TEST"; the session without a
	// name further down does match null.
	EXPECT_FALSE( pSession->BMatchesHostname( nullptr ) );
	SSL *pSSL = SSL_new( factory.Context()->GetSSLCtx() );
	EXPECT_TRUE( pSession->ApplyToSSL( pSSL ) );
	EXPECT_NE( SSL_get_session( pSSL ), nullptr );
	SSL_free( pSSL );
	pSession->Release();

	COpenSSLCachedSession *pNoName = factory.Make( nullptr, 1000 );
	EXPECT_STREQ( pNoName->GetHostname(), "" );
	EXPECT_TRUE( pNoName->BMatchesHostname( nullptr ) );
	EXPECT_TRUE( pNoName->BMatchesHostname( "" ) );
	pNoName->Release();
}

TEST( OpenSSLSessionCache, OneEntryPerAddressAndNameIgnoringCase )
{
	CSessionFactory factory;
	COpenSSLContext *pContext = factory.Context();
	COpenSSLCachedSession *pA = CacheNew( factory, "10.0.0.1:443", "a.test" );
	COpenSSLCachedSession *pB = CacheNew( factory, "10.0.0.1:443", "b.test" );
	// A null host leaves the session's name empty, and the empty name is a key of its own beside
	// a.test and b.test on the same address.
	COpenSSLCachedSession *pNone = CacheNew( factory, "10.0.0.1:443", nullptr );
	EXPECT_EQ( pContext->GetCachedSessionCount(), 3 );

	struct Case
	{
		const char *pchAddress;
		const char *pchHost;
		COpenSSLCachedSession *pExpected;
	};
	// The first four rows hit, showing that case is ignored and that null and "" are one key. The
	// next three differ from the cached keys in name, port or address, and the last two are turned
	// away by the port and address checks before the map is searched.
	const Case cases[] = {
		{ "10.0.0.1:443", "a.test", pA },
		{ "10.0.0.1:443", "B.Test", pB },
		{ "10.0.0.1:443", nullptr, pNone },
		{ "10.0.0.1:443", "", pNone },
		{ "10.0.0.1:443", "c.test", nullptr },
		{ "10.0.0.1:444", "a.test", nullptr },
		{ "10.0.0.2:443", "a.test", nullptr },
		{ "10.0.0.1:0", "a.test", nullptr },
		{ "0.0.0.0:443", "a.test", nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pchAddress ) + " " + ( c.pchHost ? c.pchHost : "(null)" ) );
		EXPECT_EQ( pContext->FindCachedSession( PeerAddress( c.pchAddress ), c.pchHost ), c.pExpected );
	}

	// Nothing is cached for an unset address or port 0.
	CacheNew( factory, "10.0.0.1:0", "a.test" );
	CacheNew( factory, "0.0.0.0:443", "a.test" );
	pContext->CacheSession( PeerAddress( "10.0.0.3:443" ), nullptr );
	// Still the three entries from the start: the two unusable addresses and the null session were
	// refused without touching the map.
	EXPECT_EQ( pContext->GetCachedSessionCount(), 3 );
}

TEST( OpenSSLSessionCache, TheNewerSessionStaysAndTheEntryIsTouchedEitherWay )
{
	CSessionFactory factory;
	COpenSSLContext *pContext = factory.Context();
	CRTime::SetRTime32TimeCurForTesting( 5000 );
	COpenSSLCachedSession *pCached = CacheNew( factory, "10.0.0.1:443", "a.test", 4000 );

	// Older than the cached one: kept out.
	COpenSSLCachedSession *pOlder = factory.Make( "A.TEST", 3000 );
	// The name differs only in case, so this meets the existing entry instead of adding one. At
	// time 5000 the cached session is 1000 seconds old and this one 2000, so the cached one stays.
	pContext->CacheSession( PeerAddress( "10.0.0.1:443" ), pOlder );
	EXPECT_EQ( pContext->FindCachedSession( PeerAddress( "10.0.0.1:443" ), "a.test" ), pCached );
	pOlder->Release();

	// Newer: replaces it.
	COpenSSLCachedSession *pNewer = factory.Make( "a.test", 4500 );
	pContext->CacheSession( PeerAddress( "10.0.0.1:443" ), pNewer );
	EXPECT_EQ( pContext->FindCachedSession( PeerAddress( "10.0.0.1:443" ), "a.test" ), pNewer );
	// The cache keeps its own reference, so pNewer remains a valid pointer for the comparisons
	// below.
	pNewer->Release();
	EXPECT_EQ( pContext->GetCachedSessionCount(), 1 );

	// Caching an older session still counts as a use: the entry survives the next eviction.
	for ( int i = 0; i < k_cMaxCachedClientSessions - 1; ++i )
		CacheNew( factory, ( "10.1.0.1:" + std::to_string( 1000 + i ) ).c_str(), "fill.test" );
	// The 199 fillers and the a.test entry make 200, a full cache in which a.test was used longest
	// ago. This session from time 100 loses to the one from 4500, but looking up its key makes
	// a.test the most recently used, which leaves port 1000 as the oldest.
	COpenSSLCachedSession *pOld = factory.Make( "a.test", 100 );
	pContext->CacheSession( PeerAddress( "10.0.0.1:443" ), pOld );
	pOld->Release();
	// The 201st entry, which forces one eviction.
	CacheNew( factory, "10.2.0.1:443", "fill.test" );
	EXPECT_EQ( pContext->FindCachedSession( PeerAddress( "10.0.0.1:443" ), "a.test" ), pNewer );
	EXPECT_EQ( pContext->FindCachedSession( PeerAddress( "10.1.0.1:1000" ), "fill.test" ), nullptr ) << "the least recently used went";
	// The test clock is shared by the whole process, so it must not stay at 5000 for the tests
	// that follow.
	CRTime::SetRTime32TimeCurForTesting( 0 );
}

TEST( OpenSSLSessionCache, The201stEntryEvictsTheLeastRecentlyUsed )
{
	CSessionFactory factory;
	COpenSSLContext *pContext = factory.Context();
	for ( int i = 0; i < k_cMaxCachedClientSessions; ++i )
		CacheNew( factory, ( "10.0.0.1:" + std::to_string( 1000 + i ) ).c_str(), "host.test" );
	EXPECT_EQ( pContext->GetCachedSessionCount(), 200 );
	// A hit protects the oldest entry; the second oldest is now the least recently used.
	EXPECT_NE( pContext->FindCachedSession( PeerAddress( "10.0.0.1:1000" ), "host.test" ), nullptr );

	// Ports 1000 to 1199 fill the cache, and the look-up above moved 1000 to the recent end, so
	// this insertion pushes out 1001.
	CacheNew( factory, "10.0.0.2:443", "host.test" );
	EXPECT_EQ( pContext->GetCachedSessionCount(), 200 );
	EXPECT_NE( pContext->FindCachedSession( PeerAddress( "10.0.0.1:1000" ), "host.test" ), nullptr );
	EXPECT_EQ( pContext->FindCachedSession( PeerAddress( "10.0.0.1:1001" ), "host.test" ), nullptr );
	EXPECT_NE( pContext->FindCachedSession( PeerAddress( "10.0.0.1:1002" ), "host.test" ), nullptr );
	EXPECT_NE( pContext->FindCachedSession( PeerAddress( "10.0.0.2:443" ), "host.test" ), nullptr );
}

TEST( OpenSSLSessionCache, ExpiryRemovesSessionsOfTheGivenAgeAndServersDoNotCache )
{
	CSessionFactory factory;
	COpenSSLContext *pContext = factory.Context();
	CRTime::SetRTime32TimeCurForTesting( 10000 );
	// At time 10000 the three sessions are 600, 599 and 0 seconds old. The limit is inclusive, so
	// expiring at 600 removes only the first.
	CacheNew( factory, "10.0.0.1:1", "a.test", 10000 - 600 );
	CacheNew( factory, "10.0.0.1:2", "a.test", 10000 - 599 );
	CacheNew( factory, "10.0.0.1:3", "a.test", 10000 );
	pContext->ExpireCachedSessions( 600 );
	EXPECT_EQ( pContext->FindCachedSession( PeerAddress( "10.0.0.1:1" ), "a.test" ), nullptr );
	EXPECT_NE( pContext->FindCachedSession( PeerAddress( "10.0.0.1:2" ), "a.test" ), nullptr );
	EXPECT_NE( pContext->FindCachedSession( PeerAddress( "10.0.0.1:3" ), "a.test" ), nullptr );
	CRTime::SetRTime32TimeCurForTesting( 0 );

	COpenSSLContext *pServer = new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, 0, nullptr, nullptr, nullptr, nullptr );
	CAssertCapture asserts;
	COpenSSLCachedSession *pSession = factory.Make( "a.test", 1000 );
	pServer->CacheSession( PeerAddress( "10.0.0.1:443" ), pSession );
	// The text is the first half of the condition CacheSession asserts. A server context is
	// neither a TLS nor a DTLS client, so the assert fires once for the one call.
	EXPECT_EQ( asserts.CountOf( "GetConnectionType() == k_ESSLConnectionType_Client" ), 1 );
	pSession->Release();
	pServer->Release();
}
