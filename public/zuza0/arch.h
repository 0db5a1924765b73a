// The few processor-specific primitives of the platform core: debugger trap, spin-wait hint,
// 16-byte compare-and-swap and stack-pointer read. Only x86_64 and AArch64 are supported; every
// other file uses these instead of its own inline assembly or architecture #ifdefs.
#pragma once

#include <cstdint>

#if defined( __x86_64__ )
#define KESTREL_ARCH_X86_64 1
#elif defined( __aarch64__ )
#define KESTREL_ARCH_AARCH64 1
#else
#error "unsupported processor architecture"
#endif

#if defined( KESTREL_ARCH_AARCH64 )
#include <csignal>
#include <sys/auxv.h>
#endif

#if defined( KESTREL_ARCH_X86_64 )

// Traps into an attached debugger; without one the process gets SIGTRAP.
#define KESTREL_DEBUGGER_BREAK() __asm__ __volatile__( "int3" )

// Hint for a spin-wait loop: lets the sibling hyper-thread run and saves power.
inline void Arch_SpinWaitHint() { __asm__ __volatile__( "pause" ::: "memory" ); }

#if !defined( __GCC_HAVE_SYNC_COMPARE_AND_SWAP_16 )
#error "x86_64 builds need -mcx16 so the 16-byte compare-and-swap is emitted inline"
#endif

// Atomically: if *pTarget equals *pComparand, store *pNew and return true; otherwise return false.
// pTarget must be 16-byte aligned. Full barrier (lock prefix). Emitted as inline assembly so it never
// goes through libatomic's lock-based fallback.
inline bool Arch_CompareAndSwap128( volatile void *pTarget, const void *pNew, const void *pComparand )
{
	const uint64_t *pullNew = static_cast< const uint64_t * >( pNew );
	const uint64_t *pullCmp = static_cast< const uint64_t * >( pComparand );
	uint64_t ullLo = pullCmp[ 0 ];
	uint64_t ullHi = pullCmp[ 1 ];
	bool bStored;
	__asm__ __volatile__(
		"lock cmpxchg16b %1"
		: "=@ccz"( bStored ), "+m"( *static_cast< volatile __int128 * >( pTarget ) ), "+a"( ullLo ), "+d"( ullHi )
		: "b"( pullNew[ 0 ] ), "c"( pullNew[ 1 ] )
		: "memory" );
	return bStored;
}

// The caller's stack pointer at the point of the call.
__attribute__( ( always_inline ) ) inline void *Arch_GetStackPointer()
{
	void *pSP;
	__asm__ __volatile__( "mov %%rsp, %0" : "=r"( pSP ) );
	return pSP;
}

#elif defined( KESTREL_ARCH_AARCH64 )

// brk resumes at itself: a debugger that continues would trap on the same instruction forever. A
// raised SIGTRAP stops a tracing debugger just the same and continues after the call.
#define KESTREL_DEBUGGER_BREAK() raise( SIGTRAP )

// yield, not wfe: the lock release is a plain store, which sends no event, so wfe would sleep until
// the next tick of the event stream on every spin.
inline void Arch_SpinWaitHint() { __asm__ __volatile__( "yield" ::: "memory" ); }

// True when the processor has the ARMv8.1 atomics (LSE) and with them casp. ARMv8.0 cores lack them.
inline bool Arch_HasAtomics128() { return ( getauxval( AT_HWCAP ) & HWCAP_ATOMICS ) != 0; }

// The LSE form: casp with acquire-release ordering. Only where Arch_HasAtomics128(); elsewhere it
// raises SIGILL. The directive lets it assemble without a -march flag.
inline bool Arch_CompareAndSwap128Lse( volatile void *pTarget, const void *pNew, const void *pComparand )
{
	const uint64_t *pullNew = static_cast< const uint64_t * >( pNew );
	const uint64_t *pullCmp = static_cast< const uint64_t * >( pComparand );
	register uint64_t x0 __asm__( "x0" ) = pullCmp[ 0 ];
	register uint64_t x1 __asm__( "x1" ) = pullCmp[ 1 ];
	register uint64_t x2 __asm__( "x2" ) = pullNew[ 0 ];
	register uint64_t x3 __asm__( "x3" ) = pullNew[ 1 ];
	const uint64_t ullCmpLo = pullCmp[ 0 ];
	const uint64_t ullCmpHi = pullCmp[ 1 ];
	__asm__ __volatile__(
		".arch_extension lse\n\tcaspal %0, %1, %3, %4, %2"
		: "+r"( x0 ), "+r"( x1 ), "+Q"( *static_cast< volatile __int128 * >( pTarget ) )
		: "r"( x2 ), "r"( x3 )
		: "memory" );
	return x0 == ullCmpLo && x1 == ullCmpHi;
}

// The ARMv8.0 form: an exclusive pair load and store, acquire-release, on every core. A mismatch
// stores the pair it read back, because only a successful exclusive store proves the two halves were
// read at one instant; without it a torn read could report a mismatch that never existed.
inline bool Arch_CompareAndSwap128Exclusive( volatile void *pTarget, const void *pNew, const void *pComparand )
{
	const uint64_t *pullNew = static_cast< const uint64_t * >( pNew );
	const uint64_t *pullCmp = static_cast< const uint64_t * >( pComparand );
	uint64_t ullLo, ullHi;
	uint32_t unFailed;
	__asm__ __volatile__(
		"1:\tldaxp %0, %1, %3\n"
		"\tcmp %0, %4\n"
		"\tccmp %1, %5, #0, eq\n"
		"\tb.ne 2f\n"
		"\tstlxp %w2, %6, %7, %3\n"
		"\tcbnz %w2, 1b\n"
		"\tb 3f\n"
		"2:\tstlxp %w2, %0, %1, %3\n"
		"\tcbnz %w2, 1b\n"
		"3:"
		: "=&r"( ullLo ), "=&r"( ullHi ), "=&r"( unFailed ), "+Q"( *static_cast< volatile __int128 * >( pTarget ) )
		: "r"( pullCmp[ 0 ] ), "r"( pullCmp[ 1 ] ), "r"( pullNew[ 0 ] ), "r"( pullNew[ 1 ] )
		: "cc", "memory" );
	return ullLo == pullCmp[ 0 ] && ullHi == pullCmp[ 1 ];
}

// Same contract as the x86_64 form; the processor's feature bits choose the instruction.
inline bool Arch_CompareAndSwap128( volatile void *pTarget, const void *pNew, const void *pComparand )
{
	return Arch_HasAtomics128() ? Arch_CompareAndSwap128Lse( pTarget, pNew, pComparand )
								: Arch_CompareAndSwap128Exclusive( pTarget, pNew, pComparand );
}

__attribute__( ( always_inline ) ) inline void *Arch_GetStackPointer()
{
	void *pSP;
	__asm__ __volatile__( "mov %0, sp" : "=r"( pSP ) );
	return pSP;
}

#endif
