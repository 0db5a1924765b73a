// Shared by the CUtlString and CUtlStringBuilder sources only.
#pragma once

#include <cstring>

// The allocation tag of both string classes' blocks.
inline constexpr char k_szUtlStringSourceFile[] = "raro1/utlstring";

// The case-sensitive search of Replace, in the form ReplaceInternal takes.
inline const char *UtlStringSearchCaseSensitive( const char *pchText, const char *pchTarget )
{
	return strstr( pchText, pchTarget );
}
