#include "zuza0/platform.h"

#include <gtest/gtest.h>

#include <cstring>

TEST( PlatString, StrncpyCutsAndAlwaysTerminates )
{
	struct Case { const char *pszSrc; size_t cubDest; const char *pszExpected; };
	const Case cases[] = {
		{ "abcdef", 4, "abc" },
		{ "abcdef", 1, "" },
		{ "abcdef", 7, "abcdef" },
		{ "abcdef", 6, "abcde" },
		{ "", 4, "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pszSrc << "/" << c.cubDest );
		char szDest[ 16 ];
		memset( szDest, '#', sizeof( szDest ) );
		Plat_strncpy( szDest, c.pszSrc, c.cubDest );
		EXPECT_STREQ( szDest, c.pszExpected );
		// Nothing beyond the destination size is touched.
		for ( size_t i = c.cubDest; i < sizeof( szDest ); ++i )
			EXPECT_EQ( szDest[ i ], '#' ) << "byte " << i;
	}

	char chUntouched = '#';
	Plat_strncpy( &chUntouched, "abc", 0 );
	EXPECT_EQ( chUntouched, '#' );
}

TEST( PlatString, StricmpFoldsAsciiOnly )
{
	struct Case { const char *a; const char *b; int nSign; };
	const Case cases[] = {
		{ "ABC", "abd", -1 },
		{ "abc", "ABC", 0 },
		{ "ab", "abc", -1 },
		{ "abc", "ab", 1 },
		{ "", "", 0 },
		{ "[", "a", -1 },         // '[' (0x5B) is not a letter: it stays below 'a' rather than folding
		{ "\xC4", "\xE4", -1 },   // bytes above 127 are not folded and compare unsigned
		{ "\xE4", "a", 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"' );
		const int nResult = Plat_stricmp( c.a, c.b );
		EXPECT_EQ( ( nResult > 0 ) - ( nResult < 0 ), c.nSign ) << nResult;
	}
	// The exact differences: folded bytes, minus b's folded byte when a ends, a's raw byte when b ends.
	EXPECT_EQ( Plat_stricmp( "ABC", "abd" ), 'c' - 'd' );
	EXPECT_EQ( Plat_stricmp( "ab", "abC" ), -'c' );
	EXPECT_EQ( Plat_stricmp( "abC", "ab" ), 'C' );
}

TEST( PlatString, StripWhitespace )
{
	struct Case { const char *pszIn; const char *pszOut; int nLength; };
	const Case cases[] = {
		{ "  a b \t\n", "a b", 3 },
		{ " \t ", "", 0 },
		{ "", "", 0 },
		{ "abc", "abc", 3 },
		{ "\v\f\rx\r\n", "x", 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << '"' << c.pszIn << '"' );
		char szBuf[ 32 ];
		Plat_strncpy( szBuf, c.pszIn, sizeof( szBuf ) );
		EXPECT_EQ( Plat_StripWhitespace( szBuf ), c.nLength );
		EXPECT_STREQ( szBuf, c.pszOut );
	}
}
