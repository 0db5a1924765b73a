// Lock-free structures for handing work between threads: CTSListBase, a LIFO list of caller-owned
// nodes, and CTSQueueBase, a FIFO queue (Michael-Scott) of nodes with a free list of spare nodes;
// CTSList<T> and CTSQueue<T> carry trivially copyable values in nodes they allocate themselves.
// Any number of threads may push and pop at once. A node that has been in a list or queue must not be
// freed while that list or queue lives (a reader may still look at it); the typed forms free their
// nodes when destroyed. A list holds at most 65,535 nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The start of every node: the link to the next one. Nodes are 16-byte aligned.
struct TSLNodeBase_t
{
	TSLNodeBase_t *Next;
};

// Nodes of nNodeSize bytes, 16-byte aligned, from the global allocator; free only with TSListFreeNode.
void *TSListAllocNode( size_t nNodeSize );
void TSListFreeNode( void *pNode );

// A pointer and a 64-bit word changed together by one 16-byte compare-and-swap.
struct alignas( 16 ) TSLHead_t
{
	TSLNodeBase_t *m_pNode;
	uint64_t m_ulWord;
};

class alignas( 16 ) CTSListBase
{
public:
	CTSListBase();
	CTSListBase( const CTSListBase & ) = delete;
	CTSListBase &operator=( const CTSListBase & ) = delete;

	// Empties the head (the nodes are not touched).
	void Init();

	// False (after asserting) when the list already holds 65,535 nodes; the list is then unchanged.
	bool Push( TSLNodeBase_t *pNode );
	// Null when empty.
	TSLNodeBase_t *Pop();
	// Swaps in a whole chain of nDepth nodes in one step and returns the old first node (its depth
	// into *pOldDepth); a null chain with depth 0 detaches everything.
	TSLNodeBase_t *ReplaceAll( TSLNodeBase_t *pChain, int32_t nDepth, int32_t *pOldDepth = nullptr );

	// For validation walks: the first node, left in place.
	TSLNodeBase_t *GetHead() const;
	int Depth() const;
	// Counts pushes (16 bits, wrapping); lets a stale compare-and-swap fail.
	int Sequence() const;

private:
	TSLHead_t m_Head;
};

class alignas( 16 ) CTSQueueBase
{
public:
	CTSQueueBase();
	CTSQueueBase( const CTSQueueBase & ) = delete;
	CTSQueueBase &operator=( const CTSQueueBase & ) = delete;

	// Starts an empty queue on the dummy node (which the queue then owns like any other of its nodes).
	void Init( TSLNodeBase_t *pDummy );

	void PushNode( TSLNodeBase_t *pNode );
	// Removes the first element and returns the node that now holds it at nOffset (the former dummy,
	// now the caller's); null when empty. Elements are copied in 8-byte words, so a node must have
	// room for nSize rounded up to 8 bytes at nOffset.
	TSLNodeBase_t *PopNode( size_t nOffset, size_t nSize );
	// Removes the first element into pDest and keeps the freed node on the free list; false when empty
	// (pDest may then have been written).
	bool PopItem( void *pDest, size_t nOffset, size_t nSize );

	// For validation walks: the dummy, the first element's node; a walk ends at the end marker.
	TSLNodeBase_t *GetHeadNode() const;
	TSLNodeBase_t *GetFirstNode() const;
	TSLNodeBase_t *EndMarker() const { return reinterpret_cast< TSLNodeBase_t * >( const_cast< TSLHead_t * >( &m_Tail ) ); }

	// Consistency check for debugging code: reports each fault found and answers true when none.
	bool ValidateQueue( int nExpectedCount );

protected:
	CTSListBase &FreeList() { return m_FreeList; }

private:
	// The link of a node whose push has not linked it yet.
	TSLNodeBase_t *UnlinkedMarker() const;
	TSLNodeBase_t *TakeFirst( uint64_t *pullHeld, size_t nOffset, size_t nWords );

	TSLHead_t m_Head;
	TSLHead_t m_Tail;
	CTSListBase m_FreeList;
};

namespace TSListInternal
{
// Element copies go word by word through relaxed atomics, since a reader may copy out of a node that
// is being reused; the node has room for the size rounded up to 8.
void StoreElement( void *pNodeElement, const void *pSource, size_t nSize );

template < typename T >
struct alignas( 16 ) Node_t
{
	TSLNodeBase_t *Next;
	T m_Element;
};

template < typename T >
constexpr size_t ElementOffset()
{
	return offsetof( Node_t< T >, m_Element );
}
} // namespace TSListInternal

// LIFO of values. Popped nodes are kept for later pushes and freed with the list.
template < typename T >
class CTSList : public CTSListBase
{
	static_assert( std::is_trivially_copyable_v< T > && std::is_standard_layout_v< T >, "elements are moved by byte copies" );
	typedef TSListInternal::Node_t< T > Node_t;

public:
	CTSList() = default;
	~CTSList()
	{
		FreeChain( ReplaceAll( nullptr, 0 ) );
		FreeChain( m_Spare.ReplaceAll( nullptr, 0 ) );
	}

	// False (after asserting) when the list is full.
	bool PushItem( const T &item )
	{
		TSLNodeBase_t *pNode = m_Spare.Pop();
		if ( !pNode )
			pNode = static_cast< TSLNodeBase_t * >( TSListAllocNode( sizeof( Node_t ) ) );
		TSListInternal::StoreElement( reinterpret_cast< char * >( pNode ) + TSListInternal::ElementOffset< T >(), &item, sizeof( T ) );
		if ( Push( pNode ) )
			return true;
		m_Spare.Push( pNode );
		return false;
	}

	bool PopItem( T *pOut )
	{
		TSLNodeBase_t *pNode = Pop();
		if ( !pNode )
			return false;
		memcpy( static_cast< void * >( pOut ), reinterpret_cast< char * >( pNode ) + TSListInternal::ElementOffset< T >(), sizeof( T ) );
		m_Spare.Push( pNode );
		return true;
	}

private:
	static void FreeChain( TSLNodeBase_t *pNode )
	{
		while ( pNode )
		{
			TSLNodeBase_t *pNext = pNode->Next;
			TSListFreeNode( pNode );
			pNode = pNext;
		}
	}

	CTSListBase m_Spare;
};

// FIFO of values; the nodes of popped values go to the queue's free list for later pushes.
template < typename T >
class CTSQueue : public CTSQueueBase
{
	static_assert( std::is_trivially_copyable_v< T > && std::is_standard_layout_v< T >, "elements are moved by byte copies" );
	typedef TSListInternal::Node_t< T > Node_t;

public:
	CTSQueue() { Init( AllocNode() ); }
	~CTSQueue()
	{
		for ( TSLNodeBase_t *pNode = GetHeadNode(); pNode != EndMarker(); )
		{
			TSLNodeBase_t *pNext = pNode->Next;
			TSListFreeNode( pNode );
			pNode = pNext;
		}
		for ( TSLNodeBase_t *pNode = FreeList().ReplaceAll( nullptr, 0 ); pNode; )
		{
			TSLNodeBase_t *pNext = pNode->Next;
			TSListFreeNode( pNode );
			pNode = pNext;
		}
	}

	void PushItem( const T &item )
	{
		TSLNodeBase_t *pNode = FreeList().Pop();
		if ( !pNode )
			pNode = AllocNode();
		TSListInternal::StoreElement( reinterpret_cast< char * >( pNode ) + TSListInternal::ElementOffset< T >(), &item, sizeof( T ) );
		PushNode( pNode );
	}

	using CTSQueueBase::PopItem;
	bool PopItem( T *pOut ) { return PopItem( pOut, TSListInternal::ElementOffset< T >(), sizeof( T ) ); }

	// For validation walks while no thread pushes or pops: fnNode( node ) for every node the queue
	// owns (its spare nodes, the dummy and the queued ones), fnItem( value ) for each queued value.
	// Links and values are read atomically, so a walk that races a stray push stays well-defined.
	template < typename FnNode, typename FnItem >
	void ForEachNode( FnNode fnNode, FnItem fnItem )
	{
		const auto fnNext = []( TSLNodeBase_t *pNode ) { return __atomic_load_n( &pNode->Next, __ATOMIC_ACQUIRE ); };
		for ( TSLNodeBase_t *pNode = FreeList().GetHead(); pNode; pNode = fnNext( pNode ) )
			fnNode( pNode );
		fnNode( GetHeadNode() );
		for ( TSLNodeBase_t *pNode = GetFirstNode(); pNode && pNode != EndMarker(); pNode = fnNext( pNode ) )
		{
			fnNode( pNode );
			uint64_t rgulWords[ ( sizeof( T ) + 7 ) / 8 ];
			const uint64_t *pulElement = reinterpret_cast< const uint64_t * >( reinterpret_cast< const char * >( pNode ) + TSListInternal::ElementOffset< T >() );
			for ( size_t i = 0; i < sizeof( rgulWords ) / 8; ++i )
				rgulWords[ i ] = __atomic_load_n( &pulElement[ i ], __ATOMIC_RELAXED );
			T item;
			memcpy( static_cast< void * >( &item ), rgulWords, sizeof( T ) );
			fnItem( item );
		}
	}

private:
	static TSLNodeBase_t *AllocNode() { return static_cast< TSLNodeBase_t * >( TSListAllocNode( sizeof( Node_t ) ) ); }
};
