// TLS connections against outside peers (openssl s_server on loopback): verification by trust store,
// flags, host name and owner; SNI; ALPN and NPN; resumption per host name; old versions refused;
// pre-shared keys; chains too long.
#include "common/tls/opensslconnection.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/logging/testsupport/recordinglog.h"
#include "common/tls/opensslcachedsession.h"
#include "common/tls/testsupport/tlstestpeers.h"
#include "common/tls/testsupport/tlstesttransport.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// What Connect() saw of one connection. The defaults read as failure: nVerifyResult starts at -1,
// whereas X509_V_OK is 0, so a field that was not filled in cannot pass for success.
struct ConnectResult_t
{
	bool bHandshake = false;
	int cFailures = 0;
	bool bVerified = false;
	long nVerifyResult = -1;
	bool bReused = false;
	// Asked of the connection only after a completed handshake; a failed one leaves it false.
	bool bHTTP2 = false;
	std::string strCipher;
	// How often the transport's certificate check was asked, which shows whether the owner had a
	// say.
	int cVerifyCalls = 0;
};

// One connection to 127.0.0.1:nPort until its handshake completes or fails; fnSetUp may adjust the
// transport before the handshake, fnDone examines the connection afterwards.
ConnectResult_t Connect( int nPort, COpenSSLContext *pContext, const char *pchServerName, COpenSSLCachedSession *pSession = nullptr,
	bool bOwnerAccepts = true, const std::function< void( COpenSSLConnection * ) > &fnDone = nullptr )
{
	ConnectResult_t result;
	// The transport is given the pool's address, so the pool is declared first and is destroyed
	// after it.
	CTLSTestPool pool;
	CTLSTestTransport transport( &pool );
	// Set before Start(), which also begins the handshake here: the owner's answer must be in
	// place when the certificate arrives.
	transport.m_bAcceptCertificate = bOwnerAccepts;
	EXPECT_TRUE( transport.BConnectTCP( nPort ) );
	COpenSSLConnection *pConnection = transport.Start( pContext, pchServerName, pSession );
	EXPECT_TRUE( transport.PumpUntilHandshakeOrFailure() );
	result.bHandshake = transport.m_bHandshakeCompleted;
	result.cFailures = transport.m_cFailures;
	result.bVerified = pConnection->BPeerCertificateVerified();
	// OpenSSL keeps the verdict even when the verify mode lets the handshake go on, so a handshake
	// that completed can still carry an error here.
	result.nVerifyResult = SSL_get_verify_result( pConnection->GetSSLForTesting() );
	result.bReused = pConnection->BSessionReused();
	result.strCipher = pConnection->GetCipherName();
	result.cVerifyCalls = transport.VerifyCalls();
	if ( transport.m_bHandshakeCompleted )
		result.bHTTP2 = pConnection->BIsHTTP2Negotiated();
	// Runs before the close below, while the connection is still open, and also after a failed
	// handshake, so a callback has to cope with both.
	if ( fnDone )
		fnDone( pConnection );
	// An orderly close: a server drops the session of a connection that just went away.
	if ( transport.m_bHandshakeCompleted && transport.m_cFailures == 0 )
	{
		// Closed only when the handshake completed without a failure. The pump then waits for the
		// transport to count the completed shutdown, so the close is finished before the transport
		// goes out of scope.
		pConnection->Shutdown();
		EXPECT_TRUE( transport.PumpUntil( [ & ] { return transport.m_cShutdownsCompleted > 0; } ) );
		EXPECT_FALSE( pConnection->BPeerSentCloseNotify() ) << "our own close is not the peer's";
	}
	return result;
}

// The network lines logged while it lives.
class CNetworkLog
{
public:
	// Sets the network group's levels to 4 for the object's lifetime. It must exist before the
	// connection whose lines are wanted.
	CNetworkLog() : m_levels( k_ESpewNetwork, 4, 4 ) {}
	std::string Text()
	{
		// Queued events are flushed first; otherwise a line just logged could be missing from the
		// recording.
		CLogger::FlushEventQueue( false );
		std::string strText;
		for ( const RecordedEvent_t &event : m_log.Instance().Events() )
			strText += event.m_strText;
		return strText;
	}

private:
	CScopedSpewGroupLevels m_levels;
	CScopedRecordingLog m_log;
};
} // namespace

// Runs one server against six contexts that differ in trust store, flags and the owner's answer.
// With flags 0 a bad verdict is recorded and the handshake completes; with 0x15 the same verdict
// ends it.
TEST( OpenSSLConnection, VerificationFollowsTrustStoreFlagsAndOwner )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CTestPeerProcess server;
	const int nPort = StartSServer( server, {} );
	ASSERT_NE( nPort, 0 ) << server.Output();
	struct Case
	{
		const char *pchName;
		const char *pchTrust;
		uint32_t nFlags;
		bool bOwnerAccepts;
		bool bHandshake;
		bool bVerified;
		long nVerifyResult;
	};
	// The owner is asked only once the library's own checks have passed, so the untrusted rows
	// keep the library's error although the owner would accept. The rows where the owner rejects
	// have a good chain, and their error is the one VerifyCallback sets after the owner's no.
	const Case cases[] = {
		{ "trusted", "ca.pem", 0, true, true, true, X509_V_OK },
		{ "untrusted, flags 0: the owner decides", "otherca.pem", 0, true, true, false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY },
		{ "untrusted, 0x15 fails", "otherca.pem", 0x15, true, false, false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY },
		{ "trusted, 0x15", "ca.pem", 0x15, true, true, true, X509_V_OK },
		{ "owner rejects, flags 0", "ca.pem", 0, false, true, false, X509_V_ERR_APPLICATION_VERIFICATION },
		{ "owner rejects, 0x15 fails", "ca.pem", 0x15, false, false, false, X509_V_ERR_APPLICATION_VERIFICATION },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CReleaser< COpenSSLContext > context( TestClientContext( c.nFlags, c.pchTrust ) );
		const ConnectResult_t result = Connect( nPort, context.Get(), "localhost", nullptr, c.bOwnerAccepts );
		EXPECT_EQ( result.bHandshake, c.bHandshake );
		// A refused handshake is reported to the owner exactly once, not once per certificate or
		// per pump.
		EXPECT_EQ( result.cFailures, c.bHandshake ? 0 : 1 );
		EXPECT_EQ( result.bVerified, c.bVerified );
		EXPECT_EQ( result.nVerifyResult, c.nVerifyResult );
	}
}

// Keeps the trust store right and varies the name, so a failed row can only come from matching the
// name with the certificate.
TEST( OpenSSLConnection, ServerNameIsCheckedAgainstTheCertificate )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CTestPeerProcess server;
	const int nPort = StartSServer( server, {} );
	ASSERT_NE( nPort, 0 ) << server.Output();
	struct Case
	{
		const char *pchServerName;
		uint32_t nFlags;
		bool bHandshake;
		bool bVerified;
		long nVerifyResult;
	};
	// Names are compared without regard to case. The last rows show two different errors, one for
	// a host name and one for an address, because an address is compared with another kind of
	// certificate entry.
	const Case cases[] = {
		{ "localhost", 0, true, true, X509_V_OK },
		{ "LocalHost", 0, true, true, X509_V_OK },
		{ "127.0.0.1", 0, true, true, X509_V_OK }, // an address is matched with the IP entries
		{ nullptr, 0, true, true, X509_V_OK },     // no name, nothing to match
		{ "other.test", 0, true, false, X509_V_ERR_HOSTNAME_MISMATCH },
		{ "other.test", 0x15, false, false, X509_V_ERR_HOSTNAME_MISMATCH },
		{ "10.9.9.9", 0, true, false, X509_V_ERR_IP_ADDRESS_MISMATCH },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pchServerName ? c.pchServerName : "(none)" ) + " " + std::to_string( c.nFlags ) );
		// Created before the connection, and anew for each case, so the text searched below
		// belongs to this handshake alone.
		CNetworkLog log;
		CReleaser< COpenSSLContext > context( TestClientContext( c.nFlags, "ca.pem" ) );
		const ConnectResult_t result = Connect( nPort, context.Get(), c.pchServerName );
		EXPECT_EQ( result.bHandshake, c.bHandshake );
		EXPECT_EQ( result.bVerified, c.bVerified );
		EXPECT_EQ( result.nVerifyResult, c.nVerifyResult );
		if ( c.bHandshake )
		{
			// The log has to tell the two outcomes apart: with flags 0 and "other.test" the
			// session is established, yet the line must say UNVERIFIED.
			EXPECT_NE( log.Text().find( c.bVerified ? "new session established to verified peer" : "new session established to UNVERIFIED peer" ),
				std::string::npos )
				<< log.Text();
		}
	}
}

// Checks from the server's side that the client sends its server name. With -servername, s_server
// expects that name and needs a second certificate and key for it; -servername_fatal turns a
// different name into a fatal alert.
TEST( OpenSSLConnection, ServerNameIsSentForSNI )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	CTestPeerProcess server;
	const int nPort = StartSServer( server,
		{ "-servername", "localhost", "-servername_fatal", "-cert2", pki.Path( "localhost.pem" ), "-key2", pki.Path( "localhost.key" ) } );
	ASSERT_NE( nPort, 0 ) << server.Output();
	CReleaser< COpenSSLContext > context( TestClientContext( 0, "ca.pem" ) );

	const ConnectResult_t good = Connect( nPort, context.Get(), "localhost" );
	EXPECT_TRUE( good.bHandshake );
	EXPECT_TRUE( good.bVerified );
	EXPECT_NE( server.OutputAfter( 200 ).find( "Hostname in TLS extension: \"localhost\"" ), std::string::npos ) << server.Output();
	// The server refuses any other name with a fatal alert.
	const ConnectResult_t refused = Connect( nPort, context.Get(), "other.test" );
	EXPECT_FALSE( refused.bHandshake );
	// The alert arrives as one failure at the owner, like a refusal by our own verification.
	EXPECT_EQ( refused.cFailures, 1 );
	EXPECT_NE( server.OutputAfter( 200 ).find( "final_server_name:callback failed" ), std::string::npos ) << server.Output();
}

// The server name and the name to verify are separate settings: here the first stays empty and the
// second is an address. Verification must use the address while the ClientHello carries no name.
TEST( OpenSSLConnection, AnAddressIsVerifiedWithoutBeingSentAsTheServerName )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	struct Case
	{
		const char *pchAddress;
		bool bVerified;
		long nVerifyResult;
	};
	const Case cases[] = {
		{ "127.0.0.1", true, X509_V_OK },
		{ "10.9.9.9", false, X509_V_ERR_IP_ADDRESS_MISMATCH },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchAddress );
		// A fresh server for each address, so the output searched at the end holds nothing from
		// the case before.
		CTestPeerProcess server;
		// The server reports a name it is sent; this client must send none.
		const CTLSTestPKI &pki = CTLSTestPKI::Get();
		const int nPort = StartSServer( server, { "-servername", "localhost", "-cert2", pki.Path( "localhost.pem" ), "-key2", pki.Path( "localhost.key" ) } );
		ASSERT_NE( nPort, 0 ) << server.Output();
		CReleaser< COpenSSLContext > context( TestClientContext( 0, "ca.pem" ) );
		CTLSTestPool pool;
		CTLSTestTransport transport( &pool );
		ASSERT_TRUE( transport.BConnectTCP( nPort ) );
		// The last argument holds the handshake back. The name to verify has to be set between
		// Start() and BeginHandshake(), or the certificate could be checked without it.
		COpenSSLConnection *pConnection = transport.Start( context.Get(), "", nullptr, false );
		pConnection->SetPeerNameToVerify( c.pchAddress );
		pConnection->BeginHandshake();
		ASSERT_TRUE( transport.PumpUntilHandshakeOrFailure() );
		EXPECT_TRUE( transport.m_bHandshakeCompleted );
		EXPECT_EQ( pConnection->BPeerCertificateVerified(), c.bVerified );
		EXPECT_EQ( SSL_get_verify_result( pConnection->GetSSLForTesting() ), c.nVerifyResult );
		// The verified address has not become the connection's server name, which is still empty.
		EXPECT_TRUE( pConnection->BMatchesServerName( "" ) );
		// Absence is what counts: s_server prints this line when a client sends a name, as the
		// test before this one relies on.
		EXPECT_EQ( server.OutputAfter( 200 ).find( "Hostname in TLS extension" ), std::string::npos ) << server.Output();
	}
}

// Covers both ways to agree on HTTP/2. The NPN rows force TLS 1.2 because NPN does not exist in
// TLS 1.3, and their servers offer no ALPN, so the answer must come through NPNSelectCallback.
TEST( OpenSSLConnection, ApplicationProtocolByALPNOrNPN )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	struct Case
	{
		const char *pchName;
		std::vector< std::string > vecServerArgs;
		int nALPN; // -1 not set up, else SetALPNProtocols( nALPN != 0 )
		bool bHTTP2;
	};
	// In the last row the server lists only spdy/3. The client then names http/1.1 although it was
	// not offered, and the handshake still completes, without HTTP/2.
	const Case cases[] = {
		{ "ALPN h2 offered", { "-alpn", "h2,http/1.1" }, 1, true },
		{ "ALPN http/1.1 only offered", { "-alpn", "h2,http/1.1" }, 0, false },
		{ "nothing offered", { "-alpn", "h2,http/1.1" }, -1, false },
		{ "NPN lists h2", { "-tls1_2", "-nextprotoneg", "http/1.1,h2" }, 1, true },
		{ "NPN lists neither", { "-tls1_2", "-nextprotoneg", "spdy/3" }, 1, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CTestPeerProcess server;
		const int nPort = StartSServer( server, c.vecServerArgs );
		ASSERT_NE( nPort, 0 ) << server.Output();
		CReleaser< COpenSSLContext > context( TestClientContext( 0, "ca.pem" ) );
		// For -1 the context is left as constructed, so the client offers no protocol and the
		// server has nothing to select from.
		if ( c.nALPN >= 0 )
			context->SetALPNProtocols( c.nALPN != 0 );
		const ConnectResult_t result = Connect( nPort, context.Get(), "localhost" );
		EXPECT_TRUE( result.bHandshake );
		EXPECT_EQ( result.bHTTP2, c.bHTTP2 );
	}
}

// Caches the session of a first connection, then looks it up and resumes it under several names.
// It also shows that resuming does not skip the checks: name and owner count again.
TEST( OpenSSLConnection, SessionsResumeForTheSameServerNameIgnoringCase )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CTestPeerProcess server;
	// Fixed to TLS 1.2, where the session can be resumed as soon as the handshake is done; with
	// TLS 1.3 there would be nothing to cache at that point.
	const int nPort = StartSServer( server, { "-tls1_2" } );
	ASSERT_NE( nPort, 0 ) << server.Output();
	const CIPAndPort adrServer = LoopbackEndpoint( nPort );

	for ( const uint32_t nFlags : { 0u, 0x15u } )
	{
		SCOPED_TRACE( nFlags );
		CReleaser< COpenSSLContext > context( TestClientContext( nFlags, "ca.pem" ) );
		// The session is taken in the callback because the connection is out of reach once
		// Connect() has returned.
		const ConnectResult_t first = Connect( nPort, context.Get(), "localhost", nullptr, true, [ & ]( COpenSSLConnection *pConnection ) {
			ASSERT_NE( pConnection->GetCachedSession(), nullptr );
			context->CacheSession( adrServer, pConnection->GetCachedSession() );
		} );
		EXPECT_FALSE( first.bReused );
		// An ASSERT inside the callback leaves just the callback, so this count is what stops the
		// test when nothing was cached.
		ASSERT_EQ( context->GetCachedSessionCount(), 1 );

		struct Case
		{
			const char *pchServerName;
			bool bFound;
			bool bOwnerAccepts;
			bool bHandshake;
			bool bReused;
			bool bVerified;
		};
		// "other.test" finds no session, so it makes a full handshake and fails on the name: flags
		// 0 completes it unverified, 0x15 ends it. The last row does resume, hence bReused is true
		// even where the owner's no then fails the handshake.
		const Case cases[] = {
			{ "localhost", true, true, true, true, true },
			{ "LOCALHOST", true, true, true, true, true },
			{ "other.test", false, true, nFlags == 0, false, false },
			// A session accepted before is checked again; a rejection now fails a verifying context.
			{ "localhost", true, false, nFlags == 0, true, false },
		};
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( std::string( c.pchServerName ) + ( c.bOwnerAccepts ? "" : " rejected" ) );
			COpenSSLCachedSession *pSession = context->FindCachedSession( adrServer, c.pchServerName );
			// The lookup takes both the endpoint and the name: the endpoint is the same in each
			// row, so the name alone decides whether a session is found.
			EXPECT_EQ( pSession != nullptr, c.bFound );
			const ConnectResult_t result = Connect( nPort, context.Get(), c.pchServerName, pSession, c.bOwnerAccepts );
			EXPECT_EQ( result.bHandshake, c.bHandshake );
			EXPECT_EQ( result.bReused, c.bReused );
			EXPECT_EQ( result.bVerified, c.bVerified );
			// The owner is asked for a resumed session as for a new one, unless the library already refused the name.
			EXPECT_EQ( result.cVerifyCalls, strcmp( c.pchServerName, "other.test" ) ? 1 : 0 );
		}

		// A session handed to a connection for another name is not offered.
		COpenSSLCachedSession *pSession = context->FindCachedSession( adrServer, "localhost" );
		// Without a session the next check would pass for the wrong reason, as a connection given
		// none reuses none.
		ASSERT_NE( pSession, nullptr );
		// Here the caller passes the localhost session past the lookup, so the connection itself
		// must notice that the names differ.
		EXPECT_FALSE( Connect( nPort, context.Get(), "other.test", pSession ).bReused );
	}
}

TEST( OpenSSLConnection, TLS13SessionsAreNotCachedAtTheHandshake )
{
	// Their tickets arrive after the handshake; until then the session is not resumable.
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CTestPeerProcess server;
	const int nPort = StartSServer( server, { "-tls1_3" } );
	ASSERT_NE( nPort, 0 ) << server.Output();
	CReleaser< COpenSSLContext > context( TestClientContext( 0x10, "ca.pem" ) );
	// The callback runs right after the handshake, before the close pumps the connection any
	// further.
	const ConnectResult_t result = Connect( nPort, context.Get(), "localhost", nullptr, true,
		[]( COpenSSLConnection *pConnection ) { EXPECT_EQ( pConnection->GetCachedSession(), nullptr ); } );
	// Needed beside the null session: a handshake that failed would have none to offer either.
	EXPECT_TRUE( result.bHandshake );
}

TEST( OpenSSLConnection, PeersOlderThanTLS12AreRefused )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CTestPeerProcess server;
	// OpenSSL 3 permits TLS 1.1 only at security level 0, so the server has to lower its level to
	// speak it at all.
	const int nPort = StartSServer( server, { "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0" } );
	ASSERT_NE( nPort, 0 ) << server.Output();

	// The peer does speak TLS 1.1 to a client that allows it.
	CTestPeerProcess client;
	// The control: if this client could not connect either, the refusals below would prove nothing
	// about our own minimum version.
	ASSERT_TRUE( client.BStart( { CTLSTestPKI::OpenSSL(), "s_client", "-connect", "127.0.0.1:" + std::to_string( nPort ), "-tls1_1", "-cipher",
		"DEFAULT:@SECLEVEL=0" } ) );
	EXPECT_EQ( client.WaitForLine( "    Protocol  : " ), "TLSv1.1" ) << client.Output();
	// s_server serves one connection at a time, so this client has to be gone before ours can be
	// answered.
	client.Stop();

	// Neither value may lower the minimum, which the context's constructor sets without looking at
	// the flags.
	for ( const uint32_t nFlags : { 0u, 0x20u } )
	{
		SCOPED_TRACE( nFlags );
		CReleaser< COpenSSLContext > context( TestClientContext( nFlags, "ca.pem" ) );
		const ConnectResult_t result = Connect( nPort, context.Get(), "localhost" );
		EXPECT_FALSE( result.bHandshake );
		EXPECT_EQ( result.cFailures, 1 );
	}
}

// Both ends hold a 16-byte key and no certificate is involved. The right key must complete the
// handshake and a key that differs in one bit must not.
TEST( OpenSSLConnection, PreSharedKeyWithAnEmptyIdentity )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	const std::string strKeyHex = "00112233445566778899aabbccddeeff";
	CTestPeerProcess server;
	// Port 0 lets the system choose a free port, which is then read from the server's output. TLS
	// 1.2 matches our PSK contexts, which go no higher.
	ASSERT_TRUE( server.BStart(
		{ CTLSTestPKI::OpenSSL(), "s_server", "-accept", "127.0.0.1:0", "-tls1_2", "-nocert", "-psk", strKeyHex, "-cipher", "PSK" } ) );
	const int nPort = server.WaitForAcceptPort();
	ASSERT_NE( nPort, 0 ) << server.Output();

	// The same sixteen bytes as strKeyHex, which the server gets as text.
	const uint8_t rgubKey[] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	uint8_t rgubWrong[ sizeof( rgubKey ) ];
	memcpy( rgubWrong, rgubKey, sizeof( rgubKey ) );
	// Turns the first byte from 0x00 into 0x01 and keeps the length, so nothing but the key's
	// value is wrong.
	rgubWrong[ 0 ] ^= 1;
	// The cast gives both list elements the type const uint8_t *; the loop's braced list needs one
	// common type.
	for ( const uint8_t *pubKey : { rgubKey, static_cast< const uint8_t * >( rgubWrong ) } )
	{
		const bool bRight = pubKey == rgubKey;
		SCOPED_TRACE( bRight ? "right key" : "wrong key" );
		// The trust store is empty because the server sends no certificate to verify.
		CReleaser< COpenSSLContext > context( TestClientContext( 0, "", k_ESSLCipherSuitePSK ) );
		context->SetPSK( pubKey, sizeof( rgubKey ) );
		const ConnectResult_t result = Connect( nPort, context.Get(), nullptr );
		EXPECT_EQ( result.bHandshake, bRight );
		if ( bRight )
		{
			// The cipher's name shows that the key itself authenticated the handshake.
			EXPECT_EQ( result.strCipher.compare( 0, 4, "PSK-" ), 0 ) << result.strCipher;
		}
	}
	// s_server has an identity it expects by default and merely warns about a different one, so
	// its warning shows what the client sent.
	EXPECT_NE( server.OutputAfter( 200 ).find( "got '' expected" ), std::string::npos ) << "the identity is empty";
}

// Trust is right and the name matches, which leaves the chain's length as the one thing to object
// to.
TEST( OpenSSLConnection, ChainsLongerThanTenCertificatesAreRejected )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	ASSERT_TRUE( pki.BMakeLongChain() );
	CTestPeerProcess server;
	// The leaf is the server's own certificate; -cert_chain makes it send the intermediates too,
	// so the client can build the whole chain.
	const int nPort = StartSServer( server, { "-cert_chain", pki.Path( "chain11_chain.pem" ) }, "chain11_leaf" );
	ASSERT_NE( nPort, 0 ) << server.Output();
	for ( const uint32_t nFlags : { 0u, 0x15u } )
	{
		SCOPED_TRACE( nFlags );
		CReleaser< COpenSSLContext > context( TestClientContext( nFlags, "chain11_root.pem" ) );
		const ConnectResult_t result = Connect( nPort, context.Get(), "localhost" );
		EXPECT_EQ( result.bHandshake, nFlags == 0 );
		EXPECT_FALSE( result.bVerified );
		// Depth counts from 0 at the leaf, so ten certificates reach depth 9. An eleventh lies at
		// depth 10, where VerifyCallback sets this error.
		EXPECT_EQ( result.nVerifyResult, X509_V_ERR_CERT_CHAIN_TOO_LONG );
	}
}

namespace
{
// An owner whose certificate check waits, once inside, until it is let go (10 s at most).
class CHeldCheckTransport : public CTLSTestTransport
{
public:
	using CTLSTestTransport::CTLSTestTransport;
	// Runs on a pool thread. It announces itself, polls up to 1000 times for 10 ms, and then asks
	// the base class for the answer.
	bool BVerifyCertificate( ISSLConnection *pConnection, ISSLCertificate *pCertificate ) override
	{
		m_bInside = true;
		for ( int i = 0; i < 1000 && !m_bLetGo; ++i )
			std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
		// Sampled while the check is still running: true here means that ClearConnectionCallback()
		// returned with the owner still in use.
		m_bClearedDuringCheck = m_bCleared.load();
		const bool bAccepted = CTLSTestTransport::BVerifyCertificate( pConnection, pCertificate );
		m_bReturned = true;
		return bAccepted;
	}
	// Atomic because the pool thread, the letting-go thread and the test's own thread read and
	// write them without a lock.
	std::atomic< bool > m_bInside{ false }, m_bLetGo{ false }, m_bCleared{ false }, m_bClearedDuringCheck{ false }, m_bReturned{ false };
};
} // namespace

// An owner lets go of its connection (and may then end) while a pool thread is inside its certificate
// check: the let-go waits for the check to return, so the check never runs on an owner that is gone.
TEST( OpenSSLConnection, LettingGoOfTheConnectionWaitsForTheOwnersCertificateCheckUnderWay )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CTestPeerProcess server;
	const int nPort = StartSServer( server, {} );
	ASSERT_NE( nPort, 0 ) << server.Output();
	CReleaser< COpenSSLContext > context( TestClientContext( 0, "ca.pem" ) );
	CTLSTestPool pool;
	CHeldCheckTransport transport( &pool );
	ASSERT_TRUE( transport.BConnectTCP( nPort ) );
	COpenSSLConnection *pConnection = transport.Start( context.Get(), "localhost" );
	// The let-go must start with the check already under way, or there would be nothing for it to
	// wait for.
	ASSERT_TRUE( transport.PumpUntil( [ & ] { return transport.m_bInside.load(); } ) );

	// Needs its own thread: the call blocks until the check returns, and the check returns only
	// after this test sets m_bLetGo.
	std::thread letGo( [ & ] {
		pConnection->ClearConnectionCallback( &transport );
		transport.m_bCleared = true;
	} );
	// Time for a let-go that does not wait to be done; one that waits is never done before the check.
	std::this_thread::sleep_for( std::chrono::milliseconds( 300 ) );
	transport.m_bLetGo = true;
	// Joined before the results are read, so m_bCleared has its final value and the thread no
	// longer uses the transport.
	letGo.join();
	EXPECT_TRUE( transport.PumpUntil( [ & ] { return transport.m_bReturned.load(); } ) );
	EXPECT_FALSE( transport.m_bClearedDuringCheck ) << "the owner let go while its check ran";
	EXPECT_TRUE( transport.m_bCleared );
}
