// Ring-buffer queues. CUtlQueueBase is the element-independent core: a power-of-two block of slots
// addressed by absolute 31-bit indices that only ever grow, so growth keeps every index valid and a
// slot is an index masked. CUtlQueue< T > places and destroys the elements; they are moved by byte
// copies. CUtlQueueDeprecated< T > is the older list-based queue kept for one use. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "raro1/utllinkedlist.h"
#include "zuza0/dbg.h"

// Frees a block handed back by a push that grew the queue; null is ignored.
void UtlQueue_FreeMemory( void *pMemory );

class CUtlQueueBase
{
public:
	// The largest capacity a queue grows to, in elements.
	static constexpr int k_nMaxCapacity = 0x40000000;
	static constexpr int k_nIndexMask = 0x7fffffff;

	explicit CUtlQueueBase( size_t cubElement );
	~CUtlQueueBase();
	CUtlQueueBase( const CUtlQueueBase & ) = delete;
	CUtlQueueBase &operator=( const CUtlQueueBase & ) = delete;

	// The address of a fresh slot after the tail (or before the head), growing first when full; the
	// caller constructs the element there. With ppOldMemory the block replaced by a growth is handed
	// back instead of freed (null when nothing grew), so the caller can finish copying out of it and
	// then release it with UtlQueue_FreeMemory.
	void *PushTail( void **ppOldMemory = nullptr );
	void *PushHead( void **ppOldMemory = nullptr );

	// Removes the head or the tail element by moving that end. An element in the middle is removed
	// only with unstable removal allowed (the elements on the shorter side move one slot and change
	// their indices); otherwise the call reports "m_bAllowUnstableRemoval" and changes nothing.
	void RemoveAt( int idx );
	// Whether RemoveAt( idx ) would remove something.
	bool CanRemoveAt( int idx ) const { return IsValidIndex( idx ) && ( idx == m_iHead || idx == m_iTail || m_bAllowUnstableRemoval ); }

	void SetAllowUnstableRemoval( bool bAllow ) { m_bAllowUnstableRemoval = bAllow; }
	bool AllowsUnstableRemoval() const { return m_bAllowUnstableRemoval; }

	bool IsValidIndex( int idx ) const
	{
		return idx >= 0 && m_iHead >= 0 && ( ( idx - m_iHead ) & k_nIndexMask ) <= ( ( m_iTail - m_iHead ) & k_nIndexMask );
	}
	int Count() const { return m_iHead < 0 ? 0 : ( ( m_iTail - m_iHead + 1 ) & k_nIndexMask ); }
	bool IsEmpty() const { return m_iHead < 0; }
	// Absolute indices of the first and last element; -1 when empty. The next index after i is
	// NextIndex( i ).
	int HeadIndex() const { return m_iHead; }
	int TailIndex() const { return m_iTail; }
	static int NextIndex( int idx ) { return ( int )( ( ( unsigned )idx + 1 ) & k_nIndexMask ); }
	int NumAllocated() const { return m_pMemory ? m_nCapacityMask + 1 : 0; }
	size_t ElementSize() const { return m_cubElement; }

	// The slot of an absolute index (no check).
	void *SlotAddress( int idx ) const { return m_pMemory + ( size_t )( idx & m_nCapacityMask ) * m_cubElement; }

	// Forgets every element (their destruction is the owner's) and keeps the block.
	void ResetIndices() { m_iHead = m_iTail = -1; }
	// Forgets every element and frees the block.
	void FreeMemory();

	const void *MemoryBlock() const { return m_pMemory; }

private:
	bool IsFull() const { return ( m_nCapacityMask & ( m_iTail - m_iHead + 1 ) ) == 0; }
	// Grows to at least nMinCapacity slots, keeping every element at its absolute index.
	void Resize( int nMinCapacity, void **ppOldMemory );
	void MoveSlot( int iFrom, int iTo );

	int m_nCapacityMask;
	int m_iHead;
	int m_iTail;
	// Bit 0 is the flag, the rest the element size in bytes.
	unsigned int m_bAllowUnstableRemoval : 1;
	unsigned int m_cubElement : 31;
	uint8_t *m_pMemory;
};

template < class T >
class CUtlQueue : public CUtlQueueBase
{
public:
	CUtlQueue() : CUtlQueueBase( sizeof( T ) ) {}
	~CUtlQueue() { Purge(); }

	// Copies the element in at the tail (it may be one of this queue's own); returns its index.
	int Insert( const T &elem )
	{
		void *pOldMemory = nullptr;
		void *pSlot = PushTail( &pOldMemory );
		new ( pSlot ) T( elem );
		UtlQueue_FreeMemory( pOldMemory );
		const int idx = TailIndex();
		Assert( IsValidIndex( idx ) );
		return idx;
	}

	// Copies the head element out and removes it; false (after an assertion) when the queue is empty.
	bool RemoveAtHead( T &out )
	{
		Assert( !IsEmpty() );
		if ( IsEmpty() )
			return false;
		out = Head();
		RemoveAt( HeadIndex() );
		return true;
	}

	void RemoveAt( int idx )
	{
		if ( CanRemoveAt( idx ) )
			Element( idx ).~T();
		// Also reports a refused removal.
		CUtlQueueBase::RemoveAt( idx );
	}

	T &Head() { return Element( HeadIndex() ); }
	const T &Head() const { return Element( HeadIndex() ); }
	T &Tail() { return Element( TailIndex() ); }
	const T &Tail() const { return Element( TailIndex() ); }

	T &Element( int idx )
	{
		Assert( IsValidIndex( idx ) );
		return *static_cast< T * >( SlotAddress( idx ) );
	}
	const T &Element( int idx ) const
	{
		Assert( IsValidIndex( idx ) );
		return *static_cast< const T * >( SlotAddress( idx ) );
	}
	T &operator[]( int idx ) { return Element( idx ); }
	const T &operator[]( int idx ) const { return Element( idx ); }

	void RemoveAll()
	{
		if ( !IsEmpty() )
		{
			for ( int i = HeadIndex();; i = NextIndex( i ) )
			{
				static_cast< T * >( SlotAddress( i ) )->~T();
				if ( i == TailIndex() )
					break;
			}
		}
		ResetIndices();
	}
	void Purge()
	{
		RemoveAll();
		FreeMemory();
	}

	// Reports the queue and its block to a validation walk (any type with Push, ClaimMemory, Pop).
	template < class TValidator >
	void Validate( TValidator &validator, const char *pchName ) const
	{
		validator.Push( "CUtlQueue", this, pchName );
		if ( MemoryBlock() )
			validator.ClaimMemory( MemoryBlock() );
		validator.Pop();
	}
};

// First in, first out over a linked list: appended at the list's tail, taken from its head.
template < class T >
class CUtlQueueDeprecated
{
public:
	void Insert( const T &elem ) { m_List.AddAtTail( elem ); }
	// Copies the head element out and removes it; false (after an assertion) when the queue is empty.
	bool RemoveAtHead( T &out )
	{
		Assert( !m_List.IsEmpty() );
		if ( m_List.IsEmpty() )
			return false;
		out = m_List.Element( m_List.Head() );
		m_List.Remove( m_List.Head() );
		return true;
	}
	T &Head() { return m_List.Element( m_List.Head() ); }
	int Count() const { return m_List.Count(); }
	bool IsEmpty() const { return m_List.IsEmpty(); }
	void RemoveAll() { m_List.RemoveAll(); }
	void Purge() { m_List.Purge(); }

	// Reports the queue and its list to a validation walk.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( "CUtlQueueDeprecated", this, pchName );
		m_List.Validate( validator, "m_List" );
		validator.Pop();
	}

private:
	CUtlLinkedList< T > m_List;
};
