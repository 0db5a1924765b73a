// The 40-character hex texts of a SHA-1 digest: upper case from the hasher, lower case from the rest.
#include "raro1/sha1.h"

#include <cstring>

#include "raro1/utlstring.h"
#include "strata/strtools.h"

// The text takes 41 bytes, 40 digits and the terminator. A smaller buffer gets an empty string,
// and a size of 0 leaves it unwritten.
void CSHA1::GetHashString( const uint8_t *pDigest, char *pchOut, uint32_t cchOut )
{
	if ( cchOut == 0 )
		return;
	if ( cchOut <= 2 * k_cubSHA1Hash )
	{
		pchOut[ 0 ] = '\0';
		return;
	}
	for ( int i = 0; i < k_cubSHA1Hash; ++i )
	{
		// The high half comes first: 0xA9 gives 'A', then '9'.
		pchOut[ 2 * i ] = Q_HexDigitChar( pDigest[ i ] >> 4 );
		pchOut[ 2 * i + 1 ] = Q_HexDigitChar( pDigest[ i ] & 15 );
	}
	pchOut[ 2 * k_cubSHA1Hash ] = '\0';
}

CUtlString SHA1DigestToHexString( const uint8_t *pDigest )
{
	CUtlString str;
	str.AppendHex( pDigest, k_cubSHA1Hash, true );
	return str;
}

// The size is not passed in: pchOut41 must have room for 41 bytes.
void SHA1DigestToHexBuffer( char *pchOut41, const uint8_t *pDigest )
{
	Q_binarytohex( pDigest, k_cubSHA1Hash, pchOut41, 2 * k_cubSHA1Hash + 1 );
}

// pDigest is written only after every check has passed, so a refused text leaves it unchanged.
bool SHA1DigestFromHexString( uint8_t *pDigest, const char *pchHex )
{
	if ( !pchHex || strlen( pchHex ) != 2 * k_cubSHA1Hash || !Q_IsHexString( pchHex, 2 * k_cubSHA1Hash ) )
		return false;
	Q_hextobinary( pchHex, 2 * k_cubSHA1Hash, pDigest, k_cubSHA1Hash );
	return true;
}
