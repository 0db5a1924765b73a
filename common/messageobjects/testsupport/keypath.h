// Test helper: the value at a path of a KeyValues tree, or the default when the key is missing.
#pragma once

#include "raro1/keyvalues.h"

inline const char *PathString( KeyValues *pRoot, const char *pszPath, const char *pszDefault = "" )
{
	KeyValues *pKey = pRoot->FindKey( pszPath, false );
	return pKey ? pKey->GetString( pszDefault ) : pszDefault;
}

inline int PathInt( KeyValues *pRoot, const char *pszPath, int nDefault = 0 )
{
	KeyValues *pKey = pRoot->FindKey( pszPath, false );
	return pKey ? pKey->GetInt( nDefault ) : nDefault;
}
