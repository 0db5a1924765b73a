/*
 * Checks the text side of CUtlBuffer: writing numbers, strings and indentation, then parsing them
 * back with typed reads, scan formats, words, lines and delimited tokens, and at last converting
 * line ends. Tests of writing compare the whole written text, while tests of reading mostly check
 * the result together with the cursor and the error state, because a read can fail with or without
 * moving the cursor. Many steps continue from where the previous read left the same buffer, so
 * their order matters. Where a misuse should raise an assert, a CAssertCapture is created first
 * and its counts are checked afterwards.
 */
#include "raro1/utlbuffer.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/utlbuffertext.h"

namespace
{
// A read-only text buffer over the text, without a terminator after its data.
// Formats the compiler's printf check would reject, to test how the scanner refuses them.
int ScanfUnchecked( CUtlBuffer &buf, const char *pFmt, ... )
{
	va_list args;
	va_start( args, pFmt );
	const int n = buf.VaScanf( pFmt, args );
	va_end( args );
	return n;
}
} // namespace

TEST( UtlBufferText, NumbersAsText )
{
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	// Lambdas without captures convert to plain function pointers, so each row can carry its own
	// call. PutUnsignedChar( 200 ) prints a number, while PutChar( 'c' ) writes the character
	// itself. The 0.1f row shows the float's exact value after widening to double, cut to 18
	// significant digits.
	struct Case
	{
		void ( *pfnPut )( CUtlBuffer & );
		const char *pszExpected;
	};
	const Case cases[] = {
		{ []( CUtlBuffer &b ) { b.PutInt( 7 ); }, "7" },
		{ []( CUtlBuffer &b ) { b.PutInt( -7 ); }, "-7" },
		{ []( CUtlBuffer &b ) { b.PutInt( INT32_MIN ); }, "-2147483648" },
		{ []( CUtlBuffer &b ) { b.PutUnsignedChar( 200 ); }, "200" },
		{ []( CUtlBuffer &b ) { b.PutShort( -300 ); }, "-300" },
		{ []( CUtlBuffer &b ) { b.PutUnsignedShort( 65535 ); }, "65535" },
		{ []( CUtlBuffer &b ) { b.PutUnsignedInt( 4000000000u ); }, "4000000000" },
		{ []( CUtlBuffer &b ) { b.PutInt64( INT64_MIN ); }, "-9223372036854775808" },
		{ []( CUtlBuffer &b ) { b.PutUint64( UINT64_MAX ); }, "18446744073709551615" },
		{ []( CUtlBuffer &b ) { b.PutFloat( 1.0f ); }, "1" },
		{ []( CUtlBuffer &b ) { b.PutFloat( 0.5f ); }, "0.5" },
		{ []( CUtlBuffer &b ) { b.PutFloat( 0.0f ); }, "0" },
		{ []( CUtlBuffer &b ) { b.PutFloat( 0.1f ); }, "0.100000001490116119" },
		{ []( CUtlBuffer &b ) { b.PutDouble( -0.0 ); }, "-0" },
		{ []( CUtlBuffer &b ) { b.PutDouble( -2.5e-300 ); }, "-2.49999999999999998e-300" },
		{ []( CUtlBuffer &b ) { b.PutChar( 'c' ); }, "c" },
		{ []( CUtlBuffer &b ) { b.PutString( "word" ); }, "word" },
		{ []( CUtlBuffer &b ) { b.PutString( nullptr ); }, "" },
		{ []( CUtlBuffer &b ) { b.Printf( "%d-%s", 3, "x" ); }, "3-x" },
		{ []( CUtlBuffer &b ) { b.PrintfNoTerminator( "%05d", 42 ); }, "00042" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpected );
		// All rows share one buffer, so the text of the previous row must go first.
		buf.Clear();
		c.pfnPut( buf );
		EXPECT_EQ( c.pszExpected, WrittenText( buf ) );
		EXPECT_STREQ( c.pszExpected, buf.AsText() ); // the terminator follows the text
	}
}

TEST( UtlBufferText, BinaryPrintfKeepsItsTerminator )
{
	// A default buffer is binary. Printf stores "ab" with its 0 byte and PrintfNoTerminator adds
	// only "cd", five bytes in all; the expected string needs an explicit length because of the 0
	// inside it.
	CUtlBuffer buf;
	buf.Printf( "%s", "ab" );
	buf.PrintfNoTerminator( "%s", "cd" );
	EXPECT_EQ( std::string( "ab\0cd", 5 ), WrittenText( buf ) );

	// Formatted text is cut at 2047 characters.
	CUtlBuffer text( 0, 0, CUtlBuffer::TEXT_BUFFER );
	text.Printf( "%s", std::string( 3000, 'z' ).c_str() );
	EXPECT_EQ( 2047, text.TellPut() );
}

TEST( UtlBufferText, IndentationAfterNewlines )
{
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	buf.PushTab();
	buf.PushTab();
	buf.PutString( "a\nb\n" );
	EXPECT_EQ( "a\n\t\tb\n", WrittenText( buf ) ); // the last newline's tabs wait for the next write
	buf.PutChar( 'c' );
	EXPECT_EQ( "a\n\t\tb\n\t\tc", WrittenText( buf ) );
	buf.PutChar( '\n' );
	buf.PutInt( 12 );
	// The depth counts when the tabs are written, not when the newline is. The "\nd" below starts
	// after "12", writes its newline, and only then indents 'd' by the one tab that is left.
	buf.PopTab();
	buf.PutString( "\nd" );
	EXPECT_EQ( "a\n\t\tb\n\t\tc\n\t\t12\n\td", WrittenText( buf ) );

	// With NO_AUTO_TABS the depth of 2 has no effect on the output.
	CUtlBuffer plain( 0, 0, CUtlBuffer::TEXT_BUFFER | CUtlBuffer::NO_AUTO_TABS );
	plain.PushTab();
	plain.PushTab();
	plain.PutString( "a\nb\n" );
	plain.PutChar( 'c' );
	EXPECT_EQ( "a\nb\nc", WrittenText( plain ) );

	// Raw puts are never indented.
	buf.PutChar( '\n' );
	// The put position is right after a newline here, where PutString would have indented first.
	buf.Put( "e", 1 );
	buf.PrintfNoTerminator( "\nf" );
	EXPECT_EQ( "a\n\t\tb\n\t\tc\n\t\t12\n\td\ne\nf", WrittenText( buf ) );

	CAssertCapture asserts;
	// One tab level is left, so the first pop reaches 0 and the second raises the assert; the
	// depth does not go below 0.
	buf.PopTab();
	buf.PopTab();
	EXPECT_EQ( 0, buf.GetTabDepth() );
	EXPECT_EQ( 1, asserts.Count() );
}

TEST( UtlBufferText, TypedReadsParseText )
{
	// Results travel as double so that one table serves all types; the integers used here are
	// small enough to be exact in a double. Values too large for the type keep their low bits: 300
	// - 256 = 44 for the unsigned char and 70000 - 65536 = 4464 for the short. nGetAfter includes
	// skipped white space, as in "  42 rest", where two blanks and two digits give 4. Text that is
	// no number gives 0 and leaves the cursor at 0.
	struct Case
	{
		const char *pszText;
		double ( *pfnGet )( CUtlBuffer & );
		double expected;
		int nGetAfter;
	};
	const Case cases[] = {
		{ "  42 rest", []( CUtlBuffer &b ) { return ( double )b.GetInt(); }, 42, 4 },
		{ "-17", []( CUtlBuffer &b ) { return ( double )b.GetInt(); }, -17, 3 },
		{ "abc", []( CUtlBuffer &b ) { return ( double )b.GetInt(); }, 0, 0 },
		{ "0x1F;", []( CUtlBuffer &b ) { return ( double )b.GetIntHex(); }, 31, 4 },
		{ "ff", []( CUtlBuffer &b ) { return ( double )b.GetIntHex(); }, 255, 2 },
		{ "4000000000", []( CUtlBuffer &b ) { return ( double )b.GetUnsignedInt(); }, 4000000000.0, 10 },
		{ "300", []( CUtlBuffer &b ) { return ( double )b.GetUnsignedChar(); }, 44, 3 },
		{ "70000", []( CUtlBuffer &b ) { return ( double )b.GetShort(); }, 4464, 5 },
		{ "\n3.25x", []( CUtlBuffer &b ) { return ( double )b.GetFloat(); }, 3.25, 5 },
		{ "-9000000000", []( CUtlBuffer &b ) { return ( double )b.GetInt64(); }, -9000000000.0, 11 },
		{ "12345678901", []( CUtlBuffer &b ) { return ( double )b.GetUint64(); }, 12345678901.0, 11 },
		{ "1e-3 ", []( CUtlBuffer &b ) { return b.GetDouble(); }, 1e-3, 4 },
		{ "x", []( CUtlBuffer &b ) { return b.GetDouble(); }, 0, 0 },
		{ "Q", []( CUtlBuffer &b ) { return ( double )b.GetChar(); }, 'Q', 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		TextReader reader( c.pszText );
		EXPECT_EQ( c.expected, c.pfnGet( reader.m_buf ) );
		EXPECT_EQ( c.nGetAfter, reader.m_buf.TellGet() );
	}
}

// Without a terminator after the data a number still ends where the data does.
TEST( UtlBufferText, NumbersNeverReadPastTheData )
{
	// More digits lie in memory right behind the data, so a read that ran on would return 1234 or
	// more instead of 123.
	const char digits[] = "123456789";
	CUtlBuffer buf( digits, 3, CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	EXPECT_EQ( 123, buf.GetInt() );
	EXPECT_TRUE( buf.IsValid() );
	EXPECT_EQ( 0, buf.GetInt() ); // nothing left
	EXPECT_FALSE( buf.IsValid() );

	// The read before this set the error state, yet the next one works: new data starts without
	// the old error.
	buf.SetReadOnlyData( digits, 4 );
	buf.SetBufferMode( true, false );
	EXPECT_EQ( 1234, buf.GetInt64() );
	buf.SetReadOnlyData( digits, 2 );
	EXPECT_EQ( 12.0, buf.GetDouble() );
}

TEST( UtlBufferText, ScanfDirectives )
{
	int a = -1, b = -1;
	TextReader both( "12,34" );
	// The return value counts converted fields, not characters or literal matches.
	EXPECT_EQ( 2, both.m_buf.Scanf( "%d,%d", &a, &b ) );
	EXPECT_EQ( 12, a );
	EXPECT_EQ( 34, b );

	a = b = -1;
	TextReader one( "12;34" );
	// The ';' does not match the ',' of the format, so the scan ends there with one field done and
	// b left alone.
	EXPECT_EQ( 1, one.m_buf.Scanf( "%d,%d", &a, &b ) );
	EXPECT_EQ( 12, a );
	EXPECT_EQ( -1, b );
	EXPECT_EQ( 2, one.m_buf.TellGet() ); // stopped on the mismatch

	// A space skips white space; %c and %u; the end of the data stops with get-overflow.
	char c = 0;
	unsigned int u = 0;
	float f = 0;
	TextReader mixed( "x  \t 7 2.5" );
	// "%c" takes the 'x', the space in the format passes over blanks and the tab, and "%f" skips
	// the blank before 2.5 by itself.
	EXPECT_EQ( 3, mixed.m_buf.Scanf( "%c %u%f", &c, &u, &f ) );
	EXPECT_EQ( 'x', c );
	EXPECT_EQ( 7u, u );
	EXPECT_EQ( 2.5f, f );
	EXPECT_TRUE( mixed.m_buf.IsValid() );
	EXPECT_EQ( 0, mixed.m_buf.Scanf( "%d", &a ) );
	EXPECT_FALSE( mixed.m_buf.IsValid() );

	// Nothing convertible: the target gets 0, the cursor stays.
	a = 5;
	TextReader bad( "z9" );
	EXPECT_EQ( 0, bad.m_buf.Scanf( "%d", &a ) );
	EXPECT_EQ( 0, a );
	EXPECT_EQ( 0, bad.m_buf.TellGet() );

	// Binary buffers do not scan.
	CUtlBuffer binary;
	binary.PutString( "5" );
	EXPECT_EQ( 0, binary.Scanf( "%d", &a ) );
}

TEST( UtlBufferText, ScanfRefusesWhatItCannotDo )
{
	CAssertCapture asserts;
	int a = 0;
	TextReader reader( "5 6" );
	EXPECT_EQ( 0, ScanfUnchecked( reader.m_buf, "%q", &a ) );
	EXPECT_EQ( 1, asserts.CountOf( ") : 0" ) ) << asserts.All();
	EXPECT_EQ( 0, ScanfUnchecked( reader.m_buf, "%5d", &a ) ); // only words take a width
	EXPECT_EQ( 2, asserts.CountOf( ") : 0" ) ) << asserts.All();
	// Both refused formats left the cursor at the start, so "%d" still finds the 5. The lone '%'
	// at the end stops the scan without another assert, as the total of 3 below confirms.
	EXPECT_EQ( 1, ScanfUnchecked( reader.m_buf, "%d%", &a ) );
	EXPECT_EQ( 5, a );
	EXPECT_EQ( 0, ScanfUnchecked( reader.m_buf, nullptr ) );
	EXPECT_EQ( 1, asserts.CountOf( "pFmt" ) );
	EXPECT_EQ( 3, asserts.Count() );
}

TEST( UtlBufferText, ScanfWordsNeedAWidth )
{
	// Forty characters are more than the 31 that "%31s" accepts, so the second word has to be cut.
	const std::string long40( 40, 'w' );
	TextReader reader( "  short " + long40 + " tail" );

	char szWord[ 32 ];
	memset( szWord, '#', sizeof( szWord ) );
	EXPECT_EQ( 1, reader.m_buf.Scanf( "%31s", szWord ) );
	EXPECT_STREQ( "short", szWord );

	// One byte larger than "%31s" may fill: 31 characters take indexes 0 to 30 and the terminator
	// 31, so the '#' at 32 shows a write that goes too far.
	char szCut[ 33 ];
	memset( szCut, '#', sizeof( szCut ) );
	EXPECT_EQ( 1, reader.m_buf.Scanf( "%31s", szCut ) );
	EXPECT_EQ( std::string( 31, 'w' ), szCut ); // 31 characters and the terminator
	EXPECT_EQ( '#', szCut[ 32 ] );

	CAssertCapture asserts;
	char szAny[ 64 ] = "untouched";
	int n = 0;
	// A "%s" without a width could overrun its target, so the scan stops before writing to it and
	// never gets to "%d".
	EXPECT_EQ( 0, reader.m_buf.Scanf( "%s %d", szAny, &n ) );
	EXPECT_STREQ( "untouched", szAny );
	EXPECT_EQ( 1, asserts.CountOf( "\"%s\" needs a width" ) ) << asserts.All();

	// The nine characters cut from the long word would fit this width, but "tail" comes back, so
	// the rest of a cut word does not turn up as a word of its own.
	EXPECT_EQ( 1, reader.m_buf.Scanf( "%9s", szAny ) );
	EXPECT_STREQ( "tail", szAny );
	// At the end of the data the scan stops before the directive.
	EXPECT_EQ( 0, reader.m_buf.Scanf( "%9s", szAny ) );
	EXPECT_FALSE( reader.m_buf.IsValid() );
}

TEST( UtlBufferText, GetStringReadsWords )
{
	TextReader reader( "hello world" );
	char szWord[ 8 ];
	EXPECT_TRUE( reader.m_buf.GetString( szWord, sizeof( szWord ) ) );
	EXPECT_STREQ( "hello", szWord );
	EXPECT_EQ( 5, reader.m_buf.TellGet() ); // on the space
	// The peek passes the blank under the cursor and counts the terminator: five letters of
	// "world" plus one.
	EXPECT_EQ( 6, reader.m_buf.PeekStringLength() );
	EXPECT_TRUE( reader.m_buf.GetString( szWord, sizeof( szWord ) ) );
	EXPECT_STREQ( "world", szWord );
	EXPECT_TRUE( reader.m_buf.IsValid() );
	EXPECT_EQ( 0, reader.m_buf.PeekStringLength() );
	// A read with nothing left still writes an empty string, so the old word does not linger in
	// szWord.
	EXPECT_FALSE( reader.m_buf.GetString( szWord, sizeof( szWord ) ) );
	EXPECT_STREQ( "", szWord );
	EXPECT_FALSE( reader.m_buf.IsValid() );

	// A word that does not fit is cut, reported, and skipped whole.
	TextReader cut( "abcdefghij next" );
	// A size of 4 leaves room for three characters and the terminator. The result is false
	// although the cut text is there, so callers can tell a cut word from a whole one.
	EXPECT_FALSE( cut.m_buf.GetString( szWord, 4 ) );
	EXPECT_STREQ( "abc", szWord );
	EXPECT_TRUE( cut.m_buf.GetString( szWord, sizeof( szWord ) ) );
	EXPECT_STREQ( "next", szWord );

	// No room: the output is untouched.
	TextReader none( "x" );
	szWord[ 0 ] = '#';
	EXPECT_FALSE( none.m_buf.GetString( szWord, 0 ) );
	EXPECT_EQ( '#', szWord[ 0 ] );
	EXPECT_EQ( 0, none.m_buf.TellGet() );

	TextReader spaces( "   " );
	// Blanks alone give 1, room for an empty string, whereas no data at all gives 0 as seen above.
	EXPECT_EQ( 1, spaces.m_buf.PeekStringLength() );
}

TEST( UtlBufferText, GetStringFastIsForBinaryBuffers )
{
	CAssertCapture asserts;
	TextReader reader( "abc" );
	EXPECT_EQ( nullptr, reader.m_buf.GetStringFast() );
	EXPECT_EQ( 1, asserts.CountOf( "CUtlBuffer::GetStringFast: binary buffers only" ) );

	// Unterminated: null, the cursor at the data end and the get-overflow bit.
	CUtlBuffer binary( "ab\0cd", 5, CUtlBuffer::READONLY_DATA );
	EXPECT_STREQ( "ab", binary.GetStringFast() );
	EXPECT_EQ( nullptr, binary.GetStringFast() );
	EXPECT_EQ( 5, binary.TellGet() );
	EXPECT_FALSE( binary.IsValid() );
}

TEST( UtlBufferText, GetLineSplitsLines )
{
	// The CR goes together with the LF. The last line needs no line end to count, and only the
	// call after it fails and empties the output.
	TextReader reader( "first\r\nsecond" );
	char szLine[ 32 ];
	EXPECT_TRUE( reader.m_buf.GetLine( szLine, sizeof( szLine ) ) );
	EXPECT_STREQ( "first", szLine );
	EXPECT_TRUE( reader.m_buf.GetLine( szLine, sizeof( szLine ) ) );
	EXPECT_STREQ( "second", szLine );
	EXPECT_FALSE( reader.m_buf.GetLine( szLine, sizeof( szLine ) ) );
	EXPECT_STREQ( "", szLine );

	// Blank lines and indentation are skipped; a long line leaves its rest for the next call.
	TextReader blank( "\n\n   \tindented line\nabcdefgh" );
	EXPECT_TRUE( blank.m_buf.GetLine( szLine, sizeof( szLine ) ) );
	EXPECT_STREQ( "indented line", szLine );
	// A size of 4 holds three characters, so "abcdefgh" arrives in pieces: "abc", then "def".
	// Unlike GetString, a cut line still returns true.
	EXPECT_TRUE( blank.m_buf.GetLine( szLine, 4 ) );
	EXPECT_STREQ( "abc", szLine );
	EXPECT_TRUE( blank.m_buf.GetLine( szLine, 4 ) );
	EXPECT_STREQ( "def", szLine );

	// A 0 byte ends a line and is consumed.
	const char zeroText[] = "ab\0cd";
	// The cursor ends at 3: two letters and the 0 byte.
	CUtlBuffer zero( zeroText, 5, CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	EXPECT_TRUE( zero.GetLine( szLine, sizeof( szLine ) ) );
	EXPECT_STREQ( "ab", szLine );
	EXPECT_EQ( 3, zero.TellGet() );

	CUtlBuffer binary( "line\n", 5, CUtlBuffer::READONLY_DATA );
	EXPECT_FALSE( binary.GetLine( szLine, sizeof( szLine ) ) );
}

TEST( UtlBufferText, SkipWhitespaceAndComments )
{
	// The first four bytes are white space, so the comment starts at 4; its seven characters and
	// the newline bring the cursor to 12.
	TextReader reader( " \t\r\n// note\n  x// tail" );
	reader.m_buf.SkipWhitespace();
	EXPECT_EQ( 4, reader.m_buf.TellGet() );
	EXPECT_TRUE( reader.m_buf.SkipLineComment() );
	EXPECT_EQ( 12, reader.m_buf.TellGet() ); // past the newline
	// The cursor is on a blank before the 'x'. SkipLineComment does not skip white space itself,
	// so it returns false and stays put.
	EXPECT_FALSE( reader.m_buf.SkipLineComment() );
	EXPECT_EQ( 12, reader.m_buf.TellGet() );
	reader.m_buf.SkipWhitespace();
	EXPECT_EQ( 'x', reader.m_buf.GetChar() );

	// A comment that ends the data consumes it and sets the get-overflow bit.
	EXPECT_TRUE( reader.m_buf.SkipLineComment() );
	EXPECT_EQ( reader.m_buf.TellMaxPut(), reader.m_buf.TellGet() );
	EXPECT_FALSE( reader.m_buf.IsValid() );

	// Running into the end of the data while skipping white space counts as a read past it and
	// sets the error state.
	TextReader trailing( "x   " );
	trailing.m_buf.GetChar();
	trailing.m_buf.SkipWhitespace();
	EXPECT_FALSE( trailing.m_buf.IsValid() );

	// One slash is too short for a comment, and finding that out must not set the error state.
	TextReader single( "/" );
	EXPECT_FALSE( single.m_buf.SkipLineComment() );
	EXPECT_TRUE( single.m_buf.IsValid() );
}

TEST( UtlBufferText, FindTokenIgnoresCase )
{
	TextReader reader( "x end y" );
	// The match covers 2 to 4 and the cursor lands just behind it, at 5.
	EXPECT_TRUE( reader.m_buf.FindToken( "END" ) );
	EXPECT_EQ( 5, reader.m_buf.TellGet() );
	EXPECT_EQ( ' ', reader.m_buf.GetChar() );

	// The search runs forward from the cursor, so the "end" already passed is not found again.
	EXPECT_FALSE( reader.m_buf.FindToken( "end" ) );
	EXPECT_EQ( 6, reader.m_buf.TellGet() ); // back where it was
	EXPECT_TRUE( reader.m_buf.FindToken( "y" ) );
	EXPECT_EQ( 7, reader.m_buf.TellGet() );
	EXPECT_TRUE( reader.m_buf.IsValid() );

	// A 0 byte in the data does not hide what follows it.
	const char withZero[] = "ab\0cd token";
	// Subtracting 1 leaves the literal's terminator out of the data. "token" covers 6 to 10, which
	// puts the cursor at 11.
	CUtlBuffer zero( withZero, sizeof( withZero ) - 1, CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	EXPECT_TRUE( zero.FindToken( "TOKEN" ) );
	EXPECT_EQ( 11, zero.TellGet() );

	// The match must lie inside the data.
	const char cut[] = "xx tok";
	// Only "xx to" belongs to the data; the 'k' is in memory but outside it.
	CUtlBuffer partial( cut, 5, CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	EXPECT_FALSE( partial.FindToken( "tok" ) );

	CAssertCapture asserts;
	EXPECT_FALSE( reader.m_buf.FindToken( nullptr ) );
	EXPECT_EQ( 1, asserts.CountOf( "pToken" ) );
}

TEST( UtlBufferText, ExtractDelimitedToken )
{
	char szToken[ 16 ];
	struct Case
	{
		const char *pszText;
		const char *pszStart;
		const char *pszEnd;
		int nMaxLen;
		bool bOk;
		const char *pszToken;
		int nGetAfter;
	};
	// White space around the token is trimmed, and the cursor goes past the end delimiter: in the
	// first row '}' is at 11, so it becomes 12. In the third row a size of 4 cuts the token to
	// "abc", yet the call succeeds and passes the whole text. "{   }" fails because nothing is
	// left after trimming, but both delimiters were found, so the cursor still moves to 5. A null
	// start delimiter begins the token at the cursor.
	const Case cases[] = {
		{ "  { value  } rest", "{", "}", 16, true, "value", 12 },
		{ "<A  HREF = \"x\">", "<a href =", ">", 16, true, "\"x\"", 15 }, // blanks match any white space
		{ "[abcdefgh]", "[", "]", 4, true, "abc", 10 },
		{ "  (x)", "{", ")", 16, false, "", 0 },    // start does not match: cursor restored
		{ "{ no end", "{", "}", 16, false, "", 0 }, // end not found: cursor restored
		{ "{   }", "{", "}", 16, false, "", 5 },
		{ "begin(x)", nullptr, ")", 16, true, "begin(x", 8 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		TextReader reader( c.pszText );
		// The '#' fill proves that a failed call writes the empty string itself.
		memset( szToken, '#', sizeof( szToken ) );
		EXPECT_EQ( c.bOk, reader.m_buf.ExtractDelimitedToken( c.pszStart, c.pszEnd, szToken, c.nMaxLen ) );
		EXPECT_STREQ( c.pszToken, szToken );
		EXPECT_EQ( c.nGetAfter, reader.m_buf.TellGet() );
	}

	CAssertCapture asserts;
	TextReader reader( "{x}" );
	// An empty end delimiter is refused with an assert.
	EXPECT_FALSE( reader.m_buf.ExtractDelimitedToken( "{", "", szToken, sizeof( szToken ) ) );
	EXPECT_EQ( 1, asserts.CountOf( "pEndingDelim && pEndingDelim[0]" ) ) << asserts.All();
}

TEST( UtlBufferText, Peeks )
{
	TextReader reader( "ab  \t cd" );
	// Moves the cursor to 1, so that the offsets below, which count from the cursor, differ from
	// positions in the data.
	reader.m_buf.GetChar();
	EXPECT_EQ( 0, reader.m_buf.PeekWhitespaceEnd( 0 ) );
	// Offset 1 is the first blank, at position 2. White space runs to position 5, so it ends at
	// position 6, which is offset 5 from the cursor.
	EXPECT_EQ( 5, reader.m_buf.PeekWhitespaceEnd( 1 ) );
	EXPECT_TRUE( reader.m_buf.PeekMatches( 5, "cd", 2 ) );
	EXPECT_FALSE( reader.m_buf.PeekMatches( 5, "cde", 3 ) ); // past the data
	// The byte at the cursor is 'b': unlike FindToken, this comparison respects case.
	EXPECT_FALSE( reader.m_buf.PeekMatches( 0, "B", 1 ) );
	EXPECT_EQ( 1, reader.m_buf.TellGet() );
	EXPECT_TRUE( reader.m_buf.IsValid() );
}

TEST( UtlBufferText, ReadsStopOnEitherErrorBit )
{
	char block[ 8 ] = {};
	// The caller's eight bytes are all the room there is: "12 word" takes seven, so "overflow"
	// cannot fit and sets the put error.
	CUtlBuffer buf( block, sizeof( block ), CUtlBuffer::TEXT_BUFFER );
	buf.PutString( "12 word" );
	buf.PutString( "overflow" );
	ASSERT_EQ( CUtlBuffer::PUT_OVERFLOW_ERROR, buf.GetErrorFlags() );

	char szWord[ 8 ] = "x";
	// The data still begins with "12", so the 0 comes from the error bit and not from the text.
	EXPECT_EQ( 0, buf.GetInt() );
	EXPECT_FALSE( buf.GetString( szWord, sizeof( szWord ) ) );
	EXPECT_STREQ( "", szWord );
	EXPECT_FALSE( buf.GetLine( szWord, sizeof( szWord ) ) );
	buf.SkipWhitespace();
	EXPECT_EQ( 0, buf.TellGet() );
	EXPECT_EQ( '1', buf.GetChar() ); // a byte read tests only the get-overflow bit
}

TEST( UtlBufferText, ConvertLineEndings )
{
	CUtlBuffer lf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	lf.PutString( "a\nbc\n\nd" );
	// Both cursors sit in the middle of the text, to show that each moves by the line ends before
	// it and that text behind the put cursor is converted too.
	lf.SeekGet( CUtlBuffer::SEEK_FROM_START, 3 ); // on 'c', after one line end
	lf.SeekPut( CUtlBuffer::SEEK_FROM_START, 6 ); // on 'd', after three

	CUtlBuffer crlf( 0, 0, CUtlBuffer::TEXT_BUFFER | CUtlBuffer::TEXT_HAS_CRLF );
	ASSERT_TRUE( lf.ConvertLineEndings( crlf ) );
	EXPECT_EQ( "a\r\nbc\r\n\r\nd", WrittenText( crlf ) );
	EXPECT_STREQ( "a\r\nbc\r\n\r\nd", crlf.AsText() );
	// One added CR lies before the get cursor, 3 + 1 = 4, and three lie before the put cursor, 6 +
	// 3 = 9.
	EXPECT_EQ( 4, crlf.TellGet() );
	EXPECT_EQ( 9, crlf.TellPut() );
	EXPECT_EQ( 'c', crlf.GetChar() );

	CUtlBuffer back( 0, 0, CUtlBuffer::TEXT_BUFFER );
	// Old content of the target must not survive the conversion.
	back.PutString( "stale" );
	ASSERT_TRUE( crlf.ConvertLineEndings( back ) );
	EXPECT_EQ( "a\nbc\n\nd", WrittenText( back ) );
	// GetChar left crlf at 5; one dropped CR before it gives 4. The put cursor loses three, 9 - 3
	// = 6.
	EXPECT_EQ( 4, back.TellGet() ); // crlf's cursor moved past the 'c'
	EXPECT_EQ( 6, back.TellPut() );

	// A lone CR stays as it is.
	CUtlBuffer lone( 0, 0, CUtlBuffer::TEXT_BUFFER | CUtlBuffer::TEXT_HAS_CRLF );
	// The second CR is the last byte, so the check for a following LF has to stop at the end of
	// the data.
	lone.PutString( "x\ry\r" );
	CUtlBuffer loneOut( 0, 0, CUtlBuffer::TEXT_BUFFER );
	ASSERT_TRUE( lone.ConvertLineEndings( loneOut ) );
	EXPECT_EQ( "x\ry\r", WrittenText( loneOut ) );

	// Nothing to convert between equal line ends or with a binary buffer.
	CUtlBuffer same( 0, 0, CUtlBuffer::TEXT_BUFFER );
	EXPECT_FALSE( lf.ConvertLineEndings( same ) );
	CUtlBuffer binary;
	EXPECT_FALSE( lf.ConvertLineEndings( binary ) );
}
