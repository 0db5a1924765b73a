// Break-set tokenizer of configuration text.
#include "strata/texttoken.h"

namespace
{
// The sets differ only in ':': by default "key:value" splits into three tokens, while the config
// set keeps it as one.
struct BreakSets_t
{
	BreakCharSet defaultSet;
	BreakCharSet configSet;

	BreakSets_t()
	{
		BreakCharSetBuild( &defaultSet, "{}()':" );
		BreakCharSetBuild( &configSet, "{}()'" );
	}
};

// Built once, on the first call from any thread.
const BreakSets_t &BreakSets()
{
	static const BreakSets_t s_sets;
	return s_sets;
}

// Appends while there is room for the terminator; the rest of the token is consumed unstored.
struct CTokenWriter
{
	char *m_pszToken;
	size_t m_cubToken;
	size_t m_nLength = 0;

	void Put( char c )
	{
		// With 256 bytes the length stops at 255, which leaves index 255 for the terminator.
		// Adding to the length, not subtracting from the size, keeps a size of 0 from wrapping.
		if ( m_nLength + 1 < m_cubToken )
			m_pszToken[ m_nLength++ ] = c;
	}
	void Terminate()
	{
		if ( m_cubToken > 0 )
			m_pszToken[ m_nLength ] = '\0';
	}
};
} // namespace

void BreakCharSetBuild( BreakCharSet *pSet, const char *pszChars )
{
	if ( !pSet || !pszChars )
		return;
	for ( bool &b : pSet->rgbBreak )
		b = false;
	// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
	for ( const char *pch = pszChars; *pch; ++pch )
		pSet->rgbBreak[ ( unsigned char )*pch ] = true;
}

const BreakCharSet *DefaultBreakCharSet()
{
	return &BreakSets().defaultSet;
}

const BreakCharSet *ConfigBreakCharSet()
{
	return &BreakSets().configSet;
}

// Returns where the next call should resume, or nullptr when no token is left. An empty quoted
// token also leaves an empty buffer, so only the return value marks the end.
const char *ParseTextToken( const char *pszText, char *pszToken, size_t cubToken, bool *pbWasQuoted, const BreakCharSet *pBreakSet )
{
	if ( pbWasQuoted )
		*pbWasQuoted = false;
	CTokenWriter token{ pszToken, pszToken ? cubToken : 0 };
	// Done before any return, so the buffer holds an empty string whenever nullptr comes back.
	token.Terminate();
	if ( !pszText )
		return nullptr;
	const bool *rgbBreak = ( pBreakSet ? pBreakSet : DefaultBreakCharSet() )->rgbBreak;

	const unsigned char *p = reinterpret_cast< const unsigned char * >( pszText );
	for ( ;; )
	{
		while ( *p >= 1 && *p <= 32 )
			++p;
		if ( *p == 0 )
			return nullptr;
		if ( p[ 0 ] == '/' && p[ 1 ] == '/' )
		{
			while ( *p && *p != '\n' )
				++p;
			continue;
		}
		if ( p[ 0 ] == '/' && p[ 1 ] == '*' )
		{
			p += 2;
			while ( *p && !( p[ 0 ] == '*' && p[ 1 ] == '/' ) )
				++p;
			// An unclosed comment stops on the terminator, and skipping two more bytes would run
			// past it.
			if ( *p )
				p += 2;
			continue;
		}
		break;
	}

	if ( *p == '"' )
	{
		if ( pbWasQuoted )
			*pbWasQuoted = true;
		++p;
		while ( *p && *p != '"' )
			token.Put( ( char )*p++ );
		token.Terminate();
		// Without a closing quote the result stays on the terminator, so the next call reports the
		// end.
		return reinterpret_cast< const char * >( *p ? p + 1 : p );
	}

	if ( rgbBreak[ *p ] )
	{
		token.Put( ( char )*p++ );
		token.Terminate();
		return reinterpret_cast< const char * >( p );
	}

	while ( *p > 32 && !rgbBreak[ *p ] )
		token.Put( ( char )*p++ );
	token.Terminate();
	return reinterpret_cast< const char * >( p );
}

const char *ParseTextTokenDefault( const char *pszText, char *pszToken, size_t cubToken, bool *pbWasQuoted )
{
	return ParseTextToken( pszText, pszToken, cubToken, pbWasQuoted, nullptr );
}
