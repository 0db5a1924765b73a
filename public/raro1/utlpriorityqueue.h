// Binary heap over a CUtlVector: the head is the element no other exceeds under the less function
// (owners pass one that puts the earliest deadline first). A set-index functor is told every move, so
// an owner can remove or re-key an element by its index in logarithmic time. Not thread-safe.
#pragma once

#include <utility>

#include "raro1/utlvector.h"
#include "zuza0/dbg.h"

// Tells an element nothing about its position.
template < class T >
struct CDefUtlPriorityQueueSetIndexFunc
{
	void SetIndex( T &, int ) {}
};

// SetIndexFunc: any type with SetIndex( T &element, int index ); it may carry state (such as the
// owner whose index table it updates).
template < class T, class SetIndexFunc = CDefUtlPriorityQueueSetIndexFunc< T > >
class CUtlPriorityQueue
{
public:
	typedef bool ( *LessFunc_t )( const T &, const T & );

	explicit CUtlPriorityQueue( LessFunc_t lessfunc, SetIndexFunc setIndexFunc = SetIndexFunc(), int growSize = 0, int initSize = 0 )
		: m_heap( growSize, initSize ), m_LessFunc( lessfunc ), m_SetIndexFunc( std::move( setIndexFunc ) )
	{
	}

	CUtlPriorityQueue( const CUtlPriorityQueue & ) = delete;
	CUtlPriorityQueue &operator=( const CUtlPriorityQueue & ) = delete;

	void Insert( const T &element )
	{
		const int idx = m_heap.Append( element );
		if ( idx < 0 )
			return;
		m_SetIndexFunc.SetIndex( m_heap[ idx ], idx );
		SiftUp( idx );
	}

	T &ElementAtHead() { return m_heap.Element( 0 ); }
	const T &ElementAtHead() const { return m_heap.Element( 0 ); }
	void RemoveAtHead() { RemoveAt( 0 ); }

	// The last element takes the slot and is repositioned.
	void RemoveAt( int index )
	{
		if ( ( unsigned )index >= ( unsigned )m_heap.Count() )
		{
			Assert( false );
			return;
		}
		m_heap.FastRemove( index );
		if ( index < m_heap.Count() )
		{
			m_SetIndexFunc.SetIndex( m_heap[ index ], index );
			Reposition( index );
		}
	}

	// Restores the heap order after the owner changed the element's key in place.
	void RevalidateElement( int index )
	{
		if ( ( unsigned )index >= ( unsigned )m_heap.Count() )
		{
			Assert( false );
			return;
		}
		Reposition( index );
	}

	int Count() const { return m_heap.Count(); }
	bool IsValidIndex( int index ) const { return m_heap.IsValidIndex( index ); }
	T &Element( int index ) { return m_heap.Element( index ); }
	const T &Element( int index ) const { return m_heap.Element( index ); }
	void RemoveAll() { m_heap.RemoveAll(); }
	void Purge() { m_heap.Purge(); }

	// Reports the queue and its heap vector.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( typeid( *this ).name(), this, pchName );
		m_heap.Validate( validator, "m_heap" );
		validator.Pop();
	}

	void SetLessFunc( LessFunc_t lessfunc ) { m_LessFunc = lessfunc; }
	SetIndexFunc &GetSetIndexFunc() { return m_SetIndexFunc; }

private:
	static int Parent( int i ) { return ( i + 1 ) / 2 - 1; }

	void Swap( int i, int j )
	{
		std::swap( m_heap[ i ], m_heap[ j ] );
		m_SetIndexFunc.SetIndex( m_heap[ i ], i );
		m_SetIndexFunc.SetIndex( m_heap[ j ], j );
	}

	// Returns where the element ended up.
	int SiftUp( int i )
	{
		while ( i > 0 && m_LessFunc( m_heap[ Parent( i ) ], m_heap[ i ] ) )
		{
			Swap( Parent( i ), i );
			i = Parent( i );
		}
		return i;
	}

	int SiftDown( int i )
	{
		const int nCount = m_heap.Count();
		for ( ;; )
		{
			const int l = 2 * i + 1;
			const int r = l + 1;
			int candidate = -1;
			if ( l < nCount && m_LessFunc( m_heap[ i ], m_heap[ l ] ) )
				candidate = ( r < nCount && m_LessFunc( m_heap[ l ], m_heap[ r ] ) ) ? r : l;
			else if ( r < nCount && m_LessFunc( m_heap[ i ], m_heap[ r ] ) )
				candidate = r;
			if ( candidate < 0 )
				return i;
			Swap( i, candidate );
			i = candidate;
		}
	}

	void Reposition( int index )
	{
		if ( SiftDown( index ) == index )
			SiftUp( index );
	}

	CUtlVector< T > m_heap;
	LessFunc_t m_LessFunc;
	SetIndexFunc m_SetIndexFunc;
};
