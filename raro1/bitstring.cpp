// Resizing of the variable bit string and the spew of raw bit-string ints.

#include "raro1/bitstring.h"

#include <cstring>

#include "zuza0/memalloc.h"

namespace
{

// The bits of the last int that lie below a bit count (all 32 when the count fills the int).
uint32_t ValidBitsOfLastInt( int numBits )
{
	const int k = numBits & 31;
	return k == 0 ? ~0u : ( 1u << k ) - 1;
}

} // namespace

void CVariableBitStringBase::Resize( int resizeNumBits )
{
	Assert( resizeNumBits >= 0 );
	// A negative size would round to a negative int count; it means no bits at all.
	if ( resizeNumBits < 0 )
		resizeNumBits = 0;
	const int newInts = int( ( int64_t( resizeNumBits ) + 31 ) / 32 );

	// No storage also covers a string whose block FreeStorage returned: it is rebuilt from scratch.
	if ( !HasStorage() )
	{
		m_numInts = newInts;
		if ( newInts >= 2 )
			m_pInt = static_cast< int32_t * >( g_pMemAllocKestrel()->Alloc( size_t( newInts ) * sizeof( int32_t ) ) );
		if ( newInts >= 1 )
			memset( GetInts(), 0, size_t( newInts ) * sizeof( int32_t ) );
		m_numBits = resizeNumBits;
		return;
	}

	const int oldInts = m_numInts;
	const int oldBits = m_numBits;
	if ( newInts == oldInts )
	{
		// A shrink leaves stale bits above the new size; they are cleared when they come back into range.
		if ( resizeNumBits >= oldBits && oldInts > 0 )
		{
			int32_t &last = GetInts()[ oldInts - 1 ];
			last = int32_t( uint32_t( last ) & ValidBitsOfLastInt( oldBits ) );
		}
		m_numBits = resizeNumBits;
		return;
	}

	ReallocInts( newInts );
	m_numInts = newInts;
	if ( resizeNumBits >= oldBits )
	{
		int32_t *pInts = GetInts();
		if ( oldInts > 0 )
			pInts[ oldInts - 1 ] = int32_t( uint32_t( pInts[ oldInts - 1 ] ) & ValidBitsOfLastInt( oldBits ) );
		memset( pInts + oldInts, 0, size_t( newInts - oldInts ) * sizeof( int32_t ) );
	}
	m_numBits = resizeNumBits;
}

// Moves the ints between the inline int and the heap block for a new int count; contents are kept as
// far as they fit, new ints are left for the caller to clear.
void CVariableBitStringBase::ReallocInts( int numInts )
{
	IMemAlloc *pAlloc = g_pMemAllocKestrel();
	if ( m_numInts == 1 )
	{
		if ( numInts == 0 )
		{
			m_pInt = nullptr;
		}
		else if ( numInts >= 2 )
		{
			m_pInt = static_cast< int32_t * >( pAlloc->Alloc( size_t( numInts ) * sizeof( int32_t ) ) );
			m_pInt[ 0 ] = m_iBitStringStorage;
		}
		return;
	}

	if ( numInts >= 2 )
	{
		m_pInt = static_cast< int32_t * >( pAlloc->Realloc( m_pInt, size_t( numInts ) * sizeof( int32_t ) ) );
		return;
	}
	if ( numInts == 1 )
		m_iBitStringStorage = m_pInt[ 0 ];
	pAlloc->Free( m_pInt );
	m_pInt = nullptr;
}

void CVariableBitStringBase::FreeStorage()
{
	if ( m_numInts >= 2 && m_pInt != nullptr )
		g_pMemAllocKestrel()->Free( m_pInt );
	m_pInt = nullptr;
}

void PrintBitStringInts( const int32_t *pInts, int count )
{
	for ( int i = 0; i < count; ++i )
	{
		for ( int bit = 0; bit < 32; ++bit )
			SpewMsg( "%d", int( ( uint32_t( pInts[ i ] ) >> bit ) & 1u ) );
	}
	SpewMsg( "\n" );
}
