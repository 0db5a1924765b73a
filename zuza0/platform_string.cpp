// The platform core's own string functions: the assertion handler and the OS queries use these so
// they depend on nothing above the platform core.
#include "zuza0/platform.h"

#include <cctype>
#include <cstring>

// Copies, compares and trims NUL-terminated strings in caller-owned memory, without allocating.
// The copy cuts to fit and terminates whenever the destination holds at least one byte; a null
// source gives an empty string. Case folding covers only A to Z, whatever the locale.
void Plat_strncpy( char *dest, const char *src, size_t destSize )
{
	if ( !dest || destSize == 0 )
		return;
	size_t i = 0;
	if ( src )
	{
		for ( ; i + 1 < destSize && src[ i ] != '\0'; ++i )
			dest[ i ] = src[ i ];
	}
	dest[ i ] = '\0';
}

static inline int FoldAsciiLower( unsigned char c )
{
	return ( c >= 'A' && c <= 'Z' ) ? c + 32 : c;
}

int Plat_stricmp( const char *a, const char *b )
{
	const unsigned char *pa = reinterpret_cast< const unsigned char * >( a );
	const unsigned char *pb = reinterpret_cast< const unsigned char * >( b );
	for ( ;; ++pa, ++pb )
	{
		// Testing a's end first makes equal strings return -0, which is 0.
		if ( *pa == '\0' )
			return -FoldAsciiLower( *pb );
		if ( *pb == '\0' )
			return *pa;
		const int nDiff = FoldAsciiLower( *pa ) - FoldAsciiLower( *pb );
		if ( nDiff != 0 )
			return nDiff;
	}
}

int Plat_StripWhitespace( char *text )
{
	if ( !text )
		return 0;
	const char *pStart = text;
	while ( *pStart && isspace( static_cast< unsigned char >( *pStart ) ) )
		++pStart;
	size_t cch = strlen( pStart );
	while ( cch > 0 && isspace( static_cast< unsigned char >( pStart[ cch - 1 ] ) ) )
		--cch;
	// The ranges can overlap, so memcpy would not do: "  ab " moves two bytes from offset 2 to 0.
	memmove( text, pStart, cch );
	text[ cch ] = '\0';
	return static_cast< int >( cch );
}
