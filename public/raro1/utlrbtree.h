// Red-black tree whose nodes live in one CUtlMemory block and link by index (int or 16-bit), so
// indices survive reallocation and freed nodes are reused before new slots. Equal elements are kept
// in insertion order. The rebalancing is shared by every tree of one index width (CUtlRBTreeBase).
// Elements are relocated by byte copies. Misuse of an index is reported and ignored. Not thread-safe.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#include "raro1/utlmemory.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

// Orders by the key type's own less-than.
template < class T >
struct CDefLess
{
	bool operator()( const T &lhs, const T &rhs ) const { return lhs < rhs; }
};

// Orders names without regard to ASCII letter case (no length limit); also takes CUtlString keys.
struct CDefCaselessStringLess
{
	bool operator()( const char *lhs, const char *rhs ) const { return Q_strnicmp( lhs, rhs, ( size_t )-1 ) < 0; }
};

// The index bookkeeping and the rebalancing of every tree of one index width. The node store is
// passed in as its base address and node size, so one copy of this code serves all element types.
template < class I >
class CUtlRBTreeBase
{
public:
	static I InvalidIndex() { return ( I )-1; }

	I Root() const { return m_Root; }
	int Count() const { return ( int )m_NumElements; }
	// The number of node slots ever handed out; valid indices lie below it.
	I MaxElement() const { return m_LastAlloc; }

	// Checks the links, the colouring, the black heights, the count and the free list; reports what
	// it finds wrong through an assertion and answers false.
	bool CheckInvariantsForTesting( size_t unNodeSize, const void *pMemBase ) const;

protected:
	enum NodeColor_t
	{
		RED = 0,
		BLACK = 1
	};

	// The first part of every node; a free node has left = its own index and right = the next free node.
	struct Links_t
	{
		I m_Left;
		I m_Right;
		I m_Parent;
		I m_Tag;
	};

	CUtlRBTreeBase();

	static Links_t &LinksAt( I i, size_t unNodeSize, void *pMemBase )
	{
		return *reinterpret_cast< Links_t * >( static_cast< char * >( pMemBase ) + ( size_t )i * unNodeSize );
	}
	static const Links_t &LinksAt( I i, size_t unNodeSize, const void *pMemBase )
	{
		return *reinterpret_cast< const Links_t * >( static_cast< const char * >( pMemBase ) + ( size_t )i * unNodeSize );
	}
	// The invalid index stands for the sentinel.
	Links_t &Links( I i, size_t unNodeSize, void *pMemBase ) { return i == InvalidIndex() ? m_Sentinel : LinksAt( i, unNodeSize, pMemBase ); }
	const Links_t &Links( I i, size_t unNodeSize, const void *pMemBase ) const
	{
		return i == InvalidIndex() ? m_Sentinel : LinksAt( i, unNodeSize, pMemBase );
	}

	bool _IsValidIndex( I i, size_t unNodeSize, const void *pMemBase ) const
	{
		if ( i == InvalidIndex() || ( long long )i < 0 || ( long long )i >= ( long long )m_LastAlloc )
			return false;
		return LinksAt( i, unNodeSize, pMemBase ).m_Left != i;
	}

	// The child on one side (bRight: the right one). Every left case of the tree has a mirrored right
	// case; passing the side as a value lets one body serve both.
	static I &Child( Links_t &links, bool bRight ) { return bRight ? links.m_Right : links.m_Left; }
	static I Child( const Links_t &links, bool bRight ) { return bRight ? links.m_Right : links.m_Left; }

	// Links a new red node under parent (or as the black root) and repairs the colouring.
	void LinkAndRebalance( I elem, I parent, bool bLeftChild, size_t unNodeSize, void *pMemBase );
	// Takes a node out of the tree and repairs the colouring; false (after an assertion) when the index
	// is not a live node.
	bool Unlink( I elem, size_t unNodeSize, void *pMemBase );
	void RemoveRebalance( I elem, size_t unNodeSize, void *pMemBase );
	// Hangs newChild where oldChild hung under parent, or makes it the root when oldChild was.
	void ReplaceInParent( I oldChild, I parent, I newChild, size_t unNodeSize, void *pMemBase );
	// Lifts elem's child on side bLiftRight into elem's place, elem going down on the other side: a
	// left rotation lifts the right child.
	void Rotate( I elem, bool bLiftRight, size_t unNodeSize, void *pMemBase );

	// Pushes a node that left the tree on the free list.
	void FreeNode( I elem, size_t unNodeSize, void *pMemBase );
	// Turns every slot below the high-water mark into a free node, lowest first on the free list.
	void ResetSlots( size_t unNodeSize, void *pMemBase );

	I FirstInOrder( size_t unNodeSize, const void *pMemBase ) const { return Outermost( m_Root, false, unNodeSize, pMemBase ); }
	I LastInOrder( size_t unNodeSize, const void *pMemBase ) const { return Outermost( m_Root, true, unNodeSize, pMemBase ); }
	I NextInOrder( I i, size_t unNodeSize, const void *pMemBase ) const { return StepInOrder( i, true, unNodeSize, pMemBase ); }
	I PrevInOrder( I i, size_t unNodeSize, const void *pMemBase ) const { return StepInOrder( i, false, unNodeSize, pMemBase ); }

	Links_t m_Sentinel;
	// Refreshed after every allocation so a debugger can show the nodes.
	void *m_pElements;
	I m_Root;
	I m_NumElements;
	I m_FirstFree;
	I m_LastAlloc;

private:
	// The last node on one side of the subtree under i (the invalid index for an empty one).
	I Outermost( I i, bool bRight, size_t unNodeSize, const void *pMemBase ) const;
	// The neighbour of a live node in order, forwards or backwards.
	I StepInOrder( I elem, bool bForward, size_t unNodeSize, const void *pMemBase ) const;
	int CheckSubtree( I i, I parent, size_t unNodeSize, const void *pMemBase, int *pnNodes ) const;
};

extern template class CUtlRBTreeBase< int >;
extern template class CUtlRBTreeBase< unsigned short >;

// T: element; I: index type (int or unsigned short); L: less-than functor; K: the type Find takes.
template < class T, class I = int, class L = CDefLess< T >, class K = T >
class CUtlRBTree : public CUtlRBTreeBase< I >
{
	typedef CUtlRBTreeBase< I > BaseClass;

public:
	typedef T ElemType_t;
	typedef I IndexType_t;
	typedef K KeyType_t;
	using BaseClass::InvalidIndex;

	struct Node_t : BaseClass::Links_t
	{
		T m_Data;
	};

	explicit CUtlRBTree( int nGrowSize = 0, int nInitSize = 0 ) : m_LessFunc(), m_Elements( nGrowSize, nInitSize ) {}
	// Over memory owned by the caller: never grows past numElements nodes and is never freed.
	CUtlRBTree( Node_t *pMemory, int numElements ) : m_LessFunc(), m_Elements( pMemory, numElements ) {}
	~CUtlRBTree() { Purge(); }

	CUtlRBTree( const CUtlRBTree & ) = delete;
	CUtlRBTree &operator=( const CUtlRBTree & ) = delete;

	// Returns the new node's index. With bReplace an equal element is overwritten instead and its
	// index returned. The invalid index when the index type or external memory is exhausted.
	I Insert( const T &insert, bool bReplace = false );
	I Find( const K &search ) const;
	void RemoveAt( I elem );
	bool Remove( const K &search );
	void RemoveAll();
	void Purge();

	T &Element( I i ) { return Node( i ).m_Data; }
	const T &Element( I i ) const { return Node( i ).m_Data; }
	T &operator[]( I i ) { return Element( i ); }
	const T &operator[]( I i ) const { return Element( i ); }

	bool IsValidIndex( I i ) const { return this->_IsValidIndex( i, sizeof( Node_t ), m_Elements.Base() ); }

	I FirstInOrder() const { return BaseClass::FirstInOrder( sizeof( Node_t ), m_Elements.Base() ); }
	I LastInOrder() const { return BaseClass::LastInOrder( sizeof( Node_t ), m_Elements.Base() ); }
	I NextInOrder( I i ) const { return BaseClass::NextInOrder( i, sizeof( Node_t ), m_Elements.Base() ); }
	I PrevInOrder( I i ) const { return BaseClass::PrevInOrder( i, sizeof( Node_t ), m_Elements.Base() ); }

	bool CheckInvariantsForTesting() const { return BaseClass::CheckInvariantsForTesting( sizeof( Node_t ), m_Elements.Base() ); }

	// Reports the tree and its node store; owners of pointer elements claim the pointed-to blocks.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( typeid( *this ).name(), this, pchName );
		m_Elements.Validate( validator, "m_Elements" );
		validator.Pop();
	}

protected:
	const L &LessFunc() const { return m_LessFunc; }

private:
	Node_t &Node( I i ) { return m_Elements[ ( int )i ]; }
	const Node_t &Node( I i ) const { return m_Elements[ ( int )i ]; }
	I NewNode();
	bool IsInsideStore( const T *p ) const
	{
		const Node_t *pBase = m_Elements.Base();
		return pBase && ( const void * )p >= ( const void * )pBase && ( const void * )p < ( const void * )( pBase + ( int )this->m_LastAlloc );
	}

	[[no_unique_address]] L m_LessFunc;
	CUtlMemory< Node_t > m_Elements;
};

template < class T, class I, class L, class K >
I CUtlRBTree< T, I, L, K >::NewNode()
{
	I elem;
	if ( this->m_FirstFree == InvalidIndex() )
	{
		// The invalid index itself can never name a node.
		if ( this->m_LastAlloc == InvalidIndex() )
			return InvalidIndex();

		if ( ( int )this->m_LastAlloc >= m_Elements.NumAllocated() )
		{
			m_Elements.Grow( 1 );
			// External memory is not grown (the store reports that).
			if ( ( int )this->m_LastAlloc >= m_Elements.NumAllocated() )
				return InvalidIndex();
		}
		elem = this->m_LastAlloc;
		this->m_LastAlloc = ( I )( this->m_LastAlloc + 1 );
	}
	else
	{
		elem = this->m_FirstFree;
		this->m_FirstFree = Node( elem ).m_Right;
	}
	this->m_pElements = m_Elements.Base();
	return elem;
}

template < class T, class I, class L, class K >
I CUtlRBTree< T, I, L, K >::Insert( const T &insert, bool bReplace )
{
	// Growing the store would move an element of our own under the reference.
	if ( IsInsideStore( &insert ) )
	{
		const T copy( insert );
		return Insert( copy, bReplace );
	}

	I parent = InvalidIndex();
	bool bLeftChild = false;
	for ( I current = this->m_Root; current != InvalidIndex(); )
	{
		parent = current;
		if ( m_LessFunc( insert, Element( current ) ) )
		{
			bLeftChild = true;
			current = Node( current ).m_Left;
		}
		else if ( bReplace && !m_LessFunc( Element( current ), insert ) )
		{
			Element( current ) = insert;
			return current;
		}
		else
		{
			bLeftChild = false;
			current = Node( current ).m_Right;
		}
	}

	const I elem = NewNode();
	if ( elem == InvalidIndex() )
		return elem;

	Node_t &node = Node( elem );
	node.m_Left = InvalidIndex();
	node.m_Right = InvalidIndex();
	node.m_Parent = parent;
	node.m_Tag = BaseClass::RED;
	new ( &node.m_Data ) T( insert );

	this->LinkAndRebalance( elem, parent, bLeftChild, sizeof( Node_t ), m_Elements.Base() );
	this->m_NumElements = ( I )( this->m_NumElements + 1 );
	return elem;
}

template < class T, class I, class L, class K >
I CUtlRBTree< T, I, L, K >::Find( const K &search ) const
{
	I current = this->m_Root;
	while ( current != InvalidIndex() )
	{
		if ( m_LessFunc( search, Element( current ) ) )
			current = Node( current ).m_Left;
		else if ( m_LessFunc( Element( current ), search ) )
			current = Node( current ).m_Right;
		else
			break;
	}
	return current;
}

template < class T, class I, class L, class K >
void CUtlRBTree< T, I, L, K >::RemoveAt( I elem )
{
	if ( !this->Unlink( elem, sizeof( Node_t ), m_Elements.Base() ) )
		return;

	Element( elem ).~T();
	this->FreeNode( elem, sizeof( Node_t ), m_Elements.Base() );
}

template < class T, class I, class L, class K >
bool CUtlRBTree< T, I, L, K >::Remove( const K &search )
{
	const I elem = Find( search );
	if ( elem == InvalidIndex() )
		return false;
	RemoveAt( elem );
	return true;
}

template < class T, class I, class L, class K >
void CUtlRBTree< T, I, L, K >::RemoveAll()
{
	if constexpr ( !std::is_trivially_destructible_v< T > )
	{
		for ( long long i = ( long long )this->m_LastAlloc - 1; i >= 0; --i )
		{
			if ( IsValidIndex( ( I )i ) )
				Element( ( I )i ).~T();
		}
	}
	this->ResetSlots( sizeof( Node_t ), m_Elements.Base() );
}

template < class T, class I, class L, class K >
void CUtlRBTree< T, I, L, K >::Purge()
{
	RemoveAll();
	m_Elements.Purge();
	this->m_FirstFree = InvalidIndex();
	this->m_LastAlloc = 0;
	this->m_pElements = m_Elements.Base();
}
