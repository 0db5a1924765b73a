/*
 * Checks that bounded copies and appends cut, terminate and report positions correctly.
 * GuardedBuffer supplies marker-filled storage larger than the size passed to the function under
 * test, so a write past the claimed bound shows up without leaving the array. Tests on misuse hold
 * a CAssertCapture and count assertions by their condition text, so rewording an assertion in the
 * implementation breaks them.
 */
#include "strata/strtools.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// A buffer filled with a marker byte, so that writes past the bound show up.
struct GuardedBuffer
{
	// Leaves no terminator anywhere, so a string comparison passes only if the tested function
	// wrote one.
	explicit GuardedBuffer( char fill = '#' ) { memset( rgch, fill, sizeof( rgch ) ); }
	char rgch[ 32 ];
	// Takes the index of the first byte that must still hold the marker, usually the size given to
	// the call.
	bool UntouchedFrom( size_t i, char fill = '#' ) const
	{
		for ( ; i < sizeof( rgch ); ++i )
			if ( rgch[ i ] != fill )
				return false;
		return true;
	}
};

} // namespace

TEST( StrToolsCopy, StrncpyCutsAndTerminates )
{
	struct Case { size_t maxLen; const char *pszExpected; };
	const Case cases[] = { { 5, "hell" }, { 6, "hello" }, { 20, "hello" }, { 1, "" } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.maxLen );
		GuardedBuffer buf;
		Q_strncpy( buf.rgch, "hello", c.maxLen );
		EXPECT_STREQ( c.pszExpected, buf.rgch );
		// "hello" and its terminator take 6 bytes. With a limit of 20 the bytes from index 6 must
		// keep the marker, since this copy does not zero-fill the rest as strncpy does.
		EXPECT_TRUE( buf.UntouchedFrom( std::min< size_t >( c.maxLen, 6 ) ) );
	}

	GuardedBuffer untouched;
	Q_strncpy( untouched.rgch, "hello", 0 );
	EXPECT_TRUE( untouched.UntouchedFrom( 0 ) );
}

TEST( StrToolsCopy, StrncpyNullArgumentsAssertAndStaySafe )
{
	CAssertCapture capture;
	char buf[ 4 ] = "xyz";
	Q_strncpy( buf, nullptr, sizeof( buf ) );
	EXPECT_STREQ( "", buf );
	EXPECT_EQ( 1, capture.CountOf( "pSrc != NULL" ) ) << capture.All();

	Q_strncpy( nullptr, "abc", 4 );
	EXPECT_EQ( 1, capture.CountOf( "maxLen == 0 || pDest != NULL" ) ) << capture.All();

	// Drops the assertions counted so far, so the zero-size call is judged alone.
	capture.Clear();
	Q_strncpy( nullptr, "abc", 0 );
	EXPECT_EQ( 0, capture.Count() ) << capture.All();
}

TEST( StrToolsCopy, StrcatAppendsWithinSize )
{
	char buf[ 8 ] = "ab";
	// Two characters are present, so five more and the terminator fill the eight bytes.
	Q_strcat( buf, "cdefghij", sizeof( buf ) );
	EXPECT_STREQ( "abcdefg", buf );

	// A destination with no terminator inside its size is left alone rather than overrun.
	char full[ 4 ] = { 'w', 'x', 'y', 'z' };
	Q_strcat( full, "q", sizeof( full ) );
	EXPECT_EQ( 0, memcmp( full, "wxyz", 4 ) );

	CAssertCapture capture;
	// Each of the two calls has one null argument, so each condition is counted once and the
	// buffer keeps its text.
	Q_strcat( buf, nullptr, sizeof( buf ) );
	Q_strcat( nullptr, "a", 4 );
	EXPECT_EQ( 1, capture.CountOf( "src != NULL" ) ) << capture.All();
	EXPECT_EQ( 1, capture.CountOf( "dest != NULL" ) ) << capture.All();
	EXPECT_STREQ( "abcdefg", buf );
}

TEST( StrToolsCopy, StrncatFitsBufferAndCount )
{
	struct Case { const char *pszDest; const char *pszSrc; int maxChars; const char *pszExpected; };
	const Case cases[] = {
		{ "ab", "cdef", -1, "abcd" }, // cut to fit 5 bytes
		{ "ab", "cdef", 1, "abc" },   // count limit
		{ "ab", "cdef", 0, "ab" },
		{ "ab", "c", -1, "abc" },
		{ "abcd", "e", -1, "abcd" },  // already full
		{ "", "xyzuvw", -1, "xyzu" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszDest ) + "+" + c.pszSrc );
		GuardedBuffer buf;
		strcpy( buf.rgch, c.pszDest );
		// The buffer size is 5 throughout, which leaves room for four characters. The function
		// returns the destination itself, not its end.
		EXPECT_EQ( buf.rgch, Q_strncat( buf.rgch, c.pszSrc, 5, c.maxChars ) );
		EXPECT_STREQ( c.pszExpected, buf.rgch );
		EXPECT_TRUE( buf.UntouchedFrom( 5 ) );
	}
}

TEST( StrToolsCopy, WideCopiesCountBytesOrCharacters )
{
	wchar_t buf[ 8 ];
	wmemset( buf, L'#', 8 );
	Q_wcsncpy( buf, L"hello", 4 * sizeof( wchar_t ) + 3 ); // 19 bytes hold 4 characters
	EXPECT_STREQ( L"hel", buf );
	EXPECT_EQ( L'#', buf[ 4 ] );

	wmemset( buf, L'#', 8 );
	Q_wcsncpy( buf, L"ab", 6 * sizeof( wchar_t ) );
	EXPECT_STREQ( L"ab", buf );
	EXPECT_EQ( 0, buf[ 5 ] ); // zero-filled up to the count, like wcsncpy
	EXPECT_EQ( L'#', buf[ 6 ] );

	// The size covers the whole destination in bytes, not the space left: six characters less the
	// two present leave three and the terminator.
	Q_wcscat( buf, L"cdefgh", 6 * sizeof( wchar_t ) );
	EXPECT_STREQ( L"abcde", buf );

	wchar_t cat[ 5 ] = L"ab";
	// Here the size counts characters, not bytes as in the two functions above.
	Q_wcsncat( cat, L"cdef", 5, -1 );
	EXPECT_STREQ( L"abcd", cat );
	wcscpy( cat, L"ab" );
	Q_wcsncat( cat, L"cdef", 5, 1 );
	EXPECT_STREQ( L"abc", cat );

	CAssertCapture capture;
	wmemset( buf, L'#', 8 );
	Q_wcsncpy( buf, nullptr, 3 * sizeof( wchar_t ) );
	EXPECT_STREQ( L"", buf );
	// A negative size asserts and writes nothing. The source is valid, so the null-source count
	// stays at one.
	Q_wcsncpy( buf, L"x", -4 );
	EXPECT_EQ( 1, capture.CountOf( "pSrc != NULL" ) ) << capture.All();
	EXPECT_EQ( 1, capture.CountOf( "maxLenInBytes >= 0" ) ) << capture.All();
}

TEST( StrToolsCopy, AppendToBufferAndMeasured )
{
	struct Case { size_t capacity; size_t pos; ptrdiff_t maxCount; const char *pszSrc; size_t expectedPos; size_t expectedMeasured; const char *pszExpected; };
	// expectedPos is where the written text ends, expectedMeasured where it would have ended
	// without the capacity limit. In the first row 8 bytes leave room for two characters after
	// position 5, giving 7, while the full five would reach 10. The count limit applies to both,
	// so the third row gives 7 twice.
	const Case cases[] = {
		{ 8, 5, -1, "abcde", 7, 10, "01234ab" }, // cut at the capacity
		{ 16, 5, -1, "abcde", 10, 10, "01234abcde" },
		{ 16, 5, 2, "abcde", 7, 7, "01234ab" },  // cut by the count
		{ 8, 7, -1, "abc", 7, 10, "0123456" },   // no room at all
		{ 8, 3, -1, "", 3, 3, "012" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszSrc );
		for ( bool bMeasured : { false, true } )
		{
			GuardedBuffer buf;
			// Copies no terminator, so even the empty-source row depends on the append to write
			// one at the position.
			memcpy( buf.rgch, "0123456789", c.pos );
			size_t pos = c.pos;
			if ( bMeasured )
				Q_AppendToBufferMeasured( buf.rgch, c.pszSrc, c.capacity, &pos, c.maxCount );
			else
				Q_AppendToBuffer( buf.rgch, c.pszSrc, c.capacity, &pos, c.maxCount );
			EXPECT_EQ( bMeasured ? c.expectedMeasured : c.expectedPos, pos );
			EXPECT_STREQ( c.pszExpected, buf.rgch );
			EXPECT_TRUE( buf.UntouchedFrom( c.capacity ) );
		}
	}

	size_t pos = 4;
	Q_AppendToBufferMeasured( nullptr, "abc", 0, &pos, 1 );
	EXPECT_EQ( 7u, pos ); // capacity 0 only measures, and ignores the count

	CAssertCapture capture;
	char buf[ 4 ] = "xyz";
	pos = 2;
	// Unlike the measuring form, a zero capacity here asserts and resets the position to 0.
	Q_AppendToBuffer( buf, "a", 0, &pos, -1 );
	EXPECT_EQ( 0u, pos );
	EXPECT_STREQ( "xyz", buf );
	EXPECT_EQ( 1, capture.CountOf( "destCapacity != 0" ) ) << capture.All();
}

TEST( StrToolsCopy, AppendAtPointerReturnsTerminator )
{
	GuardedBuffer guarded;
	char *buf = guarded.rgch;
	strcpy( buf, "abc" );
	// Four characters fit after the first three, so the terminator lands at index 7, and that is
	// the pointer returned for the next append.
	char *pEnd = Q_AppendAtPointer( buf, buf + 3, "defghijk", 8 );
	EXPECT_STREQ( "abcdefg", buf );
	EXPECT_EQ( buf + 7, pEnd );
	EXPECT_TRUE( guarded.UntouchedFrom( 8 ) );
	// With a size of zero the start of the buffer comes back, not the cursor passed in.
	EXPECT_EQ( buf, Q_AppendAtPointer( buf, buf + 3, "x", 0 ) );

	// A cursor past the end of the buffer is reported and nothing is written.
	CAssertCapture capture;
	// Index 9 is past the claimed 8 bytes but still inside the 32-byte array, so forming the
	// pointer is valid. The cursor is returned unchanged.
	EXPECT_EQ( buf + 9, Q_AppendAtPointer( buf, buf + 9, "x", 8 ) );
	EXPECT_STREQ( "abcdefg", buf );
	EXPECT_TRUE( guarded.UntouchedFrom( 8 ) );
	EXPECT_EQ( 1, capture.CountOf( "pDest >= pBuffer && pDest <= pBuffer + destBufferSize" ) ) << capture.All();
}

TEST( StrToolsCopy, StrndupCopiesPrefix )
{
	// The caller owns the copy, which comes from new[] and so must be released with delete[]. A
	// negative limit copies the whole string, and one beyond the end stops at the terminator.
	char *p = Q_strndup( "abcdef", 3 );
	EXPECT_STREQ( "abc", p );
	delete[] p;
	p = Q_strndup( "abcdef", -1 );
	EXPECT_STREQ( "abcdef", p );
	delete[] p;
	p = Q_strndup( "ab", 10 );
	EXPECT_STREQ( "ab", p );
	delete[] p;
}
