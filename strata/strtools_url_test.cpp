#include "strata/strtools.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/hexbytes.h"
#include "raro1/utlmap.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

namespace
{

std::string Encode( const std::string &strSrc, bool bRaw = false )
{
	std::vector< char > dest( strSrc.size() * 3 + 1, '#' );
	( bRaw ? Q_URLEncodeRaw : Q_URLEncode )( dest.data(), int( dest.size() ), strSrc.data(), int( strSrc.size() ) );
	return dest.data();
}

std::string Decode( const std::string &strSrc, bool bRaw = false )
{
	std::vector< char > dest( strSrc.size() + 1, '#' );
	const int cch = ( bRaw ? Q_URLDecodeRaw : Q_URLDecode )( dest.data(), int( dest.size() ), strSrc.data(), int( strSrc.size() ) );
	EXPECT_EQ( dest[ size_t( cch ) ], '\0' );
	return std::string( dest.data(), size_t( cch ) );
}

TEST( URLText, EncodeForms )
{
	EXPECT_EQ( Encode( "a b&c~" ), "a+b%26c%7E" );
	EXPECT_EQ( Encode( "a b&c~", true ), "a%20b%26c%7E" );
	EXPECT_EQ( Encode( std::string( "x\0y", 3 ) ), "x%00y" );
	EXPECT_EQ( Encode( "AZaz09-._+/\xff" ), "AZaz09-._%2B%2F%FF" );
	EXPECT_EQ( Encode( "" ), "" );

	CUtlString str;
	Q_URLEncodeToString( str, "1 & 2", 5 );
	EXPECT_STREQ( str.Get(), "1+%26+2" );
}

TEST( URLText, EncodeMatchesPythonQuote )
{
	std::ifstream file( KESTREL_TESTDATA_DIR "/url_fixtures.txt" );
	std::string strLine;
	int cRows = 0;
	while ( std::getline( file, strLine ) )
	{
		if ( strLine.empty() || strLine[ 0 ] == '#' )
			continue;
		std::istringstream fields( strLine );
		std::string strHex, strPlus, strRaw;
		fields >> strHex >> strPlus >> strRaw;
		const std::string strData = strHex == "-" ? "" : BytesFromHex( strHex );
		if ( strPlus == "-" )
			strPlus.clear();
		if ( strRaw == "-" )
			strRaw.clear();
		SCOPED_TRACE( strHex );
		EXPECT_EQ( Encode( strData ), strPlus );
		EXPECT_EQ( Encode( strData, true ), strRaw );
		EXPECT_EQ( Decode( strPlus ), strData );
		EXPECT_EQ( Decode( strRaw, true ), strData );
		++cRows;
	}
	EXPECT_EQ( cRows, 300 );
}

TEST( URLText, EncodeBufferSizes )
{
	struct Case
	{
		const char *pszSrc;
		int cchDest;
		const char *pszExpected;
		const char *pszAssert;
	};
	const Case cases[] = {
		{ "abc", 10, "abc", nullptr },
		{ "abc", 9, "abc", "should be 3x source length" },  // reported, still fits
		{ "abc", 5, "abc", "should be 3x source length" },
		{ "abc", 4, "", "Target buffer too short\n" }, // every byte needs room for an escape
		{ "a&", 4, "", "Target buffer too short to terminate" },
		{ "&", 3, "", "Target buffer too short to terminate" },
		{ "ab", 2, "", "Target buffer too short\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pszSrc << " into " << c.cchDest );
		CAssertCapture capture;
		char szDest[ 16 ];
		memset( szDest, '#', sizeof( szDest ) );
		Q_URLEncode( szDest, c.cchDest, c.pszSrc, int( strlen( c.pszSrc ) ) );
		EXPECT_STREQ( szDest, c.pszExpected );
		EXPECT_EQ( szDest[ c.cchDest ], '#' );
		if ( c.pszAssert )
			EXPECT_GE( capture.CountOf( c.pszAssert ), 1 ) << capture.All();
		else
			EXPECT_EQ( capture.Count(), 0 ) << capture.All();
	}
}

TEST( URLText, DecodeForms )
{
	struct Case
	{
		const char *pszSrc;
		const char *pszDecoded;
		const char *pszRaw;
	};
	const Case cases[] = {
		{ "a+b%41%zz", "a bA%zz", "a+bA%zz" },
		{ "ab%4", "ab", "ab" },
		{ "ab%", "ab", "ab" },
		{ "%2b%2B%7e", "++~", "++~" },
		{ "%g1x", "%g1x", "%g1x" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszSrc );
		EXPECT_EQ( Decode( c.pszSrc ), c.pszDecoded );
		EXPECT_EQ( Decode( c.pszSrc, true ), c.pszRaw );
	}
	EXPECT_EQ( Decode( "%00z" ), std::string( "\0z", 2 ) );

	CAssertCapture capture;
	char szDest[ 4 ] = "xyz";
	EXPECT_EQ( Q_URLDecode( szDest, 3, "abcd", 4 ), 0 );
	EXPECT_STREQ( szDest, "xyz" );
	EXPECT_EQ( capture.CountOf( "Q_URLDecode needs a dest buffer at least as large as the source" ), 1 ) << capture.All();
}

// Decoding in place with destLen = srcLen: a shorter result is terminated; one that would fill the
// buffer is cut by a byte so it can be terminated, and the length tells the caller.
TEST( URLText, DecodeIsAlwaysTerminated )
{
	struct Case
	{
		bool bRaw;
		const char *pszSrc; // five bytes to decode, then a guard
		int nExpected;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ false, "a%20b|guard", 3, "a b" },
		{ false, "a+b+c|guard", 4, "a b " },
		{ true, "x%zzy|guard", 4, "x%zz" },
		{ true, "abcde|guard", 4, "abcd" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszSrc );
		std::string strBuf( c.pszSrc );
		char *pch = strBuf.data();
		EXPECT_EQ( ( c.bRaw ? Q_URLDecodeRaw : Q_URLDecode )( pch, 5, pch, 5 ), c.nExpected );
		EXPECT_STREQ( pch, c.pszExpected );
		EXPECT_STREQ( pch + 5, "|guard" );
	}

	// A buffer larger than the source keeps a full-length result whole.
	char szRoom[ 6 ] = "xxxxx";
	EXPECT_EQ( Q_URLDecode( szRoom, 6, "a+b+c", 5 ), 5 );
	EXPECT_STREQ( szRoom, "a b c" );
}

TEST( URLText, ExtractHost )
{
	struct Case
	{
		const char *pszURL;
		bool bValid;
		const char *pszHost;
	};
	const Case cases[] = {
		{ "https://user@h.example.com:8443/p?q", true, "h.example.com" },
		{ "https://user:secret@h.example.com:8443/p?q", true, "h.example.com" },
		{ "http://h.example.com", true, "h.example.com" },
		{ "http:///h.example.com#frag", true, "h.example.com" },
		{ "h.example.com/path", true, "h.example.com" },
		{ "kestrel://openurl/https://a.example.org/x", true, "a.example.org" },
		{ "KESTREL://OPENURL_EXTERNAL/https://b.example.org", true, "b.example.org" },
		{ "https://xn--bcher-kva.example/", true, "xn--bcher-kva.example" },
		{ "https://b\xc3\xbc" "cher.example/", true, "b\xc3\xbc" "cher.example" },
		{ "https://bad_host.example.com/", false, "host.example.com" },
		{ "https://a..b.example.com/", false, "b.example.com" },
		{ "https://bad_host@good.example.com/", true, "good.example.com" },
		{ "https://?q=1", false, "?q=1" },
		{ "https://", false, "" },
		{ "", false, "" },
		{ "kestrel://openurl/", false, "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszURL );
		char szHost[ 256 ];
		EXPECT_EQ( Q_ExtractURLHost( c.pszURL, szHost, sizeof( szHost ) ), c.bValid );
		EXPECT_STREQ( szHost, c.pszHost );
	}
	char szHost[ 8 ] = "x";
	EXPECT_FALSE( Q_ExtractURLHost( nullptr, szHost, sizeof( szHost ) ) );
	EXPECT_STREQ( szHost, "" );
	// A host cut by a small buffer is what the scan sees.
	EXPECT_TRUE( Q_ExtractURLHost( "https://abcdefghij.example", szHost, sizeof( szHost ) ) );
	EXPECT_STREQ( szHost, "abcdefg" );
}

TEST( URLText, Domains )
{
	struct Case
	{
		const char *pszURL;
		const char *pszDomain;
		bool bMatch;
	};
	const Case cases[] = {
		{ "https://sub.example.com/x", "example.com", true },
		{ "https://example.com/x", "example.com", true },
		{ "https://EXAMPLE.com/x", ".example.COM", true },
		{ "https://a.b.example.com", "b.example.com", true },
		{ "https://xexample.com/x", "example.com", false },
		{ "https://example.com.evil.net/", "example.com", false },
		{ "https://bad_host/", "bad_host", false },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( Q_URLHostMatchesDomain( c.pszURL, c.pszDomain ), c.bMatch ) << c.pszURL << " " << c.pszDomain;

	EXPECT_STREQ( Q_GetBaseDomain( "a.b.example.com" ), "example.com" );
	EXPECT_STREQ( Q_GetBaseDomain( "example.com" ), "example.com" );
	EXPECT_EQ( Q_GetBaseDomain( "localhost" ), nullptr );
	EXPECT_EQ( Q_GetBaseDomain( ".com" ), nullptr );
	EXPECT_STREQ( Q_SkipFirstDomainLabel( "a.b.example.com" ), "b.example.com" );
	EXPECT_EQ( Q_SkipFirstDomainLabel( "com." ), nullptr );
	EXPECT_EQ( Q_SkipFirstDomainLabel( "localhost" ), nullptr );

	CAssertCapture capture;
	EXPECT_EQ( Q_GetBaseDomain( nullptr ), nullptr );
	EXPECT_EQ( Q_SkipFirstDomainLabel( nullptr ), nullptr );
	EXPECT_EQ( capture.CountOf( "szDomainName != nullptr" ), 2 ) << capture.All();
}

TEST( URLText, ClientURLs )
{
	EXPECT_TRUE( Q_IsKestrelCloseURL( "kestrel://close" ) );
	EXPECT_TRUE( Q_IsKestrelCloseURL( "Kestrel://Close/" ) );
	EXPECT_FALSE( Q_IsKestrelCloseURL( "kestrel://closed" ) );
	EXPECT_FALSE( Q_IsKestrelCloseURL( nullptr ) );

	CUtlString str( "kept" );
	EXPECT_TRUE( Q_GetExternalOpenURL( "KESTREL://openurl_external/https://x.example/?a=1", str ) );
	EXPECT_STREQ( str.Get(), "https://x.example/?a=1" );
	EXPECT_FALSE( Q_GetExternalOpenURL( "kestrel://openurl/https://x.example/", str ) );
	EXPECT_STREQ( str.Get(), "https://x.example/?a=1" );
}

TEST( URLText, SetParameter )
{
	struct Case
	{
		const char *pszURL;
		const char *pszKey;
		const char *pszValue;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "http://h/p?a=1&b=2&c=3", "B", "X", "http://h/p?a=1&B=X&c=3" },
		{ "http://h/p?a=1&b=2", "b", "", "http://h/p?a=1&b=" },
		{ "http://h/p?a=1", "a", "22", "http://h/p?a=22" },
		{ "http://h/p", "k", "v", "http://h/p?k=v" },
		{ "http://h/p?x=1", "k", "v", "http://h/p?x=1&k=v" },
		{ "/relative", "k", "v", "/relative&k=v" },
		{ "", "k", "v", "k=v" },
		{ "http://h/p?ab=1", "a", "2", "http://h/p?ab=1&a=2" }, // "ab" is another key
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszURL );
		char szURL[ 128 ];
		Q_strncpy( szURL, c.pszURL, sizeof( szURL ) );
		Q_URLSetParameter( c.pszKey, c.pszValue, szURL, sizeof( szURL ) );
		EXPECT_STREQ( szURL, c.pszExpected );
	}

	char szURL[ 64 ] = "http://h/p?n=1&m=2";
	Q_URLSetParameterInt( "n", -17, szURL, sizeof( szURL ) );
	EXPECT_STREQ( szURL, "http://h/p?n=-17&m=2" );

	// Bounded by the buffer.
	char szSmall[ 16 ] = "http://h/p";
	Q_URLSetParameter( "key", "value", szSmall, sizeof( szSmall ) );
	EXPECT_STREQ( szSmall, "http://h/p?key=" );
}

TEST( URLText, SetParameterTakesEncodedValues )
{
	// A value with '&' and '=' stays one parameter once it is encoded first.
	const char szValue[] = "a&b=c";
	char szEncoded[ 3 * sizeof( szValue ) ];
	Q_URLEncode( szEncoded, sizeof( szEncoded ), szValue, int( strlen( szValue ) ) );
	char szURL[ 128 ] = "https://h.example/p?x=1";
	Q_URLSetParameter( "v", szEncoded, szURL, sizeof( szURL ) );
	EXPECT_STREQ( szURL, "https://h.example/p?x=1&v=a%26b%3Dc" );

	CURLQueryParamMap params;
	Q_ParseURLQueryParams( szURL, nullptr, params );
	ASSERT_EQ( params.Count(), 2 );
	const int iValue = params.Find( CUtlString( "v" ) );
	ASSERT_TRUE( params.IsValidIndex( iValue ) );
	char szDecoded[ 32 ];
	const CUtlString &strValue = params.Element( iValue );
	const int cch = Q_URLDecode( szDecoded, sizeof( szDecoded ), strValue.Get(), int( strValue.Length() ) );
	EXPECT_EQ( std::string( szDecoded, size_t( cch ) ), szValue );
}

TEST( URLText, ParseComponents )
{
	char szURL[] = "https://h.example.com/a/b?x=1&y;z=3";
	CURLComponentVector components;
	CURLParamMap params;
	EXPECT_TRUE( Q_ParseURLComponents( szURL, components, params ) );
	EXPECT_STREQ( szURL, "https" );
	ASSERT_EQ( components.Count(), 3 );
	EXPECT_STREQ( components[ 0 ], "h.example.com" );
	EXPECT_STREQ( components[ 1 ], "a" );
	EXPECT_STREQ( components[ 2 ], "b" );
	ASSERT_EQ( params.Count(), 3 );
	EXPECT_STREQ( params.Element( params.Find( "X" ) ), "1" );
	EXPECT_EQ( params.Element( params.Find( "y" ) ), nullptr );
	EXPECT_STREQ( params.Element( params.Find( "z" ) ), "3" );

	struct Case
	{
		const char *pszURL;
		bool bResult;
		int cComponents;
		int cParams;
	};
	const Case cases[] = {
		{ "h.example.com/a", false, 0, 0 },
		{ "https://h/a?=1", false, 2, 0 },
		{ "https://h/a?k=1=2", false, 2, 1 }, // a value with '='
		{ "https://h//a/", true, 3, 0 },       // doubled slash: an empty component; trailing slash: none
		{ "https://h?&&k=v&k=w", true, 1, 1 }, // empty keys skipped, the last value wins
		{ "https://h/?flag", true, 2, 1 },     // the '?' after the slash starts an empty component
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszURL );
		std::vector< char > url( c.pszURL, c.pszURL + strlen( c.pszURL ) + 1 );
		CURLComponentVector vecComponents;
		CURLParamMap mapParams;
		EXPECT_EQ( Q_ParseURLComponents( url.data(), vecComponents, mapParams ), c.bResult );
		EXPECT_EQ( vecComponents.Count(), c.cComponents );
		EXPECT_EQ( mapParams.Count(), c.cParams );
	}

	char szRepeat[] = "https://h?k=v&K=w";
	CURLComponentVector vecComponents;
	CURLParamMap mapParams;
	EXPECT_TRUE( Q_ParseURLComponents( szRepeat, vecComponents, mapParams ) );
	EXPECT_STREQ( mapParams.Element( mapParams.Find( "k" ) ), "w" );

	CAssertCapture capture;
	char szAgain[] = "https://h/a";
	Q_ParseURLComponents( szAgain, vecComponents, mapParams );
	EXPECT_EQ( capture.CountOf( "components.Count() == 0" ), 1 ) << capture.All();
	EXPECT_EQ( capture.CountOf( "parms.Count() == 0" ), 1 );
}

TEST( URLText, ParseQueryParams )
{
	CURLQueryParamMap params;
	Q_ParseURLQueryParams( "https://h/p?a=1&b=x=y&=skip&c&A=2", nullptr, params );
	ASSERT_EQ( params.Count(), 3 );
	EXPECT_STREQ( params.Element( params.Find( CUtlString( "a" ) ) ).Get(), "2" );
	EXPECT_STREQ( params.Element( params.Find( CUtlString( "b" ) ) ).Get(), "x=y" );
	EXPECT_STREQ( params.Element( params.Find( CUtlString( "c" ) ) ).Get(), "" );

	CURLQueryParamMap paramsPrefixed;
	Q_ParseURLQueryParams( "https://h/p?a=%41", "https://h/", paramsPrefixed );
	ASSERT_EQ( paramsPrefixed.Count(), 1 );
	EXPECT_STREQ( paramsPrefixed.Element( paramsPrefixed.FirstInOrder() ).Get(), "%41" ); // not decoded
	CURLQueryParamMap paramsOther;
	Q_ParseURLQueryParams( "https://h/p?a=1", "HTTPS://", paramsOther );
	EXPECT_EQ( paramsOther.Count(), 0 );
}

} // namespace

TEST( URLText, UserInformationIsMasked )
{
	struct Case_t
	{
		const char *m_pchText;
		const char *m_pchExpected;
	};
	const Case_t cases[] = {
		{ "-bootstrapperproxy http://u:pw@h:3128", "-bootstrapperproxy http://***@h:3128" },
		{ "-bootstrapperproxy=https://u:pw@h:3128/x?y", "-bootstrapperproxy=https://***@h:3128/x?y" },
		{ "-bootstrapperproxy u:pw@h:3128", "-bootstrapperproxy ***@h:3128" },
		{ "-bootstrapperproxy=u:pw@h:3128", "-bootstrapperproxy=***@h:3128" },
		{ "'http://u:p@ss@h'", "'http://***@h'" },
		{ "socks5://token@h a", "socks5://***@h a" },
		{ "http://h:3128/path@x mail me@example.com", "http://h:3128/path@x mail me@example.com" },
		{ "http://@h", "http://@h" },
		{ "no urls here", "no urls here" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchText );
		EXPECT_STREQ( RedactURLUserInfo( c.m_pchText ).Get(), c.m_pchExpected );
	}

	// One proxy setting is masked up to its last '@', whatever the password holds.
	const Case_t proxyCases[] = {
		{ "http://u:se'cret@h:3128", "http://***@h:3128" },
		{ "http://u:se/cret@h:3128", "http://***@h:3128" },
		{ "http://u:se#cret@h:3128", "http://***@h:3128" },
		{ "http://u:se?cret@h:3128", "http://***@h:3128" },
		{ "http://u:s@e:cret@h:3128", "http://***@h:3128" },
		{ "http://u:se cret\"x@h:3128/p", "http://***@h:3128/p" },
		{ "u:se/cret@h:3128", "***@h:3128" },
		// A "://" in the password is no scheme's.
		{ "u:a://b@h:3128", "***@h:3128" },
		{ "socks5h://token@h", "socks5h://***@h" },
		{ "http://h:3128", "http://h:3128" },
		{ "h:3128", "h:3128" },
		{ "", "" },
	};
	for ( const Case_t &c : proxyCases )
	{
		SCOPED_TRACE( c.m_pchText );
		EXPECT_STREQ( RedactProxyUserInfo( c.m_pchText ).Get(), c.m_pchExpected );
	}
	EXPECT_STREQ( RedactProxyUserInfo( nullptr ).Get(), "" );
}
