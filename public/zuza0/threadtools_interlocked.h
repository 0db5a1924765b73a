// Interlocked operations: atomic read-modify-write on plain integers and pointers shared between
// threads. All are acquire-release except the plain exchanges (32-bit, 64-bit, pointer), which are
// acquire. The 32-bit increment and decrement return the new value; the 64-bit post-increment and
// post-decrement return the previous one. The 128-bit form needs a 16-byte aligned target.
#pragma once

#include <cstdint>

#include "zuza0/arch.h"

inline int32_t ThreadInterlockedIncrement( int32_t volatile *pValue )
{
	return __atomic_add_fetch( pValue, 1, __ATOMIC_ACQ_REL );
}

inline int32_t ThreadInterlockedDecrement( int32_t volatile *pValue )
{
	return __atomic_sub_fetch( pValue, 1, __ATOMIC_ACQ_REL );
}

inline int32_t ThreadInterlockedExchange( int32_t volatile *pTarget, int32_t nValue )
{
	return __atomic_exchange_n( pTarget, nValue, __ATOMIC_ACQUIRE );
}

inline int32_t ThreadInterlockedExchangeAdd( int32_t volatile *pTarget, int32_t nValue )
{
	return __atomic_fetch_add( pTarget, nValue, __ATOMIC_ACQ_REL );
}

// Returns the value *pTarget held before the call; it was replaced by nValue only when that equals nComparand.
inline int32_t ThreadInterlockedCompareExchange( int32_t volatile *pTarget, int32_t nValue, int32_t nComparand )
{
	__atomic_compare_exchange_n( pTarget, &nComparand, nValue, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE );
	return nComparand;
}

inline bool ThreadInterlockedAssignIf( int32_t volatile *pTarget, int32_t nValue, int32_t nComparand )
{
	return __atomic_compare_exchange_n( pTarget, &nComparand, nValue, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE );
}

inline int64_t ThreadInterlockedExchange64( int64_t volatile *pTarget, int64_t nValue )
{
	return __atomic_exchange_n( pTarget, nValue, __ATOMIC_ACQUIRE );
}

inline void *ThreadInterlockedExchangePointer( void *volatile *pTarget, void *pValue )
{
	return __atomic_exchange_n( pTarget, pValue, __ATOMIC_ACQUIRE );
}

inline int64_t ThreadInterlockedCompareExchange64( int64_t volatile *pTarget, int64_t nValue, int64_t nComparand )
{
	__atomic_compare_exchange_n( pTarget, &nComparand, nValue, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE );
	return nComparand;
}

inline void *ThreadInterlockedCompareExchangePointer( void *volatile *pTarget, void *pValue, void *pComparand )
{
	__atomic_compare_exchange_n( pTarget, &pComparand, pValue, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE );
	return pComparand;
}

inline bool ThreadInterlockedAssignIf64( int64_t volatile *pTarget, int64_t nValue, int64_t nComparand )
{
	return __atomic_compare_exchange_n( pTarget, &nComparand, nValue, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE );
}

inline bool ThreadInterlockedAssignPointerIf( void *volatile *pTarget, void *pValue, void *pComparand )
{
	return __atomic_compare_exchange_n( pTarget, &pComparand, pValue, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE );
}

inline int64_t ThreadInterlockedPostIncrement64( int64_t volatile *pValue )
{
	return __atomic_fetch_add( pValue, 1, __ATOMIC_ACQ_REL );
}

inline int64_t ThreadInterlockedPostDecrement64( int64_t volatile *pValue )
{
	return __atomic_fetch_sub( pValue, 1, __ATOMIC_ACQ_REL );
}

inline int64_t ThreadInterlockedExchangeAdd64( int64_t volatile *pTarget, int64_t nValue )
{
	return __atomic_fetch_add( pTarget, nValue, __ATOMIC_ACQ_REL );
}

// pTarget, pNew and pComparand each address 16 bytes; pTarget must be 16-byte aligned.
inline bool ThreadInterlockedAssignIf128( volatile void *pTarget, const void *pNew, const void *pComparand )
{
	return Arch_CompareAndSwap128( pTarget, pNew, pComparand );
}
