/*
 * Checks the search functions mostly by offset: At turns each returned pointer into a distance
 * from the start of the text, with -1 for null, so one table column can express both hits and
 * misses. Where a function asserts on bad arguments, a CAssertCapture is alive during the call,
 * and the test checks both the fallback result and the number of failed conditions with a given
 * text. Limits are probed from both sides, with the smallest value that finds a match and the one
 * just below it.
 */
#include "strata/strtools.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// Offset of a search result inside its text, -1 for null.
ptrdiff_t At( const char *pText, const char *pFound )
{
	return pFound ? pFound - pText : -1;
}

} // namespace

TEST( StrToolsSearch, Stristr )
{
	struct Case { const char *pszText; const char *pszSearch; ptrdiff_t expected; };
	const Case cases[] = {
		{ "xABcx", "bC", 2 },
		{ "xABcx", "", -1 }, // unlike strstr, an empty search finds nothing
		{ "", "a", -1 },
		{ "", "", -1 },
		{ "aaab", "AAB", 1 },
		{ "abcab", "CAB", 2 },
		{ "ab", "abc", -1 },
		{ "Content-Length", "length", 8 },
	};
	// "aaab" with "AAB" needs a restart: the attempt at offset 0 fails on its third byte, and the
	// one at offset 1 succeeds.
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszText ) + " / " + c.pszSearch );
		EXPECT_EQ( c.expected, At( c.pszText, Q_stristr( c.pszText, c.pszSearch ) ) );
	}

	// Created after the table loop, so it sees just the two null calls below. Each of them breaks
	// one condition, hence one count for each text.
	CAssertCapture capture;
	EXPECT_EQ( nullptr, Q_stristr( nullptr, "a" ) );
	EXPECT_EQ( nullptr, Q_stristr( "a", nullptr ) );
	EXPECT_EQ( 1, capture.CountOf( "pStr != NULL" ) ) << capture.All();
	EXPECT_EQ( 1, capture.CountOf( "pSearch != NULL" ) ) << capture.All();
}

TEST( StrToolsSearch, StrnistrKeepsWholeMatchInsideLimit )
{
	struct Case { const char *pszText; const char *pszSearch; int n; ptrdiff_t expected; };
	const Case cases[] = {
		{ "abcdef", "cde", 4, -1 },
		{ "abcdef", "cde", 5, 2 },
		{ "abcdef", "CDE", 100, 2 },
		{ "abcdef", "a", 0, -1 },
		{ "abcdef", "a", 1, 0 },
		{ "abcabd", "abd", 6, 3 },
		{ "abcabd", "abd", 5, -1 },
		{ "ab", "abc", 10, -1 },
	};
	// The pairs n = 4 and 5 for "cde", and 5 and 6 for "abd", sit on either side of the limit at
	// which the last matching character is included.
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszText ) + " / " + c.pszSearch + " / " + std::to_string( c.n ) );
		EXPECT_EQ( c.expected, At( c.pszText, Q_strnistr( c.pszText, c.pszSearch, c.n ) ) );
	}
}

TEST( StrToolsSearch, StrnistrReadsNothingPastItsLimit )
{
	// An unterminated block of exactly n bytes: ASan reports any read of the byte after it.
	std::unique_ptr<char[]> pBlock( new char[ 6 ] );
	memcpy( pBlock.get(), "abcdef", 6 );
	// No byte folds to 'x', so the walk covers all six bytes and must stop on the count, since the
	// block has no terminator.
	EXPECT_EQ( nullptr, Q_strnistr( pBlock.get(), "xyz", 6 ) );
	// The match starts on the last allowed byte. The end of "F" is noticed before the text is read
	// at the next index, which would lie outside the block.
	EXPECT_EQ( pBlock.get() + 5, Q_strnistr( pBlock.get(), "F", 6 ) );
}

TEST( StrToolsSearch, StriRStrFindsLastOccurrence )
{
	const char *pszText = "abcABC";
	// "bc" occurs at 1 and, ignoring case, at 4. The backward search begins at 6 - 2 = 4 and
	// returns at once.
	EXPECT_EQ( 4, At( pszText, Q_StriRStr( pszText, "bc" ) ) );
	// A needle as long as the text leaves offset 0 as the only possible start.
	EXPECT_EQ( 0, At( pszText, Q_StriRStr( pszText, "ABCabc" ) ) );
	EXPECT_EQ( 6, At( pszText, Q_StriRStr( pszText, "" ) ) );
	EXPECT_EQ( -1, At( pszText, Q_StriRStr( pszText, "abcabcx" ) ) );
	EXPECT_EQ( -1, At( pszText, Q_StriRStr( pszText, "x" ) ) );
}

TEST( StrToolsSearch, PrefixAndSuffix )
{
	const char *pszHeader = "content-type: text/html";
	EXPECT_EQ( 12, At( pszHeader, Q_AfterPrefixCaseless( pszHeader, "Content-Type" ) ) );
	EXPECT_EQ( -1, At( pszHeader, Q_AfterPrefix( pszHeader, "Content-Type" ) ) );
	EXPECT_EQ( 7, At( pszHeader, Q_AfterPrefix( pszHeader, "content" ) ) );
	// The prefix is the whole text plus one character, so the mismatch comes from comparing the
	// text's terminator with '!'.
	EXPECT_EQ( -1, At( pszHeader, Q_AfterPrefix( pszHeader, "content-type: text/html!" ) ) );

	const char *pszFile = "file.txt";
	EXPECT_EQ( 4, At( pszFile, Q_SuffixStart( pszFile, ".txt" ) ) );
	EXPECT_EQ( -1, At( pszFile, Q_SuffixStart( pszFile, ".TXT" ) ) );
	EXPECT_EQ( 4, At( pszFile, Q_SuffixStartCaseless( pszFile, ".TXT" ) ) );
	EXPECT_EQ( -1, At( pszFile, Q_SuffixStart( pszFile, "longer-file.txt" ) ) );

	CAssertCapture capture;
	EXPECT_EQ( nullptr, Q_AfterPrefixCaseless( nullptr, "x" ) );
	EXPECT_EQ( 1, capture.CountOf( "str != nullptr" ) ) << capture.All();
	EXPECT_EQ( 0, At( pszFile, Q_AfterPrefix( pszFile, "" ) ) );
	EXPECT_EQ( 1, capture.CountOf( "!Q_isempty( prefix )" ) ) << capture.All();
	// The null suffix fails the same emptiness assert as an empty one would, and the result is the
	// terminator at offset 8.
	EXPECT_EQ( 8, At( pszFile, Q_SuffixStart( pszFile, nullptr ) ) ); // counts as empty: the end matches
	EXPECT_EQ( 1, capture.CountOf( "!Q_isempty( suffix )" ) ) << capture.All();
}

TEST( StrToolsSearch, CharactersAndIndexes )
{
	const char *pszText = "abcabc";
	EXPECT_EQ( 2, At( pszText, Q_strnchr( pszText, 'c', 3 ) ) );
	EXPECT_EQ( -1, At( pszText, Q_strnchr( pszText, 'c', 2 ) ) );
	EXPECT_EQ( -1, At( pszText, Q_strnchr( pszText, 'x', 100 ) ) );

	// The 'c' after the terminator shows that the first zero byte decides the index. With a length
	// of 2 that byte is out of range and the result is -1.
	const char rgch[] = { 'a', 'b', '\0', 'c' };
	EXPECT_EQ( 2, Q_TerminatorIndex( rgch, 4 ) );
	EXPECT_EQ( -1, Q_TerminatorIndex( rgch, 2 ) );
	EXPECT_EQ( -1, Q_TerminatorIndex( rgch, -1 ) );
	EXPECT_EQ( -1, Q_TerminatorIndex( nullptr, 4 ) );

	EXPECT_EQ( 1, Q_StrFind( pszText, "bc" ) );
	EXPECT_EQ( -1, Q_StrFind( pszText, "absent" ) );
	EXPECT_EQ( 2, Q_StrFindChar( pszText, 'c' ) );
	// The terminator counts as a findable character here, so the result equals the string length.
	EXPECT_EQ( 6, Q_StrFindChar( pszText, '\0' ) );
	EXPECT_EQ( -1, Q_StrFindChar( pszText, 'x' ) );
}
