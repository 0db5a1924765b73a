/*
 * Checks the address and endpoint types without sockets: validity, text, equality, order,
 * classification, conversions, network prefixes and hashes. Small helpers build endpoints field by
 * field, which also allows types that parsing cannot produce; ParsedEndpoint covers those that are
 * easier to read as text. Most tests walk a table and name the failing row through SCOPED_TRACE.
 * Where a call may complain, a CAssertCapture made just before it counts the asserts, so both a
 * missing and an extra assert fail the test. The hash test compares with the output of a Python
 * script and therefore needs python3 and its script in the test data directory.
 */
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "raro1/ipaddress.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/ipaddresstext.h"

namespace
{
// unAddr is in host order, with the first part of the dotted form in the top byte: 0x0A010203 is
// 10.1.2.3.
CIPAndPort V4( uint32_t unAddr, uint16_t usPort = 0 )
{
	CIPAndPort adr;
	adr.m_unIPv4 = unAddr;
	adr.m_usPort = usPort;
	return adr;
}

// Takes at most 16 bytes, in the order they are written in text. Those not given stay zero, so {
// 0x20, 0x01, 0x0d, 0xb8 } is 2001:db8:: and an empty list is ::.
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

// Changes the type alone; the address value and the port keep their defaults of zero, which the
// ordering checks rely on.
CIPAndPort OfType( EIPType eType )
{
	CIPAndPort adr;
	adr.m_usType = eType;
	return adr;
}

// cchBuf is the size ToString is told, so a small value tests the cut. It must not be above 64,
// the real size of szBuf.
std::string Text( const CIPAndPort &adr, bool bBaseOnly, uint32_t cchBuf = 64 )
{
	char szBuf[ 64 ];
	adr.ToString( szBuf, cchBuf, bBaseOnly );
	return szBuf;
}

std::string HexOfBytes( const uint8_t *pub, size_t cub )
{
	std::string s;
	// Two hex digits and the terminator.
	char sz[ 3 ];
	for ( size_t i = 0; i < cub; ++i )
	{
		snprintf( sz, sizeof( sz ), "%02x", pub[ i ] );
		s += sz;
	}
	return s;
}
} // namespace

// BSetFromString and BSetFromSockadr reset to this default and do not set the IPv4 type
// themselves, so another default type would break their IPv4 results.
TEST( IPAddress, DefaultIsIPv4AnyAndNotValid )
{
	const CIPAndPort adr;
	EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
	EXPECT_EQ( adr.m_unIPv4, 0u );
	EXPECT_EQ( adr.GetPort(), 0 );
	EXPECT_FALSE( adr.IsValid() );
	EXPECT_FALSE( adr.HasIP() );
}

// An all-zero address is not valid, and a port does not change that. The invalid type just gives
// false, while the loopback and broadcast types give false and also assert.
TEST( IPAddress, IsValid )
{
	struct Case
	{
		const char *pchName;
		CIPAndPort adr;
		bool bValid;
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

// The scope shows only in the form with a port, so the base text of fe80::211:22ff:fe33:4455%3
// drops it. The loopback, broadcast and invalid types print one word in both forms, without a
// port.
TEST( IPAddress, ToString )
{
	struct Case
	{
		CIPAndPort adr;
		const char *pchWithPort;
		const char *pchBaseOnly;
	};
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
	// Four bytes hold three characters and the terminator, so "2001:db8::" is cut to "200".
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
		// The same result must come out with the two sides swapped.
		EXPECT_EQ( c.b.CompareAdr( c.a, false ), c.bEqual );
	}
}

TEST( IPAddress, GetIPv4AssertsOnIPv6 )
{
	CAssertCapture asserts;
	EXPECT_EQ( V4( 0x7F000001 ).GetIPv4(), 0x7F000001u );
	EXPECT_EQ( asserts.Count(), 0 );
	// Only the assert is checked here, not the value that comes back.
	V6( { 1 } ).GetIPv4();
	EXPECT_EQ( asserts.CountOf( "CIPAndPort::GetIPv4 called on IPv6 address" ), 1 );
}

TEST( IPAddress, Ordering )
{
	struct Case
	{
		const char *pchName;
		CIPAndPort a;
		CIPAndPort b;
		bool bLess;      // CIPAddress a < b
		bool bLessEqual; // CIPAddress a <= b
		bool bEndpointLess;
	};
	const Case cases[] = {
		{ "IPv4 by value", V4( 0x0A000001 ), V4( 0x0A000002 ), true, true, true },
		{ "IPv4 by value, not the reverse", V4( 0x0A000002 ), V4( 0x0A000001 ), false, false, false },
		// The value is compared unsigned: 200.x sorts after 10.x.
		{ "IPv4 unsigned", V4( 0x0A000001 ), V4( 0xC8000001 ), true, true, true },
		{ "IPv4 equal", V4( 0x0A000001, 1 ), V4( 0x0A000001, 2 ), false, true, true },
		{ "type before value", V4( 0xFFFFFFFF ), V6( { 0 } ), true, true, true },
		{ "IPv6 by bytes", V6( { 1, 2 } ), V6( { 1, 3 } ), true, true, true },
		{ "IPv6 equal, ports decide", V6( { 1, 2 }, 9 ), V6( { 1, 2 }, 8 ), false, true, false },
		// Other equal types stay strict under <=.
		{ "loopback types", OfType( k_EIPTypeLoopback ), OfType( k_EIPTypeLoopback ), false, false, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// The cast picks the operators of CIPAddress, which do not look at the port; the uncast
		// comparison below uses the endpoint order.
		EXPECT_EQ( static_cast< const CIPAddress & >( c.a ) < c.b, c.bLess );
		EXPECT_EQ( static_cast< const CIPAddress & >( c.a ) <= c.b, c.bLessEqual );
		EXPECT_EQ( c.a < c.b, c.bEndpointLess );
	}
	// Without IPv6 the endpoint order ignores the type: only the 32-bit values and ports count.
	EXPECT_TRUE( OfType( k_EIPTypeLoopback ) < V4( 1 ) );
	// Both 32-bit values are 0, so the ports decide, and 5 is not less than 0.
	EXPECT_FALSE( V4( 0, 5 ) < OfType( k_EIPTypeBroadcast ) );
}

TEST( IPAddress, Classification )
{
	struct Case
	{
		const char *pchName;
		CIPAndPort adr;
		bool bLoopback, bBroadcast, bPrivate, bMapped;
	};
	const Case cases[] = {
		{ "public IPv4", ParsedEndpoint( "8.8.4.4" ), false, false, false, false },
		{ "127.255.0.1", ParsedEndpoint( "127.255.0.1" ), true, false, true, false },
		{ "10.255.255.255", ParsedEndpoint( "10.255.255.255" ), false, false, true, false },
		{ "11.0.0.0", ParsedEndpoint( "11.0.0.0" ), false, false, false, false },
		{ "169.254.3.4", ParsedEndpoint( "169.254.3.4" ), false, false, true, false },
		{ "172.31.255.255", ParsedEndpoint( "172.31.255.255" ), false, false, true, false },
		{ "172.32.0.0", ParsedEndpoint( "172.32.0.0" ), false, false, false, false },
		{ "192.168.9.9", ParsedEndpoint( "192.168.9.9" ), false, false, true, false },
		{ "255.255.255.255", ParsedEndpoint( "255.255.255.255" ), false, true, false, false },
		{ "::1", ParsedEndpoint( "::1" ), true, false, false, false },
		{ "ff02::1", ParsedEndpoint( "ff02::1" ), false, true, true, false },
		{ "ff02::2 is not broadcast", ParsedEndpoint( "ff02::2" ), false, false, true, false },
		{ "fd00::5", ParsedEndpoint( "fd00::5" ), false, false, true, false },
		{ "fe80::1", ParsedEndpoint( "fe80::1" ), false, false, true, false },
		{ "fbff::1", ParsedEndpoint( "fbff::1" ), false, false, false, false },
		{ "fcfe::1", ParsedEndpoint( "fcfe::1" ), false, false, false, false },
		{ "2001:db8::1", ParsedEndpoint( "2001:db8::1" ), false, false, false, false },
		{ "::ffff:127.0.0.1", ParsedEndpoint( "::ffff:127.0.0.1" ), true, false, true, true },
		{ "::ffff:255.255.255.255", ParsedEndpoint( "::ffff:255.255.255.255" ), false, true, false, true },
		{ "::ffff:10.0.0.1", ParsedEndpoint( "::ffff:10.0.0.1" ), false, false, true, true },
		{ "::fffe:10.0.0.1", ParsedEndpoint( "::fffe:10.0.0.1" ), false, false, false, false },
		{ "loopback type", OfType( k_EIPTypeLoopback ), true, false, true, false },
		{ "broadcast type", OfType( k_EIPTypeBroadcast ), false, true, false, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CAssertCapture asserts;
		EXPECT_EQ( c.adr.BIsLoopback(), c.bLoopback );
		EXPECT_EQ( c.adr.BIsBroadcast(), c.bBroadcast );
		EXPECT_EQ( c.adr.BIsPrivate(), c.bPrivate );
		EXPECT_EQ( c.adr.BIsIPv4Mapped(), c.bMapped );
		// Unlike IsValid, these calls must accept the loopback and broadcast types without an
		// assert.
		EXPECT_EQ( asserts.Count(), 0 );
	}
	CAssertCapture asserts;
	// The invalid type is kept out of the table because here BIsPrivate does assert, once, and
	// returns false.
	EXPECT_FALSE( OfType( k_EIPTypeInvalid ).BIsPrivate() );
	EXPECT_EQ( asserts.Count(), 1 );
}

// Takes one address from mapped to IPv4 and back. The steps build on each other, as each
// conversion works on what the previous one left in adr.
TEST( IPAddress, MappedConversions )
{
	CIPAndPort adr = ParsedEndpoint( "::ffff:10.0.0.1" );
	// A nonzero scope shows how the two directions differ: converting to IPv4 keeps it, converting
	// to mapped clears it.
	adr.m_unIPv6Scope = 4;
	EXPECT_TRUE( adr.BIsPrivate() );
	ASSERT_TRUE( adr.BConvertMappedToIPv4() );
	EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
	EXPECT_EQ( adr.m_unIPv4, 0x0A000001u );
	EXPECT_EQ( adr.m_unIPv6Scope, 4u ) << "the scope is left as it was";
	EXPECT_TRUE( adr.BIsPrivate() );
	// The address is IPv4 by now, so there is nothing to convert and the call reports false.
	EXPECT_FALSE( adr.BConvertMappedToIPv4() );

	ASSERT_TRUE( adr.BConvertIPv4ToMapped() );
	EXPECT_EQ( Text( adr, true ), "::ffff:a00:1" );
	EXPECT_EQ( adr.m_unIPv6Scope, 0u );
	EXPECT_FALSE( adr.BConvertIPv4ToMapped() );
	EXPECT_FALSE( ParsedEndpoint( "::1" ).BIsIPv4Mapped() );
}

// ToSockadrIPv6 sends these bytes, so each type needs a fixed form: IPv4 is mapped, loopback
// becomes ::1, broadcast becomes ff02::1 and the invalid type gives all zeros.
TEST( IPAddress, IPv6BytesOfEveryType )
{
	struct Case
	{
		CIPAndPort adr;
		const char *pchHex;
	};
	const Case cases[] = {
		{ V4( 0x0A010203 ), "00000000000000000000ffff0a010203" },
		{ ParsedEndpoint( "2001:db8::7" ), "20010db8000000000000000000000007" },
		{ OfType( k_EIPTypeLoopback ), "00000000000000000000000000000001" },
		{ OfType( k_EIPTypeBroadcast ), "ff020000000000000000000000000001" },
		{ OfType( k_EIPTypeInvalid ), "00000000000000000000000000000000" },
	};
	for ( const Case &c : cases )
	{
		uint8_t rgub[ 16 ];
		// With this fill, a byte that GetIPv6Bytes fails to write shows up as aa in the hex text.
		memset( rgub, 0xAA, sizeof( rgub ) );
		c.adr.GetIPv6Bytes( rgub );
		EXPECT_EQ( HexOfBytes( rgub, 16 ), c.pchHex );
	}
}

TEST( IPAddress, NetworkPrefix )
{
	struct Case
	{
		const char *pchName;
		CIPAndPort adr;
		uint32_t unBitsV4, unBitsV6;
		uint64_t ulPrefix;
		int cAsserts;
	};
	const Case cases[] = {
		{ "IPv4 /24", ParsedEndpoint( "192.168.1.77" ), 24, 48, 0xC0A80100u, 0 },
		{ "IPv4 /8", ParsedEndpoint( "192.168.1.77" ), 8, 48, 0xC0000000u, 0 },
		{ "IPv4 /32", ParsedEndpoint( "192.168.1.77" ), 32, 48, 0xC0A8014Du, 0 },
		{ "IPv4 7 bits", ParsedEndpoint( "192.168.1.77" ), 7, 48, 0, 1 },
		{ "IPv4 33 bits", ParsedEndpoint( "192.168.1.77" ), 33, 48, 0, 1 },
		{ "mapped counts as IPv4", ParsedEndpoint( "::ffff:192.168.1.77" ), 16, 0, 0xC0A80000u, 0 },
		{ "IPv6 /48", ParsedEndpoint( "2001:db8:1234:5678::1" ), 0, 48, 0x20010DB812340000ull, 0 },
		{ "IPv6 /64", ParsedEndpoint( "2001:db8:1234:5678:9::1" ), 0, 64, 0x20010DB812345678ull, 0 },
		{ "IPv6 /32", ParsedEndpoint( "2001:db8:1234:5678::1" ), 0, 32, 0x20010DB800000000ull, 0 },
		{ "IPv6 31 bits", ParsedEndpoint( "2001:db8::1" ), 24, 31, 0, 1 },
		{ "IPv6 65 bits", ParsedEndpoint( "2001:db8::1" ), 24, 65, 0, 1 },
		{ "loopback type", OfType( k_EIPTypeLoopback ), 24, 48, 0, 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CAssertCapture asserts;
		EXPECT_EQ( c.adr.GetNetworkPrefix( c.unBitsV4, c.unBitsV6 ), c.ulPrefix );
		EXPECT_EQ( asserts.Count(), c.cAsserts );
	}
}

TEST( IPAddress, SetFromUint64AndAddressValue )
{
	CIPAddress adr;
	adr.SetFromUint64( 0x0A000001 );
	EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
	EXPECT_EQ( adr.m_unIPv4, 0x0A000001u );
	// Planted so that the check below proves that setting an IPv6 value clears an old scope.
	adr.m_unIPv6Scope = 7;
	adr.SetFromUint64( 0x20010DB812345678ull );
	EXPECT_EQ( adr.GetType(), k_EIPTypeV6 );
	char sz[ 48 ];
	adr.ToString( sz, sizeof( sz ), nullptr );
	EXPECT_STREQ( sz, "2001:db8:1234:5678::" );
	EXPECT_EQ( adr.m_unIPv6Scope, 0u );

	struct Case
	{
		CIPAndPort adr;
		uint32_t unFlag;
		// For IPv4 these are the bytes in memory: 0x0A010203 is stored as 03 02 01 0a, which holds
		// on a little-endian machine. The twelve bytes after it must be zero.
		const char *pchHex;
	};
	const Case cases[] = {
		{ V4( 0x0A010203 ), 0, "0302010a000000000000000000000000" }, // the host-order value
		{ ParsedEndpoint( "::ffff:10.1.2.3" ), 0, "0302010a000000000000000000000000" },
		{ ParsedEndpoint( "2001:db8::1" ), 1, "20010db8000000000000000000000001" },
		{ OfType( k_EIPTypeLoopback ), 0, "00000000000000000000000000000000" },
	};
	for ( const Case &c : cases )
	{
		IPAddressValue_t value;
		memset( &value, 0xAA, sizeof( value ) );
		c.adr.GetAddressValue( &value );
		EXPECT_EQ( value.m_unIsIPv6, c.unFlag );
		EXPECT_EQ( HexOfBytes( value.m_rgubIP, 16 ), c.pchHex );
		CIPAddress back;
		back.SetFromAddressValue( value );
		// The loopback type is written as zeros with flag 0, so its type is lost and it cannot
		// come back equal.
		if ( c.adr.GetType() == k_EIPTypeV4 || c.adr.GetType() == k_EIPTypeV6 )
		{
			CIPAddress expected = c.adr;
			// A mapped address is stored as plain IPv4, so the expected value is converted too;
			// for the other rows this call changes nothing.
			expected.BConvertMappedToIPv4();
			EXPECT_TRUE( back == expected );
		}
	}
	// A flag of 2 is neither of the two values written above. The address bytes are then ignored,
	// and the IPv6 address that adr held gives way to 0.0.0.0.
	IPAddressValue_t other = {};
	other.m_rgubIP[ 0 ] = 9;
	other.m_unIsIPv6 = 2;
	adr.SetFromAddressValue( other );
	EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
	EXPECT_EQ( adr.m_unIPv4, 0u );
}

// The hashes against an independent pure-python MurmurHash3 over the documented layouts.
TEST( IPAddress, HashesAgreeWithReference )
{
	struct Case
	{
		const char *pchAddr;
		uint16_t usPort;
	};
	const Case cases[] = {
		{ "10.0.0.1", 27015 },
		{ "255.255.255.255", 0 },
		{ "0.0.0.0", 1 },
		{ "::1", 443 },
		{ "2001:db8::1:0:0:1", 65535 },
		{ "fe80::211:22ff:fe33:4455", 0 },
	};
	// The script runs once for the whole table and gets address and port pairs in table order, so
	// line i of its output belongs to cases[ i ].
	std::string args;
	for ( const Case &c : cases )
		args += std::string( " " ) + c.pchAddr + " " + std::to_string( c.usPort );
	const std::vector< std::string > lines = CommandOutputLines( "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/murmur3_ip_hashes.py" + args );
	// This has to stop the test on a mismatch, because the loop below uses the line number as an
	// index into cases.
	ASSERT_EQ( lines.size(), std::size( cases ) );
	for ( size_t i = 0; i < lines.size(); ++i )
	{
		SCOPED_TRACE( cases[ i ].pchAddr );
		CIPAndPort adr = ParsedEndpoint( cases[ i ].pchAddr );
		adr.m_usPort = cases[ i ].usPort;
		uint32_t unAddrHash = 0, unEndpointHash = 0;
		// Each line holds the hash of the address alone, then the hash of address and port.
		std::istringstream( lines[ i ] ) >> unAddrHash >> unEndpointHash;
		EXPECT_EQ( static_cast< const CIPAddress & >( adr ).GetHash(), unAddrHash );
		EXPECT_EQ( adr.GetHash(), unEndpointHash );
	}
	// The scope is not part of the hash, as it is not part of equality.
	CIPAndPort scoped = ParsedEndpoint( "[fe80::1%3]:80" );
	CIPAndPort plain = ParsedEndpoint( "[fe80::1]:80" );
	EXPECT_EQ( scoped.GetHash(), plain.GetHash() );
}

TEST( IPAddress, HashOfOtherTypes )
{
	CAssertCapture asserts;
	// For the loopback type with port 0, the endpoint hash is the same as the address hash.
	EXPECT_EQ( OfType( k_EIPTypeLoopback ).GetHash(), static_cast< const CIPAddress & >( OfType( k_EIPTypeLoopback ) ).GetHash() );
	EXPECT_NE( OfType( k_EIPTypeLoopback ).GetHash(), OfType( k_EIPTypeBroadcast ).GetHash() );
	EXPECT_EQ( asserts.Count(), 0 );
	// 9 is none of the types used in these tests. GetHash must assert once for it, and the hash it
	// returns is not checked.
	CIPAndPort unknown = OfType( EIPType( 9 ) );
	unknown.GetHash();
	EXPECT_EQ( asserts.Count(), 1 );
}
