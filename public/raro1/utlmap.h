// Ordered map on a CUtlRBTree of {key, element} nodes: duplicate keys are allowed (kept in insertion
// order), indices stay valid until their node is removed. Not thread-safe.
#pragma once

#include "raro1/utlrbtree.h"

// K: key; V: element; I: index type; L: less-than over keys; LK: the key type Find takes (L must
// also order LK against K, for example a string view against stored strings).
template < class K, class V, class I = int, class L = CDefLess< K >, class LK = K >
class CUtlMap
{
public:
	typedef K KeyType_t;
	typedef V ElemType_t;
	typedef I IndexType_t;

	struct Node_t
	{
		K key;
		V elem;
	};

	// Applies L to the keys of nodes and to bare lookup keys.
	class CKeyLess
	{
	public:
		bool operator()( const Node_t &lhs, const Node_t &rhs ) const { return m_Less( lhs.key, rhs.key ); }
		bool operator()( const Node_t &lhs, const LK &rhs ) const { return m_Less( lhs.key, rhs ); }
		bool operator()( const LK &lhs, const Node_t &rhs ) const { return m_Less( lhs, rhs.key ); }

	private:
		[[no_unique_address]] L m_Less;
	};

	typedef CUtlRBTree< Node_t, I, CKeyLess, LK > CTree;

	explicit CUtlMap( int nGrowSize = 0, int nInitSize = 0 ) : m_Tree( nGrowSize, nInitSize ) {}

	CUtlMap( const CUtlMap & ) = delete;
	CUtlMap &operator=( const CUtlMap & ) = delete;

	static I InvalidIndex() { return CTree::InvalidIndex(); }

	// Always a new node, also when an equal key is present.
	I Insert( const K &key, const V &value ) { return m_Tree.Insert( Node_t{ key, value } ); }
	I Insert( const K &key ) { return m_Tree.Insert( Node_t{ key, V() } ); }
	// The node of an equal key is overwritten in place and keeps its index.
	I InsertOrReplace( const K &key, const V &value ) { return m_Tree.Insert( Node_t{ key, value }, true ); }

	I Find( const LK &key ) const { return m_Tree.Find( key ); }
	void RemoveAt( I i ) { m_Tree.RemoveAt( i ); }
	bool Remove( const LK &key ) { return m_Tree.Remove( key ); }
	void RemoveAll() { m_Tree.RemoveAll(); }
	void Purge() { m_Tree.Purge(); }

	const K &Key( I i ) const { return m_Tree[ i ].key; }
	V &Element( I i ) { return m_Tree[ i ].elem; }
	const V &Element( I i ) const { return m_Tree[ i ].elem; }
	V &operator[]( I i ) { return Element( i ); }
	const V &operator[]( I i ) const { return Element( i ); }

	int Count() const { return m_Tree.Count(); }
	bool IsValidIndex( I i ) const { return m_Tree.IsValidIndex( i ); }
	// Valid indices lie below it (with gaps at removed nodes).
	I MaxElement() const { return m_Tree.MaxElement(); }

	I FirstInOrder() const { return m_Tree.FirstInOrder(); }
	I NextInOrder( I i ) const { return m_Tree.NextInOrder( i ); }
	I PrevInOrder( I i ) const { return m_Tree.PrevInOrder( i ); }
	I LastInOrder() const { return m_Tree.LastInOrder(); }

	bool CheckInvariantsForTesting() const { return m_Tree.CheckInvariantsForTesting(); }

	// Reports the map and its tree; owners of pointer keys or values claim the pointed-to blocks.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( typeid( *this ).name(), this, pchName );
		m_Tree.Validate( validator, "m_Tree" );
		validator.Pop();
	}

private:
	CTree m_Tree;
};
