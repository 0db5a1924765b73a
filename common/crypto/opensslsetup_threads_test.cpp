// The first uses of the library race from several threads in a fresh process: one set-up, and every
// digest right.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_test_tools.h"
#include "common/crypto/opensslsetup.h"

namespace
{
[[noreturn]] void RaceToFirstUse()
{
	constexpr int k_cThreads = 8;
	std::atomic< int > cReady{ 0 };
	std::atomic< int > cRight{ 0 };
	std::vector< std::thread > vecThreads;
	for ( int i = 0; i < k_cThreads; ++i )
	{
		vecThreads.emplace_back( [ & ] {
			++cReady;
			// Each thread spins until all eight have counted themselves in, so their first digests
			// start as close together as possible.
			while ( cReady.load() < k_cThreads )
			{
			}
			SHA256Digest_t digest;
			CCrypto::GenerateSHA256Digest( "abc", 3, &digest );
			if ( BytesToHex( digest, sizeof( digest ) ) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" )
				++cRight;
		} );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();
	// The one user is the reference InitOpenSSLOnce keeps until exit; a second initialisation
	// would have made it 2.
	if ( cRight.load() != k_cThreads || GetOpenSSLUserCount() != 1 )
	{
		fprintf( stderr, "right %d, users %d\n", cRight.load(), int( GetOpenSSLUserCount() ) );
		_exit( 1 );
	}
	// _exit skips the atexit handlers, so the child ends with this status without running the
	// release.
	_exit( 0 );
}
} // namespace

TEST( OpenSSLSetupThreadsDeathTest, ConcurrentFirstUseSetsUpOnce )
{
	// This style re-executes the program, so the child meets a library no other test has used.
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	EXPECT_EXIT( RaceToFirstUse(), testing::ExitedWithCode( 0 ), "" );
}
