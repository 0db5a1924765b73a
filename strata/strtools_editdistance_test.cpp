/*
 * Checks the code-point edit distance in three ways: known pairs, random strings compared with an
 * independent full-table computation, and malformed input. Random strings are built in UTF-32 and
 * encoded to UTF-8 for the function under test, while the reference reads the UTF-32 directly, so
 * both work on the same characters. Each test starts the error flag at the opposite of the
 * expected value, which shows that the function writes it.
 */
#include "strata/strtools.h"

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlstring.h"

namespace
{

// The input must hold valid code points only: surrogates and values above 0x10FFFF are encoded
// without a check.
std::string EncodeUTF8( const std::u32string &s )
{
	std::string out;
	for ( char32_t c : s )
	{
		if ( c < 0x80 )
		{
			out += char( c );
		}
		else if ( c < 0x800 )
		{
			// 0x00E9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
			out += char( 0xC0 | ( c >> 6 ) );
			out += char( 0x80 | ( c & 0x3F ) );
		}
		else if ( c < 0x10000 )
		{
			out += char( 0xE0 | ( c >> 12 ) );
			out += char( 0x80 | ( ( c >> 6 ) & 0x3F ) );
			out += char( 0x80 | ( c & 0x3F ) );
		}
		else
		{
			out += char( 0xF0 | ( c >> 18 ) );
			out += char( 0x80 | ( ( c >> 12 ) & 0x3F ) );
			out += char( 0x80 | ( ( c >> 6 ) & 0x3F ) );
			out += char( 0x80 | ( c & 0x3F ) );
		}
	}
	return out;
}

// The textbook full-table distance over code points.
int PlainDistance( const std::u32string &a, const std::u32string &b )
{
	// d[ i ][ j ] is the distance between the first i characters of a and the first j of b, hence
	// one extra row and column for the empty prefix.
	std::vector< std::vector< int > > d( a.size() + 1, std::vector< int >( b.size() + 1 ) );
	for ( size_t i = 0; i <= a.size(); ++i )
		d[ i ][ 0 ] = int( i );
	for ( size_t j = 0; j <= b.size(); ++j )
		d[ 0 ][ j ] = int( j );
	for ( size_t i = 1; i <= a.size(); ++i )
	{
		for ( size_t j = 1; j <= b.size(); ++j )
			d[ i ][ j ] = std::min( { d[ i - 1 ][ j ] + 1, d[ i ][ j - 1 ] + 1, d[ i - 1 ][ j - 1 ] + ( a[ i - 1 ] == b[ j - 1 ] ? 0 : 1 ) } );
	}
	return d[ a.size() ][ b.size() ];
}

// The strings cross as zero-terminated text, so they must not contain a zero character.
int Distance( const std::string &a, const std::string &b, bool *pbError )
{
	return Q_LevenshteinDistance( CUtlString( a.c_str() ), CUtlString( b.c_str() ), pbError );
}

} // namespace

TEST( EditDistance, KnownPairs )
{
	struct Case
	{
		const char *psz1;
		const char *psz2;
		int nDistance;
	};
	const Case cases[] = {
		{ "kitten", "sitting", 3 },
		{ "", "abc", 3 },
		{ "abc", "", 3 },
		{ "", "", 0 },
		{ "same", "same", 0 },
		{ "caf\xC3\xA9", "cafe", 1 },                                         // one code point, two bytes
		{ "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x96\x87", 1 },       // one CJK character of three bytes
		{ "\xF0\x9F\x98\x80x", "x", 1 },
		{ "\xC3\xA9\xC3\xA9", "", 2 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.psz1 << " / " << c.psz2 );
		bool bError = true;
		EXPECT_EQ( Distance( c.psz1, c.psz2, &bError ), c.nDistance );
		EXPECT_FALSE( bError );
		// The swapped call checks symmetry and that a null error pointer is accepted.
		EXPECT_EQ( Distance( c.psz2, c.psz1, nullptr ), c.nDistance );
	}
}

// Random strings over a small alphabet of 1- to 4-byte characters, so that matches are frequent.
TEST( EditDistance, AgreesWithAPlainTableOnRandomStrings )
{
	// Two characters for each encoded length; the two differ only in their last byte.
	const char32_t rgAlphabet[] = { U'a', U'b', 0x00E9, 0x00F1, 0x4E2D, 0x4E2E, 0x1F600, 0x1F601 };
	// The fixed seed gives the same strings on each run, so a failure can be repeated.
	std::mt19937 rng( 54 );
	auto randomString = [ & ] {
		// Lengths run from 0 to 12, so empty strings occur too.
		std::u32string s( rng() % 13, U'a' );
		for ( char32_t &c : s )
			c = rgAlphabet[ rng() % std::size( rgAlphabet ) ];
		return s;
	};
	for ( int i = 0; i < 2000; ++i )
	{
		const std::u32string a = randomString();
		const std::u32string b = randomString();
		bool bError = true;
		ASSERT_EQ( Distance( EncodeUTF8( a ), EncodeUTF8( b ), &bError ), PlainDistance( a, b ) ) << EncodeUTF8( a ) << " / " << EncodeUTF8( b );
		ASSERT_FALSE( bError );
	}
}

TEST( EditDistance, InvalidUTF8IsReported )
{
	struct Case
	{
		const char *psz1;
		const char *psz2;
		const char *pszAssert;
	};
	// Each expected text stops before the first malformed byte. In the last row both strings are
	// bad, but only string1 is named because the second is not checked once the first has failed.
	const Case cases[] = {
		{ "ab\xC0\x80", "abc", "Error decoding string1: ab" },
		{ "abc", "a\xE4z", "Error decoding string2: a" },
		{ "\xFF", "", "Error decoding string1: " },
		{ "", "x\xED\xA0\x80", "Error decoding string2: x" },
		{ "\xFF", "\xFE", "Error decoding string1: " },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszAssert );
		CAssertCapture asserts;
		bool bError = false;
		EXPECT_EQ( Distance( c.psz1, c.psz2, &bError ), INT_MAX );
		EXPECT_TRUE( bError );
		EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
		EXPECT_EQ( asserts.CountOf( c.pszAssert ), 1 ) << asserts.All();
		// Comes after the count checks because this call raises the assertion a second time.
		EXPECT_EQ( Distance( c.psz1, c.psz2, nullptr ), INT_MAX );
	}
}
