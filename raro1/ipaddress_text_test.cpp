/*
 * Checks how address text turns into a type, port, scope and bytes, and how those print back. Two
 * tests are driven by tables of literal text, and a third reads reference lines from a Python
 * script and compares bytes and compressed form. Each row parses into a fresh object, so no row
 * can pass on what an earlier one left behind. The text is put on the trace first, so a failed
 * check names its row.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "raro1/ipaddress.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/ipaddresstext.h"

namespace
{
// Gives 32 lowercase digits for 16 bytes, in memory order; the pointer must cover all 16. "%02x"
// keeps leading zeros, so byte 0x0a yields "0a" and positions stay aligned with the reference
// text.
std::string BytesHex( const uint8_t *pub )
{
	std::string s;
	char sz[ 3 ];
	for ( int i = 0; i < 16; ++i )
	{
		snprintf( sz, sizeof( sz ), "%02x", pub[ i ] );
		s += sz;
	}
	return s;
}
} // namespace

// Parse, then print the value back with and without its port.
TEST( IPAddressText, ParseThenPrint )
{
	struct Case
	{
		const char *pszText;
		EIPType eType;
		uint16_t usPort;
		uint32_t unScope;
		const char *pszPrinted;     // with the port
		// The scope is left out here as well: "[fe80::1%3]:443" becomes "fe80::1".
		const char *pszPrintedBase; // without
	};
	const Case cases[] = {
		{ "10.0.0.1:27015", k_EIPTypeV4, 27015, 0, "10.0.0.1:27015", "10.0.0.1" },
		{ "10.0.0.1", k_EIPTypeV4, 0, 0, "10.0.0.1:0", "10.0.0.1" },
		{ "255.255.255.255:65535", k_EIPTypeV4, 65535, 0, "255.255.255.255:65535", "255.255.255.255" },
		// Text after the last field is ignored by the dotted form.
		{ "1.2.3.4.example.com", k_EIPTypeV4, 0, 0, "1.2.3.4:0", "1.2.3.4" },
		{ "::", k_EIPTypeV6, 0, 0, "[::]:0", "::" },
		{ "2001:db8:0:0:1:0:0:1", k_EIPTypeV6, 0, 0, "[2001:db8::1:0:0:1]:0", "2001:db8::1:0:0:1" },
		{ "1:0:2:0:3:0:4:0", k_EIPTypeV6, 0, 0, "[1:0:2:0:3:0:4:0]:0", "1:0:2:0:3:0:4:0" },
		{ "[fe80::1%3]:443", k_EIPTypeV6, 443, 3, "[fe80::1%3]:443", "fe80::1" },
		{ "1:2:3:4:5:6:7:8:80", k_EIPTypeV6, 80, 0, "[1:2:3:4:5:6:7:8]:80", "1:2:3:4:5:6:7:8" },
		{ "::1 port 22", k_EIPTypeV6, 22, 0, "[::1]:22", "::1" },
		{ "::ffff:10.0.0.1", k_EIPTypeV6, 0, 0, "[::ffff:a00:1]:0", "::ffff:a00:1" },
		{ "FE80::ABCD", k_EIPTypeV6, 0, 0, "[fe80::abcd]:0", "fe80::abcd" },
		{ " \t::1  ", k_EIPTypeV6, 0, 0, "[::1]:0", "::1" },
		{ "[ ::1 ]:80", k_EIPTypeV6, 80, 0, "[::1]:80", "::1" },
		{ "[::1] port 80 ", k_EIPTypeV6, 80, 0, "[::1]:80", "::1" },
		{ "::1#22", k_EIPTypeV6, 22, 0, "[::1]:22", "::1" },
		{ "::1p22", k_EIPTypeV6, 22, 0, "[::1]:22", "::1" },
		{ "::1P22", k_EIPTypeV6, 22, 0, "[::1]:22", "::1" },
		{ "::1.22", k_EIPTypeV6, 22, 0, "[::1]:22", "::1" },
		{ "fe80::1%7 port 9", k_EIPTypeV6, 9, 7, "[fe80::1%7]:9", "fe80::1" },
		{ "0:0:0:0:0:ffff:1.2.3.4:80", k_EIPTypeV6, 80, 0, "[::ffff:102:304]:80", "::ffff:102:304" },
		{ "1:2:3:4:5:6:7::", k_EIPTypeV6, 0, 0, "[1:2:3:4:5:6:7:0]:0", "1:2:3:4:5:6:7:0" },
		// With "::" in the text a ':' continues the address until the groups are full.
		{ "::1:80", k_EIPTypeV6, 0, 0, "[::1:80]:0", "::1:80" },
		{ "1::2:3:4:5:6:7:8", k_EIPTypeV6, 8, 0, "[1:0:2:3:4:5:6:7]:8", "1:0:2:3:4:5:6:7" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		CIPAndPort adr;
		ASSERT_TRUE( adr.BSetFromString( c.pszText, &adr.m_usPort ) );
		EXPECT_EQ( adr.GetType(), c.eType );
		EXPECT_EQ( adr.m_usPort, c.usPort );
		EXPECT_EQ( adr.m_unIPv6Scope, c.unScope );
		EXPECT_EQ( EndpointText( adr ), c.pszPrinted );
		EXPECT_EQ( AddressText( adr ), c.pszPrintedBase );
	}

	// Failures leave IPv4 0.0.0.0 and port 0.
	const char *rgpszFailing[] = {
		"256.1.1.1",
		"1.2.3.-4",
		"1.2.3.4:70000",
		"1.2.3.4:-1",
		"99999999999.1.1.1",
		"1.2.3",
		"1::2::3",
		"",
		"::ffff:1.2.3.4:80",
		"[::1]:65536",
		"::1 port",
		"::1 port x",
		"::1:",
		"::1%",
		"::1%x",
		"fe80::1%3:443",
		"[::1",
		"::1]",
		"12345::",
		"1:2:3:4:5:6:7",
		"1:2:3:4:5:6:7:8:9:10",
		":1::",
		"::1.2.3",
		"::256.1.2.3",
		"::1 22",
		"::1:22x",
	};
	for ( const char *pszText : rgpszFailing )
	{
		SCOPED_TRACE( pszText );
		CIPAndPort adr;
		// Start from an IPv6 value with a port, so the checks below prove that a failed parse
		// resets the object rather than leaving it untouched.
		adr.m_usType = k_EIPTypeV6;
		adr.m_rgubIPv6[ 5 ] = 1;
		adr.m_usPort = 999;
		EXPECT_FALSE( adr.BSetFromString( pszText, &adr.m_usPort ) );
		EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
		EXPECT_FALSE( adr.HasIP() );
		EXPECT_EQ( adr.m_usPort, 0 );
	}

	CIPAddress adr;
	ASSERT_TRUE( adr.BSetFromString( "10.0.0.1:27015", nullptr ) );
	// The first field lands in the top byte: 10 is 0x0A, then 0, 0 and 1.
	EXPECT_EQ( adr.m_unIPv4, 0x0A000001u );
}

// IPv6 text carrying a port needs a place for it; IPv4 text just drops the port.
TEST( IPAddressText, PortWithoutPlace )
{
	struct Case
	{
		const char *pszText;
		bool bOk;
	};
	// Brackets or a scope alone do not count as a port, so "[fe80::1%2]" still parses with a null
	// port pointer.
	const Case cases[] = {
		{ "[::1]:80", false },
		{ "::1 port 22", false },
		{ "::1", true },
		{ "[fe80::1%2]", true },
		{ "10.0.0.1:80", true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		CIPAddress adr;
		EXPECT_EQ( adr.BSetFromString( c.pszText, nullptr ), c.bOk );
	}
}

// python3's ipaddress module is the reference for the IPv6 text: random values with many zero runs.
TEST( IPAddressText, IPv6AgreesWithPythonIPAddress )
{
	const std::vector< std::string > lines =
		CommandOutputLines( "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/ipv6_reference.py 2000 20240613" );
	// Without this count a script that printed nothing would let the loop below pass unrun.
	ASSERT_EQ( lines.size(), 2000u );
	for ( const std::string &line : lines )
	{
		SCOPED_TRACE( line );
		// The width 63 in the scan leaves one byte of each array for the terminator.
		char szExploded[ 64 ], szCompressed[ 64 ], szHex[ 64 ];
		ASSERT_EQ( sscanf( line.c_str(), "%63s %63s %63s", szExploded, szCompressed, szHex ), 3 );

		CIPAndPort fromExploded, fromCompressed;
		ASSERT_TRUE( fromExploded.BSetFromString( szExploded, nullptr ) );
		ASSERT_TRUE( fromCompressed.BSetFromString( szCompressed, nullptr ) );
		EXPECT_EQ( BytesHex( fromExploded.m_rgubIPv6 ), szHex );
		EXPECT_EQ( BytesHex( fromCompressed.m_rgubIPv6 ), szHex );
		// Printing one of the two is enough, as both were just compared with the same bytes.
		EXPECT_EQ( AddressText( fromExploded ), szCompressed );
	}
}
