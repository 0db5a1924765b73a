// Unordered map over power-of-two bucket counts that never rehashes everything at once: a doubled
// bucket table is filled a few old buckets at a time by later inserts and removals, and lookups also
// search the buckets a key could still sit in under the smaller masks meanwhile. Nodes live in one
// CUtlMemory block, are addressed by int index (free slots are reused, last freed first) and are
// relocated by byte copies. The map owns its keys and values. Not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "raro1/bitstring.h"
#include "raro1/murmurhash3.h"
#include "raro1/utlmemory.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

// The MurmurHash3 32-bit finalizer: every bit of the key reaches the low bits a bucket mask keeps.
inline uint32_t HashIntFinalize32( uint32_t x )
{
	return MurmurHash3_Fmix32( x );
}

// One MurmurHash3 x86_32 block step of the low half onto the high half, then the finalizer.
inline uint32_t HashInt64( uint64_t key )
{
	uint32_t k = ( uint32_t )key;
	uint32_t h = ( uint32_t )( key >> 32 );
	k *= 0xcc9e2d51;
	k = ( k << 15 ) | ( k >> 17 );
	k *= 0x1b873593;
	h ^= k;
	h = ( h << 13 ) | ( h >> 19 );
	h = h * 5 + 0xe6546b64;
	return HashIntFinalize32( h );
}

inline uint32_t HashStringBytes( const char *pchKey, bool bCaseless )
{
	if ( !pchKey )
		pchKey = "";
	return MurmurHash3_32( pchKey, strlen( pchKey ), 1047, bCaseless );
}

// Integer and enumeration keys; string keys through the specialisations below. Other key types
// bring their own functor.
template < class T >
struct HashFunctor
{
	static_assert( std::is_integral_v< T > || std::is_enum_v< T >, "this key type needs its own hash functor" );
	uint32_t operator()( const T &key ) const
	{
		if constexpr ( sizeof( T ) <= 4 )
			return HashIntFinalize32( ( uint32_t )key );
		else
			return HashInt64( ( uint64_t )key );
	}
};

template <>
struct HashFunctor< const char * >
{
	uint32_t operator()( const char *pchKey ) const { return HashStringBytes( pchKey, false ); }
};
template <>
struct HashFunctor< char * > : HashFunctor< const char * >
{
};
template <>
struct HashFunctor< CUtlString > : HashFunctor< const char * >
{
};

template < class T >
struct CDefEquals
{
	template < class Q >
	bool operator()( const T &lhs, const Q &rhs ) const
	{
		return lhs == rhs;
	}
};

// Strings compare by content; a null string equals the empty one.
template <>
struct CDefEquals< const char * >
{
	bool operator()( const char *lhs, const char *rhs ) const { return strcmp( lhs ? lhs : "", rhs ? rhs : "" ) == 0; }
};
template <>
struct CDefEquals< char * > : CDefEquals< const char * >
{
};

// Keys that differ only in ASCII letter case are one key (for const char * and CUtlString keys).
struct CDefCaselessStringHash
{
	uint32_t operator()( const char *pchKey ) const { return HashStringBytes( pchKey, true ); }
};
struct CDefCaselessStringEquals
{
	bool operator()( const char *lhs, const char *rhs ) const { return Q_strnicmp( lhs ? lhs : "", rhs ? rhs : "", ( size_t )-1 ) == 0; }
};

// Non-empty buckets an insertion or removal migrates during a rehash. Tests lower it to keep a
// rehash pending across many operations; nothing else changes it.
inline int g_nUtlHashMapRehashBucketsPerStepForTesting = 5;

// K: key; V: value; E: equality; H: hash; LK: the key type Find and Remove take (E and H must accept it).
template < class K, class V, class E = CDefEquals< K >, class H = HashFunctor< K >, class LK = K >
class CUtlHashMap
{
public:
	typedef K KeyType_t;
	typedef V ElemType_t;

	struct InsertResult_t
	{
		int m_iNode;
		bool m_bInserted; // false: the key was present and took the new value
	};

	// Walks the live node indices in index order (range-for over a map yields them).
	class CIndexIterator
	{
	public:
		CIndexIterator( const CUtlHashMap &map, int idx ) : m_map( map ), m_idx( idx ) {}
		int operator*() const { return m_idx; }
		bool operator!=( const CIndexIterator &other ) const { return m_idx != other.m_idx; }
		CIndexIterator &operator++()
		{
			m_idx = NextAfter( m_idx );
			return *this;
		}

		// The next live index above idx (-1 starts at the first), -1 when there is none.
		int NextAfter( int idx ) const
		{
			Assert( idx < m_map.m_nMaxElement );
			if ( idx >= m_map.m_nMaxElement )
				return -1;
			while ( ++idx < m_map.m_nMaxElement )
			{
				if ( m_map.IsLive( idx ) )
					return idx;
			}
			return -1;
		}

	private:
		const CUtlHashMap &m_map;
		int m_idx;
	};

	CUtlHashMap()
		: m_iNodeFreeListHead( -1 ), m_nElements( 0 ), m_nMaxElement( 0 ), m_nMinRehashedBucket( 0 ), m_nMaxRehashedBucket( 0 ),
		  m_nMinHashMaskPending( 1 )
	{
	}
	~CUtlHashMap()
	{
		Purge();
		m_bitsMigratedBuckets.FreeStorage();
	}

	CUtlHashMap( const CUtlHashMap & ) = delete;
	CUtlHashMap &operator=( const CUtlHashMap & ) = delete;

	static int InvalidIndex() { return -1; }

	// The node index of the key, -1 when it is not present.
	int Find( const LK &key ) const;

	// A present key keeps its node and takes the value; otherwise the key is copied (or moved, leaving
	// the caller's object empty) into a new node.
	template < class VV >
	InsertResult_t InsertOrReplace( const K &key, VV &&value )
	{
		return InsertOrReplaceImpl( key, std::forward< VV >( value ) );
	}
	template < class VV >
	InsertResult_t InsertOrReplace( K &&key, VV &&value )
	{
		return InsertOrReplaceImpl( std::move( key ), std::forward< VV >( value ) );
	}

	// Room for nElements without growing: node storage for them and, while the map is empty, the
	// smallest power-of-two bucket count of at least 16 and nElements. A map that holds elements
	// grows its buckets on insertion as usual.
	void EnsureCapacity( int nElements );

	void RemoveAt( int idx );
	bool Remove( const LK &key );
	// Destroys every node and frees the tables; the map is as constructed afterwards.
	void Purge();

	const K &Key( int idx ) const { return Node( idx ).m_key; }
	V &Element( int idx ) { return Node( idx ).m_value; }
	const V &Element( int idx ) const { return Node( idx ).m_value; }
	V &operator[]( int idx ) { return Element( idx ); }
	const V &operator[]( int idx ) const { return Element( idx ); }

	int Count() const { return m_nElements; }
	bool IsValidIndex( int idx ) const { return idx >= 0 && idx < m_nMaxElement && IsLive( idx ); }

	int FirstIndex() const { return NextIndex( -1 ); }
	int NextIndex( int idx ) const { return CIndexIterator( *this, idx ).NextAfter( idx ); }
	CIndexIterator begin() const { return CIndexIterator( *this, FirstIndex() ); }
	CIndexIterator end() const { return CIndexIterator( *this, -1 ); }

	int BucketCountForTesting() const { return m_vecHashBuckets.Count(); }
	int NodeCapacityForTesting() const { return m_memNodes.NumAllocated(); }
	bool IsRehashPendingForTesting() const { return m_nMinRehashedBucket < m_nMaxRehashedBucket; }
	// Checks chains, free list, counts and the rehash bookkeeping; reports the first fault through an
	// assertion and answers false.
	bool CheckInvariantsForTesting() const;

	// Reports the bucket table, the node store and the migration bits; owners of pointer keys or values
	// claim the pointed-to blocks.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( typeid( *this ).name(), this, pchName );
		m_vecHashBuckets.Validate( validator, "m_vecHashBuckets" );
		m_memNodes.Validate( validator, "m_memNodes" );
		m_bitsMigratedBuckets.Validate( validator, "m_bitsMigratedBuckets" );
		validator.Pop();
	}

private:
	struct HashBucket_t
	{
		int m_iNode = -1;
	};

	// A live node's next is its chain successor or -1; a free node's next is -3 minus the next free node.
	struct Node_t
	{
		K m_key;
		V m_value;
		int m_iNextNode;
	};

	enum
	{
		k_nMinBuckets = 16,
		k_nMaxGrowStep = 0x800000,
	};

	Node_t &Node( int idx ) { return m_memNodes[ idx ]; }
	const Node_t &Node( int idx ) const { return m_memNodes[ idx ]; }
	bool IsLive( int idx ) const { return m_memNodes[ idx ].m_iNextNode >= -1; }
	int BucketMask() const { return m_vecHashBuckets.Count() - 1; }
	bool IsInsideNodes( const void *p ) const
	{
		const Node_t *pBase = m_memNodes.Base();
		return pBase && p >= ( const void * )pBase && p < ( const void * )( pBase + m_nMaxElement );
	}

	template < class KK, class VV >
	InsertResult_t InsertOrReplaceImpl( KK &&key, VV &&value );
	void GrowBucketsForInsert();
	void RehashStep();
	void MigrateBucket( int iBucket );
	void FinishRehash();
	// Calls fn with the key's current bucket, then with every older bucket it may still sit in, until
	// fn answers true.
	template < class Fn >
	bool ForEachCandidateBucket( uint32_t hash, Fn fn ) const;

	CUtlVector< HashBucket_t > m_vecHashBuckets;
	CVariableBitStringBase m_bitsMigratedBuckets;
	CUtlMemory< Node_t > m_memNodes;
	int m_iNodeFreeListHead;
	int m_nElements;
	int m_nMaxElement;
	int m_nMinRehashedBucket;
	int m_nMaxRehashedBucket;
	int m_nMinHashMaskPending;
	[[no_unique_address]] E m_equals;
	[[no_unique_address]] H m_hash;
};

template < class K, class V, class E, class H, class LK >
template < class Fn >
bool CUtlHashMap< K, V, E, H, LK >::ForEachCandidateBucket( uint32_t hash, Fn fn ) const
{
	const int nMask = BucketMask();
	if ( fn( ( int )( hash & ( uint32_t )nMask ) ) )
		return true;

	// Under each smaller mask still pending, the bucket is a candidate until it has been migrated
	// (whose smaller masks' buckets are then migrated too, see InsertOrReplaceImpl).
	for ( int m = nMask >> 1; m >= m_nMinHashMaskPending && m > 0; m >>= 1 )
	{
		const int iBucket = ( int )( hash & ( uint32_t )m );
		if ( iBucket < m_nMinRehashedBucket || m_bitsMigratedBuckets.IsBitSet( iBucket ) )
			break;
		if ( fn( iBucket ) )
			return true;
	}
	return false;
}

template < class K, class V, class E, class H, class LK >
int CUtlHashMap< K, V, E, H, LK >::Find( const LK &key ) const
{
	if ( m_nElements == 0 )
		return -1;

	int iFound = -1;
	ForEachCandidateBucket( m_hash( key ), [ & ]( int iBucket ) {
		for ( int i = m_vecHashBuckets[ iBucket ].m_iNode; i != -1; i = Node( i ).m_iNextNode )
		{
			if ( m_equals( Node( i ).m_key, key ) )
			{
				iFound = i;
				return true;
			}
		}
		return false;
	} );
	return iFound;
}

template < class K, class V, class E, class H, class LK >
void CUtlHashMap< K, V, E, H, LK >::MigrateBucket( int iBucket )
{
	m_bitsMigratedBuckets.Set( iBucket );

	const uint32_t nMask = ( uint32_t )BucketMask();
	int *pLink = &m_vecHashBuckets[ iBucket ].m_iNode;
	while ( *pLink != -1 )
	{
		const int i = *pLink;
		Node_t &node = Node( i );
		const int iNewBucket = ( int )( m_hash( node.m_key ) & nMask );
		if ( iNewBucket == iBucket )
		{
			pLink = &node.m_iNextNode;
			continue;
		}
		*pLink = node.m_iNextNode;
		node.m_iNextNode = m_vecHashBuckets[ iNewBucket ].m_iNode;
		m_vecHashBuckets[ iNewBucket ].m_iNode = i;
	}
}

template < class K, class V, class E, class H, class LK >
void CUtlHashMap< K, V, E, H, LK >::FinishRehash()
{
	const int nBuckets = m_vecHashBuckets.Count();
	m_nMinRehashedBucket = nBuckets;
	m_nMaxRehashedBucket = nBuckets;
	m_nMinHashMaskPending = nBuckets - 1;
	m_bitsMigratedBuckets.Resize( 0 );
}

template < class K, class V, class E, class H, class LK >
void CUtlHashMap< K, V, E, H, LK >::RehashStep()
{
	if ( m_nMinRehashedBucket >= m_nMaxRehashedBucket )
		return;

	// Empty and already migrated buckets cost nothing of the budget.
	int nBudget = g_nUtlHashMapRehashBucketsPerStepForTesting;
	while ( nBudget > 0 && m_nMinRehashedBucket < m_nMaxRehashedBucket )
	{
		const int iBucket = m_nMinRehashedBucket++;
		if ( m_vecHashBuckets[ iBucket ].m_iNode == -1 || m_bitsMigratedBuckets.IsBitSet( iBucket ) )
			continue;
		MigrateBucket( iBucket );
		--nBudget;
	}

	if ( m_nMinRehashedBucket >= m_nMaxRehashedBucket )
		FinishRehash();
}

template < class K, class V, class E, class H, class LK >
void CUtlHashMap< K, V, E, H, LK >::GrowBucketsForInsert()
{
	const int nOld = m_vecHashBuckets.Count();
	// Past 2^30 buckets the count cannot double within an int; the chains just grow longer.
	if ( m_nElements < nOld || nOld >= 0x40000000 )
		return;

	int nTarget = nOld / 2 > k_nMaxGrowStep ? nOld + k_nMaxGrowStep : nOld + nOld / 2;
	if ( nTarget < k_nMinBuckets )
	{
		m_memNodes.EnsureCapacity( k_nMinBuckets );
		nTarget = k_nMinBuckets;
	}
	else
	{
		m_memNodes.EnsureCapacity( nTarget );
	}
	if ( nTarget <= nOld )
		return;

	int nNew = nOld > k_nMinBuckets ? nOld : k_nMinBuckets;
	while ( nNew < nTarget )
		nNew *= 2;
	m_vecHashBuckets.EnsureCapacity( nNew );
	m_vecHashBuckets.AppendMultiple( nNew - nOld );

	m_bitsMigratedBuckets.Resize( 0 );
	if ( m_nElements == 0 )
	{
		FinishRehash();
		return;
	}
	// The pending mask stays where it was, so a rehash that starts before the last one finished still
	// searches the older masks.
	m_nMinRehashedBucket = 0;
	m_nMaxRehashedBucket = nOld;
	m_bitsMigratedBuckets.Resize( nNew );
}

template < class K, class V, class E, class H, class LK >
template < class KK, class VV >
typename CUtlHashMap< K, V, E, H, LK >::InsertResult_t CUtlHashMap< K, V, E, H, LK >::InsertOrReplaceImpl( KK &&key, VV &&value )
{
	// Growing the node store would move a key or value of our own under the reference.
	if ( IsInsideNodes( &key ) || IsInsideNodes( &value ) )
	{
		K keyCopy( key );
		V valueCopy( value );
		return InsertOrReplaceImpl( std::move( keyCopy ), std::move( valueCopy ) );
	}

	GrowBucketsForInsert();
	if ( m_nElements >= m_memNodes.NumAllocated() )
	{
		int nGrow = m_memNodes.NumAllocated() / 2;
		nGrow = nGrow < 1 ? 1 : ( nGrow > k_nMaxGrowStep ? k_nMaxGrowStep : nGrow );
		m_memNodes.Grow( nGrow );
	}
	RehashStep();

	// Migrate every older bucket the key may sit in, so it can only be in its current one. A mask that
	// names the bucket just migrated moves on to the next mask instead of stopping at its fresh bit:
	// a migrated bucket must have its smaller masks' buckets migrated too, or lookups, which stop at a
	// migrated bucket, would miss keys filed under those masks once a rehash starts before the
	// previous one finished.
	const uint32_t hash = m_hash( key );
	const int nMask = BucketMask();
	int iLastMigrated = -1;
	for ( int m = nMask >> 1; m >= m_nMinHashMaskPending && m > 0; m >>= 1 )
	{
		const int iOldBucket = ( int )( hash & ( uint32_t )m );
		if ( iOldBucket == iLastMigrated )
			continue;
		if ( iOldBucket < m_nMinRehashedBucket || m_bitsMigratedBuckets.IsBitSet( iOldBucket ) )
			break;
		MigrateBucket( iOldBucket );
		iLastMigrated = iOldBucket;
	}

	const int iBucket = ( int )( hash & ( uint32_t )nMask );

	for ( int i = m_vecHashBuckets[ iBucket ].m_iNode; i != -1; i = Node( i ).m_iNextNode )
	{
		if ( m_equals( Node( i ).m_key, key ) )
		{
			Node( i ).m_value = std::forward< VV >( value );
			return { i, false };
		}
	}

	int iNode;
	if ( m_nElements == m_nMaxElement )
	{
		iNode = m_nMaxElement++;
	}
	else
	{
		iNode = m_iNodeFreeListHead;
		m_iNodeFreeListHead = -3 - Node( iNode ).m_iNextNode;
	}
	++m_nElements;

	Node_t &node = Node( iNode );
	new ( &node.m_key ) K( std::forward< KK >( key ) );
	new ( &node.m_value ) V( std::forward< VV >( value ) );
	node.m_iNextNode = m_vecHashBuckets[ iBucket ].m_iNode;
	m_vecHashBuckets[ iBucket ].m_iNode = iNode;
	return { iNode, true };
}

template < class K, class V, class E, class H, class LK >
void CUtlHashMap< K, V, E, H, LK >::EnsureCapacity( int nElements )
{
	if ( nElements <= 0 )
		return;
	m_memNodes.EnsureCapacity( nElements );
	if ( m_nElements != 0 )
		return;

	int nBuckets = k_nMinBuckets;
	while ( nBuckets < nElements && nBuckets < 0x40000000 )
		nBuckets *= 2;
	const int nOld = m_vecHashBuckets.Count();
	if ( nBuckets <= nOld )
		return;
	// Every bucket is empty, so the bigger table needs no migration.
	m_vecHashBuckets.EnsureCapacity( nBuckets );
	m_vecHashBuckets.AppendMultiple( nBuckets - nOld );
	FinishRehash();
}

template < class K, class V, class E, class H, class LK >
void CUtlHashMap< K, V, E, H, LK >::RemoveAt( int idx )
{
	if ( idx < 0 || idx >= m_nMaxElement || !IsLive( idx ) )
	{
		AssertMsg( false, "CUtlHashMap::RemoveAt - Invalid index" );
		return;
	}

	RehashStep();

	int iBucket = -1;
	ForEachCandidateBucket( m_hash( Node( idx ).m_key ), [ & ]( int iCandidate ) {
		for ( int i = m_vecHashBuckets[ iCandidate ].m_iNode; i != -1; i = Node( i ).m_iNextNode )
		{
			if ( i == idx )
			{
				iBucket = iCandidate;
				return true;
			}
		}
		return false;
	} );
	if ( iBucket == -1 )
	{
		AssertMsg( false, "CUtlHashMap::RemoveAt - couldn't find bucket for item" );
		return;
	}

	int *pLink = &m_vecHashBuckets[ iBucket ].m_iNode;
	while ( *pLink != idx )
		pLink = &Node( *pLink ).m_iNextNode;

	Node_t &node = Node( idx );
	*pLink = node.m_iNextNode;
	node.m_key.~K();
	node.m_value.~V();
	node.m_iNextNode = -3 - m_iNodeFreeListHead;
	m_iNodeFreeListHead = idx;
	--m_nElements;

	if ( m_nElements == 0 )
		FinishRehash();
}

template < class K, class V, class E, class H, class LK >
bool CUtlHashMap< K, V, E, H, LK >::Remove( const LK &key )
{
	const int idx = Find( key );
	if ( idx == -1 )
		return false;
	RemoveAt( idx );
	return true;
}

template < class K, class V, class E, class H, class LK >
void CUtlHashMap< K, V, E, H, LK >::Purge()
{
	for ( int i = 0; i < m_nMaxElement; ++i )
	{
		if ( IsLive( i ) )
		{
			Node( i ).m_key.~K();
			Node( i ).m_value.~V();
		}
	}

	m_vecHashBuckets.Purge();
	m_memNodes.Purge();
	m_bitsMigratedBuckets.Resize( 0 );
	m_iNodeFreeListHead = -1;
	m_nElements = 0;
	m_nMaxElement = 0;
	m_nMinRehashedBucket = 0;
	m_nMaxRehashedBucket = 0;
	m_nMinHashMaskPending = 1;
}

template < class K, class V, class E, class H, class LK >
bool CUtlHashMap< K, V, E, H, LK >::CheckInvariantsForTesting() const
{
	const int nBuckets = m_vecHashBuckets.Count();
	if ( nBuckets & ( nBuckets - 1 ) )
	{
		AssertMsg( false, "bucket count %d is not a power of two", nBuckets );
		return false;
	}

	if ( m_nMinRehashedBucket >= m_nMaxRehashedBucket )
	{
		if ( m_nMinRehashedBucket != nBuckets || m_nMaxRehashedBucket != nBuckets || m_bitsMigratedBuckets.Size() != 0 ||
			 ( nBuckets && m_nMinHashMaskPending != nBuckets - 1 ) )
		{
			AssertMsg( false, "idle rehash state %d/%d mask %d bits %d with %d buckets", m_nMinRehashedBucket, m_nMaxRehashedBucket,
					   m_nMinHashMaskPending, m_bitsMigratedBuckets.Size(), nBuckets );
			return false;
		}
	}
	else if ( m_nMaxRehashedBucket > nBuckets || m_bitsMigratedBuckets.Size() != nBuckets )
	{
		AssertMsg( false, "pending rehash up to bucket %d, %d bits, %d buckets", m_nMaxRehashedBucket, m_bitsMigratedBuckets.Size(), nBuckets );
		return false;
	}

	// Every live node sits in exactly one chain; free nodes sit only on the free list.
	int nChained = 0;
	for ( int b = 0; b < nBuckets; ++b )
	{
		for ( int i = m_vecHashBuckets[ b ].m_iNode; i != -1; i = Node( i ).m_iNextNode )
		{
			if ( i < 0 || i >= m_nMaxElement || !IsLive( i ) || ++nChained > m_nElements )
			{
				AssertMsg( false, "bucket %d chains node %d that is not live", b, i );
				return false;
			}
		}
	}
	if ( nChained != m_nElements )
	{
		AssertMsg( false, "%d nodes in chains, count says %d", nChained, m_nElements );
		return false;
	}

	int nFree = 0;
	for ( int i = m_iNodeFreeListHead; i != -1; i = -3 - Node( i ).m_iNextNode )
	{
		if ( i < 0 || i >= m_nMaxElement || IsLive( i ) || ++nFree > m_nMaxElement )
		{
			AssertMsg( false, "free list is broken at node %d", i );
			return false;
		}
	}
	if ( nFree + m_nElements != m_nMaxElement || m_nMaxElement > m_memNodes.NumAllocated() )
	{
		AssertMsg( false, "%d free and %d live nodes, %d slots used of %d", nFree, m_nElements, m_nMaxElement, m_memNodes.NumAllocated() );
		return false;
	}
	return true;
}
