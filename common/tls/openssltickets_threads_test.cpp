// Session-ticket keys in use: tickets of a server context against openssl s_client (-sess_out and
// -sess_in) while the managers' clock is stepped forward, and two threads at a key boundary.
#include "common/tls/openssltickets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/tls/testsupport/ticketclock.h"
#include "common/tls/testsupport/tlstestpeers.h"
#include "common/tls/testsupport/tlstesttransport.h"
#include "raro1/testsupport/commandoutput.h"

namespace
{
// The first 16 bytes of the session ticket that "openssl sess_id -text" prints.
std::string TicketKeyNameHex( const std::string &strSessionFile )
{
	const std::string strText = RunCommand( CTLSTestPKI::OpenSSL() + " sess_id -in '" + strSessionFile + "' -noout -text 2>/dev/null" );
	const size_t ibTicket = strText.find( "TLS session ticket:" );
	const size_t ibRow = strText.find( "0000 - ", ibTicket );
	if ( ibTicket == std::string::npos || ibRow == std::string::npos )
		return "";
	std::string strHex;
	for ( char ch : strText.substr( ibRow + 7, 47 ) )
	{
		if ( isxdigit( uint8_t( ch ) ) )
			strHex += char( tolower( ch ) );
	}
	return strHex;
}

// Our server context with tickets, a listening socket, and one s_client run per call.
class CTicketServer
{
public:
	CTicketServer()
		: m_context( new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, k_unSSLContextFlagSessionTickets,
			  CTLSTestPKI::Get().Path( "localhost.pem" ).c_str(), CTLSTestPKI::Get().Path( "localhost.key" ).c_str(), nullptr, nullptr ) )
	{
		m_fdListen = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		sockaddr_in adr = {};
		adr.sin_family = AF_INET;
		adr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		socklen_t cubAdr = sizeof( adr );
		if ( bind( m_fdListen, reinterpret_cast< sockaddr * >( &adr ), sizeof( adr ) ) == 0 && listen( m_fdListen, 4 ) == 0 &&
			 getsockname( m_fdListen, reinterpret_cast< sockaddr * >( &adr ), &cubAdr ) == 0 )
			m_nPort = ntohs( adr.sin_port );
	}
	~CTicketServer() { close( m_fdListen ); }
	CTicketServer( const CTicketServer & ) = delete;
	CTicketServer &operator=( const CTicketServer & ) = delete;

	COpenSSLTicketKeyMgr *Mgr() const { return m_context->GetTicketKeyMgr(); }

	// One connection of s_client; true when it resumed. A session file given as strSessOut receives
	// the session with its ticket; strSessIn offers one.
	bool BConnect( const std::string &strVersion, const std::string &strSessIn, const std::string &strSessOut )
	{
		std::vector< std::string > vecArgs = { CTLSTestPKI::OpenSSL(), "s_client", "-connect", "127.0.0.1:" + std::to_string( m_nPort ), strVersion };
		if ( !strSessIn.empty() )
			vecArgs.insert( vecArgs.end(), { "-sess_in", strSessIn } );
		if ( !strSessOut.empty() )
			vecArgs.insert( vecArgs.end(), { "-sess_out", strSessOut } );
		CTestPeerProcess client;
		EXPECT_TRUE( client.BStart( vecArgs ) );
		CTLSTestPool pool;
		CTLSTestTransport transport( &pool );
		EXPECT_TRUE( transport.BAcceptTCP( m_fdListen ) );
		transport.Start( m_context.Get() );
		EXPECT_TRUE( transport.PumpUntilHandshakeOrFailure() );
		EXPECT_TRUE( transport.m_bHandshakeCompleted );
		// The session line follows the handshake; a TLS 1.3 ticket comes after it (s_client's report of
		// it is buffered, its session file is not). Then s_client finishes at the end of its input.
		const bool bAwaitTicket = strVersion == "-tls1_3" && !strSessOut.empty();
		EXPECT_TRUE( transport.PumpUntil(
			[ & ] {
				const std::string &strOut = client.OutputAfter( 1 );
				return ( strOut.find( "\nNew, " ) != std::string::npos || strOut.find( "\nReused, " ) != std::string::npos ) &&
					( !bAwaitTicket || !TicketKeyNameHex( strSessOut ).empty() );
			},
			10000 ) )
			<< client.Output();
		client.CloseInput();
		int nStatus = -1;
		EXPECT_TRUE( transport.PumpUntil( [ & ] { return ( nStatus = client.WaitForExit( 1 ) ) >= 0; }, 10000 ) ) << client.Output();
		EXPECT_EQ( 0, nStatus );
		return client.Output().find( "\nReused," ) != std::string::npos;
	}

private:
	CReleaser< COpenSSLContext > m_context;
	int m_fdListen = -1;
	int m_nPort = 0;
};
} // namespace

TEST( OpenSSLTicketKeys, SClientResumesWithOurTicketsUntilTheKeyExpires )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CTicketClock clock;
	CTicketServer server;
	ASSERT_NE( nullptr, server.Mgr() );
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	const std::string strFirst = pki.Path( "tickets-first.pem" );
	const std::string strSame = pki.Path( "tickets-same.pem" );
	const std::string strNext = pki.Path( "tickets-next.pem" );

	EXPECT_FALSE( server.BConnect( "-tls1_2", "", strFirst ) );
	const std::string strFirstName = TicketKeyNameHex( strFirst );
	ASSERT_EQ( 32u, strFirstName.size() );
	const uint32_t unExpiry = uint32_t( std::stoul( strFirstName.substr( 6, 2 ) + strFirstName.substr( 4, 2 ) + strFirstName.substr( 2, 2 ) +
		strFirstName.substr( 0, 2 ), nullptr, 16 ) );
	EXPECT_EQ( clock.Start() + 600, int64_t( unExpiry ) );
	EXPECT_EQ( "00", strFirstName.substr( 8, 2 ) ) << "family";
	EXPECT_TRUE( server.BConnect( "-tls1_2", strFirst, "" ) );

	clock.Set( 149 );
	EXPECT_FALSE( server.BConnect( "-tls1_2", "", strSame ) );
	EXPECT_EQ( strFirstName, TicketKeyNameHex( strSame ) );

	clock.Set( 151 );
	EXPECT_FALSE( server.BConnect( "-tls1_2", "", strNext ) );
	EXPECT_NE( strFirstName, TicketKeyNameHex( strNext ) );
	EXPECT_EQ( 2, server.Mgr()->KeyCountForTesting( 0 ) );
	EXPECT_TRUE( server.BConnect( "-tls1_2", strFirst, "" ) );

	clock.Set( 601 );
	EXPECT_FALSE( server.BConnect( "-tls1_2", strFirst, "" ) );
	EXPECT_TRUE( server.BConnect( "-tls1_2", strNext, "" ) );

	// TLS 1.3 carries the ticket after the handshake; a fresh server starts a fresh key.
	CTicketServer server13;
	const std::string strThirteen = pki.Path( "tickets-13.pem" );
	EXPECT_FALSE( server13.BConnect( "-tls1_3", "", strThirteen ) );
	EXPECT_TRUE( server13.BConnect( "-tls1_3", strThirteen, "" ) );
	for ( const std::string &str : { strFirst, strSame, strNext, strThirteen } )
		unlink( str.c_str() );
}

TEST( OpenSSLTicketKeys, TwoThreadsAtAKeyBoundaryInsertOneKey )
{
	CTicketClock clock;
	for ( int iRound = 0; iRound < 200; ++iRound )
	{
		clock.Set( 0 );
		COpenSSLTicketKeyMgr mgr( 600 );
		TLSTicketKey_t first;
		ASSERT_TRUE( mgr.BGetCurrentKey( 0, &first ) );
		clock.Set( 151 );
		TLSTicketKey_t rgKeys[ 2 ];
		std::atomic< int > cReady{ 0 };
		auto fnGet = [ & ]( int i ) {
			++cReady;
			while ( cReady.load() < 2 )
			{
			}
			EXPECT_TRUE( mgr.BGetCurrentKey( 0, &rgKeys[ i ] ) );
		};
		std::thread a( fnGet, 0 );
		std::thread b( fnGet, 1 );
		a.join();
		b.join();
		ASSERT_EQ( 2, mgr.KeyCountForTesting( 0 ) ) << "round " << iRound;
		EXPECT_EQ( 0, memcmp( &rgKeys[ 0 ], &rgKeys[ 1 ], sizeof( TLSTicketKey_t ) ) );
		EXPECT_NE( 0, memcmp( &rgKeys[ 0 ], &first, sizeof( TLSTicketKey_t ) ) );
	}
}
