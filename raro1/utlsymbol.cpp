// The symbol table: string pools and the text-ordered lookup tree.
#include "raro1/utlsymbol.h"

#include <cstring>

#include "strata/strtools.h"
#include "zuza0/memalloc.h"

namespace
{
constexpr int k_cubMinPoolSize = 2048;
}

template < class I >
bool CBaseUtlSymbolTable< I >::CLess::operator()( const CStringPoolIndex &lhs, const CStringPoolIndex &rhs ) const
{
	// The tree holds pool positions rather than text, so a comparison has to resolve both sides
	// through StringForIndex.
	const char *pchLeft = m_pTable->StringForIndex( lhs );
	const char *pchRight = m_pTable->StringForIndex( rhs );
	if ( m_pTable->m_bInsensitive )
		return Q_stricmp( pchLeft, pchRight ) < 0;
	return strcmp( pchLeft, pchRight ) < 0;
}

template < class I >
CBaseUtlSymbolTable< I >::CBaseUtlSymbolTable( int growSize, int initSize, bool caseInsensitive, int initPoolCapacity )
	: m_Lookup( growSize, initSize ), m_bInsensitive( caseInsensitive ), m_pUserSearchString( nullptr ), m_StringPools( 256, initPoolCapacity )
{
	m_Lookup.BindTable( this );
}

template < class I >
CBaseUtlSymbolTable< I >::~CBaseUtlSymbolTable()
{
	m_Lookup.RemoveAll();
	for ( StringPool_t *pPool : m_StringPools )
		g_pMemAllocKestrel()->Free( pPool, __FILE__, __LINE__ );
	m_StringPools.RemoveAll();
	m_StringPools.Purge();
	m_Lookup.Purge();
}

template < class I >
const char *CBaseUtlSymbolTable< I >::StringForIndex( const CStringPoolIndex &index ) const
{
	// Both fields at all ones mark the key that Find passes in, which stands for the caller's
	// string rather than text in a pool.
	if ( index.m_iPool == ( I )-1 && index.m_iOffset == ( I )-1 )
		return m_pUserSearchString;
	return PoolData( m_StringPools[ ( int )index.m_iPool ] ) + ( size_t )index.m_iOffset;
}

template < class I >
typename CBaseUtlSymbolTable< I >::Symbol_t CBaseUtlSymbolTable< I >::Find( const char *pString ) const
{
	if ( !pString )
		return Symbol_t();
	// Written even though Find is const: the comparator reads it back while the tree searches.
	// Threads sharing a table must therefore hold a lock around lookups too, as CUtlSymbolTableMT
	// does.
	m_pUserSearchString = pString;
	const I idx = m_Lookup.Find( CStringPoolIndex{ ( I )-1, ( I )-1 } );
	return idx == m_Lookup.InvalidIndex() ? Symbol_t() : Symbol_t( idx );
}

template < class I >
typename CBaseUtlSymbolTable< I >::Symbol_t CBaseUtlSymbolTable< I >::AddString( const char *pString )
{
	if ( !pString )
		return Symbol_t();

	const Symbol_t existing = Find( pString );
	if ( existing.IsValid() )
		return existing;

	// The terminator is stored as well, so String can hand out a pointer straight into the pool.
	const int len = ( int )strlen( pString ) + 1;
	int iPool = -1;
	for ( int i = 0; i < m_StringPools.Count(); ++i )
	{
		if ( m_StringPools[ i ]->m_TotalLen - m_StringPools[ i ]->m_SpaceUsed >= len )
		{
			iPool = i;
			break;
		}
	}
	if ( iPool < 0 )
	{
		// A 3000-character string gets a pool of exactly 3001 bytes; a string that fits in 2048
		// opens a pool of that size, which later strings can share.
		const int cubPool = len > k_cubMinPoolSize ? len : k_cubMinPoolSize;
		StringPool_t *pNew = static_cast< StringPool_t * >( g_pMemAllocKestrel()->Alloc( sizeof( StringPool_t ) + cubPool - 1, __FILE__, __LINE__ ) );
		pNew->m_TotalLen = cubPool;
		pNew->m_SpaceUsed = 0;
		iPool = m_StringPools.Append( pNew );
	}

	StringPool_t *pPool = m_StringPools[ iPool ];
	// The start offset has to fit in 16 bits. An oversized string still passes, because it starts
	// at 0 in a pool it fills completely.
	if constexpr ( sizeof( I ) == 2 )
		Assert( pPool->m_SpaceUsed < 0xFFFF );
	const CStringPoolIndex index{ ( I )iPool, ( I )pPool->m_SpaceUsed };
	memcpy( PoolData( pPool ) + pPool->m_SpaceUsed, pString, len );
	pPool->m_SpaceUsed += len;

	// The text must already be in the pool, because Insert orders the new entry by reading it back
	// through StringForIndex.
	const I idx = m_Lookup.Insert( index );
	AssertFatalMsg( idx != m_Lookup.InvalidIndex(),
					"Symbol table grew beyond limit. Time to upgrade to a larger specialization of CUtlSymbolBase, or look for unnecessary spam in the tables." );
	return Symbol_t( idx );
}

template < class I >
const char *CBaseUtlSymbolTable< I >::String( Symbol_t id ) const
{
	if ( !m_Lookup.IsValidIndex( ( I )id ) )
		return "";
	return StringForIndex( m_Lookup.Element( ( I )id ) );
}

// These member bodies live in a source file, so other files can link only against the two index
// widths instantiated here.
template class CBaseUtlSymbolTable< unsigned short >;
template class CBaseUtlSymbolTable< int >;
