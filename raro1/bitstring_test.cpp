/*
 * Drives CVariableBitStringBase and the raw-int print, save and load helpers through GoogleTest
 * cases. Storage cases compare the live block count with a baseline to see when ints move between
 * the object and the heap, while the content cases check that bits cut off by a shrink read as
 * zero once they are back in range. Misuse, validation and printing are observed through recorders
 * that capture asserts, walk events and spew text. The spew recorder uses a global pointer and
 * replaces the installed spew function, so printing cases must not overlap.
 */
#include "raro1/bitstring.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/liveblocks.h"
#include "raro1/utlbuffer.h"
#include "zuza0/memalloc.h"

namespace
{

// Compares byte addresses to see whether the ints lie inside the object itself. A string without
// storage gives a null pointer, which fails the lower bound and counts as not inline.
bool UsesInlineInt( const CVariableBitStringBase &bits )
{
	const char *p = reinterpret_cast< const char * >( bits.GetInts() );
	const char *pObject = reinterpret_cast< const char * >( &bits );
	return p >= pObject && p < pObject + sizeof( bits );
}

// Returns positions in ascending order, so callers can compare against a sorted literal. It stops
// at Size(), so stale bits that a shrink left above the size do not show up here.
std::vector< int > SetBits( const CVariableBitStringBase &bits )
{
	std::vector< int > set;
	for ( int i = 0; i < bits.Size(); ++i )
	{
		if ( bits.IsBitSet( i ) )
			set.push_back( i );
	}
	return set;
}

TEST( BitString, HeapAndInlineStorage )
{
	const int64_t nBlocks = LiveBlocks();
	{
		CVariableBitStringBase bits;
		EXPECT_EQ( bits.Size(), 0 );
		EXPECT_EQ( bits.GetInts(), nullptr );

		bits.Resize( 0 );
		// ( 100 + 31 ) / 32 = 4 ints, and two or more ints go to a heap block.
		bits.Resize( 100 );
		EXPECT_EQ( bits.Size(), 100 );
		EXPECT_FALSE( UsesInlineInt( bits ) );
		EXPECT_EQ( LiveBlocks(), nBlocks + 1 );
		EXPECT_GE( g_pMemAllocKestrel()->GetSize( bits.GetInts() ), 4 * sizeof( int32_t ) );
		EXPECT_TRUE( SetBits( bits ).empty() );

		// Both ends of the first int, the start of the second and the last bit in range.
		bits.Set( 0 );
		bits.Set( 31 );
		bits.Set( 32 );
		bits.Set( 99 );
		EXPECT_EQ( SetBits( bits ), ( std::vector< int >{ 0, 31, 32, 99 } ) );

		// Back to one int: the first heap int moves inline and the block is returned.
		bits.Resize( 32 );
		EXPECT_TRUE( UsesInlineInt( bits ) );
		EXPECT_EQ( LiveBlocks(), nBlocks );
		EXPECT_EQ( SetBits( bits ), ( std::vector< int >{ 0, 31 } ) );

		// FreeStorage leaves an inline string alone.
		bits.FreeStorage();
		EXPECT_TRUE( UsesInlineInt( bits ) );
		EXPECT_TRUE( bits.IsBitSet( 31 ) );

		// Growing from inline copies the inline int into a new block.
		bits.Resize( 40 );
		EXPECT_EQ( LiveBlocks(), nBlocks + 1 );
		const int32_t *pInts = bits.GetInts();
		// An unchanged int count must skip reallocation, so the pointer taken above stays valid.
		bits.Resize( 40 );
		EXPECT_EQ( bits.GetInts(), pInts );
		EXPECT_EQ( LiveBlocks(), nBlocks + 1 );
		EXPECT_EQ( SetBits( bits ), ( std::vector< int >{ 0, 31 } ) );

		bits.Resize( 0 );
		EXPECT_EQ( LiveBlocks(), nBlocks );
		EXPECT_EQ( bits.GetInts(), nullptr );
	}
	EXPECT_EQ( LiveBlocks(), nBlocks );
}

// Resize may leave stale bits behind when shrinking and must clear them when growing. In "heap to
// inline to heap", bit 20 is still in the inline int after Resize( 5 ); growing to 100 masks that
// int with ( 1 << 5 ) - 1 = 31, which removes it.
TEST( BitString, BitsComingBackIntoRangeReadZero )
{
	struct Case
	{
		const char *pszName;
		std::vector< int > sizes; // resizes after Resize(first) and Set(bit)
		int nFirst;
		int nBit;
	};
	const Case cases[] = {
		{ "same int count", { 10, 20 }, 20, 19 },
		{ "inline to heap", { 10, 64 }, 20, 19 },
		{ "heap, same count", { 33, 64 }, 64, 40 },
		{ "heap shrinks then grows", { 40, 100 }, 100, 70 },
		{ "heap to inline to heap", { 5, 100 }, 100, 20 },
		{ "to zero and back", { 0, 100 }, 100, 3 },
		{ "exact int boundary", { 32, 33 }, 33, 32 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CVariableBitStringBase bits;
		bits.Resize( c.nFirst );
		bits.Set( c.nBit );
		for ( int nSize : c.sizes )
			bits.Resize( nSize );
		// The first resize is the smallest in each row, so a bit at or above it is lost for good.
		// That holds for every row here, so all bits are expected clear.
		for ( int i = 0; i < bits.Size(); ++i )
			EXPECT_EQ( bits.IsBitSet( i ), i == c.nBit && i < c.sizes.front() ) << "bit " << i;
	}
}

// Random resizes and sets against a model in which a resize keeps the bits below the smaller size and
// clears the rest.
TEST( BitString, RandomOperationsMatchModel )
{
	// A fixed seed repeats the same sequence on each run, so the op number in a failure message
	// can be found again.
	std::mt19937 rng( 1047 );
	CVariableBitStringBase bits;
	std::vector< bool > model;
	const int64_t nBlocks = LiveBlocks();
	for ( int op = 0; op < 20000; ++op )
	{
		const unsigned r = rng() % 10;
		if ( r < 2 )
		{
			// Sizes cluster around the int boundaries, where the storage changes.
			const int nSize = int( rng() % 4 ) * 32 + int( rng() % 5 ) - 2;
			// The formula gives -2 to 98; negative values become 0 because Resize asserts on them.
			const int nNew = nSize < 0 ? 0 : nSize;
			bits.Resize( nNew );
			model.resize( size_t( nNew ), false );
		}
		else if ( !model.empty() )
		{
			const int nBit = int( rng() % model.size() );
			bits.Set( nBit );
			model[ size_t( nBit ) ] = true;
		}
		ASSERT_EQ( bits.Size(), int( model.size() ) );
		for ( size_t i = 0; i < model.size(); ++i )
			ASSERT_EQ( bits.IsBitSet( int( i ) ), bool( model[ i ] ) ) << "op " << op << " bit " << i;
	}
	// The string is still in scope, so its block has to be returned by hand before the count is
	// compared.
	bits.FreeStorage();
	EXPECT_EQ( LiveBlocks(), nBlocks );
}

TEST( BitString, ResizeAfterFreeStorageStartsOver )
{
	CVariableBitStringBase bits;
	bits.Resize( 100 );
	bits.Set( 3 );
	// Taken while the block is live, hence the expected drop by one below.
	const int64_t nBlocks = LiveBlocks();
	bits.FreeStorage();
	EXPECT_EQ( LiveBlocks(), nBlocks - 1 );
	EXPECT_EQ( bits.Size(), 100 ); // sizes stay

	// FreeStorage keeps the int count, so Resize must test for missing storage before comparing
	// counts; otherwise it would return with a null pointer. The new block is zeroed, so bit 3 is
	// gone.
	bits.Resize( 100 ); // same int count, but the block is gone
	EXPECT_NE( bits.GetInts(), nullptr );
	EXPECT_TRUE( SetBits( bits ).empty() );
	bits.Set( 99 );
	EXPECT_TRUE( bits.IsBitSet( 99 ) );
}

TEST( BitString, MisuseAssertsAndStaysInBounds )
{
	CAssertCapture capture;
	// Must match the text of the asserted expression exactly, since captures are counted by it.
	const char *pszRange = "bitNum >= 0 && bitNum < this->Size()";

	CVariableBitStringBase empty;
	EXPECT_FALSE( empty.IsBitSet( 0 ) ); // no storage at all
	empty.Set( 0 );
	EXPECT_EQ( capture.CountOf( pszRange ), 2 );

	CVariableBitStringBase bits;
	bits.Resize( 40 );
	bits.Set( 40 );
	bits.Set( -1 );
	EXPECT_FALSE( bits.IsBitSet( 40 ) );
	EXPECT_FALSE( bits.IsBitSet( -1 ) );
	// Counts accumulate: two from the empty string plus four from the calls above.
	EXPECT_EQ( capture.CountOf( pszRange ), 6 );
	EXPECT_TRUE( SetBits( bits ).empty() );

	bits.Resize( -64 );
	EXPECT_EQ( capture.CountOf( "resizeNumBits >= 0" ), 1 );
	EXPECT_EQ( bits.Size(), 0 );
	EXPECT_EQ( bits.GetInts(), nullptr );

	CVariableBitStringBase other;
	other.Resize( 5 );
	bits.ValidateOperandSize( other );
	EXPECT_EQ( capture.CountOf( "Size() == operand.Size()" ), 1 );
	bits.Resize( 5 );
	bits.ValidateOperandSize( other );
	EXPECT_EQ( capture.CountOf( "Size() == operand.Size()" ), 1 );
}

// Takes the validator's place in Validate and logs the order of calls. Each pointer field holds
// just the latest value, enough for a walk with one push and at most one claim.
struct CRecordingValidator
{
	void Push( const char *pszType, const void *pObject, const char *pszName )
	{
		events.push_back( std::string( "push " ) + pszType + " " + pszName );
		pPushed = pObject;
	}
	void ClaimMemory( const void *pBlock )
	{
		events.push_back( "claim" );
		pClaimed = pBlock;
	}
	void Pop() { events.push_back( "pop" ); }

	std::vector< std::string > events;
	const void *pPushed = nullptr;
	const void *pClaimed = nullptr;
};

// Claiming the inline int would report memory that belongs to the enclosing object, so 20 bits
// must produce no claim and 100 bits exactly one.
TEST( BitString, ValidateClaimsOnlyTheHeapBlock )
{
	CVariableBitStringBase bits;
	bits.Resize( 20 );
	CRecordingValidator inlineWalk;
	bits.Validate( inlineWalk, "m_bits" );
	EXPECT_EQ( inlineWalk.events, ( std::vector< std::string >{ "push CVariableBitStringBase m_bits", "pop" } ) );
	EXPECT_EQ( inlineWalk.pPushed, &bits );

	bits.Resize( 100 );
	CRecordingValidator heapWalk;
	bits.Validate( heapWalk, "m_bits" );
	EXPECT_EQ( heapWalk.events, ( std::vector< std::string >{ "push CVariableBitStringBase m_bits", "claim", "pop" } ) );
	EXPECT_EQ( heapWalk.pClaimed, bits.GetInts() );
}

// The spew callback has no context argument, so the destination travels through this global; it is
// null outside PrintedBits.
std::string *g_pSpewText = nullptr;

SpewRetval_t RecordMessages( SpewType_t type, const char *pszText )
{
	if ( type == SPEW_MESSAGE && g_pSpewText )
		*g_pSpewText += pszText;
	return SPEW_CONTINUE;
}

// Sets the destination before installing the recorder and restores the previous function before
// clearing it, as the pointer refers to a local string.
std::string PrintedBits( const int32_t *pInts, int count )
{
	std::string text;
	g_pSpewText = &text;
	const SpewOutputFunc_t pfnPrevious = GetSpewOutputFunc();
	SetSpewOutputFunc( RecordMessages );
	PrintBitStringInts( pInts, count );
	SetSpewOutputFunc( pfnPrevious );
	g_pSpewText = nullptr;
	return text;
}

// Bits print lowest first: 5 is binary 101 and gives "101" followed by 29 zeros. Ints follow each
// other without a separator, and a count of zero or less prints the newline without reading the
// pointer.
TEST( BitString, PrintBitStringInts )
{
	const int32_t rgInts[] = { 5, int32_t( 0x80000001u ) };
	EXPECT_EQ( PrintedBits( rgInts, 1 ), "1010" + std::string( 28, '0' ) + "\n" );
	EXPECT_EQ( PrintedBits( rgInts, 2 ), "1010" + std::string( 28, '0' ) + "1" + std::string( 30, '0' ) + "1\n" );
	EXPECT_EQ( PrintedBits( rgInts, 0 ), "\n" );
	EXPECT_EQ( PrintedBits( nullptr, -1 ), "\n" );
}

TEST( BitString, SaveAndLoadInts )
{
	const int32_t rgInts[] = { 5, -1, int32_t( 0x80000000u ), 0x01020304 };
	for ( int nFlags : { 0, int( CUtlBuffer::BIG_ENDIAN_DATA ) } )
	{
		SCOPED_TRACE( nFlags );
		CUtlBuffer buf( 0, 0, nFlags );
		SaveBitStringInts( rgInts, 4, buf );
		SaveBitStringInts( rgInts, 0, buf );
		ASSERT_EQ( buf.TellPut(), 16 );
		// The fourth int, 0x01020304, starts at byte 12; its first byte is 0x01 in big-endian
		// order and 0x04 otherwise.
		const uint8_t *pLast = buf.Base() + 12;
		EXPECT_EQ( pLast[ 0 ], nFlags ? 0x01 : 0x04 );
		EXPECT_EQ( pLast[ 3 ], nFlags ? 0x04 : 0x01 );

		// The fifth element is a guard: it must still be 7 after four ints are loaded.
		int32_t rgLoaded[ 5 ] = { 7, 7, 7, 7, 7 };
		LoadBitStringInts( rgLoaded, 4, buf );
		EXPECT_TRUE( buf.IsValid() );
		for ( int i = 0; i < 4; ++i )
			EXPECT_EQ( rgLoaded[ i ], rgInts[ i ] ) << i;
		EXPECT_EQ( rgLoaded[ 4 ], 7 );
	}

	// Text mode writes each int as "%d", with nothing between them.
	CUtlBuffer text( 0, 0, CUtlBuffer::TEXT_BUFFER );
	// Only the minus signs keep these values apart; 5 followed by 7 would come out as "57".
	SaveBitStringInts( rgInts, 3, text );
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( text.Base() ), size_t( text.TellPut() ) ), "5-1-2147483648" );
}

} // namespace
