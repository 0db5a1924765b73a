// Doubly linked list whose nodes live in one CUtlMemory block and link by index, so an index stays
// valid while the block moves and freed nodes are reused (most recently freed first) before new slots.
// Elements are relocated by byte copies. Misuse of an index is reported and ignored. Not thread-safe.
#pragma once

#include <new>
#include <typeinfo>

#include "raro1/utlmemory.h"
#include "zuza0/dbg.h"

template < class T, class I = int >
class CUtlLinkedList
{
public:
	typedef T ElemType_t;
	typedef I IndexType_t;

	explicit CUtlLinkedList( int nGrowSize = 0, int nInitSize = 0 )
		: m_Memory( nGrowSize, nInitSize ), m_Head( InvalidIndex() ), m_Tail( InvalidIndex() ), m_FirstFree( InvalidIndex() ),
		  m_ElementCount( 0 ), m_TotalElements( 0 ), m_pElements( m_Memory.Base() )
	{
	}
	~CUtlLinkedList() { Purge(); }

	CUtlLinkedList( const CUtlLinkedList & ) = delete;
	CUtlLinkedList &operator=( const CUtlLinkedList & ) = delete;

	static I InvalidIndex() { return ( I )-1; }

	// A node allocated here holds a default-constructed element and is not linked yet.
	I AllocateNode();
	void FreeNode( I elem );

	void LinkBefore( I before, I elem );
	void LinkAfter( I after, I elem );
	void Unlink( I elem );
	void LinkToHead( I elem ) { LinkAfter( InvalidIndex(), elem ); }
	void LinkToTail( I elem ) { LinkBefore( InvalidIndex(), elem ); }

	// Each returns the new node's index, or the invalid index when no node could be made or the
	// anchor is not in the list.
	I AddAtHead() { return InsertAfterNode( InvalidIndex() ); }
	I AddAtHead( const T &src ) { return InsertAfterNode( InvalidIndex(), src ); }
	I AddAtTail() { return InsertBeforeNode( InvalidIndex() ); }
	I AddAtTail( const T &src ) { return InsertBeforeNode( InvalidIndex(), src ); }
	I InsertBeforeNode( I before );
	I InsertBeforeNode( I before, const T &src );
	I InsertAfterNode( I after );
	I InsertAfterNode( I after, const T &src );

	void Remove( I elem );
	void RemoveAll();
	void Purge();

	I Head() const { return m_Head; }
	I Tail() const { return m_Tail; }
	I Next( I i ) const { return InternalElement( i ).m_Next; }
	I Previous( I i ) const { return InternalElement( i ).m_Previous; }

	T &Element( I i ) { return InternalElement( i ).m_Element; }
	const T &Element( I i ) const { return InternalElement( i ).m_Element; }
	T &operator[]( I i ) { return Element( i ); }
	const T &operator[]( I i ) const { return Element( i ); }

	int Count() const { return ( int )m_ElementCount; }
	bool IsEmpty() const { return m_Head == InvalidIndex(); }
	// The number of node slots ever handed out; valid indices lie below it.
	I MaxElementIndex() const { return m_TotalElements; }

	// Allocated (linked or not).
	bool IsValidIndex( I i ) const
	{
		if ( !InRange( i ) )
			return false;
		const ListElem_t &e = InternalElement( i );
		return e.m_Previous != i || e.m_Next == i;
	}
	bool IsInList( I i ) const { return IsValidIndex( i ) && InternalElement( i ).m_Previous != i; }

	// Reports the list and its node store; owners of pointer elements claim the pointed-to blocks.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( typeid( *this ).name(), this, pchName );
		m_Memory.Validate( validator, "m_Memory" );
		validator.Pop();
	}

private:
	// A free node has previous = itself and next = the next free node; an allocated node that is not
	// linked has both links pointing at itself; a linked node points at its neighbours.
	struct ListElem_t
	{
		T m_Element;
		I m_Previous;
		I m_Next;
	};

	bool InRange( I i ) const { return i != InvalidIndex() && ( long long )i >= 0 && ( long long )i < ( long long )m_TotalElements; }
	ListElem_t &InternalElement( I i ) { return m_Memory[ ( int )i ]; }
	const ListElem_t &InternalElement( I i ) const { return m_Memory[ ( int )i ]; }
	// Hands out a node without constructing its element.
	I AllocInternal();
	I LinkNewNode( I elem, I anchor, bool bBefore );
	void ResetLinks();
	bool IsInsideStore( const T *p ) const
	{
		const ListElem_t *pBase = m_Memory.Base();
		return pBase && ( const void * )p >= ( const void * )pBase && ( const void * )p < ( const void * )( pBase + ( int )m_TotalElements );
	}

	CUtlMemory< ListElem_t > m_Memory;
	I m_Head;
	I m_Tail;
	I m_FirstFree;
	I m_ElementCount;
	I m_TotalElements;
	// Refreshed after every allocation so a debugger can show the nodes.
	ListElem_t *m_pElements;
};

template < class T, class I >
I CUtlLinkedList< T, I >::AllocInternal()
{
	I elem;
	if ( m_FirstFree == InvalidIndex() )
	{
		Assert( m_TotalElements != InvalidIndex() );
		if ( m_TotalElements == InvalidIndex() )
		{
			SpewError( "%s overflow!\n", typeid( *this ).name() );
			return InvalidIndex();
		}

		if ( ( int )m_TotalElements >= m_Memory.NumAllocated() )
		{
			m_Memory.Grow( 1 );
			// Memory owned by someone else does not grow.
			if ( ( int )m_TotalElements >= m_Memory.NumAllocated() )
				return InvalidIndex();
		}
		elem = m_TotalElements;
		m_TotalElements = ( I )( m_TotalElements + 1 );
	}
	else
	{
		elem = m_FirstFree;
		m_FirstFree = InternalElement( elem ).m_Next;
	}

	ListElem_t &node = InternalElement( elem );
	node.m_Previous = elem;
	node.m_Next = elem;
	m_ElementCount = ( I )( m_ElementCount + 1 );
	m_pElements = m_Memory.Base();
	return elem;
}

template < class T, class I >
I CUtlLinkedList< T, I >::AllocateNode()
{
	const I elem = AllocInternal();
	if ( elem != InvalidIndex() )
		new ( &InternalElement( elem ).m_Element ) T();
	return elem;
}

template < class T, class I >
void CUtlLinkedList< T, I >::FreeNode( I elem )
{
	if ( !IsValidIndex( elem ) )
	{
		AssertMsg( false, "Invalid index %u", ( unsigned )elem );
		return;
	}

	// Freeing a node that is still linked would leave its neighbours pointing at a free slot.
	Unlink( elem );

	ListElem_t &node = InternalElement( elem );
	node.m_Element.~T();
	node.m_Previous = elem;
	node.m_Next = m_FirstFree;
	m_FirstFree = elem;
	m_ElementCount = ( I )( m_ElementCount - 1 );
}

template < class T, class I >
void CUtlLinkedList< T, I >::LinkBefore( I before, I elem )
{
	Assert( IsValidIndex(elem) );
	if ( !IsValidIndex( elem ) )
		return;
	if ( before != InvalidIndex() )
	{
		Assert( IsInList(before) );
		if ( !IsInList( before ) )
			return;
		if ( before == elem )
			return;
	}

	Unlink( elem );

	ListElem_t &newElem = InternalElement( elem );
	newElem.m_Next = before;
	if ( before == InvalidIndex() )
	{
		newElem.m_Previous = m_Tail;
		m_Tail = elem;
	}
	else
	{
		ListElem_t &beforeElem = InternalElement( before );
		newElem.m_Previous = beforeElem.m_Previous;
		beforeElem.m_Previous = elem;
	}

	if ( newElem.m_Previous == InvalidIndex() )
		m_Head = elem;
	else
		InternalElement( newElem.m_Previous ).m_Next = elem;
}

template < class T, class I >
void CUtlLinkedList< T, I >::LinkAfter( I after, I elem )
{
	Assert( IsValidIndex(elem) );
	if ( !IsValidIndex( elem ) )
		return;
	if ( after != InvalidIndex() )
	{
		Assert( IsInList(after) );
		if ( !IsInList( after ) )
			return;
		if ( after == elem )
			return;
	}

	Unlink( elem );

	ListElem_t &newElem = InternalElement( elem );
	newElem.m_Previous = after;
	if ( after == InvalidIndex() )
	{
		newElem.m_Next = m_Head;
		m_Head = elem;
	}
	else
	{
		ListElem_t &afterElem = InternalElement( after );
		newElem.m_Next = afterElem.m_Next;
		afterElem.m_Next = elem;
	}

	if ( newElem.m_Next == InvalidIndex() )
		m_Tail = elem;
	else
		InternalElement( newElem.m_Next ).m_Previous = elem;
}

template < class T, class I >
void CUtlLinkedList< T, I >::Unlink( I elem )
{
	Assert( IsValidIndex(elem) );
	if ( !IsValidIndex( elem ) || !IsInList( elem ) )
		return;

	ListElem_t &oldElem = InternalElement( elem );
	if ( oldElem.m_Previous != InvalidIndex() )
		InternalElement( oldElem.m_Previous ).m_Next = oldElem.m_Next;
	else
		m_Head = oldElem.m_Next;

	if ( oldElem.m_Next != InvalidIndex() )
		InternalElement( oldElem.m_Next ).m_Previous = oldElem.m_Previous;
	else
		m_Tail = oldElem.m_Previous;

	oldElem.m_Previous = elem;
	oldElem.m_Next = elem;
}

template < class T, class I >
I CUtlLinkedList< T, I >::LinkNewNode( I elem, I anchor, bool bBefore )
{
	if ( bBefore )
		LinkBefore( anchor, elem );
	else
		LinkAfter( anchor, elem );

	// The anchor was not in the list: the node was never linked, so give it back.
	if ( !IsInList( elem ) )
	{
		FreeNode( elem );
		return InvalidIndex();
	}
	return elem;
}

template < class T, class I >
I CUtlLinkedList< T, I >::InsertBeforeNode( I before )
{
	const I elem = AllocateNode();
	return elem == InvalidIndex() ? elem : LinkNewNode( elem, before, true );
}

template < class T, class I >
I CUtlLinkedList< T, I >::InsertBeforeNode( I before, const T &src )
{
	// Growing the store could move the source when it is one of our own elements.
	if ( IsInsideStore( &src ) )
	{
		const T copy( src );
		return InsertBeforeNode( before, copy );
	}

	const I elem = AllocInternal();
	if ( elem == InvalidIndex() )
		return elem;
	new ( &InternalElement( elem ).m_Element ) T( src );
	return LinkNewNode( elem, before, true );
}

template < class T, class I >
I CUtlLinkedList< T, I >::InsertAfterNode( I after )
{
	const I elem = AllocateNode();
	return elem == InvalidIndex() ? elem : LinkNewNode( elem, after, false );
}

template < class T, class I >
I CUtlLinkedList< T, I >::InsertAfterNode( I after, const T &src )
{
	if ( IsInsideStore( &src ) )
	{
		const T copy( src );
		return InsertAfterNode( after, copy );
	}

	const I elem = AllocInternal();
	if ( elem == InvalidIndex() )
		return elem;
	new ( &InternalElement( elem ).m_Element ) T( src );
	return LinkNewNode( elem, after, false );
}

template < class T, class I >
void CUtlLinkedList< T, I >::Remove( I elem )
{
	if ( IsValidIndex( elem ) )
		Unlink( elem );
	FreeNode( elem );
}

template < class T, class I >
void CUtlLinkedList< T, I >::ResetLinks()
{
	m_Head = InvalidIndex();
	m_Tail = InvalidIndex();
	m_ElementCount = 0;
}

template < class T, class I >
void CUtlLinkedList< T, I >::RemoveAll()
{
	// Every slot becomes free; the free list runs upwards from slot 0 so the slots are handed out
	// again in index order.
	I nextFree = InvalidIndex();
	for ( long long i = ( long long )m_TotalElements - 1; i >= 0; --i )
	{
		const I elem = ( I )i;
		ListElem_t &node = InternalElement( elem );
		if ( IsValidIndex( elem ) )
			node.m_Element.~T();
		node.m_Previous = elem;
		node.m_Next = nextFree;
		nextFree = elem;
	}
	m_FirstFree = nextFree;
	ResetLinks();
}

template < class T, class I >
void CUtlLinkedList< T, I >::Purge()
{
	RemoveAll();
	m_Memory.Purge();
	m_FirstFree = InvalidIndex();
	m_TotalElements = 0;
	m_pElements = m_Memory.Base();
}
