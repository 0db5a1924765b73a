// Spew stack patterns: up to four texts from the raw switch "-stack=", matched as substrings.
#include "zuza0/dbg.h"

#include "zuza0/platform.h"

#include <cstring>

namespace
{
constexpr int k_nMaxSpewStackPatterns = 4;
constexpr int k_cchSpewStackPattern = 256; // 255 characters and the terminator

char s_rgszStackPatterns[ k_nMaxSpewStackPatterns ][ k_cchSpewStackPattern ];
int s_nStackPatterns = 0;

void CountStackPatterns()
{
	s_nStackPatterns = 0;
	for ( const char *pszPattern : s_rgszStackPatterns )
	{
		if ( pszPattern[ 0 ] )
			++s_nStackPatterns;
	}
}
} // namespace

void ClearSpewStackPatterns()
{
	memset( s_rgszStackPatterns, 0, sizeof( s_rgszStackPatterns ) );
	s_nStackPatterns = 0;
}

// "a,b;c d": ',' and ';' separate patterns, a blank ends the list; a pattern that reaches 255
// characters or a fifth pattern ends the parse.
void ParseSpewStackPatterns()
{
	ClearSpewStackPatterns();
	const char *pchValue = Plat_GetCommandLineParmValue( "-stack=" );
	if ( !pchValue )
		return;

	int iPattern = 0;
	int cchPattern = 0;
	for ( const char *pch = pchValue; *pch && *pch != ' ' && *pch != '\t'; ++pch )
	{
		if ( *pch == ',' || *pch == ';' )
		{
			if ( ++iPattern >= k_nMaxSpewStackPatterns )
				break;
			cchPattern = 0;
			continue;
		}
		if ( cchPattern >= k_cchSpewStackPattern - 1 )
			break;
		s_rgszStackPatterns[ iPattern ][ cchPattern++ ] = *pch;
	}
	CountStackPatterns();
}

bool SetSpewStackPattern( int nIndex, const char *pchPattern )
{
	if ( nIndex < 0 || nIndex >= k_nMaxSpewStackPatterns )
		return false;
	Plat_strncpy( s_rgszStackPatterns[ nIndex ], pchPattern ? pchPattern : "", k_cchSpewStackPattern );
	CountStackPatterns();
	return true;
}

const char *GetSpewStackPattern( int nIndex )
{
	if ( nIndex < 0 || nIndex >= k_nMaxSpewStackPatterns )
		return nullptr;
	return s_rgszStackPatterns[ nIndex ];
}

int GetMaxSpewStackPatterns() { return k_nMaxSpewStackPatterns; }

bool HasSpewStackPatterns() { return s_nStackPatterns != 0; }

bool MatchesSpewStackPattern( const char *pchText )
{
	if ( !pchText || !s_nStackPatterns )
		return false;
	for ( const char *pszPattern : s_rgszStackPatterns )
	{
		if ( pszPattern[ 0 ] && strstr( pchText, pszPattern ) )
			return true;
	}
	return false;
}

bool HasSpewStackSwitch()
{
	const char *pchValue = Plat_GetCommandLineParmValue( "-stack=" );
	return pchValue && pchValue[ 0 ];
}
