/*
 * Pins how CUtlMemory chooses, keeps and gives up its capacity. A table checks the growth function
 * alone; later tests reach the same rule through Grow and then cover exact reservation,
 * caller-owned buffers, shrinking, bad arguments and fixed-size storage. Misuse is expected to
 * raise an assert and carry on, so those tests create a CAssertCapture first and count reports by
 * their text. Only a capacity beyond int is expected to end the process.
 */
#include "raro1/utlmemory.h"

#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

TEST( UtlMemory, CalcNewAllocationCount )
{
	// nNeeded is the total number of elements wanted, not the number to add. A grow size of 0
	// selects growth by halves; with any other grow size the item size plays no part.
	struct Case
	{
		int nCapacity, nGrowSize, nNeeded;
		size_t nBytesItem;
		int nExpected;
	};
	// Worked rows: from 4 with need 5, half of 4 is added, giving 6. Grow size 3 with need 7 gives
	// (7 - 1) / 3 + 1 = 3 multiples, so 9. For 0x1000000 items of 64 bytes, half would be
	// 0x800000, but the step is held to 0x10000000 / 64 = 0x400000.
	const Case cases[] = {
		// First allocation: 32 bytes worth, at least one element.
		{ 0, 0, 1, 8, 4 },
		{ 0, 0, 1, 1, 32 },
		{ 0, 0, 1, 2, 16 },
		{ 0, 0, 1, 16, 2 },
		{ 0, 0, 1, 32, 1 },
		{ 0, 0, 1, 1000, 1 },
		{ 4, 0, 5, 8, 6 },
		// Several halving steps in one call: 32, 48, 72, 108.
		{ 0, 0, 100, 1, 108 },
		// Large items: 1, 2, 3, 4, 6, 9, 13, 19, 28, 42.
		{ 1, 0, 2, 64, 2 },
		{ 3, 0, 4, 64, 4 },
		{ 4, 0, 5, 64, 6 },
		{ 6, 0, 7, 64, 9 },
		{ 1, 0, 42, 64, 42 },
		{ 1, 0, 29, 64, 42 },
		// Grow size: the need rounded up to a multiple.
		{ 0, 10, 1, 8, 10 },
		{ 10, 10, 11, 8, 20 },
		{ 10, 10, 20, 8, 20 },
		{ 0, 3, 7, 1, 9 },
		// One step never adds more than 256 MiB worth; items above that grow one at a time.
		{ 0x20000000, 0, 0x20000001, 1, 0x30000000 },
		{ 0x1000000, 0, 0x1000001, 64, 0x1000000 + 0x10000000 / 64 },
		{ 10, 0, 11, 0x10000001, 11 },
		// The last step is capped at INT_MAX, which still holds the need.
		{ INT_MAX - 10, 0, INT_MAX, 1, INT_MAX },
		{ 0, 1000, INT_MAX, 1, INT_MAX },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.nCapacity << " grow " << c.nGrowSize << " need " << c.nNeeded << " item " << c.nBytesItem );
		EXPECT_EQ( c.nExpected, UtlMemory_CalcNewAllocationCount( c.nCapacity, c.nGrowSize, c.nNeeded, c.nBytesItem ) );
	}
}

TEST( UtlMemory, CalcNewAllocationCountZeroItemSize )
{
	CAssertCapture asserts;
	EXPECT_EQ( 256, UtlMemory_CalcNewAllocationCount( 0, 0, 1, 0 ) );
	EXPECT_EQ( 1, asserts.CountOf( "nBytesItem is 0 in UtlMemory_CalcNewAllocationCount" ) ) << asserts.All();
}

TEST( UtlMemory, GrowFollowsTheRule )
{
	// Grow counts from the capacity, not from the elements in use: (31 + 8) / 8 gives 4, then a
	// need of 4 + 1 gives 6.
	CUtlMemory< int64_t > mem8;
	mem8.Grow( 1 );
	EXPECT_EQ( 4, mem8.NumAllocated() );
	mem8.Grow( 1 );
	EXPECT_EQ( 6, mem8.NumAllocated() );
	ASSERT_NE( nullptr, mem8.Base() );
	mem8[ 5 ] = 42; // the whole capacity is usable

	CUtlMemory< char > mem1;
	mem1.Grow( 100 );
	EXPECT_EQ( 108, mem1.Count() );

	CUtlMemory< int > memGrow10( 10 );
	memGrow10.Grow( 1 );
	EXPECT_EQ( 10, memGrow10.NumAllocated() );
	memGrow10.Grow( 1 );
	EXPECT_EQ( 20, memGrow10.NumAllocated() );
}

TEST( UtlMemory, EnsureCapacityIsExact )
{
	CUtlMemory< int > mem;
	mem.EnsureCapacity( 7 );
	EXPECT_EQ( 7, mem.NumAllocated() );
	mem.EnsureCapacity( 3 );
	EXPECT_EQ( 7, mem.NumAllocated() );
	// Marks both ends of the old block, so the enlargement below shows that its content was
	// carried over.
	mem[ 0 ] = 1;
	mem[ 6 ] = 7;
	mem.EnsureCapacity( 100 );
	EXPECT_EQ( 100, mem.NumAllocated() );
	EXPECT_EQ( 1, mem[ 0 ] );
	EXPECT_EQ( 7, mem[ 6 ] );
}

TEST( UtlMemory, ExternalMemoryNeverGrowsOrFrees )
{
	CAssertCapture asserts;
	int buffer[ 4 ] = { 1, 2, 3, 4 };
	{
		CUtlMemory< int > mem( buffer, 4 );
		EXPECT_TRUE( mem.IsExternallyAllocated() );

		mem.Grow( 1 );
		// The refusal is recognised by the end of the report's text, and the count adds up: 1
		// after Grow, 2 after EnsureCapacity.
		EXPECT_EQ( 1, asserts.CountOf( " : 0\n" ) ) << asserts.All();
		EXPECT_EQ( 4, mem.NumAllocated() );
		EXPECT_EQ( buffer, mem.Base() );

		mem.EnsureCapacity( 8 );
		EXPECT_EQ( 2, asserts.CountOf( " : 0\n" ) ) << asserts.All();
		EXPECT_EQ( 4, mem.NumAllocated() );

		// Neither form of Purge may drop or shorten a borrowed buffer.
		mem.Purge();
		EXPECT_EQ( buffer, mem.Base() );
		EXPECT_EQ( 4, mem.NumAllocated() );
		mem.Purge( 2 );
		EXPECT_EQ( 4, mem.NumAllocated() );
	} // the destructor must leave the stack buffer alone (ASan reports a free of it)
	EXPECT_EQ( 3, buffer[ 2 ] );
}

TEST( UtlMemory, SetExternalBufferFreesTheOwnedBlock )
{
	CAssertCapture asserts;
	CUtlMemory< int > mem( 0, 16 );
	int buffer[ 2 ];
	mem.SetExternalBuffer( buffer, 2 ); // the owned block must not leak (LeakSanitizer)
	EXPECT_EQ( buffer, mem.Base() );
	EXPECT_EQ( 2, mem.NumAllocated() );
	EXPECT_TRUE( mem.IsExternallyAllocated() );

	// A negative count is reported and then taken as 0.
	mem.SetExternalBuffer( buffer, -1 );
	EXPECT_EQ( 1, asserts.CountOf( "numElements >= 0" ) ) << asserts.All();
	EXPECT_EQ( 0, mem.NumAllocated() );
}

TEST( UtlMemory, ConstructorArguments )
{
	CAssertCapture asserts;
	CUtlMemory< int > negativeCount( 0, -5 );
	EXPECT_EQ( 1, asserts.CountOf( "m_nAllocationCount >= 0" ) ) << asserts.All();
	EXPECT_EQ( 0, negativeCount.NumAllocated() );
	EXPECT_EQ( nullptr, negativeCount.Base() );

	CUtlMemory< int > initial( 0, 5 );
	EXPECT_EQ( 5, initial.NumAllocated() );
	EXPECT_NE( nullptr, initial.Base() );

	// The same report text is expected again, so the capture is emptied to count from zero.
	asserts.Clear();
	int buffer[ 1 ];
	CUtlMemory< int > negativeExternal( buffer, -1 );
	EXPECT_EQ( 1, asserts.CountOf( "m_nAllocationCount >= 0" ) ) << asserts.All();
	EXPECT_EQ( 0, negativeExternal.NumAllocated() );

	asserts.Clear();
	CUtlMemory< int > negativeGrow( -3 );
	EXPECT_EQ( 1, asserts.CountOf( "nGrowSize >= 0" ) ) << asserts.All();
}

TEST( UtlMemory, ShrinkingPurge )
{
	CAssertCapture asserts;
	CUtlMemory< int > mem( 0, 10 );
	for ( int i = 0; i < 10; ++i )
		mem[ i ] = i;

	// Purge can only shrink: a size above the capacity is reported and changes nothing.
	mem.Purge( 20 );
	EXPECT_EQ( 1, asserts.CountOf( "numElements <= m_nAllocationCount" ) ) << asserts.All();
	EXPECT_EQ( 10, mem.NumAllocated() );

	mem.Purge( 4 );
	EXPECT_EQ( 4, mem.NumAllocated() );
	EXPECT_EQ( 3, mem[ 3 ] );

	mem.Purge( 0 );
	EXPECT_EQ( 0, mem.NumAllocated() );
	EXPECT_EQ( nullptr, mem.Base() );

	// Purging an empty block is silent, so the total stays at the one report from Purge( 20 ).
	mem.Purge( 0 );
	EXPECT_EQ( 1, asserts.Count() ) << asserts.All();
}

TEST( UtlMemory, GrowByNothingChangesNothing )
{
	CAssertCapture asserts;
	CUtlMemory< int > mem( 10 );
	mem.Grow( 11 );
	ASSERT_EQ( 20, mem.NumAllocated() );
	// Comparing the pointer as well catches a reallocation to the same size. Without the check on
	// the argument, Grow( -15 ) would need 20 - 15 = 5 elements, which rounds up to a capacity of
	// 10.
	const int *pBefore = mem.Base();

	// Rounding a smaller need up to the grow size would cut the capacity under live elements.
	mem.Grow( -15 );
	mem.Grow( 0 );
	EXPECT_EQ( 2, asserts.CountOf( "num > 0" ) ) << asserts.All();
	EXPECT_EQ( 20, mem.NumAllocated() );
	EXPECT_EQ( pBefore, mem.Base() );
}

TEST( UtlMemoryDeathTest, CapacityBeyondIntEndsTheProcess )
{
	// The statement runs in a child process, so its exit does not stop the other tests. The first
	// Grow matters: from an empty block a need of INT_MAX still fits an int, but on top of an
	// existing capacity it does not.
	EXPECT_EXIT(
		{
			CUtlMemory< char > mem;
			mem.Grow( 1 );
			mem.Grow( INT_MAX );
		},
		testing::ExitedWithCode( 1 ), "CUtlMemory overflow" );
}

TEST( UtlMemory, FixedCapacityRefusesToGrow )
{
	CAssertCapture asserts;
	CUtlMemoryFixed< int, 3 > mem;
	EXPECT_EQ( 3, mem.NumAllocated() );
	// Asking for exactly the existing capacity is no growth and must stay silent; only the two
	// calls after it are refused.
	mem.EnsureCapacity( 3 );
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();
	mem.Grow( 1 );
	mem.EnsureCapacity( 4 );
	EXPECT_EQ( 2, asserts.CountOf( " : 0\n" ) ) << asserts.All();
	EXPECT_EQ( 3, mem.NumAllocated() );
}
