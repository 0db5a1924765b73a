/*
 * Checks the storage and cursor rules of CUtlBuffer: growth, text terminators, caller-owned and
 * read-only memory, byte order, seeking, peeking and handing blocks over. Reads and puts use
 * separate cursors and separate error bits, while the highest put position marks the end of the
 * data, so many tests check several of these after one call. Ownership tests take LiveBlocks()
 * first, let the buffers die in an inner scope and compare the count again, which shows a leaked
 * block. Tests of refused calls hold a CAssertCapture and match the text of the assertion. The
 * last test replaces the overflow handlers through a derived class.
 */
#include "raro1/utlbuffer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/liveblocks.h"

namespace
{
// Copies the range into a vector so that a failed comparison prints the bytes. The range is not
// checked; it must lie inside the block.
std::vector< unsigned char > BufferBytes( const CUtlBuffer &buf, int nFrom, int nCount )
{
	return std::vector< unsigned char >( buf.Base() + nFrom, buf.Base() + nFrom + nCount );
}

// Puts one byte at a time, starting over at 'a' on each call, so a block that has to grow does so
// in the middle of the run.
void PutBytes( CUtlBuffer &buf, int nCount )
{
	for ( int i = 0; i < nCount; ++i )
		buf.PutUnsignedChar( ( uint8_t )( 'a' + i ) );
}
} // namespace

TEST( UtlBuffer, FirstPutAllocatesThirtyTwoBytes )
{
	// Taken before the buffer exists; the inner scope destroys the buffer before the count is
	// compared again.
	const int64_t nBlocks = LiveBlocks();
	{
		CUtlBuffer buf;
		EXPECT_EQ( nullptr, buf.Base() );
		buf.Put( "abcde", 5 );
		EXPECT_EQ( 32, buf.Size() );
		EXPECT_EQ( 5, buf.TellPut() );
		EXPECT_EQ( 5, buf.TellMaxPut() );
		EXPECT_EQ( 0, memcmp( buf.Base(), "abcde", 5 ) );

		// Growth steps by half the block, and the old bytes move along.
		PutBytes( buf, 28 );
		// 5 + 28 = 33 bytes no longer fit in 32, so the block grows by 16 to 48.
		EXPECT_EQ( 48, buf.Size() );
		EXPECT_EQ( 33, buf.TellPut() );
		EXPECT_EQ( 0, memcmp( buf.Base(), "abcdeabc", 8 ) );
		EXPECT_TRUE( buf.IsValid() );
	}
	EXPECT_EQ( nBlocks, LiveBlocks() );
}

TEST( UtlBuffer, ConstructorInitialSizes )
{
	CUtlBuffer sized( 0, 100, 0 );
	EXPECT_EQ( 100, sized.Size() );
	EXPECT_EQ( 0, sized.TellMaxPut() );

	// A text buffer with memory holds a terminator from the start, so AsText can be used before
	// anything is put.
	CUtlBuffer text( 0, 8, CUtlBuffer::TEXT_BUFFER );
	EXPECT_EQ( 8, text.Size() );
	EXPECT_EQ( 0, text.Base()[ 0 ] ); // the terminator of the empty text
	EXPECT_STREQ( "", text.AsText() );

	// A positive grow size rounds every growth up to its multiple.
	CUtlBuffer stepped( 10, 0, 0 );
	stepped.Put( "abc", 3 );
	EXPECT_EQ( 10, stepped.Size() );
	PutBytes( stepped, 8 );
	// 3 + 8 = 11 bytes need more than one step of 10, so the size becomes 20.
	EXPECT_EQ( 20, stepped.Size() );

	CAssertCapture asserts;
	// The negative size is asserted on and then treated as 0, so the buffer starts without a
	// block.
	CUtlBuffer negative( 0, -4, 0 );
	EXPECT_EQ( 0, negative.Size() );
	EXPECT_EQ( 1, asserts.CountOf( "m_nAllocationCount >= 0" ) );
	CUtlBuffer negativeGrow( -3, 0, 0 );
	EXPECT_EQ( 1, asserts.CountOf( "nGrowSize >= 0" ) );
}

// A text buffer over a 16-byte block: the terminator rides after the data while it fits.
TEST( UtlBuffer, TextBufferOverCallerBlock )
{
	unsigned char block[ 16 ];
	// Filled with a nonzero byte, so the 0 found at the front must come from the constructor.
	memset( block, 'x', sizeof( block ) );
	CUtlBuffer buf( block, sizeof( block ), CUtlBuffer::TEXT_BUFFER );
	EXPECT_EQ( 0, block[ 0 ] );
	EXPECT_EQ( 0, buf.TellMaxPut() );

	// Fifteen characters leave exactly the last byte for the terminator, which the sixteenth then
	// takes over.
	for ( int i = 0; i < 15; ++i )
		buf.PutChar( ( char )( 'a' + i ) );
	EXPECT_EQ( 0, block[ 15 ] );
	buf.PutChar( 'p' );
	EXPECT_EQ( 16, buf.TellPut() );
	EXPECT_EQ( 'p', block[ 15 ] );
	EXPECT_TRUE( buf.IsValid() ); // a terminator that no longer fits is no error

	buf.PutChar( 'q' );
	// The block belongs to the caller and may not grow, so the put fails with the put bit set and
	// neither the cursor nor the block changes.
	EXPECT_EQ( CUtlBuffer::PUT_OVERFLOW_ERROR, buf.GetErrorFlags() );
	EXPECT_EQ( 16, buf.TellPut() );
	buf.PutChar( 'r' ); // every later put is refused too
	EXPECT_EQ( 16, buf.TellPut() );
	EXPECT_EQ( block, buf.Base() );
}

TEST( UtlBuffer, ExternalBlockThatMayGrowTurnsOwned )
{
	const int64_t nBlocks = LiveBlocks();
	unsigned char block[ 16 ];
	{
		CUtlBuffer buf( block, sizeof( block ), CUtlBuffer::TEXT_BUFFER | CUtlBuffer::EXTERNAL_MAY_GROW );
		for ( int i = 0; i < 15; ++i )
			buf.PutChar( ( char )( 'a' + i ) );
		EXPECT_EQ( block, buf.Base() );
		EXPECT_TRUE( buf.IsExternallyAllocated() );

		buf.PutChar( 'p' ); // the terminator after it needs room: the block is copied
		EXPECT_NE( block, buf.Base() );
		EXPECT_FALSE( buf.IsExternallyAllocated() );
		// 16 bytes grow by half to 24. From here on the buffer owns its memory, and the caller's
		// block is no longer written.
		EXPECT_EQ( 24, buf.Size() );
		EXPECT_EQ( nBlocks + 1, LiveBlocks() );

		buf.PutChar( 'q' );
		EXPECT_TRUE( buf.IsValid() );
		EXPECT_STREQ( "abcdefghijklmnopq", buf.AsText() );
	}
	EXPECT_EQ( nBlocks, LiveBlocks() );
}

TEST( UtlBuffer, ReadOnlyRefusesPutsSilently )
{
	const char data[] = "0123456789";
	// The length of 10 leaves out the literal's terminator. Read-only data counts as already put,
	// so both put positions start at the end.
	CUtlBuffer buf( data, 10, CUtlBuffer::READONLY_DATA );
	EXPECT_EQ( 10, buf.TellPut() );
	EXPECT_EQ( 10, buf.TellMaxPut() );

	buf.PutInt( 5 );
	buf.Put( "ab", 2 );
	buf.PutString( "x" );
	buf.PutZeros( 3 );
	EXPECT_FALSE( buf.CheckPut( 1 ) );
	EXPECT_EQ( nullptr, buf.ReservePut( 4 ) );
	// The refused puts leave no error bit, so a caller has to test CheckPut or the null from
	// ReservePut to notice them.
	EXPECT_TRUE( buf.IsValid() );
	EXPECT_STREQ( "0123456789", data );

	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, 3 );
	EXPECT_EQ( 3, buf.TellPut() );
	EXPECT_EQ( 10, buf.TellMaxPut() );

	char out[ 10 ];
	// Reads are limited by the highest put position and not by the put cursor, so all 10 bytes can
	// be read although that cursor is at 3.
	EXPECT_TRUE( buf.Get( out, 10 ) );
	EXPECT_EQ( 0, memcmp( out, data, 10 ) );
}

TEST( UtlBuffer, ByteOrderOfNumbers )
{
	CUtlBuffer little;
	little.PutInt( 0x01020304 );
	little.PutShort( 0x0506 );
	// Without flags the low byte comes first: 0x01020304 is stored as 4, 3, 2, 1.
	EXPECT_EQ( ( std::vector< unsigned char >{ 4, 3, 2, 1, 6, 5 } ), BufferBytes( little, 0, 6 ) );

	CUtlBuffer big( 0, 0, CUtlBuffer::BIG_ENDIAN_DATA );
	big.PutInt( 0x01020304 );
	big.PutShort( 0x0506 );
	big.PutUint64( 0x1122334455667788ull );
	big.PutUnsignedChar( 0x99 );
	EXPECT_EQ( ( std::vector< unsigned char >{ 1, 2, 3, 4, 5, 6, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99 } ), BufferBytes( big, 0, 15 ) );
	// Values must be read with the same flag and in the same order as they were put; the stream
	// holds no type or byte-order marks.
	EXPECT_EQ( 0x01020304, big.GetInt() );
	EXPECT_EQ( 0x0506, big.GetShort() );
	EXPECT_EQ( 0x1122334455667788ull, big.GetUint64() );
	EXPECT_EQ( 0x99, big.GetUnsignedChar() );
	EXPECT_EQ( 0x01020304, little.GetInt() );

	// Host order wins over the big-endian flag.
	CUtlBuffer host( 0, 0, CUtlBuffer::BIG_ENDIAN_DATA | CUtlBuffer::HOST_ORDER );
	host.PutInt( 0x01020304 );
	EXPECT_EQ( ( std::vector< unsigned char >{ 4, 3, 2, 1 } ), BufferBytes( host, 0, 4 ) );

	// Unaligned positions work as well.
	CUtlBuffer odd;
	// One byte in front puts the 8-byte value at offset 1, where it is not aligned.
	odd.PutChar( 'x' );
	odd.PutInt64( -2 );
	EXPECT_EQ( 'x', odd.GetChar() );
	EXPECT_EQ( -2, odd.GetInt64() );
}

TEST( UtlBuffer, FloatsSurviveByteSwappingBitForBit )
{
	// The list holds values that == cannot judge: -0.0 equals 0.0 and a NaN differs from itself.
	// That is why the results are compared with memcmp.
	const float floats[] = { -0.0f, 1.5f, -3.25e-20f, std::numeric_limits< float >::infinity(), -std::numeric_limits< float >::infinity(),
							 std::numeric_limits< float >::quiet_NaN(), std::numeric_limits< float >::denorm_min() };
	const double doubles[] = { -0.0, 0.1, -1e300, std::numeric_limits< double >::infinity(), std::numeric_limits< double >::quiet_NaN(),
							   std::numeric_limits< double >::denorm_min() };
	// A NaN with a payload would lose it in any conversion through a register of another type.
	const uint32_t unNaNBits = 0x7FA01234u;
	// Both patterns have the quiet bit clear, and loading such a NaN as a floating-point value may
	// set it on some hardware. The comparison of raw bits would show that change.
	const uint64_t ulNaNBits = 0xFFF0000000ABCDEFull;

	for ( int nFlags : { 0, ( int )CUtlBuffer::BIG_ENDIAN_DATA } )
	{
		SCOPED_TRACE( nFlags );
		CUtlBuffer buf( 0, 0, nFlags );
		for ( float f : floats )
			buf.PutFloat( f );
		for ( double d : doubles )
			buf.PutDouble( d );
		float fNaN;
		// The bits are copied in, since assigning the integer would convert its numeric value
		// instead.
		memcpy( &fNaN, &unNaNBits, 4 );
		buf.PutFloat( fNaN );
		double dNaN;
		memcpy( &dNaN, &ulNaNBits, 8 );
		buf.PutDouble( dNaN );

		for ( float f : floats )
		{
			const float fRead = buf.GetFloat();
			EXPECT_EQ( 0, memcmp( &f, &fRead, 4 ) );
		}
		for ( double d : doubles )
		{
			const double dRead = buf.GetDouble();
			EXPECT_EQ( 0, memcmp( &d, &dRead, 8 ) );
		}
		const float fRead = buf.GetFloat();
		EXPECT_EQ( 0, memcmp( &unNaNBits, &fRead, 4 ) );
		const double dRead = buf.GetDouble();
		EXPECT_EQ( 0, memcmp( &ulNaNBits, &dRead, 8 ) );
		EXPECT_TRUE( buf.IsValid() );
	}

	// Big-endian data stores the IEEE bytes reversed: 1.0f is 3F 80 00 00.
	CUtlBuffer big( 0, 0, CUtlBuffer::BIG_ENDIAN_DATA );
	big.PutFloat( 1.0f );
	EXPECT_EQ( ( std::vector< unsigned char >{ 0x3F, 0x80, 0, 0 } ), BufferBytes( big, 0, 4 ) );
}

TEST( UtlBuffer, TypedRoundTripAndStrings )
{
	CUtlBuffer buf;
	buf.PutChar( -5 );
	buf.PutUnsignedChar( 250 );
	buf.PutShort( -12345 );
	buf.PutUnsignedShort( 54321 );
	buf.PutInt( INT32_MIN );
	buf.PutUnsignedInt( 4000000000u );
	buf.PutInt64( INT64_MIN );
	buf.PutUint64( UINT64_MAX );
	buf.PutString( "hi" );
	// A null string is stored like an empty one, as a single terminator. The variant without a
	// terminator stores nothing for null.
	buf.PutString( nullptr );
	buf.PutStringWithoutTerminator( "raw" );
	buf.PutStringWithoutTerminator( nullptr );
	buf.PutZeros( 2 );
	EXPECT_EQ( 1 + 1 + 2 + 2 + 4 + 4 + 8 + 8 + 3 + 1 + 3 + 2, buf.TellPut() );

	EXPECT_EQ( static_cast< char >( -5 ), buf.GetChar() ); // plain char is unsigned on AArch64
	EXPECT_EQ( 250, buf.GetUnsignedChar() );
	EXPECT_EQ( -12345, buf.GetShort() );
	EXPECT_EQ( 54321, buf.GetUnsignedShort() );
	EXPECT_EQ( INT32_MIN, buf.GetIntHex() ); // binary GetIntHex is GetInt
	EXPECT_EQ( 4000000000u, buf.GetUnsignedInt() );
	EXPECT_EQ( INT64_MIN, buf.GetInt64() );
	EXPECT_EQ( UINT64_MAX, buf.GetUint64() );
	EXPECT_STREQ( "hi", buf.GetStringFast() );
	EXPECT_STREQ( "", buf.GetStringFast() );
	char szWord[ 8 ];
	EXPECT_TRUE( buf.GetString( szWord, sizeof( szWord ) ) ); // "raw" runs into the two zeros
	EXPECT_STREQ( "raw", szWord );
	// GetString took the first of the two zeros as its terminator; this is the second.
	EXPECT_EQ( 0, buf.GetChar() );
	EXPECT_EQ( buf.TellMaxPut(), buf.TellGet() );
	EXPECT_TRUE( buf.IsValid() );

	// A failed read also returns 0, so only the error bit tells it apart from a stored 0.
	EXPECT_EQ( 0, buf.GetInt() );
	EXPECT_EQ( CUtlBuffer::GET_OVERFLOW_ERROR, buf.GetErrorFlags() );
}

TEST( UtlBuffer, FailedGetsKeepTheCursor )
{
	CUtlBuffer buf;
	buf.Put( "abcdefg", 7 );
	char out[ 8 ] = {};
	ASSERT_TRUE( buf.Get( out, 4 ) );

	// Only 3 bytes are left. A read is all or nothing, so the cursor stays at 4 and none of them
	// is consumed.
	EXPECT_FALSE( buf.Get( out, 4 ) );
	EXPECT_EQ( CUtlBuffer::GET_OVERFLOW_ERROR, buf.GetErrorFlags() );
	EXPECT_EQ( 4, buf.TellGet() );
	EXPECT_FALSE( buf.Get( out, 1 ) ); // blocked until the cursor is sought
	EXPECT_EQ( 0, buf.GetChar() );
	EXPECT_EQ( 4, buf.TellGet() );

	// Puts only test their own bit.
	buf.PutChar( 'h' );
	EXPECT_EQ( 8, buf.TellPut() );

	// A successful seek clears the get error, which is what makes reading possible again.
	EXPECT_TRUE( buf.SeekGet( CUtlBuffer::SEEK_FROM_START, 0 ) );
	EXPECT_TRUE( buf.IsValid() );
	EXPECT_TRUE( buf.Get( out, 8 ) );
	EXPECT_EQ( 0, memcmp( out, "abcdefgh", 8 ) );

	EXPECT_TRUE( buf.SeekGet( CUtlBuffer::SEEK_FROM_START, 4 ) );
	EXPECT_EQ( 0, buf.GetInt64() );
	EXPECT_EQ( 4, buf.TellGet() );
	EXPECT_FALSE( buf.IsValid() );
	EXPECT_FALSE( buf.Get( out, -1 ) );
}

TEST( UtlBuffer, SeekGetBounds )
{
	CUtlBuffer buf;
	buf.Put( "0123456789", 10 );
	struct Case
	{
		CUtlBuffer::SeekType_t type;
		int offset;
		bool bOk;
		// The cursor moves even if the seek fails, and the error bit then blocks reads. From the
		// end, offsets count backwards: with 10 bytes, -1 lands on 11 and 11 lands on -1.
		int nGet;
	};
	const Case cases[] = {
		{ CUtlBuffer::SEEK_FROM_END, 0, true, 10 },
		{ CUtlBuffer::SEEK_FROM_END, -1, false, 11 },
		{ CUtlBuffer::SEEK_FROM_END, 10, true, 0 },
		{ CUtlBuffer::SEEK_FROM_END, 11, false, -1 },
		{ CUtlBuffer::SEEK_FROM_START, 10, true, 10 },
		{ CUtlBuffer::SEEK_FROM_START, -1, false, -1 },
		{ CUtlBuffer::SEEK_FROM_CURRENT, 3, true, 3 },
		{ CUtlBuffer::SEEK_FROM_CURRENT, INT_MAX, false, INT_MAX },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.type << " " << c.offset );
		// Also clears the error bit left by the previous case, so the cases do not affect each
		// other.
		buf.SeekGet( CUtlBuffer::SEEK_FROM_START, 0 );
		EXPECT_EQ( c.bOk, buf.SeekGet( c.type, c.offset ) );
		EXPECT_EQ( c.nGet, buf.TellGet() );
		EXPECT_EQ( c.bOk, buf.IsValid() );
		// Out of range nothing can be read, and nothing outside the block is touched.
		char ch;
		// Position 10 is a valid place for the cursor but has no byte to read, hence the second
		// condition.
		EXPECT_EQ( c.bOk && c.nGet < 10, buf.Get( &ch, 1 ) );
	}
}

TEST( UtlBuffer, SeekPutOverwritesAndNeverLowersTheMark )
{
	CUtlBuffer buf;
	buf.Put( "0123456789", 10 );
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, 2 );
	buf.PutChar( 'x' );
	EXPECT_EQ( 3, buf.TellPut() );
	EXPECT_EQ( 10, buf.TellMaxPut() );
	EXPECT_EQ( 0, memcmp( buf.Base(), "01x3456789", 10 ) );

	buf.SeekPut( CUtlBuffer::SEEK_FROM_END, 1 );
	EXPECT_EQ( 9, buf.TellPut() );
	// From 9, a step of 11 reaches 20. The skipped positions now count as data although nothing
	// was put there.
	buf.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, 11 ); // past the end: the mark rises
	EXPECT_EQ( 20, buf.TellMaxPut() );
	// From the end a negative offset goes forward: 20 + 2 = 22.
	buf.SeekPut( CUtlBuffer::SEEK_FROM_END, -2 );
	EXPECT_EQ( 22, buf.TellPut() );
	EXPECT_EQ( 22, buf.TellMaxPut() );
}

// A seek that fails its assertion leaves the put cursor where it was, so nothing is ever written
// before the block.
TEST( UtlBuffer, InvalidSeekPutAssertsAndKeepsTheCursor )
{
	struct Case
	{
		CUtlBuffer::SeekType_t type;
		int offset;
		// This is the source text of the asserted expression, so rewording a condition in SeekPut
		// means changing it here too.
		const char *pszAssert;
	};
	// With 4 bytes put, these offsets would give a position below 0 or beyond INT_MAX. INT_MIN has
	// its own test because negating it overflows.
	const Case cases[] = {
		{ CUtlBuffer::SEEK_FROM_START, -1, "offset >= 0" },
		{ CUtlBuffer::SEEK_FROM_CURRENT, -5, "offset >= -m_Put && offset <= INT_MAX-m_Put" },
		{ CUtlBuffer::SEEK_FROM_CURRENT, INT_MAX, "offset >= -m_Put && offset <= INT_MAX-m_Put" },
		{ CUtlBuffer::SEEK_FROM_END, 5, "offset != INT_MIN && offset <= m_nMaxPut && -offset <= INT_MAX-m_nMaxPut" },
		{ CUtlBuffer::SEEK_FROM_END, INT_MIN, "offset != INT_MIN && offset <= m_nMaxPut && -offset <= INT_MAX-m_nMaxPut" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszAssert );
		CUtlBuffer buf;
		buf.Put( "abcd", 4 );
		CAssertCapture asserts;
		buf.SeekPut( c.type, c.offset );
		EXPECT_EQ( 1, asserts.CountOf( c.pszAssert ) ) << asserts.All();
		EXPECT_EQ( 4, buf.TellPut() );
		// Lands at index 4, directly after the data, which shows that the refused seek did not
		// move the cursor.
		buf.PutChar( 'e' );
		EXPECT_EQ( 0, memcmp( buf.Base(), "abcde", 5 ) );
	}
}

TEST( UtlBuffer, CompactMovesOnlyPastHalf )
{
	CUtlBuffer buf;
	buf.Put( "0123456789", 10 );
	char out[ 6 ];
	// Exactly half of the data has been read, which is not enough for a move; the sixth byte read
	// below tips it.
	buf.Get( out, 5 );
	buf.Compact();
	EXPECT_EQ( 5, buf.TellGet() );
	EXPECT_EQ( 10, buf.TellMaxPut() );

	buf.GetChar();
	buf.Compact();
	EXPECT_EQ( 0, buf.TellGet() );
	// Both put positions drop by the 6 bytes that were discarded, so the next put still follows
	// the data.
	EXPECT_EQ( 4, buf.TellPut() );
	EXPECT_EQ( 4, buf.TellMaxPut() );
	EXPECT_EQ( 0, memcmp( buf.Base(), "6789", 4 ) );
	buf.PutChar( 'a' );
	EXPECT_EQ( 0, memcmp( buf.Base(), "6789a", 5 ) );

	// Not with an error bit, nor on read-only data.
	CUtlBuffer failed;
	failed.Put( "0123456789", 10 );
	// Position 8 of 10 is past half, so only the error bit keeps Compact from moving. Two bytes
	// are left, and GetInt fails for want of four.
	failed.SeekGet( CUtlBuffer::SEEK_FROM_START, 8 );
	failed.GetInt();
	failed.Compact();
	EXPECT_EQ( 8, failed.TellGet() );
	CUtlBuffer readOnly( "0123456789", 10, CUtlBuffer::READONLY_DATA );
	readOnly.SeekGet( CUtlBuffer::SEEK_FROM_START, 8 );
	readOnly.Compact();
	EXPECT_EQ( 8, readOnly.TellGet() );
}

TEST( UtlBuffer, ReadOnlyDataWithNegativeSizeIsEmpty )
{
	CUtlBuffer buf;
	// Data put beforehand makes sure that the zeros below come from the call and not from a fresh
	// buffer.
	buf.Put( "abc", 3 );
	CAssertCapture asserts;
	buf.SetReadOnlyData( "abc", -5 );
	EXPECT_EQ( 0, buf.TellPut() );
	EXPECT_EQ( 0, buf.TellMaxPut() );
	EXPECT_EQ( 0, buf.TellGet() );
	EXPECT_EQ( 0, buf.Size() );
	EXPECT_TRUE( buf.IsReadOnly() );
	EXPECT_EQ( 1, asserts.CountOf( "numElements >= 0" ) );

	char out[ 4 ];
	EXPECT_FALSE( buf.Get( out, 1 ) );
	EXPECT_EQ( 0, buf.GetInt() );
	EXPECT_EQ( 0, buf.GetBytesRemaining() );

	// The constructor over read-only caller memory treats a negative size the same way.
	CUtlBuffer viaConstructor( "abc", -5, CUtlBuffer::READONLY_DATA );
	EXPECT_EQ( 0, viaConstructor.TellPut() );
	EXPECT_FALSE( viaConstructor.Get( out, 1 ) );
}

TEST( UtlBuffer, ReadOnlyDataReplacesOwnedMemory )
{
	const int64_t nBlocks = LiveBlocks();
	const char data[] = "payload";
	{
		CUtlBuffer buf( 0, 0, CUtlBuffer::BIG_ENDIAN_DATA );
		buf.PutInt( 1 );
		// Reading one byte leaves three, so the GetInt that follows must fail and set the error
		// that SetReadOnlyData has to clear.
		buf.GetChar();
		buf.GetInt(); // get-overflow
		buf.SetReadOnlyData( data, 7 );
		EXPECT_EQ( nBlocks, LiveBlocks() );
		EXPECT_TRUE( buf.IsValid() );
		// The byte order survives the change of memory, and the read-only flag is added to it.
		EXPECT_EQ( CUtlBuffer::BIG_ENDIAN_DATA | CUtlBuffer::READONLY_DATA, buf.GetFlags() );
		EXPECT_EQ( 7, buf.GetBytesRemaining() );
		char out[ 8 ] = {};
		EXPECT_TRUE( buf.Get( out, 7 ) );
		EXPECT_STREQ( "payload", out );
	}
	EXPECT_EQ( nBlocks, LiveBlocks() );
}

TEST( UtlBuffer, SetExternalBufferAdoptsCallerMemory )
{
	const int64_t nBlocks = LiveBlocks();
	char block[ 8 ] = "abcdefg";
	{
		CUtlBuffer buf;
		buf.Put( "owned", 5 );
		buf.SetExternalBuffer( block, sizeof( block ), 3, CUtlBuffer::TEXT_BUFFER );
		// The block that held "owned" has been freed already, not just forgotten until the
		// destructor.
		EXPECT_EQ( nBlocks, LiveBlocks() );
		EXPECT_EQ( 3, buf.TellMaxPut() );
		// Three bytes count as data, so the terminator replaces the 'd' in the caller's memory.
		EXPECT_STREQ( "abc", block ); // the text terminator after the initial data
		buf.PutString( "xyz" );
		EXPECT_STREQ( "abcxyz", buf.AsText() );
	}
	EXPECT_STREQ( "abcxyz", block );
}

TEST( UtlBuffer, EnsureCapacity )
{
	CUtlBuffer buf;
	buf.EnsureCapacity( 10 );
	// An explicit capacity is allocated as asked and is not raised to the 32 bytes of a first put.
	EXPECT_EQ( 10, buf.Size() );
	buf.SetBufferMode( true, false );
	buf.EnsureCapacity( 20 );
	EXPECT_EQ( 21, buf.Size() ); // exactly the need, with the terminator in text mode
	buf.EnsureCapacity( 5 );
	EXPECT_EQ( 21, buf.Size() );

	char block[ 4 ] = "abc";
	CUtlBuffer grows( block, 4, CUtlBuffer::EXTERNAL_MAY_GROW );
	grows.EnsureCapacity( 2 );
	EXPECT_EQ( ( unsigned char * )block, grows.Base() );
	grows.EnsureCapacity( 6 );
	EXPECT_NE( ( unsigned char * )block, grows.Base() );
	EXPECT_EQ( 6, grows.Size() );
	// The whole former block is copied, although none of its bytes were put through the buffer.
	EXPECT_EQ( 0, memcmp( grows.Base(), "abc", 4 ) );

	CAssertCapture asserts;
	CUtlBuffer fixed( block, 4, 0 );
	// A caller's block without permission to grow stays as it is; the call asserts and the size
	// remains 4.
	fixed.EnsureCapacity( 6 );
	EXPECT_EQ( 4, fixed.Size() );
	EXPECT_EQ( 1, asserts.CountOf( ") : 0" ) ) << asserts.All();
	buf.EnsureCapacity( -5 );
	EXPECT_EQ( 1, asserts.CountOf( "num >= 0" ) );
}

TEST( UtlBuffer, ReservePutCommitsWithoutCopying )
{
	CUtlBuffer buf;
	buf.PutChar( 'a' );
	char *p = static_cast< char * >( buf.ReservePut( 3 ) );
	ASSERT_NE( nullptr, p );
	EXPECT_EQ( 1, buf.TellPut() ); // nothing committed yet
	memcpy( p, "bcd", 3 );
	// The source is already the put position, so this only moves the cursor. The pointer is good
	// until the block grows, which these few bytes do not cause in a 32-byte block.
	buf.Put( p, 3 );
	EXPECT_EQ( 4, buf.TellPut() );
	EXPECT_EQ( 0, memcmp( buf.Base(), "abcd", 4 ) );

	CAssertCapture asserts;
	// Zero and negative sizes hit different assertions. Neither sets an error bit, so later puts
	// still work.
	EXPECT_EQ( nullptr, buf.ReservePut( 0 ) );
	EXPECT_EQ( 1, asserts.CountOf( "nBytes" ) );
	EXPECT_EQ( nullptr, buf.ReservePut( -1 ) );
	EXPECT_EQ( 1, asserts.CountOf( "nSize >= 0" ) );
	EXPECT_TRUE( buf.IsValid() );
}

// Putting bytes that live in the buffer's own block, while the block has to grow to take them.
TEST( UtlBuffer, PutFromOwnBlockWhileGrowing )
{
	CUtlBuffer buf;
	// Exactly 32 bytes fill the first block, so the next put cannot avoid growing.
	buf.Put( "0123456789abcdefghijklmnopqrstuv", 32 );
	ASSERT_EQ( 32, buf.Size() );
	// Growing may move the block while the source pointer still refers to the former one, so Put
	// has to take the bytes from wherever they now are.
	buf.Put( buf.Base(), 32 );
	EXPECT_EQ( 64, buf.TellPut() );
	EXPECT_EQ( 0, memcmp( buf.Base() + 32, "0123456789abcdefghijklmnopqrstuv", 32 ) );
}

TEST( UtlBuffer, PeeksNeverSetTheErrorBit )
{
	CUtlBuffer buf;
	buf.Put( "abcdef", 6 );
	// Moves the cursor to 1, leaving 5 bytes. Offsets in the peeks below count from there, so -2
	// would fall before the block.
	buf.GetChar();

	EXPECT_TRUE( buf.CanPeekGet( 0, 5 ) );
	EXPECT_FALSE( buf.CanPeekGet( 1, 5 ) );
	EXPECT_FALSE( buf.CanPeekGet( -2, 1 ) );
	EXPECT_TRUE( buf.IsValid() );
	EXPECT_EQ( nullptr, buf.PeekGet( 6, 0 ) );
	EXPECT_EQ( buf.Base() + 3, buf.PeekGet( 2, 2 ) );
	EXPECT_TRUE( buf.IsValid() );

	int nSize = 100;
	EXPECT_TRUE( buf.ClampPeekGet( 2, nSize ) );
	// 6 bytes less the cursor at 1 and the offset of 2 leave 3 of the 100 asked for. Offset 5 is
	// the end, so nothing is left and the call returns false.
	EXPECT_EQ( 3, nSize );
	nSize = 4;
	EXPECT_FALSE( buf.ClampPeekGet( 5, nSize ) );
	EXPECT_EQ( 0, nSize );
	EXPECT_TRUE( buf.IsValid() );

	EXPECT_TRUE( buf.CheckGet( 5 ) );
	// Unlike the peeks, CheckGet sets the error bit when it fails.
	EXPECT_FALSE( buf.CheckGet( 6 ) );
	EXPECT_FALSE( buf.IsValid() );
	EXPECT_FALSE( buf.CanPeekGet( 0, 1 ) ); // false at once while the bit is set

	char out[ 8 ] = {};
	buf.SeekGet( CUtlBuffer::SEEK_FROM_START, 4 );
	EXPECT_EQ( 2, buf.GetAvailable( out, 8 ) );
	EXPECT_STREQ( "ef", out );
	// Running dry returns 0 without an error, so GetAvailable can be called in a loop until it
	// does.
	EXPECT_EQ( 0, buf.GetAvailable( out, 8 ) );
	EXPECT_TRUE( buf.IsValid() );
}

// Reads stop at the end of the block even when the put cursor was sought beyond it.
TEST( UtlBuffer, DataSkippedPastTheBlockIsNeverRead )
{
	char block[ 4 ] = { 'a', 'b', 'c', 'd' };
	CUtlBuffer buf( block, 4, 0 );
	// The highest put position is now 12 while only 4 bytes exist, so a read has to respect both
	// limits.
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, 12 );
	EXPECT_EQ( 12, buf.TellMaxPut() );

	char out[ 8 ];
	EXPECT_TRUE( buf.Get( out, 4 ) );
	EXPECT_FALSE( buf.Get( out, 1 ) );
	EXPECT_FALSE( buf.IsValid() );

	buf.SeekGet( CUtlBuffer::SEEK_FROM_START, 0 );
	int nSize = 12;
	EXPECT_TRUE( buf.ClampPeekGet( 0, nSize ) );
	EXPECT_EQ( 4, nSize );
	EXPECT_EQ( 4, buf.GetAvailable( out, 8 ) );
	buf.SeekGet( CUtlBuffer::SEEK_FROM_START, 10 );
	// Position 10 of 12 is past half, but the two remaining bytes lie outside the 4-byte block, so
	// both positions stay.
	buf.Compact(); // nothing to move that is in memory
	EXPECT_EQ( 10, buf.TellGet() );
	EXPECT_EQ( 12, buf.TellMaxPut() );
}

TEST( UtlBuffer, MoveFromTakesTheBlock )
{
	const int64_t nBlocks = LiveBlocks();
	{
		CUtlBuffer src( 0, 0, CUtlBuffer::BIG_ENDIAN_DATA );
		src.PutInt( 7 );
		// Moves the source's read cursor to 1, so the 0 expected in dest shows that reading
		// restarts at the front.
		src.GetChar();
		const unsigned char *pBlock = src.Base();

		CUtlBuffer dest( 0, 0, CUtlBuffer::TEXT_BUFFER );
		dest.PutString( "old" );
		dest.MoveFrom( src );
		EXPECT_EQ( pBlock, dest.Base() );
		EXPECT_EQ( 4, dest.TellPut() );
		EXPECT_EQ( 0, dest.TellGet() );
		// Only the bytes move: dest keeps its text flag although the block was filled in
		// big-endian binary mode.
		EXPECT_EQ( CUtlBuffer::TEXT_BUFFER, dest.GetFlags() ); // flags stay with the buffer
		EXPECT_EQ( nBlocks + 1, LiveBlocks() );               // "old" was freed

		// The source is an empty growable binary buffer again.
		EXPECT_EQ( nullptr, src.Base() );
		EXPECT_EQ( 0, src.TellPut() );
		EXPECT_EQ( 0, src.GetFlags() );
		src.PutInt( 0x01020304 );
		// The low byte comes first, so the big-endian flag of the source was dropped along with
		// its block.
		EXPECT_EQ( ( std::vector< unsigned char >{ 4, 3, 2, 1 } ), BufferBytes( src, 0, 4 ) );
	}
	EXPECT_EQ( nBlocks, LiveBlocks() );
}

TEST( UtlBuffer, MoveFromReadOnlySourceCopies )
{
	const char data[] = "abcdef";
	CUtlBuffer src( data, 6, CUtlBuffer::READONLY_DATA );
	CUtlBuffer dest;
	dest.PutInt( 99 );
	dest.MoveFrom( src );
	// The source only borrows its data, so dest must get a copy that it may write to and free.
	EXPECT_NE( ( const unsigned char * )data, dest.Base() );
	EXPECT_EQ( 6, dest.TellPut() );
	EXPECT_EQ( 0, memcmp( dest.Base(), data, 6 ) );
	EXPECT_EQ( 0, src.TellPut() );
	EXPECT_FALSE( src.IsReadOnly() );
}

TEST( UtlBuffer, SwapAndMoveExchangeEverything )
{
	const int64_t nBlocks = LiveBlocks();
	{
		// NO_AUTO_TABS keeps the pushed tab out of the text, while the tab depth is still there to
		// be exchanged.
		CUtlBuffer a( 0, 0, CUtlBuffer::TEXT_BUFFER | CUtlBuffer::NO_AUTO_TABS );
		a.PushTab();
		a.PutString( "text" );
		CUtlBuffer b;
		b.PutInt( 1 );
		// Asks for 8 bytes where 4 were put, which sets the error bit that must travel with the
		// swap.
		b.GetInt64(); // error bit
		a.Swap( b );
		EXPECT_EQ( 4, a.TellPut() );
		EXPECT_EQ( 0, a.GetFlags() );
		EXPECT_FALSE( a.IsValid() );
		EXPECT_STREQ( "text", b.AsText() );
		EXPECT_EQ( 1, b.GetTabDepth() );
		EXPECT_TRUE( b.IsValid() );

		CUtlBuffer c( std::move( b ) );
		EXPECT_STREQ( "text", c.AsText() );
		// A moved-from buffer is back in the default state and can be used again, as the put into
		// a shows further down.
		EXPECT_EQ( nullptr, b.Base() );
		EXPECT_EQ( 0, b.GetFlags() );
		EXPECT_EQ( 0, b.GetTabDepth() );

		c = std::move( a ); // c's text block is freed
		EXPECT_EQ( nBlocks + 1, LiveBlocks() );
		EXPECT_EQ( 4, c.TellPut() );
		EXPECT_EQ( nullptr, a.Base() );
		EXPECT_TRUE( a.IsValid() );
		a.PutChar( 'x' );
		EXPECT_EQ( 1, a.TellPut() );
	}
	EXPECT_EQ( nBlocks, LiveBlocks() );
}

TEST( UtlBuffer, MemoryHandOver )
{
	const int64_t nBlocks = LiveBlocks();
	{
		CUtlBuffer buf;
		buf.Put( "abcdef", 6 );
		const unsigned char *pBlock = buf.Base();

		// Given a block of its own, so that the exchange has something to free; the live count
		// below would be one higher if it were lost.
		CUtlMemory< unsigned char > mem( 0, 4 );
		int nSize = 0;
		buf.MoveToMemory( mem, &nSize );
		// Reports the 6 bytes of data, whereas mem itself knows only the 32 bytes allocated.
		EXPECT_EQ( 6, nSize );
		EXPECT_EQ( pBlock, mem.Base() );
		EXPECT_EQ( 32, mem.NumAllocated() );
		EXPECT_EQ( nullptr, buf.Base() ); // mem's former block was freed
		EXPECT_EQ( 0, buf.TellPut() );
		EXPECT_EQ( nBlocks + 1, LiveBlocks() );

		CUtlBuffer other;
		other.Put( "zz", 2 );
		other.MoveFromMemory( mem );
		EXPECT_EQ( pBlock, other.Base() );
		// CUtlMemory carries no data length, so the 26 bytes that were not put count as data too.
		// A caller who needs the real length has to keep it from MoveToMemory.
		EXPECT_EQ( 32, other.TellPut() ); // the whole block is data
		EXPECT_EQ( 0, memcmp( other.Base(), "abcdef", 6 ) );
		EXPECT_EQ( nullptr, mem.Base() );
		EXPECT_EQ( 0, mem.NumAllocated() );
		EXPECT_EQ( nBlocks + 1, LiveBlocks() );

		// External memory handed to MoveFromMemory leaves mem empty, never freed.
		char block[ 4 ] = "abc";
		CUtlBuffer external( block, 4, 0 );
		CUtlMemory< unsigned char > owned( 0, 8 );
		external.MoveFromMemory( owned );
		EXPECT_EQ( nullptr, owned.Base() );
		EXPECT_EQ( 8, external.TellPut() );
	}
	EXPECT_EQ( nBlocks, LiveBlocks() );
}

TEST( UtlBuffer, DetachMemoryHandsTheBlockToTheCaller )
{
	const int64_t nBlocks = LiveBlocks();
	unsigned char *pDetached = nullptr;
	{
		CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
		buf.PutString( "hello" );
		pDetached = buf.DetachMemory();
		EXPECT_EQ( 0, buf.TellPut() );
		EXPECT_EQ( 0, buf.TellMaxPut() );
		// A writable text buffer gets a fresh block for its terminator.
		ASSERT_NE( nullptr, buf.Base() );
		EXPECT_NE( pDetached, buf.Base() );
		EXPECT_STREQ( "", buf.AsText() );
		// One is the detached block, which now belongs to the caller, and the other is the new one
		// for the terminator.
		EXPECT_EQ( nBlocks + 2, LiveBlocks() );
	}
	EXPECT_STREQ( "hello", reinterpret_cast< char * >( pDetached ) );
	EXPECT_EQ( nBlocks + 1, LiveBlocks() );
	// The destructor left this block alone, so it has to be freed here, through the allocator it
	// came from.
	g_pMemAllocKestrel()->Free( pDetached );
	EXPECT_EQ( nBlocks, LiveBlocks() );

	char block[ 8 ];
	CUtlBuffer external( block, 8, CUtlBuffer::TEXT_BUFFER );
	// A caller's block is simply handed back. The buffer keeps its external state with no memory,
	// so it does not allocate one for a terminator.
	EXPECT_EQ( ( unsigned char * )block, external.DetachMemory() );
	EXPECT_EQ( nullptr, external.Base() ); // still external, so nothing is allocated
	EXPECT_TRUE( external.IsExternallyAllocated() );
}

TEST( UtlBuffer, PurgeAndClear )
{
	const int64_t nBlocks = LiveBlocks();
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	buf.PutString( "abc" );
	buf.GetInt64();
	buf.Clear();
	EXPECT_EQ( 0, buf.TellPut() );
	EXPECT_TRUE( buf.IsValid() );
	// Clear resets the positions and errors but keeps memory for the terminator. Purge gives up
	// that too, and Base is then null even in text mode.
	ASSERT_NE( nullptr, buf.Base() );
	EXPECT_STREQ( "", buf.AsText() );

	buf.Purge();
	EXPECT_EQ( nullptr, buf.Base() );
	EXPECT_EQ( 0, buf.Size() );
	EXPECT_EQ( nBlocks, LiveBlocks() );
}

namespace
{
// A buffer that serves reads past its block from a second source, the way a streaming reader would.
class CRefillingBuffer : public CUtlBuffer
{
public:
	CRefillingBuffer()
	{
		// The casts turn pointers to members of this class into the base's handler type. That is
		// valid only while they are called on a CRefillingBuffer, which holds here because the
		// buffer calls them on itself.
		SetOverflowFuncs( static_cast< UtlBufferOverflowFunc_t >( &CRefillingBuffer::RefuseGet ),
						  static_cast< UtlBufferOverflowFunc_t >( &CRefillingBuffer::CountingPut ) );
	}
	int m_nGetCalls = 0;
	int m_nPutCalls = 0;

private:
	// Returning false means no more data could be supplied, so the read that asked fails and
	// yields 0.
	bool RefuseGet( int )
	{
		++m_nGetCalls;
		return false;
	}
	bool CountingPut( int nSize )
	{
		++m_nPutCalls;
		// Passes the request on after counting it, so the buffer grows as it would without the
		// handler.
		return DefaultPutOverflow( nSize );
	}
};
} // namespace

TEST( UtlBuffer, InstalledOverflowHandlersAreCalled )
{
	CRefillingBuffer buf;
	buf.PutInt( 5 );
	buf.PutInt( 6 );
	// The first put had no memory and asked the handler; the second fitted in the block that call
	// allocated.
	EXPECT_EQ( 1, buf.m_nPutCalls );

	char block[ 4 ] = {};
	buf.SetExternalBuffer( block, 4, 4 );
	// Raises the end of the data to 8 in a 4-byte block. An int read at 2 then ends at 6, within
	// the data but past the memory, and that is when the get handler is asked.
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, 8 );
	buf.SeekGet( CUtlBuffer::SEEK_FROM_START, 2 );
	EXPECT_EQ( 0, buf.GetInt() );
	EXPECT_EQ( 1, buf.m_nGetCalls );
}
