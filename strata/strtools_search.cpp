// Prefix, suffix, substring and character search. The caseless searches fold through the current
// locale's tolower, one byte at a time.

#include "strata/strtools.h"

#include <cctype>
#include <cstring>

#include "zuza0/dbg.h"

namespace
{

// The cast to unsigned char is required because tolower is undefined for negative values other
// than EOF, and a plain char holding a byte of 0x80 or above can be negative.
inline int FoldLocale( char c )
{
	return tolower( static_cast< unsigned char >( c ) );
}

} // namespace

// Walks both strings in step and returns the place in str just after the prefix, so "content-type"
// with "content" gives offset 7. The null and empty checks repeat the asserts because execution
// can continue after an Assert reports.
const char *Q_AfterPrefix( const char *str, const char *prefix )
{
	Assert( str != nullptr );
	Assert( !Q_isempty( prefix ) );
	if ( str == nullptr )
		return nullptr;
	if ( Q_isempty( prefix ) )
		return str;

	for ( ; *prefix; ++str, ++prefix )
	{
		// If str is the shorter one, its terminator differs from the current prefix byte, so this
		// test also keeps the walk inside str.
		if ( *str != *prefix )
			return nullptr;
	}
	return str;
}

const char *Q_AfterPrefixCaseless( const char *str, const char *prefix )
{
	Assert( str != nullptr );
	Assert( !Q_isempty( prefix ) );
	if ( str == nullptr )
		return nullptr;
	if ( Q_isempty( prefix ) )
		return str;

	for ( ; *prefix; ++str, ++prefix )
	{
		// A terminator in str never folds equal to a prefix byte, so the walk stops there.
		if ( FoldLocale( *str ) != FoldLocale( *prefix ) )
			return nullptr;
	}
	return str;
}

namespace
{

// Compares only the tail of str that is as long as the suffix. For "file.txt" and ".txt" the
// lengths are 8 and 4, so the comparison starts at offset 4. A null or empty suffix matches at the
// terminator.
const char *SuffixStart( const char *str, const char *suffix, bool bCaseless )
{
	if ( str == nullptr )
		return nullptr;
	size_t lenStr = strlen( str );
	if ( Q_isempty( suffix ) )
		return str + lenStr;

	size_t lenSuffix = strlen( suffix );
	// This must come before the subtraction below, which would otherwise give a pointer in front
	// of str.
	if ( lenSuffix > lenStr )
		return nullptr;
	const char *pStart = str + lenStr - lenSuffix;
	int cmp = bCaseless ? Q_stricmp( pStart, suffix ) : strcmp( pStart, suffix );
	return cmp == 0 ? pStart : nullptr;
}

} // namespace

const char *Q_SuffixStart( const char *str, const char *suffix )
{
	Assert( str != nullptr );
	Assert( !Q_isempty( suffix ) );
	return SuffixStart( str, suffix, false );
}

const char *Q_SuffixStartCaseless( const char *str, const char *suffix )
{
	Assert( str != nullptr );
	Assert( !Q_isempty( suffix ) );
	return SuffixStart( str, suffix, true );
}

const char *Q_stristr( const char *pStr, const char *pSearch )
{
	Assert( pStr != NULL );
	Assert( pSearch != NULL );
	if ( Q_isempty( pStr ) || Q_isempty( pSearch ) )
		return NULL;

	// The first search byte is folded once here, and starts that do not fold to it are skipped
	// without entering the inner loop.
	int first = FoldLocale( pSearch[ 0 ] );
	for ( const char *p = pStr; *p; ++p )
	{
		if ( FoldLocale( *p ) != first )
			continue;
		const char *s1 = p + 1;
		const char *s2 = pSearch + 1;
		while ( *s2 && FoldLocale( *s1 ) == FoldLocale( *s2 ) )
		{
			++s1;
			++s2;
		}
		if ( *s2 == '\0' )
			return p;
		// The text ended inside a partial match: no later start can match either.
		if ( *s1 == '\0' )
			return NULL;
	}
	return NULL;
}

// The whole match has to lie in the first n characters. Searching "abcdef" for "cde" with n = 4
// reaches offset 2 with k = 2 and gives up at i = 2, while n = 5 leaves k = 3 and the match
// completes.
const char *Q_strnistr( const char *pStr, const char *pSearch, int n )
{
	Assert( pStr != NULL );
	Assert( pSearch != NULL );
	if ( Q_isempty( pStr ) || Q_isempty( pSearch ) || n < 1 )
		return NULL;

	int first = FoldLocale( pSearch[ 0 ] );
	// k is the number of characters still allowed from pStr on. It is tested before *pStr, so an
	// unterminated block of n bytes is not read past its end.
	for ( int k = n; k > 0 && *pStr; ++pStr, --k )
	{
		if ( FoldLocale( *pStr ) != first )
			continue;
		for ( int i = 1;; ++i )
		{
			// The end of the search text is tested before the limit, so a match that ends exactly
			// on the limit still counts.
			if ( pSearch[ i ] == '\0' )
				return pStr;
			// The rest no longer fits in the allowed characters, here or at any later start.
			if ( i >= k || pStr[ i ] == '\0' )
				return NULL;
			if ( FoldLocale( pStr[ i ] ) != FoldLocale( pSearch[ i ] ) )
				break;
		}
	}
	return NULL;
}

const char *Q_StriRStr( const char *pchHaystack, const char *pchNeedle )
{
	Assert( pchHaystack != NULL );
	Assert( pchNeedle != NULL );
	if ( pchHaystack == NULL || pchNeedle == NULL )
		return NULL;

	size_t lenHaystack = strlen( pchHaystack );
	size_t lenNeedle = strlen( pchNeedle );
	if ( lenNeedle == 0 )
		return pchHaystack + lenHaystack;
	// Without this check the unsigned subtraction in the loop below would wrap around.
	if ( lenNeedle > lenHaystack )
		return NULL;

	for ( const char *p = pchHaystack + ( lenHaystack - lenNeedle );; --p )
	{
		size_t i = 0;
		while ( i < lenNeedle && FoldLocale( p[ i ] ) == FoldLocale( pchNeedle[ i ] ) )
			++i;
		if ( i == lenNeedle )
			return p;
		// Tested before the decrement, so p never moves in front of the haystack.
		if ( p == pchHaystack )
			return NULL;
	}
}

// The loop stops at the terminator before comparing it, so a search for '\0' returns null here,
// whereas Q_StrFindChar returns the terminator's index.
const char *Q_strnchr( const char *pStr, char c, int n )
{
	if ( pStr == NULL )
		return NULL;
	for ( int i = 0; i < n && pStr[ i ]; ++i )
	{
		if ( pStr[ i ] == c )
			return pStr + i;
	}
	return NULL;
}

int Q_TerminatorIndex( const char *pStr, int maxLen )
{
	// A negative maxLen has to be refused before the cast to size_t, which would turn it into a
	// huge length.
	if ( pStr == NULL || maxLen < 0 )
		return -1;
	const void *pEnd = memchr( pStr, '\0', size_t( maxLen ) );
	return pEnd ? int( static_cast< const char * >( pEnd ) - pStr ) : -1;
}

// An empty search string is found at index 0, as strstr defines it, whereas Q_stristr returns null
// for one.
int Q_StrFind( const char *pchString, const char *pchSearch )
{
	Assert( pchString != nullptr );
	Assert( pchSearch != nullptr );
	if ( pchString == nullptr || pchSearch == nullptr )
		return -1;
	const char *p = strstr( pchString, pchSearch );
	return p ? int( p - pchString ) : -1;
}

int Q_StrFindChar( const char *pchString, char c )
{
	Assert( pchString != nullptr );
	if ( pchString == nullptr )
		return -1;
	const char *p = strchr( pchString, c );
	return p ? int( p - pchString ) : -1;
}
