// Weighted choice list: items with positive integer weights, kept with their running (cumulative)
// weights so that a draw in 0..total picks an item in one scan. Taking an item out lowers the running
// weights behind it, so repeated draws give a weighted random order without replacement. The caller
// draws the numbers. One owner at a time.
#pragma once

#include <cstdint>

#include "raro1/utlvector.h"
#include "zuza0/dbg.h"

template < class T >
class CUtlConsistentHash
{
public:
	struct Choice_t
	{
		int32_t m_nCumulativeWeight;
		T m_Item;
	};

	void RemoveAll()
	{
		m_vecChoices.RemoveAll();
		m_nTotalWeights = 0;
	}
	int Count() const { return m_vecChoices.Count(); }
	bool IsEmpty() const { return m_vecChoices.IsEmpty(); }
	int32_t GetTotalWeight() const { return m_nTotalWeights; }

	// Appends an item; a weight below 1 is refused (false), as is one that would overflow the total.
	bool AddChoice( int32_t nWeight, const T &item )
	{
		if ( nWeight <= 0 || nWeight > INT32_MAX - m_nTotalWeights )
			return false;
		m_nTotalWeights += nWeight;
		m_vecChoices.Append( Choice_t{ m_nTotalWeights, item } );
		return true;
	}

	// The first choice whose running weight is at least nDraw; -1 when the list is empty. A draw of 0
	// (or below) is the first choice, one of the total (or above) the last.
	int FindChoice( int32_t nDraw ) const
	{
		for ( int i = 0; i < m_vecChoices.Count(); ++i )
		{
			if ( m_vecChoices[ i ].m_nCumulativeWeight >= nDraw )
				return i;
		}
		return m_vecChoices.Count() - 1;
	}

	// The own weight of choice i: its running weight minus that of the choice before it.
	int32_t GetWeight( int i ) const
	{
		return m_vecChoices[ i ].m_nCumulativeWeight - ( i > 0 ? m_vecChoices[ i - 1 ].m_nCumulativeWeight : 0 );
	}
	const T &GetItem( int i ) const { return m_vecChoices[ i ].m_Item; }

	// Removes choice i and takes its weight off the total and off every running weight behind it.
	T TakeChoice( int i )
	{
		Assert( m_vecChoices.IsValidIndex( i ) );
		const int32_t nWeight = GetWeight( i );
		T item = m_vecChoices[ i ].m_Item;
		m_vecChoices.Remove( i );
		for ( int j = i; j < m_vecChoices.Count(); ++j )
			m_vecChoices[ j ].m_nCumulativeWeight -= nWeight;
		m_nTotalWeights -= nWeight;
		return item;
	}

private:
	CUtlVector< Choice_t > m_vecChoices;
	int32_t m_nTotalWeights = 0;
};
