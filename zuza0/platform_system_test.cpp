#include "zuza0/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "zuza0/testsupport/fixturepath.h"

TEST( PlatSystem, MemInfo )
{
	struct Case { const char *pszFixture; uint64_t nTotalMB; uint64_t nFreeMB; };
	const Case cases[] = {
		{ "meminfo-256g", 131072, 10240 },   // 256 GiB is capped at 128 GiB; free memory has no cap
		{ "meminfo-16g", 16384, 1023 },      // keys compare caselessly; kB / 1024 truncates
		{ "meminfo-nototal", 0, 0 },
		{ "meminfo-longline", 0, 2 },        // the tail of an over-long line is not a line of its own
		{ "no-such-file", 0, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszFixture );
		const std::string strPath = Fixture( c.pszFixture );
		EXPECT_EQ( Plat_GetTotalPhysicalMemoryMBForTesting( strPath.c_str() ), c.nTotalMB );
		EXPECT_EQ( Plat_GetFreePhysicalMemoryMBForTesting( strPath.c_str() ), c.nFreeMB );
	}

	// This machine: some memory, free memory never above the total.
	EXPECT_GT( Plat_GetTotalPhysicalMemoryMB(), 0u );
	EXPECT_LE( std::min< uint64_t >( Plat_GetFreePhysicalMemoryMB(), 131072 ), Plat_GetTotalPhysicalMemoryMB() );
}

TEST( PlatSystem, RandomBytes )
{
	unsigned char rgubUntouched[ 16 ];
	memset( rgubUntouched, 0x5A, sizeof( rgubUntouched ) );
	Plat_GetRandomBytes( rgubUntouched, 0 );
	for ( unsigned char ub : rgubUntouched )
		EXPECT_EQ( ub, 0x5A );

	// A buffer larger than one read of the device is filled to its end.
	std::vector< unsigned char > vecA( 1 << 20, 0 ), vecB( 1 << 20, 0 );
	Plat_GetRandomBytes( vecA.data(), vecA.size() );
	Plat_GetRandomBytes( vecB.data(), vecB.size() );
	EXPECT_NE( vecA, vecB );
	const std::vector< unsigned char > vecZero( 64, 0 );
	EXPECT_FALSE( std::equal( vecZero.begin(), vecZero.end(), vecA.end() - 64 ) ) << "tail left unfilled";
	const size_t cZero = std::count( vecA.begin(), vecA.end(), 0 );
	EXPECT_LT( cZero, vecA.size() / 128 ); // about 1/256 of random bytes are 0
}

TEST( PlatSystem, MachineFacts )
{
	utsname name;
	ASSERT_EQ( uname( &name ), 0 );
	const bool bExpected64 = strcmp( name.machine, "x86_64" ) == 0 || strcmp( name.machine, "aarch64" ) == 0;
	EXPECT_EQ( Plat_Is64BitOS(), bExpected64 );
	EXPECT_EQ( Plat_Is64BitOS(), bExpected64 );

	ASSERT_NE( Plat_GetLibcVersion(), nullptr );
	EXPECT_EQ( Plat_GetLibcVersion()[ 0 ], '2' );
	EXPECT_NE( strchr( Plat_GetApplicationId(), '.' ), nullptr );
}

TEST( PlatSystem, HostNames )
{
	char szHost[ 256 ];
	ASSERT_EQ( gethostname( szHost, sizeof( szHost ) ), 0 );
	const std::string strShort( szHost, strcspn( szHost, "." ) );
	EXPECT_EQ( std::string( Plat_GetShortHostName() ), strShort );
	EXPECT_EQ( Plat_GetShortHostName(), Plat_GetShortHostName() ) << "computed once, kept";

	// The first call may fail to resolve the name; the plain name stays and later calls answer it.
	char szFull[ 256 ];
	Plat_GetFullHostName( szFull, sizeof( szFull ) );
	ASSERT_TRUE( Plat_GetFullHostName( szFull, sizeof( szFull ) ) );
	EXPECT_GT( strlen( szFull ), 0u );

	char szCut[ 4 ];
	memset( szCut, '#', sizeof( szCut ) );
	ASSERT_TRUE( Plat_GetFullHostName( szCut, 3 ) );
	EXPECT_EQ( std::string( szCut ), std::string( szFull ).substr( 0, 2 ) );
	EXPECT_EQ( szCut[ 3 ], '#' );
}

TEST( PlatSystem, VirtualMemory )
{
	EXPECT_EQ( Plat_MemoryProtectionToPosix( 0xFF ), 7 );
	EXPECT_EQ( Plat_MemoryProtectionToPosix( 3 ), 3 );

	const size_t cubPage = static_cast< size_t >( sysconf( _SC_PAGESIZE ) );
	EXPECT_EQ( Plat_VirtualAlloc( nullptr, cubPage, 1, 3 ), nullptr ) << "reserve-only is not supported";
	EXPECT_EQ( Plat_VirtualAlloc( nullptr, 0, 0, 3 ), nullptr ) << "a failed mmap is null, not MAP_FAILED";

	char *pMem = static_cast< char * >( Plat_VirtualAlloc( nullptr, cubPage, 0, 3 | 8 ) );
	ASSERT_NE( pMem, nullptr );
	EXPECT_EQ( pMem[ 0 ], 0 ); // anonymous memory starts zeroed
	pMem[ cubPage - 1 ] = 'x';
	EXPECT_TRUE( Plat_VirtualProtect( pMem, cubPage, 1 ) );
	EXPECT_EQ( pMem[ cubPage - 1 ], 'x' );
	EXPECT_FALSE( Plat_VirtualFree( pMem, cubPage, 0 ) ) << "only mode 1 releases";
	EXPECT_TRUE( Plat_VirtualFree( pMem, cubPage, 1 ) );
}

// Entry 1 of a backtrace taken here is where this function returns to.
__attribute__( ( noinline ) ) static bool BacktraceStartsAtTheCaller()
{
	void *rgpFrames[ 4 ];
	const int nFrames = Plat_Backtrace( 4, rgpFrames );
	const bool bMatch = nFrames >= 2 && rgpFrames[ 1 ] == __builtin_return_address( 0 );
	__asm__ __volatile__( "" ); // no tail call, so the frame stays
	return bMatch;
}

TEST( PlatSystem, BacktraceAndStderr )
{
	EXPECT_TRUE( BacktraceStartsAtTheCaller() );
	void *rgpFrames[ 200 ];
	const int nAll = Plat_Backtrace( 200, rgpFrames );
	EXPECT_GT( nAll, 2 );
	EXPECT_LE( nAll, 128 );
	EXPECT_EQ( Plat_Backtrace( 2, rgpFrames ), 2 );
	EXPECT_EQ( Plat_Backtrace( 0, rgpFrames ), 0 );

	testing::internal::CaptureStderr();
	Plat_StderrPrintf( "%s=%d;", "n", 42 );
	Plat_StderrPuts( "done" );
	EXPECT_EQ( testing::internal::GetCapturedStderr(), "n=42;done" );
}
