#include "raro1/dirtree.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <linux/fs.h>
#include <optional>
#include <regex>
#include <string>
#include <vector>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raro1/dirwalk_internal.h"
#include "raro1/fileio_save.h"
#include "raro1/filereplace.h"
#include "raro1/symlink.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/inodeflag.h"
#include "raro1/testsupport/privatetmpfs.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/skippedcases.h"
#include "raro1/utlstring.h"

namespace
{
void MakeDirs( const std::string &path )
{
	for ( size_t i = 1; i <= path.size(); ++i )
		if ( i == path.size() || path[ i ] == '/' )
			mkdir( path.substr( 0, i ).c_str(), 0755 );
}

// The regular files below the directory, relative to it and with their bytes, sorted; "none" when
// there are none.
std::string FilesBelow( const std::string &strDir )
{
	std::vector< std::string > files;
	std::error_code ec;
	for ( auto it = std::filesystem::recursive_directory_iterator( strDir, ec ); !ec && it != std::filesystem::recursive_directory_iterator(); it.increment( ec ) )
		if ( it->is_regular_file() )
			files.push_back( it->path().string().substr( strDir.size() + 1 ) + "=" + ReadText( it->path().string() ) );
	std::sort( files.begin(), files.end() );
	std::string strFiles;
	for ( const std::string &strFile : files )
		strFiles += ( strFiles.empty() ? "" : " " ) + strFile;
	return strFiles.empty() ? std::string( "none" ) : strFiles;
}

// The text with the random number of each temporary name beside an entry ("tree.123.tmp") shown as
// "<n>", so that a report can be compared.
std::string WithTemporariesShown( const std::string &strText )
{
	static const std::regex k_reTemporary( "([^ /]+)\\.[0-9]+\\.tmp" );
	return std::regex_replace( strText, k_reTemporary, "$1.<n>.tmp" );
}

// Binds the directory over itself read-only, in the calling child's own mount namespace (see
// MountPrivateTmpfs), so that nothing below it can be removed; empty, or why it could not.
std::string BindReadOnly( const std::string &strDir )
{
	if ( mount( strDir.c_str(), strDir.c_str(), nullptr, MS_BIND, nullptr ) != 0 ||
		 mount( nullptr, strDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr ) != 0 )
		return std::string( "no read-only bind mount: " ) + strerror( errno );
	return "";
}

class DirTree : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE( m_dir.IsValid() ); }
	void TearDown() override { SetDirTreeWalkHookForTesting( nullptr ); }
	std::string Path( const std::string &name ) const { return m_dir.Path( name ); }
	CScratchDir m_dir;
};

// The swap a hostile process could make: once the walk has seen "sub" as a directory, it becomes a
// link to the outside directory.
std::string s_strSwapOutside;
void SwapSubdirectoryForLink( const char *pszDirPath, const char *pszName )
{
	if ( strcmp( pszName, "sub" ) != 0 )
		return;
	const std::string entry = std::string( pszDirPath ) + "/" + pszName;
	if ( rename( entry.c_str(), ( entry + ".moved" ).c_str() ) == 0 )
		symlink( s_strSwapOutside.c_str(), entry.c_str() );
}

TEST_F( DirTree, RemoveNeverReachesThroughLinks )
{
	MakeDirs( Path( "outside/deep" ) );
	WriteText( Path( "outside/keep.txt" ), "keep" );
	MakeDirs( Path( "tree/a/b" ) );
	WriteText( Path( "tree/a/b/f.txt" ), "x" );
	ASSERT_EQ( 0, symlink( Path( "outside" ).c_str(), Path( "tree/a/to-outside" ).c_str() ) );
	ASSERT_EQ( 0, symlink( Path( "outside/keep.txt" ).c_str(), Path( "tree/file-link" ).c_str() ) );

	EXPECT_TRUE( BRemoveDirectoryRecursive( Path( "tree" ).c_str() ) );
	EXPECT_FALSE( Exists( Path( "tree" ) ) );
	EXPECT_EQ( "keep", ReadText( Path( "outside/keep.txt" ) ) );
	EXPECT_TRUE( Exists( Path( "outside/deep" ) ) );

	// A root that is itself a link: refused, link and target left as they were.
	ASSERT_EQ( 0, symlink( Path( "outside" ).c_str(), Path( "root-link" ).c_str() ) );
	EXPECT_FALSE( BRemoveDirectoryRecursive( Path( "root-link" ).c_str() ) );
	EXPECT_TRUE( IsLink( Path( "root-link" ) ) );
	EXPECT_EQ( "keep", ReadText( Path( "outside/keep.txt" ) ) );

	EXPECT_FALSE( BRemoveDirectoryRecursive( Path( "missing" ).c_str() ) );
}

TEST_F( DirTree, RemoveSurvivesDirectorySwappedForLinkMidWalk )
{
	MakeDirs( Path( "outside" ) );
	WriteText( Path( "outside/keep.txt" ), "keep" );
	MakeDirs( Path( "tree/sub" ) );
	WriteText( Path( "tree/sub/f.txt" ), "x" );
	s_strSwapOutside = Path( "outside" );
	SetDirTreeWalkHookForTesting( SwapSubdirectoryForLink );

	BRemoveDirectoryRecursive( Path( "tree" ).c_str() );
	EXPECT_EQ( "keep", ReadText( Path( "outside/keep.txt" ) ) );
	EXPECT_FALSE( Exists( Path( "tree/sub" ) ) ); // the planted link itself was removed
}

TEST_F( DirTree, DeleteFileOrDirectory )
{
	MakeDirs( Path( "dir/sub" ) );
	WriteText( Path( "dir/sub/f" ), "x" );
	WriteText( Path( "file" ), "x" );
	WriteText( Path( "target" ), "t" );
	ASSERT_EQ( 0, chmod( Path( "target" ).c_str(), 0444 ) );
	ASSERT_EQ( 0, symlink( Path( "target" ).c_str(), Path( "link" ).c_str() ) );

	for ( const char *pszName : { "missing", "file", "dir", "link" } )
	{
		SCOPED_TRACE( pszName );
		EXPECT_TRUE( BDeleteFileOrDirectory( Path( pszName ).c_str() ) );
		EXPECT_FALSE( Exists( Path( pszName ) ) );
	}
	// Deleting the link neither touched the target nor made it writable.
	struct stat st;
	ASSERT_EQ( 0, stat( Path( "target" ).c_str(), &st ) );
	EXPECT_EQ( 0444u, st.st_mode & 0777 );
}

TEST_F( DirTree, CopyKeepsOrReplacesExistingFiles )
{
	MakeDirs( Path( "src/sub" ) );
	WriteText( Path( "src/keep.txt" ), "new" );
	WriteText( Path( "src/new.txt" ), "fresh" );
	WriteText( Path( "src/sub/deep.txt" ), "deep" );
	ASSERT_EQ( 0, chmod( Path( "src/new.txt" ).c_str(), 0640 ) );
	const timespec times[ 2 ] = { { 1000000000, 0 }, { 1000000000, 0 } };
	ASSERT_EQ( 0, utimensat( AT_FDCWD, Path( "src/new.txt" ).c_str(), times, 0 ) );
	ASSERT_EQ( 0, symlink( "keep.txt", Path( "src/rel-link" ).c_str() ) );
	ASSERT_EQ( 0, symlink( "/nowhere/at/all", Path( "src/dangling" ).c_str() ) );
	MakeDirs( Path( "dst" ) );
	WriteText( Path( "dst/keep.txt" ), "old" );

	ASSERT_TRUE( BCopyDirectoryRecursive( Path( "src" ).c_str(), Path( "dst" ).c_str(), false ) );
	EXPECT_EQ( "old", ReadText( Path( "dst/keep.txt" ) ) );
	EXPECT_EQ( "fresh", ReadText( Path( "dst/new.txt" ) ) );
	EXPECT_EQ( "deep", ReadText( Path( "dst/sub/deep.txt" ) ) );
	EXPECT_EQ( "keep.txt", LinkText( Path( "dst/rel-link" ) ) );
	EXPECT_EQ( "/nowhere/at/all", LinkText( Path( "dst/dangling" ) ) );
	struct stat st;
	ASSERT_EQ( 0, stat( Path( "dst/new.txt" ).c_str(), &st ) );
	EXPECT_EQ( 0640u, st.st_mode & 0777 );
	EXPECT_EQ( 1000000000, st.st_mtime );

	ASSERT_TRUE( BCopyDirectoryRecursive( Path( "src" ).c_str(), Path( "dst" ).c_str(), true ) );
	EXPECT_EQ( "new", ReadText( Path( "dst/keep.txt" ) ) );
	EXPECT_EQ( "keep.txt", LinkText( Path( "dst/rel-link" ) ) );

	// A destination that does not exist yet is created, parents included.
	ASSERT_TRUE( BCopyDirectoryRecursive( Path( "src" ).c_str(), Path( "a/b/c" ).c_str(), false ) );
	EXPECT_EQ( "deep", ReadText( Path( "a/b/c/sub/deep.txt" ) ) );
}

TEST_F( DirTree, CopyNeverWritesThroughOrHangsOnSpecialEntries )
{
	MakeDirs( Path( "src/sub" ) );
	WriteText( Path( "src/sub/f.txt" ), "payload" );
	MakeDirs( Path( "outside" ) );
	MakeDirs( Path( "dst" ) );
	// A link planted where the copy wants a directory: the copy fails instead of filling the outside.
	ASSERT_EQ( 0, symlink( Path( "outside" ).c_str(), Path( "dst/sub" ).c_str() ) );
	EXPECT_FALSE( BCopyDirectoryRecursive( Path( "src" ).c_str(), Path( "dst" ).c_str(), true ) );
	EXPECT_FALSE( Exists( Path( "outside/f.txt" ) ) );

	// A FIFO in the source fails the copy at once instead of blocking on its open.
	MakeDirs( Path( "fifo-src" ) );
	ASSERT_EQ( 0, mkfifo( Path( "fifo-src/pipe" ).c_str(), 0600 ) );
	EXPECT_FALSE( BCopyDirectoryRecursive( Path( "fifo-src" ).c_str(), Path( "fifo-dst" ).c_str(), true ) );
	EXPECT_FALSE( Exists( Path( "fifo-dst/pipe" ) ) );
}

TEST_F( DirTree, CopySymlinkRefusesOversizedOrGrownText )
{
	// A link text cannot exceed a page on Linux, so the limit is shown with the lstat size a larger
	// link would report.
	ASSERT_EQ( 0, symlink( "target-text", Path( "link" ).c_str() ) );
	struct stat st;
	ASSERT_EQ( 0, lstat( Path( "link" ).c_str(), &st ) );
	int fd = open( m_dir.Dir().c_str(), O_RDONLY | O_DIRECTORY );
	ASSERT_GE( fd, 0 );

	struct Case { const char *pszName; off_t cubReported; bool bOk; };
	const Case cases[] = {
		{ "exact size", st.st_size, true },
		{ "at the limit", 1048576, true },
		{ "above 1 MiB", 1048577, false },
		{ "text longer than reported", st.st_size - 1, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		struct stat stReported = st;
		stReported.st_size = c.cubReported;
		unlink( Path( "copy" ).c_str() );
		EXPECT_EQ( c.bOk, DirWalkInternal::CopySymlinkAt( fd, "link", stReported, fd, "copy" ) );
		EXPECT_EQ( c.bOk, LinkText( Path( "copy" ) ) == "target-text" );
	}
	close( fd );
}

TEST_F( DirTree, MoveContentsMergesAndSkipsExisting )
{
	MakeDirs( Path( "src/sub" ) );
	WriteText( Path( "src/a.txt" ), "a" );
	WriteText( Path( "src/same.txt" ), "src" );
	WriteText( Path( "src/sub/b.txt" ), "b" );
	ASSERT_EQ( 0, symlink( "a.txt", Path( "src/link" ).c_str() ) );
	MakeDirs( Path( "dst" ) );
	WriteText( Path( "dst/same.txt" ), "dst" );

	ASSERT_TRUE( BMoveDirectoryContents( Path( "src" ).c_str(), Path( "dst" ).c_str() ) );
	EXPECT_EQ( "a", ReadText( Path( "dst/a.txt" ) ) );
	EXPECT_EQ( "b", ReadText( Path( "dst/sub/b.txt" ) ) );
	EXPECT_EQ( "a.txt", LinkText( Path( "dst/link" ) ) );
	EXPECT_EQ( "dst", ReadText( Path( "dst/same.txt" ) ) );
	EXPECT_EQ( "src", ReadText( Path( "src/same.txt" ) ) ); // skipped, so it stays
	EXPECT_TRUE( Exists( Path( "src/sub" ) ) );             // emptied source directories remain
	EXPECT_FALSE( Exists( Path( "src/sub/b.txt" ) ) );
}

TEST_F( DirTree, MoveDirectory )
{
	MakeDirs( Path( "src/sub" ) );
	WriteText( Path( "src/sub/f" ), "f" );
	ASSERT_TRUE( BMoveDirectory( Path( "src" ).c_str(), Path( "dst" ).c_str() ) );
	EXPECT_EQ( "f", ReadText( Path( "dst/sub/f" ) ) );
	EXPECT_FALSE( Exists( Path( "src" ) ) );
	EXPECT_FALSE( BMoveDirectory( Path( "missing" ).c_str(), Path( "elsewhere" ).c_str() ) );

	// Onto a tree that is there already (the rename fails, the copy takes over): the moved tree
	// replaces it whole.
	MakeDirs( Path( "next/sub" ) );
	WriteText( Path( "next/sub/g" ), "g" );
	ASSERT_TRUE( BMoveDirectory( Path( "next" ).c_str(), Path( "dst" ).c_str() ) );
	EXPECT_EQ( "g", ReadText( Path( "dst/sub/g" ) ) );
	EXPECT_FALSE( Exists( Path( "dst/sub/f" ) ) );
	EXPECT_FALSE( Exists( Path( "next" ) ) );

	// Into folders still to be made on the same file system: renamed once they are there, not
	// copied (a copy could fail on a disk with room only for one tree, and splits hard links).
	MakeDirs( Path( "third" ) );
	WriteText( Path( "third/h" ), "h" );
	struct stat stBefore, stAfter;
	ASSERT_EQ( 0, stat( Path( "third/h" ).c_str(), &stBefore ) );
	ASSERT_TRUE( BMoveDirectory( Path( "third" ).c_str(), Path( "new/parents/third" ).c_str() ) );
	ASSERT_EQ( 0, stat( Path( "new/parents/third/h" ).c_str(), &stAfter ) );
	EXPECT_EQ( stBefore.st_ino, stAfter.st_ino );
	EXPECT_FALSE( Exists( Path( "third" ) ) );
}

// A move that cannot complete leaves the tree at the destination as it was.
TEST_F( DirTree, FailedMoveDirectoryKeepsTheDestination )
{
	struct Case
	{
		const char *pszName;
		bool bSourceExists;
		bool bUncopyable; // a FIFO in the source, which the copy refuses
	};
	const Case cases[] = {
		{ "source missing", false, false },
		{ "copy failing midway", true, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		MakeDirs( Path( "dst/sub" ) );
		WriteText( Path( "dst/sub/old" ), "old" );
		if ( c.bSourceExists )
		{
			MakeDirs( Path( "src" ) );
			WriteText( Path( "src/a.txt" ), "a" );
		}
		if ( c.bUncopyable )
		{
				ASSERT_EQ( 0, mkfifo( Path( "src/pipe" ).c_str(), 0600 ) );
		}

		EXPECT_FALSE( BMoveDirectory( Path( "src" ).c_str(), Path( "dst" ).c_str() ) );
		EXPECT_EQ( "old", ReadText( Path( "dst/sub/old" ) ) );
		EXPECT_FALSE( Exists( Path( "dst/a.txt" ) ) );
		EXPECT_EQ( c.bSourceExists, Exists( Path( "src/a.txt" ) ) );
		BRemoveDirectoryRecursive( Path( "src" ).c_str() );
		// Nothing but the destination is left beside it.
		CUtlVector< CUtlString > vecNames;
		int fd = open( m_dir.Dir().c_str(), O_RDONLY | O_DIRECTORY );
		ASSERT_TRUE( DirWalkInternal::ListNames( fd, vecNames ) );
		close( fd );
		ASSERT_EQ( vecNames.Count(), 1 );
		EXPECT_STREQ( vecNames[ 0 ].Get(), "dst" );
	}
}

// Across file systems the move copies; a destination named with a trailing slash is still replaced as
// a whole, and the copy is built beside it, never inside it; a source named so is set aside and
// removed whole, its temporary name made beside it.
TEST( MoveDirectory, AcrossFileSystemsWithTrailingSlash )
{
	struct Case
	{
		const char *pszName;
		const char *pszSrc;
		const char *pszDst;
		bool bDstExists;
	};
	const Case cases[] = {
		{ "missing destination", "src", "dst/", false },
		{ "existing destination", "src", "dst/", true },
		{ "missing destination, doubled slash", "src", "dst//", false },
		{ "existing destination, doubled slash", "src", "dst//", true },
		{ "no slash", "src", "dst", true },
		{ "source with a slash", "src/", "dst", true },
		{ "source with a doubled slash", "src//", "dst", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScratchDir shm( "/dev/shm" );
		CScratchDir disk;
		ASSERT_TRUE( shm.IsValid() && disk.IsValid() );
		if ( DeviceOf( shm.Dir() ) == DeviceOf( disk.Dir() ) )
			GTEST_SKIP() << "needs /dev/shm on a file system of its own";
		MakeDirs( shm.Path( "src/sub" ) );
		WriteText( shm.Path( "src/sub/f" ), "f" );
		if ( c.bDstExists )
		{
			MakeDirs( disk.Path( "dst/old" ) );
			WriteText( disk.Path( "dst/old/g" ), "g" );
		}

		EXPECT_TRUE( BMoveDirectory( shm.Path( c.pszSrc ).c_str(), disk.Path( c.pszDst ).c_str() ) );
		EXPECT_EQ( "f", ReadText( disk.Path( "dst/sub/f" ) ) );
		EXPECT_EQ( 1, CountEntries( disk.Path( "dst" ) ) ) << PathsBelow( disk.Dir() );
		EXPECT_EQ( 1, CountEntries( disk.Dir() ) ) << PathsBelow( disk.Dir() );
		EXPECT_EQ( 0, CountEntries( shm.Dir() ) ) << PathsBelow( shm.Dir() );
	}
}

// A tree moved across file systems loses its source only once its copy would survive a crash: when a
// directory sync fails, BMoveDirectory answers false and keeps the source, and BMoveDirectoryContents
// stops with the source of the entry it was moving still there, moving nothing into a directory it
// made whose name did not reach the disk. Between two private tmpfs mounts.
TEST( MoveDirectory, AcrossFileSystemsTheSourceGoesOnlyOnceItsCopyIsDurable )
{
	struct Case
	{
		const char *pszName;
		bool bContents;         // BMoveDirectoryContents, else BMoveDirectory
		bool bWithTopFile;      // the tree holds f besides sub/g
		bool bDestinationThere; // an empty tree at the destination, for BMoveDirectoryContents
		int nErrno;             // of every directory sync; 0: none
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "BMoveDirectory", false, true, false, 0, "true; source: none; destination: tree/f=f tree/sub/g=g" },
		{ "BMoveDirectory, directory sync: EIO", false, true, false, EIO, "false; source: tree/f=f tree/sub/g=g; destination: none" },
		{ "BMoveDirectoryContents", true, true, false, 0, "true; source: none; destination: tree/f=f tree/sub/g=g" },
		{ "BMoveDirectoryContents, directory sync: EIO", true, true, true, EIO, "false; source: tree/f=f tree/sub/g=g; destination: tree/f=f" },
		{ "BMoveDirectoryContents into a new directory, directory sync: EIO", true, false, false, EIO, "false; source: tree/sub/g=g; destination: none" },
	};
	CSkippedCases skipped;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScratchDir scratch;
		ASSERT_TRUE( scratch.IsValid() );
		const std::string strFrom = scratch.Path( "a" ), strTo = scratch.Path( "b" );
		const std::string strReport = ReportFromChild( [ & ]() -> std::string {
			if ( const std::string strWhy = MakeTwoPrivateTmpfs( strFrom, strTo, "size=1m" ); !strWhy.empty() )
				return strWhy;
			MakeDirs( strFrom + "/tree/sub" );
			WriteText( strFrom + "/tree/sub/g", "g" );
			if ( c.bWithTopFile )
				WriteText( strFrom + "/tree/f", "f" );
			if ( c.bDestinationThere )
				MakeDirs( strTo + "/tree" );
			bool bAnswer;
			{
				CReplacementFault failing( EFileReplacementStep::DirectorySync, c.nErrno );
				const std::string strSrc = strFrom + "/tree", strDst = strTo + "/tree";
				bAnswer = c.bContents ? BMoveDirectoryContents( strSrc.c_str(), strDst.c_str() ) : BMoveDirectory( strSrc.c_str(), strDst.c_str() );
			}
			return std::string( bAnswer ? "true" : "false" ) + "; source: " + FilesBelow( strFrom ) + "; destination: " + FilesBelow( strTo );
		} );
		if ( !skipped.BAddIfSkipped( c.pszName, strReport ) )
		{
			EXPECT_EQ( c.pszExpected, strReport );
		}
	}
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// How a case of the removal test keeps part of a tree from going.
enum class EBlock
{
	None,
	ReadOnlyMount,          // pszBlocked bound read-only over itself
	OtherUsersFolder,       // pszBlocked stays root's (0755); the move runs as uid 1000, whose is all the rest
	OtherUsersClosedFolder, // the same with the folder 0700: uid 1000 cannot even list it
	OtherUsersEmptyClosedFolder, // the same, emptied first: uid 1000 may remove it, without opening it
	ImmutableFile,          // pszBlocked carries the immutable flag
	UncopyableSource,       // a FIFO in the source, which the copy refuses
};

// "EPERM" for EPERM; the number where the name is unknown.
std::string ErrnoName( int nErr )
{
	const char *pszName = strerrorname_np( nErr );
	return pszName ? pszName : std::to_string( nErr );
}

// Makes everything below strDir, strDir included, the user's, except strKept and what lies below it.
bool BGiveTreeTo( const std::string &strDir, uid_t uid, gid_t gid, const std::string &strKept )
{
	if ( lchown( strDir.c_str(), uid, gid ) != 0 )
		return false;
	std::error_code ec;
	for ( auto it = std::filesystem::recursive_directory_iterator( strDir, ec ); !ec && it != std::filesystem::recursive_directory_iterator(); it.increment( ec ) )
	{
		const std::string strPath = it->path().string();
		if ( strPath.rfind( strKept, 0 ) != 0 && lchown( strPath.c_str(), uid, gid ) != 0 )
			return false;
	}
	return !ec;
}

// A move across file systems that fails tells its own cause, not what an earlier step left in errno
// (the EXDEV of the rename, an ENOENT of a look-up).
TEST( MoveDirectory, AcrossFileSystemsAFailedMoveTellsItsCause )
{
	struct Case
	{
		const char *pszName;
		const char *pszSrc;
		const char *pszDst;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "destination is a file", "src", "file", "false, ENOTDIR" },
		{ "destination is a link to a folder", "src", "link", "false, ENOTDIR" },
		{ "source is a file", "file", "dst", "false, ENOTDIR" },
		{ "source is missing", "missing", "dst", "false, ENOENT" },
		{ "a FIFO in the source", "fifo-src", "dst", "false, EOPNOTSUPP" },
	};
	CScratchDir shm( "/dev/shm" );
	CScratchDir disk;
	ASSERT_TRUE( shm.IsValid() && disk.IsValid() );
	if ( DeviceOf( shm.Dir() ) == DeviceOf( disk.Dir() ) )
		GTEST_SKIP() << "needs /dev/shm on a file system of its own";
	MakeDirs( shm.Path( "src/sub" ) );
	WriteText( shm.Path( "src/sub/f" ), "f" );
	WriteText( shm.Path( "file" ), "x" );
	MakeDirs( shm.Path( "fifo-src" ) );
	ASSERT_EQ( 0, mkfifo( shm.Path( "fifo-src/pipe" ).c_str(), 0600 ) );
	WriteText( disk.Path( "file" ), "x" );
	MakeDirs( disk.Path( "folder" ) );
	ASSERT_EQ( 0, symlink( disk.Path( "folder" ).c_str(), disk.Path( "link" ).c_str() ) );
	const std::string strBefore = PathsBelow( shm.Dir() ) + PathsBelow( disk.Dir() );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		errno = 0;
		const bool bAnswer = BMoveDirectory( shm.Path( c.pszSrc ).c_str(), disk.Path( c.pszDst ).c_str() );
		EXPECT_EQ( c.pszExpected, std::string( bAnswer ? "true" : "false, " + ErrnoName( errno ) ) );
		EXPECT_EQ( strBefore, PathsBelow( shm.Dir() ) + PathsBelow( disk.Dir() ) );
	}
}

// A tree moved across file systems answers true only once its source is gone and the old tree it
// replaced too, and it leaves no temporary beside the destination. A source that cannot be removed
// whole (part of it lies on a read-only mount) answers false, its copy whole at the destination and
// what could not be removed still there under the source's temporary name. Once the new tree stands at
// the destination and its name was synced it stays there: what cannot be removed of the old tree (on a
// read-only mount, another user's folder, an immutable file) stays beside it under its temporary name,
// the source stays whole, and the answer is false with the cause of the entry that stayed, not the
// ENOTEMPTY of the folders above it. An empty folder that cannot be opened is still removed where its
// parent allows it. A copy that fails leaves the old tree as it was. Between two private tmpfs mounts.
TEST( MoveDirectory, AcrossFileSystemsARemovalThatFailsAnswersFalse )
{
	struct Case
	{
		const char *pszName;
		EBlock eBlock;
		const char *pszBlocked; // below the scratch directory
		bool bWithCause;        // the report tells a false answer's errno
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "both removable", EBlock::None, nullptr, false, "true; source: none; destination: tree/f=f tree/sub/g=g; beside it: tree" },
		{ "source cannot be removed", EBlock::ReadOnlyMount, "a/tree/sub", true,
		  "false, EROFS; source: tree.<n>.tmp/sub/g=g; destination: tree/f=f tree/sub/g=g; beside it: tree" },
		{ "old destination on a read-only mount", EBlock::ReadOnlyMount, "b/tree/keep", true,
		  "false, EROFS; source: tree/f=f tree/sub/g=g; destination: tree.<n>.tmp/keep/k=k tree/f=f tree/sub/g=g; beside it: tree tree.<n>.tmp" },
		{ "old destination holds root's folder, moved by uid 1000", EBlock::OtherUsersFolder, "b/tree/keep", true,
		  "false, EACCES; source: tree/f=f tree/sub/g=g; destination: tree.<n>.tmp/keep/k=k tree/f=f tree/sub/g=g; beside it: tree tree.<n>.tmp" },
		{ "old destination holds root's closed folder, moved by uid 1000", EBlock::OtherUsersClosedFolder, "b/tree/keep", true,
		  "false, EACCES; source: tree/f=f tree/sub/g=g; destination: tree.<n>.tmp/keep/k=k tree/f=f tree/sub/g=g; beside it: tree tree.<n>.tmp" },
		{ "old destination holds root's empty closed folder, moved by uid 1000", EBlock::OtherUsersEmptyClosedFolder, "b/tree/keep", true,
		  "true; source: none; destination: tree/f=f tree/sub/g=g; beside it: tree" },
		{ "old destination holds an immutable file", EBlock::ImmutableFile, "b/tree/keep/k", true,
		  "false, EPERM; source: tree/f=f tree/sub/g=g; destination: tree.<n>.tmp/keep/k=k tree/f=f tree/sub/g=g; beside it: tree tree.<n>.tmp" },
		{ "copy fails", EBlock::UncopyableSource, nullptr, false,
		  "false; source: tree/f=f tree/sub/g=g; destination: tree/keep/k=k tree/old=old; beside it: tree" },
	};
	CSkippedCases skipped;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScratchDir scratch;
		ASSERT_TRUE( scratch.IsValid() );
		const std::string strFrom = scratch.Path( "a" ), strTo = scratch.Path( "b" );
		const std::string strReport = ReportFromChild( [ & ]() -> std::string {
			// uid 1000 must reach the mounts.
			if ( chmod( scratch.Dir().c_str(), 0755 ) != 0 )
				return "the scratch directory cannot be opened to others";
			if ( const std::string strWhy = MakeTwoPrivateTmpfs( strFrom, strTo, "size=1m" ); !strWhy.empty() )
				return strWhy;
			MakeDirs( strFrom + "/tree/sub" );
			WriteText( strFrom + "/tree/f", "f" );
			WriteText( strFrom + "/tree/sub/g", "g" );
			MakeDirs( strTo + "/tree/keep" );
			WriteText( strTo + "/tree/old", "old" );
			WriteText( strTo + "/tree/keep/k", "k" );
			const std::string strBlocked = c.pszBlocked ? scratch.Path( c.pszBlocked ) : "";
			CInodeFlagGuard flag;
			switch ( c.eBlock )
			{
			case EBlock::None:
				break;
			case EBlock::ReadOnlyMount:
				if ( const std::string strWhy = BindReadOnly( strBlocked ); !strWhy.empty() )
					return "skip: " + strWhy;
				break;
			case EBlock::OtherUsersFolder:
			case EBlock::OtherUsersClosedFolder:
			case EBlock::OtherUsersEmptyClosedFolder:
				if ( c.eBlock == EBlock::OtherUsersEmptyClosedFolder && unlink( ( strBlocked + "/k" ).c_str() ) != 0 )
					return "the folder cannot be emptied";
				if ( c.eBlock != EBlock::OtherUsersFolder && chmod( strBlocked.c_str(), 0700 ) != 0 )
					return "the folder cannot be closed";
				if ( !BGiveTreeTo( strFrom, 1000, 1000, strBlocked ) || !BGiveTreeTo( strTo, 1000, 1000, strBlocked ) )
					return "the trees cannot be given to uid 1000";
				// Root stays the saved user: the report looks at the trees with root's eyes.
				if ( setgroups( 0, nullptr ) != 0 || setresgid( 1000, 1000, 0 ) != 0 || setresuid( 1000, 1000, 0 ) != 0 )
					return "skip: cannot become uid 1000";
				break;
			case EBlock::ImmutableFile:
				if ( !flag.BSet( strBlocked, FS_IMMUTABLE_FL ) )
					return "skip: this file system or process cannot set the inode flag";
				break;
			case EBlock::UncopyableSource:
				if ( mkfifo( ( strFrom + "/tree/pipe" ).c_str(), 0600 ) != 0 )
					return "the FIFO cannot be made";
				break;
			}
			errno = 0;
			const bool bAnswer = BMoveDirectory( ( strFrom + "/tree" ).c_str(), ( strTo + "/tree" ).c_str() );
			const int nErr = errno;
			if ( setresuid( 0, 0, 0 ) != 0 || setresgid( 0, 0, 0 ) != 0 )
				return "root cannot be taken back";
			CUtlVector< CUtlString > vecBeside;
			const int fd = open( strTo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC );
			if ( fd < 0 || !DirWalkInternal::ListNames( fd, vecBeside ) )
				return "the destination's folder cannot be listed";
			close( fd );
			std::string strBeside;
			for ( const CUtlString &name : vecBeside )
				strBeside += ( strBeside.empty() ? "" : " " ) + WithTemporariesShown( name.Get() );
			std::string strAnswer = bAnswer ? "true" : "false";
			if ( !bAnswer && c.bWithCause )
				strAnswer += ", " + ErrnoName( nErr );
			return strAnswer + "; source: " + WithTemporariesShown( FilesBelow( strFrom ) ) + "; destination: " + WithTemporariesShown( FilesBelow( strTo ) ) +
				   "; beside it: " + strBeside;
		} );
		if ( !skipped.BAddIfSkipped( c.pszName, strReport ) )
		{
			EXPECT_EQ( c.pszExpected, strReport );
		}
	}
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// Where a move across file systems stops, by a crash or with a false answer, and how a second run of
// the same move ends: the rows and what they need.
enum class EMoveStop
{
	None,
	AtStep,          // the moving process is killed at eStep
	OldTreeRemoval,  // killed at the nStopEntry-th entry the removal of the old tree looks at
	SourceRemoval,   // killed at the nStopEntry-th entry the removal of the source looks at
	ImmutableFile,   // tree/sub/h carries the immutable flag until the second run
	OtherUsersFolder, // tree/sub stays root's until the second run; both runs are uid 1000's
	SourceFolderSync, // the sync of the source's folder fails with EIO in the first run
	SourceFolderImmutable, // the source's folder carries the immutable flag until the second run
};

EDirectoryMoveStep s_eKillAtStep;
std::string s_strKillBelow;
int s_nKillAtEntry = 0;

void KillAtStep( EDirectoryMoveStep eStep )
{
	if ( eStep == s_eKillAtStep )
		raise( SIGKILL );
}

dev_t s_devFailingSyncs = 0;

int FailSyncsOnDevice( int fdDirectory )
{
	struct stat st;
	return fstat( fdDirectory, &st ) == 0 && st.st_dev == s_devFailingSyncs ? EIO : 0;
}

void KillAtEntry( const char *pszDirPath, const char * )
{
	if ( std::string( pszDirPath ).rfind( s_strKillBelow, 0 ) == 0 && --s_nKillAtEntry == 0 )
		raise( SIGKILL );
}

// The names in the directory, sorted.
std::vector< std::string > NamesIn( const std::string &strDir )
{
	std::vector< std::string > names;
	std::error_code ec;
	for ( auto it = std::filesystem::directory_iterator( strDir, ec ); !ec && it != std::filesystem::directory_iterator(); it.increment( ec ) )
		names.push_back( it->path().filename().string() );
	std::sort( names.begin(), names.end() );
	return names;
}


// A move that stops partway, or answers false, and is then run again never loses a file: after the
// stop each file of the source is at the destination, at the source or in a remnant under a temporary
// name, and after the second run each is at the destination. Once the complete copy stands at the
// destination, the source is set aside under a temporary name in its own folder before it is removed,
// so a second run never finds a partial source under the source's name, which it would copy over the
// complete destination; a source that cannot be set aside stays whole under its name. Each run is a
// forked process, killed at the step a row names. Between two private tmpfs mounts.
TEST( MoveDirectory, AcrossFileSystemsAMoveRunAgainAfterAStopLosesNothing )
{
	struct Case
	{
		const char *pszName;
		EMoveStop eStop;
		EDirectoryMoveStep eStep;
		int nStopEntry;
		const char *pszExpected; // before the whole destination
		const char *pszRemnants;
	};
	constexpr EDirectoryMoveStep k_eAny = EDirectoryMoveStep::Copied;
	const char *const k_pszWhole = "destination: f=f sub/g=g sub/h=h z=z; source: none";
	const Case cases[] = {
		{ "killed after the copy", EMoveStop::AtStep, EDirectoryMoveStep::Copied, 0, "killed; all kept; again: true; ", "b/tree.<n>.tmp" },
		{ "killed after the swap", EMoveStop::AtStep, EDirectoryMoveStep::Swapped, 0, "killed; all kept; again: true; ", "b/tree.<n>.tmp" },
		{ "killed after the destination's sync", EMoveStop::AtStep, EDirectoryMoveStep::DestinationSynced, 0, "killed; all kept; again: true; ",
		  "b/tree.<n>.tmp" },
		{ "killed during the old tree's removal", EMoveStop::OldTreeRemoval, k_eAny, 3, "killed; all kept; again: true; ", "b/tree.<n>.tmp" },
		{ "killed before the source's removal", EMoveStop::AtStep, EDirectoryMoveStep::SourceSetAside, 0, "killed; all kept; again: false, ENOENT; ",
		  "a/tree.<n>.tmp" },
		{ "killed during the source's removal", EMoveStop::SourceRemoval, k_eAny, 2, "killed; all kept; again: false, ENOENT; ", "a/tree.<n>.tmp" },
		{ "an immutable file in the source", EMoveStop::ImmutableFile, k_eAny, 0, "false, EPERM; all kept; again: false, ENOENT; ", "a/tree.<n>.tmp" },
		{ "root's folder in the source, moved by uid 1000", EMoveStop::OtherUsersFolder, k_eAny, 0, "false, EACCES; all kept; again: false, ENOENT; ",
		  "a/tree.<n>.tmp" },
		{ "the source's name set aside cannot be synced", EMoveStop::SourceFolderSync, k_eAny, 0, "false, EIO; all kept; again: true; ", "" },
		{ "the source cannot be set aside", EMoveStop::SourceFolderImmutable, k_eAny, 0, "false, EPERM; all kept; again: true; ", "" },
	};
	const std::vector< std::pair< std::string, std::string > > files = { { "f", "f" }, { "sub/g", "g" }, { "sub/h", "h" }, { "z", "z" } };
	CSkippedCases skipped;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScratchDir scratch;
		ASSERT_TRUE( scratch.IsValid() );
		const std::string strFrom = scratch.Path( "a" ), strTo = scratch.Path( "b" );
		const std::string strSrc = strFrom + "/tree", strDst = strTo + "/tree";
		const bool bAsUser = c.eStop == EMoveStop::OtherUsersFolder;
		const std::string strReport = ReportFromChild( [ & ]() -> std::string {
			if ( chmod( scratch.Dir().c_str(), 0755 ) != 0 )
				return "the scratch directory cannot be opened to others";
			if ( const std::string strWhy = MakeTwoPrivateTmpfs( strFrom, strTo, "size=1m" ); !strWhy.empty() )
				return strWhy;
			MakeDirs( strSrc + "/sub" );
			for ( const auto &file : files )
				WriteText( strSrc + "/" + file.first, file.second );
			MakeDirs( strDst + "/keep" );
			WriteText( strDst + "/keep/k", "k" );
			WriteText( strDst + "/old", "old" );
			std::optional< CInodeFlagGuard > flag;
			if ( c.eStop == EMoveStop::ImmutableFile && !flag.emplace().BSet( strSrc + "/sub/h", FS_IMMUTABLE_FL ) )
				return "skip: this file system or process cannot set the inode flag";
			if ( c.eStop == EMoveStop::SourceFolderImmutable && !flag.emplace().BSet( strFrom, FS_IMMUTABLE_FL ) )
				return "skip: this file system or process cannot set the inode flag";
			const std::string strNobodysPath = scratch.Path( "none" );
			if ( bAsUser && ( !BGiveTreeTo( strFrom, 1000, 1000, strSrc + "/sub" ) || !BGiveTreeTo( strTo, 1000, 1000, strNobodysPath ) ) )
				return "the trees cannot be given to uid 1000";
			// Each run is a process of its own, which a row may kill.
			const auto Run = [ & ]( bool bStop ) {
				const std::string strRun = ReportFromChild( [ & ]() -> std::string {
					if ( bAsUser && ( setgroups( 0, nullptr ) != 0 || setresgid( 1000, 1000, 1000 ) != 0 || setresuid( 1000, 1000, 1000 ) != 0 ) )
						return "skip: cannot become uid 1000";
					if ( bStop && c.eStop == EMoveStop::AtStep )
					{
						s_eKillAtStep = c.eStep;
						SetDirectoryMoveStepHookForTesting( KillAtStep );
					}
					if ( bStop && ( c.eStop == EMoveStop::OldTreeRemoval || c.eStop == EMoveStop::SourceRemoval ) )
					{
						s_strKillBelow = c.eStop == EMoveStop::OldTreeRemoval ? strTo : strFrom;
						s_nKillAtEntry = c.nStopEntry;
						SetDirTreeWalkHookForTesting( KillAtEntry );
					}
					if ( bStop && c.eStop == EMoveStop::SourceFolderSync )
					{
						s_devFailingSyncs = DeviceOf( strFrom );
						SetDirectorySyncHookForTesting( FailSyncsOnDevice );
					}
					errno = 0;
					const bool bAnswer = BMoveDirectory( strSrc.c_str(), strDst.c_str() );
					return bAnswer ? "true" : "false, " + ErrnoName( errno );
				} );
				return strRun == " (the child did not end normally)" ? std::string( "killed" ) : strRun;
			};
			std::string strReport = Run( true );
			if ( strReport.rfind( "skip: ", 0 ) == 0 )
				return strReport;
			// Each file of the source is somewhere with its content.
			std::vector< std::string > places = { strSrc, strDst };
			for ( const std::string &strDir : { strFrom, strTo } )
				for ( const std::string &strName : NamesIn( strDir ) )
					places.push_back( strDir + "/" + strName );
			std::string strLost;
			for ( const auto &file : files )
				if ( std::none_of( places.begin(), places.end(), [ & ]( const std::string &strPlace ) { return ReadText( strPlace + "/" + file.first ) == file.second; } ) )
					strLost += " " + file.first;
			strReport += strLost.empty() ? "; all kept" : "; lost:" + strLost;
			// The cause mended.
			flag.reset();
			if ( bAsUser && !BGiveTreeTo( strFrom, 1000, 1000, strNobodysPath ) )
				return "the source cannot be given to uid 1000";
			strReport += "; again: " + Run( false );
			std::string strRemnants;
			for ( const std::string &strDir : { strFrom, strTo } )
				for ( const std::string &strName : NamesIn( strDir ) )
					if ( strName != "tree" )
						strRemnants += std::string( strRemnants.empty() ? "" : " " ) + ( strDir == strFrom ? "a/" : "b/" ) + WithTemporariesShown( strName );
			return strReport + "; destination: " + FilesBelow( strDst ) + "; source: " + FilesBelow( strSrc ) + "; remnants: " + strRemnants;
		} );
		if ( !skipped.BAddIfSkipped( c.pszName, strReport ) )
		{
			EXPECT_EQ( std::string( c.pszExpected ) + k_pszWhole + "; remnants: " + c.pszRemnants, strReport );
		}
	}
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// What lies inside the source tree of a row of the into-itself table besides its own folders.
enum class EInside
{
	Nothing,
	Mount,           // a second tmpfs over tree/mnt
	BindHere,        // tree/sub also bound at bindsub, on the source's file system
	BindElsewhere,   // tree/sub also bound at other/bindsub, on a second tmpfs over other
};

// A move of a tree into a folder inside itself is refused with EINVAL, as rename refuses it, before
// anything moves or any folder is made: the copy of a whole move, and the merge of its contents, would
// nest the tree into itself until the disk is full. Inside is decided by the identity of the folders,
// as the kernel resolves the destination's path: a folder still to be made, one reached through a
// link, one on a file system mounted inside the source, one of the source's folders bound elsewhere. A
// whole move onto a folder that holds its source is refused too: the copy would replace the tree the
// source lies in, and the source's removal by its path would then remove part of the copy. A merge
// onto the source itself moves nothing and answers true. The source checked is the one moved: a name
// such as "link/.." is taken as its text names it. A sibling whose name starts with the source's is no
// folder of it. In a small private tmpfs, so that a move that nests fills that, not the machine.
TEST( MoveDirectory, IntoAFolderInsideItsSourceIsRefused )
{
	struct Case
	{
		const char *pszName;
		bool bContents; // BMoveDirectoryContents, else BMoveDirectory
		const char *pszSrc;
		const char *pszDst;
		EInside eInside;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "contents, into a folder inside", true, "tree", "tree/sub", EInside::Nothing, "false, EINVAL; unchanged" },
		{ "contents, into a folder still to be made inside", true, "tree", "tree/sub/new/deeper", EInside::Nothing, "false, EINVAL; unchanged" },
		{ "contents, through a link into a folder inside", true, "tree", "to-sub/new", EInside::Nothing, "false, EINVAL; unchanged" },
		{ "contents, into a file system mounted inside", true, "tree", "tree/mnt/new", EInside::Mount, "false, EINVAL; unchanged" },
		{ "contents, into a bind mount of a folder inside", true, "tree", "bindsub/x", EInside::BindHere, "false, EINVAL; unchanged" },
		{ "contents, into a bind mount of a folder inside, on another file system", true, "tree", "other/bindsub/x", EInside::BindElsewhere,
		  "false, EINVAL; unchanged" },
		{ "contents, onto the source itself", true, "tree", "tree", EInside::Nothing, "true; unchanged" },
		{ "contents, onto the source itself through a link", true, "tree", "to-tree", EInside::Nothing, "true; unchanged" },
		{ "contents, into a sibling named like it", true, "tree", "tree2", EInside::Nothing,
		  "true; changed: tree2/f=f tree2/old=old tree2/sub/g=g tree2/sub/sub/h=h" },
		{ "whole, into a folder inside", false, "tree", "tree/sub", EInside::Nothing, "false, EINVAL; unchanged" },
		{ "whole, into a folder still to be made inside", false, "tree", "tree/sub/new/deeper", EInside::Nothing, "false, EINVAL; unchanged" },
		{ "whole, through a link into a folder inside", false, "tree", "to-sub/new", EInside::Nothing, "false, EINVAL; unchanged" },
		{ "whole, into a file system mounted inside", false, "tree", "tree/mnt/new", EInside::Mount, "false, EINVAL; unchanged" },
		{ "whole, into a bind mount of a folder inside", false, "tree", "bindsub/x", EInside::BindHere, "false, EINVAL; unchanged" },
		{ "whole, into a bind mount of a folder inside, on another file system", false, "tree", "other/bindsub/x", EInside::BindElsewhere,
		  "false, EINVAL; unchanged" },
		{ "whole, a source named as link/.. into a folder inside", false, "to-sub/..", "b/new", EInside::Nothing, "false, EINVAL; unchanged" },
		{ "whole, onto a folder that holds it", false, "tree/sub", "tree", EInside::Nothing, "false, EINVAL; unchanged" },
		{ "whole, onto a folder that holds it, named through a link", false, "to-sub/sub", "tree", EInside::Nothing, "false, EINVAL; unchanged" },
		{ "whole, onto a sibling named like it", false, "tree", "tree2", EInside::Nothing, "true; changed: tree2/f=f tree2/sub/g=g tree2/sub/sub/h=h" },
	};
	CSkippedCases skipped;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScratchDir scratch;
		ASSERT_TRUE( scratch.IsValid() );
		const std::string strRoot = scratch.Path( "fs" );
		const std::string strReport = ReportFromChild( [ & ]() -> std::string {
			if ( mkdir( strRoot.c_str(), 0755 ) != 0 )
				return "the mount point cannot be made";
			if ( const std::string strWhy = MountPrivateTmpfs( strRoot, "size=256k,nr_inodes=1000" ); !strWhy.empty() )
				return "skip: " + strWhy;
			MakeDirs( strRoot + "/tree/sub/sub" );
			WriteText( strRoot + "/tree/f", "f" );
			WriteText( strRoot + "/tree/sub/g", "g" );
			WriteText( strRoot + "/tree/sub/sub/h", "h" );
			MakeDirs( strRoot + "/tree2" );
			WriteText( strRoot + "/tree2/old", "old" );
			if ( symlink( "tree/sub", ( strRoot + "/to-sub" ).c_str() ) != 0 || symlink( "tree", ( strRoot + "/to-tree" ).c_str() ) != 0 )
				return "the links cannot be made";
			const auto Mount = [ & ]( const char *pszWhere ) {
				MakeDirs( strRoot + "/" + pszWhere );
				return mount( "kestrel_test", ( strRoot + "/" + pszWhere ).c_str(), "tmpfs", 0, "size=64k,nr_inodes=100" ) == 0;
			};
			const auto BindSub = [ & ]( const char *pszWhere ) {
				MakeDirs( strRoot + "/" + pszWhere );
				return mount( ( strRoot + "/tree/sub" ).c_str(), ( strRoot + "/" + pszWhere ).c_str(), nullptr, MS_BIND, nullptr ) == 0;
			};
			switch ( c.eInside )
			{
			case EInside::Nothing:
				break;
			case EInside::Mount:
				if ( !Mount( "tree/mnt" ) )
					return std::string( "skip: no second tmpfs: " ) + strerror( errno );
				WriteText( strRoot + "/tree/mnt/m", "m" );
				break;
			case EInside::BindHere:
				if ( !BindSub( "bindsub" ) )
					return std::string( "skip: no bind mount: " ) + strerror( errno );
				break;
			case EInside::BindElsewhere:
				if ( !Mount( "other" ) || !BindSub( "other/bindsub" ) )
					return std::string( "skip: no second tmpfs with a bind mount: " ) + strerror( errno );
				break;
			}
			const std::string strBefore = PathsBelow( strRoot ) + FilesBelow( strRoot );
			const std::string strSrc = strRoot + "/" + c.pszSrc, strDst = strRoot + "/" + c.pszDst;
			errno = 0;
			const bool bAnswer = c.bContents ? BMoveDirectoryContents( strSrc.c_str(), strDst.c_str() ) : BMoveDirectory( strSrc.c_str(), strDst.c_str() );
			const int nErr = errno;
			std::string strReport = bAnswer ? "true" : "false, " + ErrnoName( nErr );
			if ( PathsBelow( strRoot ) + FilesBelow( strRoot ) == strBefore )
				return strReport + "; unchanged";
			// A tree that nested is long: its start tells enough.
			return strReport + "; changed: " + FilesBelow( strRoot ).substr( 0, 300 );
		} );
		if ( !skipped.BAddIfSkipped( c.pszName, strReport ) )
		{
			EXPECT_EQ( c.pszExpected, strReport );
		}
	}
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

TEST_F( DirTree, RemoveEmptyDirectoriesKeepsFilesAndLinkedTrees )
{
	MakeDirs( Path( "tree/e1/e2" ) );
	MakeDirs( Path( "tree/full/empty" ) );
	WriteText( Path( "tree/full/file" ), "x" );
	MakeDirs( Path( "outside/empty" ) );
	ASSERT_EQ( 0, symlink( Path( "outside" ).c_str(), Path( "tree/link" ).c_str() ) );

	RemoveEmptyDirectories( Path( "tree" ).c_str() );
	EXPECT_FALSE( Exists( Path( "tree/e1" ) ) );
	EXPECT_FALSE( Exists( Path( "tree/full/empty" ) ) );
	EXPECT_EQ( "x", ReadText( Path( "tree/full/file" ) ) );
	EXPECT_TRUE( IsLink( Path( "tree/link" ) ) );
	EXPECT_TRUE( Exists( Path( "outside/empty" ) ) ); // not reached through the link

	RemoveEmptyDirectories( Path( "tree/full" ).c_str() );
	EXPECT_TRUE( Exists( Path( "tree/full/file" ) ) );
	unlink( Path( "tree/full/file" ).c_str() );
	unlink( Path( "tree/link" ).c_str() );
	RemoveEmptyDirectories( Path( "tree" ).c_str() );
	EXPECT_FALSE( Exists( Path( "tree" ) ) );
}

TEST_F( DirTree, DirectorySize )
{
	MakeDirs( Path( "d/sub/deeper" ) );
	WriteText( Path( "d/three" ), "abc" );
	WriteText( Path( "d/five" ), "abcde" );
	WriteText( Path( "d/sub/seven" ), "abcdefg" );
	WriteText( Path( "d/sub/deeper/two" ), "ab" );
	ASSERT_EQ( 0, symlink( "five", Path( "d/lnk" ).c_str() ) ); // counts 4, its own text
	EXPECT_EQ( 12, GetDirectorySize( Path( "d" ).c_str(), false ) );
	EXPECT_EQ( 21, GetDirectorySize( Path( "d" ).c_str(), true ) );
	EXPECT_EQ( 0, GetDirectorySize( Path( "missing" ).c_str(), true ) );
}

TEST_F( DirTree, FindDeviceNodeNameOnlyMatchesDeviceNodes )
{
	struct stat stNull;
	ASSERT_EQ( 0, stat( "/dev/null", &stNull ) );
	ASSERT_TRUE( S_ISCHR( stNull.st_mode ) );

	// Directories and sockets have st_rdev 0 and type bits that overlap the device bits.
	MakeDirs( Path( "nodes/a-dir" ) );
	int fdSocket = socket( AF_UNIX, SOCK_STREAM, 0 );
	ASSERT_GE( fdSocket, 0 );
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	const std::string socketPath = Path( "nodes/b-socket" );
	ASSERT_LT( socketPath.size(), sizeof( addr.sun_path ) );
	memcpy( addr.sun_path, socketPath.c_str(), socketPath.size() + 1 );
	ASSERT_EQ( 0, bind( fdSocket, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) ) );
	ASSERT_EQ( 0, symlink( "/dev/null", Path( "nodes/c-null" ).c_str() ) );
	WriteText( Path( "nodes/d-file" ), "" );

	const std::string nodes = Path( "nodes" );
	EXPECT_STREQ( "c-null", FindDeviceNodeName( nodes.c_str(), stNull.st_rdev ).Get() );
	EXPECT_STREQ( "", FindDeviceNodeName( nodes.c_str(), 0 ).Get() );
	EXPECT_STREQ( "", FindDeviceNodeName( Path( "missing" ).c_str(), stNull.st_rdev ).Get() );
	close( fdSocket );
}

TEST_F( DirTree, Symlinks )
{
	MakeDirs( Path( "real/sub" ) );
	WriteText( Path( "file" ), "x" );
	ASSERT_EQ( 0, symlink( "real", Path( "via" ).c_str() ) );

	EXPECT_TRUE( BIsSymlink( Path( "via" ).c_str() ) );
	EXPECT_FALSE( BIsSymlink( Path( "real" ).c_str() ) );
	EXPECT_FALSE( BIsSymlink( Path( "missing" ).c_str() ) );
	EXPECT_TRUE( BPathContainsSymlink( Path( "via/sub/x" ).c_str() ) );
	EXPECT_TRUE( BPathContainsSymlink( Path( "via" ).c_str() ) );
	EXPECT_FALSE( BPathContainsSymlink( Path( "real/sub/x" ).c_str() ) );

	CUtlString text;
	ASSERT_TRUE( BReadSymlink( Path( "via" ).c_str(), text ) );
	EXPECT_STREQ( "real", text.Get() );
	EXPECT_FALSE( BReadSymlink( Path( "file" ).c_str(), text ) );

	// Creation replaces a file, an empty directory or a link, and stores the target text unchanged.
	MakeDirs( Path( "empty" ) );
	for ( const char *pszName : { "file", "empty", "via", "new" } )
	{
		SCOPED_TRACE( pszName );
		EXPECT_TRUE( BCreateSymlink( Path( pszName ).c_str(), "../some/where" ) );
		EXPECT_EQ( "../some/where", LinkText( Path( pszName ) ) );
	}
	EXPECT_TRUE( Exists( Path( "real/sub" ) ) ); // replacing "via" did not touch what it pointed to
	EXPECT_FALSE( BCreateSymlink( Path( "real" ).c_str(), "x" ) ); // a directory with entries stays
}

TEST_F( DirTree, ALinkThatCannotBeMadeLeavesWhatWasThere )
{
	// A target text longer than the system takes makes symlink fail after the path was cleared.
	const std::string strTooLong( 5000, 'x' );
	WriteText( Path( "file" ), "keep" );
	MakeDirs( Path( "empty" ) );
	ASSERT_EQ( 0, symlink( "somewhere", Path( "link" ).c_str() ) );
	EXPECT_FALSE( BCreateSymlink( Path( "file" ).c_str(), strTooLong.c_str() ) );
	EXPECT_FALSE( BCreateSymlink( Path( "empty" ).c_str(), strTooLong.c_str() ) );
	EXPECT_FALSE( BCreateSymlink( Path( "link" ).c_str(), strTooLong.c_str() ) );
	EXPECT_EQ( "keep", ReadText( Path( "file" ) ) );
	EXPECT_TRUE( Exists( Path( "empty" ) ) );
	EXPECT_EQ( "somewhere", LinkText( Path( "link" ) ) );
	EXPECT_EQ( 3, CountEntries( m_dir.Dir() ) ); // no temporary left beside them
}

} // namespace
