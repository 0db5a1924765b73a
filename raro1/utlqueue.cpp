// The element-independent work of the ring-buffer queues: growth, copying across the wrap, removal.
#include "raro1/utlqueue.h"

#include <cstring>

#include "zuza0/memalloc.h"

namespace
{
constexpr int k_nMinCapacity = 8;

// A slot is an index masked with capacity - 1, which reaches every slot only when the capacity is
// a power of two.
bool IsPowerOfTwo( int n )
{
	return n > 0 && ( n & ( n - 1 ) ) == 0;
}
} // namespace

// Accepts null, so a caller can pass on the old-block pointer from a push whether or not the queue
// grew.
void UtlQueue_FreeMemory( void *pMemory )
{
	if ( pMemory )
		g_pMemAllocKestrel()->Free( pMemory, __FILE__, __LINE__ );
}

// A mask of 0 with no memory means no capacity at all, not one slot; -1 in both indices marks the
// empty queue.
CUtlQueueBase::CUtlQueueBase( size_t cubElement )
	: m_nCapacityMask( 0 ), m_iHead( -1 ), m_iTail( -1 ), m_bAllowUnstableRemoval( false ), m_cubElement( ( unsigned int )cubElement ),
	  m_pMemory( nullptr )
{
}

CUtlQueueBase::~CUtlQueueBase()
{
	FreeMemory();
}

// Releases the raw block without running element destructors, so live elements must be destroyed
// beforehand.
void CUtlQueueBase::FreeMemory()
{
	UtlQueue_FreeMemory( m_pMemory );
	m_pMemory = nullptr;
	m_nCapacityMask = 0;
	m_iHead = m_iTail = -1;
}

// Moves the elements bytewise into a larger block and leaves m_iHead and m_iTail unchanged, so
// indices held by callers stay valid. The old block goes to the caller if ppOldMemory is given and
// is freed otherwise.
void CUtlQueueBase::Resize( int nMinCapacity, void **ppOldMemory )
{
	if ( nMinCapacity > k_nMaxCapacity )
		nMinCapacity = k_nMaxCapacity;

	int nNewCapacity;
	if ( m_pMemory )
	{
		const int nCapacity = m_nCapacityMask + 1;
		// A full queue at the largest capacity has nowhere to go; shrinking it would lose elements.
		AssertFatalMsg( nCapacity < k_nMaxCapacity, "CUtlQueue cannot grow beyond %d elements", k_nMaxCapacity );
		nNewCapacity = nCapacity * 2 < k_nMinCapacity ? k_nMinCapacity : nCapacity * 2;
		while ( nNewCapacity < nMinCapacity )
			nNewCapacity *= 2;
	}
	else if ( nMinCapacity < k_nMinCapacity + 1 )
	{
		nNewCapacity = k_nMinCapacity;
	}
	else
	{
		nNewCapacity = 16;
		while ( nNewCapacity < nMinCapacity )
			nNewCapacity *= 2;
	}
	Assert( IsPowerOfTwo( nNewCapacity ) );

	const int nNewCapacityMask = nNewCapacity - 1;
	uint8_t *pNewMemory = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( ( size_t )nNewCapacity * m_cubElement, __FILE__, __LINE__ ) );

	if ( !IsEmpty() )
	{
		// Every absolute index keeps its element under the new mask.
		const int nCount = Count();
		const int iOldHeadSlot = m_iHead & m_nCapacityMask;
		const int iNewHeadSlot = m_iHead & nNewCapacityMask;
		const size_t cub = m_cubElement;
		// A run that does not wrap in the old block cannot wrap in the new one, whose capacity is
		// a multiple of the old.
		if ( iOldHeadSlot + nCount <= m_nCapacityMask + 1 )
		{
			memcpy( pNewMemory + iNewHeadSlot * cub, m_pMemory + iOldHeadSlot * cub, nCount * cub );
		}
		else
		{
			// With 8 full slots and head index 14, the head is in slot 6: 2 elements lie before
			// the split and 6 after. The new slot is 14 of 16, so the 6 go to slot 0. With head
			// index 6 they would follow on at slot 8.
			const int nPreSplit = m_nCapacityMask + 1 - iOldHeadSlot;
			const int nPostSplit = nCount - nPreSplit;
			Assert( nPreSplit > 0 && nPreSplit + nPostSplit == nCount );
			memcpy( pNewMemory + iNewHeadSlot * cub, m_pMemory + iOldHeadSlot * cub, nPreSplit * cub );
			if ( iNewHeadSlot + nCount <= nNewCapacity )
			{
				memcpy( pNewMemory + ( iNewHeadSlot + nPreSplit ) * cub, m_pMemory, nPostSplit * cub );
			}
			else
			{
				Assert( ( m_iHead & nNewCapacityMask ) == nNewCapacity - nPreSplit );
				memcpy( pNewMemory, m_pMemory, nPostSplit * cub );
			}
		}
	}

	uint8_t *pOldMemory = m_pMemory;
	m_nCapacityMask = nNewCapacityMask;
	m_pMemory = pNewMemory;
	if ( ppOldMemory )
		*ppOldMemory = pOldMemory;
	else
		UtlQueue_FreeMemory( pOldMemory );
}

// Returns an unconstructed slot that the caller must fill. Passing ppOldMemory keeps the old block
// alive after growth, so the new element can be copied from one in the queue; the caller then
// frees that block.
void *CUtlQueueBase::PushTail( void **ppOldMemory )
{
	if ( ppOldMemory )
		*ppOldMemory = nullptr;
	if ( IsFull() )
		Resize( Count() + 1, ppOldMemory );

	if ( IsEmpty() )
		m_iHead = m_iTail = 0;
	else
		m_iTail = NextIndex( m_iTail );
	return SlotAddress( m_iTail );
}

void *CUtlQueueBase::PushHead( void **ppOldMemory )
{
	if ( ppOldMemory )
		*ppOldMemory = nullptr;
	if ( IsFull() )
		Resize( Count() + 1, ppOldMemory );

	// Stepping down from index 0 wraps to the top of the index range, 0x7fffffff.
	if ( IsEmpty() )
		m_iHead = m_iTail = 0;
	else
		m_iHead = ( m_iHead - 1 ) & k_nIndexMask;
	return SlotAddress( m_iHead );
}

void CUtlQueueBase::MoveSlot( int iFrom, int iTo )
{
	memcpy( SlotAddress( iTo ), SlotAddress( iFrom ), m_cubElement );
}

void CUtlQueueBase::RemoveAt( int idx )
{
	Assert( IsValidIndex( idx ) );
	if ( !IsValidIndex( idx ) )
		return;

	// Advancing the head past the tail would not read as empty, so the last removal resets both.
	if ( m_iHead == m_iTail )
	{
		m_iHead = m_iTail = -1;
		return;
	}
	if ( idx == m_iHead )
	{
		m_iHead = NextIndex( m_iHead );
		return;
	}
	if ( idx == m_iTail )
	{
		m_iTail = ( m_iTail - 1 ) & k_nIndexMask;
		return;
	}

	Assert( m_bAllowUnstableRemoval );
	if ( !m_bAllowUnstableRemoval )
		return;

	// Close the gap from the nearer end.
	if ( ( ( idx - m_iHead ) & k_nIndexMask ) < Count() / 2 )
	{
		// Works from the gap towards the head, so each element is read before it is overwritten.
		// Removing index 2 from 1..4 moves element 1 into its place, and the head becomes 2.
		for ( int i = idx; i != m_iHead; )
		{
			const int iPrev = ( i - 1 ) & k_nIndexMask;
			MoveSlot( iPrev, i );
			i = iPrev;
		}
		m_iHead = NextIndex( m_iHead );
	}
	else
	{
		// Removing index 3 from 2..4 has distance 1, not below 3 / 2 = 1, so element 4 moves down
		// and the tail becomes 3.
		for ( int i = idx; i != m_iTail; i = NextIndex( i ) )
			MoveSlot( NextIndex( i ), i );
		m_iTail = ( m_iTail - 1 ) & k_nIndexMask;
	}
}
