// Path tools: characters a file name must not contain.

#include "strata/strtools.h"

#include <cstring>

#include "zuza0/dbg.h"

namespace
{
// Stored in this order; the loose set is what stays forbidden when path characters are allowed.
constexpr char k_szInvalidStrict[] = "\\/:*?\"<>|";
// Lacks the two slashes, the colon and the question mark of the strict set.
constexpr char k_szInvalidLoose[] = "*\"<>|";

inline bool IsControl( char c )
{
	// Plain char may be signed; without the cast, bytes from 0x80 up would be negative and count
	// as control characters.
	return ( unsigned char )c < 0x20 || c == 0x7F;
}

inline bool InSet( char c, const char *pSet, size_t nSet )
{
	// nSet is a length, so the set needs no terminator; the callers subtract 1 from sizeof to
	// leave theirs out.
	return c != '\0' && pSet && memchr( pSet, c, nSet ) != nullptr;
}
} // namespace

bool Q_IsInvalidFileNameChar( char c, bool bAllowPathChars, const char *pExtra, int nExtra )
{
	// Control characters are refused in both modes, before either set is looked at.
	if ( IsControl( c ) )
		return true;
	if ( bAllowPathChars ? InSet( c, k_szInvalidLoose, sizeof( k_szInvalidLoose ) - 1 )
						 : InSet( c, k_szInvalidStrict, sizeof( k_szInvalidStrict ) - 1 ) )
		return true;
	// Only the first nExtra characters of pExtra count: with "x#" and 1, '#' is still allowed.
	return nExtra > 0 && InSet( c, pExtra, size_t( nExtra ) );
}

bool Q_HasInvalidFileNameChars( const char *pName, bool bAllowPathChars, const char *pExtra )
{
	if ( !pName )
		return false;
	const int nExtra = pExtra ? int( strlen( pExtra ) ) : 0;
	for ( const char *p = pName; *p; ++p )
	{
		if ( Q_IsInvalidFileNameChar( *p, bAllowPathChars, pExtra, nExtra ) )
			return true;
	}
	return false;
}

bool Q_HasInvalidFileNameCharsStrict( const char *pName, const char *pExtra )
{
	return Q_HasInvalidFileNameChars( pName, false, pExtra );
}

bool Q_HasInvalidFileNameCharsLoose( const char *pName, const char *pExtra )
{
	return Q_HasInvalidFileNameChars( pName, true, pExtra );
}

void Q_SanitizeFileName( char *pchFileName, char replacement, const char *pExtra )
{
	Assert( pchFileName );
	if ( !pchFileName )
		return;
	const int nExtra = pExtra ? int( strlen( pExtra ) ) : 0;
	for ( char *p = pchFileName; *p; ++p )
	{
		// The strict set applies here, so separators are replaced too and a whole path becomes one
		// name.
		if ( Q_IsInvalidFileNameChar( *p, false, pExtra, nExtra ) )
			*p = replacement;
	}
}

void Q_SanitizeFileNameCopy( const char *pchFileName, char replacement, char *pchOut, int ccMax, const char *pExtra )
{
	Assert( ccMax >= 1 );
	Assert( pchFileName );
	Assert( pchOut );
	if ( ccMax < 1 || !pchFileName || !pchOut )
		return;
	// Copying first leaves the input untouched and limits the work to what fits: "x/y*zzz" in 5
	// bytes is cut to "x/y*" and then becomes "x-y-" when the replacement is '-'.
	Q_strncpy( pchOut, pchFileName, size_t( ccMax ) );
	Q_SanitizeFileName( pchOut, replacement, pExtra );
}

void Q_RemoveInvalidFileNameChars( char *pName )
{
	if ( !pName )
		return;
	// Compacts in place. Unlike the sanitizing functions it tests the strict set only, so control
	// characters stay.
	char *pWrite = pName;
	for ( const char *pRead = pName; *pRead; ++pRead )
	{
		if ( !InSet( *pRead, k_szInvalidStrict, sizeof( k_szInvalidStrict ) - 1 ) )
			*pWrite++ = *pRead;
	}
	*pWrite = '\0';
	// Trailing blanks go, but never the first character, so a name of blanks keeps one.
	while ( pWrite > pName + 1 && pWrite[ -1 ] == ' ' )
		*--pWrite = '\0';
}
