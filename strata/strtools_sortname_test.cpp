/*
 * Checks article skipping, sort names and look-alike replacement through tables and literal byte
 * strings. Skipping is compared by pointer, because the result has to point into the input. The
 * sort name cases begin with a known value in the output string, which reveals whether a call that
 * returns false has left it alone.
 */
#include "strata/strtools.h"

#include <string>

#include <gtest/gtest.h>

#include "raro1/utlstring.h"

TEST( StrToolsSortName, SkipArticleNeedsItsSpace )
{
	struct Case { const char *psz; int skipped; };
	const Case cases[] = {
		{ "The Game", 4 }, { "THE game", 4 }, { "an apple", 3 }, { "A b", 2 },
		{ "another", 0 }, { "Theory", 0 }, { "a", 0 }, { "", 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.psz );
		EXPECT_EQ( c.psz + c.skipped, Q_SkipArticle( c.psz ) );
	}
	EXPECT_EQ( nullptr, Q_SkipArticle( nullptr ) );

	const wchar_t *pwsz = L"tHe Game";
	EXPECT_EQ( pwsz + 4, Q_SkipArticleW( pwsz ) );
	const wchar_t *pwszAnother = L"another";
	EXPECT_EQ( pwszAnother, Q_SkipArticleW( pwszAnother ) );
}

TEST( StrToolsSortName, MakeSortName )
{
	struct Case { const char *pszIn; bool bChanged; const char *pszOut; };
	const Case cases[] = {
		{ "The !Game", true, "Game" },
		{ "Game", false, "untouched" },
		{ "\"Quoted\" Title", true, "Quoted\" Title" },
		{ "Caf\xC3\xA9 Racer", true, "Caf Racer" }, // bytes of 0x80 and above are left out
		{ "The ", true, "" },                       // nothing left after the article
		{ "!!!", false, "untouched" },              // nothing copied and nothing skipped: the name itself
		{ "A 2nd Try", true, "2nd Try" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszIn );
		// A fresh string for each case, so "untouched" can survive only if this very call did not
		// write to it.
		CUtlString out( "untouched" );
		EXPECT_EQ( c.bChanged, Q_MakeSortName( c.pszIn, out ) );
		EXPECT_STREQ( c.pszOut, out.Get() );
	}

	// Long names go through a heap scratch with the same result.
	std::string longName = "The !" + std::string( 2000, 'g' );
	CUtlString out;
	// Covers both removals on a long input: the article goes first, then the '!', and the 2000
	// letters remain.
	EXPECT_TRUE( Q_MakeSortName( longName.c_str(), out ) );
	EXPECT_EQ( std::string( 2000, 'g' ), out.Get() );
}

TEST( StrToolsSortName, ReplaceLookalikeLetters )
{
	char szOut[ 16 ];
	EXPECT_EQ( 3, Q_ReplaceLookalikeLetters( "f\xD0\xBEx", szOut, sizeof( szOut ) ) );
	EXPECT_STREQ( "fox", szOut );
	// Ten bytes go in. Four pairs shrink to one letter each, and the last pair is not in the table
	// and is copied as two bytes, giving 4 + 2 = 6.
	EXPECT_EQ( 6, Q_ReplaceLookalikeLetters( "\xD0\x85\xD0\xB5\xD0\xB0\xCE\xBF\xC3\xA9", szOut, sizeof( szOut ) ) );
	EXPECT_STREQ( "Seao\xC3\xA9", szOut );
	// A size of 4 leaves room for three characters and the terminator.
	EXPECT_EQ( 3, Q_ReplaceLookalikeLetters( "abcdef", szOut, 4 ) );
	EXPECT_STREQ( "abc", szOut );
}
