/*
 * Exercises quoted tokens in CUtlBuffer: writing them with escapes, decoding them again, and
 * measuring them without moving the cursor. Most reads run over a TextReader built from literal
 * text, and the table-driven tests compare the decoded bytes, the cursor and the error state,
 * since a wrong cursor would spoil whatever is read next. Writes are compared as whole strings,
 * delimiters included. The C-style and no-escape conversions come from the library, while
 * s_entities supplies longer replacements. Tests of expected assertions create a CAssertCapture
 * before the call that triggers them.
 */
#include "raro1/utlbuffer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/utlbuffertext.h"

namespace
{
// A read-only text buffer over the text; the '#' after the data catches reads past its end.
// Multi-byte replacements exercise the base class's own lookup.
const CUtlCharConversion::ConversionArray_t s_entityArray[] = {
	{ '<', "lt;" },
	{ '>', "gt;" },
	{ '&', "amp;" },
	{ '"', "quot;" },
};
// The escape character '&' has an entry of its own, or a literal '&' in the text could not be read
// back. The delimiter is a single quote and has no entry. The count must match the array.
const CUtlCharConversion s_entities( '&', "'", 4, s_entityArray );
} // namespace

TEST( UtlBufferEscapes, ReadingQuotedTokens )
{
	struct Case
	{
		const char *pszLabel;
		std::string text;
		const CUtlCharConversion *pConv;
		std::string expected;
		// Counts the opening quote, the raw escape bytes and the closing quote: "a\nb" in quotes
		// is 6 bytes, though it decodes to 3 characters.
		int nGetAfter;
		bool bValid;
	};
	const CUtlCharConversion *pC = GetCStringCharConversion();
	const CUtlCharConversion *pNoEsc = GetNoEscCharConversion();
	// Expected texts that hold a 0 byte are built with an explicit length, because a std::string
	// made from the bare literal would stop at that byte.
	const Case cases[] = {
		{ "C escape", "\"a\\nb\" x", pC, "a\nb", 6, true },
		{ "no escapes", "\"a\\nb\" x", pNoEsc, "a\\nb", 6, true },
		{ "unknown escape", "\"a\\qb\"", pC, std::string( "a\0qb", 4 ), 6, true },
		{ "escaped quote", "\"say \\\"hi\\\"\"", pC, "say \"hi\"", 12, true },
		{ "all C escapes", "\"\\t\\v\\b\\r\\f\\a\\\\\\?\\'\"", pC, "\t\v\b\r\f\a\\?'", 20, true },
		{ "no-escape 0x7F", "\"a\x7F" "b\"", pNoEsc, std::string( "a\0b", 3 ), 5, true },
		{ "leading white space", " \t\n\"w\"", pC, "w", 6, true },
		{ "no closing quote", "\"abc", pC, "abc", 4, false },
		{ "escape at the end", "\"ab\\", pC, std::string( "ab\0", 3 ), 4, false },
		{ "no opening quote", "  abc\"", pC, "", 2, true },
		{ "only white space", "   ", pC, "", 3, false },
		{ "empty token", "\"\"next", pC, "", 2, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszLabel );
		TextReader reader( c.text );
		char szOut[ 32 ];
		// Filled with a visible byte so that the terminator checked below must have been written
		// by the read.
		memset( szOut, '#', sizeof( szOut ) );
		reader.m_buf.GetDelimitedString( c.pConv, szOut, sizeof( szOut ) );
		// Compared by length and not as a C string, so that bytes after an embedded 0 are checked
		// too.
		EXPECT_EQ( c.expected, std::string( szOut, c.expected.size() ) );
		EXPECT_EQ( '\0', szOut[ c.expected.size() ] );
		EXPECT_EQ( c.nGetAfter, reader.m_buf.TellGet() );
		EXPECT_EQ( c.bValid, reader.m_buf.IsValid() );
	}
}

TEST( UtlBufferEscapes, ShortOutputStillConsumesTheToken )
{
	TextReader reader( "\"abcdef\" next" );
	char szOut[ 4 ];
	reader.m_buf.GetDelimitedString( GetCStringCharConversion(), szOut, sizeof( szOut ) );
	EXPECT_STREQ( "abc", szOut );
	EXPECT_EQ( 8, reader.m_buf.TellGet() ); // past the closing quote
	EXPECT_TRUE( reader.m_buf.IsValid() );

	// Without room for a terminator nothing is written, but the token is read past all the same.
	TextReader none( "\"abc\\n\" \"two\"" );
	char szUntouched[ 4 ] = "###";
	CAssertCapture asserts;
	none.m_buf.GetDelimitedString( GetCStringCharConversion(), szUntouched, 0 );
	EXPECT_EQ( 1, asserts.Count() );
	EXPECT_STREQ( "###", szUntouched );
	// The token is 7 raw bytes: two quotes, abc, and a two-byte escape. The next call can
	// therefore skip the space and find "two".
	EXPECT_EQ( 7, none.m_buf.TellGet() );
	none.m_buf.GetDelimitedString( GetCStringCharConversion(), szUntouched, sizeof( szUntouched ) );
	EXPECT_STREQ( "two", szUntouched );
}

TEST( UtlBufferEscapes, WritingQuotedTokens )
{
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	buf.PutDelimitedString( GetCStringCharConversion(), "a\"b\n" );
	EXPECT_EQ( "\"a\\\"b\\n\"", WrittenText( buf ) );

	buf.Clear();
	// The inner quote goes out raw, so this text would not read back as one token; only the
	// writing is checked.
	buf.PutDelimitedString( GetNoEscCharConversion(), "a\\\"b\x7F" );
	EXPECT_EQ( "\"a\\\"b\x7F\"", WrittenText( buf ) ); // nothing is escaped

	buf.Clear();
	// A null string still writes both quotes. The single characters after it are escaped but get
	// no quotes.
	buf.PutDelimitedString( GetCStringCharConversion(), nullptr );
	buf.PutDelimitedChar( GetCStringCharConversion(), '\t' );
	buf.PutDelimitedChar( GetCStringCharConversion(), 'x' );
	EXPECT_EQ( "\"\"\\tx", WrittenText( buf ) );

	// The opening quote of a token on a new line is indented.
	CUtlBuffer indented( 0, 0, CUtlBuffer::TEXT_BUFFER );
	indented.PushTab();
	indented.PutChar( '\n' );
	indented.PutDelimitedString( GetCStringCharConversion(), "k" );
	EXPECT_EQ( "\n\t\"k\"", WrittenText( indented ) );

	// Binary buffers and a null conversion write the plain string.
	CUtlBuffer binary;
	// Binary mode appends the terminator, hence the explicit length of 3 below; the text buffer
	// further down does not store one as data.
	binary.PutDelimitedString( GetCStringCharConversion(), "q\n" );
	EXPECT_EQ( std::string( "q\n\0", 3 ), WrittenText( binary ) );
	buf.Clear();
	buf.PutDelimitedString( nullptr, "q\n" );
	EXPECT_EQ( "q\n", WrittenText( buf ) );
}

// Every byte value written with the C escapes reads back unchanged.
TEST( UtlBufferEscapes, EveryByteRoundTrips )
{
	std::string all;
	// Starts at 1 because a 0 would end the C string handed to PutDelimitedString.
	for ( int c = 1; c < 256; ++c )
		all += ( char )c;

	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	buf.PutDelimitedString( GetCStringCharConversion(), all.c_str() );
	// 255 characters, 2 quotes and one extra byte for each of the 11 table entries make 268.
	EXPECT_EQ( ( int )all.size() + 2 + 11, buf.TellPut() ); // two quotes and 11 escapes

	EXPECT_EQ( ( int )all.size() + 1, buf.PeekDelimitedLength( GetCStringCharConversion() ) );
	// Nothing precedes the opening quote, so the raw length is all 268 written bytes plus one for
	// the terminator.
	EXPECT_EQ( buf.TellPut() + 1, buf.PeekDelimitedLength( GetCStringCharConversion(), false ) );
	char szOut[ 300 ];
	buf.GetDelimitedString( GetCStringCharConversion(), szOut, sizeof( szOut ) );
	EXPECT_EQ( all, szOut );
	EXPECT_EQ( buf.TellPut(), buf.TellGet() );
}

TEST( UtlBufferEscapes, PeekDelimitedLength )
{
	struct Case
	{
		const char *pszText;
		int nActual;
		// Measured from the opening quote, without the white space before it, plus one for a
		// terminator. An unclosed token counts up to the end of the data: "open gives 5 + 1 = 6.
		int nRaw;
	};
	const Case cases[] = {
		{ "  \"a\\nb\" tail", 4, 7 },
		{ "\"\"", 1, 3 },
		{ "\"open", 5, 6 },
		{ "x\"a\"", 0, 0 },
		{ "   ", 0, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		TextReader reader( c.pszText );
		EXPECT_EQ( c.nActual, reader.m_buf.PeekDelimitedLength( GetCStringCharConversion(), true ) );
		EXPECT_EQ( c.nRaw, reader.m_buf.PeekDelimitedLength( GetCStringCharConversion(), false ) );
		// Peeking must leave both the cursor and the error bits alone, even for text that has no
		// closing quote.
		EXPECT_EQ( 0, reader.m_buf.TellGet() );
		EXPECT_TRUE( reader.m_buf.IsValid() );
	}
}

TEST( UtlBufferEscapes, SingleCharactersAndFallbacks )
{
	TextReader reader( "\\tz\\" );
	EXPECT_EQ( '\t', reader.m_buf.GetDelimitedChar( GetCStringCharConversion() ) );
	EXPECT_EQ( 'z', reader.m_buf.GetDelimitedChar( GetCStringCharConversion() ) );
	EXPECT_EQ( 0, reader.m_buf.GetDelimitedChar( GetCStringCharConversion() ) ); // escape with nothing after it
	EXPECT_EQ( 4, reader.m_buf.TellGet() );

	// Without a conversion, or in binary mode, the plain reads apply.
	TextReader plain( "  word \"q\"" );
	char szOut[ 16 ];
	// With no conversion this is a plain word read: leading spaces are skipped and the read stops
	// before the next space, which the following GetDelimitedChar returns.
	plain.m_buf.GetDelimitedString( nullptr, szOut, sizeof( szOut ) );
	EXPECT_STREQ( "word", szOut );
	EXPECT_EQ( ' ', plain.m_buf.GetDelimitedChar( nullptr ) );

	CUtlBuffer binary;
	binary.PutString( "bin\\n" );
	// In binary mode the backslash is ordinary data, so this is five characters and the
	// terminator.
	EXPECT_EQ( 6, binary.PeekDelimitedLength( GetCStringCharConversion() ) );
	binary.GetDelimitedString( GetCStringCharConversion(), szOut, sizeof( szOut ) );
	EXPECT_STREQ( "bin\\n", szOut );
	binary.GetDelimitedString( GetCStringCharConversion(), szOut, sizeof( szOut ) );
	EXPECT_STREQ( "", szOut ); // the read ran past the end: error bit, empty output
	EXPECT_FALSE( binary.IsValid() );
}

TEST( UtlBufferEscapes, ConversionTables )
{
	const CUtlCharConversion *pC = GetCStringCharConversion();
	EXPECT_EQ( '\\', pC->GetEscapeChar() );
	EXPECT_STREQ( "\"", pC->GetDelimiter() );
	EXPECT_EQ( 1, pC->GetDelimiterLength() );
	EXPECT_EQ( 1, pC->GetMaxReplacementLength() );
	EXPECT_STREQ( "n", pC->GetReplacementString( '\n' ) );
	EXPECT_EQ( 1, pC->GetReplacementLength( '"' ) );
	// 'n' occurs as a replacement but is not itself a character to escape; the two directions of
	// the table must not be mixed up.
	EXPECT_EQ( nullptr, pC->GetReplacementString( 'n' ) );
	// Where char is signed this value is negative, so it shows that the lookup indexes by the
	// unsigned byte.
	EXPECT_EQ( nullptr, pC->GetReplacementString( ( char )0xFF ) );
	EXPECT_EQ( 0, pC->GetReplacementLength( ( char )0xFF ) );

	int nLength = 1;
	EXPECT_EQ( '\a', pC->LookupEscape( "a", &nLength ) );
	EXPECT_EQ( 1, nLength );
	// Reset before each lookup, since the call overwrites it with the number of bytes used.
	nLength = 1;
	EXPECT_EQ( 0, pC->LookupEscape( "q", &nLength ) );
	EXPECT_EQ( 0, nLength );

	const CUtlCharConversion *pNoEsc = GetNoEscCharConversion();
	EXPECT_EQ( 0x7F, pNoEsc->GetEscapeChar() );
	EXPECT_EQ( 0, pNoEsc->GetMaxReplacementLength() );
	EXPECT_STREQ( "", pNoEsc->GetReplacementString( 0x7F ) );
	nLength = 1;
	EXPECT_EQ( 0, pNoEsc->LookupEscape( "n", &nLength ) );
	EXPECT_EQ( 0, nLength );
}

// The base class matches the longest replacement that fits in the bytes available.
TEST( UtlBufferEscapes, BaseLookupMatchesWholeReplacements )
{
	// The longest entry is "quot;". This value limits how many bytes a read offers to the lookup.
	EXPECT_EQ( 5, s_entities.GetMaxReplacementLength() );
	struct Case
	{
		const char *pszText;
		int nAvailable;
		char expected;
		int nUsed;
	};
	const Case cases[] = {
		{ "lt;x", 5, '<', 3 },
		{ "amp;", 4, '&', 4 },
		{ "amp;", 3, 0, 0 }, // the whole replacement must be available
		{ "quot", 4, 0, 0 },
		{ "zz", 2, 0, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		int nLength = c.nAvailable;
		EXPECT_EQ( c.expected, s_entities.LookupEscape( c.pszText, &nLength ) );
		EXPECT_EQ( c.nUsed, nLength );
	}

	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	buf.PutDelimitedString( &s_entities, "a<\"&b'" );
	EXPECT_EQ( "'a&lt;&quot;&amp;b''", WrittenText( buf ) ); // the delimiter itself is not escaped here
	char szOut[ 16 ];
	// The text has a raw quote before the closing one, so the read ends there and the last
	// character written is missing from the result.
	buf.GetDelimitedString( &s_entities, szOut, sizeof( szOut ) );
	EXPECT_STREQ( "a<\"&b", szOut );

	// An escape cut short by the end of the data yields 0 and leaves the rest as text.
	TextReader cut( "'x&am" );
	// Two bytes follow the '&', too few for any entry. The lookup uses none of them, so "am" is
	// then read as text until the data runs out and the error bit is set.
	cut.m_buf.GetDelimitedString( &s_entities, szOut, sizeof( szOut ) );
	EXPECT_EQ( std::string( "x\0am", 4 ), std::string( szOut, 4 ) );
	EXPECT_FALSE( cut.m_buf.IsValid() );
}

TEST( UtlBufferEscapes, DuplicateEntriesAssertAndTheLaterWins )
{
	const CUtlCharConversion::ConversionArray_t pairs[] = { { 'x', "1" }, { 'x', "22" } };
	CAssertCapture asserts;
	// The conversion is still usable after the assertion: the second entry replaces the first, and
	// the maximum length follows the longer one.
	const CUtlCharConversion conv( '\\', "\"", 2, pairs );
	EXPECT_EQ( 1, asserts.CountOf( "info.m_pReplacementString == 0" ) ) << asserts.All();
	EXPECT_STREQ( "22", conv.GetReplacementString( 'x' ) );
	EXPECT_EQ( 2, conv.GetMaxReplacementLength() );
}
