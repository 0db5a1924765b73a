// The TLS engine on the pool: sends queued early go out with the handshake, small sends merge into
// one write, shutdown in both directions, failures, the handshake's call limit, the plaintext buffer
// hand-off, DTLS-SRTP keys and DTLS datagrams, long in-memory streams across many runs, and more
// ciphertext at once than one run may decrypt.
#include "common/tls/opensslconnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/net/netpacket.h"
#include "common/net/recvblockcache.h"
#include "common/net/testsupport/sendcompletions.h"
#include "common/runtime/scheduledfunction.h"
#include "common/tls/testsupport/tlstestpeers.h"
#include "common/tls/testsupport/tlstesttransport.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/memalloc.h"

namespace
{
// The sizes the python peer read, one record each, until "TOTAL" (the transport keeps pumping).
std::vector< int > RecordSizes( CTestPeerProcess &peer, CTLSTestTransport &transport )
{
	std::vector< int > vecSizes;
	EXPECT_TRUE( transport.PumpUntil( [ & ] {
		peer.BReadOutput( 0 );
		return peer.Output().find( "TOTAL " ) != std::string::npos;
	} ) ) << peer.Output();
	std::stringstream stream( peer.Output() );
	std::string strLine;
	while ( std::getline( stream, strLine ) )
	{
		if ( strLine.compare( 0, 7, "RECORD " ) == 0 )
			vecSizes.push_back( atoi( strLine.c_str() + 7 ) );
	}
	return vecSizes;
}

// A client connection to the python peer running in the given mode, trusting the test CA.
struct PythonPeerClient_t
{
	// False when the peer did not start or could not be reached; bBeginHandshake false leaves the start
	// to the test.
	bool BStart( const std::vector< std::string > &vecMode, bool bBeginHandshake = true )
	{
		const int nPort = StartPythonPeer( peer, vecMode );
		if ( nPort == 0 || !transport.BConnectTCP( nPort ) )
			return false;
		pConnection = transport.Start( context.Get(), "localhost", nullptr, bBeginHandshake );
		return true;
	}

	CTestPeerProcess peer;
	CReleaser< COpenSSLContext > context{ TestClientContext( 0, "ca.pem" ) };
	CTLSTestPool pool;
	CTLSTestTransport transport{ &pool };
	COpenSSLConnection *pConnection = nullptr;
};

std::string Pattern( size_t cub )
{
	std::string str( cub, 0 );
	for ( size_t i = 0; i < cub; ++i )
		str[ i ] = ( char )( i % 251 );
	return str;
}
} // namespace

TEST( OpenSSLConnectionEngine, SendsQueuedEarlyGoOutInOrderInTheHandshakesRun )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	PythonPeerClient_t client;
	ASSERT_TRUE( client.BStart( { "records", "17" }, false ) ) << client.peer.Output();
	COpenSSLConnection *pConnection = client.pConnection;
	{
		// Everything is queued before the first run starts.
		CTLSTestPool::CGate gate( &client.pool );
		EXPECT_TRUE( pConnection->BAsyncSend( "first-", 6 ) );
		EXPECT_TRUE( pConnection->BAsyncSend( "second-", 7 ) );
		EXPECT_TRUE( pConnection->BAsyncSend( "third", 4 ) );
		pConnection->BeginHandshake();
		EXPECT_EQ( pConnection->GetSendsPending(), 3 );
	}
	ASSERT_TRUE( client.transport.PumpUntilHandshakeOrFailure() );
	ASSERT_TRUE( client.transport.m_bHandshakeCompleted );
	// At the handshake callback the three were one write whose ciphertext is on its way in the same
	// completion; right after it nothing is pending.
	EXPECT_EQ( client.transport.m_nSendsPendingAtHandshake, 1 );
	EXPECT_EQ( pConnection->GetSendsPending(), 0 );
	EXPECT_EQ( RecordSizes( client.peer, client.transport ), std::vector< int >{ 17 } );
	EXPECT_NE( client.peer.Output().find( "TOTAL 17" ), std::string::npos );
}

TEST( OpenSSLConnectionEngine, SmallSendsMergeIntoOneWriteBelow32000Bytes )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	struct Send_t
	{
		uint32_t cub;
		bool bUnbuffered;
	};
	struct Case
	{
		const char *pchName;
		std::vector< Send_t > vecSends;
		std::vector< int > vecRecords; // one record per read at the peer; 16,384 bytes at most
	};
	const Case cases[] = {
		{ "3 x 10,000: one write", { { 10000, false }, { 10000, false }, { 10000, false } }, { 16384, 13616 } },
		{ "2 x 16,000: two writes", { { 16000, false }, { 16000, false } }, { 16000, 16000 } },
		{ "unbuffered between: three writes", { { 10000, false }, { 10000, true }, { 10000, false } }, { 10000, 10000, 10000 } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		size_t cubTotal = 0;
		for ( const Send_t &send : c.vecSends )
			cubTotal += send.cub;
		PythonPeerClient_t client;
		ASSERT_TRUE( client.BStart( { "records", std::to_string( cubTotal ) } ) ) << client.peer.Output();
		COpenSSLConnection *pConnection = client.pConnection;
		CTLSTestTransport &transport = client.transport;
		ASSERT_TRUE( transport.PumpUntilHandshakeOrFailure() );
		ASSERT_TRUE( transport.m_bHandshakeCompleted );

		const std::string strData = Pattern( cubTotal );
		CRecordingSendCompletion completions;
		{
			CTLSTestPool::CGate gate( &client.pool );
			size_t iOffset = 0;
			for ( const Send_t &send : c.vecSends )
			{
				if ( send.bUnbuffered )
					EXPECT_TRUE( pConnection->BAsyncUnbufferedSend( strData.data() + iOffset, send.cub, &completions, 77 ) );
				else
					EXPECT_TRUE( pConnection->BAsyncSend( strData.data() + iOffset, send.cub ) );
				iOffset += send.cub;
			}
		}
		EXPECT_EQ( RecordSizes( client.peer, transport ), c.vecRecords );
		transport.PumpUntil( [ & ] { return pConnection->GetSendsPending() == 0; } );
		for ( const CRecordingSendCompletion::Result_t &result : completions.m_vecResults )
		{
			EXPECT_EQ( result.unCookie, 77u );
			EXPECT_EQ( result.eResult, k_EResultOK );
			EXPECT_EQ( result.pubData, strData.data() + 10000 );
		}
		EXPECT_EQ( completions.m_vecResults.size(), c.pchName[ 0 ] == 'u' ? 1u : 0u );
	}
}

// With no thread for the pool (the system refused it under a limit on processes) the handshake never
// runs: the connection fails from the owner's next frame, its reason naming the refusal, instead of
// waiting until its owner's time-out; nothing is called back inside BeginHandshake itself.
TEST( OpenSSLConnectionEngine, AHandshakeWithNoThreadToRunOnFailsSayingWhy )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CReleaser< COpenSSLContext > context( TestClientContext( 0, "ca.pem" ) );
	CTLSTestPool pool;
	CTLSTestTransport transport( &pool );
	// The owner's frames run the scheduled functions, as they do in a program.
	CSTime::AdvanceServerTimeCur( 1000 );
	CFrameTimeLimit limit( 1000000 );
	GetScheduledFunctionMgr().BFrameFuncRun( &limit );
	CAssertCapture asserts;
	ThreadRefuseCreationForTesting( EAGAIN );
	COpenSSLConnection *pConnection = transport.Start( context.Get(), "localhost" );
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_EQ( transport.m_cFailures, 0 );
	EXPECT_EQ( pool.GetThreadCount(), 0 );
	CFrameTimeLimit nextFrame( 1000000 );
	GetScheduledFunctionMgr().BFrameFuncRun( &nextFrame );
	EXPECT_EQ( transport.m_cFailures, 1 );
	EXPECT_FALSE( transport.m_bHandshakeCompleted );
	EXPECT_EQ( pConnection->GetRunSSLResult(), k_EResultFail );
	EXPECT_STREQ( pConnection->GetFailureReason(), ( "no thread could be started for TLS: " + std::string( strerror( EAGAIN ) ) + " (errno 11)" ).c_str() );
	EXPECT_FALSE( pConnection->BAsyncSend( "late", 4 ) ) << "a failed connection takes no more sends";
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

TEST( OpenSSLConnectionEngine, ShutdownBeforeTheHandshakeCompletesAtOnce )
{
	CReleaser< COpenSSLContext > context( TestClientContext( 0, "" ) );
	CTLSTestPool pool;
	CTLSTestTransport transport( &pool );
	COpenSSLConnection *pConnection = transport.Start( context.Get(), "localhost", nullptr, false );
	pConnection->Shutdown();
	EXPECT_EQ( transport.m_cShutdownsCompleted, 1 ) << "synchronously";
	EXPECT_TRUE( pConnection->BSSLClosed() );
	EXPECT_FALSE( pConnection->BPeerSentCloseNotify() );
	EXPECT_FALSE( pConnection->BRunSSLOutstanding() );
	pConnection->Shutdown();
	EXPECT_EQ( transport.m_cShutdownsCompleted, 1 );

	CAssertCapture asserts;
	EXPECT_FALSE( pConnection->BAsyncSend( "late", 4 ) );
	EXPECT_FALSE( pConnection->BAsyncSend( "later", 5 ) );
	EXPECT_EQ( asserts.CountOf( "BAsyncSend after shutdown" ), 1 ) << "once per process";
	CRecordingSendCompletion completions;
	EXPECT_FALSE( pConnection->BAsyncUnbufferedSend( "x", 1, &completions, 5 ) );
	ASSERT_EQ( completions.m_vecResults.size(), 1u );
	EXPECT_EQ( completions.m_vecResults[ 0 ].eResult, k_EResultIOFailure );
	pool.Drain();
	EXPECT_EQ( pool.CountCompleted( "CWorkItemRunSSLConnection" ), 0 ) << "no run was ever queued";
}

TEST( OpenSSLConnectionEngine, PeersCloseNotifyIsAnsweredThenReported )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	PythonPeerClient_t client;
	ASSERT_TRUE( client.BStart( { "close_notify" } ) ) << client.peer.Output();
	COpenSSLConnection *pConnection = client.pConnection;
	CTLSTestTransport &transport = client.transport;
	CTestPeerProcess &peer = client.peer;
	ASSERT_TRUE( transport.PumpUntil( [ & ] { return transport.m_cShutdownsCompleted > 0 || transport.m_cFailures > 0; } ) );
	EXPECT_EQ( transport.m_cShutdownsCompleted, 1 );
	EXPECT_EQ( transport.m_cFailures, 0 );
	EXPECT_TRUE( pConnection->BSSLClosed() );
	EXPECT_EQ( SSL_get_shutdown( pConnection->GetSSLForTesting() ), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN );
	EXPECT_TRUE( pConnection->BPeerSentCloseNotify() );
	// The peer saw ours.
	EXPECT_NE( peer.WaitForLine( "UNWRAPPED" ), "x" );
	EXPECT_NE( peer.Output().find( "UNWRAPPED" ), std::string::npos ) << peer.Output();
	EXPECT_FALSE( pConnection->BAsyncSend( "late", 4 ) );
}

TEST( OpenSSLConnectionEngine, AfterAFatalErrorSendsAreRefused )
{
	// A peer that answers the client hello with something that is not TLS.
	const int fdListen = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	sockaddr_in adr = {};
	adr.sin_family = AF_INET;
	adr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	socklen_t cubAdr = sizeof( adr );
	ASSERT_EQ( bind( fdListen, reinterpret_cast< sockaddr * >( &adr ), sizeof( adr ) ), 0 );
	ASSERT_EQ( listen( fdListen, 1 ), 0 );
	ASSERT_EQ( getsockname( fdListen, reinterpret_cast< sockaddr * >( &adr ), &cubAdr ), 0 );

	CReleaser< COpenSSLContext > context( TestClientContext( 0, "" ) );
	CTLSTestPool pool;
	CTLSTestTransport transport( &pool );
	ASSERT_TRUE( transport.BConnectTCP( ntohs( adr.sin_port ) ) );
	const int fdPeer = accept( fdListen, nullptr, nullptr );
	ASSERT_GE( fdPeer, 0 );
	const char rgchReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
	ASSERT_EQ( send( fdPeer, rgchReply, sizeof( rgchReply ) - 1, 0 ), ( ssize_t )sizeof( rgchReply ) - 1 );

	COpenSSLConnection *pConnection = transport.Start( context.Get(), "localhost" );
	ASSERT_TRUE( transport.PumpUntilHandshakeOrFailure() );
	EXPECT_EQ( transport.m_cFailures, 1 );
	EXPECT_EQ( transport.m_eFailure, k_EResultFail );
	EXPECT_EQ( pConnection->GetRunSSLResult(), k_EResultFail );

	CRecordingSendCompletion completions;
	EXPECT_FALSE( pConnection->BAsyncUnbufferedSend( "data", 4, &completions, 9 ) );
	ASSERT_EQ( completions.m_vecResults.size(), 1u ) << "completed at once";
	EXPECT_EQ( completions.m_vecResults[ 0 ].eResult, k_EResultIOFailure );
	EXPECT_EQ( completions.m_vecResults[ 0 ].unCookie, 9u );
	EXPECT_FALSE( pConnection->BAsyncSend( "data", 4 ) );
	CUtlBuffer buf;
	buf.Put( "data", 4 );
	EXPECT_FALSE( pConnection->BAsyncSend( buf ) );

	// More ciphertext changes nothing: the failure is reported once.
	send( fdPeer, rgchReply, sizeof( rgchReply ) - 1, 0 );
	for ( int i = 0; i < 50; ++i )
		transport.Pump();
	EXPECT_EQ( transport.m_cFailures, 1 );
	close( fdPeer );
	close( fdListen );
}

TEST( OpenSSLConnectionEngine, HandshakeFailsAtThe1001stCall )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CTestPeerProcess server;
	const int nPort = StartSServer( server, {} );
	ASSERT_NE( nPort, 0 ) << server.Output();
	CReleaser< COpenSSLContext > context( TestClientContext( 0, "ca.pem" ) );
	CTLSTestPool pool;
	CTLSTestTransport transport( &pool );
	transport.m_bTrickle = true;
	ASSERT_TRUE( transport.BConnectTCP( nPort ) );
	CAssertCapture asserts;
	transport.Start( context.Get(), "localhost" );
	ASSERT_TRUE( transport.PumpUntil( [ & ] { return transport.m_bHandshakeCompleted || transport.m_cFailures > 0; }, 60000 ) );
	EXPECT_EQ( transport.m_cFailures, 1 );
	EXPECT_FALSE( transport.m_bHandshakeCompleted );
	EXPECT_EQ( asserts.CountOf( "failed to complete." ), 1 ) << asserts.All();
	EXPECT_EQ( asserts.CountOf( " 1000 calls to SSL_do_handshake" ), 1 ) << asserts.All();
}

TEST( OpenSSLConnectionEngine, DeliveredPlaintextLeavesWithItsBufferForWiping )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	struct Case
	{
		int cubSent;
		int cubRecvBufferSize;
		int cubFreshBuffer;
	};
	const Case cases[] = {
		{ 100000, 65536, 65536 },
		{ 100000, 8192, 8192 },
		{ 1000, 65536, 1000 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::to_string( c.cubSent ) + " with " + std::to_string( c.cubRecvBufferSize ) );
		PythonPeerClient_t client;
		ASSERT_TRUE( client.BStart( { "send", std::to_string( c.cubSent ) } ) ) << client.peer.Output();
		COpenSSLConnection *pConnection = client.pConnection;
		CTLSTestTransport &transport = client.transport;
		CTLSTestPool &pool = client.pool;
		pConnection->SetRecvBufferSize( c.cubRecvBufferSize );
		ASSERT_TRUE( transport.PumpUntilHandshakeOrFailure() );
		ASSERT_TRUE( transport.m_bHandshakeCompleted );
		// All of it in one run: the peer's bytes are held back until it closes its side.
		transport.m_bHoldUntilEOF = true;
		const int cZeroedBefore = pool.CountCompleted( "CWorkItemZeroAndFreeBuffer" );
		ASSERT_TRUE( transport.PumpUntil( [ & ] { return transport.m_strPlaintext.size() >= ( size_t )c.cubSent; } ) );
		EXPECT_EQ( transport.m_vecPlaintextSizes, std::vector< uint32_t >{ ( uint32_t )c.cubSent } );
		EXPECT_EQ( transport.m_strPlaintext, Pattern( c.cubSent ) );
		EXPECT_EQ( pConnection->GetDecryptedRecvBufferCapacityForTesting(), c.cubFreshBuffer );
		pool.Drain();
		EXPECT_GE( pool.CountCompleted( "CWorkItemZeroAndFreeBuffer" ), cZeroedBefore + 1 );
	}
}

TEST( OpenSSLConnectionEngine, DTLSSRTPKeysAreTheRFC5764SplitOfTheExportedMaterial )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	CReleaser< COpenSSLContext > context( new COpenSSLContext( k_EDTLSConnectionType_Server, k_ESSLCipherSuiteDefault, 0,
		pki.Path( "localhost.pem" ).c_str(), pki.Path( "localhost.key" ).c_str(), nullptr, nullptr ) );
	context->EnableDTLSSRTP();
	CTLSTestPool pool;
	CTLSTestTransport transport( &pool );
	const int nPort = transport.BindUDP();
	ASSERT_NE( nPort, 0 );
	COpenSSLConnection *pConnection = transport.Start( context.Get() );

	CTestPeerProcess client;
	ASSERT_TRUE( client.BStart( { CTLSTestPKI::OpenSSL(), "s_client", "-dtls", "-connect", "127.0.0.1:" + std::to_string( nPort ), "-use_srtp",
		"SRTP_AES128_CM_SHA1_80", "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60" } ) );
	ASSERT_TRUE( transport.PumpUntil( [ & ] {
		client.BReadOutput( 0 );
		return transport.m_bHandshakeCompleted || transport.m_cFailures > 0;
	} ) ) << client.Output();
	ASSERT_TRUE( transport.m_bHandshakeCompleted ) << client.Output();
	EXPECT_STREQ( pConnection->GetSRTPProfile(), "SRTP_AES128_CM_SHA1_80" );

	const std::string strHex = client.WaitForLine( "    Keying material: " );
	ASSERT_EQ( strHex.size(), 120u ) << client.Output();
	std::vector< uint8_t > vecMaterial;
	for ( size_t i = 0; i < strHex.size(); i += 2 )
		vecMaterial.push_back( ( uint8_t )strtoul( strHex.substr( i, 2 ).c_str(), nullptr, 16 ) );
	auto bytes = []( const CUtlBuffer &buf ) { return std::vector< uint8_t >( buf.Base(), buf.Base() + buf.TellPut() ); };
	auto concat = [ & ]( size_t iKey, size_t iSalt ) {
		std::vector< uint8_t > vec( vecMaterial.begin() + iKey, vecMaterial.begin() + iKey + 16 );
		vec.insert( vec.end(), vecMaterial.begin() + iSalt, vecMaterial.begin() + iSalt + 14 );
		return vec;
	};
	// Client key 0-15, server key 16-31, client salt 32-45, server salt 46-59; we are the server.
	EXPECT_EQ( bytes( pConnection->GetSRTPRecvKey() ), concat( 0, 32 ) );
	EXPECT_EQ( bytes( pConnection->GetSRTPSendKey() ), concat( 16, 46 ) );

	// Each DTLS send stays a datagram of its own.
	const int cDatagramsBefore = transport.m_cSendEncryptedCalls;
	{
		CTLSTestPool::CGate gate( &pool );
		pConnection->BAsyncSend( "one|", 4 );
		pConnection->BAsyncSend( "two|", 4 );
		pConnection->BAsyncSend( "three|", 6 );
	}
	ASSERT_TRUE( transport.PumpUntil( [ & ] { return pConnection->GetSendsPending() == 0; } ) );
	EXPECT_EQ( transport.m_cSendEncryptedCalls - cDatagramsBefore, 3 );
	EXPECT_NE( client.OutputAfter( 300 ).find( "one|two|three|" ), std::string::npos ) << client.Output();
}

namespace
{
// How the in-memory transport hands ciphertext to the other side.
enum class ELinkPackets
{
	LentSocketSized, // 64 KiB packets that borrow the bytes for the call, as a socket reader's would
	LentWhole,       // one borrowing packet per piece of ciphertext, however large
	OwnedSocketSized, // 64 KiB packets that hand over a block of their own
	// Pieces shorter than a receive block, each in a block from the cache (which still holds an
	// earlier piece's bytes behind it); the link keeps every seventh packet a while, as a transport may.
	RecvBlocks
};

// One side of an in-memory connection pair: carries ciphertext to the peer and keeps the plaintext.
class CStreamLink : public ISSLConnectionCallback
{
public:
	explicit CStreamLink( ELinkPackets eLink ) : m_eLink( eLink ) {}
	void RecvPlaintext( const void *pData, uint32_t cubData ) override { m_strPlaintext.append( static_cast< const char * >( pData ), cubData ); }
	void SendEncryptedData( const void *pData, uint32_t cubData ) override
	{
		if ( m_bHold )
		{
			m_strHeld.append( static_cast< const char * >( pData ), cubData );
			return;
		}
		const uint32_t cubPiece = m_eLink == ELinkPackets::LentWhole ? cubData : m_eLink == ELinkPackets::RecvBlocks ? 100000u : 65536u;
		Carry( pData, cubData, cubPiece );
	}
	// Hands what was held back to the peer at once, in pieces of cubPiece bytes (0: one piece).
	void HandOverHeld( uint32_t cubPiece )
	{
		const std::string strHeld = std::move( m_strHeld );
		m_strHeld.clear();
		Carry( strHeld.data(), ( uint32_t )strHeld.size(), cubPiece ? cubPiece : ( uint32_t )strHeld.size() );
	}
	void Carry( const void *pData, uint32_t cubData, uint32_t cubPiece )
	{
		const uint8_t *pub = static_cast< const uint8_t * >( pData );
		for ( uint32_t unOffset = 0; unOffset < cubData; unOffset += cubPiece )
		{
			const uint32_t cub = std::min( cubPiece, cubData - unOffset );
			CNetPacket *pPacket = CNet::AllocNetPacket();
			if ( m_eLink == ELinkPackets::OwnedSocketSized )
			{
				uint8_t *pubOwned = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ ) );
				memcpy( pubOwned, pub + unOffset, cub );
				pPacket->Init( 1, pubOwned, cub, pubOwned, true );
			}
			else if ( m_eLink == ELinkPackets::RecvBlocks )
			{
				uint8_t *pubBlock = TakeRecvBlock();
				memcpy( pubBlock, pub + unOffset, cub );
				pPacket->Init( 1, pubBlock, cub, pubBlock, true );
				pPacket->MarkOwnedDataAsRecvBlock();
				if ( ++m_cPackets % 7 == 0 )
				{
					pPacket->AddRef();
					m_vecKept.push_back( { pPacket, std::string( reinterpret_cast< const char * >( pubBlock ), cub ) } );
				}
			}
			else
			{
				pPacket->Init( 1, pub + unOffset, cub, nullptr, true );
			}
			m_pPeer->RecvPkt( pPacket );
			pPacket->Release();
		}
	}
	void HandleSSLFailure( EResult ) override { ++m_cFailures; }
	void OnHandshakeCompleted() override {}
	void OnSSLShutdownCompleted() override {}
	bool BVerifyCertificate( ISSLConnection *, ISSLCertificate * ) override { return true; }

	// The kept packets still hold the bytes they carried; then they are let go.
	void CheckAndReleaseKept()
	{
		for ( const Kept_t &kept : m_vecKept )
		{
			EXPECT_TRUE( std::string( reinterpret_cast< const char * >( kept.m_pPacket->PubData() ), kept.m_pPacket->CubData() ) == kept.m_strBytes );
			kept.m_pPacket->Release();
		}
		m_vecKept.clear();
	}

	struct Kept_t
	{
		CNetPacket *m_pPacket;
		std::string m_strBytes;
	};
	ELinkPackets m_eLink;
	// While set, the ciphertext waits in m_strHeld instead of going to the peer.
	bool m_bHold = false;
	std::string m_strHeld;
	int m_cPackets = 0;
	std::vector< Kept_t > m_vecKept;
	COpenSSLConnection *m_pPeer = nullptr;
	std::string m_strPlaintext;
	int m_cFailures = 0;
};

// A pool whose client and server runs and zeroing items overlap.
class CStreamPool : public CWorkThreadPool
{
public:
	CStreamPool() : CWorkThreadPool( "TLS stream" ) { SetDynamicThreads( 3, nullptr, k_nWorkThreadGrowthAllAtOnce ); }
	~CStreamPool() override
	{
		while ( BHasPendingWork() || GetCompletedWorkItemCount() > 0 )
			Step();
		StopWorkThreads();
		DispatchCompletedWorkItems( nullptr, nullptr );
		CSTime::AdvanceServerTimeCur( ( int32_t )k_cMicroSecNetPacketDeleteDelay );
		FreeDeletedPackets();
	}
	void Step()
	{
		if ( GetCompletedWorkItemCount() == 0 )
			usleep( 50 );
		DispatchCompletedWorkItems( nullptr, nullptr );
		CSTime::AdvanceServerTimeCur( 1000 );
		FreeDeletedPackets();
	}
};
} // namespace

TEST( OpenSSLConnectionEngine, LongStreamsArriveIntactWhateverTheSendsAndPackets )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	enum class ESend
	{
		Copied,
		Unbuffered,
		Moved
	};
	struct Case
	{
		const char *pchName;
		std::vector< uint32_t > vecSizes; // repeated until the total is sent
		std::vector< ESend > vecKinds;    // repeated alongside
		size_t cubTotal;
		ELinkPackets eLink;
	};
	// Past one run's output limit (5 MiB) on both sides, so runs requeue themselves mid-stream.
	const Case cases[] = {
		{ "small sends merge", { 4096 }, { ESend::Copied }, 8u << 20, ELinkPackets::LentSocketSized },
		{ "large sends", { 65536 }, { ESend::Copied }, 16u << 20, ELinkPackets::LentSocketSized },
		{ "mixed sizes and kinds, whole pieces lent", { 1, 300, 4096, 20000, 70000, 31999, 16 },
			{ ESend::Copied, ESend::Unbuffered, ESend::Copied, ESend::Moved, ESend::Copied, ESend::Copied, ESend::Unbuffered }, 10u << 20,
			ELinkPackets::LentWhole },
		{ "mixed sizes, owned packets", { 5000, 65536, 100, 300000 }, { ESend::Copied, ESend::Moved, ESend::Copied, ESend::Copied }, 10u << 20,
			ELinkPackets::OwnedSocketSized },
		{ "reused receive blocks", { 65536, 3000 }, { ESend::Copied }, 12u << 20, ELinkPackets::RecvBlocks },
	};
	CReleaser< COpenSSLContext > clientContext( TestClientContext( 0, "ca.pem" ) );
	CReleaser< COpenSSLContext > serverContext( new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, 0,
		pki.Path( "localhost.pem" ).c_str(), pki.Path( "localhost.key" ).c_str(), nullptr, nullptr ) );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		const std::string strData = Pattern( c.cubTotal );
		CStreamPool pool;
		CStreamLink clientLink( c.eLink );
		CStreamLink serverLink( c.eLink );
		COpenSSLConnection *pClient = new COpenSSLConnection( &clientLink, k_ESSLConnectionType_Client, clientContext.Get(), &pool, nullptr, "localhost" );
		COpenSSLConnection *pServer = new COpenSSLConnection( &serverLink, k_ESSLConnectionType_Server, serverContext.Get(), &pool, nullptr, nullptr );
		clientLink.m_pPeer = pServer;
		serverLink.m_pPeer = pClient;
		pClient->BeginHandshake();

		CRecordingSendCompletion completions;
		size_t cUnbuffered = 0;
		// Sends strData[ cubFrom, cubTo ) and waits for it.
		auto stream = [ & ]( size_t cubFrom, size_t cubTo ) {
			size_t cubSent = cubFrom;
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 120 );
			for ( size_t iSend = 0; serverLink.m_strPlaintext.size() < cubTo && std::chrono::steady_clock::now() < deadline; )
			{
				// A writer far enough ahead that both sides fill whole runs.
				while ( cubSent < cubTo && cubSent - serverLink.m_strPlaintext.size() < ( 16u << 20 ) )
				{
					const uint32_t cub = ( uint32_t )std::min< size_t >( c.vecSizes[ iSend % c.vecSizes.size() ], cubTo - cubSent );
					const char *pch = strData.data() + cubSent;
					switch ( c.vecKinds[ iSend % c.vecKinds.size() ] )
					{
					case ESend::Copied:
						EXPECT_TRUE( pClient->BAsyncSend( pch, cub ) );
						break;
					case ESend::Unbuffered:
						EXPECT_TRUE( pClient->BAsyncUnbufferedSend( pch, cub, &completions, ( uint32_t )iSend ) );
						++cUnbuffered;
						break;
					case ESend::Moved:
					{
						CUtlBuffer buf;
						buf.Put( pch, ( int )cub );
						EXPECT_TRUE( pClient->BAsyncSend( buf ) );
						EXPECT_EQ( buf.TellPut(), 0 );
						break;
					}
					}
					cubSent += cub;
					++iSend;
				}
				pool.Step();
				if ( clientLink.m_cFailures || serverLink.m_cFailures )
					break;
			}
			// Unbuffered bytes stay the caller's until their completion.
			while ( completions.m_vecResults.size() < cUnbuffered && std::chrono::steady_clock::now() < deadline )
				pool.Step();
		};

		// Most of it, then a pause long enough for both connections to give back what they kept warm,
		// then the rest.
		const size_t cubFirst = c.cubTotal - ( 1u << 20 );
		stream( 0, cubFirst );
		while ( pClient->BRunSSLOutstanding() || pServer->BRunSSLOutstanding() || pool.BHasPendingWork() )
			pool.Step();
		CSTime::AdvanceServerTimeCur( 1000000 );
		CFrameTimeLimit limit( 1000000 );
		GetScheduledFunctionMgr().BFrameFuncRun( &limit );
		stream( cubFirst, c.cubTotal );

		EXPECT_EQ( clientLink.m_cFailures + serverLink.m_cFailures, 0 );
		if ( c.eLink == ELinkPackets::RecvBlocks )
		{
			// Consumed blocks came back for the next pieces while the stream ran.
			EXPECT_GT( GetCachedRecvBlockCount(), 0 );
			clientLink.CheckAndReleaseKept();
			serverLink.CheckAndReleaseKept();
		}
		ASSERT_EQ( serverLink.m_strPlaintext.size(), c.cubTotal );
		EXPECT_TRUE( serverLink.m_strPlaintext == strData ) << "the stream arrived changed or out of order";
		EXPECT_EQ( pClient->GetSendsPending(), 0 );
		ASSERT_EQ( completions.m_vecResults.size(), cUnbuffered );
		for ( const CRecordingSendCompletion::Result_t &result : completions.m_vecResults )
			EXPECT_EQ( result.eResult, k_EResultOK );

		pClient->ClearConnectionCallback( &clientLink );
		pServer->ClearConnectionCallback( &serverLink );
		pClient->Release();
		pServer->Release();
	}
}

TEST( OpenSSLConnectionEngine, CiphertextArrivingAllAtOnceIsReadPastTheRunsOutputLimit )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	struct Case
	{
		const char *pchName;
		uint32_t cubPiece; // the held ciphertext reaches the idle server in pieces of this size (0: one piece)
	};
	// More plaintext than one run may deliver (5 MiB), from 65,536-byte sends; the server reads it with
	// nothing more arriving, so whatever a run leaves unread only a run it queues itself can read.
	constexpr size_t k_cubTotal = 6u << 20;
	const Case cases[] = {
		{ "one piece, the limit reached inside it", 0 },
		{ "pieces that split records", 28642 },
	};
	CReleaser< COpenSSLContext > clientContext( TestClientContext( 0, "ca.pem" ) );
	CReleaser< COpenSSLContext > serverContext( new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, 0,
		pki.Path( "localhost.pem" ).c_str(), pki.Path( "localhost.key" ).c_str(), nullptr, nullptr ) );
	const std::string strData = Pattern( k_cubTotal );
	// The connections schedule their idle release: the frame loop has run, as in a program.
	CFrameTimeLimit limit( 1000000 );
	GetScheduledFunctionMgr().BFrameFuncRun( &limit );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CStreamPool pool;
		CStreamLink clientLink( ELinkPackets::LentWhole );
		CStreamLink serverLink( ELinkPackets::LentWhole );
		COpenSSLConnection *pClient = new COpenSSLConnection( &clientLink, k_ESSLConnectionType_Client, clientContext.Get(), &pool, nullptr, "localhost" );
		COpenSSLConnection *pServer = new COpenSSLConnection( &serverLink, k_ESSLConnectionType_Server, serverContext.Get(), &pool, nullptr, nullptr );
		clientLink.m_pPeer = pServer;
		serverLink.m_pPeer = pClient;
		auto idle = [ & ] {
			return !pClient->BRunSSLOutstanding() && !pServer->BRunSSLOutstanding() && !pool.BHasPendingWork() && pool.GetCompletedWorkItemCount() == 0;
		};
		auto stepUntil = [ & ]( const std::function< bool() > &fnDone ) {
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 60 );
			while ( !fnDone() && std::chrono::steady_clock::now() < deadline )
				pool.Step();
			return fnDone();
		};
		pClient->BeginHandshake();
		ASSERT_TRUE( stepUntil( [ & ] { return pClient->BConnectionIsInit() && pServer->BConnectionIsInit() && idle(); } ) );

		CAssertCapture asserts;
		clientLink.m_bHold = true;
		for ( size_t cubSent = 0; cubSent < k_cubTotal; cubSent += 65536 )
			ASSERT_TRUE( pClient->BAsyncSend( strData.data() + cubSent, 65536 ) );
		ASSERT_TRUE( stepUntil( [ & ] { return pClient->GetSendsPending() == 0 && idle(); } ) );
		ASSERT_EQ( serverLink.m_strPlaintext.size(), 0u );

		clientLink.m_bHold = false;
		clientLink.HandOverHeld( c.cubPiece );
		// Until everything arrived, or until nothing is left to run.
		stepUntil( [ & ] { return serverLink.m_strPlaintext.size() == k_cubTotal || idle(); } );
		EXPECT_EQ( serverLink.m_strPlaintext.size(), k_cubTotal ) << "ciphertext left unread with no run queued";
		EXPECT_TRUE( serverLink.m_strPlaintext == strData.substr( 0, serverLink.m_strPlaintext.size() ) );
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
		EXPECT_EQ( clientLink.m_cFailures + serverLink.m_cFailures, 0 );

		pClient->ClearConnectionCallback( &clientLink );
		pServer->ClearConnectionCallback( &serverLink );
		pClient->Release();
		pServer->Release();
	}
}
