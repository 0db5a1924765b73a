// The one growth rule of every container in the program.
#include "raro1/utlmemory.h"

#include <algorithm>

int UtlMemory_CalcNewAllocationCount( int nAllocationCount, int nGrowSize, int nNewSize, size_t nBytesItem )
{
	// 64-bit arithmetic: the rounding and the halving steps may pass INT_MAX on the way to a need
	// just below it; the result is then capped there, which still holds the need.
	if ( nGrowSize )
	{
		const long long nCount = ( ( ( long long )nNewSize - 1 ) / nGrowSize + 1 ) * nGrowSize;
		return ( int )std::min< long long >( nCount, INT_MAX );
	}

	const size_t nStepItem = nBytesItem ? nBytesItem : 1;
	const long long nMaxStep = std::max< long long >( ( long long )( 0x10000000 / nStepItem ), 1 );

	long long nCount = nAllocationCount;
	if ( nCount == 0 )
	{
		if ( nBytesItem == 0 )
		{
			AssertMsg( false, "nBytesItem is %zu in UtlMemory_CalcNewAllocationCount", nBytesItem );
			nCount = 256;
		}
		else
		{
			nCount = ( long long )( ( 31 + nBytesItem ) / nBytesItem );
		}
	}

	while ( nCount < nNewSize )
	{
		const long long nHalf = nCount / 2;
		nCount += nHalf ? std::min( nHalf, nMaxStep ) : 1;
	}

	return ( int )std::min< long long >( nCount, INT_MAX );
}
