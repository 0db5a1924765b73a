// The TCP listening host over loopback: peers are plain sockets of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/net/socketlayer.h"
#include "common/runtime/completionportmanager.h"
#include "common/transports/tcphost.h"
#include "common/transports/testsupport/tcptestsupport.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"

using namespace tcptest;

namespace
{
constexpr int k_nErrorTooManyFiles = 24;

// Notes each peer it is asked about and the connections it got; refuses while m_bRefuse.
class CHostOwner : public COwner
{
public:
	bool BOnIncomingConnection( const CIPAndPort &adrRemote, const CIPAndPort &adrBound ) override
	{
		m_vecAsked.push_back( { adrRemote, adrBound } );
		return !m_bRefuse;
	}
	void OnIncomingConnectionEstablished( HConnection hConnection, const CIPAndPort &adrRemote, const CIPAndPort &adrLocal ) override
	{
		m_vecConnections.push_back( hConnection );
		COwner::OnIncomingConnectionEstablished( hConnection, adrRemote, adrLocal );
	}

	struct Asked_t
	{
		CIPAndPort m_adrRemote;
		CIPAndPort m_adrBound;
	};
	std::vector< Asked_t > m_vecAsked;
	std::vector< HConnection > m_vecConnections;
	bool m_bRefuse = false;
};

// The listening socket goes under the host: reported gone by the platform (nError), or closed through
// the socket layer (nError 0), which completes the pending accepts with its own close error. The host
// then holds an unrelated socket so that its own close touches nothing else.
class CTestTCPHost : public CTCPHost
{
public:
	void LoseListeningSocket( int nError )
	{
		if ( nError != 0 )
		{
			g_CompletionPortManager.CloseHandle( m_hSocket, nError );
			close( m_hSocket );
		}
		else
			PlatformSocketClose( m_hSocket );
		m_hSocket = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	}
};

// A blocking loopback client of the bound port; its local port is the remote port the host sees.
int ConnectPeer( uint16_t usPort, uint16_t *pusLocalPort = nullptr )
{
	const int fd = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	sin.sin_port = htons( usPort );
	if ( connect( fd, reinterpret_cast< sockaddr * >( &sin ), sizeof( sin ) ) != 0 )
	{
		close( fd );
		return -1;
	}
	socklen_t cub = sizeof( sin );
	getsockname( fd, reinterpret_cast< sockaddr * >( &sin ), &cub );
	if ( pusLocalPort )
		*pusLocalPort = ntohs( sin.sin_port );
	SetNonBlocking( fd );
	return fd;
}

// Whether fd is still a socket listening on the port. A connect to a closed port is no test of that on a
// busy machine: another process may listen there by then, or the client's own port may be the one asked.
bool BListensOn( int fd, uint16_t usPort )
{
	int nListening = 0;
	socklen_t cubFlag = sizeof( nListening );
	if ( getsockopt( fd, SOL_SOCKET, SO_ACCEPTCONN, &nListening, &cubFlag ) != 0 || !nListening )
		return false;
	sockaddr_in sin = {};
	socklen_t cub = sizeof( sin );
	return getsockname( fd, reinterpret_cast< sockaddr * >( &sin ), &cub ) == 0 && ntohs( sin.sin_port ) == usPort;
}

// Injects a completed accept with the error, as the manager delivers one.
void PostAcceptError( const CTCPHost &host, int nError )
{
	CompletionData_t *pRecord = CTCPHost::AllocAcceptRecord( host.GetSocketOwner() );
	pRecord->bPostedResult = true;
	pRecord->unPostedError = uint32_t( nError );
	g_CompletionPortManager.PostCompletion( pRecord );
}

class TCPHost : public ::testing::Test
{
protected:
	bool BStart()
	{
		return m_host.BInit( &m_owner, Endpoint( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort, nullptr, nullptr );
	}
	uint16_t Port() const { return m_host.GetBoundAddress().m_usPort; }

	CCore m_core;
	CHostOwner m_owner;
	CTestTCPHost m_host;
};

TEST_F( TCPHost, AcceptedPeersBecomeConnections )
{
	ASSERT_TRUE( BStart() );
	EXPECT_EQ( m_host.GetPostedAcceptCount(), CTCPHost::k_cAcceptsPosted );
	ASSERT_NE( Port(), 0 );

	std::vector< int > vecPeers;
	std::vector< uint16_t > vecPorts;
	for ( int i = 0; i < 3; ++i )
	{
		uint16_t usPort = 0;
		vecPeers.push_back( ConnectPeer( Port(), &usPort ) );
		ASSERT_GE( vecPeers.back(), 0 );
		vecPorts.push_back( usPort );
	}
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_owner.m_vecConnections.size() == 3; } ) );
	ASSERT_EQ( m_owner.m_vecAsked.size(), 3u );
	for ( const CHostOwner::Asked_t &asked : m_owner.m_vecAsked )
	{
		char szRemote[ 64 ];
		asked.m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
		EXPECT_NE( std::find( vecPorts.begin(), vecPorts.end(), asked.m_adrRemote.m_usPort ), vecPorts.end() );
		EXPECT_EQ( std::string( szRemote ), "127.0.0.1:" + std::to_string( asked.m_adrRemote.m_usPort ) );
		EXPECT_TRUE( asked.m_adrBound == m_host.GetBoundAddress() );
	}
	EXPECT_EQ( m_host.GetPostedAcceptCount(), CTCPHost::k_cAcceptsPosted );

	// Each accepted connection speaks the framed stream both ways.
	for ( size_t i = 0; i < vecPeers.size(); ++i )
	{
		SCOPED_TRACE( i );
		const std::string strUp = "from peer " + std::to_string( i );
		ASSERT_TRUE( BPeerSend( m_core, vecPeers[ i ], Frame( strUp ) ) );
		ASSERT_TRUE( m_core.StepUntil( [ & ] { return m_owner.CountPrefix( "RecvPkt" ) == int( i + 1 ); } ) );
		EXPECT_EQ( m_owner.m_vecMessages.back(), strUp );
	}
	for ( size_t i = 0; i < vecPeers.size(); ++i )
	{
		const HConnection hConnection = m_owner.m_vecConnections[ i ];
		const std::string strDown = "to connection " + std::to_string( i );
		ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, hConnection, strDown.data(), uint32_t( strDown.size() ) ) );
		const uint16_t usRemotePort = CNet::GetRemoteAddress( hConnection ).m_usPort;
		const size_t iPeer = size_t( std::find( vecPorts.begin(), vecPorts.end(), usRemotePort ) - vecPorts.begin() );
		ASSERT_LT( iPeer, vecPeers.size() );
		EXPECT_EQ( PeerRead( m_core, vecPeers[ iPeer ], strDown.size() + 8 ), Frame( strDown ) );
	}
	for ( int fd : vecPeers )
		close( fd );
}

TEST_F( TCPHost, ARefusedPeerIsClosedAndTheAcceptPostedAgain )
{
	ASSERT_TRUE( BStart() );
	m_owner.m_bRefuse = true;
	const int fd = ConnectPeer( Port() );
	ASSERT_GE( fd, 0 );
	bool bEnd = false;
	PeerRead( m_core, fd, 0, &bEnd );
	EXPECT_TRUE( bEnd );
	EXPECT_EQ( m_owner.m_vecAsked.size(), 1u );
	EXPECT_TRUE( m_owner.m_vecConnections.empty() );
	EXPECT_EQ( m_host.GetPostedAcceptCount(), CTCPHost::k_cAcceptsPosted );
	close( fd );
}

// The records of completed accepts travel through a queue whose nodes stay allocated for reuse: the
// network core's validation walk must claim them, or they read as leaks.
TEST_F( TCPHost, ValidationClaimsTheCompletedAcceptQueue )
{
	ASSERT_TRUE( BStart() );
	m_owner.m_bRefuse = true;
	const int fd = ConnectPeer( Port() );
	ASSERT_GE( fd, 0 );
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_owner.m_vecAsked.size() == 1; } ) );
	close( fd );

	CClaimRecorder recorder;
	CNet::ValidateStatics( recorder.Validator() );
	const std::vector< std::string > vecPaths = recorder.Paths();
	const auto cQueueClaims = std::count_if( vecPaths.begin(), vecPaths.end(), []( const std::string &strPath ) {
		return strPath.size() >= 16 && strPath.compare( strPath.size() - 16, 16, "CTCPHost Globals" ) == 0;
	} );
	// The queue's head node and the spare node the accepted record left behind.
	EXPECT_GE( cQueueClaims, 2 );
}

TEST_F( TCPHost, ConsecutiveErrorsRetireAcceptsFromTheThousandth )
{
	ASSERT_TRUE( BStart() );
	for ( int i = 0; i < CTCPHost::k_cMaxConsecutiveAcceptErrors - 1; ++i )
		PostAcceptError( m_host, k_nErrorTooManyFiles );
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_host.GetConsecutiveAcceptErrors() == 999; } ) );
	EXPECT_EQ( m_host.GetPostedAcceptCount(), 16 );

	PostAcceptError( m_host, k_nErrorTooManyFiles );
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_host.GetConsecutiveAcceptErrors() == 1000; } ) );
	EXPECT_EQ( m_host.GetPostedAcceptCount(), 15 );
	PostAcceptError( m_host, k_nErrorTooManyFiles );
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_host.GetConsecutiveAcceptErrors() == 1001; } ) );
	EXPECT_EQ( m_host.GetPostedAcceptCount(), 14 );

	// A peer that gets through resets the count; the next error keeps its accept posted.
	const int fd = ConnectPeer( Port() );
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_owner.m_vecConnections.size() == 1; } ) );
	EXPECT_EQ( m_host.GetConsecutiveAcceptErrors(), 0 );
	PostAcceptError( m_host, k_nErrorTooManyFiles );
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_host.GetConsecutiveAcceptErrors() == 1; } ) );
	EXPECT_EQ( m_host.GetPostedAcceptCount(), 14 );
	close( fd );
}

// Every accept is retired, none posted again on the lost socket; the last one reports the host dead.
TEST_F( TCPHost, ALostListeningSocketRetiresEveryAccept )
{
	struct Case
	{
		const char *pchName;
		int nError;
	};
	const Case cases[] = { { "reported gone", ENOTSOCK }, { "closed by the socket layer", 0 } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		ASSERT_TRUE( BStart() );
		CAssertCapture asserts;
		m_host.LoseListeningSocket( c.nError );
		ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_host.GetPostedAcceptCount() == 0 && CTCPHost::GetCompletedAcceptCount() == 0; } ) );
		m_core.StepFor( 50 );
		EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
		EXPECT_EQ( asserts.CountOf( "TCP host is no longer functioning!" ), 1 );
		EXPECT_EQ( m_host.GetConsecutiveAcceptErrors(), 0 ) << "a lost socket is no error to count";
		m_host.Shutdown();
	}
}

TEST_F( TCPHost, ShutdownDestroysOnlyTheConnectionsOnTheBoundAddress )
{
	ASSERT_TRUE( BStart() );
	const int fdA = ConnectPeer( Port() );
	const int fdB = ConnectPeer( Port() );
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_owner.m_vecConnections.size() == 2; } ) );
	// An outgoing connection of the same process to another listener.
	CListener listener;
	CClient client( m_core, listener, 0 );
	ASSERT_TRUE( client.BConnected() );

	const HSocketOwner hOwner = m_host.GetSocketOwner();
	ASSERT_EQ( CNet::GetTCPHostCallback( hOwner ), static_cast< ITCPHostCallback * >( &m_host ) );
	const int fdListening = m_host.GetSocket();
	ASSERT_TRUE( BListensOn( fdListening, Port() ) );
	m_host.Shutdown();
	for ( HConnection hConnection : m_owner.m_vecConnections )
		EXPECT_EQ( CTCPConnection::InternalGetTCPConnection( hConnection ), nullptr );
	EXPECT_NE( CTCPConnection::InternalGetTCPConnection( client.m_hConnection ), nullptr );
	EXPECT_EQ( m_host.GetSocket(), -1 );
	EXPECT_EQ( CNet::GetTCPHostCallback( hOwner ), nullptr );
	EXPECT_FALSE( BListensOn( fdListening, Port() ) ) << "the listening socket is closed";
	close( fdA );
	close( fdB );
}

// The network core's shutdown unregisters every socket owner: a listening host still alive then closes
// its socket later without a word.
TEST( TCPHostAfterShutdown, ClosesItsSocketQuietly )
{
	CHostOwner owner;
	auto pHost = std::make_unique< CTestTCPHost >();
	CCore core;
	ASSERT_TRUE( pHost->BInit( &owner, Endpoint( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort, nullptr, nullptr ) );
	const uint16_t usPort = pHost->GetBoundAddress().m_usPort;
	const int fdListening = pHost->GetSocket();
	ASSERT_TRUE( BListensOn( fdListening, usPort ) );
	CNet::Shutdown();
	CAssertCapture asserts;
	pHost.reset();
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	EXPECT_FALSE( BListensOn( fdListening, usPort ) ) << "the listening socket is closed";
}

} // namespace
