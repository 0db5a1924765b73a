/*
 * Tests the process-wide address lists, the default route lookup, the host name, the named address
 * table and the formatting of listen addresses. Some tests compare with what the system's own
 * tools print on the machine running them; the others fill the globals by hand and so give the
 * same result on each machine. As the state is global, the fixture empties it around each test.
 * Failed asserts are captured and counted by the text of their condition, so rewording an Assert
 * in the tested code means changing the strings here too.
 */
#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/netmisc.h"
#include "common/net/testsupport/fakeresolver.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/ipaddresstext.h"

namespace
{
std::string Trimmed( std::string text )
{
	// The cast matters because isspace is undefined for negative values, which a plain char can
	// hold.
	while ( !text.empty() && isspace( static_cast< unsigned char >( text.back() ) ) )
		text.pop_back();
	return text;
}

// The process-wide lists start and end empty around every test.
class LocalAddressesTest : public testing::Test
{
protected:
	void SetUp() override { Clear(); }
	void TearDown() override
	{
		Clear();
		// Ends the use of a fixture file, so that DefaultRouteInterfaceAgreesWithIp doesn't read
		// one left by an earlier test.
		SetRouteFilePathForTesting( nullptr );
	}
	static void Clear()
	{
		g_vecIPv4ThisBox.RemoveAll();
		g_vecIPv6ThisBox.RemoveAll();
		g_LocalSubnetsThisBox.m_vecIPFilterRanges.RemoveAll();
		g_LocalSubnetsThisBox.m_vecIPFilterRangesV6.RemoveAll();
		// Assigned directly because the setters assert when an address that is already set
		// changes.
		g_unPublicIPThisBox = CIPAddress();
		g_unPrivateIPThisBox = CIPAddress();
		// Tests point this at a table on their own stack, which is gone by the time TearDown runs.
		g_pNamedAddressTable = nullptr;
	}
};

TEST_F( LocalAddressesTest, DefaultRouteInterfaceFromFixtures )
{
	struct Case
	{
		const char *pszFixture;
		int cchOut;
		const char *pszExpected;
	};
	// A size of 3 leaves room for two characters and the terminator, hence "wl" from "wlan0". A
	// missing file and a table without a default route both give an empty string.
	const Case cases[] = {
		{ "route_no_destination.txt", 64, "" },
		{ "route_default.txt", 64, "wlan0" }, // the first "00000000" row
		{ "route_default.txt", 3, "wl" },
		{ "route_columns_reordered.txt", 64, "tun7" },
		{ "route_no_default.txt", 64, "" },
		{ "route_longer_destination.txt", 64, "ppp0" },
		{ "no_such_file.txt", 64, "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszFixture );
		const std::string strPath = std::string( KESTREL_TESTDATA_DIR "/" ) + c.pszFixture;
		SetRouteFilePathForTesting( strPath.c_str() );
		char szOut[ 64 ];
		// The filler shows that an empty result was really written by the call and wasn't there
		// before.
		memset( szOut, 'x', sizeof( szOut ) );
		GetDefaultRouteInterface( szOut, c.cchOut );
		EXPECT_STREQ( szOut, c.pszExpected );
	}
	// With a size of 0 there is no room even for a terminator, so the byte must stay untouched.
	char ch = 'x';
	GetDefaultRouteInterface( &ch, 0 );
	EXPECT_EQ( ch, 'x' );
}

TEST_F( LocalAddressesTest, DefaultRouteInterfaceAgreesWithIp )
{
	char szInterface[ 64 ];
	GetDefaultRouteInterface( szInterface, sizeof( szInterface ) );
	const std::string strRoute = RunCommand( KESTREL_IP_PROGRAM " -o route show default" );
	std::string strExpected;
	std::istringstream in( strRoute.substr( 0, strRoute.find( '\n' ) ) );
	for ( std::string word; in >> word; )
	{
		if ( word == "dev" )
		{
			in >> strExpected;
			break;
		}
	}
	EXPECT_EQ( szInterface, strExpected ) << strRoute;
}

TEST_F( LocalAddressesTest, InitMatchesHostnameAddresses )
{
	InitLocalAddresses();
	// These must stop the test, because the lines below index with count - 1.
	ASSERT_GE( GetIPv4AddressCount(), 1 );
	ASSERT_GE( GetIPv6AddressCount(), 1 );
	EXPECT_EQ( AddressText( GetIPv4ThisBox( GetIPv4AddressCount() - 1 ) ), "127.0.0.1" );
	EXPECT_EQ( AddressText( GetIPv6ThisBox( GetIPv6AddressCount() - 1 ) ), "::1" );
	EXPECT_EQ( GetLocalAddressCount(), GetIPv4AddressCount() + GetIPv6AddressCount() );

	// Sets are compared because the two sources may list the addresses in different orders.
	std::set< std::string > setOurs;
	for ( int i = 0; i < GetLocalAddressCount(); ++i )
	{
		const CIPAddress addr = GetLocalAddress( i );
		EXPECT_EQ( addr.GetType(), i < GetIPv4AddressCount() ? k_EIPTypeV4 : k_EIPTypeV6 );
		EXPECT_TRUE( BIsLocalAddress( addr ) );
		if ( !addr.BIsLoopback() )
			setOurs.insert( AddressText( addr ) );
		if ( addr.GetType() == k_EIPTypeV4 )
		{
			EXPECT_TRUE( BIsInLocalSubnet( addr ) ) << AddressText( addr );
		}
	}
	std::set< std::string > setHostname;
	std::istringstream in( RunCommand( "hostname -I" ) );
	for ( std::string word; in >> word; )
		setHostname.insert( word );
	EXPECT_EQ( setOurs, setHostname );

	// Every subnet is an aligned block list of the interfaces' ranges, loopback's among them.
	CUtlVector< CNetMask > vecSubnets;
	GetLocalSubnets( vecSubnets );
	bool bHasLoopbackNet = false;
	for ( const CNetMask &subnet : vecSubnets )
	{
		char sz[ 64 ];
		subnet.ToString( sz, sizeof( sz ) );
		bHasLoopbackNet |= strcmp( sz, "127.0.0.0/8" ) == 0;
	}
	EXPECT_TRUE( bHasLoopbackNet );
	// Both addresses are from blocks reserved for documentation, which no real interface should
	// carry.
	EXPECT_FALSE( BIsLocalAddress( ParsedAddress( "198.51.100.254" ) ) );
	EXPECT_FALSE( BIsLocalAddress( ParsedAddress( "2001:db8::fe" ) ) );

	// Running it again starts over.
	const int cBefore = GetLocalAddressCount();
	// Lists that weren't cleared would come out twice as long.
	InitLocalAddresses();
	EXPECT_EQ( GetLocalAddressCount(), cBefore );
}

// Before InitLocalAddresses only loopback addresses are local.
TEST_F( LocalAddressesTest, EmptyListsAndAccessors )
{
	EXPECT_EQ( GetLocalAddressCount(), 0 );
	EXPECT_TRUE( BIsLocalAddress( ParsedAddress( "127.0.0.9" ) ) );
	EXPECT_TRUE( BIsLocalAddress( ParsedAddress( "::1" ) ) );
	// The mapped form counts as loopback too, unlike the mapped ordinary address further down.
	EXPECT_TRUE( BIsLocalAddress( ParsedAddress( "::ffff:127.0.0.1" ) ) );
	EXPECT_FALSE( BIsLocalAddress( ParsedAddress( "10.0.0.1" ) ) );
	// BIsInLocalSubnet has no shortcut for loopback; it knows only the collected ranges, and there
	// are none yet.
	EXPECT_FALSE( BIsInLocalSubnet( ParsedAddress( "127.0.0.1" ) ) );
	{
		// Lives in its own block so that the capture at the end of the test starts from zero.
		CAssertCapture asserts;
		EXPECT_EQ( AddressText( GetLocalAddress( 0 ) ), "0.0.0.0" );
		EXPECT_EQ( AddressText( GetIPv4ThisBox( 0 ) ), "0.0.0.0" );
		EXPECT_EQ( AddressText( GetIPv6ThisBox( 0 ) ), "0.0.0.0" );
		// Each condition is expected once because GetLocalAddress reads the lists directly and
		// doesn't go through the two accessors per family, whose asserts would otherwise count
		// twice.
		EXPECT_EQ( asserts.CountOf( "0 != ( g_vecIPv4ThisBox.Count() + g_vecIPv6ThisBox.Count() )" ), 1 );
		EXPECT_EQ( asserts.CountOf( "0 != g_vecIPv4ThisBox.Count()" ), 1 );
		EXPECT_EQ( asserts.CountOf( "0 != g_vecIPv6ThisBox.Count()" ), 1 );
	}

	g_vecIPv4ThisBox.Append( ParsedAddress( "192.0.2.5" ) );
	g_vecIPv6ThisBox.Append( ParsedAddress( "2001:db8::5" ) );
	// With one IPv4 address, index 1 is already the first IPv6 one.
	EXPECT_EQ( AddressText( GetLocalAddress( 1 ) ), "2001:db8::5" );
	EXPECT_TRUE( BIsLocalAddress( ParsedAddress( "192.0.2.5" ) ) );
	EXPECT_TRUE( BIsLocalAddress( ParsedAddress( "2001:db8::5" ) ) );
	EXPECT_FALSE( BIsLocalAddress( ParsedAddress( "::ffff:192.0.2.5" ) ) ) << "compared in its own family only";
	CAssertCapture asserts;
	// Index 1 equals the count, the first position past the end.
	EXPECT_EQ( AddressText( GetIPv4ThisBox( 1 ) ), "0.0.0.0" );
	EXPECT_EQ( asserts.CountOf( "iIP < g_vecIPv4ThisBox.Count()" ), 1 );
}

TEST_F( LocalAddressesTest, PublicAndPrivateAddresses )
{
	EXPECT_FALSE( BHasPrivateIPThisBox() );
	SetDefaultPublicAndPrivateIPThisBox();
	EXPECT_EQ( AddressText( GetPublicIPThisBox() ), "0.0.0.0" ) << "nothing to take without IPv4 addresses";

	g_vecIPv4ThisBox.Append( ParsedAddress( "192.0.2.5" ) );
	g_vecIPv4ThisBox.Append( ParsedAddress( "192.0.2.6" ) );
	// Set before the defaults are applied, to show that they fill only the public address and
	// leave this one alone.
	SetPrivateIPThisBox( ParsedAddress( "10.0.0.8" ) );
	SetDefaultPublicAndPrivateIPThisBox();
	EXPECT_EQ( AddressText( GetPublicIPThisBox() ), "192.0.2.5" );
	EXPECT_EQ( AddressText( GetPrivateIPThisBox() ), "10.0.0.8" );
	EXPECT_TRUE( BHasPrivateIPThisBox() );

	CAssertCapture asserts;
	SetPublicIPThisBox( ParsedAddress( "192.0.2.5" ) );
	EXPECT_EQ( asserts.Count(), 0 );
	// The change trips the assert, yet the new address is stored, as the check after it shows.
	SetPublicIPThisBox( ParsedAddress( "192.0.2.6" ) );
	EXPECT_EQ( asserts.CountOf( "!g_unPublicIPThisBox.HasIP() || unIP == g_unPublicIPThisBox" ), 1 );
	EXPECT_EQ( AddressText( GetPublicIPThisBox() ), "192.0.2.6" );
	SetPrivateIPThisBox( ParsedAddress( "10.0.0.9" ) );
	EXPECT_EQ( asserts.CountOf( "!g_unPrivateIPThisBox.HasIP() || unIP == g_unPrivateIPThisBox" ), 1 );
}

TEST_F( LocalAddressesTest, HostName )
{
	const std::string strHostname = Trimmed( RunCommand( "hostname" ) );
	ASSERT_FALSE( strHostname.empty() );
	char szName[ 256 ];
	GetHostNameThisBox( szName, sizeof( szName ), false );
	EXPECT_EQ( szName, strHostname );
	GetHostNameThisBox( szName, sizeof( szName ), true );
	EXPECT_EQ( szName, strHostname ) << "no table, so the system's name";

	// The table's name for the public address comes first when asked for.
	CUtlVector< NamedAddressEntry_t > table;
	NamedAddressEntry_t entry = {};
	Q_strncpy( entry.m_szName, "front-door", sizeof( entry.m_szName ) );
	entry.m_Address = ParsedAddress( "192.0.2.44" );
	table.Append( entry );
	g_pNamedAddressTable = &table;
	// The table is searched by the public address, so the name is found only once this matches the
	// entry.
	SetPublicIPThisBox( ParsedAddress( "192.0.2.44" ) );
	GetHostNameThisBox( szName, sizeof( szName ), true );
	EXPECT_STREQ( szName, "front-door" );
	GetHostNameThisBox( szName, sizeof( szName ), false );
	EXPECT_EQ( szName, strHostname );

	// A buffer too short for the name: the first local address instead, or nothing without one.
	const int cchShort = int( strHostname.size() );
	g_vecIPv4ThisBox.Append( ParsedAddress( "192.0.2.5" ) );
	// The buffer has room for the name but not for its terminator, so gethostname can't deliver it
	// whole and the address text is used, cut to fit. With a host name of five letters the result
	// is "192.".
	GetHostNameThisBox( szName, cchShort, false );
	EXPECT_EQ( std::string( szName ), std::string( "192.0.2.5" ).substr( 0, size_t( cchShort - 1 ) ) );
	g_vecIPv4ThisBox.RemoveAll();
	CAssertCapture asserts;
	// With no address left either, the call asserts and leaves an empty string.
	GetHostNameThisBox( szName, cchShort, false );
	EXPECT_STREQ( szName, "" );
	EXPECT_EQ( asserts.CountOf( "g_vecIPv4ThisBox.Count() > 0" ), 1 );
}

TEST_F( LocalAddressesTest, NamedAddresses )
{
	// Takes the place of real name lookups and counts them, so the test can tell a table hit from
	// a lookup.
	CFakeResolver resolver; // knows no names
	CUtlVector< NamedAddressEntry_t > table;
	// "gateway" has its IPv6 row first, so a lookup with flag 0 has to pass over it and go on to
	// the IPv4 row.
	const struct
	{
		const char *pszName;
		const char *pszAddr;
	} rows[] = { { "gateway", "2001:db8::1" }, { "gateway", "192.0.2.1" }, { "mirror", "198.51.100.9" } };
	for ( const auto &row : rows )
	{
		NamedAddressEntry_t entry = {};
		Q_strncpy( entry.m_szName, row.pszName, sizeof( entry.m_szName ) );
		entry.m_Address = ParsedAddress( row.pszAddr );
		table.Append( entry );
	}
	EXPECT_EQ( AddressText( ResolveNamedAddress( "gateway", 0 ) ), "0.0.0.0" ) << "no table yet: the name is looked up";
	EXPECT_EQ( resolver.CallCount(), 1 );

	g_pNamedAddressTable = &table;
	EXPECT_EQ( AddressText( ResolveNamedAddress( "gateway", 0 ) ), "192.0.2.1" );
	EXPECT_EQ( AddressText( ResolveNamedAddress( "gateway", 2 ) ), "2001:db8::1" );
	// An IPv4 row matches whatever the flag is.
	EXPECT_EQ( AddressText( ResolveNamedAddress( "mirror", 4 ) ), "198.51.100.9" );
	// Not in the table, but numeric, so it is parsed without a lookup; the port is dropped.
	EXPECT_EQ( AddressText( ResolveNamedAddress( "10.9.8.7:80", 0 ) ), "10.9.8.7" );
	// Still the one call from before the table was set.
	EXPECT_EQ( resolver.CallCount(), 1 );
	ASSERT_NE( FindNamedAddressEntry( ParsedAddress( "198.51.100.9" ) ), nullptr );
	EXPECT_STREQ( FindNamedAddressEntry( ParsedAddress( "198.51.100.9" ) )->m_szName, "mirror" );
	EXPECT_EQ( FindNamedAddressEntry( ParsedAddress( "198.51.100.10" ) ), nullptr );
}

TEST_F( LocalAddressesTest, FormatListenAddress )
{
	struct Case
	{
		const char *pszName;
		CIPAndPort addr;
		const char *pszHostname;
		int eFormat;
		const char *pszExpected;
		int cAsserts;
	};
	const Case cases[] = {
		{ "numeric", ParsedEndpoint( "192.0.2.5:8080" ), "box.example", 0, "192.0.2.5:8080", 0 },
		{ "numeric, default port", ParsedEndpoint( "192.0.2.5:27015" ), "box.example", 0, "192.0.2.5", 0 },
		{ "numeric IPv6", ParsedEndpoint( "[2001:db8::5]:8080" ), "box.example", 0, "[2001:db8::5]:8080", 0 },
		{ "numeric IPv6, default port", ParsedEndpoint( "[2001:db8::5]:27015" ), "", 0, "2001:db8::5", 0 },
		{ "numeric without an address", ParsedEndpoint( "0.0.0.0:8080" ), "box.example", 0, "0.0.0.0:8080", 1 },
		{ "2 with an address", ParsedEndpoint( "192.0.2.5:8080" ), "box.example", 2, "192.0.2.5:8080", 0 },
		{ "2 without one", ParsedEndpoint( "0.0.0.0:8080" ), "box.example", 2, "box.example:8080", 0 },
		{ "3 with a name", ParsedEndpoint( "192.0.2.5:8080" ), "box.example", 3, "box.example:8080", 0 },
		{ "3 without one", ParsedEndpoint( "192.0.2.5:27015" ), "", 3, "192.0.2.5", 0 },
		{ "3 with a null name", ParsedEndpoint( "192.0.2.5:8080" ), nullptr, 3, "192.0.2.5:8080", 0 },
		{ "other, default port", ParsedEndpoint( "192.0.2.5:27015" ), "box.example", 1, "box.example", 0 },
		{ "other", ParsedEndpoint( "192.0.2.5:8080" ), "box.example", 9, "box.example:8080", 0 },
		{ "other without a name", ParsedEndpoint( "192.0.2.5:8080" ), "", 9, ":8080", 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CAssertCapture asserts;
		// The old content shows that the result replaces the string and isn't appended to it.
		CUtlString str( "stale" );
		EXPECT_TRUE( BFormatListenAddress( &str, c.addr, c.pszHostname, c.eFormat, 27015 ) );
		EXPECT_STREQ( str.Get(), c.pszExpected );
		EXPECT_EQ( asserts.Count(), c.cAsserts ) << asserts.All();
	}
	CUtlString str( "stale" );
	// Port 0 is refused before anything is written, so the old text must survive.
	EXPECT_FALSE( BFormatListenAddress( &str, ParsedEndpoint( "192.0.2.5:0" ), "box.example", 0, 27015 ) );
	EXPECT_STREQ( str.Get(), "stale" );
	EXPECT_FALSE( BFormatListenAddress( nullptr, ParsedEndpoint( "192.0.2.5:80" ), "box.example", 0, 27015 ) );
}

TEST_F( LocalAddressesTest, ValidateReportsTheGlobals )
{
	// Each list gets an entry so that it has memory to find among the claims.
	g_vecIPv4ThisBox.Append( ParsedAddress( "192.0.2.5" ) );
	g_vecIPv6ThisBox.Append( ParsedAddress( "2001:db8::5" ) );
	g_LocalSubnetsThisBox.m_vecIPFilterRanges.Append( { { 1, 2 } } );
	CClaimRecorder claims;
	ValidateGlobals_NetMisc( claims.Validator() );
	// The path starts with the third argument of Push, not with its first, "NetMisc globals".
	EXPECT_EQ( claims.PathOf( g_vecIPv4ThisBox.Base() ), "ValidateGlobals_NetMisc/g_vecIPv4ThisBox/m_Memory" );
	EXPECT_EQ( claims.PathOf( g_vecIPv6ThisBox.Base() ), "ValidateGlobals_NetMisc/g_vecIPv6ThisBox/m_Memory" );
	EXPECT_EQ( claims.PathOf( g_LocalSubnetsThisBox.m_vecIPFilterRanges.Base() ),
		"ValidateGlobals_NetMisc/g_LocalSubnetsThisBox/m_vecIPFilterRanges/m_Memory" );
}

} // namespace
