// The OpenSSL set-up runs once per process before the library's first allocation, so each check
// runs in a freshly started copy of this test program (gtest's "threadsafe" death-test style
// re-executes it) with the test allocator installed first.
#include "common/crypto/opensslsetup.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_test_tools.h"
#include "common/crypto/cryptokeys.h"

namespace
{
// Fails the child with a message on standard error.
#define CHILD_CHECK( cond ) \
	do { if ( !( cond ) ) { fprintf( stderr, "failed: %s\n", #cond ); fflush( stderr ); _exit( 1 ); } } while ( 0 )

void CountingSource( void *pubDest, size_t cubDest )
{
	for ( size_t i = 0; i < cubDest; ++i )
		static_cast< uint8_t * >( pubDest )[ i ] = uint8_t( 0x40 + i );
}

[[noreturn]] void RunLibraryHooksInFreshProcess()
{
	static CWipeCheckingAlloc s_alloc;
	SetCryptoMemAllocForTesting( &s_alloc );
	CHILD_CHECK( InitOpenSSLOnce() == 1 );

	// The library's own allocations reach the test allocator.
	const int cAllocsBefore = s_alloc.Allocs();
	void *pBlock = CRYPTO_malloc( 64, __FILE__, __LINE__ );
	CHILD_CHECK( s_alloc.Allocs() == cAllocsBefore + 1 && s_alloc.LastAllocSize() == 64 );

	// A shrinking reallocation moves just the new size: the 16-byte block's guard stays intact.
	memset( pBlock, 0x5a, 64 );
	uint8_t *pubShrunk = static_cast< uint8_t * >( CRYPTO_realloc( pBlock, 16, __FILE__, __LINE__ ) );
	CHILD_CHECK( s_alloc.LastAllocSize() == 16 );
	for ( int i = 0; i < 16; ++i )
		CHILD_CHECK( pubShrunk[ i ] == 0x5a );
	CRYPTO_free( pubShrunk, __FILE__, __LINE__ );

	// Real work: digests, ciphers, key generation. Every block the library frees was wiped.
	SHA256Digest_t digest;
	CCrypto::GenerateSHA256Digest( "abc", 3, &digest );
	CRSAPublicKey publicKey;
	CRSAPrivateKey privateKey;
	CHILD_CHECK( CCrypto::RSAGenerateKeys( 1024, &publicKey, &privateKey ) );
	const uint8_t rgubKey[ 32 ] = { 1, 2, 3 };
	uint8_t rgubCipher[ 64 ];
	uint32_t cubCipher = sizeof( rgubCipher );
	CHILD_CHECK( CCrypto::SymmetricEncrypt( reinterpret_cast< const uint8_t * >( "secret" ), 6, rgubCipher, &cubCipher, rgubKey, 32 ) );
	CHILD_CHECK( s_alloc.Frees() > 100 );
	CHILD_CHECK( s_alloc.UnwipedFrees() == 0 );
	CHILD_CHECK( s_alloc.BrokenGuards() == 0 );

	// The library's random numbers are ours.
	CHILD_CHECK( RAND_status() == 1 );
	CCrypto::SetRandomSourceForTesting( CountingSource );
	uint8_t rgubRandom[ 8 ] = {};
	CHILD_CHECK( RAND_bytes( rgubRandom, sizeof( rgubRandom ) ) == 1 );
	CHILD_CHECK( rgubRandom[ 0 ] == 0x40 && rgubRandom[ 7 ] == 0x47 );
	CHILD_CHECK( RAND_priv_bytes( rgubRandom, sizeof( rgubRandom ) ) == 1 && rgubRandom[ 3 ] == 0x43 );
	CCrypto::SetRandomSourceForTesting( nullptr );
	_exit( 0 );
}

[[noreturn]] void RunUserCountInFreshProcess( bool bInitOnceFirst )
{
	if ( bInitOnceFirst )
		CHILD_CHECK( InitOpenSSLOnce() == 1 && CCrypto::Init() );
	const int nCountBefore = GetOpenSSLUserCount();
	CHILD_CHECK( nCountBefore == ( bInitOnceFirst ? 1 : 0 ) );
	// Two contexts come and go.
	AddRefOpenSSL();
	const int nContextIndex = GetOpenSSLContextExDataIndex();
	CHILD_CHECK( nContextIndex >= 0 && GetOpenSSLConnectionExDataIndex() > nContextIndex );
	AddRefOpenSSL();
	CHILD_CHECK( GetOpenSSLUserCount() == nCountBefore + 2 );
	ReleaseOpenSSL();
	ReleaseOpenSSL();
	CHILD_CHECK( GetOpenSSLUserCount() == nCountBefore );
	// From 0 the next user sets the library up again: its ex-data indices are registered anew.
	if ( !bInitOnceFirst )
	{
		AddRefOpenSSL();
		CHILD_CHECK( GetOpenSSLContextExDataIndex() > nContextIndex );
		ReleaseOpenSSL();
		CHILD_CHECK( GetOpenSSLUserCount() == 0 );
	}
	_exit( 0 );
}
} // namespace

TEST( OpenSSLSetupDeathTest, LibraryHeapIsWipedAndRandomNumbersAreOurs )
{
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	EXPECT_EXIT( RunLibraryHooksInFreshProcess(), testing::ExitedWithCode( 0 ), "" );
}

TEST( OpenSSLSetupDeathTest, UserCountAfterTwoContexts )
{
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	for ( const bool bInitOnceFirst : { true, false } )
	{
		SCOPED_TRACE( bInitOnceFirst ? "after InitOpenSSLOnce" : "without InitOpenSSLOnce" );
		EXPECT_EXIT( RunUserCountInFreshProcess( bInitOnceFirst ), testing::ExitedWithCode( 0 ), "" );
	}
}

TEST( OpenSSLSetup, DrainEmptiesTheErrorQueue )
{
	InitOpenSSLOnce();
	// A failed fetch leaves errors on the calling thread's queue.
	EVP_MD *pMissing = EVP_MD_fetch( nullptr, "NO-SUCH-DIGEST", nullptr );
	EXPECT_EQ( nullptr, pMissing );
	EXPECT_NE( 0u, ERR_peek_error() );
	DrainOpenSSLErrors();
	EXPECT_EQ( 0u, ERR_peek_error() );
}

#undef CHILD_CHECK
