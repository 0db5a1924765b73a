// Runs the curve operations that handle secrets on a private key that memcheck sees as undefined.
// Under "valgrind --error-exitcode=1", any branch taken on it or memory address computed from it is
// reported and fails the run; outputs are declared defined (they are public) before they are used.
// "--control" takes one deliberate secret-dependent branch instead, to show that such a leak is seen.
#include <cstdio>
#include <cstring>

#include <valgrind/memcheck.h>

#include "common/crypto/curve25519.h"

int main( int argc, char **argv )
{
	uint8_t rgubSecret[ 32 ];
	for ( int i = 0; i < 32; ++i )
		rgubSecret[ i ] = uint8_t( 0x9d + 37 * i );
	VALGRIND_MAKE_MEM_UNDEFINED( rgubSecret, sizeof( rgubSecret ) );

	if ( argc > 1 && strcmp( argv[ 1 ], "--control" ) == 0 )
	{
		if ( rgubSecret[ 0 ] & 1 )
			puts( "odd secret" );
		return 0;
	}

	uint8_t rgubPublic[ 32 ], rgubSignature[ 64 ], rgubShared[ 32 ], rgubX25519Public[ 32 ];
	uint8_t rgubMessage[ 100 ];
	for ( int i = 0; i < 100; ++i )
		rgubMessage[ i ] = uint8_t( i );
	uint8_t rgubU[ 32 ] = { 9 };
	rgubU[ 7 ] = 0x5a;

	Ed25519_PublicKeyFromPrivate( rgubSecret, rgubPublic );
	VALGRIND_MAKE_MEM_DEFINED( rgubPublic, sizeof( rgubPublic ) );
	Ed25519_Sign( rgubMessage, sizeof( rgubMessage ), rgubSecret, rgubPublic, rgubSignature );
	VALGRIND_MAKE_MEM_DEFINED( rgubSignature, sizeof( rgubSignature ) );
	X25519_ScalarMult( rgubShared, rgubSecret, rgubU );
	VALGRIND_MAKE_MEM_DEFINED( rgubShared, sizeof( rgubShared ) );
	X25519_PublicKeyFromPrivate( rgubX25519Public, rgubSecret );
	VALGRIND_MAKE_MEM_DEFINED( rgubX25519Public, sizeof( rgubX25519Public ) );

	// The outputs must also be right, or the run proves nothing.
	if ( Ed25519_Verify( rgubMessage, sizeof( rgubMessage ), rgubPublic, rgubSignature ) != 0 )
	{
		fprintf( stderr, "the signature does not verify\n" );
		return 1;
	}
	VALGRIND_MAKE_MEM_DEFINED( rgubSecret, sizeof( rgubSecret ) );
	uint8_t rgubNine[ 32 ] = { 9 }, rgubLadder[ 32 ];
	X25519_ScalarMult( rgubLadder, rgubSecret, rgubNine );
	if ( memcmp( rgubLadder, rgubX25519Public, 32 ) != 0 )
	{
		fprintf( stderr, "the two X25519 public keys differ\n" );
		return 1;
	}
	return 0;
}
