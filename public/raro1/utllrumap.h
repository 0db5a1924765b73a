// A CUtlHashMap that also keeps its entries in order of last use (an index-linked list whose head is
// the most recently used), so an owner with a size bound can drop the least recently used entry.
// The bound is the owner's. Entries are addressed by their hash-node index. Not thread-safe.
#pragma once

#include "raro1/utlhashmap.h"
#include "raro1/utllinkedlist.h"

template < class K, class V, class E = CDefEquals< K >, class H = HashFunctor< K > >
class CUtlHashMapLRU
{
public:
	struct ElementBucket_t
	{
		V m_value;
		int m_iLRU; // the entry's node in m_listLRU
	};

	CUtlHashMapLRU() = default;
	CUtlHashMapLRU( const CUtlHashMapLRU & ) = delete;
	CUtlHashMapLRU &operator=( const CUtlHashMapLRU & ) = delete;

	static int InvalidIndex() { return -1; }

	// A present key takes the value (a smart pointer takes the new reference before dropping the old)
	// and becomes the most recently used; a new key is added as the most recently used. Returns the
	// hash-node index.
	int Insert( const K &key, const V &value )
	{
		int idx = m_hashMap.Find( key );
		if ( idx != InvalidIndex() )
		{
			m_hashMap.Element( idx ).m_value = value;
			Touch( idx );
			return idx;
		}

		idx = m_hashMap.InsertOrReplace( key, ElementBucket_t{ value, m_listLRU.InvalidIndex() } ).m_iNode;
		m_hashMap.Element( idx ).m_iLRU = m_listLRU.AddAtHead( idx );
		return idx;
	}

	// The hash-node index of the key, or -1; a found entry becomes the most recently used unless the
	// order is frozen.
	int Find( const K &key )
	{
		const int idx = m_hashMap.Find( key );
		if ( idx != InvalidIndex() && !m_bFreezeOrder )
			Touch( idx );
		return idx;
	}

	// The value of an entry without touching it.
	V &Peek( int idx ) { return m_hashMap.Element( idx ).m_value; }
	const V &Peek( int idx ) const { return m_hashMap.Element( idx ).m_value; }
	const K &Key( int idx ) const { return m_hashMap.Key( idx ); }

	// The hash-node index to drop first, -1 when empty.
	int LeastRecentlyUsed() const
	{
		const int iTail = m_listLRU.Tail();
		return iTail == m_listLRU.InvalidIndex() ? InvalidIndex() : m_listLRU.Element( iTail );
	}

	void RemoveLeastRecentlyUsed()
	{
		const int idx = LeastRecentlyUsed();
		if ( idx != InvalidIndex() )
			RemoveAt( idx );
	}

	// Destroys the entry's key and value.
	void RemoveAt( int idx )
	{
		if ( m_hashMap.IsValidIndex( idx ) )
			m_listLRU.Remove( m_hashMap.Element( idx ).m_iLRU );
		// Also reports an index that names no entry.
		m_hashMap.RemoveAt( idx );
	}

	// While frozen, Find leaves the order as it is.
	void SetFreezeOrder( bool bFreeze ) { m_bFreezeOrder = bFreeze; }

	int Count() const { return m_hashMap.Count(); }
	bool IsValidIndex( int idx ) const { return m_hashMap.IsValidIndex( idx ); }
	int FirstIndex() const { return m_hashMap.FirstIndex(); }
	int NextIndex( int idx ) const { return m_hashMap.NextIndex( idx ); }
	auto begin() const { return m_hashMap.begin(); }
	auto end() const { return m_hashMap.end(); }

	void Purge()
	{
		m_hashMap.Purge();
		m_listLRU.Purge();
	}

	// Reports the map (buckets, nodes, migration bits) and the LRU list; owners claim what the values hold.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( "CUtlHashMapLRU", this, pchName );
		m_hashMap.Validate( validator, "m_hashMap" );
		m_listLRU.Validate( validator, "m_listLRU" );
		validator.Pop();
	}

private:
	void Touch( int idx )
	{
		const int iLRU = m_hashMap.Element( idx ).m_iLRU;
		if ( m_listLRU.Head() != iLRU )
			m_listLRU.LinkToHead( iLRU );
	}

	CUtlHashMap< K, ElementBucket_t, E, H > m_hashMap;
	CUtlLinkedList< int, int > m_listLRU;
	bool m_bFreezeOrder = false;
};
