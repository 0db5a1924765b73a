/*
 * Checks the free space query against scripted statvfs results, a fake disk-free program and, at
 * the end, the real df. The scripted function returns whatever the file-level variables hold, so
 * each test sets them before it calls the query. The fixture builds a temporary HOME with the fake
 * program in the place where the fallback looks, and the program's record of its argument shows
 * whether it ran and what path it got. Log capture then tells which branch was taken.
 */
#include "raro1/diskspace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raro1/testsupport/fakeprogram.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// The script for ScriptedStatvfs, shared by all tests, so each must set it anew with
// SetFakeStatvfs.
struct statvfs s_svFake;
int s_nFakeRet = 0;
int s_nFakeErrno = 0;

int ScriptedStatvfs( const char *, struct statvfs *pStat )
{
	*pStat = s_svFake;
	errno = s_nFakeErrno;
	return s_nFakeRet;
}

// Also resets the return value and errno to success; a test that wants a failure has to set those
// after this call.
void SetFakeStatvfs( unsigned long frsize, unsigned long bsize, unsigned long bavail, unsigned long blocks, unsigned long bfree )
{
	memset( &s_svFake, 0, sizeof( s_svFake ) );
	s_svFake.f_frsize = frsize;
	s_svFake.f_bsize = bsize;
	s_svFake.f_bavail = bavail;
	s_svFake.f_blocks = blocks;
	s_svFake.f_bfree = bfree;
	s_nFakeRet = 0;
	s_nFakeErrno = 0;
	SetStatvfsForTesting( ScriptedStatvfs );
}

// A temporary HOME holding the fake disk-free program where the fallback looks for it.
class DiskSpace : public ::testing::Test
{
protected:
	// The directories are made one level at a time because mkdir does not create parents.
	void SetUp() override
	{
		ASSERT_TRUE( m_home.IsValid() );
		ASSERT_EQ( 0, mkdir( m_home.Path( ".kestrel" ).c_str(), 0700 ) );
		ASSERT_EQ( 0, mkdir( m_home.Path( ".kestrel/root" ).c_str(), 0700 ) );
		ASSERT_EQ( 0, mkdir( m_home.Path( ".kestrel/root/linuxarm64" ).c_str(), 0700 ) );
		ASSERT_EQ( 0, mkdir( FakeDir().c_str(), 0700 ) );
		InstallDiskFree( 0700 );
	}
	// Puts the system's statvfs back, so the script does not reach later tests in the same
	// process.
	void TearDown() override { SetStatvfsForTesting( nullptr ); }

	std::string FakeDir() const { return m_home.Path( "fake" ); }
	std::string Program() const { return m_home.Path( ".kestrel/root/linuxarm64/disk-free" ); }
	void InstallDiskFree( mode_t mode )
	{
		ASSERT_TRUE( InstallFakeProgram( std::string( KESTREL_TESTDATA_DIR ) + "/storage/fake-disk-free.sh", Program(), mode ) );
	}
	void Reply( const std::string &text ) { WriteText( FakeDir() + "/disk-free-reply", text ); }

	// Must stay ahead of the environment members: they are initialised in declaration order and
	// take their values from this directory.
	CScratchDir m_home;
	CScopedEnv m_envHome{ "HOME", m_home.Dir().c_str() };
	CScopedEnv m_envFake{ "KESTREL_FAKE_DIR", m_home.Path( "fake" ).c_str() };
	CScopedEnv m_envExit{ "KESTREL_FAKE_EXIT", nullptr };
	// With DBG_STAT set from outside, the checks that expect no statvfs64 lines would fail.
	CScopedEnv m_envDebug{ "DBG_STAT", nullptr };
};

TEST_F( DiskSpace, StatvfsFigures )
{
	struct Case
	{
		const char *pszName;
		unsigned long frsize, bsize, bavail, blocks, bfree;
		bool bOk;
		int64_t available, total, free;
	};
	// The first row gives 4096 * 10 = 40960, so the block size of 1024 is ignored. In the overflow
	// row 4096 * 2^62 is 2^74, far beyond int64_t. The last two share a unit of 2^63: times 0
	// blocks it fits, times 1 it is one more than the largest int64_t.
	const Case cases[] = {
		{ "fragment size is the unit", 4096, 1024, 10, 100, 20, true, 40960, 409600, 81920 },
		{ "block size when no fragment size", 0, 512, 10, 100, 20, true, 5120, 51200, 10240 },
		{ "largest that fits", 1, 0, 0, 0x7fffffffffffffffUL, 0, true, 0, 0x7fffffffffffffffLL, 0 },
		{ "product overflows", 4096, 0, 1, 1UL << 62, 1, false, 0, 0, 0 },
		{ "huge unit, no blocks", 0x8000000000000000UL, 0, 0, 0, 0, true, 0, 0, 0 },
		{ "huge unit, one block", 0x8000000000000000UL, 0, 0, 1, 0, false, 0, 0, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		SetFakeStatvfs( c.frsize, c.bsize, c.bavail, c.blocks, c.bfree );
		CSpewCapture spew;
		// Starting from -1 shows that the zeros expected in the failing rows were written by the
		// call.
		int64_t available = -1, total = -1, free = -1;
		EXPECT_EQ( c.bOk, BGetFreeDiskSpace( "/some/path", &available, &total, &free ) );
		EXPECT_EQ( c.available, available );
		EXPECT_EQ( c.total, total );
		EXPECT_EQ( c.free, free );
		EXPECT_EQ( c.bOk ? 0 : 1, spew.Count( "Free disk space for /some/path would overflow" ) );
		EXPECT_EQ( 0, spew.Count( "statvfs64:" ) ); // not verbose without DBG_STAT
		EXPECT_FALSE( Exists( FakeDir() + "/disk-free-arg" ) ); // the fallback never ran
	}

	// Optional outputs may be null.
	SetFakeStatvfs( 4096, 0, 10, 100, 20 );
	// Only the two optional pointers are null here; the available figure must still arrive.
	int64_t available = 0;
	EXPECT_TRUE( BGetFreeDiskSpace( "/some/path", &available, nullptr, nullptr ) );
	EXPECT_EQ( 40960, available );
}

TEST_F( DiskSpace, NoUnitOrFailedStatvfsFallsBackToDiskFree )
{
	// Three different figures, so that two outputs swapped by mistake would show. Each is
	// multiplied by 1000000.
	Reply( "5\n7\n9\n" );
	struct Case { const char *pszName; int nRet; int nErrno; const char *pszAssertion; };
	const Case cases[] = {
		{ "both sizes 0", 0, 0, "statvfs64 reports success but zero free space" },
		{ "statvfs fails", -1, ENOENT, "statvfs64 failed for /data/dir, errno 2" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		SetFakeStatvfs( 0, 0, 10, 100, 20 );
		// Set after SetFakeStatvfs, which has just reset both to 0.
		s_nFakeRet = c.nRet;
		s_nFakeErrno = c.nErrno;
		CSpewCapture spew;
		int64_t available = 0, total = 0, free = 0;
		ASSERT_TRUE( BGetFreeDiskSpace( "/data/dir", &available, &total, &free ) );
		EXPECT_EQ( 5000000, available );
		EXPECT_EQ( 7000000, total );
		EXPECT_EQ( 9000000, free );
		EXPECT_EQ( 1, spew.Count( c.pszAssertion ) );
		EXPECT_EQ( "/data/dir", ReadText( FakeDir() + "/disk-free-arg" ) );
		// A size of 0 is itself a reason to show the figures.
		EXPECT_EQ( 1, spew.Count( "statvfs64: ret" ) );
		// Nobody set DBG_STAT: the zero sizes alone make the fallback log its figures.
		EXPECT_EQ( 1, spew.Count( "5 MB avail" ) );
	}
}

TEST_F( DiskSpace, DiskFreeFailures )
{
	struct Case { const char *pszName; const char *pszReply; const char *pszExit; mode_t mode; bool bRuns; const char *pszAssertion; };
	// A mode of 0 means that the program is removed. The rows with bRuns true start the program
	// and then reject its output or status; in the others it must not start at all.
	const Case cases[] = {
		{ "one of three numbers", "1\n", nullptr, 0700, true, "fscanf disk-free output failed" },
		{ "two of three numbers", "1\n2\n", nullptr, 0700, true, "fscanf disk-free output failed" },
		{ "not numbers", "a\nb\nc\n", nullptr, 0700, true, "fscanf disk-free output failed" },
		{ "negative figure", "1\n-2\n3\n", nullptr, 0700, true, "fscanf disk-free output failed" },
		{ "non-zero status", "1\n2\n3\n", "3", 0700, true, "disk-free command failed" },
		{ "group-writable program", "1\n2\n3\n", nullptr, 0770, false, "disk-free command failed" },
		{ "other-writable program", "1\n2\n3\n", nullptr, 0702, false, "disk-free command failed" },
		{ "missing program", "1\n2\n3\n", nullptr, 0, false, "disk-free command failed" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// A record left by the previous row would make a program that never ran look as if it had.
		unlink( ( FakeDir() + "/disk-free-arg" ).c_str() );
		if ( c.mode )
			InstallDiskFree( c.mode );
		else
			unlink( Program().c_str() );
		Reply( c.pszReply );
		CScopedEnv exitStatus( "KESTREL_FAKE_EXIT", c.pszExit );
		// Without a unit size the query has to take the fallback in every row.
		SetFakeStatvfs( 0, 0, 0, 0, 0 );
		CSpewCapture spew;
		int64_t available = -1, total = -1, free = -1;
		EXPECT_FALSE( BGetFreeDiskSpace( "/data", &available, &total, &free ) );
		// Numbers parsed before the failure stay in a local array, so a reply of 1 and 2 without a
		// third leaves 0 here, not 1000000.
		EXPECT_EQ( 0, available );
		EXPECT_EQ( 0, total );
		EXPECT_EQ( 0, free );
		EXPECT_EQ( 1, spew.Count( c.pszAssertion ) );
		EXPECT_EQ( c.bRuns, Exists( FakeDir() + "/disk-free-arg" ) );
	}
}

TEST_F( DiskSpace, PathReachesDiskFreeLiterally )
{
	Reply( "1\n2\n3\n" );
	SetFakeStatvfs( 0, 0, 0, 0, 0 );
	// Holds both kinds of quotes, a command substitution, backticks and a semicolon. Had a shell
	// read it, the touch would have created the file pwned.
	const std::string path = m_home.Dir() + "/it's \"$(touch " + FakeDir() + "/pwned)\" `id` ; x";
	CSpewCapture spew;
	int64_t available = 0;
	ASSERT_TRUE( BGetFreeDiskSpace( path.c_str(), &available, nullptr, nullptr ) );
	EXPECT_EQ( 1000000, available );
	// The recorded argument must equal the path byte for byte, with no quoting added or removed.
	EXPECT_EQ( path, ReadText( FakeDir() + "/disk-free-arg" ) );
	EXPECT_FALSE( Exists( FakeDir() + "/pwned" ) );
}

TEST_F( DiskSpace, DebugVariableShowsFigures )
{
	CScopedEnv debug( "DBG_STAT", "1" );
	// The sizes are not 0, so DBG_STAT is the only reason for the log lines checked next.
	SetFakeStatvfs( 4096, 1024, 10, 100, 20 );
	{
		CSpewCapture spew;
		int64_t available = 0;
		ASSERT_TRUE( BGetFreeDiskSpace( "/p", &available, nullptr, nullptr ) );
		EXPECT_EQ( 1, spew.Count( "statvfs64: ret 0 errno 0\n" ) );
		EXPECT_EQ( 1, spew.Count( "  f_frsize: 4096\n" ) );
		EXPECT_EQ( 1, spew.Count( "  f_bavail: 10\n" ) );
	}
	Reply( "11\n22\n33\n" );
	// Now the sizes are 0, which sends the query to the program and brings its command line and
	// three figures into the log.
	SetFakeStatvfs( 0, 0, 0, 0, 0 );
	CSpewCapture spew;
	int64_t available = 0;
	ASSERT_TRUE( BGetFreeDiskSpace( "/p", &available, nullptr, nullptr ) );
	EXPECT_EQ( 1, spew.Count( "Execute: " + Program() + " /p\n" ) );
	EXPECT_EQ( 1, spew.Count( "11 MB avail\n" ) );
	EXPECT_EQ( 1, spew.Count( "22 MB total space\n" ) );
	EXPECT_EQ( 1, spew.Count( "33 MB free space\n" ) );
}

TEST_F( DiskSpace, AgreesWithDfOnTheBuildDirectory )
{
	// -B1 makes df print bytes, the unit of the query, and tail drops its heading line.
	const std::string command = std::string( "df -B1 --output=avail,size,used '" ) + KESTREL_BINARY_DIR + "' | tail -n 1";
	constexpr long long k_cubSlack = 1 << 20;
	bool bAgreed = false;
	// Other builds and tests write to the same disk: df's reading is taken between two of ours and must
	// lie between them (within the slack), and a few tries give one where little moved in between.
	const auto Within = []( long long cub, int64_t cubBefore, int64_t cubAfter ) {
		// Space may shrink or grow between the two readings, so the bounds are sorted first and
		// then widened by 1 MiB on each side.
		return cub >= std::min( cubBefore, cubAfter ) - k_cubSlack && cub <= std::max( cubBefore, cubAfter ) + k_cubSlack;
	};
	for ( int nTry = 0; nTry < 5 && !bAgreed; ++nTry )
	{
		int64_t available = 0, total = 0, free = 0;
		ASSERT_TRUE( BGetFreeDiskSpace( KESTREL_BINARY_DIR, &available, &total, &free ) );
		FILE *pDf = popen( command.c_str(), "r" );
		ASSERT_NE( nullptr, pDf );
		long long dfAvail = 0, dfSize = 0, dfUsed = 0;
		const int nRead = fscanf( pDf, "%lld %lld %lld", &dfAvail, &dfSize, &dfUsed );
		pclose( pDf );
		// Fewer than three numbers means that df itself failed, which must not pass for a
		// disagreement about the figures.
		ASSERT_EQ( 3, nRead );
		int64_t availableAfter = 0, totalAfter = 0, freeAfter = 0;
		ASSERT_TRUE( BGetFreeDiskSpace( KESTREL_BINARY_DIR, &availableAfter, &totalAfter, &freeAfter ) );
		// df counts as used the total less all free blocks, so size minus used matches the free
		// figure rather than the available one, which can be smaller.
		bAgreed = Within( dfAvail, available, availableAfter ) && Within( dfSize, total, totalAfter )
				  && Within( dfSize - dfUsed, free, freeAfter );
	}
	// One agreeing try out of at most five is enough; a wrong unit or mixed-up figure would
	// normally fail them all.
	EXPECT_TRUE( bAgreed );
}

} // namespace
