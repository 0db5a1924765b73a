/*
 * Drives the socket address conversions in both directions, mostly from tables of cases. Endpoints
 * are written as a socket address structure, read back with BSetFromSockadr and compared as text,
 * so one pass covers writer and reader. Raw byte buffers start filled with 0xAA to show which
 * bytes a call wrote, and CAssertCapture counts the asserts that refused input raises. The last
 * test asks a real datagram socket for its name.
 */
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raro1/ipaddress.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"

namespace
{
// Parsing yields only IPv4 and IPv6, so the other types have to be set by hand.
CIPAndPort OfTypeWithPort( EIPType eType, uint16_t usPort )
{
	CIPAndPort adr;
	adr.m_usType = eType;
	adr.m_usPort = usPort;
	return adr;
}
} // namespace

TEST( IPAddressSockaddr, ToSockadr )
{
	struct Case
	{
		const char *pszName;
		CIPAndPort adr;
		size_t cubBuf;
		// Zero means the call must refuse; otherwise it is also the length passed to the read
		// back.
		size_t cubExpected;
		const char *pszAssert; // null: none
		const char *pszBack;   // the structure read back
	};
	const Case cases[] = {
		{ "IPv4", ParsedEndpoint( "10.1.2.3:27015" ), 16, 16, nullptr, "10.1.2.3:27015" },
		{ "IPv4 in a large buffer", ParsedEndpoint( "10.1.2.3:1" ), 128, 16, nullptr, "10.1.2.3:1" },
		{ "IPv4 into 15 bytes", ParsedEndpoint( "10.1.2.3:1" ), 15, 0, "Address too small!", nullptr },
		{ "loopback type", OfTypeWithPort( k_EIPTypeLoopback, 80 ), 16, 16, nullptr, "127.0.0.1:80" },
		{ "broadcast type", OfTypeWithPort( k_EIPTypeBroadcast, 9 ), 16, 16, nullptr, "255.255.255.255:9" },
		{ "IPv6 with scope", ParsedEndpoint( "[fe80::1%3]:443" ), 28, 28, nullptr, "[fe80::1%3]:443" },
		{ "IPv6 into 27 bytes", ParsedEndpoint( "[::1]:443" ), 27, 0, "Address too small!", nullptr },
		{ "invalid type", OfTypeWithPort( k_EIPTypeInvalid, 1 ), 128, 0, "false", nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// One byte more than the largest cubBuf, 128, so that the guard byte at rgub[ cubBuf ]
		// always exists.
		uint8_t rgub[ 129 ];
		memset( rgub, 0xAA, sizeof( rgub ) );
		CAssertCapture asserts;
		EXPECT_EQ( c.adr.ToSockadr( rgub, c.cubBuf ), c.cubExpected );
		EXPECT_EQ( asserts.Count(), c.pszAssert ? 1 : 0 );
		if ( c.pszAssert )
		{
			EXPECT_EQ( asserts.CountOf( c.pszAssert ), 1 ) << asserts.All();
		}
		// For a refused case cubExpected is 0, so this demands that the whole buffer was cleared.
		for ( size_t i = c.cubExpected; i < c.cubBuf; ++i )
			ASSERT_EQ( rgub[ i ], 0 ) << "the rest of the buffer is zeroed, byte " << i;
		EXPECT_EQ( rgub[ c.cubBuf ], 0xAA ) << "nothing is written past the buffer";
		if ( !c.pszBack )
			continue;
		CIPAndPort back;
		ASSERT_TRUE( back.BSetFromSockadr( rgub, c.cubExpected, &back.m_usPort ) );
		EXPECT_EQ( EndpointText( back ), c.pszBack );
	}
}

TEST( IPAddressSockaddr, ToSockadrIPv6 )
{
	struct Case
	{
		CIPAndPort adr;
		const char *pszBack;
	};
	const Case cases[] = {
		{ ParsedEndpoint( "10.1.2.3:80" ), "[::ffff:a01:203]:80" },
		{ ParsedEndpoint( "[fe80::1%3]:443" ), "[fe80::1%3]:443" },
		{ OfTypeWithPort( k_EIPTypeLoopback, 5 ), "[::1]:5" },
		{ OfTypeWithPort( k_EIPTypeBroadcast, 5 ), "[ff02::1]:5" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszBack );
		sockaddr_in6 sin6;
		ASSERT_EQ( c.adr.ToSockadrIPv6( &sin6, sizeof( sin6 ) ), sizeof( sin6 ) );
		EXPECT_EQ( sin6.sin6_family, AF_INET6 );
		CIPAndPort back;
		ASSERT_TRUE( back.BSetFromSockadr( &sin6, sizeof( sin6 ), &back.m_usPort ) );
		EXPECT_EQ( EndpointText( back ), c.pszBack );
	}

	// One byte short of the 28 that sockaddr_in6 takes; the refused buffer must still be zeroed.
	uint8_t rgub[ 27 ];
	memset( rgub, 0xAA, sizeof( rgub ) );
	CAssertCapture asserts;
	EXPECT_EQ( ParsedEndpoint( "[::1]:1" ).ToSockadrIPv6( rgub, sizeof( rgub ) ), 0u );
	EXPECT_EQ( asserts.CountOf( "Address too small!" ), 1 );
	for ( uint8_t ub : rgub )
		EXPECT_EQ( ub, 0 );
}

TEST( IPAddressSockaddr, BSetFromSockadrRejects )
{
	// Both structures are well formed, so the short length passed with them is the only reason to
	// refuse.
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons( 80 );
	sin.sin_addr.s_addr = htonl( 0x0A000001 );
	sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr.s6_addr[ 15 ] = 1;
	// At 32 bytes it is long enough for either IP structure, which leaves the family as the only
	// ground for refusal.
	struct
	{
		sa_family_t family;
		char rgch[ 30 ];
	} unixAddr = { AF_UNIX, "/tmp/x" };

	struct Case
	{
		const char *pszName;
		const void *pSockaddr;
		size_t cub;
		int cAsserts;
	};
	const Case cases[] = {
		{ "AF_INET in 15 bytes", &sin, 15, 1 },
		{ "AF_INET6 in 27 bytes", &sin6, 27, 1 },
		{ "null", nullptr, 16, 1 },
		{ "one byte", &sin, 1, 1 },
		{ "another family", &unixAddr, sizeof( unixAddr ), 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CIPAddress adr;
		// Start from a nonzero IPv6 address, so the checks below prove that a refusal resets it.
		adr.m_usType = k_EIPTypeV6;
		adr.m_rgubIPv6[ 3 ] = 1;
		uint16_t usPort = 7;
		CAssertCapture asserts;
		EXPECT_FALSE( adr.BSetFromSockadr( c.pSockaddr, c.cub, &usPort ) );
		EXPECT_EQ( asserts.Count(), c.cAsserts );
		EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
		EXPECT_EQ( adr.m_unIPv4, 0u );
		EXPECT_FALSE( adr.HasIP() );
	}
}

// A bound socket's own name comes back with its port.
TEST( IPAddressSockaddr, BSetFromSocketName )
{
	const int hSocket = socket( AF_INET, SOCK_DGRAM, 0 );
	ASSERT_GE( hSocket, 0 );
	// The port stays 0, so bind picks a free one and getsockname has to report which.
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	ASSERT_EQ( bind( hSocket, reinterpret_cast< sockaddr * >( &sin ), sizeof( sin ) ), 0 );
	socklen_t cub = sizeof( sin );
	ASSERT_EQ( getsockname( hSocket, reinterpret_cast< sockaddr * >( &sin ), &cub ), 0 );

	CIPAndPort adr;
	EXPECT_TRUE( adr.BSetFromSocketName( hSocket ) );
	EXPECT_EQ( adr.m_unIPv4, 0x7F000001u );
	EXPECT_EQ( adr.m_usPort, ntohs( sin.sin_port ) );
	EXPECT_NE( adr.m_usPort, 0 );
	close( hSocket );
	// The descriptor is closed by now, so getsockname fails and the call returns false.
	EXPECT_FALSE( adr.BSetFromSocketName( hSocket ) );
}
