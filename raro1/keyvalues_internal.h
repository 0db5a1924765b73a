// Shared by the KeyValues sources only.
#pragma once

#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"

#include <cstring>

// Getters and setters answer for a null node. The pointer is passed through an empty asm statement
// so that the compiler cannot assume a member function's object is never null.
inline bool KeyValuesIsNull( const KeyValues *pNode )
{
	asm( "" : "+r"( pNode ) );
	return pNode == nullptr;
}

// The pool symbol of a name, created when new; the pool's page table is published for debuggers.
// 0 for an empty name and for one the pool refuses (over its length limit).
inline HKeySymbol KeyValuesSymbolForName( const char *pszName )
{
	return KeyValuesSystem()->GetSymbolForStringPublishPool( pszName, &g_pvKeyValuesSystemStringPool );
}

// Text and indentation for the text and JSON writers.
inline void KeyValuesPutText( CUtlBuffer &buf, const char *pszText )
{
	buf.Put( pszText, ( int )strlen( pszText ) );
}

inline void KeyValuesPutTabs( CUtlBuffer &buf, int nCount )
{
	static const char k_szTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
	while ( nCount > 0 )
	{
		const int n = nCount < 16 ? nCount : 16;
		buf.Put( k_szTabs, n );
		nCount -= n;
	}
}
