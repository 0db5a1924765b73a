/*
 * Runs short texts through the tokenizer and compares the tokens, with their quoted flags, against
 * expected lists. A helper loop feeds each returned pointer back in until it gets nullptr, as a
 * real caller would. Further tests cover tokens longer than the buffer, buffers of one byte or
 * none, null text, and building a break set.
 */
#include "strata/texttoken.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

struct Token
{
	std::string text;
	bool bQuoted;
	bool operator==( const Token & ) const = default;
};

// Used by gtest to print a failed comparison; quoted tokens show in quotes and bare ones in angle
// brackets, so a wrong flag is visible.
std::ostream &operator<<( std::ostream &os, const Token &token )
{
	return os << ( token.bQuoted ? "\"" : "<" ) << token.text << ( token.bQuoted ? "\"" : ">" );
}

// Every token of the text, read with a buffer of cubToken bytes.
std::vector< Token > Tokens( const char *pszText, const BreakCharSet *pSet, size_t cubToken = 256 )
{
	std::vector< Token > tokens;
	std::vector< char > buffer( cubToken, '#' );
	// The bound turns a parser that stops advancing into a failed comparison instead of a hang.
	for ( int nGuard = 0; nGuard < 100; ++nGuard )
	{
		// Starts out true so that the parser has to clear it for bare tokens and at the end of the
		// text.
		bool bQuoted = true;
		pszText = ParseTextToken( pszText, buffer.data(), buffer.size(), &bQuoted, pSet );
		if ( !pszText )
		{
			EXPECT_FALSE( bQuoted );
			EXPECT_EQ( '\0', buffer[ 0 ] );
			break;
		}
		tokens.push_back( { buffer.data(), bQuoted } );
	}
	return tokens;
}

} // namespace

TEST( TextToken, Tokens )
{
	struct Case { const char *pszText; const BreakCharSet *pSet; std::vector< Token > expected; };
	// A backslash does not escape a quote: the "no \" case closes at the second quote, and the
	// rest becomes a bare word that keeps its own trailing quote.
	const Case cases[] = {
		{ "  \t// only a comment\n /* and a block */ \r\n", nullptr, {} },
		{ "", nullptr, {} },
		{ "/* never closed", nullptr, {} },
		{ "a\"b{", nullptr, { { "a\"b", false }, { "{", false } } },
		{ "key:value", nullptr, { { "key", false }, { ":", false }, { "value", false } } },
		{ "key:value", ConfigBreakCharSet(), { { "key:value", false } } },
		{ "\"quoted // not a comment\" x", nullptr, { { "quoted // not a comment", true }, { "x", false } } },
		{ "\"no \\\"escapes\"", nullptr, { { "no \\", true }, { "escapes\"", false } } },
		{ "\"unterminated", nullptr, { { "unterminated", true } } },
		{ "\"\"", nullptr, { { "", true } } },
		// Slashes inside a bare word are ordinary; a comment starts only where a token would.
		{ "a/b /c a//b //comment\nd", nullptr, { { "a/b", false }, { "/c", false }, { "a//b", false }, { "d", false } } },
		{ "(x)'y'", nullptr, { { "(", false }, { "x", false }, { ")", false }, { "'", false }, { "y", false }, { "'", false } } },
		{ "\xC3\xA9t\xC3\xA9 \x7F", nullptr, { { "\xC3\xA9t\xC3\xA9", false }, { "\x7F", false } } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( c.expected, Tokens( c.pszText, c.pSet ) );
	}
}

TEST( TextToken, LongTokensAreCutToTheBufferAndConsumedWhole )
{
	const std::string word( 300, 'w' );
	const std::string quoted = "\"" + std::string( 300, 'q' ) + "\"";
	// Bare and quoted tokens are read by separate loops, so both are tried.
	for ( const std::string &first : { word, quoted } )
	{
		const std::string text = first + " next";
		char szToken[ 256 ];
		memset( szToken, '#', sizeof( szToken ) );
		const char *pszRest = ParseTextToken( text.c_str(), szToken, nullptr, nullptr );
		ASSERT_NE( nullptr, pszRest );
		EXPECT_EQ( 255u, strlen( szToken ) );
		// Index 1 is a 'w' in the bare word and the first 'q' after the opening quote in the
		// quoted one, so one check serves both.
		EXPECT_EQ( first[ 1 ], szToken[ 0 ] );
		// Getting "next" here shows that the 45 characters beyond the stored 255 were consumed,
		// not returned as a second token.
		pszRest = ParseTextToken( pszRest, szToken, nullptr, nullptr );
		EXPECT_STREQ( "next", szToken );
	}

	// A buffer of one byte only ever holds the terminator; none at all is left alone.
	char chOne = '#';
	EXPECT_NE( nullptr, ParseTextToken( "abc", &chOne, 1, nullptr, nullptr ) );
	EXPECT_EQ( '\0', chOne );
	EXPECT_NE( nullptr, ParseTextToken( "abc", nullptr, 0, nullptr, nullptr ) );
}

TEST( TextToken, NullTextAndBreakSetBuild )
{
	char szToken[ 8 ] = "junk";
	bool bQuoted = true;
	EXPECT_EQ( nullptr, ParseTextTokenDefault( nullptr, szToken, sizeof( szToken ), &bQuoted ) );
	EXPECT_FALSE( bQuoted );
	EXPECT_STREQ( "", szToken );

	BreakCharSet set;
	BreakCharSetBuild( &set, "," );
	BreakCharSetBuild( nullptr, "," );
	BreakCharSetBuild( &set, nullptr ); // leaves the set as it was
	// The braces stay inside "b{c}" because this set breaks only at the comma, which also shows
	// that the null calls changed nothing.
	const std::vector< Token > expected = { { "a", false }, { ",", false }, { "b{c}", false } };
	EXPECT_EQ( expected, Tokens( "a,b{c}", &set ) );
}
