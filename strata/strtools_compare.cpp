// String comparison: case-sensitive, ASCII-folded (locale independent) and wide caseless forms.

#include "strata/strtools.h"

#include <cctype>
#include <cwctype>

#include "zuza0/dbg.h"

namespace
{

// Folding towards upper case is part of the ordering callers rely on: '_' (0x5F) sorts after 'Z'.
inline unsigned FoldUpperASCII( unsigned c )
{
	// Maps 'a' (0x61) to 'A' (0x41). Values outside a to z, including bytes above 0x7F, pass
	// through unchanged.
	return ( c >= 'a' && c <= 'z' ) ? c - 0x20 : c;
}

// Order of null arguments after their assertion: null sorts first, two nulls are equal.
inline int CompareNulls( const void *p1, const void *p2 )
{
	return p1 == p2 ? 0 : ( p1 == nullptr ? -1 : 1 );
}

} // namespace

int Q_strncmp( const char *s1, const char *s2, size_t count )
{
	Assert( count == 0 || s1 != NULL );
	Assert( count == 0 || s2 != NULL );
	if ( count == 0 )
		return 0;
	if ( s1 == NULL || s2 == NULL )
		return CompareNulls( s1, s2 );

	for ( size_t i = 0; i < count; ++i )
	{
		// Going through unsigned char makes bytes above 0x7F sort after ASCII even where plain
		// char is signed.
		unsigned c1 = static_cast< unsigned char >( s1[ i ] );
		unsigned c2 = static_cast< unsigned char >( s2[ i ] );
		if ( c1 != c2 )
			return c1 < c2 ? -1 : 1;
		if ( c1 == 0 )
			break;
	}
	return 0;
}

int Q_strnicmp( const char *s1, const char *s2, size_t n )
{
	Assert( n == 0 || s1 != NULL );
	Assert( n == 0 || s2 != NULL );
	if ( n == 0 )
		return 0;
	if ( s1 == NULL || s2 == NULL )
		return CompareNulls( s1, s2 );

	// The limit is tested at the end of the body, which relies on n being at least 1 here; zero
	// has already returned.
	for ( size_t i = 0;; ++i )
	{
		unsigned c1 = static_cast< unsigned char >( s1[ i ] );
		unsigned c2 = static_cast< unsigned char >( s2[ i ] );
		// Equal bytes need no folding, so the fold runs only on a mismatch.
		if ( c1 == c2 )
		{
			if ( c1 == 0 )
				return 0;
		}
		else
		{
			c1 = FoldUpperASCII( c1 );
			c2 = FoldUpperASCII( c2 );
			if ( c1 != c2 )
				return c1 < c2 ? -1 : 1;
		}
		if ( i + 1 == n )
			return 0;
	}
}

int Q_stricmp( const char *s1, const char *s2 )
{
	return Q_strnicmp( s1, s2, 0x7fffffff );
}

int Q_PathCompareCaseless( const char *s1, const char *s2 )
{
	// Nulls are accepted here without an assertion, unlike in the functions above.
	if ( s1 == NULL || s2 == NULL )
		return CompareNulls( s1, s2 );

	for ( ;; ++s1, ++s2 )
	{
		unsigned c1 = static_cast< unsigned char >( *s1 );
		unsigned c2 = static_cast< unsigned char >( *s2 );
		// Separators are unified before comparing, so a backslash also takes the slash's place in
		// the order.
		if ( c1 == '\\' )
			c1 = '/';
		if ( c2 == '\\' )
			c2 = '/';
		c1 = FoldUpperASCII( c1 );
		c2 = FoldUpperASCII( c2 );
		if ( c1 != c2 )
			return c1 < c2 ? -1 : 1;
		if ( c1 == 0 )
			return 0;
	}
}

int Q_wcsnicmp( const wchar_t *s1, const wchar_t *s2, int n )
{
	Assert( n >= 0 );
	Assert( n == 0 || s1 != NULL );
	Assert( n == 0 || s2 != NULL );
	if ( n < 1 )
		return 0;
	if ( s1 == NULL || s2 == NULL )
		return CompareNulls( s1, s2 );

	for ( int i = 0; i < n; ++i )
	{
		// Folding follows the current C locale, so non-ASCII letters match only if that locale
		// knows their case pairs.
		uint32_t c1 = uint32_t( towupper( wint_t( s1[ i ] ) ) );
		uint32_t c2 = uint32_t( towupper( wint_t( s2[ i ] ) ) );
		if ( c1 != c2 )
			return c1 < c2 ? -1 : 1;
		if ( c1 == 0 )
			break;
	}
	return 0;
}

int Q_wcsicmp( const wchar_t *s1, const wchar_t *s2 )
{
	Assert( s1 != NULL );
	Assert( s2 != NULL );
	if ( s1 == NULL || s2 == NULL )
		return CompareNulls( s1, s2 );
	return Q_wcsnicmp( s1, s2, 0x7fffffff );
}

// Stops at the end of the shorter string, so a string equals any extension of itself, and an empty
// one equals everything. The result is the byte difference, not just -1 or 1.
int Q_CompareCommonPrefix( const char *pStr1, const char *pStr2 )
{
	Assert( pStr1 != NULL );
	Assert( pStr2 != NULL );
	if ( pStr1 == NULL || pStr2 == NULL )
		return 0;

	for ( ; *pStr1 && *pStr2; ++pStr1, ++pStr2 )
	{
		int c1 = static_cast< unsigned char >( *pStr1 );
		int c2 = static_cast< unsigned char >( *pStr2 );
		if ( c1 != c2 )
			return c1 - c2;
	}
	return 0;
}

int Q_CompareCommonPrefixCaseless( const char *pStr1, const char *pStr2 )
{
	Assert( pStr1 != NULL );
	Assert( pStr2 != NULL );
	if ( pStr1 == NULL || pStr2 == NULL )
		return 0;

	for ( ; *pStr1 && *pStr2; ++pStr1, ++pStr2 )
	{
		// Folds to lower case, unlike Q_stricmp: '_' (0x5F) sorts before letters here but after
		// them there. It also depends on the locale for bytes above 0x7F.
		int c1 = tolower( static_cast< unsigned char >( *pStr1 ) );
		int c2 = tolower( static_cast< unsigned char >( *pStr2 ) );
		if ( c1 != c2 )
			return c1 - c2;
	}
	return 0;
}
