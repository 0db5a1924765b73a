#include "zuza0/arch.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
struct alignas( 16 ) Pair_t
{
	uint64_t m_ullLo;
	uint64_t m_ullHi;
};
}

TEST( Arch, CompareAndSwap128ComparesBothHalves )
{
	struct Case { Pair_t comparand; bool bStored; };
	const Case cases[] = {
		{ { 1, 2 }, true },
		{ { 1, 3 }, false }, // only the high half differs
		{ { 0, 2 }, false }, // only the low half differs
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.comparand.m_ullLo << ":" << c.comparand.m_ullHi );
		Pair_t target = { 1, 2 };
		const Pair_t newValue = { 0x1111222233334444ull, 0x5555666677778888ull };
		EXPECT_EQ( Arch_CompareAndSwap128( &target, &newValue, &c.comparand ), c.bStored );
		EXPECT_EQ( target.m_ullLo, c.bStored ? newValue.m_ullLo : 1u );
		EXPECT_EQ( target.m_ullHi, c.bStored ? newValue.m_ullHi : 2u );
	}
}

// Both halves move together: threads bump the pair {n, ~n}; a torn update would break the relation.
TEST( Arch, CompareAndSwap128IsAtomicAcrossThreads )
{
	Pair_t shared = { 0, ~0ull };
	constexpr int k_cThreads = 4;
	constexpr int k_cIncrements = 20000;
	std::vector< std::thread > vecThreads;
	for ( int i = 0; i < k_cThreads; ++i )
	{
		vecThreads.emplace_back( [ &shared ] {
			for ( int n = 0; n < k_cIncrements; ++n )
			{
				for ( ;; )
				{
					const Pair_t seen = { __atomic_load_n( &shared.m_ullLo, __ATOMIC_RELAXED ), __atomic_load_n( &shared.m_ullHi, __ATOMIC_RELAXED ) };
					const Pair_t next = { seen.m_ullLo + 1, ~( seen.m_ullLo + 1 ) };
					if ( Arch_CompareAndSwap128( &shared, &next, &seen ) )
						break;
					Arch_SpinWaitHint();
				}
			}
		} );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();
	EXPECT_EQ( shared.m_ullLo, static_cast< uint64_t >( k_cThreads * k_cIncrements ) );
	EXPECT_EQ( shared.m_ullHi, ~shared.m_ullLo );
}

__attribute__( ( noinline ) ) static uintptr_t StackPointerOneCallDeeper()
{
	return reinterpret_cast< uintptr_t >( Arch_GetStackPointer() );
}

TEST( Arch, StackPointerIsTheCurrentStack )
{
	int nLocal = 0;
	const uintptr_t uLocal = reinterpret_cast< uintptr_t >( &nLocal );
	const uintptr_t uHere = reinterpret_cast< uintptr_t >( Arch_GetStackPointer() );
	const uintptr_t uDeeper = StackPointerOneCallDeeper();
	EXPECT_LE( uHere, uLocal ) << "locals live above the stack pointer";
	EXPECT_LT( uLocal - uHere, 64u * 1024 );
	EXPECT_LT( uDeeper, uHere ) << "the stack grows down";
}
