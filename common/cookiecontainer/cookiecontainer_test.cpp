/*
 * Feeds "Set-Cookie" values to the jar and checks the answer, the number of cookies kept, the key
 * they lie under and the header built back. The table tests make a new jar for each row, so a
 * row's count shows that row alone. The other tests share the fixture's jar and build on what
 * earlier lines stored, so the order of their statements matters. The clock is pinned, which makes
 * expiry times exact numbers.
 */
#include "common/cookiecontainer/cookiecontainer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "rtime.h"

namespace
{

// Far above the floor of 10 that expiry times are raised to, so a small negative max-age still
// gives a real past second: -5 becomes 1699999995.
constexpr uint32_t k_rtNow = 1700000000;

// Googletest makes a new fixture object for each test, so m_jar starts empty. The clock is set
// through a static call and would outlive the fixture, hence the reset in TearDown.
class CookieContainerTest : public testing::Test
{
protected:
	void SetUp() override { CRTime::SetRTime32TimeCurForTesting( k_rtNow ); }
	void TearDown() override { CRTime::SetRTime32TimeCurForTesting( 0 ); }

	// Asks as an HTTP request, so HttpOnly cookies are included. The text is copied into a
	// std::string before the temporary CUtlString goes away. Building drops expired cookies it
	// meets, so a call here can lower the jar's count.
	std::string Header( const char *pchHost, const char *pchPath = "/", bool bSecure = false )
	{
		return m_jar.BuildCookieHeader( pchHost, pchPath, bSecure, true ).Get();
	}

	CCookieContainer m_jar;
};

TEST_F( CookieContainerTest, DomainAttributeDecidesTheKeyOrRefusesTheCookie )
{
	struct Case
	{
		const char *pchHost;
		const char *pchValue;
		bool bStored;
		const char *pchKey;
	};
	// A parent domain may be one label up only: for "w.x.y" and ".x.y" the first dot is at 1 and 5
	// - 4 = 1, but for "v.w.x.y" it is at 1 while 7 - 4 = 3. A domain longer than the host is
	// searched for the host after one of its dots, which lets "x.y" name ".w.x.y". A lone "y" has
	// too few labels. Of two valid domain attributes the last one counts.
	const Case rgCases[] = {
		{ "w.x.y", "a=1; domain=x.y", true, ".x.y" },
		{ "w.x.y", "a=1; Domain=.X.Y", true, ".x.y" },
		{ "w.x.y", "a=1; domain=y", false, nullptr },
		{ "v.w.x.y", "a=1; domain=x.y", false, nullptr },
		{ "x.y", "a=1; domain=w.x.y", true, ".w.x.y" },
		{ "w.x.y", "a=1; domain=w.x.y", true, ".w.x.y" },
		{ "w.x.y", "a=1; domain=other.y", false, nullptr },
		{ "w.x.y", "a=1; domain=x.y; domain=w.x.y", true, ".w.x.y" },
		{ "w.x.y", "a=1", true, "w.x.y" },
		{ "localhost", "a=1", false, nullptr },
	};
	for ( const Case &c : rgCases )
	{
		SCOPED_TRACE( std::string( c.pchHost ) + " " + c.pchValue );
		CCookieContainer jar;
		EXPECT_EQ( jar.SetCookieFromHeader( c.pchHost, "/", c.pchValue, false ), c.bStored );
		EXPECT_EQ( jar.CountForTesting(), c.bStored ? 1 : 0 );
		if ( c.pchKey )
		{
			const CUtlVector< CCookieContainer::CCookieInfo > *pVec = jar.CookiesForKeyForTesting( c.pchKey );
			// Must be an ASSERT: the next line reads through the pointer. A failure ends the whole
			// test, so later rows do not run.
			ASSERT_NE( pVec, nullptr );
			// The map finds keys without regard to case, but this comparison is exact, so it is
			// what proves that ".X.Y" was stored in lower case.
			EXPECT_STREQ( ( *pVec )[ 0 ].m_strDomain.Get(), c.pchKey );
		}
	}
}

// The list is libpsl's own (built in, or the system's newer file): no network is asked.
TEST_F( CookieContainerTest, PublicSuffixesAreNoCookieDomainsExceptForThemselves )
{
	struct Case
	{
		const char *pchHost;
		const char *pchValue;
		const char *pchKey; // null: refused
	};
	// "com" already fails for having one label; "co.uk" passes the label rules and is refused by
	// the list, after lower-casing. The kawasaki.jp rows cover a wildcard rule of the list and its
	// exception: each name directly under kawasaki.jp is a suffix, but city.kawasaki.jp is not.
	const Case rgCases[] = {
		{ "www.example.co.uk", "a=1; domain=co.uk", nullptr },
		{ "example.co.uk", "a=1; Domain=.CO.UK", nullptr },
		{ "www.example.co.uk", "a=1; domain=example.co.uk", ".example.co.uk" },
		{ "shop.example.com", "a=1; domain=com", nullptr },
		{ "www.example.com", "a=1; domain=example.com", ".example.com" },
		// Suffixes that companies run for their users count as well.
		{ "user.github.io", "a=1; domain=github.io", nullptr },
		{ "www.user.github.io", "a=1; domain=user.github.io", ".user.github.io" },
		{ "shop.b.kawasaki.jp", "a=1; domain=b.kawasaki.jp", nullptr },
		{ "www.city.kawasaki.jp", "a=1; domain=city.kawasaki.jp", ".city.kawasaki.jp" },
		// The suffix's own host may name itself: the cookie stays host-only.
		{ "co.uk", "a=1; domain=co.uk", "co.uk" },
		{ "GitHub.io", "a=1; domain=.github.io", "GitHub.io" },
	};
	for ( const Case &c : rgCases )
	{
		SCOPED_TRACE( std::string( c.pchHost ) + " " + c.pchValue );
		CCookieContainer jar;
		EXPECT_EQ( jar.SetCookieFromHeader( c.pchHost, "/", c.pchValue, false ), c.pchKey != nullptr );
		EXPECT_EQ( jar.CountForTesting(), c.pchKey ? 1 : 0 );
		if ( c.pchKey )
		{
			const CUtlVector< CCookieContainer::CCookieInfo > *pVec = jar.CookiesForKeyForTesting( c.pchKey );
			ASSERT_NE( pVec, nullptr );
			// A key without a leading "." is a host-only cookie. It keeps the host's own spelling,
			// so "GitHub.io" is expected here and not the lower-case attribute.
			EXPECT_STREQ( ( *pVec )[ 0 ].m_strDomain.Get(), c.pchKey );
		}
	}

	// A suffix's host-only cookie goes nowhere below it.
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "co.uk", "/", "a=1; domain=co.uk", false ) );
	// For "example.co.uk" the jar looks under "example.co.uk", ".example.co.uk" and ".co.uk",
	// never under the bare "co.uk" where this cookie lies.
	EXPECT_EQ( Header( "co.uk" ), "a=1" );
	EXPECT_EQ( Header( "example.co.uk" ), "" );
}

// One trailing dot names the same host, so it neither hides a public suffix nor keys a cookie apart;
// an address has no parent domain, so its cookies go back to that address alone.
TEST_F( CookieContainerTest, TrailingDotsAndAddressesKeepCookiesWithTheirHost )
{
	struct Send
	{
		const char *pchHost;
		const char *pchHeader;
	};
	struct Case
	{
		const char *pchHost;
		const char *pchValue;
		bool bStored;
		std::vector< Send > vecSends;
	};
	// Only one trailing dot is dropped, so "co.uk.." still ends in a dot and is refused, as is a
	// domain with a port. "10.1.257" reads as an address because the last number fills the
	// remaining bytes: 257 is 1 x 256 + 1, so it is 10.1.1.1. "x.10.1.1.1" is not numeric and
	// counts as a name; its cookie lies under ".10.1.1.1", a key the address itself never looks
	// up.
	const Case rgCases[] = {
		{ "evil.co.uk.", "a=1; Domain=co.uk.", false, { { "bank.co.uk.", "" }, { "bank.co.uk", "" } } },
		{ "evil.co.uk", "a=1; Domain=co.uk.", false, { { "bank.co.uk", "" } } },
		{ "evil.co.uk.", "a=1; Domain=.co.uk", false, { { "bank.co.uk.", "" } } },
		{ "evil.co.uk..", "a=1; Domain=co.uk..", false, { { "bank.co.uk..", "" } } },
		{ "evil.co.uk:443", "a=1; Domain=co.uk:443", false, { { "bank.co.uk:443", "" } } },
		{ "co.uk.", "a=1; Domain=co.uk.", true, { { "co.uk", "a=1" }, { "bank.co.uk.", "" } } },
		{ "localhost.", "a=1", false, { { "localhost.", "" } } },
		{ "www.example.com.", "a=1; Domain=example.com.", true,
			{ { "shop.example.com", "a=1" }, { "shop.example.com.", "a=1" }, { "example.com.", "a=1" }, { "example.org", "" } } },
		{ "www.example.com", "a=1; Domain=example.com", true, { { "shop.example.com.", "a=1" } } },
		{ "www.example.com.", "a=1", true, { { "www.example.com", "a=1" }, { "www.example.com.", "a=1" }, { "shop.example.com.", "" } } },
		{ "10.1.1.1", "a=1; Domain=1.1.1", false, { { "20.1.1.1", "" } } },
		{ "10.1.1.1.", "a=1; Domain=1.1.1", false, { { "20.1.1.1", "" } } },
		{ "10.1.1.1:8080", "a=1; Domain=1.1.1:8080", false, { { "20.1.1.1:8080", "" } } },
		{ "10.1.257", "a=1; Domain=1.257", false, { { "20.1.257", "" } } },
		{ "[::ffff:10.1.1.1]", "a=1; Domain=1.1.1]", false, { { "[::ffff:20.1.1.1]", "" } } },
		{ "10.1.1.1", "a=1", true, { { "10.1.1.1", "a=1" }, { "20.1.1.1", "" }, { "x.10.1.1.1", "" } } },
		{ "10.1.1.1", "a=1; Domain=10.1.1.1", true, { { "10.1.1.1", "a=1" }, { "x.10.1.1.1", "" } } },
		{ "x.10.1.1.1", "a=1; Domain=10.1.1.1", true, { { "y.10.1.1.1", "a=1" }, { "10.1.1.1", "" } } },
		// Names that begin with numbers are names.
		{ "10.0.0.1.nip.example", "a=1; Domain=0.0.1.nip.example", true, { { "20.0.0.1.nip.example", "a=1" } } },
	};
	for ( const Case &c : rgCases )
	{
		SCOPED_TRACE( std::string( c.pchHost ) + " " + c.pchValue );
		CCookieContainer jar;
		EXPECT_EQ( jar.SetCookieFromHeader( c.pchHost, "/", c.pchValue, false ), c.bStored );
		EXPECT_EQ( jar.CountForTesting(), c.bStored ? 1 : 0 );
		// Refused rows are sent too and must give an empty header. No row sets an expiry, so
		// building changes nothing in the jar and the sends do not affect each other.
		for ( const Send &send : c.vecSends )
			EXPECT_EQ( std::string( jar.BuildCookieHeader( send.pchHost, "/", false, true ).Get() ), send.pchHeader ) << "to " << send.pchHost;
	}
}

TEST_F( CookieContainerTest, HostOnlyCookieGoesBackToThatHostOnly )
{
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "w.x.y", "/", "a=1", false ) );
	EXPECT_EQ( Header( "w.x.y" ), "a=1" );
	EXPECT_EQ( Header( "W.X.Y" ), "a=1" );
	EXPECT_EQ( Header( "v.w.x.y" ), "" );
	EXPECT_EQ( Header( "x.y" ), "" );

	ASSERT_TRUE( m_jar.SetCookieFromHeader( "w.x.y", "/", "d=2; domain=x.y", false ) );
	// Storing reaches one label up, but sending reaches any depth: the keys tried for "a.b.x.y"
	// include ".b.x.y" and ".x.y". The bare "x.y" finds the cookie because its own name with a "."
	// in front is tried as well.
	EXPECT_EQ( Header( "a.b.x.y" ), "d=2" );
	EXPECT_EQ( Header( "x.y" ), "d=2" );
	EXPECT_EQ( Header( "x.yy" ), "" );
}

TEST_F( CookieContainerTest, CookiesGoOutLastStoredFirstAndReplacementMovesToTheEnd )
{
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "a=1", false ) );
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "b=2", false ) );
	EXPECT_EQ( Header( "h.x.y" ), "b=2;a=1" );

	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", " a = 3 ; version=1; comment=x", false ) );
	EXPECT_EQ( m_jar.CountForTesting(), 2 );
	// The replaced cookie is removed and the new one appended, so the vector holds b, a; the
	// header is built from the end backwards.
	EXPECT_EQ( Header( "h.x.y" ), "a=3;b=2" );

	// Same name on another path is another cookie; the path limits where it is sent.
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "a=4; path=/Docs", false ) );
	EXPECT_EQ( m_jar.CountForTesting(), 3 );
	// Paths are compared as a caseless prefix, so "/Docs" covers "/docs/x". Both cookies named a
	// are sent.
	EXPECT_EQ( Header( "h.x.y", "/docs/x" ), "a=4;a=3;b=2" );
	EXPECT_EQ( Header( "h.x.y", "/other" ), "a=3;b=2" );
}

TEST_F( CookieContainerTest, RequestPathIsTheDefaultPath )
{
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/app", "a=1", false ) );
	// Two defaults meet here: an empty request path becomes "/", and so does an empty path
	// attribute.
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "", "b=1; path=", false ) );
	EXPECT_STREQ( ( *m_jar.CookiesForKeyForTesting( "h.x.y" ) )[ 0 ].m_strPath.Get(), "/app" );
	EXPECT_STREQ( ( *m_jar.CookiesForKeyForTesting( "h.x.y" ) )[ 1 ].m_strPath.Get(), "/" );
	EXPECT_EQ( Header( "h.x.y", "/" ), "b=1" );
	EXPECT_EQ( Header( "h.x.y", "/app/page" ), "b=1;a=1" );
}

TEST_F( CookieContainerTest, ExpiryFromMaxAgeAndExpires )
{
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "now=1; max-age=0", false ) );
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "later=1; max-age=100", false ) );
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "dated=1; expires=Wed, 01 Jan 2070 00:00:00 GMT", false ) );
	// A reference into the jar: the deletions further down free this vector with its last cookie,
	// so vec must not be used after them.
	const CUtlVector< CCookieContainer::CCookieInfo > &vec = *m_jar.CookiesForKeyForTesting( "h.x.y" );
	EXPECT_EQ( vec[ 0 ].m_rtExpiry, k_rtNow );
	EXPECT_EQ( vec[ 1 ].m_rtExpiry, k_rtNow + 100 );
	// 2070 is 3155760000 seconds, past the signed 32-bit range but within the unsigned one, so the
	// date is kept without clamping.
	EXPECT_EQ( vec[ 2 ].m_rtExpiry, CRTime::RTime32FromHTTPDateString( "Wed, 01 Jan 2070 00:00:00 GMT" ) );
	// A cookie expires only when its time is less than now, so max-age=0 still goes out within the
	// same second.
	EXPECT_EQ( Header( "h.x.y" ), "dated=1;later=1;now=1" );

	// One second on, the max-age=0 cookie is gone and is dropped from the jar while building.
	CRTime::SetRTime32TimeCurForTesting( k_rtNow + 1 );
	EXPECT_EQ( Header( "h.x.y" ), "dated=1;later=1" );
	EXPECT_EQ( m_jar.CountForTesting(), 2 );

	// A negative max-age or an unreadable date deletes; the last deletion removes the key too.
	EXPECT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "later=x; max-age=-5", false ) );
	// The expiry is raised to at least 10 because 0 would mean a session cookie; 10 is long past,
	// so the stored cookie is removed.
	EXPECT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "dated=x; expires=not a date", false ) );
	EXPECT_EQ( m_jar.CountForTesting(), 0 );
	EXPECT_EQ( m_jar.CookiesForKeyForTesting( "h.x.y" ), nullptr );
	// An expired cookie that replaces nothing is answered true and not stored.
	EXPECT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "gone=1; max-age=-1", false ) );
	EXPECT_EQ( m_jar.CountForTesting(), 0 );
}

TEST_F( CookieContainerTest, SecureAndHTTPOnlyLimitWhereCookiesGo )
{
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "s=1; Secure", true ) );
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "o=1; HttpOnly", false ) );
	EXPECT_EQ( Header( "h.x.y", "/", false ), "o=1" );
	EXPECT_EQ( Header( "h.x.y", "/", true ), "o=1;s=1" );
	// The last argument says this is no HTTP request, which holds back the HttpOnly cookie.
	EXPECT_EQ( std::string( m_jar.BuildCookieHeader( "h.x.y", "/", true, false ).Get() ), "s=1" );

	// A secure cookie offered over plain http neither lands nor replaces the stored one.
	EXPECT_FALSE( m_jar.SetCookieFromHeader( "h.x.y", "/", "s=evil; secure", false ) );
	// The secure check comes before the search for a cookie to replace, so a refused value leaves
	// the stored one untouched.
	EXPECT_EQ( Header( "h.x.y", "/", true ), "o=1;s=1" );
}

TEST_F( CookieContainerTest, MalformedValues )
{
	CAssertCapture asserts;
	EXPECT_FALSE( m_jar.SetCookieFromHeader( "h.x.y", "/", "", false ) );
	EXPECT_FALSE( m_jar.SetCookieFromHeader( "h.x.y", "/", ";;", false ) );
	// One and not two: the empty value returns before it is split, while ";;" is split and yields
	// no pieces.
	EXPECT_EQ( asserts.CountOf( "Unexpected result from Q_SplitString()" ), 1 );
	EXPECT_EQ( m_jar.CountForTesting(), 0 );

	// Blanks form one piece without "=", which trims to nothing and matches no option. Parsing
	// goes on after the assertion and keeps a cookie with empty name and value, hence the header
	// "=".
	EXPECT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "   ", false ) );
	EXPECT_EQ( asserts.CountOf( "Unsupported cookie option" ), 1 );
	EXPECT_EQ( Header( "h.x.y" ), "=" );
}

TEST_F( CookieContainerTest, RemoveAllLeavesAUsableEmptyJar )
{
	// The two cookies lie under different keys, ".x.y" and "h.x.y", so RemoveAll has more than one
	// vector to free.
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "a=1; domain=x.y", false ) );
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "b=1", false ) );
	m_jar.RemoveAll();
	EXPECT_EQ( m_jar.CountForTesting(), 0 );
	EXPECT_EQ( Header( "h.x.y" ), "" );
	ASSERT_TRUE( m_jar.SetCookieFromHeader( "h.x.y", "/", "c=1", false ) );
	EXPECT_EQ( Header( "h.x.y" ), "c=1" );
	EXPECT_TRUE( m_jar.BEnabled() );
}

} // namespace
