/*
 * Checks how addresses are sorted into the built-in ranges, the private 10 network and the union
 * of both with other private addresses. Addresses are given as text and turned into values by
 * ParsedAddress. Expected results depend on the constants in the network settings, so changing
 * those means changing the tables as well.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/net/netmisc.h"
#include "common/net/netsettings.h"
#include "raro1/testsupport/ipaddresstext.h"

TEST( AddressClasses, Table )
{
	struct Case
	{
		const char *pszAddr;
		bool bBuiltInRanges;
		bool bPrivate10;
		bool bBuiltInOrPrivate;
	};
	const Case cases[] = {
		{ "192.0.2.0", true, false, true },
		{ "192.0.2.255", true, false, true },
		{ "192.0.3.0", false, false, false },
		{ "198.51.100.77", true, false, true },
		{ "203.0.113.1", true, false, true },
		{ "233.252.0.9", true, false, true },
		{ "233.252.1.0", false, false, false },
		{ "10.0.0.0", false, true, true },
		{ "10.255.255.255", false, true, true },
		{ "11.0.0.0", false, false, false },
		{ "9.255.255.255", false, false, false },
		{ "192.168.4.4", false, false, true },
		{ "127.0.0.1", false, false, true },
		{ "8.8.4.4", false, false, false },
		// IPv6 is never in the IPv4 blocks; the 10 network test follows BIsPrivate for it.
		{ "fd00::1", false, true, false },
		{ "2001:db8::1", false, false, false },
		{ "::ffff:192.0.2.1", false, false, false },
		{ "::ffff:10.0.0.1", false, true, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszAddr );
		const CIPAddress addr = ParsedAddress( c.pszAddr );
		EXPECT_EQ( BIsInBuiltInIPRanges( addr ), c.bBuiltInRanges );
		EXPECT_EQ( BIsInPrivate10Network( addr ), c.bPrivate10 );
		EXPECT_EQ( BIsBuiltInOrPrivateAddress( addr ), c.bBuiltInOrPrivate );
	}
	CIPAddress loopbackType;
	loopbackType.m_usType = k_EIPTypeLoopback;
	// This type is neither IPv4 nor IPv6, so it passes the IPv6 refusal and is accepted through
	// BIsPrivate().
	EXPECT_TRUE( BIsBuiltInOrPrivateAddress( loopbackType ) );
}

TEST( AddressClasses, BuiltInAddresses )
{
	struct Case
	{
		const char *pszAddr;
		bool bA, bB;
	};
	// The mapped form of the first address must not match, since only the IPv4 type is compared.
	const Case cases[] = {
		{ "198.51.100.1", true, false },
		{ "198.51.100.2", false, true },
		{ "198.51.100.3", false, false },
		{ "::ffff:198.51.100.1", false, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszAddr );
		EXPECT_EQ( BIsBuiltInAddressA( ParsedAddress( c.pszAddr ) ), c.bA );
		EXPECT_EQ( BIsBuiltInAddressB( ParsedAddress( c.pszAddr ) ), c.bB );
	}
	const CIPAddress def = GetBuiltInDefaultAddress();
	char sz[ 32 ];
	def.ToString( sz, sizeof( sz ), nullptr );
	EXPECT_STREQ( sz, "203.0.113.1" );
}

// Every built-in block text is a valid IPv4 block (a typo would silently shrink the classes).
TEST( AddressClasses, SettingsParse )
{
	for ( const char *pszBlock : k_rgpszBuiltInIPRanges )
	{
		SCOPED_TRACE( pszBlock );
		CNetMask block;
		ASSERT_TRUE( block.BSetFromString( pszBlock ) );
		// An IPv6 block would parse as well but could never match, because the range test accepts
		// only IPv4 blocks.
		EXPECT_EQ( block.m_BaseIP.GetType(), k_EIPTypeV4 );
		EXPECT_TRUE( BIsInBuiltInIPRanges( block.m_BaseIP ) );
		// The last address must be inside too, which fails if the upper bound is made exclusive.
		EXPECT_TRUE( BIsInBuiltInIPRanges( block.m_LastIP ) );
	}
}
