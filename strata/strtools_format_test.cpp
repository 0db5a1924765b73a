/*
 * Runs the bounded formatters on small buffers to pin down return values, cuts and terminators for
 * narrow, wide, appended and cursor-based output. Two helpers turn variable arguments into the
 * va_list that Q_vsnprintfRet and Q_vsnwprintf take. Where bad input is expected to assert, a
 * CAssertCapture is in scope and its counts are checked along with the result and, where there is
 * one, the buffer.
 */
#include "strata/strtools.h"

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// The flag comes before the format here, unlike in Q_vsnprintfRet, because the variable arguments
// must follow the last named parameter.
int CallVsnprintfRet( char *pDest, size_t bufferLen, bool *pbTruncated, const char *pFormat, ... )
{
	va_list args;
	va_start( args, pFormat );
	int r = Q_vsnprintfRet( pDest, bufferLen, pFormat, args, pbTruncated );
	va_end( args );
	return r;
}

int CallVsnwprintf( wchar_t *pDest, size_t maxLen, const wchar_t *pFormat, ... )
{
	va_list args;
	va_start( args, pFormat );
	int r = Q_vsnwprintf( pDest, maxLen, pFormat, args );
	va_end( args );
	return r;
}

} // namespace

TEST( StrToolsFormat, SnprintfReturnsCharactersWrittenCutToSize )
{
	char buf[ 16 ];
	// The marker makes a write past the stated size of 4 visible at buf[ 4 ].
	memset( buf, '#', sizeof( buf ) );
	EXPECT_EQ( 3, Q_snprintf( buf, 4, "%s", "abcdef" ) );
	EXPECT_STREQ( "abc", buf );
	EXPECT_EQ( '#', buf[ 4 ] );

	EXPECT_EQ( 2, Q_snprintf( buf, 10, "%d", 42 ) );
	EXPECT_STREQ( "42", buf );
	// Size 1 has room for the terminator only.
	EXPECT_EQ( 0, Q_snprintf( buf, 1, "%s", "x" ) );
	EXPECT_STREQ( "", buf );
}

TEST( StrToolsFormat, VsnprintfRetReportsTruncation )
{
	char buf[ 8 ];
	bool bTruncated = false;
	EXPECT_EQ( 7, CallVsnprintfRet( buf, sizeof( buf ), &bTruncated, "%s", "0123456789" ) );
	EXPECT_TRUE( bTruncated );
	EXPECT_STREQ( "0123456", buf );

	// The flag is still true from the call before, so false here shows that it is reset.
	EXPECT_EQ( 3, CallVsnprintfRet( buf, sizeof( buf ), &bTruncated, "%s", "abc" ) );
	EXPECT_FALSE( bTruncated );
	EXPECT_EQ( 7, CallVsnprintfRet( buf, sizeof( buf ), nullptr, "%s", "0123456789" ) );
	// Exactly filling the buffer is not a cut.
	EXPECT_EQ( 7, CallVsnprintfRet( buf, sizeof( buf ), &bTruncated, "%s", "0123456" ) );
	EXPECT_FALSE( bTruncated );
}

TEST( StrToolsFormat, InvalidArgumentsAssertAndWriteNothingOutside )
{
	CAssertCapture capture;
	char buf[ 4 ] = "xyz";
	// With size 0 not even a terminator is written, so the old text must survive.
	EXPECT_EQ( 0, Q_snprintf( buf, 0, "%s", "a" ) );
	EXPECT_STREQ( "xyz", buf );
	EXPECT_EQ( 1, capture.CountOf( "bufferLen > 0 && bufferLen <= INT_MAX" ) ) << capture.All();

	EXPECT_EQ( 0, Q_snprintf( nullptr, 4, "%s", "a" ) );
	EXPECT_EQ( 1, capture.CountOf( "pDest != NULL" ) ) << capture.All();
}

TEST( StrToolsFormat, WideFormatCutsInCharacters )
{
	wchar_t buf[ 8 ];
	// The size 4 counts wide characters, so three and the terminator fit, however wide wchar_t is.
	EXPECT_EQ( 3, CallVsnwprintf( buf, 4, L"%ls", L"abcdef" ) );
	EXPECT_STREQ( L"abc", buf );
	EXPECT_EQ( 2, CallVsnwprintf( buf, 8, L"%d", 42 ) );
	EXPECT_STREQ( L"42", buf );
}

TEST( StrToolsFormat, SnprintfcatAppendsAfterExistingText )
{
	char buf[ 8 ] = "ab";
	EXPECT_EQ( 3, Q_snprintfcat( buf, sizeof( buf ), "%d", 123 ) );
	EXPECT_STREQ( "ab123", buf );
	// "ab123" uses 5 of the 8 bytes; the remaining 3 take "xy" and the terminator.
	EXPECT_EQ( 2, Q_snprintfcat( buf, sizeof( buf ), "%s", "xyz" ) );
	EXPECT_STREQ( "ab123xy", buf );

	CAssertCapture capture;
	// All four bytes are text, so there is no terminator to append at. The contents are compared
	// with memcmp because this is not a C string.
	char full[ 4 ] = { 'a', 'b', 'c', 'd' };
	EXPECT_EQ( -1, Q_snprintfcat( full, sizeof( full ), "%s", "e" ) );
	EXPECT_EQ( 0, memcmp( full, "abcd", 4 ) );
	EXPECT_EQ( 1, capture.CountOf( ": false" ) ) << capture.All();
}

TEST( StrToolsFormat, SnprintfAtCursorAdvances )
{
	char buf[ 10 ] = {};
	char *pCursor = buf;
	pCursor = Q_snprintfAtCursor( buf, pCursor, sizeof( buf ), "%s", "abc" );
	EXPECT_EQ( buf + 3, pCursor );
	// The room is 10 - 3 = 7 bytes, so six of the nine digits fit and the cursor stops on the
	// terminator at index 9.
	pCursor = Q_snprintfAtCursor( buf, pCursor, sizeof( buf ), "%d", 123456789 );
	EXPECT_EQ( buf + 9, pCursor );
	EXPECT_STREQ( "abc123456", buf );
	// A cursor just past the end has no room left and comes back unchanged.
	EXPECT_EQ( buf + 10, Q_snprintfAtCursor( buf, buf + 10, sizeof( buf ), "%s", "x" ) );
	EXPECT_STREQ( "abc123456", buf );
}

TEST( StrToolsFormat, FormatBufferKeepsLastByteForTerminator )
{
	CFormatBuffer256 buf;
	// 300 characters exceed the 256-byte buffer, so 255 are kept and index 255 holds the
	// terminator.
	std::string text( 300, 'x' );
	EXPECT_EQ( 255, buf.Format( "%s", text.c_str() ) );
	EXPECT_EQ( 255, buf.m_nLength );
	EXPECT_EQ( '\0', buf.m_szText[ 255 ] );
	EXPECT_EQ( 255u, strlen( buf.Get() ) );

	CFormatBuffer1024 small;
	small.Format( "%s=%d", "k", 7 );
	EXPECT_STREQ( "k=7", small.Get() );
	EXPECT_EQ( 3, small.Length() );
}
