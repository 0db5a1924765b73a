// Dictionary from names to values, ordered and compared without regard to ASCII letter case. It owns
// a heap copy of every name; a name inserted again in other letter case overwrites the value and the
// first spelling stays. Not thread-safe.
#pragma once

#include <cstring>

#include "raro1/utlmap.h"
#include "zuza0/memalloc.h"

template < class T, class I = int >
class CUtlDict
{
public:
	typedef T ElemType_t;
	typedef I IndexType_t;

	explicit CUtlDict( int nGrowSize = 0, int nInitSize = 0 ) : m_Elements( nGrowSize, nInitSize ) {}
	~CUtlDict() { Purge(); }

	CUtlDict( const CUtlDict & ) = delete;
	CUtlDict &operator=( const CUtlDict & ) = delete;

	static I InvalidIndex() { return CMap::InvalidIndex(); }

	// The index of the name's node; the invalid index for a null name.
	I Insert( const char *pName, const T &element );
	I Insert( const char *pName ) { return Insert( pName, T() ); }
	I Find( const char *pName ) const
	{
		Assert( pName );
		return pName ? m_Elements.Find( pName ) : InvalidIndex();
	}

	const char *GetElementName( I i ) const { return m_Elements.Key( i ); }
	T &Element( I i ) { return m_Elements.Element( i ); }
	const T &Element( I i ) const { return m_Elements.Element( i ); }
	T &operator[]( I i ) { return Element( i ); }
	const T &operator[]( I i ) const { return Element( i ); }

	int Count() const { return m_Elements.Count(); }
	bool IsValidIndex( I i ) const { return m_Elements.IsValidIndex( i ); }
	I MaxElement() const { return m_Elements.MaxElement(); }
	I FirstInOrder() const { return m_Elements.FirstInOrder(); }
	I NextInOrder( I i ) const { return m_Elements.NextInOrder( i ); }

	void RemoveAt( I i );
	bool Remove( const char *pName );
	void RemoveAll();
	void Purge();

	// Reports the dictionary, its map and every name copy it owns.
	void Validate( CValidator &validator, const char *pchName ) const
	{
		validator.Push( typeid( *this ).name(), this, pchName );
		m_Elements.Validate( validator, "m_Elements" );
		for ( I i = m_Elements.FirstInOrder(); i != InvalidIndex(); i = m_Elements.NextInOrder( i ) )
			validator.ClaimMemory( m_Elements.Key( i ) );
		validator.Pop();
	}

private:
	typedef CUtlMap< const char *, T, I, CDefCaselessStringLess > CMap;

	static void FreeName( const char *pName ) { g_pMemAllocKestrel()->Free( const_cast< char * >( pName ), "public/raro1/utldict", __LINE__ ); }
	void FreeAllNames();

	CMap m_Elements;
};

template < class T, class I >
I CUtlDict< T, I >::Insert( const char *pName, const T &element )
{
	Assert( pName );
	if ( !pName )
		return InvalidIndex();

	const I existing = m_Elements.Find( pName );
	if ( existing != InvalidIndex() )
	{
		m_Elements.Element( existing ) = element;
		return existing;
	}

	const size_t cchName = strlen( pName ) + 1;
	char *pCopy = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cchName, "public/raro1/utldict", __LINE__, 0, false ) );
	memcpy( pCopy, pName, cchName );
	const I i = m_Elements.Insert( pCopy, element );
	if ( i == InvalidIndex() )
		FreeName( pCopy );
	return i;
}

template < class T, class I >
void CUtlDict< T, I >::RemoveAt( I i )
{
	if ( !m_Elements.IsValidIndex( i ) )
	{
		// The map reports the bad index.
		m_Elements.RemoveAt( i );
		return;
	}
	const char *pName = m_Elements.Key( i );
	m_Elements.RemoveAt( i );
	FreeName( pName );
}

template < class T, class I >
bool CUtlDict< T, I >::Remove( const char *pName )
{
	const I i = Find( pName );
	if ( i == InvalidIndex() )
		return false;
	RemoveAt( i );
	return true;
}

template < class T, class I >
void CUtlDict< T, I >::FreeAllNames()
{
	for ( I i = m_Elements.FirstInOrder(); i != InvalidIndex(); i = m_Elements.NextInOrder( i ) )
		FreeName( m_Elements.Key( i ) );
}

template < class T, class I >
void CUtlDict< T, I >::RemoveAll()
{
	FreeAllNames();
	m_Elements.RemoveAll();
}

template < class T, class I >
void CUtlDict< T, I >::Purge()
{
	FreeAllNames();
	m_Elements.Purge();
}
