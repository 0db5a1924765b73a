// The connection base class with TLS: real TLS connections (the test CA's localhost leaf) between a
// client and a host connection in memory, their TLS work on the network core's pool. Framed messages,
// plaintext that overtakes the handshake, failures before and after the handshake, and the orderly
// and immediate disconnects with TLS still at work.
#include "common/net/netconnection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/net/tcpstreamparser.h"
#include "common/net/testsupport/memorytransport.h"
#include "schema/enums_clientserver.pb.h"
#include "common/tls/testsupport/tlstestpeers.h"
#include "common/tls/testsupport/tlstesttransport.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "raro1/utlbuffer.h"

namespace
{
// A client and a host connection with TLS, the client's connect not yet completed. The client's
// context trusts the test CA; nContextFlags are its verification flags.
class CTLSConnectionPair
{
public:
	CTLSConnectionPair( CMemoryNetCore &core, uint32_t nContextFlags = 0 )
		: m_Core( core ),
		  m_ClientSSL( TestClientContext( nContextFlags, "ca.pem" ) ),
		  m_HostSSL( new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, 0, CTLSTestPKI::Get().Path( "localhost.pem" ).c_str(),
			  CTLSTestPKI::Get().Path( "localhost.key" ).c_str(), nullptr, nullptr ) )
	{
		const CMemoryNetTransport::Pair_t pair =
			core.m_tcp.Connect( &m_ClientOwner, &m_HostOwner, k_uNetFlagSSL, &m_ClientSSL, &m_HostSSL, ParsedEndpoint( "127.0.0.1:27015" ) );
		m_pClient = pair.m_pClient;
		m_pHost = pair.m_pHost;
		m_hClient = m_pClient ? m_pClient->GetHConnection() : 0;
		m_hHost = m_pHost ? m_pHost->GetHConnection() : 0;
	}
	// The connections go first: nothing may call back into the owners or the TLS callbacks after.
	~CTLSConnectionPair()
	{
		m_Core.m_tcp.DeleteAll();
		m_Core.RunPoolUntilIdle();
	}
	CTLSConnectionPair( const CTLSConnectionPair & ) = delete;
	CTLSConnectionPair &operator=( const CTLSConnectionPair & ) = delete;

	bool BValid() const { return CTLSTestPKI::Get().BValid() && m_pClient && m_pHost; }
	// The transport reports the connect; the client starts its handshake.
	void Start() { m_pClient->OnConnectionSucceeded(); }
	bool BHandshake()
	{
		Start();
		return m_Core.StepUntil( [ this ] { return m_ClientOwner.BHas( "OnConnectCompleted" ) && m_HostOwner.BHas( "OnIncomingConnectionEstablished" ); } );
	}
	// Runs the network pool, without handing inboxes on, until the connection's TLS has written
	// everything it was given.
	bool BFlushTLS( CMemoryNetConnection *pConnection )
	{
		ISSLConnection *pSSL = pConnection->GetSSLConnection();
		return m_Core.DispatchUntil( [ pSSL ] { return pSSL->GetSendsPending() == 0 && !pSSL->BRunSSLOutstanding(); } );
	}

	CMemoryNetCore &m_Core;
	CRecordingOwner m_ClientOwner;
	CRecordingOwner m_HostOwner;
	CTestSSLCallback m_ClientSSL;
	CTestSSLCallback m_HostSSL;
	CMemoryNetConnection *m_pClient = nullptr;
	CMemoryNetConnection *m_pHost = nullptr;
	HConnection m_hClient = 0;
	HConnection m_hHost = 0;
};

std::string Pattern( size_t cub )
{
	std::string str( cub, 0 );
	for ( size_t i = 0; i < cub; ++i )
		str[ i ] = char( i % 251 );
	return str;
}
} // namespace

TEST( NetConnectionTLS, FramedMessagesCrossInOrder )
{
	CMemoryNetCore core;
	CTLSConnectionPair tls( core );
	ASSERT_TRUE( tls.BValid() );
	ASSERT_TRUE( tls.BHandshake() );
	EXPECT_EQ( tls.m_ClientOwner.m_vecEvents, ( std::vector< std::string >{ "OnConnectCompleted" } ) );
	EXPECT_EQ( tls.m_HostOwner.m_vecEvents, ( std::vector< std::string >{ "OnIncomingConnectionEstablished" } ) );
	EXPECT_GE( tls.m_ClientSSL.m_cVerifyCalls, 1 ) << "the owner saw the host's certificate";
	EXPECT_EQ( CNetConnection::GetSSLConnectionCount(), 2 );

	// A message of many TLS records between two small ones, each in another send form.
	const std::string strLarge = Pattern( 100000 );
	EXPECT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, tls.m_hClient, "first", 5 ) );
	CUtlBuffer buf;
	buf.Put( strLarge.data(), ( int )strLarge.size() );
	EXPECT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, tls.m_hClient, buf ) );
	const char rgchThird[] = "third";
	EXPECT_TRUE( CNet::BAsyncUnbufferedSend( k_EMsgClientHello, tls.m_hClient, rgchThird, 5, nullptr ) );
	ASSERT_TRUE( core.StepUntil( [ & ] { return tls.m_HostOwner.m_vecMessages.size() >= 3; } ) );
	ASSERT_EQ( tls.m_HostOwner.m_vecMessages.size(), 3u );
	EXPECT_EQ( tls.m_HostOwner.m_vecMessages[ 0 ], "first" );
	EXPECT_TRUE( tls.m_HostOwner.m_vecMessages[ 1 ] == strLarge ) << "the large message arrived changed";
	EXPECT_EQ( tls.m_HostOwner.m_vecMessages[ 2 ], "third" );
}

TEST( NetConnectionTLS, PlaintextThatOvertakesTheHandshakeFollowsTheConnectNotice )
{
	CMemoryNetCore core;
	CTLSConnectionPair tls( core );
	ASSERT_TRUE( tls.BValid() );
	tls.Start();
	tls.m_pClient->DeliverPlaintext( "early-1" );
	tls.m_pClient->DeliverPlaintext( "early-2" );
	EXPECT_TRUE( tls.m_ClientOwner.m_vecEvents.empty() );
	ASSERT_TRUE( core.StepUntil( [ & ] { return tls.m_ClientOwner.BHas( "OnConnectCompleted" ); } ) );
	EXPECT_EQ( tls.m_ClientOwner.m_vecEvents, ( std::vector< std::string >{ "OnConnectCompleted", "RecvPkt(7)", "RecvPkt(7)" } ) );
	EXPECT_EQ( tls.m_ClientOwner.m_vecMessages, ( std::vector< std::string >{ "early-1", "early-2" } ) );

	// After the handshake such packets go straight through.
	tls.m_pClient->DeliverPlaintext( "late" );
	EXPECT_EQ( tls.m_ClientOwner.m_vecMessages.back(), "late" );
}

// A client whose TLS fails before its handshake completes hears of a failed connect, never of a
// disconnect: 23 after a TLS failure, 35 when the link went.
TEST( NetConnectionTLS, FailureBeforeTheHandshakeIsAFailedConnect )
{
	struct Case
	{
		const char *pchName;
		bool bOwnerRejects;
		bool bLinkLost;
		const char *pchEvent;
	};
	const Case cases[] = {
		{ "the owner rejects the certificate", true, false, "OnConnectFailed(23,0)" },
		{ "the link is lost", false, true, "OnConnectFailed(35,0)" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CMemoryNetCore core;
		// Verification flags that make a rejected certificate fail the handshake.
		CTLSConnectionPair tls( core, c.bOwnerRejects ? 0x15 : 0 );
		ASSERT_TRUE( tls.BValid() );
		tls.m_ClientSSL.m_bAccept = !c.bOwnerRejects;
		tls.Start();
		if ( c.bLinkLost )
			tls.m_pClient->OnDisconnect( k_EResultRemoteDisconnect );
		ASSERT_TRUE( core.StepUntil( [ & ] { return !tls.m_ClientOwner.m_vecEvents.empty(); } ) );
		for ( int i = 0; i < 50; ++i )
			core.Step();
		EXPECT_EQ( tls.m_ClientOwner.m_vecEvents, ( std::vector< std::string >{ c.pchEvent } ) );
		EXPECT_EQ( tls.m_pClient->GetSocket(), INVALID_SOCKET );
		EXPECT_EQ( tls.m_pClient->BSSLFailed(), c.bOwnerRejects );
	}
}

// The host's owner never heard of a connection whose handshake failed: it goes without a word.
TEST( NetConnectionTLS, HostFailureDeletesTheConnectionQuietly )
{
	CMemoryNetCore core;
	CTLSConnectionPair tls( core );
	ASSERT_TRUE( tls.BValid() );
	tls.m_pHost->m_strInbox = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
	const HConnection hHost = tls.m_hHost;
	ASSERT_TRUE( core.StepUntil( [ & ] { return !CNet::BIsValidConnection( hHost ); } ) );
	tls.m_pHost = nullptr;
	EXPECT_TRUE( tls.m_HostOwner.m_vecEvents.empty() );
}

TEST( NetConnectionTLS, BadFrameInDecryptedDataClosesInOrder )
{
	CMemoryNetCore core;
	CTLSConnectionPair tls( core );
	ASSERT_TRUE( tls.BValid() );
	ASSERT_TRUE( tls.BHandshake() );
	const int32_t cInvalidBefore = CKestrel3StreamParser::GetInvalidHeaderCount();
	// Unframed bytes straight into the client's TLS connection.
	ASSERT_TRUE( CNet::GetSSLConnection( tls.m_hClient )->BAsyncSend( "garbage!", 8 ) );
	ASSERT_TRUE( core.StepUntil( [ & ] { return !tls.m_pHost->m_vecCalls.empty(); } ) );
	EXPECT_EQ( tls.m_pHost->m_vecCalls, ( std::vector< std::string >{ "BGracefulShutdown" } ) );
	EXPECT_EQ( CKestrel3StreamParser::GetInvalidHeaderCount(), cInvalidBefore + 1 );
	EXPECT_TRUE( tls.m_HostOwner.m_vecMessages.empty() );
	EXPECT_TRUE( tls.m_pHost->GetSSLConnection()->BShutdownRequested() ) << "TLS is shut down first";
}

// The disconnect notice passes through the network pool behind the TLS work queued before it.
TEST( NetConnectionTLS, DisconnectReachesTheOwnerAfterQueuedTLSWork )
{
	CMemoryNetCore core;
	CTLSConnectionPair tls( core );
	ASSERT_TRUE( tls.BValid() );
	ASSERT_TRUE( tls.BHandshake() );
	ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, tls.m_hClient, "last words", 10 ) );
	ASSERT_TRUE( tls.BFlushTLS( tls.m_pClient ) );
	ASSERT_FALSE( tls.m_pHost->m_strInbox.empty() );

	// The records arrive, and right behind them the transport sees the peer go.
	tls.m_pHost->DeliverInbox();
	tls.m_pHost->OnDisconnect( k_EResultRemoteDisconnect );
	ASSERT_TRUE( core.StepUntil( [ & ] { return tls.m_HostOwner.BHas( "OnDisconnect(38)" ); } ) );
	EXPECT_EQ( tls.m_HostOwner.m_vecEvents, ( std::vector< std::string >{ "OnIncomingConnectionEstablished", "RecvPkt(10)", "OnDisconnect(38)" } ) );
}

// A TLS shutdown that does not finish holds the orderly close for six attempts 10 ms apart; then the
// transport's graceful shutdown follows after two passes through the pool.
TEST( NetConnectionTLS, UnfinishedShutdownIsTriedSixTimes )
{
	CMemoryNetCore core;
	CTLSConnectionPair tls( core );
	ASSERT_TRUE( tls.BValid() );
	ASSERT_TRUE( tls.BHandshake() );
	const CNetConnection::SSLNetConnectionData_t *pSSLData = tls.m_pClient->GetSSLConnectionData();
	std::vector< int32_t > vecAttempts;
	{
		// The pool's one worker waits: no TLS work finishes meanwhile.
		CTLSTestPool::CGate gate( CNet::GetWorkThreadPool() );
		ASSERT_TRUE( CNet::AsyncDisconnect( tls.m_hClient ) );
		vecAttempts.push_back( pSSLData->m_cShutdownAttempts );
		EXPECT_TRUE( tls.m_pClient->GetSSLConnection()->BShutdownRequested() );
		for ( int i = 0; i < 7; ++i )
		{
			CMemoryNetCore::AdvanceClock( 9999 );
			vecAttempts.push_back( pSSLData->m_cShutdownAttempts );
			CMemoryNetCore::AdvanceClock( 1 );
		}
		EXPECT_TRUE( tls.m_pClient->m_vecCalls.empty() );
	}
	// Each retry came 10 ms after the one before, the sixth was the last.
	EXPECT_EQ( vecAttempts, ( std::vector< int32_t >{ 1, 1, 2, 3, 4, 5, 6, 6 } ) );
	ASSERT_TRUE( core.RunPoolUntilIdle() );
	EXPECT_EQ( tls.m_pClient->m_vecCalls, ( std::vector< std::string >{ "BGracefulShutdown" } ) );
}

// The close waits for TLS to write what it holds, keeping the socket for it: the peer gets the last
// message and the close_notify. TLS that never catches up is given five postponements.
TEST( NetConnectionTLS, CloseKeepsTheSocketUntilTLSHasWritten )
{
	struct Case
	{
		const char *pchName;
		int cPostponedWithWorkHeld; // postponements while the pool's worker waits
		bool bPeerGetsEverything;
	};
	const Case cases[] = {
		{ "TLS catches up after two postponements", 2, true },
		{ "TLS never catches up", 5, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CMemoryNetCore core;
		CTLSConnectionPair tls( core );
		ASSERT_TRUE( tls.BValid() );
		ASSERT_TRUE( tls.BHandshake() );
		{
			CTLSTestPool::CGate gate( CNet::GetWorkThreadPool() );
			ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, tls.m_hClient, "final message", 13 ) );
			tls.m_pClient->Disconnect( k_EResultOK );
			for ( int i = 0; i < c.cPostponedWithWorkHeld; ++i )
			{
				CMemoryNetCore::AdvanceClock( 20000 );
				EXPECT_NE( tls.m_pClient->GetSocket(), INVALID_SOCKET ) << "postponement " << i + 1;
			}
			EXPECT_EQ( tls.m_pClient->GetSSLConnectionData()->m_cCloseRetries, c.cPostponedWithWorkHeld );
			EXPECT_EQ( tls.m_ClientOwner.m_vecEvents, ( std::vector< std::string >{ "OnConnectCompleted" } ) );
			if ( !c.bPeerGetsEverything )
			{
				CMemoryNetCore::AdvanceClock( 20000 );
				EXPECT_EQ( tls.m_pClient->GetSocket(), INVALID_SOCKET ) << "closed after the fifth";
			}
		}
		if ( c.bPeerGetsEverything )
		{
			ASSERT_TRUE( tls.BFlushTLS( tls.m_pClient ) );
			EXPECT_NE( tls.m_pClient->GetSocket(), INVALID_SOCKET );
			CMemoryNetCore::AdvanceClock( 20000 );
			EXPECT_EQ( tls.m_pClient->GetSocket(), INVALID_SOCKET );
		}
		EXPECT_EQ( tls.m_ClientOwner.m_vecEvents, ( std::vector< std::string >{ "OnConnectCompleted", "OnDisconnect(1)" } ) );

		ISSLConnection *pHostSSL = tls.m_pHost->GetSSLConnection();
		if ( c.bPeerGetsEverything )
		{
			// Closed on the pool thread; what the run decrypted reaches the owner with its completion.
			ASSERT_TRUE( core.StepUntil( [ & ] { return pHostSSL->BSSLClosed() && !pHostSSL->BRunSSLOutstanding(); } ) );
		}
		for ( int i = 0; i < 20; ++i )
			core.Step();
		EXPECT_EQ( tls.m_HostOwner.m_vecMessages, c.bPeerGetsEverything ? std::vector< std::string >{ "final message" } : std::vector< std::string >{} );
		EXPECT_EQ( pHostSSL->BSSLClosed(), c.bPeerGetsEverything ) << "the close_notify arrived";
	}
}

// An owner may let go of its connection from inside a notice; the connection touches nothing of
// itself afterwards (the sanitizers report it otherwise) and the plaintext still queued is dropped.
TEST( NetConnectionTLS, OwnerMayDeleteTheConnectionFromItsNotices )
{
	CMemoryNetCore core;
	CTLSConnectionPair tls( core );
	ASSERT_TRUE( tls.BValid() );
	const HConnection hClient = tls.m_hClient;
	tls.m_ClientOwner.m_fnOnEvent = [ & ]( const std::string &strEvent ) {
		if ( strEvent == "OnConnectCompleted" )
			CNet::RemoveAndDeleteConnection( hClient );
	};
	tls.Start();
	tls.m_pClient->DeliverPlaintext( "queued" );
	ASSERT_TRUE( core.StepUntil( [ & ] { return !CNet::BIsValidConnection( hClient ); } ) );
	tls.m_pClient = nullptr;
	EXPECT_EQ( tls.m_ClientOwner.m_vecEvents, ( std::vector< std::string >{ "OnConnectCompleted" } ) );

	// Deleted from the disconnect notice of a connection marked to go anyway: it goes once.
	const HConnection hHost = tls.m_hHost;
	tls.m_pHost->SetDestroyOnDisconnect();
	tls.m_HostOwner.m_fnOnEvent = [ & ]( const std::string &strEvent ) {
		if ( strEvent.rfind( "OnDisconnect", 0 ) == 0 )
			CNet::RemoveAndDeleteConnection( hHost );
	};
	tls.m_pHost->SetHandshakePending( false );
	tls.m_pHost->OnDisconnect( k_EResultRemoteDisconnect );
	ASSERT_TRUE( core.StepUntil( [ & ] { return !CNet::BIsValidConnection( hHost ); } ) );
	tls.m_pHost = nullptr;
	EXPECT_EQ( tls.m_HostOwner.m_vecEvents.back(), "OnDisconnect(38)" );
}

namespace
{
// A framed message as it travels inside TLS: the 8-byte header, then the payload.
std::string Framed( const std::string &strPayload )
{
	std::string str( 8, '\0' );
	const uint32_t cub = uint32_t( strPayload.size() );
	for ( int i = 0; i < 4; ++i )
		str[ i ] = char( cub >> ( 8 * i ) );
	memcpy( &str[ 4 ], "QT01", 4 );
	return str + strPayload;
}
} // namespace

// Plaintext that holds several framed messages: an owner that deletes the connection from inside its
// RecvPkt gets that one message, and the rest of the chunk is never read out of the freed connection
// (the address sanitizer reports it otherwise), whether the chunk is read in place, out of the tail
// that the connection kept from the chunk before, or comes from several records decrypted in one run.
TEST( NetConnectionTLS, OwnerMayDeleteTheConnectionWhileAChunkHoldsMoreMessages )
{
	const std::vector< std::string > vecMessages = { "first", "second", "third" };
	std::string strStream;
	for ( const std::string &strMessage : vecMessages )
		strStream += Framed( strMessage );
	struct Case
	{
		const char *pchName;
		bool bThroughTLS;          // the client sends the messages; else the plaintext is handed over here
		size_t cubAheadOfTheChunk; // bytes of the stream handed over in a chunk of their own first
	};
	const Case cases[] = {
		{ "the messages in one chunk", false, 0 },
		{ "the first message completes the kept tail", false, 6 },
		{ "several records decrypted in one run", true, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CMemoryNetCore core;
		CTLSConnectionPair tls( core );
		ASSERT_TRUE( tls.BValid() );
		ASSERT_TRUE( tls.BHandshake() );
		const HConnection hHost = tls.m_hHost;
		tls.m_HostOwner.m_fnOnEvent = [ & ]( const std::string &strEvent ) {
			if ( strEvent.rfind( "RecvPkt", 0 ) == 0 )
				CNet::RemoveAndDeleteConnection( hHost );
		};
		CMemoryNetConnection *pHost = tls.m_pHost;
		tls.m_pHost = nullptr;
		if ( c.bThroughTLS )
		{
			for ( const std::string &strMessage : vecMessages )
				ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, tls.m_hClient, strMessage.data(), uint32_t( strMessage.size() ) ) );
			ASSERT_TRUE( tls.BFlushTLS( tls.m_pClient ) );
			pHost->DeliverInbox();
			ASSERT_TRUE( core.StepUntil( [ & ] { return !CNet::BIsValidConnection( hHost ); } ) );
			ASSERT_TRUE( core.RunPoolUntilIdle() );
		}
		else
		{
			if ( c.cubAheadOfTheChunk > 0 )
				pHost->RecvPlaintext( strStream.data(), uint32_t( c.cubAheadOfTheChunk ) );
			EXPECT_TRUE( tls.m_HostOwner.m_vecMessages.empty() );
			pHost->RecvPlaintext( strStream.data() + c.cubAheadOfTheChunk, uint32_t( strStream.size() - c.cubAheadOfTheChunk ) );
		}
		EXPECT_FALSE( CNet::BIsValidConnection( hHost ) );
		EXPECT_EQ( tls.m_HostOwner.m_vecMessages, ( std::vector< std::string >{ "first" } ) );
	}
}
