/*
 * Checks the token readers and the two skippers against tables of texts, looking at both the
 * result and how far the returned pointer has moved. One test feeds that pointer back in to see
 * how a cut token continues, and another leaves room for the terminator alone. Expected positions
 * count UTF-16 units from the start of the text, leading white space included.
 */
#include "glyphs2/src/widetoken.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

std::u16string Read( const std::u16string &text, int cchToken, bool bQuotesOnly, bool *pbQuoted, size_t *pnConsumed )
{
	// The filler is not NUL, so the string built on return ends at a terminator the reader wrote.
	std::u16string token( ( size_t )cchToken, u'#' );
	const uchar16 *pEnd = bQuotesOnly ? ReadWideTokenQuotesOnly( text.c_str(), token.data(), cchToken, pbQuoted )
									  : ReadWideToken( text.c_str(), token.data(), cchToken, pbQuoted );
	*pnConsumed = ( size_t )( pEnd - text.c_str() );
	return std::u16string( token.c_str() );
}

TEST( WideToken, ReadsOneToken )
{
	struct Case
	{
		const char16_t *pszText;
		bool bQuotesOnly;
		const char16_t *pszToken;
		bool bQuoted;
		size_t nConsumed;
	};
	// The second row consumes 16 units: 3 of white space, 2 quotes and 11 of text; the space
	// before rest stays unread.
	const Case cases[] = {
		{ u"  plain rest", false, u"plain", false, 7 },
		{ u"\t\r\n\"quoted text\" rest", false, u"quoted text", true, 16 },
		{ u"\"line\\nbreak\"", false, u"line\nbreak", true, 13 },
		{ u"\"say \\\"hi\\\"\"", false, u"say \"hi\"", true, 12 },
		// Any other backslash is copied and the character after it is read normally.
		{ u"\"a\\tb\"", false, u"a\\tb", true, 6 },
		{ u"\"a\\\\nb\"", false, u"a\\\nb", true, 7 },
		{ u"\"line\\nbreak\"", true, u"line\\nbreak", true, 13 },
		{ u"\"say \\\"hi\\\"\"", true, u"say \"hi\"", true, 12 },
		// An unclosed quote runs to the end; an empty quoted token is still quoted.
		{ u"\"open ended", false, u"open ended", true, 11 },
		{ u"\"\" next", false, u"", true, 2 },
		{ u"   ", false, u"", false, 3 },
		{ u"", false, u"", false, 0 },
		// An unquoted token is not unescaped and stops only at white space.
		{ u"a\\nb\"c\" d", false, u"a\\nb\"c\"", false, 7 },
		{ u"\u00fcber next", false, u"\u00fcber", false, 4 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszText, c.pszText + std::char_traits< char16_t >::length( c.pszText ) ) );
		// Starts as the opposite of the expected answer, so a reader that left the flag alone
		// would fail the row.
		bool bQuoted = !c.bQuoted;
		size_t nConsumed = 0;
		EXPECT_EQ( Read( c.pszText, 64, c.bQuotesOnly, &bQuoted, &nConsumed ), c.pszToken );
		EXPECT_EQ( bQuoted, c.bQuoted );
		EXPECT_EQ( nConsumed, c.nConsumed );
	}
}

TEST( WideToken, LongTokenIsCutAndTheNextCallReadsTheRest )
{
	struct Case
	{
		const char16_t *pszText;
		const char16_t *pszFirst;
		const char16_t *pszSecond;
	};
	// Room for 6 units means 5 of text. In the quoted row the second call starts at f with no
	// opening quote, so it reads fgh and the closing quote as an unquoted token.
	const Case cases[] = {
		{ u"abcdefgh tail", u"abcde", u"fgh" },
		{ u"\"abcdefgh\" tail", u"abcde", u"fgh\"" },
		// A token of exactly count - 1 units is whole, with its closing quote consumed.
		{ u"\"abcde\" tail", u"abcde", u"tail" },
		{ u"abcde tail", u"abcde", u"tail" },
	};
	for ( const Case &c : cases )
	{
		const std::u16string text( c.pszText );
		SCOPED_TRACE( std::string( text.begin(), text.end() ) );
		uchar16 token[ 6 ];
		bool bQuoted = false;
		const uchar16 *pNext = ReadWideToken( text.c_str(), token, 6, &bQuoted );
		EXPECT_EQ( std::u16string( token ), c.pszFirst );
		ReadWideToken( pNext, token, 6, &bQuoted );
		EXPECT_EQ( std::u16string( token ), c.pszSecond );
	}
}

TEST( WideToken, TokenRoomOfOneHoldsOnlyTheTerminator )
{
	const std::u16string text( u"abc" );
	uchar16 token[ 1 ] = { u'#' };
	bool bQuoted = true;
	// With a count of 1 the copy limit is 0, so nothing is copied and the pointer stays on the a.
	const uchar16 *pNext = ReadWideToken( text.c_str(), token, 1, &bQuoted );
	EXPECT_EQ( token[ 0 ], 0 );
	EXPECT_FALSE( bQuoted );
	EXPECT_EQ( pNext, text.c_str() );
}

TEST( WideToken, SkipsWhitespaceAndLines )
{
	struct Case
	{
		const char16_t *pszText;
		size_t nAfterWhitespace;
		size_t nAfterLine;
	};
	// In the second row the text ends at 7 and four break units follow, giving 11; the spaces
	// after them stay.
	const Case cases[] = {
		{ u"comment text\r\nnext", 0, 14 },
		{ u"comment\n\n\r\n  next", 0, 11 },
		// Already on a line break: only the run of breaks is skipped.
		{ u"\r\n\r\nnext line\n", 4, 4 },
		{ u"  no break at all", 2, 17 },
		{ u"", 0, 0 },
	};
	for ( const Case &c : cases )
	{
		const std::u16string text( c.pszText );
		SCOPED_TRACE( std::string( text.begin(), text.end() ) );
		EXPECT_EQ( ( size_t )( SkipWideWhitespace( text.c_str() ) - text.c_str() ), c.nAfterWhitespace );
		EXPECT_EQ( ( size_t )( SkipWideLine( text.c_str() ) - text.c_str() ), c.nAfterLine );
	}
}

} // namespace
