/*
 * Checks host name resolution against a fake resolver and a fake clock, so that answers, ports and
 * the exact number of resolver calls can be compared. The fixture empties the cache, installs the
 * clock and registers the known names before a test runs. The cache test plays tables of steps in
 * order on one shared cache, so a step's expected call count depends on the steps before it. The
 * other tests cover resolver hints, output arguments, text parsing, list results and the reverse
 * look-up. The last one goes without the fixture and asks the system for localhost.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/hostresolve.h"
#include "common/net/testsupport/fakeresolver.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// Current time of the fake clock in seconds. FakeNow takes no argument, so the value lives here,
// and a test moves time by adding to it.
int64_t s_nFakeNow = 1000000;

int64_t FakeNow()
{
	return s_nFakeNow;
}

// Every test starts with an empty cache, a fake clock and a fake resolver that knows a few names.
class HostResolveTest : public testing::Test
{
protected:
	void SetUp() override
	{
		// The cache is reached through free functions and outlives the fixture object. Entries
		// left by an earlier test would answer here and spoil the call counts.
		ResetHostNameCacheForTesting();
		s_nFakeNow = 1000000;
		SetHostNameCacheClockForTesting( FakeNow );
		m_Resolver.Answer( "alpha", { "192.0.2.10" } );
		m_Resolver.Answer( "v4host", { "192.0.2.20" } );
		m_Resolver.Answer( "v6host", { "2001:db8::20" } );
		// The one name here with two answers. IPv4 comes first, and tests that take only the first
		// answer rely on that order.
		m_Resolver.Answer( "two", { "192.0.2.1", "2001:db8::2" } );
		m_Resolver.Answer( "1.2.3.4.example.com", { "198.51.100.7" } );
		// Nine names are one more than the cache has slots, enough to force an entry to be
		// overwritten.
		for ( int i = 1; i <= 9; ++i )
			m_Resolver.Answer( "n" + std::to_string( i ), { "203.0.113." + std::to_string( i ) } );
		m_Resolver.Answer( "old", { "192.0.2.30" } );
		// "old" refuses only AF_INET6, so a second attempt with AF_INET can succeed. "v4family"
		// below refuses AF_INET itself, where no further attempt follows.
		m_Resolver.Fail( "old", AF_INET6, EAI_FAMILY );
		m_Resolver.Answer( "v4family", { "192.0.2.31" } );
		m_Resolver.Fail( "v4family", AF_INET, EAI_FAMILY );
	}
	void TearDown() override
	{
		SetHostNameCacheClockForTesting( nullptr );
		ResetHostNameCacheForTesting();
	}

	CFakeResolver m_Resolver;
};
} // namespace

namespace
{
// One lookup with its expected outcome. cCalls is cumulative within a scenario: a count equal to
// the previous step's means that the resolver was not asked.
struct CacheStep
{
	int nAdvance;
	const char *pszHost;
	int eFlag;
	bool bOk;
	const char *pszAddr;
	uint16_t usPort;
	int cCalls;
};
using CacheSteps = std::vector< CacheStep >;

// Index 0 is a filler so that index i belongs to name "n" plus i. CacheStep keeps raw pointers,
// and string literals stay valid for the whole run, which temporary std::string values would not.
const char *const k_rgpszNames[] = { "", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9" };
const char *const k_rgpszNameAddresses[] = { "", "203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.5",
	"203.0.113.6", "203.0.113.7", "203.0.113.8", "203.0.113.9" };

// Names iFirst to iLast, each resolved (not cached) with flag 2; the call count rises from cCallsBefore.
CacheSteps NewNames( int iFirst, int iLast, int cCallsBefore )
{
	CacheSteps steps;
	// NewNames( 1, 7, 2 ) expects counts 3 to 9: for i = 7 the sum is 2 + 7 - 1 + 1 = 9.
	for ( int i = iFirst; i <= iLast; ++i )
		steps.push_back( { 0, k_rgpszNames[ i ], 2, true, k_rgpszNameAddresses[ i ], 0, cCallsBefore + i - iFirst + 1 } );
	return steps;
}

// Concatenates the parts in the order given, so that generated runs from NewNames can stand
// between hand-written steps.
CacheSteps Join( std::initializer_list< CacheSteps > parts )
{
	CacheSteps steps;
	for ( const CacheSteps &part : parts )
		steps.insert( steps.end(), part.begin(), part.end() );
	return steps;
}

// Sequences of BSetFromHostString calls: the result, the address, the port and the running count of
// resolver calls after each step (the clock moves by nAdvance seconds before the step).
TEST_F( HostResolveTest, SetFromHostStringThroughTheCache )
{
	struct Scenario
	{
		const char *pszName;
		CacheSteps steps;
	};
	// In the second scenario alpha is resolved at second 0, answered from the cache at second 4
	// and resolved again at second 5, so an entry exactly 5 seconds old no longer counts. In the
	// ninth-name scenario n2 is still cached at 9 calls, while n1 was overwritten and costs the
	// tenth. "old" with flag 4 takes two calls in a single step because of the retry.
	const Scenario scenarios[] = {
		// Afterwards all eight slots are still free for names: the first name survives seven more.
		{ "a numeric host never reaches the resolver or the cache",
			Join( { { { 0, "10.1.2.3:8080", 2, true, "10.1.2.3", 8080, 0 }, { 0, "[2001:db8::5]:443", 2, true, "2001:db8::5", 443, 0 } },
				NewNames( 1, 8, 0 ), { { 0, "n1", 2, true, "203.0.113.1", 0, 8 } } } ) },
		// Slot 0 keeps the stale entry; six more names fill slots 2 to 7, the seventh overwrites slot
		// 0, and the fresh entry in slot 1 still answers.
		{ "flag 2 twice within 5 s resolves once; after 5 s again, into a new slot",
			Join( { { { 0, "alpha", 2, true, "192.0.2.10", 0, 1 }, { 4, "ALPHA:99", 2, true, "192.0.2.10", 99, 1 },
						{ 1, "alpha", 2, true, "192.0.2.10", 0, 2 } },
				NewNames( 1, 7, 2 ), { { 0, "alpha", 2, true, "192.0.2.10", 0, 9 } } } ) },
		{ "an IPv4 entry is not used for flag 4; an IPv6 entry is used for flag 1",
			{ { 0, "v4host", 2, true, "192.0.2.20", 0, 1 }, { 0, "v4host", 4, false, "0.0.0.0", 0, 2 },
				{ 0, "v4host", 0, true, "192.0.2.20", 0, 2 }, { 0, "v6host", 4, true, "2001:db8::20", 0, 3 },
				{ 0, "v6host", 1, true, "2001:db8::20", 0, 3 }, { 0, "v6host", 0, false, "0.0.0.0", 0, 4 } } },
		{ "the ninth name lands in slot 0",
			Join( { NewNames( 1, 9, 0 ), { { 0, "n2", 2, true, "203.0.113.2", 0, 9 }, { 0, "n1", 2, true, "203.0.113.1", 0, 10 } } } ) },
		{ "EAI_FAMILY for AF_INET6 is retried once with AF_INET, for AF_INET it fails",
			{ { 0, "old", 4, true, "192.0.2.30", 0, 2 }, { 0, "v4family", 0, false, "0.0.0.0", 0, 3 } } },
		{ "names the resolver does not know fail and are not cached",
			{ { 0, "unknown-name", 2, false, "0.0.0.0", 0, 1 }, { 0, "unknown-name", 2, false, "0.0.0.0", 0, 2 },
				{ 0, "", 2, false, "0.0.0.0", 0, 2 } } },
	};
	for ( const Scenario &scenario : scenarios )
	{
		SCOPED_TRACE( scenario.pszName );
		// Scenarios share the fixture, so cache and call count must restart for each. The clock is
		// not set back; only the time that passes within a scenario matters.
		ResetHostNameCacheForTesting();
		m_Resolver.ClearCalls();
		int iStep = 0;
		for ( const CacheStep &step : scenario.steps )
		{
			SCOPED_TRACE( testing::Message() << "step " << iStep++ << ": " << step.pszHost << " flag " << step.eFlag );
			s_nFakeNow += step.nAdvance;
			CIPAndPort addr;
			// A port that no step expects. It shows that the call writes the port even when the
			// text has none or the lookup fails: both must leave 0, not 12345.
			addr.m_usPort = 12345;
			EXPECT_EQ( addr.BSetFromHostString( step.pszHost, step.eFlag, &addr.m_usPort ), step.bOk );
			EXPECT_EQ( AddressText( addr ), step.pszAddr );
			EXPECT_EQ( addr.m_usPort, step.usPort );
			EXPECT_EQ( addr.m_unIPv6Scope, 0u );
			EXPECT_EQ( m_Resolver.CallCount(), step.cCalls );
		}
	}
}

// The lookup flag chooses the hints; socket type and protocol stay open.
TEST_F( HostResolveTest, HintsOfEachLookupFlag )
{
	struct Case
	{
		int eFlag;
		int nFlags;
		int nFamily;
		int cAsserts;
	};
	// Flag 7 stands for any value outside 0 to 4: it asserts once, yet the resolver is still
	// asked, with no flags and family 0.
	const Case cases[] = {
		{ 0, 0, AF_INET, 0 },
		{ 1, AI_V4MAPPED | AI_ADDRCONFIG, AF_INET6, 0 },
		{ 2, AI_ADDRCONFIG, AF_UNSPEC, 0 },
		{ 3, AI_V4MAPPED | AI_ALL, AF_UNSPEC, 0 },
		{ 4, 0, AF_INET6, 0 },
		{ 7, 0, 0, 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.eFlag );
		// The cache is not reset between rows although they all look up "two". One call per row is
		// still expected, so BResolveHostString itself must not answer from the cache.
		m_Resolver.ClearCalls();
		// Created per row, so an assert raised by one flag is not counted for the next.
		CAssertCapture asserts;
		CIPAddress addr;
		BResolveHostString( "two", c.eFlag, nullptr, &addr );
		EXPECT_EQ( asserts.CountOf( "BResolveHostString - unexpected DNS lookup flag '7'" ), c.cAsserts );
		const std::vector< CFakeResolver::Call_t > calls = m_Resolver.Calls();
		// Must be fatal, because the lines below index the first call.
		ASSERT_EQ( calls.size(), 1u );
		EXPECT_EQ( calls[ 0 ].nFlags, c.nFlags );
		EXPECT_EQ( calls[ 0 ].nFamily, c.nFamily );
		EXPECT_EQ( calls[ 0 ].nSockType, 0 );
		EXPECT_EQ( calls[ 0 ].nProtocol, 0 );
	}

	// The retry after EAI_FAMILY asks for IPv4 without flags.
	m_Resolver.ClearCalls();
	CIPAddress addr;
	// Flag 1 asks for AF_INET6, which "old" refuses with EAI_FAMILY; call 0 is that refusal and
	// call 1 the retry.
	EXPECT_TRUE( BResolveHostString( "old", 1, nullptr, &addr ) );
	const std::vector< CFakeResolver::Call_t > calls = m_Resolver.Calls();
	ASSERT_EQ( calls.size(), 2u );
	EXPECT_EQ( calls[ 1 ].nFamily, AF_INET );
	EXPECT_EQ( calls[ 1 ].nFlags, 0 );
}

TEST_F( HostResolveTest, ResolveHostStringOutputs )
{
	// Every answer in order, appended after what the vector held.
	CUtlVector< CIPAndPort > vec;
	// An element already in the vector, so that a call which cleared or overwrote the output would
	// show up in the count of 3.
	vec.Append( CIPAndPort() );
	EXPECT_TRUE( BResolveHostString( "two", 2, &vec, nullptr ) );
	ASSERT_EQ( vec.Count(), 3 );
	EXPECT_EQ( EndpointText( vec[ 1 ] ), "192.0.2.1:0" );
	EXPECT_EQ( EndpointText( vec[ 2 ] ), "[2001:db8::2]:0" );

	// The first answer only; a CIPAddress output leaves the port of the object alone.
	CIPAndPort single;
	single.m_usPort = 77;
	// The cast gives the null vector an element type. The object is then filled as a CIPAddress,
	// which has no port, so 77 has to survive.
	EXPECT_TRUE( BResolveHostString( "two", 2, static_cast< CUtlVector< CIPAddress > * >( nullptr ), &single ) );
	EXPECT_EQ( EndpointText( single ), "192.0.2.1:77" );

	CAssertCapture asserts;
	EXPECT_FALSE( BResolveHostString( "two", 2, static_cast< CUtlVector< CIPAddress > * >( nullptr ), nullptr ) );
	EXPECT_EQ( asserts.CountOf( "pvecAddressesOut != nullptr || pSingleOutput != nullptr" ), 1 );
	EXPECT_FALSE( BResolveHostString( "", 2, &vec, nullptr ) );
	EXPECT_FALSE( BResolveHostString( "nobody", 2, &vec, nullptr ) );
	// Still the count from the first call: neither the empty nor the unknown name may append
	// anything.
	EXPECT_EQ( vec.Count(), 3 );
}

TEST_F( HostResolveTest, MainThreadCallIsAnnounced )
{
	const char *pszMessage = "about to perform blocking dns call from the main thread.  consider refactoring.\n";
	{
		// The inner scope ends this capture before the next one begins, so the message from the
		// main thread cannot be counted for the worker.
		CSpewCapture spew;
		CIPAddress addr;
		EXPECT_TRUE( BResolveHostString( "alpha", 2, nullptr, &addr ) );
		EXPECT_EQ( spew.Count( pszMessage ), 1 );
	}
	CSpewCapture spew;
	bool bOk = false;
	std::thread worker( [ &bOk ] {
		CIPAddress addr;
		bOk = BResolveHostString( "alpha", 2, nullptr, &addr );
	} );
	// The join comes before bOk and the spew count are read. It makes the worker's write visible
	// here, so a plain bool is enough.
	worker.join();
	EXPECT_TRUE( bOk );
	EXPECT_EQ( spew.Count( pszMessage ), 0 );
}

// Host text that only starts like an address, names over 255 characters and ports that are not
// decimal numbers up to 65535.
TEST_F( HostResolveTest, HostTextIsReadWhole )
{
	// 255 characters is the longest accepted name, 256 the shortest rejected one.
	const std::string strName255( 255, 'a' );
	const std::string strName256( 256, 'a' );
	m_Resolver.Answer( strName255, { "192.0.2.55" } );
	// The same text as strName255. A lookup that cut the long name to 255 characters would find
	// this answer and succeed, where the table expects failure without a call.
	m_Resolver.Answer( strName256.substr( 0, 255 ), { "192.0.2.55" } );
	m_Resolver.Answer( "10.1.2.3", { "192.0.2.99" } );

	struct Case
	{
		std::string strHost;
		bool bOk;
		const char *pszAddr;
		uint16_t usPort;
		int cCalls;
	};
	const Case cases[] = {
		{ "1.2.3.4.example.com", true, "198.51.100.7", 0, 1 },
		{ "1.2.3.4.example.com:81", true, "198.51.100.7", 81, 1 },
		{ "10.1.2.3:8080", true, "10.1.2.3", 8080, 0 },
		{ "10.1.2.3:8080x", false, "0.0.0.0", 0, 0 },
		{ strName255, true, "192.0.2.55", 0, 1 },
		{ strName255 + ":443", true, "192.0.2.55", 443, 1 },
		{ strName256, false, "0.0.0.0", 0, 0 },
		{ std::string( 300, 'a' ) + ":80", false, "0.0.0.0", 0, 0 },
		{ "alpha:70000", false, "0.0.0.0", 0, 0 },
		{ "alpha:65535", true, "192.0.2.10", 65535, 1 },
		{ "alpha:0", true, "192.0.2.10", 0, 1 },
		{ "alpha:", false, "0.0.0.0", 0, 0 },
		{ "alpha:+80", false, "0.0.0.0", 0, 0 },
		{ "alpha: 80", false, "0.0.0.0", 0, 0 },
		{ "alpha:80:90", false, "0.0.0.0", 0, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.strHost.substr( 0, 40 ) );
		// Several rows use alpha. Without the reset the later ones would be answered from the
		// cache and show 0 calls where 1 is expected.
		ResetHostNameCacheForTesting();
		m_Resolver.ClearCalls();
		CIPAndPort addr;
		EXPECT_EQ( addr.BSetFromHostString( c.strHost.c_str(), 2, &addr.m_usPort ), c.bOk );
		EXPECT_EQ( AddressText( addr ), c.pszAddr );
		EXPECT_EQ( addr.m_usPort, c.usPort );
		EXPECT_EQ( m_Resolver.CallCount(), c.cCalls );
		const std::vector< CFakeResolver::Call_t > calls = m_Resolver.Calls();
		if ( !calls.empty() )
		{
			// The resolver must get the name without its port: for "1.2.3.4.example.com:81" the
			// colon is at index 19, so 19 characters are expected.
			EXPECT_EQ( calls[ 0 ].strName.size(), c.strHost.find( ':' ) == std::string::npos ? c.strHost.size() : c.strHost.find( ':' ) );
		}

		// The list entry points read the text the same way.
		m_Resolver.ClearCalls();
		CUtlVector< CIPAndPort > vecWithPorts;
		EXPECT_EQ( ResolveHostStringToAddressesAndPorts( c.strHost.c_str(), 2, &vecWithPorts ), c.bOk );
		EXPECT_EQ( m_Resolver.CallCount(), c.cCalls );
		if ( c.bOk )
		{
			ASSERT_EQ( vecWithPorts.Count(), 1 );
			EXPECT_EQ( AddressText( vecWithPorts[ 0 ] ), c.pszAddr );
			EXPECT_EQ( vecWithPorts[ 0 ].m_usPort, c.usPort );
		}
	}

	// Without a place for the port, the port text is not read.
	CIPAddress addr;
	EXPECT_TRUE( addr.BSetFromHostString( "alpha:junk", 2, nullptr ) );
	EXPECT_EQ( AddressText( addr ), "192.0.2.10" );
	CUtlVector< CIPAddress > vec;
	EXPECT_TRUE( ResolveHostStringToAddresses( "1.2.3.4.example.com", 2, &vec ) );
	EXPECT_FALSE( ResolveHostStringToAddresses( strName256.c_str(), 2, &vec ) );
	// One element from the successful call; the rejected long name added none.
	ASSERT_EQ( vec.Count(), 1 );
	EXPECT_EQ( AddressText( vec[ 0 ] ), "198.51.100.7" );
}

TEST_F( HostResolveTest, ResolveToLists )
{
	CUtlVector< CIPAddress > vecAddresses;
	EXPECT_TRUE( ResolveHostStringToAddresses( "10.1.2.3:80", 2, &vecAddresses ) );
	EXPECT_TRUE( ResolveHostStringToAddresses( "[fe80::1%2]:80", 2, &vecAddresses ) );
	EXPECT_TRUE( ResolveHostStringToAddresses( "two:80", 2, &vecAddresses ) );
	EXPECT_FALSE( ResolveHostStringToAddresses( "nobody", 2, &vecAddresses ) );
	EXPECT_FALSE( ResolveHostStringToAddresses( "", 2, &vecAddresses ) );
	// One address from each numeric text and two from "two"; the two failing calls add nothing.
	ASSERT_EQ( vecAddresses.Count(), 4 );
	EXPECT_EQ( AddressText( vecAddresses[ 0 ] ), "10.1.2.3" );
	EXPECT_EQ( AddressText( vecAddresses[ 1 ] ), "fe80::1" );
	EXPECT_EQ( vecAddresses[ 1 ].m_unIPv6Scope, 2u );
	EXPECT_EQ( AddressText( vecAddresses[ 2 ] ), "192.0.2.1" );
	EXPECT_EQ( AddressText( vecAddresses[ 3 ] ), "2001:db8::2" );
	// Only "two" and "nobody" reach the resolver. Numeric texts and the empty one are settled
	// without it.
	EXPECT_EQ( m_Resolver.CallCount(), 2 );

	// The port goes to the answers of this call; what the caller had keeps its own port.
	CUtlVector< CIPAndPort > vecEndpoints;
	EXPECT_TRUE( ResolveHostStringToAddressesAndPorts( "10.1.2.3:80", 2, &vecEndpoints ) );
	EXPECT_TRUE( ResolveHostStringToAddressesAndPorts( "two:8443", 2, &vecEndpoints ) );
	EXPECT_TRUE( ResolveHostStringToAddressesAndPorts( "alpha", 2, &vecEndpoints ) );
	// One numeric endpoint, two answers for "two" and one for alpha, in the order of the calls.
	ASSERT_EQ( vecEndpoints.Count(), 4 );
	EXPECT_EQ( EndpointText( vecEndpoints[ 0 ] ), "10.1.2.3:80" );
	EXPECT_EQ( EndpointText( vecEndpoints[ 1 ] ), "192.0.2.1:8443" );
	EXPECT_EQ( EndpointText( vecEndpoints[ 2 ] ), "[2001:db8::2]:8443" );
	EXPECT_EQ( EndpointText( vecEndpoints[ 3 ] ), "192.0.2.10:0" );

	CAssertCapture asserts;
	EXPECT_FALSE( ResolveHostStringToAddresses( nullptr, 2, &vecAddresses ) );
	EXPECT_EQ( asserts.Count(), 1 );
}

// The reverse look-up asks in the address's own family with no flags, and a name that does not
// fit leaves an empty buffer rather than a cut one.
TEST_F( HostResolveTest, AddressToHostName )
{
	m_Resolver.AnswerReverse( "192.0.2.10", "alpha.example" );
	m_Resolver.AnswerReverse( "2001:db8::20", "v6host.example" );
	struct Case
	{
		const char *pchAddress;
		uint32_t cchRoom;
		bool bAnswered;
		const char *pchName;
		int nFamily;
	};
	const Case rgCases[] = {
		{ "192.0.2.10:8080", 64, true, "alpha.example", AF_INET },
		{ "[2001:db8::20]:443", 64, true, "v6host.example", AF_INET6 },
		{ "198.51.100.1", 64, true, "198.51.100.1", AF_INET },
		{ "192.0.2.10", 14, true, "alpha.example", AF_INET },
		{ "192.0.2.10", 13, false, "", AF_INET },
	};
	for ( const Case &c : rgCases )
	{
		SCOPED_TRACE( std::string( c.pchAddress ) + " in " + std::to_string( c.cchRoom ) );
		CIPAddress adr;
		uint16_t usPort;
		ASSERT_TRUE( adr.BSetFromString( c.pchAddress, &usPort ) );
		m_Resolver.ClearCalls();
		// Filled with 'x' so that an untouched buffer cannot pass for the expected empty string.
		// Its 64 characters cover the largest cchRoom in the table.
		std::string strName( 64, 'x' );
		EXPECT_EQ( BResolveAddressToHostName( adr, strName.data(), c.cchRoom ), c.bAnswered );
		EXPECT_STREQ( strName.c_str(), c.pchName );
		ASSERT_EQ( m_Resolver.CallCount(), 1 );
		EXPECT_EQ( m_Resolver.Calls()[ 0 ].nFamily, c.nFamily );
		EXPECT_EQ( m_Resolver.Calls()[ 0 ].nFlags, 0 );
	}
}

// The system's own resolver, through the hosts file.
TEST( HostResolveSystem, LocalhostIsLoopback )
{
	// There is no fixture here, so the test empties the shared cache itself, before and after.
	ResetHostNameCacheForTesting();
	CIPAndPort addr;
	ASSERT_TRUE( addr.BSetFromHostString( "localhost:8080", 0, &addr.m_usPort ) );
	EXPECT_EQ( AddressText( addr ), "127.0.0.1" );
	EXPECT_EQ( addr.m_usPort, 8080 );

	CUtlVector< CIPAddress > vec;
	ASSERT_TRUE( BResolveHostString( "localhost", 0, &vec, nullptr ) );
	ASSERT_GE( vec.Count(), 1 );
	// Flag 0 asks for AF_INET only, so ::1 cannot appear among the answers. The same address may
	// be listed more than once, hence at least one and not exactly one.
	for ( const CIPAddress &answer : vec )
		EXPECT_EQ( AddressText( answer ), "127.0.0.1" );
	ResetHostNameCacheForTesting();
}

} // namespace
