// Growable element store under every container: one block from the global allocator, indexed by int.
// Elements are relocated by byte copies, so stored types must survive a bitwise move. A negative grow
// size marks memory owned by someone else, which is never grown or freed. Not thread-safe.
#pragma once

#include <climits>
#include <cstddef>
#include <typeinfo>
#include <utility>

#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

// The new capacity for a store that must hold at least nNewSize elements of nBytesItem bytes each.
// Every container grows through this rule: by half of the current capacity, at most 256 MiB a step.
int UtlMemory_CalcNewAllocationCount( int nAllocationCount, int nGrowSize, int nNewSize, size_t nBytesItem );

template < class T >
class CUtlMemory
{
public:
	explicit CUtlMemory( int nGrowSize = 0, int nInitAllocationCount = 0 );
	CUtlMemory( T *pMemory, int numElements );
	~CUtlMemory();

	CUtlMemory( const CUtlMemory & ) = delete;
	CUtlMemory &operator=( const CUtlMemory & ) = delete;

	T *Base() { return m_pMemory; }
	const T *Base() const { return m_pMemory; }
	T &operator[]( int i ) { return m_pMemory[ i ]; }
	const T &operator[]( int i ) const { return m_pMemory[ i ]; }
	T &Element( int i ) { return m_pMemory[ i ]; }
	const T &Element( int i ) const { return m_pMemory[ i ]; }

	bool IsValidIndex( int i ) const { return i >= 0 && i < m_nAllocationCount; }
	static int InvalidIndex() { return -1; }

	int NumAllocated() const { return m_nAllocationCount; }
	int Count() const { return m_nAllocationCount; }
	bool IsExternallyAllocated() const { return m_nGrowSize < 0; }

	void Grow( int num = 1 );
	void EnsureCapacity( int num );
	void Purge();
	void Purge( int numElements, bool bRealloc = true );
	void SetExternalBuffer( T *pMemory, int numElements );
	// Exchanges the blocks with their capacities and ownership.
	void Swap( CUtlMemory &other )
	{
		std::swap( m_pMemory, other.m_pMemory );
		std::swap( m_nAllocationCount, other.m_nAllocationCount );
		std::swap( m_nGrowSize, other.m_nGrowSize );
	}

	// Claims the block only when this store owns it: external memory belongs to whoever handed it in.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( typeid( *this ).name(), this, pchName );
		if ( m_pMemory && !IsExternallyAllocated() )
			validator.ClaimMemory( m_pMemory );
		validator.Pop();
	}

private:
	enum { EXTERNAL_BUFFER_MARKER = -1 };

	// Allocation sites are passed on so the allocator's tracking attributes container memory here.
	void Reallocate( int nCount, int nLine );

	T *m_pMemory;
	int m_nAllocationCount;
	int m_nGrowSize;
};

// Elements kept inline in the owning object; asking for more than SIZE elements asserts "0" and
// changes nothing, so owners check the capacity before adding.
template < class T, int SIZE >
class CUtlMemoryFixed
{
public:
	CUtlMemoryFixed( int nGrowSize = 0, int nInitSize = 0 ) { ( void )nGrowSize; ( void )nInitSize; }

	CUtlMemoryFixed( const CUtlMemoryFixed & ) = delete;
	CUtlMemoryFixed &operator=( const CUtlMemoryFixed & ) = delete;

	T *Base() { return reinterpret_cast< T * >( m_Memory ); }
	const T *Base() const { return reinterpret_cast< const T * >( m_Memory ); }
	T &operator[]( int i ) { return Base()[ i ]; }
	const T &operator[]( int i ) const { return Base()[ i ]; }
	T &Element( int i ) { return Base()[ i ]; }
	const T &Element( int i ) const { return Base()[ i ]; }

	bool IsValidIndex( int i ) const { return i >= 0 && i < SIZE; }
	static int InvalidIndex() { return -1; }

	int NumAllocated() const { return SIZE; }
	int Count() const { return SIZE; }
	bool IsExternallyAllocated() const { return false; }

	void Grow( int num = 1 ) { ( void )num; Assert( 0 ); }
	void EnsureCapacity( int num )
	{
		if ( num > SIZE )
			Assert( 0 );
	}
	void Purge() {}
	void Purge( int numElements, bool bRealloc = true ) { ( void )numElements; ( void )bRealloc; }

private:
	alignas( T ) unsigned char m_Memory[ SIZE * sizeof( T ) ];
};

template < class T >
CUtlMemory< T >::CUtlMemory( int nGrowSize, int nInitAllocationCount )
	: m_pMemory( nullptr ), m_nAllocationCount( nInitAllocationCount ), m_nGrowSize( nGrowSize )
{
	Assert( nGrowSize >= 0 );
	if ( m_nAllocationCount < 0 )
	{
		Assert( m_nAllocationCount >= 0 );
		m_nAllocationCount = 0;
	}
	if ( m_nAllocationCount > 0 )
		Reallocate( m_nAllocationCount, __LINE__ );
}

template < class T >
CUtlMemory< T >::CUtlMemory( T *pMemory, int numElements )
	: m_pMemory( pMemory ), m_nAllocationCount( numElements ), m_nGrowSize( EXTERNAL_BUFFER_MARKER )
{
	if ( m_nAllocationCount < 0 )
	{
		Assert( m_nAllocationCount >= 0 );
		m_nAllocationCount = 0;
	}
}

template < class T >
CUtlMemory< T >::~CUtlMemory()
{
	Purge();
}

template < class T >
void CUtlMemory< T >::Reallocate( int nCount, int nLine )
{
	const size_t nBytes = ( size_t )nCount * sizeof( T );
	if ( m_pMemory )
		m_pMemory = static_cast< T * >( g_pMemAllocKestrel()->Realloc( m_pMemory, nBytes, "public/raro1/utlmemory", nLine, false ) );
	else
		m_pMemory = static_cast< T * >( g_pMemAllocKestrel()->Alloc( nBytes, "public/raro1/utlmemory", nLine, 0, false ) );
}

template < class T >
void CUtlMemory< T >::Grow( int num )
{
	Assert( num > 0 );
	// A non-positive request would let a grow-size store round its capacity down under live elements.
	if ( num <= 0 )
		return;

	if ( IsExternallyAllocated() )
	{
		Assert( 0 );
		return;
	}

	// A capacity beyond int cannot be indexed; like an allocation that cannot be met, it ends the process.
	const long long nNeeded = ( long long )m_nAllocationCount + num;
	AssertFatalMsg( nNeeded <= INT_MAX, "CUtlMemory overflow: %lld elements of %zu bytes", nNeeded, sizeof( T ) );

	m_nAllocationCount = UtlMemory_CalcNewAllocationCount( m_nAllocationCount, m_nGrowSize, ( int )nNeeded, sizeof( T ) );
	Reallocate( m_nAllocationCount, __LINE__ );
}

template < class T >
void CUtlMemory< T >::EnsureCapacity( int num )
{
	Assert( num >= 0 );
	if ( m_nAllocationCount >= num )
		return;

	if ( IsExternallyAllocated() )
	{
		Assert( 0 );
		return;
	}

	m_nAllocationCount = num;
	Reallocate( m_nAllocationCount, __LINE__ );
}

template < class T >
void CUtlMemory< T >::Purge()
{
	if ( IsExternallyAllocated() )
		return;

	if ( m_pMemory )
	{
		g_pMemAllocKestrel()->Free( m_pMemory, "public/raro1/utlmemory", __LINE__ );
		m_pMemory = nullptr;
	}
	m_nAllocationCount = 0;
}

template < class T >
void CUtlMemory< T >::Purge( int numElements, bool bRealloc )
{
	Assert( numElements >= 0 );
	if ( numElements < 0 )
		return;

	if ( numElements > m_nAllocationCount )
	{
		Assert( numElements <= m_nAllocationCount );
		return;
	}

	if ( numElements == 0 )
	{
		Purge();
		return;
	}

	if ( IsExternallyAllocated() || numElements == m_nAllocationCount )
		return;

	if ( !m_pMemory )
	{
		Assert( m_pMemory );
		return;
	}

	m_nAllocationCount = numElements;
	if ( bRealloc )
		Reallocate( m_nAllocationCount, __LINE__ );
}

template < class T >
void CUtlMemory< T >::SetExternalBuffer( T *pMemory, int numElements )
{
	Purge();

	Assert( numElements >= 0 );
	if ( numElements < 0 )
		numElements = 0;

	m_pMemory = pMemory;
	m_nAllocationCount = numElements;
	m_nGrowSize = EXTERNAL_BUFFER_MARKER;
}
