// Ordered array over a CUtlMemory store: owns and destroys its elements, grows by the store's rule.
// Insertion and removal shift elements with one byte move, so element types must survive a bitwise
// relocation. A source element may not live inside the vector it is added to (growth can move the
// block); the vector reports that and copies the element aside first. Not thread-safe.
#pragma once

#include <cstring>
#include <new>
#include <utility>

#include "raro1/utlmemory.h"

// Keeps elements 0 to m_Size - 1 constructed at the front of a block held by the store A, with raw
// memory behind them. Insertions follow one path: check the index, make room through GrowVector,
// shift the tail right, construct in the gap with placement new, then raise m_Size. Removals run a
// destructor, close the gap with a byte move and lower m_Size. Pointers, references and iterators
// into the block stop being reliable after a call that grows, shifts or removes.
template < class T, class A = CUtlMemory< T > >
class CUtlVector
{
public:
	typedef T ElemType_t;

	// nInitSize goes to the store alone; the vector still starts with a count of 0.
	explicit CUtlVector( int nGrowSize = 0, int nInitSize = 0 ) : m_Memory( nGrowSize, nInitSize ), m_Size( 0 ) {}
	// Over memory owned by the caller: never grows past allocationCount, never frees it.
	CUtlVector( T *pMemory, int allocationCount, int numElements = 0 ) : m_Memory( pMemory, allocationCount ), m_Size( numElements ) {}
	~CUtlVector() { Purge(); }

	CUtlVector( const CUtlVector & ) = delete;
	CUtlVector &operator=( const CUtlVector & ) = delete;

	int Count() const { return m_Size; }
	bool IsEmpty() const { return m_Size == 0; }
	T *Base() { return m_Memory.Base(); }
	const T *Base() const { return m_Memory.Base(); }
	// The index goes straight to the store and is not compared with m_Size here, so callers keep
	// it below Count().
	T &Element( int i ) { return m_Memory[ i ]; }
	const T &Element( int i ) const { return m_Memory[ i ]; }
	T &operator[]( int i ) { return m_Memory[ i ]; }
	const T &operator[]( int i ) const { return m_Memory[ i ]; }
	bool IsValidIndex( int i ) const { return i >= 0 && i < m_Size; }
	static int InvalidIndex() { return -1; }
	int NumAllocated() const { return m_Memory.NumAllocated(); }

	T *begin() { return Base(); }
	T *end() { return Base() + m_Size; }
	const T *begin() const { return Base(); }
	const T *end() const { return Base() + m_Size; }

	int Find( const T &src ) const;
	bool HasElement( const T &src ) const { return Find( src ) >= 0; }
	// Removes the first match only; the last element takes its place, so the order can change.
	bool FindAndFastRemove( const T &src );

	// Each returns the index of the new element, or -1 when nothing was added.
	int Append( const T &src ) { return InsertAt( m_Size, src ); }
	int Prepend( const T &src ) { return InsertAt( 0, src ); }
	int InsertAt( int elem, const T &src );
	int InsertAt( int elem );
	int AppendMultiple( int num, const T *pToCopy = nullptr );
	int InsertMultipleAt( int elem, int num );

	// Existing elements are not kept: all are destroyed and count new ones are built.
	void SetCount( int count );
	void CopyFrom( const T *pArray, int size );

	// Constant time but changes the order; Remove keeps the order by moving every later element.
	void FastRemove( int elem );
	void Remove( int elem );
	// Destroys the elements but keeps the block for reuse; Purge also has the store release it.
	void RemoveAll();

	void EnsureCapacity( int num ) { m_Memory.EnsureCapacity( num ); }
	// Exchanges the stores and the elements without copying them.
	void Swap( CUtlVector &other )
	{
		m_Memory.Swap( other.m_Memory );
		std::swap( m_Size, other.m_Size );
	}
	void Purge();

	// Reports the vector and its store; owners of pointer elements claim the pointed-to blocks.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( typeid( *this ).name(), this, pchName );
		m_Memory.Validate( validator, "m_Memory" );
		validator.Pop();
	}

protected:
	// False when the store could not make room (external or fixed memory at its capacity).
	bool GrowVector( int num );
	void ShiftElementsRight( int elem, int num );
	void ShiftElementsLeft( int elem, int num );
	bool IsInsideElements( const T *p ) const { return p >= Base() && p < Base() + m_Size; }

	A m_Memory;
	// Constructed elements, not capacity; destructors run for exactly this many.
	int m_Size;
};

template < class T, class A >
int CUtlVector< T, A >::Find( const T &src ) const
{
	for ( int i = 0; i < m_Size; ++i )
	{
		if ( Element( i ) == src )
			return i;
	}
	return -1;
}

template < class T, class A >
bool CUtlVector< T, A >::FindAndFastRemove( const T &src )
{
	const int elem = Find( src );
	if ( elem < 0 )
		return false;
	FastRemove( elem );
	return true;
}

template < class T, class A >
bool CUtlVector< T, A >::GrowVector( int num )
{
	// Asks the store only for the shortfall: with 5 elements, room for 8 and num 4, it calls Grow(
	// 1 ). The capacity is then read again, because that is how a refusal shows.
	if ( m_Size + num > m_Memory.NumAllocated() )
		m_Memory.Grow( m_Size + num - m_Memory.NumAllocated() );
	return m_Size + num <= m_Memory.NumAllocated();
}

template < class T, class A >
void CUtlVector< T, A >::ShiftElementsRight( int elem, int num )
{
	// Needs room already made and m_Size still at its old value. With 5 elements, elem 2 and num
	// 1, elements 2 to 4 move to 3 to 5. Slot 2 keeps stale bytes, so callers must construct
	// there, not assign.
	const int numToMove = m_Size - elem;
	if ( numToMove > 0 && num > 0 )
		memmove( static_cast< void * >( Base() + elem + num ), static_cast< const void * >( Base() + elem ), ( size_t )numToMove * sizeof( T ) );
}

template < class T, class A >
void CUtlVector< T, A >::ShiftElementsLeft( int elem, int num )
{
	// The num elements at elem must already be destroyed, as their bytes are overwritten. With 5
	// elements, elem 1 and num 1, elements 2 to 4 move to 1 to 3.
	const int numToMove = m_Size - elem - num;
	if ( numToMove > 0 && num > 0 )
		memmove( static_cast< void * >( Base() + elem ), static_cast< const void * >( Base() + elem + num ), ( size_t )numToMove * sizeof( T ) );
}

template < class T, class A >
int CUtlVector< T, A >::InsertAt( int elem, const T &src )
{
	Assert( ( &src < m_Memory.Base() ) || ( &src >= ( m_Memory.Base() + m_Size ) ) );
	// Besides growth, the shift itself could move the source before it is read. The local copy
	// lies outside the block, so the nested call goes straight on.
	if ( IsInsideElements( &src ) )
	{
		const T copy( src );
		return InsertAt( elem, copy );
	}

	Assert( ( unsigned )elem <= ( unsigned )m_Size );
	// The unsigned cast turns a negative index into a huge one, so one comparison rejects both
	// ends; elem equal to m_Size is allowed and appends.
	if ( ( unsigned )elem > ( unsigned )m_Size || !GrowVector( 1 ) )
		return -1;

	ShiftElementsRight( elem, 1 );
	new ( Base() + elem ) T( src );
	++m_Size;
	return elem;
}

template < class T, class A >
int CUtlVector< T, A >::InsertAt( int elem )
{
	Assert( ( unsigned )elem <= ( unsigned )m_Size );
	if ( ( unsigned )elem > ( unsigned )m_Size || !GrowVector( 1 ) )
		return -1;

	ShiftElementsRight( elem, 1 );
	// The empty parentheses value-initialise, so plain numbers and pointers start at zero.
	new ( Base() + elem ) T();
	++m_Size;
	return elem;
}

template < class T, class A >
int CUtlVector< T, A >::AppendMultiple( int num, const T *pToCopy )
{
	Assert( !pToCopy || ( pToCopy + num <= Base() ) || ( pToCopy >= ( Base() + Count() ) ) );
	// Catches partial overlap too: any source range that touches the live elements is first copied
	// to a temporary vector.
	if ( pToCopy && !( pToCopy + num <= Base() || pToCopy >= Base() + Count() ) )
	{
		CUtlVector< T > copy;
		copy.AppendMultiple( num, pToCopy );
		return AppendMultiple( num, copy.Base() );
	}

	const int first = m_Size;
	// A num of zero or less adds nothing and returns the current count, not -1.
	if ( num <= 0 )
		return first;
	if ( !GrowVector( num ) )
		return -1;

	for ( int i = 0; i < num; ++i )
	{
		if ( pToCopy )
			new ( Base() + first + i ) T( pToCopy[ i ] );
		else
			new ( Base() + first + i ) T();
	}
	m_Size += num;
	return first;
}

template < class T, class A >
int CUtlVector< T, A >::InsertMultipleAt( int elem, int num )
{
	Assert( ( elem == Count() ) || IsValidIndex( elem ) );
	if ( !( elem == Count() || IsValidIndex( elem ) ) )
		return -1;
	if ( num <= 0 )
		return elem;
	if ( !GrowVector( num ) )
		return -1;

	ShiftElementsRight( elem, num );
	for ( int i = 0; i < num; ++i )
		new ( Base() + elem + i ) T();
	m_Size += num;
	return elem;
}

template < class T, class A >
void CUtlVector< T, A >::SetCount( int count )
{
	Assert( count >= 0 );
	RemoveAll();
	AppendMultiple( count );
}

template < class T, class A >
void CUtlVector< T, A >::CopyFrom( const T *pArray, int size )
{
	Assert( !pArray || ( Base() >= ( pArray + size ) ) || ( pArray >= ( Base() + Count() ) ) );
	if ( pArray && !( Base() >= pArray + size || pArray >= Base() + Count() ) )
	{
		// Clearing this vector would destroy the source first.
		CUtlVector< T > copy;
		copy.AppendMultiple( size, pArray );
		CopyFrom( copy.Base(), size );
		return;
	}

	// The block is kept, so a copy that fits needs no growth. A null pArray gives size
	// value-initialised elements.
	RemoveAll();
	AppendMultiple( size, pArray );
}

template < class T, class A >
void CUtlVector< T, A >::FastRemove( int elem )
{
	Assert( IsValidIndex( elem ) );
	if ( !IsValidIndex( elem ) )
		return;

	Base()[ elem ].~T();
	// The last element is relocated bitwise, so its old slot gets no destructor call; running one
	// would destroy the same object twice. Removing the last element itself needs no move.
	if ( elem != m_Size - 1 )
		memcpy( static_cast< void * >( Base() + elem ), static_cast< const void * >( Base() + m_Size - 1 ), sizeof( T ) );
	--m_Size;
}

template < class T, class A >
void CUtlVector< T, A >::Remove( int elem )
{
	Assert( IsValidIndex( elem ) );
	if ( !IsValidIndex( elem ) )
		return;

	Base()[ elem ].~T();
	ShiftElementsLeft( elem, 1 );
	--m_Size;
}

template < class T, class A >
void CUtlVector< T, A >::RemoveAll()
{
	// Destroys from the last element to the first.
	for ( int i = m_Size; --i >= 0; )
		Base()[ i ].~T();
	m_Size = 0;
}

template < class T, class A >
void CUtlVector< T, A >::Purge()
{
	// Destructors must run while the block still exists, so this comes before the store's Purge.
	RemoveAll();
	m_Memory.Purge();
}
