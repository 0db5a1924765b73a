#include "zuza0/arch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <setjmp.h>

#include <iostream>
#include <thread>
#include <vector>

namespace
{
struct alignas( 16 ) Pair_t
{
	uint64_t m_ullLo;
	uint64_t m_ullHi;
};

// Every compare-and-swap form this processor can run, called directly, and the one the header chooses.
struct CasForm_t
{
	const char *m_pszName;
	bool ( *m_pfnCas )( volatile void *, const void *, const void * );
};

std::vector< CasForm_t > CasForms()
{
	std::vector< CasForm_t > vecForms = { { "chosen", Arch_CompareAndSwap128 } };
#if defined( KESTREL_ARCH_AARCH64 )
	vecForms.push_back( { "ldaxp/stlxp", Arch_CompareAndSwap128Exclusive } );
	if ( Arch_HasAtomics128() )
		vecForms.push_back( { "casp", Arch_CompareAndSwap128Lse } );
	else
		std::cout << "this processor has no LSE atomics: the casp form is not run\n";
#endif
	return vecForms;
}
} // namespace

TEST( Arch, CompareAndSwap128ComparesBothHalves )
{
	struct Case { Pair_t comparand; bool bStored; };
	const Case cases[] = {
		{ { 1, 2 }, true },
		{ { 1, 3 }, false }, // only the high half differs
		{ { 0, 2 }, false }, // only the low half differs
	};
	for ( const CasForm_t &form : CasForms() )
	{
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( testing::Message() << form.m_pszName << " " << c.comparand.m_ullLo << ":" << c.comparand.m_ullHi );
			Pair_t target = { 1, 2 };
			const Pair_t newValue = { 0x1111222233334444ull, 0x5555666677778888ull };
			EXPECT_EQ( form.m_pfnCas( &target, &newValue, &c.comparand ), c.bStored );
			EXPECT_EQ( target.m_ullLo, c.bStored ? newValue.m_ullLo : 1u );
			EXPECT_EQ( target.m_ullHi, c.bStored ? newValue.m_ullHi : 2u );
		}
	}
}

// Both halves move together: threads bump the pair {n, ~n}; a torn update would break the relation.
TEST( Arch, CompareAndSwap128IsAtomicAcrossThreads )
{
	constexpr int k_cThreads = 4;
	constexpr int k_cIncrements = 20000;
	for ( const CasForm_t &form : CasForms() )
	{
		SCOPED_TRACE( form.m_pszName );
		Pair_t shared = { 0, ~0ull };
		const auto Increment = [ &shared, &form ] {
			for ( int n = 0; n < k_cIncrements; ++n )
			{
				for ( ;; )
				{
					const Pair_t seen = { __atomic_load_n( &shared.m_ullLo, __ATOMIC_RELAXED ), __atomic_load_n( &shared.m_ullHi, __ATOMIC_RELAXED ) };
					const Pair_t next = { seen.m_ullLo + 1, ~( seen.m_ullLo + 1 ) };
					if ( form.m_pfnCas( &shared, &next, &seen ) )
						break;
					Arch_SpinWaitHint();
				}
			}
		};
		std::vector< std::thread > vecThreads;
		for ( int i = 0; i < k_cThreads; ++i )
			vecThreads.emplace_back( Increment );
		for ( std::thread &thread : vecThreads )
			thread.join();
		EXPECT_EQ( shared.m_ullLo, static_cast< uint64_t >( k_cThreads * k_cIncrements ) );
		EXPECT_EQ( shared.m_ullHi, ~shared.m_ullLo );
	}
}

// A debugger that continues from the break resumes where the trap left the program; a handler that
// returns does the same. The break must then go on, not trap again on the same instruction.
namespace
{
volatile sig_atomic_t s_cBreakTraps = 0;
sigjmp_buf s_BreakEscape;

void OnBreakTrap( int )
{
	s_cBreakTraps = s_cBreakTraps + 1;
	if ( s_cBreakTraps > 1 )
		siglongjmp( s_BreakEscape, 1 ); // trapped again: leave the loop so the test can report it
}
} // namespace

TEST( Arch, ContinuedDebuggerBreakGoesOn )
{
	struct sigaction action = {}, previous = {};
	action.sa_handler = OnBreakTrap;
	sigemptyset( &action.sa_mask );
	action.sa_flags = SA_NODEFER;
	ASSERT_EQ( 0, sigaction( SIGTRAP, &action, &previous ) );
	s_cBreakTraps = 0;
	if ( sigsetjmp( s_BreakEscape, 1 ) == 0 )
		KESTREL_DEBUGGER_BREAK();
	sigaction( SIGTRAP, &previous, nullptr );
	EXPECT_EQ( 1, s_cBreakTraps );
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
