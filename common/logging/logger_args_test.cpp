/*
 * Checks the two halves of deferred log formatting against each other and against fixed
 * expectations. Capture runs real variadic arguments through SerializeVaArgs and returns the
 * stored bytes; Format hands such bytes to DeserializeVaArgs and returns the text. The bytes carry
 * no type information, so both steps need the format, and some tests pass a different one or
 * hand-made bytes to reach the bounds checks. A CAssertCapture has to exist before the call whose
 * assertions it counts.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlbuffer.h"

namespace
{
typedef std::vector< uint8_t > Bytes;

Bytes CaptureV( const char *pchFormat, va_list args )
{
	CUtlBuffer buf( 0, 80, 0 );
	CLogger::SerializeVaArgs( pchFormat, args, buf );
	return Bytes( buf.Base(), buf.Base() + buf.TellPut() );
}

Bytes Capture( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	Bytes bytes = CaptureV( pchFormat, args );
	va_end( args );
	return bytes;
}

// Formats from a heap block of exactly the stored size, so a read past it is caught under ASan.
std::string Format( const char *pchFormat, const Bytes &bytes, int cchOut = 1024, int *pnResult = nullptr )
{
	std::vector< uint8_t > exact( bytes );
	// The filler is not zero, so the terminator that std::string stops at has to come from
	// DeserializeVaArgs, which writes one when cchOut is at least 1. Pass no less than that.
	std::vector< char > out( size_t( cchOut > 0 ? cchOut : 1 ), '#' );
	const int nResult = CLogger::DeserializeVaArgs( pchFormat, exact.empty() ? nullptr : exact.data(), int( exact.size() ), out.data(), cchOut );
	if ( pnResult )
		*pnResult = nResult;
	return std::string( out.data() );
}

Bytes Le( std::initializer_list< int > rg )
{
	Bytes bytes;
	for ( int n : rg )
		bytes.push_back( uint8_t( n ) );
	return bytes;
}

template < class T >
Bytes BytesOf( T value )
{
	Bytes bytes( sizeof( T ) );
	memcpy( bytes.data(), &value, sizeof( T ) );
	return bytes;
}

Bytes Concat( Bytes a, const Bytes &b )
{
	a.insert( a.end(), b.begin(), b.end() );
	return a;
}
} // namespace

// What each supported conversion stores and the text it gives back.
TEST( LoggerArgs, StoredBytesAndText )
{
	struct Case
	{
		const char *pchFormat;
		Bytes stored;
		std::string text;
	};
	// One character each of 1, 2 and 3 UTF-8 bytes. The capture converts to UTF-8, so the expected
	// block is those 6 bytes plus the terminator.
	const wchar_t *pwszWide = L"h\u00e9\u4e16";
	const Case cases[] = {
		{ "%d%s", Capture( "%d%s", 3, "box" ), "3box" },
		{ "%5.2f%%", Capture( "%5.2f%%", 2.5 ), " 2.50%" },
		{ "%llu", Capture( "%llu", 1ull << 40 ), "1099511627776" },
		{ "%ld", Capture( "%ld", -1L ), "-1" },
		{ "n=%zu", Capture( "n=%zu", size_t( 7 ) ), "n=7" },
		{ "%zux", Capture( "%zux", size_t( 7 ) ), "7x" },
		{ "[%s]", Capture( "[%s]", static_cast< const char * >( nullptr ) ), "[(null)]" },
		{ "%ls!", Capture( "%ls!", pwszWide ), "h\xc3\xa9\xe4\xb8\x96!" },
		{ "%S", Capture( "%S", static_cast< const wchar_t * >( nullptr ) ), "(null)" },
		{ "%c%c", Capture( "%c%c", 'o', 'k' ), "ok" },
		{ "%%d", Capture( "%%d" ), "%d" },
	};
	// Matched to cases by index, so a row added to one table needs its partner at the same place
	// in the other. The first row is the int 3 in 4 bytes, then "box" and its terminator, 8 bytes
	// with no padding between values.
	const Bytes expected[] = {
		Le( { 0x03, 0, 0, 0, 0x62, 0x6F, 0x78, 0 } ),
		BytesOf( 2.5 ),
		BytesOf( uint64_t( 1 ) << 40 ),
		BytesOf( int64_t( -1 ) ),
		BytesOf( uint64_t( 7 ) ),
		BytesOf( uint64_t( 7 ) ),
		Le( { '(', 'n', 'u', 'l', 'l', ')', 0 } ),
		Le( { 'h', 0xC3, 0xA9, 0xE4, 0xB8, 0x96, 0 } ),
		Le( { '(', 'n', 'u', 'l', 'l', ')', 0 } ),
		Le( { 'o', 'k' } ),
		Bytes(),
	};
	static_assert( std::size( cases ) == std::size( expected ) );
	CAssertCapture asserts;
	for ( size_t i = 0; i < std::size( cases ); ++i )
	{
		SCOPED_TRACE( cases[ i ].pchFormat );
		EXPECT_EQ( cases[ i ].stored, expected[ i ] );
		EXPECT_EQ( Format( cases[ i ].pchFormat, cases[ i ].stored ), cases[ i ].text );
	}
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

// Every supported conversion, captured and formatted later, reads as the C library formats it at once.
TEST( LoggerArgs, MatchesLibraryFormatting )
{
	std::vector< std::string > failures;
	// Takes the arguments by value, which turns string literals into pointers, and gives the same
	// set to snprintf and to Capture. Mismatches are collected so that one failure report lists
	// them together.
	auto check = [ & ]( const char *pchFormat, auto... args )
	{
		char szExpected[ 512 ];
		snprintf( szExpected, sizeof( szExpected ), pchFormat, args... );
		const std::string strGot = Format( pchFormat, Capture( pchFormat, args... ) );
		if ( strGot != szExpected )
			failures.push_back( std::string( pchFormat ) + " -> '" + strGot + "' expected '" + szExpected + "'" );
	};
	check( "%d", 42 );
	check( "%-6d|", -7 );
	check( "%+d % d", 5, 5 );
	check( "%05d", -42 );
	check( "%i", 123456 );
	// The capture reads this as a signed int, but the 32 bits are kept as they are and "%u" prints
	// them as 4000000000 again.
	check( "%u", 4000000000u );
	check( "%x %#x", 255, 255 );
	check( "%08X", 0xBEEFu );
	check( "%c|%-3c|", 'A', 'z' );
	check( "%e", 12345.678 );
	check( "%.2E", 0.000123 );
	check( "%.3f", 3.14159 );
	check( "%10.2F|", -2.5 );
	check( "%-10.1f|", 99.95 );
	check( "%g %G", 0.0001, 1e20 );
	check( "%#g", 1.5 );
	check( "%+.0e", 5e-300 );
	check( "%s", "hello" );
	check( "%-8s|%8s|", "ab", "cd" );
	check( "%.2s", "abcdef" );
	check( "%p", reinterpret_cast< void * >( uintptr_t( 0x1234abcd ) ) );
	check( "%ld %li", -1L, 1L << 40 );
	check( "%lu %lx %lX", ~0UL, 0xdeadbeefcafeUL, 0xabcUL );
	check( "%lld", static_cast< long long >( INT64_MIN ) );
	check( "%llu %llx", ~0ULL, 0x123456789abcULL );
	check( "%zu", size_t( 123456789012ULL ) );
	check( "%lf", 2.25 );
	check( "%ls|%-6ls|", L"wide", L"ab" );
	check( "%S", L"ascii" );
	check( "%s=%d (%5.1f%%) [%c] %llu %s", "key", -3, 42.25, '#', 18446744073709551615ULL, "end" );
	EXPECT_TRUE( failures.empty() ) << ::testing::PrintToString( failures );
}

// Constructs the walks do not support raise each walk's own assertion; the text ends before them.
TEST( LoggerArgs, UnsupportedConversionsStopTheText )
{
	struct Case
	{
		const char *pchFormat;
		const char *pchCaptureAssert;
		const char *pchFormatAssert;
		const char *pchText;
	};
	// The first letter after '%' is taken as the conversion, so "%hd" fails on its 'h'. "end%5"
	// has no letter: the walk reaches the terminator and reports that NUL, so the expected texts
	// stop just before it.
	const Case cases[] = {
		{ "a%hdb", "Unrecognized character code (h) in format string, ignoring", "Unrecognized character code 'h' in format string, ignoring", "a" },
		{ "x%qy", "Unrecognized character code (q) in format string, ignoring", "Unrecognized character code 'q' in format string, ignoring", "x" },
		{ "p%lc", "Unsupported format qualifier lc", "Unsupported format qualifier lc", "p" },
		{ "z%zd", "Unsupported format qualifier zd", "Unsupported format qualifier zd", "z" },
		{ "end%5", "Unrecognized character code (", "Unrecognized character code '", "end" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchFormat );
		CAssertCapture asserts;
		// The same two ints serve each row, because the walk gives up before it takes an argument
		// and their types need not fit the format.
		const Bytes stored = Capture( c.pchFormat, 1, 2 );
		EXPECT_TRUE( stored.empty() );
		EXPECT_EQ( asserts.CountOf( c.pchCaptureAssert ), 1 ) << asserts.All();
		asserts.Clear();
		EXPECT_EQ( Format( c.pchFormat, stored ), c.pchText );
		EXPECT_EQ( asserts.CountOf( c.pchFormatAssert ), 1 ) << asserts.All();
	}
}

// A '*' width asserts in both walks; the width is neither stored nor read back, and the values after
// it stay in line with their conversions.
TEST( LoggerArgs, StarWidthNeverReadsAnUnstoredValue )
{
	CAssertCapture asserts;
	// The widths 5 and 2 are taken from the argument list and dropped, leaving 42, "x" and "abc"
	// stored. "abc" comes back whole because the formatter removes the '.' along with its '*'; a
	// lone '.' would mean precision 0 and print nothing.
	const Bytes stored = Capture( "%*d|%s|%.*s", 5, 42, "x", 2, "abc" );
	EXPECT_EQ( stored, Concat( Concat( BytesOf( int32_t( 42 ) ), Le( { 'x', 0 } ) ), Le( { 'a', 'b', 'c', 0 } ) ) );
	EXPECT_EQ( asserts.CountOf( "Logger does not handle * char" ), 2 );
	asserts.Clear();
	EXPECT_EQ( Format( "%*d|%s|%.*s", stored ), "42|x|abc" );
	EXPECT_EQ( asserts.CountOf( "Logger does not handle * char" ), 2 );
}

// The stored values are bounded by their byte count: a format that asks for more than was stored
// ends the text there with an assertion instead of reading past the block.
TEST( LoggerArgs, FormatStopsAtTheEndOfTheStoredValues )
{
	struct Case
	{
		const char *pchStoredFormat;
		Bytes stored;
		const char *pchFormat;
		const char *pchText;
	};
	// In the first row "%d" uses up the 4 stored bytes, the space is copied as plain text, and the
	// string then finds nothing left, giving "7 ". "%lld" wants 8 bytes where 4 are stored, so the
	// walk ends and the '!' is not reached. The unterminated row fails because the search for a
	// NUL stays within its 3 bytes.
	const Case cases[] = {
		{ "%d", Capture( "%d", 7 ), "%d %s", "7 " },
		{ "%d", Capture( "%d", 7 ), "%lld!", "" },
		{ "%d", Capture( "%d", 7 ), "%f", "" },
		{ "%c", Capture( "%c", 'a' ), "%c%d", "a" },
		{ "unterminated", Le( { 'a', 'b', 'c' } ), "<%s>", "<" },
		{ "nothing", Bytes(), "v=%d", "v=" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pchStoredFormat ) + " read as " + c.pchFormat );
		CAssertCapture asserts;
		EXPECT_EQ( Format( c.pchFormat, c.stored ), c.pchText );
		EXPECT_EQ( asserts.CountOf( "Log event arguments end before the format's conversions do" ), 1 ) << asserts.All();
	}
}

// Only the integer conversions read a stored 8-byte "ll" value: "%lln" would write through it.
TEST( LoggerArgs, LongLongNonIntegerConversionsAreRefused )
{
	int nTarget = 1234;
	CAssertCapture asserts;
	// The capture stores 8 bytes for an "ll" conversion whatever letter follows, so the address of
	// nTarget does end up in the block. The unchanged 1234 below shows that the formatter did not
	// use it.
	const Bytes stored = Capture( "a%lln", &nTarget );
	EXPECT_EQ( stored.size(), 8u );
	EXPECT_EQ( Format( "a%llnb", stored ), "a" );
	EXPECT_EQ( nTarget, 1234 );
	EXPECT_EQ( asserts.CountOf( "Unsupported format qualifier lln" ), 1 ) << asserts.All();
}

// The capture takes 8 bytes whatever digits follow the 'I', which is why "%I32u" is given an
// unsigned long long here. The formatter skips the digits and rebuilds the specifications as
// "%lld" and "%llu".
TEST( LoggerArgs, SizePrefixAssertsAndFormatsThe64BitValue )
{
	CAssertCapture asserts;
	const Bytes stored = Capture( "%I64d/%I32u", -5LL, 6ULL );
	EXPECT_EQ( stored, Concat( BytesOf( int64_t( -5 ) ), BytesOf( uint64_t( 6 ) ) ) );
	EXPECT_EQ( asserts.CountOf( "Stop using I64/I32 - use lld or d, respectively" ), 2 );
	EXPECT_EQ( Format( "%I64d/%I32u", stored ), "-5/6" );
	EXPECT_EQ( asserts.CountOf( "stop using I64/I32, use lld or d respectively" ), 2 );
}

TEST( LoggerArgs, OutputSizeBoundsTheText )
{
	struct Case
	{
		const char *pchFormat;
		Bytes stored;
		int cchOut;
		const char *pchText;
		int nResult;
	};
	// In the "%s tail" row the conversion gets 8 - 1 = 7 bytes, which hold "012345" and a
	// terminator. The space then takes the last free place and the loop ends, so 7 is returned.
	// With cchOut 1 the call returns before walking the format.
	const Case cases[] = {
		{ "abcdefghijklmnop", Bytes(), 10, "abcdefghi", 9 },
		{ "abc", Bytes(), 1, "", 0 },
		{ "abc", Bytes(), 2, "a", 1 },
		{ "", Bytes(), 10, "", 0 },
		// A conversion is given the room left without the terminator's byte.
		{ "%s tail", Capture( "%s", "0123456789" ), 8, "012345 ", 7 },
		{ "%%%%%%", Bytes(), 3, "%%", 2 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchFormat );
		int nResult = -1;
		const std::string strText = Format( c.pchFormat, c.stored, c.cchOut, &nResult );
		EXPECT_EQ( strText, c.pchText );
		EXPECT_EQ( nResult, c.nResult );
		EXPECT_EQ( int( strText.size() ), nResult );
	}
	EXPECT_EQ( CLogger::DeserializeVaArgs( nullptr, nullptr, 0, nullptr, 0 ), 0 );
}
