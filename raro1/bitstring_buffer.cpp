// Saving and loading raw bit-string ints through a byte buffer, in whatever mode the buffer is.

#include "raro1/bitstring.h"

#include <climits>

#include "raro1/utlbuffer.h"

void SaveBitStringInts( const int32_t *pInts, int count, CUtlBuffer &buf )
{
	if ( count <= 0 )
		return;
	// One growth up front instead of one per int; a request too large for an int is left to the puts.
	const int64_t nNeeded = int64_t( buf.TellPut() ) + int64_t( count ) * int64_t( sizeof( int32_t ) );
	if ( nNeeded <= INT_MAX )
		buf.EnsureCapacity( int( nNeeded ) );
	for ( int i = 0; i < count; ++i )
		buf.PutInt( pInts[ i ] );
}

void LoadBitStringInts( int32_t *pInts, int count, CUtlBuffer &buf )
{
	for ( int i = 0; i < count; ++i )
		pInts[ i ] = buf.GetInt();
}
