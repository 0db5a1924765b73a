/*
 * Checks the validity test, text form and comparison of address and endpoint values. Small
 * builders fill the public fields directly, so no address parser is involved and types that are no
 * real address can be made too. The tables then run each value through the method under test, and
 * asserts are captured where a type is expected to raise one.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/net/address/ipaddress.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// The type is left alone because a default value is already IPv4. unAddr is in host order, so
// 0x0A010203 is 10.1.2.3.
CIPAndPort V4( uint32_t unAddr, uint16_t usPort = 0 )
{
	CIPAndPort adr;
	adr.m_unIPv4 = unAddr;
	adr.m_usPort = usPort;
	return adr;
}

// Fills the address from the front and leaves the remaining bytes zero, so an empty list is ::.
// The list must not exceed 16 bytes, the size of the array.
CIPAndPort V6( std::initializer_list< uint8_t > rgubPrefix, uint16_t usPort = 0, uint32_t unScope = 0 )
{
	CIPAndPort adr;
	adr.m_usType = k_EIPTypeV6;
	int i = 0;
	for ( uint8_t ub : rgubPrefix )
		adr.m_rgubIPv6[ i++ ] = ub;
	adr.m_usPort = usPort;
	adr.m_unIPv6Scope = unScope;
	return adr;
}

CIPAndPort OfType( EIPType eType )
{
	CIPAndPort adr;
	adr.m_usType = eType;
	return adr;
}

// cchBuf may be lowered to test cutting but must not exceed the 64 bytes of szBuf.
std::string Text( const CIPAndPort &adr, bool bBaseOnly, uint32_t cchBuf = 64 )
{
	char szBuf[ 64 ];
	adr.ToString( szBuf, cchBuf, bBaseOnly );
	return szBuf;
}
} // namespace

TEST( IPAddress, DefaultIsIPv4AnyAndNotValid )
{
	const CIPAndPort adr;
	EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
	EXPECT_EQ( adr.m_unIPv4, 0u );
	EXPECT_EQ( adr.GetPort(), 0 );
	EXPECT_FALSE( adr.IsValid() );
}

TEST( IPAddress, IsValid )
{
	struct Case
	{
		const char *pchName;
		CIPAndPort adr;
		bool bValid;
		// Loopback and broadcast raise exactly one assert, while the invalid type is refused
		// silently.
		int cAsserts;
	};
	const Case cases[] = {
		{ "10.1.2.3", V4( 0x0A010203 ), true, 0 },
		{ "0.0.0.0 with a port", V4( 0, 80 ), false, 0 },
		{ "255.255.255.255", V4( 0xFFFFFFFF ), true, 0 },
		{ "::1", V6( { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } ), true, 0 },
		{ "::", V6( {} ), false, 0 },
		{ "invalid type", OfType( k_EIPTypeInvalid ), false, 0 },
		{ "loopback type", OfType( k_EIPTypeLoopback ), false, 1 },
		{ "broadcast type", OfType( k_EIPTypeBroadcast ), false, 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CAssertCapture asserts;
		EXPECT_EQ( c.adr.IsValid(), c.bValid );
		EXPECT_EQ( asserts.Count(), c.cAsserts );
	}
}

TEST( IPAddress, ToString )
{
	struct Case
	{
		CIPAndPort adr;
		const char *pchWithPort;
		const char *pchBaseOnly;
	};
	// Bytes pair up into 16-bit groups without leading zeros, so 10, 0, 0, 1 prints as a00:1. A
	// scope shows only in the form with a port.
	const Case cases[] = {
		{ V4( 0x0A010203, 27015 ), "10.1.2.3:27015", "10.1.2.3" },
		{ V4( 0xFFFFFFFF, 65535 ), "255.255.255.255:65535", "255.255.255.255" },
		{ V4( 0 ), "0.0.0.0:0", "0.0.0.0" },
		{ V6( {} ), "[::]:0", "::" },
		{ V6( { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 443 ), "[::1]:443", "::1" },
		{ V6( { 0x20, 0x01, 0x0d, 0xb8 }, 80 ), "[2001:db8::]:80", "2001:db8::" },
		{ V6( { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 }, 8080, 3 ),
			"[fe80::211:22ff:fe33:4455%3]:8080", "fe80::211:22ff:fe33:4455" },
		// Of two equally long zero runs the first is shortened; a single zero group stays.
		{ V6( { 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0 } ), "[1::2:0:0:3:0]:0", "1::2:0:0:3:0" },
		{ V6( { 0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7 } ), "[1:0:2:3:4:5:6:7]:0", "1:0:2:3:4:5:6:7" },
		// Mapped IPv4 has no dotted form.
		{ V6( { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1 } ), "[::ffff:a00:1]:0", "::ffff:a00:1" },
		{ OfType( k_EIPTypeLoopback ), "loopback", "loopback" },
		{ OfType( k_EIPTypeBroadcast ), "broadcast", "broadcast" },
		{ OfType( k_EIPTypeInvalid ), "unknown", "unknown" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchBaseOnly );
		EXPECT_EQ( Text( c.adr, false ), c.pchWithPort );
		EXPECT_EQ( Text( c.adr, true ), c.pchBaseOnly );
	}
	// Cut to the buffer, always terminated.
	EXPECT_EQ( Text( V4( 0x0A010203, 27015 ), false, 6 ), "10.1." );
	// The size includes the terminator: 4 leaves room for three characters of "2001:db8::".
	EXPECT_EQ( Text( V6( { 0x20, 0x01, 0x0d, 0xb8 }, 80 ), true, 4 ), "200" );
}

TEST( IPAddress, CompareAdr )
{
	struct Case
	{
		const char *pchName;
		CIPAndPort a;
		CIPAndPort b;
		bool bEqual;
		bool bEqualBase;
	};
	// Ports count only in the full comparison. The IPv4 and IPv6 row has all-zero addresses on
	// both sides, so only the type tells them apart.
	const Case cases[] = {
		{ "same", V4( 0x0A010203, 1 ), V4( 0x0A010203, 1 ), true, true },
		{ "ports differ", V4( 0x0A010203, 1 ), V4( 0x0A010203, 2 ), false, true },
		{ "addresses differ", V4( 0x0A010203, 1 ), V4( 0x0A010204, 1 ), false, false },
		{ "IPv4 against IPv6", V4( 0, 1 ), V6( {}, 1 ), false, false },
		{ "IPv6 same, scope ignored", V6( { 1, 2 }, 5, 1 ), V6( { 1, 2 }, 5, 2 ), true, true },
		{ "IPv6 differ", V6( { 1, 2 }, 5 ), V6( { 1, 3 }, 5 ), false, false },
		{ "loopback types never equal", OfType( k_EIPTypeLoopback ), OfType( k_EIPTypeLoopback ), false, false },
		{ "invalid types never equal", OfType( k_EIPTypeInvalid ), OfType( k_EIPTypeInvalid ), false, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		EXPECT_EQ( c.a.CompareAdr( c.b, false ), c.bEqual );
		EXPECT_EQ( c.a.CompareAdr( c.b, true ), c.bEqualBase );
		// The sides are swapped to show that the order of the operands does not matter.
		EXPECT_EQ( c.b.CompareAdr( c.a, false ), c.bEqual );
	}
}

TEST( IPAddress, GetIPv4AssertsOnIPv6 )
{
	CAssertCapture asserts;
	EXPECT_EQ( V4( 0x7F000001 ).GetIPv4(), 0x7F000001u );
	EXPECT_EQ( asserts.Count(), 0 );
	// The result is dropped, as the call is made only for its assert.
	V6( { 1 } ).GetIPv4();
	EXPECT_EQ( asserts.CountOf( "CIPAndPort::GetIPv4 called on IPv6 address" ), 1 );
}
