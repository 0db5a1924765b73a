// Letter case of byte strings: plain ASCII rules and the C library's locale tables.

#include "strata/strtools.h"

#include <cctype>

// Bytes outside A to Z, including everything from 0x80 up, come back unchanged.
int Q_tolower( int c )
{
	return ( c >= 'A' && c <= 'Z' ) ? c + ( 'a' - 'A' ) : c;
}

int Q_toupper( int c )
{
	return ( c >= 'a' && c <= 'z' ) ? c - ( 'a' - 'A' ) : c;
}

char *Q_strlower( char *pch )
{
	if ( pch == nullptr )
		return pch;
	for ( char *p = pch; *p; ++p )
		*p = char( Q_tolower( static_cast< unsigned char >( *p ) ) );
	return pch;
}

char *Q_strupper( char *pch )
{
	if ( pch == nullptr )
		return pch;
	for ( char *p = pch; *p; ++p )
		*p = char( Q_toupper( static_cast< unsigned char >( *p ) ) );
	return pch;
}

char *Q_strlwr( char *pch )
{
	if ( pch == nullptr )
		return pch;
	// tolower follows the current C locale and accepts only EOF or unsigned char values, so a
	// plain char, which may be negative, must be cast first.
	for ( char *p = pch; *p; ++p )
		*p = char( tolower( static_cast< unsigned char >( *p ) ) );
	return pch;
}

char *Q_strupr( char *pch )
{
	if ( pch == nullptr )
		return pch;
	for ( char *p = pch; *p; ++p )
		*p = char( toupper( static_cast< unsigned char >( *p ) ) );
	return pch;
}

// Null and empty strings count as lower case. Only A to Z fail the test, so an upper-case letter
// beyond ASCII still passes.
bool Q_IsLowerCase( const char *pch )
{
	if ( pch == nullptr )
		return true;
	for ( ; *pch; ++pch )
	{
		if ( *pch >= 'A' && *pch <= 'Z' )
			return false;
	}
	return true;
}
