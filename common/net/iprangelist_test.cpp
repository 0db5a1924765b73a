/*
 * Exercises CIPRangeList the way its owners use it: entries go in through AddRange and AddSubnet,
 * Finalize sorts and merges, and the result is read back as number pairs or as one line of block
 * text. Expected entry indexes are therefore positions after sorting, not the order of adding.
 * Fixed tables cover the edges of merging, lookup and block cutting, and a run against python3
 * covers ranges nobody picked by hand.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/iprangelist.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/ipaddresstext.h"

namespace
{
void AddRange( CIPRangeList &list, uint32_t unFirst, uint32_t unLast )
{
	// The outer braces build the entry and the inner ones its range.
	list.m_vecIPFilterRanges.Append( { { unFirst, unLast } } );
}

// Returns void because ASSERT_TRUE needs it. A text that fails to parse ends this helper only; the
// calling test runs on without the subnet.
void AddSubnet( CIPRangeList &list, const char *pszText )
{
	CNetMask subnet;
	ASSERT_TRUE( subnet.BSetFromString( pszText ) ) << pszText;
	list.m_vecIPFilterRangesV6.Append( { subnet } );
}

// Turns the entries into standard pairs, which EXPECT_EQ can compare and print; IPV4Range_t
// declares no comparison.
std::vector< std::pair< uint32_t, uint32_t > > Ranges( const CIPRangeList &list )
{
	std::vector< std::pair< uint32_t, uint32_t > > ranges;
	for ( const auto &entry : list.m_vecIPFilterRanges )
		ranges.emplace_back( entry.m_Range.m_unFirst, entry.m_Range.m_unLast );
	return ranges;
}

// Joins the blocks with single spaces in the order GetSubnets gives them, so one string comparison
// checks content and order. An empty list gives an empty string.
std::string Subnets( const CIPRangeList &list )
{
	CUtlVector< CNetMask > vec;
	list.GetSubnets( vec );
	std::string text;
	for ( const CNetMask &subnet : vec )
	{
		char sz[ 80 ];
		subnet.ToString( sz, sizeof( sz ) );
		text += text.empty() ? "" : " ";
		text += sz;
	}
	return text;
}

using RangeVector = std::vector< std::pair< uint32_t, uint32_t > >;
} // namespace

TEST( IPRangeList, FinalizeSortsAndMerges )
{
	struct Case
	{
		const char *pszName;
		RangeVector input;
		RangeVector merged;
	};
	// In the chain row the input sorts to 10-20, 15-52, 50-60, 70-70. 15 lies within 20, so the
	// end grows to 52; 50 lies within 52, so it grows to 60; 70 is past 61 and stays apart. The
	// row covering the whole address space would fail if adjacency were tested with a 32-bit last
	// + 1, which wraps to 0.
	const Case cases[] = {
		{ "adjacent ranges merge", { { 10, 20 }, { 21, 30 } }, { { 10, 30 } } },
		{ "a gap keeps them apart", { { 10, 20 }, { 22, 30 } }, { { 10, 20 }, { 22, 30 } } },
		{ "a contained range disappears", { { 10, 40 }, { 15, 20 } }, { { 10, 40 } } },
		{ "unsorted input, a chain of overlaps", { { 50, 60 }, { 10, 20 }, { 15, 52 }, { 70, 70 } }, { { 10, 60 }, { 70, 70 } } },
		{ "duplicates", { { 5, 5 }, { 5, 5 }, { 5, 5 } }, { { 5, 5 } } },
		// The end of the address space still absorbs what starts inside it.
		{ "a range up to the last address", { { 0, 0xFFFFFFFF }, { 5, 10 } }, { { 0, 0xFFFFFFFF } } },
		{ "adjacent at the top", { { 0xFFFFFF00, 0xFFFFFFFE }, { 0xFFFFFFFF, 0xFFFFFFFF } }, { { 0xFFFFFF00, 0xFFFFFFFF } } },
		{ "empty", {}, {} },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CIPRangeList list;
		for ( const auto &range : c.input )
			AddRange( list, range.first, range.second );
		list.Finalize();
		EXPECT_EQ( Ranges( list ), c.merged );
	}

	// Subnets are sorted but never merged.
	CIPRangeList list;
	// The /32 contains both /48 blocks, yet all three must survive; they are added out of order to
	// show the sort.
	AddSubnet( list, "2001:db8:2::/48" );
	AddSubnet( list, "2001:db8::/32" );
	AddSubnet( list, "2001:db8:1::/48" );
	list.Finalize();
	EXPECT_EQ( Subnets( list ), "2001:db8::/32 2001:db8:1::/48 2001:db8:2::/48" );
}

TEST( IPRangeList, FindEntry )
{
	CIPRangeList list;
	AddRange( list, 0x0A000000, 0x0AFFFFFF );  // 10.0.0.0/8
	AddRange( list, 0xC0000200, 0xC00002FF );  // 192.0.2.0/24
	AddRange( list, 0xC6336400, 0xC63364FF );  // 198.51.100.0/24
	AddSubnet( list, "2001:db8::/32" );
	AddSubnet( list, "::ffff:203.0.113.0/120" ); // an IPv4 block written as mapped IPv6
	list.Finalize();

	struct Case
	{
		const char *pszAddr;
		int iEntry;
		EIPType eKind;
	};
	const Case cases[] = {
		{ "10.0.0.0", 0, k_EIPTypeV4 },
		{ "10.255.255.255", 0, k_EIPTypeV4 },
		{ "11.0.0.0", -1, k_EIPTypeV4 },
		{ "9.255.255.255", -1, k_EIPTypeV4 },
		{ "192.0.2.77", 1, k_EIPTypeV4 },
		{ "198.51.100.255", 2, k_EIPTypeV4 },
		{ "198.51.101.0", -1, k_EIPTypeV4 },
		{ "::ffff:192.0.2.5", 1, k_EIPTypeV4 }, // mapped, found in an IPv4 range
		// The subnets sort by bytes: the mapped block (::ffff:...) comes first.
		{ "203.0.113.9", 0, k_EIPTypeV6 }, // IPv4, found in a mapped subnet
		{ "::ffff:203.0.113.9", 0, k_EIPTypeV6 },
		{ "203.0.114.0", -1, k_EIPTypeV4 },
		{ "2001:db8:ffff::1", 1, k_EIPTypeV6 },
		{ "2001:db9::", -1, k_EIPTypeV4 },
		{ "0.0.0.0", -1, k_EIPTypeV4 },
		{ "::", -1, k_EIPTypeV4 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszAddr );
		const IPRangeListFind_t found = list.FindEntry( ParsedAddress( c.pszAddr ) );
		EXPECT_EQ( found.m_iEntry, c.iEntry );
		EXPECT_EQ( found.m_eKind, c.eKind );
		EXPECT_EQ( list.BContains( ParsedAddress( c.pszAddr ) ), c.iEntry >= 0 );
	}

	// With the type field overwritten, the address belongs to neither family and has to be a miss.
	CIPAddress invalidType;
	invalidType.m_usType = k_EIPTypeInvalid;
	EXPECT_FALSE( list.BContains( invalidType ) );

	// An empty list finds nothing and has no blocks.
	CIPRangeList empty;
	empty.Finalize();
	EXPECT_FALSE( empty.BContains( ParsedAddress( "10.0.0.1" ) ) );
	EXPECT_EQ( Subnets( empty ), "" );
}

TEST( IPRangeList, GetSubnets )
{
	struct Case
	{
		uint32_t unFirst, unLast;
		const char *pszBlocks;
	};
	// In the second row .1 is odd and fits only a /32, .2 starts an aligned pair, .4 could start a
	// block of four but that would run past .6, so it gives a /31, and .6 is left alone. The rows
	// ending at 0xFFFFFFFF check that cutting stops there and doesn't wrap round to 0.
	const Case cases[] = {
		{ 0xC0000200, 0xC00002FF, "192.0.2.0/24" },
		{ 0xC0000201, 0xC0000206, "192.0.2.1/32 192.0.2.2/31 192.0.2.4/31 192.0.2.6/32" },
		{ 0, 0xFFFFFFFF, "0.0.0.0/0" },
		{ 0xFFFFFFFF, 0xFFFFFFFF, "255.255.255.255/32" },
		{ 0x80000000, 0xFFFFFFFF, "128.0.0.0/1" },
		{ 0, 0, "0.0.0.0/32" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszBlocks );
		CIPRangeList list;
		AddRange( list, c.unFirst, c.unLast );
		list.Finalize();
		EXPECT_EQ( Subnets( list ), c.pszBlocks );
	}
	// IPv4 blocks first, then the subnets unchanged.
	CIPRangeList list;
	// The subnet is added first to show that the output order doesn't follow the order of adding.
	AddSubnet( list, "2001:db8::/32" );
	AddRange( list, 0x0A000000, 0x0A000001 );
	list.Finalize();
	EXPECT_EQ( Subnets( list ), "10.0.0.0/31 2001:db8::/32" );
}

// python3's summarize_address_range is the reference for the blocks of random ranges.
TEST( IPRangeList, SubnetsAgreeWithPython )
{
	const std::vector< std::string > lines =
		CommandOutputLines( "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/ipv4_summarize.py 500 424242" );
	// Without this check a script that failed to run would give no lines, and the loop would pass
	// having compared nothing.
	ASSERT_EQ( lines.size(), 500u );
	for ( const std::string &line : lines )
	{
		SCOPED_TRACE( line.substr( 0, 80 ) );
		std::istringstream in( line );
		std::string strFirst, strLast;
		in >> strFirst >> strLast;
		std::string strBlocks;
		std::getline( in, strBlocks );
		// getline starts at the space after the last address; it has to go because Subnets puts
		// none in front.
		strBlocks.erase( 0, strBlocks.find_first_not_of( ' ' ) );

		CIPRangeList list;
		AddRange( list, ParsedAddress( strFirst.c_str() ).m_unIPv4, ParsedAddress( strLast.c_str() ).m_unIPv4 );
		list.Finalize();
		EXPECT_EQ( Subnets( list ), strBlocks );
	}
}

TEST( IPRangeList, ValidateReportsBothVectors )
{
	CIPRangeList list;
	// Both vectors get an entry so that each has memory whose claim can be looked up.
	AddRange( list, 1, 2 );
	AddSubnet( list, "2001:db8::/32" );
	CClaimRecorder claims;
	list.Validate( claims.Validator(), "list" );
	EXPECT_EQ( claims.PathOf( list.m_vecIPFilterRanges.Base() ), "list/m_vecIPFilterRanges/m_Memory" );
	EXPECT_EQ( claims.PathOf( list.m_vecIPFilterRangesV6.Base() ), "list/m_vecIPFilterRangesV6/m_Memory" );
}
