/*
 * Checks that CNetMask gives the right first address, last address and prefix length however it is
 * set, and that refused input leaves the default mask, apart from the netmask setters, which keep
 * the old one on a wrong address type. The later tests cover how address families found for a host
 * are added up and compared. Most cases sit in tables, with asserts captured so that their number
 * can be checked too.
 */
#include <string>

#include <gtest/gtest.h>

#include "raro1/ipaddress.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"

namespace
{
std::string MaskText( const CNetMask &mask )
{
	char sz[ 80 ];
	mask.ToString( sz, sizeof( sz ) );
	return sz;
}

bool IsInvalidSubnet( const CNetMask &mask )
{
	return mask.m_BaseIP.GetType() == k_EIPTypeV4 && mask.m_BaseIP.m_unIPv4 == 0 && mask.m_LastIP.GetType() == k_EIPTypeV4 &&
		mask.m_LastIP.m_unIPv4 == 0 && mask.m_unNetworkBits == 0;
}
} // namespace

TEST( NetMask, FromString )
{
	struct Case
	{
		const char *pszText;
		bool bOk;
		const char *pszBase;
		const char *pszLast;
		uint32_t unBits;
	};
	// The lengths 33 and 129 are one past the limit of each family. The /61 row ends inside a
	// byte: the fourth group keeps 13 bits, so it runs from 0 to 7.
	const Case cases[] = {
		{ "192.168.1.77/24", true, "192.168.1.0", "192.168.1.255", 24 },
		{ "192.168.1.77", true, "192.168.1.77", "192.168.1.77", 32 },
		{ "10.1.2.3:80/8", true, "10.0.0.0", "10.255.255.255", 8 }, // a port is ignored
		{ "10.1.2.3/0", true, "0.0.0.0", "255.255.255.255", 0 },
		{ "10.1.2.3/32", true, "10.1.2.3", "10.1.2.3", 32 },
		{ "10.1.2.3/33", false, nullptr, nullptr, 0 },
		{ "2001:db8:1:2::9/64", true, "2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff", 64 },
		{ "2001:db8::9/61", true, "2001:db8::", "2001:db8:0:7:ffff:ffff:ffff:ffff", 61 },
		{ "2001:db8::/0", true, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0 },
		{ "fe80::1", true, "fe80::1", "fe80::1", 128 },
		{ "2001:db8::/129", false, nullptr, nullptr, 0 },
		{ "/24", false, nullptr, nullptr, 0 },
		{ "10.0.0.0/", false, nullptr, nullptr, 0 },
		{ "nonsense/8", false, nullptr, nullptr, 0 },
		{ "", false, nullptr, nullptr, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		CNetMask mask;
		// A value that no row expects, so a refused text has to reset the mask rather than leave
		// it untouched.
		mask.m_unNetworkBits = 5;
		ASSERT_EQ( mask.BSetFromString( c.pszText ), c.bOk );
		if ( !c.bOk )
		{
			EXPECT_TRUE( IsInvalidSubnet( mask ) );
			continue;
		}
		EXPECT_EQ( AddressText( mask.m_BaseIP ), c.pszBase );
		EXPECT_EQ( AddressText( mask.m_LastIP ), c.pszLast );
		EXPECT_EQ( mask.m_unNetworkBits, c.unBits );
	}
	CNetMask mask;
	EXPECT_FALSE( mask.BSetFromString( nullptr ) );
	// Only the first 127 characters are read.
	const std::string strLong = "10.0.0.0/8" + std::string( 200, ' ' );
	// The text is 210 characters long, but the address and the length stand at its start, so
	// cutting it removes only spaces.
	EXPECT_TRUE( mask.BSetFromString( strLong.c_str() ) );
	EXPECT_EQ( mask.m_unNetworkBits, 8u );
}

TEST( NetMask, FromAddressAndNetmasks )
{
	// A single address.
	CNetMask single( ParsedAddress( "10.0.0.7" ) );
	EXPECT_EQ( MaskText( single ), "10.0.0.7/32" );
	EXPECT_EQ( MaskText( CNetMask( ParsedAddress( "::5" ) ) ), "::5/128" );
	// Neither IPv4 nor IPv6, so the constructor must leave the default mask.
	CIPAddress loopbackType;
	loopbackType.m_usType = k_EIPTypeLoopback;
	EXPECT_TRUE( IsInvalidSubnet( CNetMask( loopbackType ) ) );

	// The family's own prefix length; a mapped address counts as IPv4.
	EXPECT_EQ( MaskText( CNetMask( ParsedAddress( "::ffff:10.9.8.7" ), 16, 64 ) ), "10.9.0.0/16" );
	EXPECT_EQ( MaskText( CNetMask( ParsedAddress( "2001:db8:1:2:3::" ), 16, 48 ) ), "2001:db8:1::/48" );

	// IPv4 netmask.
	CNetMask mask;
	mask.SetFromIPv4AndNetmask( ParsedAddress( "172.16.5.4" ), 0xFFFFF000 );
	EXPECT_EQ( MaskText( mask ), "172.16.0.0/20" );
	EXPECT_EQ( AddressText( mask.m_LastIP ), "172.16.15.255" );
	EXPECT_EQ( mask.GetNetmaskIPv4(), 0xFFFFF000u );
	// The prefix is the base address as a number with the first part on top: 172 is 0xAC and 16 is
	// 0x10.
	EXPECT_EQ( mask.GetNetworkPrefix(), 0xAC100000u );
	mask.SetFromIPv4AndNetmask( ParsedAddress( "::1" ), 0xFF000000 );
	EXPECT_EQ( MaskText( mask ), "172.16.0.0/20" ) << "no effect for IPv6";
	{
		CAssertCapture asserts;
		// The wrong address type is refused with one assert, where the plain setter above returns
		// silently.
		EXPECT_FALSE( mask.BSetFromIPv4AndNetmask( ParsedAddress( "::1" ), 0xFF000000 ) );
		EXPECT_EQ( asserts.CountOf( "baseIP.GetType() == k_EIPTypeV4" ), 1 );
	}
	// With netmask 0 the inverse has all 32 bits set, so the prefix length is 32 - 32 = 0.
	EXPECT_TRUE( mask.BSetFromIPv4AndNetmask( ParsedAddress( "10.1.2.3" ), 0 ) );
	EXPECT_EQ( MaskText( mask ), "0.0.0.0/0" );
	EXPECT_EQ( mask.GetNetmaskIPv4(), 0u );

	// IPv6 netmask: the leading one bits, counting stops inside the first byte that is not 0xFF.
	const uint8_t rgubMask[ 16 ] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF };
	// Six full bytes and four bits of 0xF0 make 6 x 8 + 4 = 52; the 0xFF after them is not
	// counted. The fourth group keeps its top 4 bits, so ef12 becomes e000.
	EXPECT_TRUE( mask.BSetFromIPv6AndNetmask( ParsedAddress( "2001:db8:abcd:ef12::1" ), rgubMask ) );
	EXPECT_EQ( MaskText( mask ), "2001:db8:abcd:e000::/52" );
	EXPECT_EQ( AddressText( mask.m_LastIP ), "2001:db8:abcd:efff:ffff:ffff:ffff:ffff" );
	CAssertCapture asserts;
	EXPECT_FALSE( mask.BSetFromIPv6AndNetmask( ParsedAddress( "10.0.0.1" ), rgubMask ) );
	EXPECT_EQ( asserts.CountOf( "baseIP.GetType() == k_EIPTypeV6" ), 1 );
}

TEST( NetMask, AddressAndBitsKeepsScopeAndRejectsOtherTypes )
{
	CIPAddress adr = ParsedAddress( "fe80::1:2" );
	adr.m_unIPv6Scope = 4;
	CNetMask mask;
	// A prefix of 112 leaves the last two bytes free, so only the final group changes, from 2 to
	// ffff. The scope is no part of the masked bits and must reach both ends.
	ASSERT_TRUE( mask.BSetFromAddressAndBits( adr, 112 ) );
	EXPECT_EQ( mask.m_BaseIP.m_unIPv6Scope, 4u );
	EXPECT_EQ( mask.m_LastIP.m_unIPv6Scope, 4u );
	EXPECT_EQ( AddressText( mask.m_LastIP ), "fe80::1:ffff" );

	CIPAddress broadcastType;
	broadcastType.m_usType = k_EIPTypeBroadcast;
	// The mask still holds the fe80 range from above, so this also checks that a refusal clears
	// the earlier value.
	EXPECT_FALSE( mask.BSetFromAddressAndBits( broadcastType, 8 ) );
	EXPECT_TRUE( IsInvalidSubnet( mask ) );
	EXPECT_FALSE( mask.BSetFromAddressAndBits( ParsedAddress( "10.0.0.1" ), 33 ) );
	EXPECT_TRUE( IsInvalidSubnet( mask ) );
}

TEST( HostIPFamilies, AddIPFamily )
{
	struct Case
	{
		EHostIPFamilies eBefore;
		uint16_t usType;
		EHostIPFamilies eAfter;
		int cAsserts;
	};
	// The first known family replaces Unknown or DNSFailed, a second, different one makes
	// DualStack, and adding the same family again changes nothing. An address type that is neither
	// IPv4 nor IPv6, or a state outside the enum such as 5, asserts once and returns the state
	// unchanged.
	const Case cases[] = {
		{ k_EHostIPFamiliesUnknown, k_EIPTypeV4, k_EHostIPFamiliesIPv4Only, 0 },
		{ k_EHostIPFamiliesIPv4Only, k_EIPTypeV4, k_EHostIPFamiliesIPv4Only, 0 },
		{ k_EHostIPFamiliesDNSFailed, k_EIPTypeV4, k_EHostIPFamiliesIPv4Only, 0 },
		{ k_EHostIPFamiliesIPv6Only, k_EIPTypeV4, k_EHostIPFamiliesDualStack, 0 },
		{ k_EHostIPFamiliesDualStack, k_EIPTypeV4, k_EHostIPFamiliesDualStack, 0 },
		{ k_EHostIPFamiliesUnknown, k_EIPTypeV6, k_EHostIPFamiliesIPv6Only, 0 },
		{ k_EHostIPFamiliesIPv6Only, k_EIPTypeV6, k_EHostIPFamiliesIPv6Only, 0 },
		{ k_EHostIPFamiliesDNSFailed, k_EIPTypeV6, k_EHostIPFamiliesIPv6Only, 0 },
		{ k_EHostIPFamiliesIPv4Only, k_EIPTypeV6, k_EHostIPFamiliesDualStack, 0 },
		{ k_EHostIPFamiliesDualStack, k_EIPTypeV6, k_EHostIPFamiliesDualStack, 0 },
		{ k_EHostIPFamiliesIPv4Only, k_EIPTypeLoopback, k_EHostIPFamiliesIPv4Only, 1 },
		{ EHostIPFamilies( 5 ), k_EIPTypeV4, EHostIPFamilies( 5 ), 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.eBefore << " + type " << c.usType );
		CAssertCapture asserts;
		EXPECT_EQ( AddIPFamily( c.eBefore, c.usType ), c.eAfter );
		EXPECT_EQ( asserts.Count(), c.cAsserts );
	}
}

TEST( HostIPFamilies, Overlap )
{
	struct Case
	{
		EHostIPFamilies eServer;
		EHostIPFamilies eClient;
		bool bDefault;
		bool bOverlap;
	};
	// When both sides are known, the answer depends only on a shared family; those rows pass the
	// opposite as default, so returning the default would fail them. When either side is Unknown
	// or DNSFailed, the default is the answer.
	const Case cases[] = {
		{ k_EHostIPFamiliesIPv6Only, k_EHostIPFamiliesIPv4Only, true, false },
		{ k_EHostIPFamiliesIPv6Only, k_EHostIPFamiliesDualStack, false, true },
		{ k_EHostIPFamiliesIPv4Only, k_EHostIPFamiliesIPv4Only, false, true },
		{ k_EHostIPFamiliesIPv4Only, k_EHostIPFamiliesIPv6Only, true, false },
		{ k_EHostIPFamiliesDualStack, k_EHostIPFamiliesIPv6Only, false, true },
		{ k_EHostIPFamiliesIPv4Only, k_EHostIPFamiliesDNSFailed, true, true },
		{ k_EHostIPFamiliesIPv4Only, k_EHostIPFamiliesDNSFailed, false, false },
		{ k_EHostIPFamiliesDualStack, k_EHostIPFamiliesUnknown, false, false },
		{ k_EHostIPFamiliesUnknown, k_EHostIPFamiliesIPv4Only, true, true },
		{ k_EHostIPFamiliesDNSFailed, k_EHostIPFamiliesIPv4Only, false, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.eServer << " / " << c.eClient << " default " << c.bDefault );
		EXPECT_EQ( BIPFamiliesOverlap( c.eServer, c.eClient, c.bDefault ), c.bOverlap );
	}
	CAssertCapture asserts;
	// A server value outside the enum gives false even with a default of true, and the assert text
	// names the value.
	EXPECT_FALSE( BIPFamiliesOverlap( EHostIPFamilies( 9 ), k_EHostIPFamiliesIPv4Only, true ) );
	EXPECT_EQ( asserts.CountOf( "BIPFamiliesOverlap - unknown eServerFamilies value 9" ), 1 );
}
