/*
 * Keeps a map from name symbol to tree node beside a header section, so a parser need not walk the
 * list for each line. Find and Append both rebuild it when handed a tree other than the indexed
 * one; Forget forces that by clearing the tree pointer.
 */
#include "common/http/httpheaderindex.h"

#include "raro1/keyvalues.h"

void CHTTPHeaderIndex::Forget()
{
	m_pkvIndexed = nullptr;
	m_pkvLast = nullptr;
	m_mapByName.Purge();
}

void CHTTPHeaderIndex::Reset()
{
	Forget();
	m_cLines = 0;
	m_cNodesRead = 0;
}

void CHTTPHeaderIndex::Build( KeyValues *pkvHeaders )
{
	Forget();
	m_pkvIndexed = pkvHeaders;
	for ( KeyValues *pkv = pkvHeaders->GetFirstSubKey(); pkv; pkv = pkv->GetNextKey() )
	{
		++m_cNodesRead;
		// The first node of a name is the one a plain walk would find.
		if ( m_mapByName.Find( pkv->GetKeySymbol() ) == m_mapByName.InvalidIndex() )
			m_mapByName.InsertOrReplace( pkv->GetKeySymbol(), pkv );
		m_pkvLast = pkv;
	}
}

KeyValues *CHTTPHeaderIndex::Find( KeyValues *pkvHeaders, HKeySymbol hName )
{
	if ( m_pkvIndexed != pkvHeaders )
		Build( pkvHeaders );
	const int i = m_mapByName.Find( hName );
	return i == m_mapByName.InvalidIndex() ? nullptr : m_mapByName[ i ];
}

void CHTTPHeaderIndex::Append( KeyValues *pkvHeaders, KeyValues *pkvHeader )
{
	if ( m_pkvIndexed != pkvHeaders )
		Build( pkvHeaders );
	// m_pkvLast is null here when the section has no headers yet.
	pkvHeaders->LinkSubKeyAfter( pkvHeader, m_pkvLast );
	m_pkvLast = pkvHeader;
	// This replaces an entry of the same name, so appending a known name would hide its first node
	// from Find.
	m_mapByName.InsertOrReplace( pkvHeader->GetKeySymbol(), pkvHeader );
}
