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

#define KESTREL_DEBUGGER_BREAK() __asm__ __volatile__( "brk #0" )

// Waits for an event (or the periodic event stream) instead of burning the core in a spin loop.
inline void Arch_SpinWaitHint() { __asm__ __volatile__( "wfe" ::: "memory" ); }

// Same contract as the x86_64 form; casp with acquire-release ordering. casp needs the ARMv8.1 atomics
// (LSE) in the processor; the directive lets it assemble without a -march flag.
inline bool Arch_CompareAndSwap128( volatile void *pTarget, const void *pNew, const void *pComparand )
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

__attribute__( ( always_inline ) ) inline void *Arch_GetStackPointer()
{
	void *pSP;
	__asm__ __volatile__( "mov %0, sp" : "=r"( pSP ) );
	return pSP;
}

#endif
