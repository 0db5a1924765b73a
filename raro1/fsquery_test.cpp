/*
 * Exercises the mount, file-system kind, execution probe and temporary name queries against a
 * scratch directory, fixture trees and a replaced statfs. The fixture class clears the
 * process-wide platform root and statfs hook after each test, so an override can't leak into the
 * next one. Tests that need fixed answers install an override first and then call the query; the
 * others use the real system. Failure cases check the reported text as well as the result.
 */
#include "raro1/fsquery.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raro1/testsupport/fakeprogram.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlstring.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// FakeStatfs takes no context argument, so the type it should report is passed through this
// variable; set it before calling a query.
long s_nFakeType = 0;
// Succeeds for whatever path it gets, which lets the tests use "/x" without such a file existing.
int FakeStatfs( const char *, struct statfs *pStat )
{
	memset( pStat, 0, sizeof( *pStat ) );
	pStat->f_type = s_nFakeType;
	return 0;
}

class FsQuery : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE( m_dir.IsValid() ); }
	// Runs even when a test stops at a fatal assertion, so the overrides are cleared on that path
	// too.
	void TearDown() override
	{
		SetPlatformRootForTesting( nullptr );
		SetStatfsForTesting( nullptr );
	}
	CScratchDir m_dir;
};

std::string Fixture( const char *pszRoot )
{
	return std::string( KESTREL_TESTDATA_DIR ) + "/storage/" + pszRoot;
}

TEST_F( FsQuery, AvailableDrives )
{
	const std::string mounts = Fixture( "root-mounts" );
	SetPlatformRootForTesting( mounts.c_str() );
	char rgch[ 256 ];
	const uint32_t cubAll = GetAvailableDrives( rgch, sizeof( rgch ) );
	// Only devices that are paths; escapes in the table are decoded.
	const char k_rgchAll[] = "/a-very-long-mount-directory\0/b\0/with space";
	// The embedded terminators mirror the buffer layout: 29 + 3 + 12 = 44 bytes, where the
	// literal's own final terminator serves as that of the last directory.
	ASSERT_EQ( sizeof( k_rgchAll ), cubAll );
	EXPECT_EQ( 0, memcmp( k_rgchAll, rgch, cubAll ) );

	// Too small for the first directory but large enough for the second: only the second.
	memset( rgch, '#', sizeof( rgch ) );
	// The third entry is dropped as well: 3 bytes used plus 12 needed is 15, over the limit of 10.
	EXPECT_EQ( 3u, GetAvailableDrives( rgch, 10 ) );
	EXPECT_EQ( 0, memcmp( "/b\0", rgch, 3 ) );
	// The fill byte right after the result shows that nothing was written past the returned count.
	EXPECT_EQ( '#', rgch[ 3 ] );
	EXPECT_EQ( 0u, GetAvailableDrives( nullptr, 0 ) );

	const std::string mtab = Fixture( "root-mtab" ); // no /proc/mounts there
	SetPlatformRootForTesting( mtab.c_str() );
	// The count is 11: ten characters and the terminator.
	EXPECT_EQ( sizeof( "/from-mtab" ), GetAvailableDrives( rgch, sizeof( rgch ) ) );
	EXPECT_STREQ( "/from-mtab", rgch );

	// The scratch directory holds neither table, so both opens fail.
	SetPlatformRootForTesting( m_dir.Dir().c_str() );
	EXPECT_EQ( 0u, GetAvailableDrives( rgch, sizeof( rgch ) ) );
}

TEST_F( FsQuery, FileSystemKinds )
{
	// Each row gives a raw statfs type and the answer expected from both kind queries; the last
	// row must be refused by both.
	struct Case { long nType; bool bFat; bool bExtBtrfsBcachefs; };
	const Case cases[] = {
		{ 0x4d44, true, false },
		{ 0xef53, false, true },
		{ 0x9123683e, false, true },
		{ ( long )0xca451a4e, false, true },
		{ 0x01021994, false, false }, // tmpfs
	};
	SetStatfsForTesting( FakeStatfs );
	for ( const Case &c : cases )
	{
		// Names the type in a failure message, since the expectations are shared by the whole
		// loop.
		SCOPED_TRACE( c.nType );
		s_nFakeType = c.nType;
		EXPECT_EQ( c.bFat, BIsFATFileSystem( "/x" ) );
		EXPECT_EQ( c.bExtBtrfsBcachefs, BIsExt4BtrfsOrBcachefs( "/x" ) );
	}
	// The real statfs has to be back for the missing-path checks, because the fake would report
	// success for them.
	SetStatfsForTesting( nullptr );
	EXPECT_FALSE( BIsFATFileSystem( m_dir.Path( "missing" ).c_str() ) );
	EXPECT_FALSE( BIsExt4BtrfsOrBcachefs( m_dir.Path( "missing" ).c_str() ) );

	CSpewCapture spew;
	EXPECT_FALSE( BCheckFileSystemType() );
	EXPECT_EQ( 1, spew.Count( "Don't know how to check filesystem type on POSIX!" ) );
}

TEST_F( FsQuery, DevicesAndFileSystems )
{
	WriteText( m_dir.Path( "file" ), "x" );
	EXPECT_TRUE( BIsSameFilesystem( m_dir.Dir().c_str(), m_dir.Path( "file" ).c_str() ) );
	EXPECT_FALSE( BIsSameFilesystem( m_dir.Dir().c_str(), m_dir.Path( "missing" ).c_str() ) );
	struct stat stShm, stDir;
	// The unequal case can be checked only where the shared memory mount exists and lies on
	// another device than the scratch directory; elsewhere it is left out.
	if ( stat( "/dev/shm", &stShm ) == 0 && stat( m_dir.Dir().c_str(), &stDir ) == 0 && stShm.st_dev != stDir.st_dev )
	{
		EXPECT_FALSE( BIsSameFilesystem( m_dir.Dir().c_str(), "/dev/shm" ) );
	}

	// A fixture root whose /dev holds no device of this file system.
	ASSERT_EQ( 0, mkdir( m_dir.Path( "dev" ).c_str(), 0755 ) );
	// The name starts with "sd", so only the entry-type test in BIsFixedDisk keeps it from being
	// considered.
	ASSERT_EQ( 0, mkdir( m_dir.Path( "dev/sda" ).c_str(), 0755 ) ); // a directory, not a device node
	// A named copy keeps the text alive for as long as the stored root pointer is used.
	const std::string root = m_dir.Dir();
	SetPlatformRootForTesting( root.c_str() );
	EXPECT_FALSE( BIsFixedDisk( m_dir.Dir().c_str() ) );
	EXPECT_FALSE( BIsFixedDisk( m_dir.Path( "missing" ).c_str() ) );
	// The path itself is valid here, so the empty result comes from both device lookups finding no
	// name, not from the argument check.
	EXPECT_STREQ( "", GetFileSystemStableId( m_dir.Dir().c_str() ).Get() );

	const std::string file = m_dir.Path( "file" );
	// One path exists but isn't a directory and the other doesn't exist; both must end in the same
	// error branch.
	for ( const std::string &path : { file, m_dir.Path( "missing" ) } )
	{
		SCOPED_TRACE( path );
		CSpewCapture spew;
		EXPECT_STREQ( "", GetFileSystemStableId( path.c_str() ).Get() );
		EXPECT_EQ( 1, spew.Count( "GetFileSystemStableId requires a valid path: " + path + "\n" ) );
		EXPECT_EQ( 2, spew.Count( "GetFileSystemStableId requires a valid path" ) ); // the assertion too
	}
}

TEST_F( FsQuery, ExecutionProbe )
{
	// Needs a scratch directory on a file system that allows execution.
	EXPECT_TRUE( BFilesystemAllowsExecution( m_dir.Dir().c_str() ) );
	EXPECT_EQ( 0, CountEntries( m_dir.Dir() ) ); // the probe is gone

	// A link planted at the probe name is neither followed nor removed.
	WriteText( m_dir.Path( "victim" ), "keep" );
	ASSERT_EQ( 0, chmod( m_dir.Path( "victim" ).c_str(), 0600 ) );
	// The link takes the fixed name, while the probe puts eight hex digits before ".sh", so the
	// two names differ.
	ASSERT_EQ( 0, symlink( m_dir.Path( "victim" ).c_str(), m_dir.Path( ".kestrel_exec_test.sh" ).c_str() ) );
	EXPECT_TRUE( BFilesystemAllowsExecution( m_dir.Dir().c_str() ) );
	EXPECT_EQ( "keep", ReadText( m_dir.Path( "victim" ) ) );
	struct stat st;
	ASSERT_EQ( 0, stat( m_dir.Path( "victim" ).c_str(), &st ) );
	// Had the link been followed, the probe's fchmod would have left 0700 here.
	EXPECT_EQ( 0600u, st.st_mode & 0777 );
	// The two entries are the victim and the link, so the probe removed its own file and nothing
	// else.
	EXPECT_EQ( 2, CountEntries( m_dir.Dir() ) );

	testing::internal::CaptureStderr();
	EXPECT_FALSE( BFilesystemAllowsExecution( m_dir.Path( "missing" ).c_str() ) );
	// Only the start of the message is matched, because the probe's random name follows the
	// folder.
	EXPECT_NE( std::string::npos, testing::internal::GetCapturedStderr().find( "Couldn't write " + m_dir.Path( "missing" ) ) );
}

// A backslash is a byte of a folder's name: the probe goes into that folder, never into the one at the
// path with '/' in its place.
TEST_F( FsQuery, ExecutionProbeOfAFolderWhoseNameHoldsABackslash )
{
	ASSERT_EQ( 0, mkdir( m_dir.Path( "a\\b" ).c_str(), 0755 ) );
	EXPECT_TRUE( BFilesystemAllowsExecution( m_dir.Path( "a\\b" ).c_str() ) );
	EXPECT_EQ( 0, CountEntries( m_dir.Path( "a\\b" ) ) );

	// Only the folder at the slashed path is there: the named folder is missing, and nothing is written.
	ASSERT_EQ( 0, rmdir( m_dir.Path( "a\\b" ).c_str() ) );
	ASSERT_EQ( 0, mkdir( m_dir.Path( "c" ).c_str(), 0755 ) );
	ASSERT_EQ( 0, mkdir( m_dir.Path( "c/d" ).c_str(), 0755 ) );
	testing::internal::CaptureStderr();
	EXPECT_FALSE( BFilesystemAllowsExecution( m_dir.Path( "c\\d" ).c_str() ) );
	// The message must show the folder as it was passed, with its backslash.
	EXPECT_NE( std::string::npos, testing::internal::GetCapturedStderr().find( "Couldn't write " + m_dir.Path( "c\\d" ) ) );
	EXPECT_EQ( 0, CountEntries( m_dir.Path( "c/d" ) ) );
}

TEST_F( FsQuery, TempNames )
{
	CUtlString dir;
	{
		// The inner block ends this override before the next one sets the same variable.
		CScopedEnv tmp( "TMPDIR", nullptr );
		EXPECT_TRUE( GetTempDirectory( dir ) );
		EXPECT_STREQ( "/tmp", dir.Get() );
	}
	CScopedEnv tmp( "TMPDIR", m_dir.Dir().c_str() );
	EXPECT_TRUE( GetTempDirectory( dir ) );
	EXPECT_EQ( m_dir.Dir(), dir.Get() );

	CUtlString first, second;
	ASSERT_TRUE( BMakeTempFileName( first ) );
	ASSERT_TRUE( BMakeTempFileName( second ) );
	// The first file is still on disk when the second name is made, so the names can't coincide.
	EXPECT_NE( first, second );
	for ( const CUtlString *pName : { &first, &second } )
	{
		const std::string name = pName->Get();
		SCOPED_TRACE( name );
		EXPECT_EQ( 0u, name.find( m_dir.Path( "kestrel" ) ) );
		// Six characters replace the X placeholders after "kestrel".
		EXPECT_EQ( m_dir.Path( "kestrel" ).size() + 6, name.size() );
		struct stat st;
		ASSERT_EQ( 0, lstat( name.c_str(), &st ) ); // the name is taken: the file exists
		EXPECT_TRUE( S_ISREG( st.st_mode ) );
		// mkostemp creates its file readable and writable by the owner alone.
		EXPECT_EQ( 0600u, st.st_mode & 0777 );
	}

	// The directory name is taken as given, so the failure comes from creating the file.
	CScopedEnv missing( "TMPDIR", m_dir.Path( "missing" ).c_str() );
	EXPECT_FALSE( BMakeTempFileName( first ) );
	EXPECT_STREQ( "a/b c", PathToUtlString( "a/b c" ).Get() );
}

} // namespace
