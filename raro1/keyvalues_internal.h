// Shared by the KeyValues sources only.
#pragma once

#include "raro1/keyvalues.h"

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
