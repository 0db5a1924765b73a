/*
 * Exercises CNet against real kernel sockets: the port search, the address family, the socket
 * options, the maps from owner to callback, and the sorting of error codes. The socket tests set
 * up a port or flag condition, call CreateBoundSocket or CreateUnboundSocket, and then ask the
 * kernel for the outcome through getsockopt, getsockname or fcntl. Refused binds are checked by
 * the -1 result together with the exact log text, counted by a CSpewCapture. Ports belong to the
 * whole machine, so the helpers probe for usable ones and a passing test closes what it opened.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/net.h"
#include "common/net/socketlayer.h"
#include "common/runtime/testsupport/completionrecorder.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// A failed getsockopt is recorded as a non-fatal test failure and -1 comes back, so the caller's
// own comparison still runs.
int IntOption( int fd, int nLevel, int nOption )
{
	int nValue = -1;
	socklen_t cubValue = sizeof( nValue );
	EXPECT_EQ( getsockopt( fd, nLevel, nOption, &nValue, &cubValue ), 0 );
	return nValue;
}

sockaddr_storage LocalName( int fd )
{
	// Zeroed so that a failed getsockname gives family 0 and port 0 and not stack contents.
	sockaddr_storage addr = {};
	socklen_t cubAddr = sizeof( addr );
	EXPECT_EQ( getsockname( fd, reinterpret_cast< sockaddr * >( &addr ), &cubAddr ), 0 );
	return addr;
}

uint16_t LocalPort( int fd )
{
	const sockaddr_storage addr = LocalName( fd );
	// The port sits at the same offset in sockaddr_in and sockaddr_in6, so this read does not
	// depend on the family.
	return ntohs( reinterpret_cast< const sockaddr_in & >( addr ).sin_port );
}

// A TCP socket bound to 127.0.0.1:usPort, held by the test; -1 when the port is taken.
int HoldPort( uint16_t usPort )
{
	// The socket is bound but never listens or connects, so closing it gives the port back at
	// once, with no TIME_WAIT to sit out.
	const int fd = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	addr.sin_port = htons( usPort );
	if ( bind( fd, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) ) != 0 )
	{
		close( fd );
		return -1;
	}
	return fd;
}

// Answers by taking the port and letting it go again, so the result describes that moment only and
// reserves nothing.
bool BPortIsFree( uint16_t usPort )
{
	const int fd = HoldPort( usPort );
	if ( fd < 0 )
		return false;
	close( fd );
	return true;
}

// Ports p and p + 1 held by the test, with p + 2 free when it was looked at.
class CTwoHeldPorts
{
public:
	// Lets the kernel pick the first port, then tries its neighbours, up to 50 times. If the
	// kernel gives 40000, then 40001 must be bindable and 40002 must be free; otherwise both
	// descriptors are closed and another port is drawn.
	CTwoHeldPorts()
	{
		for ( int nTry = 0; nTry < 50 && m_usFirst == 0; ++nTry )
		{
			const int fdFirst = HoldPort( 0 );
			const uint16_t usFirst = LocalPort( fdFirst );
			// The limit keeps usFirst + 1 and usFirst + 2 well inside 16 bits, so neither can wrap
			// round to a low port.
			const int fdSecond = usFirst < 65000 ? HoldPort( usFirst + 1 ) : -1;
			if ( fdSecond >= 0 && BPortIsFree( usFirst + 2 ) )
			{
				// From here the destructor owns both descriptors; the break skips the closes
				// below, which are for failed tries.
				m_rgfd[ 0 ] = fdFirst;
				m_rgfd[ 1 ] = fdSecond;
				m_usFirst = usFirst;
				break;
			}
			close( fdFirst );
			if ( fdSecond >= 0 )
				close( fdSecond );
		}
	}
	~CTwoHeldPorts()
	{
		for ( int fd : m_rgfd )
		{
			if ( fd >= 0 )
				close( fd );
		}
	}
	// A copy would hold the same descriptors and close them a second time.
	CTwoHeldPorts( const CTwoHeldPorts & ) = delete;
	CTwoHeldPorts &operator=( const CTwoHeldPorts & ) = delete;

	// Stays 0 when no try succeeded, which a test must check before using the ports.
	uint16_t m_usFirst = 0;

private:
	int m_rgfd[ 2 ] = { -1, -1 };
};

CIPAndPort LoopbackPort( uint16_t usPort )
{
	CIPAndPort adr = ParsedEndpoint( "127.0.0.1" );
	adr.m_usPort = usPort;
	return adr;
}

// Finds out by creating a socket, since a kernel without IPv6 refuses the family.
bool BHaveIPv6()
{
	const int fd = socket( AF_INET6, SOCK_STREAM, 0 );
	if ( fd < 0 )
		return false;
	close( fd );
	return true;
}
} // namespace

TEST( BoundSocket, BusyPortIsSearchedUpwardOnlyWhenAsked )
{
	CTwoHeldPorts held;
	ASSERT_NE( held.m_usFirst, 0 ) << "no three neighbouring ports to work with";
	const uint16_t p = held.m_usFirst;
	const CIPAndPort adrBind = LoopbackPort( p );

	CIPAndPort adrBound;
	const int hSocket = CNet::CreateBoundSocket( k_EConnectionTypeTCP, &adrBind, k_uNetFlagFindAvailPort | k_uNetFlagNoIOCP, &adrBound, true );
	ASSERT_GE( hSocket, 0 );
	// With p = 40000 the search finds 40000 and 40001 held and must settle on 40002, both in the
	// reported address and in the kernel's view.
	EXPECT_EQ( adrBound.m_usPort, p + 2 );
	EXPECT_EQ( LocalPort( hSocket ), p + 2 );
	// The two ports differ by 2, so a match here can only come from the address part.
	EXPECT_TRUE( adrBound.CompareAdr( adrBind, true ) );
	CNet::CloseSocketIfValid( hSocket );

	CSpewCapture spew;
	// Without k_uNetFlagFindAvailPort the busy port is the only candidate, which is why the log
	// names p as both ends of the range.
	EXPECT_EQ( CNet::CreateBoundSocket( k_EConnectionTypeTCP, &adrBind, k_uNetFlagNoIOCP, &adrBound, true ), -1 );
	const std::string strLog = "CreateBoundSocket: ::bind couldn't find an open port between " + std::to_string( p ) + " and " + std::to_string( p ) + "\n";
	EXPECT_EQ( spew.Count( strLog ), 1 );
}

// The search stays below 65535, and 65535 itself is never a candidate of a non-zero request.
TEST( BoundSocket, SearchNearTheTopOfThePortRange )
{
	const int fdHeld = HoldPort( 65534 );
	// A failed hold is fine as long as someone else has the port, because the first case only
	// needs 65534 to be busy.
	if ( fdHeld < 0 && BPortIsFree( 65534 ) )
		FAIL() << "port 65534 could be neither held nor found busy";
	if ( !BPortIsFree( 65535 ) )
	{
		close( fdHeld );
		GTEST_SKIP() << "port 65535 is in use here: a bind to it could not be told from the search";
	}
	struct Case
	{
		uint16_t usPort;
		const char *pszLog;
	};
	// The search ends at 65534. Starting there leaves one candidate, which is busy; starting at
	// 65535 puts the start above the end, so the range is empty and the call fails although 65535
	// is free.
	const Case cases[] = {
		{ 65534, "couldn't find an open port between 65534 and 65534\n" },
		{ 65535, "couldn't find an open port between 65535 and 65534\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.usPort );
		CSpewCapture spew;
		const CIPAndPort adrBind = LoopbackPort( c.usPort );
		EXPECT_EQ( CNet::CreateBoundSocket( k_EConnectionTypeTCP, &adrBind, k_uNetFlagFindAvailPort | k_uNetFlagNoIOCP, nullptr, true ), -1 );
		EXPECT_EQ( spew.Count( c.pszLog ), 1 );
	}
	close( fdHeld );
}

TEST( BoundSocket, PortZeroReportsTheChosenPort )
{
	for ( EConnectionType eType : { k_EConnectionTypeTCP, k_EConnectionTypeUDP } )
	{
		SCOPED_TRACE( eType );
		const CIPAndPort adrBind = LoopbackPort( 0 );
		CIPAndPort adrBound;
		const int hSocket = CNet::CreateBoundSocket( eType, &adrBind, k_uNetFlagNoIOCP, &adrBound, true );
		ASSERT_GE( hSocket, 0 );
		EXPECT_NE( adrBound.m_usPort, 0 );
		// The reported port must be the one the kernel assigned, not the 0 that was asked for.
		EXPECT_EQ( adrBound.m_usPort, LocalPort( hSocket ) );
		EXPECT_EQ( IntOption( hSocket, SOL_SOCKET, SO_TYPE ), eType == k_EConnectionTypeTCP ? SOCK_STREAM : SOCK_DGRAM );
		CNet::CloseSocketIfValid( hSocket );
	}
}

TEST( BoundSocket, FamilyFollowsTheAddressAndTheIPv6Flag )
{
	if ( !BHaveIPv6() )
		GTEST_SKIP() << "no IPv6 sockets here";
	struct Case
	{
		const char *pszBind;
		uint32_t uNetFlags;
		int nExpectedFamily; // 0: refused
	};
	const Case cases[] = {
		{ "[::1]:0", 0, 0 },
		{ "[::1]:0", k_uNetFlagAllowIPv6, AF_INET6 },
		{ "127.0.0.1:0", k_uNetFlagAllowIPv6, AF_INET },
		{ "0.0.0.0:0", k_uNetFlagAllowIPv6, AF_INET6 },
		{ "0.0.0.0:0", 0, AF_INET },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszBind ) + " flags " + std::to_string( c.uNetFlags ) );
		const CIPAndPort adrBind = ParsedEndpoint( c.pszBind );
		CSpewCapture spew;
		const int hSocket = CNet::CreateBoundSocket( k_EConnectionTypeUDP, &adrBind, c.uNetFlags | k_uNetFlagNoIOCP, nullptr, true );
		if ( c.nExpectedFamily == 0 )
		{
			EXPECT_EQ( hSocket, -1 );
			EXPECT_EQ( spew.Count( "CreateBoundSocket: asked to bind to local v6 address ([::1]:0), but k_uNetFlagAllowIPv6 was not specified!\n" ), 1 );
			continue;
		}
		ASSERT_GE( hSocket, 0 );
		EXPECT_EQ( LocalName( hSocket ).ss_family, c.nExpectedFamily );
		// (The system makes a socket bound to one IPv6 address IPv6-only itself.)
		if ( c.nExpectedFamily == AF_INET6 && !adrBind.IsValid() )
		{
			// With IPV6_V6ONLY off, the wildcard socket also receives IPv4 traffic, as mapped
			// addresses.
			EXPECT_EQ( IntOption( hSocket, IPPROTO_IPV6, IPV6_V6ONLY ), 0 ) << "dual stack";
		}
		CNet::CloseSocketIfValid( hSocket );
	}
	// Without binding, the flag alone decides.
	for ( uint32_t uNetFlags : { 0u, k_uNetFlagAllowIPv6 } )
	{
		const int hSocket = CNet::CreateUnboundSocket( k_EConnectionTypeTCP, uNetFlags | k_uNetFlagNoIOCP );
		ASSERT_GE( hSocket, 0 );
		EXPECT_EQ( IntOption( hSocket, SOL_SOCKET, SO_DOMAIN ), uNetFlags ? AF_INET6 : AF_INET );
		CNet::CloseSocketIfValid( hSocket );
	}
}

// Receive buffers are raised everywhere and send buffers in polling mode. A completion-port socket
// keeps the system's send buffer: a zero one would be clamped to the minimum and throttle every send.
TEST( BoundSocket, SocketOptions )
{
	// Lives through the whole loop because two of the rows leave out k_uNetFlagNoIOCP.
	CStartedCompletionPort port( 1 );
	struct Case
	{
		EConnectionType eType;
		uint32_t uNetFlags;
		bool bRaisedSendBuffer;
		int nKeepAlive;
	};
	const Case cases[] = {
		{ k_EConnectionTypeTCP, k_uNetFlagNoIOCP, true, 1 },
		{ k_EConnectionTypeTCP, 0, false, 1 },
		{ k_EConnectionTypeUDP, k_uNetFlagNoIOCP, true, 0 },
		{ k_EConnectionTypeUDP, 0, false, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::to_string( c.eType ) + " flags " + std::to_string( c.uNetFlags ) );
		const int fdFresh = socket( AF_INET, c.eType == k_EConnectionTypeTCP ? SOCK_STREAM : SOCK_DGRAM, 0 );
		// The default send buffer is a system setting that differs between hosts, so it is
		// measured on an untouched socket of the same type.
		const int cubFreshSendBuffer = IntOption( fdFresh, SOL_SOCKET, SO_SNDBUF );
		close( fdFresh );

		const CIPAndPort adrBind = LoopbackPort( 0 );
		const int hSocket = CNet::CreateBoundSocket( c.eType, &adrBind, c.uNetFlags, nullptr, true );
		ASSERT_GE( hSocket, 0 );
		// Only a lower bound, because Linux reads back twice the size passed to setsockopt.
		EXPECT_GE( IntOption( hSocket, SOL_SOCKET, SO_RCVBUF ), 131072 );
		if ( c.bRaisedSendBuffer )
		{
			EXPECT_GE( IntOption( hSocket, SOL_SOCKET, SO_SNDBUF ), 131072 );
		}
		else
		{
			EXPECT_EQ( IntOption( hSocket, SOL_SOCKET, SO_SNDBUF ), cubFreshSendBuffer );
		}
		EXPECT_EQ( IntOption( hSocket, SOL_SOCKET, SO_KEEPALIVE ), c.nKeepAlive );
		EXPECT_NE( fcntl( hSocket, F_GETFL ) & O_NONBLOCK, 0 );
		CNet::CloseSocketIfValid( hSocket );
	}
}

TEST( BoundSocket, ReuseAddressOnRequest )
{
	for ( uint32_t uNetFlags : { 0u, k_uNetFlagReuseAddress } )
	{
		const CIPAndPort adrBind = LoopbackPort( 0 );
		const int hSocket = CNet::CreateBoundSocket( k_EConnectionTypeTCP, &adrBind, uNetFlags | k_uNetFlagNoIOCP, nullptr, true );
		ASSERT_GE( hSocket, 0 );
		EXPECT_EQ( IntOption( hSocket, SOL_SOCKET, SO_REUSEADDR ), uNetFlags ? 1 : 0 );
		CNet::CloseSocketIfValid( hSocket );
	}
}

TEST( SocketOwners, OneEntryPerOwnerInEachMap )
{
	// The addresses of three ints serve as distinct callback pointers. They are only compared, so
	// nothing may call through them.
	int rgnCallbacks[ 3 ] = {};
	IUDPSocketCallback *pUDP = reinterpret_cast< IUDPSocketCallback * >( &rgnCallbacks[ 0 ] );
	IUDPSocketCallback *pUDPOther = reinterpret_cast< IUDPSocketCallback * >( &rgnCallbacks[ 1 ] );
	ITCPHostCallback *pTCP = reinterpret_cast< ITCPHostCallback * >( &rgnCallbacks[ 2 ] );

	CAssertCapture asserts;
	EXPECT_TRUE( CNet::RegisterUDPSocketCallback( 5, pUDP ) );
	// A second registration for the same owner is refused with an assert, and the first callback
	// stays, as the look-up below confirms.
	EXPECT_FALSE( CNet::RegisterUDPSocketCallback( 5, pUDPOther ) );
	EXPECT_EQ( asserts.CountOf( "!pvCallbackCur" ), 1 ) << asserts.All();
	// The TCP map is separate, so owner 5 may appear in it as well without a further assert.
	EXPECT_TRUE( CNet::RegisterTCPHostCallback( 5, pTCP ) );
	EXPECT_EQ( CNet::GetUDPSocketCallback( 5 ), pUDP );
	EXPECT_EQ( CNet::GetTCPHostCallback( 5 ), pTCP );
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();

	// One call clears the owner from both maps. Repeating it asserts, because neither map has an
	// entry left.
	CNet::UnregisterSocketOwner( 5 );
	EXPECT_EQ( CNet::GetUDPSocketCallback( 5 ), nullptr );
	EXPECT_EQ( CNet::GetTCPHostCallback( 5 ), nullptr );
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	CNet::UnregisterSocketOwner( 5 );
	EXPECT_EQ( asserts.CountOf( "pvCallbackUDPCur || pvCallbackTCPCur" ), 1 ) << asserts.All();
	EXPECT_EQ( CNet::GetTCPHostCallback( INVALID_HSOCKETOWNER ), nullptr );
	EXPECT_EQ( asserts.CountOf( "0 != hSocketOwner" ), 1 ) << asserts.All();
}

TEST( SocketOwners, SocketErrorClasses )
{
	struct Case
	{
		int nError;
		bool bGone;
		bool bReset;
	};
	// The gone and reset classes do not overlap, and EBADF belongs to neither. The UDP and TCP
	// gone checks must agree on every row.
	const Case cases[] = {
		{ ENOTSOCK, true, false },
		{ ENETRESET, false, true },
		{ ECONNABORTED, false, true },
		{ ECONNRESET, false, true },
		{ EBADF, false, false },
		// The socket layer's close completes what is still pending with it.
		{ EPIPE, true, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nError );
		EXPECT_EQ( CNet::BIsUDPSocketGoneError( c.nError ), c.bGone );
		EXPECT_EQ( CNet::BIsTCPSocketGoneError( c.nError ), c.bGone );
		EXPECT_EQ( CNet::BIsConnectionResetError( c.nError ), c.bReset );
	}
}
