/*
 * Checks the path queries and the tree-changing calls against real files, links and directories
 * made in scratch directories. A test prepares its files with plain system calls and WriteText,
 * makes the call, then looks at the disk again through stat, lstat or a directory listing, so side
 * effects count as much as the answer. Failure paths are reached with real obstacles, such as a
 * file where a directory should be, or with a test setting that makes a copy's source look longer
 * than it is. That setting, the umask and the finalize hook outlive a single call, so the tests
 * that change them put them back.
 */
#include "raro1/fileio_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/fileio_hooks.h"
#include "raro1/pathstring.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlstring.h"

namespace
{
// gtest builds a new fixture object for each test, so every test starts with its own m_dir and may
// reuse short names such as "src".
class FilePaths : public ::testing::Test
{
protected:
	// A fatal failure in SetUp keeps the test body from running, so no test works with paths in a
	// directory that was not made.
	void SetUp() override { ASSERT_TRUE( m_dir.IsValid() ); }
	std::string Path( const std::string &name ) const { return m_dir.Path( name ); }
	CScratchDir m_dir;
};
uint32_t ModeOf( const std::string &strPath )
{
	struct stat st;
	// The failure value lies outside the 07777 mask, so a file that cannot be examined never
	// compares equal to an expected mode.
	return stat( strPath.c_str(), &st ) == 0 ? ( st.st_mode & 07777 ) : 0xFFFFFFFFu;
}

// The umask can only be read by setting a new one, so the second call puts the old one back. In
// between it is 0 for the whole process.
uint32_t CurrentUmask()
{
	const mode_t m = umask( 0 );
	umask( m );
	return m;
}

TEST_F( FilePaths, Queries )
{
	const std::string file = Path( "f.txt" );
	WriteText( file, "12345" );
	ASSERT_EQ( 0, chmod( file.c_str(), 0644 ) );
	// "missing" is never created in this test, so "dangling" stays a link to nothing.
	ASSERT_EQ( 0, symlink( Path( "missing" ).c_str(), Path( "dangling" ).c_str() ) );

	EXPECT_TRUE( BFileExists( file.c_str() ) );
	EXPECT_TRUE( BFileExists( Path( "dangling" ).c_str() ) ); // the link itself exists
	EXPECT_FALSE( BFileExists( Path( "missing" ).c_str() ) );
	// "x" was never made, so the kernel would refuse this path as it is written; it resolves only
	// once "x/.." has been folded away.
	EXPECT_TRUE( BFileExists( ( m_dir.Dir() + "/x/../f.txt" ).c_str() ) ); // normalised first

	EXPECT_TRUE( BIsValidDirectory( m_dir.Dir().c_str() ) );
	EXPECT_FALSE( BIsValidDirectory( file.c_str() ) );
	EXPECT_EQ( 5, GetFileSize( file.c_str() ) );
	// A directory has a size in stat, but only regular files are answered with one.
	EXPECT_EQ( -1, GetFileSize( m_dir.Dir().c_str() ) );
	EXPECT_EQ( -1, GetFileSize( Path( "missing" ).c_str() ) );
	EXPECT_EQ( -1, GetFileSize( Path( "dangling" ).c_str() ) );

	EXPECT_FALSE( BIsFileExecutable( file.c_str() ) );
	// One execute bit is enough: 0744 has it for the owner only.
	ASSERT_EQ( 0, chmod( file.c_str(), 0744 ) );
	EXPECT_TRUE( BIsFileExecutable( file.c_str() ) );
	// The directory has search bits set, which must not be taken for execute permission.
	EXPECT_FALSE( BIsFileExecutable( m_dir.Dir().c_str() ) );
	EXPECT_FALSE( BIsFileReadOnly( file.c_str() ) );
	// Only the owner's write bit is cleared, but 0744 has no other write bit, so none is left and
	// the file counts as read-only.
	EXPECT_TRUE( BSetFileReadOnly( file.c_str() ) );
	EXPECT_TRUE( BIsFileReadOnly( file.c_str() ) ); // 0544

	// Access and modification time are both set; GetPathInfo is checked for both below. The change
	// time cannot be chosen this way, so it is only tested for being above 0.
	EXPECT_TRUE( BSetFileTime( file.c_str(), 1000000000 ) );
	EXPECT_EQ( 1000000000, GetFileModificationTime( file.c_str() ) );
	EXPECT_EQ( 0, GetFileModificationTime( Path( "missing" ).c_str() ) );
	EXPECT_GT( GetFileChangeTime( file.c_str() ), 0 );
	EXPECT_GT( GetFileSystemBlockSize( file.c_str() ), 0u );
	EXPECT_EQ( 512u, GetFileSystemBlockSize( Path( "missing" ).c_str() ) );

	PathInfo_t info;
	EXPECT_EQ( 0, GetPathInfo( file.c_str(), &info ) );
	EXPECT_EQ( k_unPathInfoReadOnly, info.m_unFlags );
	EXPECT_EQ( 5, info.m_cubSize );
	EXPECT_EQ( 1000000000, info.m_nModificationTime );
	EXPECT_EQ( 1000000000, info.m_nAccessTime );
	// info still holds the read-only flag of the file. The exact comparison after this call shows
	// that flags are replaced, not added to.
	EXPECT_EQ( 0, GetPathInfo( m_dir.Dir().c_str(), &info ) );
	EXPECT_EQ( k_unPathInfoDirectory, info.m_unFlags );
	EXPECT_EQ( ENOENT, GetPathInfo( Path( "missing" ).c_str(), &info ) );
	// The directory call before filled info, so a size of 0 shows that a failing call clears the
	// old result.
	EXPECT_EQ( 0, info.m_cubSize );

	// 0544 goes back to 0744.
	EXPECT_TRUE( BSetFileWritable( file.c_str() ) );
	EXPECT_FALSE( BIsFileReadOnly( file.c_str() ) );
	ASSERT_TRUE( BCreateHardLink( file.c_str(), Path( "hard" ).c_str() ) );
	EXPECT_TRUE( BIsSameFile( file.c_str(), Path( "hard" ).c_str() ) );
	EXPECT_FALSE( BIsSameFile( file.c_str(), m_dir.Dir().c_str() ) );
}

TEST_F( FilePaths, DeleteAndRename )
{
	// A file that is already gone counts as deleted, unlike with UnlinkFile further down.
	EXPECT_TRUE( BDeleteFile( Path( "missing" ).c_str() ) );
	const std::string file = Path( "f" );
	WriteText( file, "x" );
	EXPECT_TRUE( BDeleteFile( file.c_str() ) );
	EXPECT_FALSE( Exists( file ) );

	// A directory is not a file: it stays and the call fails.
	ASSERT_EQ( 0, mkdir( Path( "d" ).c_str(), 0777 ) );
	EXPECT_FALSE( BDeleteFile( Path( "d" ).c_str() ) );
	EXPECT_TRUE( Exists( Path( "d" ) ) );
	EXPECT_TRUE( BRemoveDirectory( Path( "d" ).c_str() ) );
	EXPECT_FALSE( Exists( Path( "d" ) ) );

	// An over-long path names nothing that could be reported deleted.
	const std::string tooLong = m_dir.Dir() + "/" + std::string( CPathString::k_cchMaxPath, 'x' );
	// Without the check for an empty absolute path this would pass as "not there, so deleted".
	EXPECT_FALSE( BDeleteFile( tooLong.c_str() ) );

	WriteText( file, "moved" );
	EXPECT_TRUE( BRenameFile( file.c_str(), Path( "g" ).c_str() ) );
	EXPECT_EQ( "moved", ReadText( Path( "g" ) ) );
	// The first rename took "f" away, so there is no source left.
	EXPECT_FALSE( BRenameFile( file.c_str(), Path( "h" ).c_str() ) );
	EXPECT_TRUE( UnlinkFile( Path( "g" ).c_str() ) );
	// UnlinkFile reports the plain result of unlink, so a second removal fails where BDeleteFile
	// would answer true.
	EXPECT_FALSE( UnlinkFile( Path( "g" ).c_str() ) );
}

TEST_F( FilePaths, CreateDirectories )
{
	// None of the three levels exists yet, so one call has to make "a", "a/b" and "a/b/c".
	const std::string deep = Path( "a/b/c" );
	EXPECT_TRUE( CreateDirRecursive( deep.c_str() ) );
	EXPECT_TRUE( BIsValidDirectory( Path( "a" ).c_str() ) );
	EXPECT_TRUE( BIsValidDirectory( Path( "a/b" ).c_str() ) );
	EXPECT_TRUE( BIsValidDirectory( deep.c_str() ) );
	// Asking again for a directory that is there is success, and a trailing slash on a new one
	// does no harm.
	EXPECT_TRUE( CreateDirRecursive( deep.c_str() ) );
	EXPECT_TRUE( CreateDirRecursive( ( deep + "/d/" ).c_str() ) );
	EXPECT_TRUE( BCreateDirectory( deep.c_str() ) ); // already there
	EXPECT_TRUE( BCreateDirectoryForFile( Path( "x/y/file.txt" ).c_str() ) );
	EXPECT_TRUE( BIsValidDirectory( Path( "x/y" ).c_str() ) );
	// Only the directories leading to the file are made, not the file.
	EXPECT_FALSE( Exists( Path( "x/y/file.txt" ) ) );

	// Every level made gets the mode asked for; one that exists keeps its own.
	const std::string strPrivate = Path( "a/p/q" );
	// Taken before the call, since "a" is the existing level whose mode must not change.
	const uint32_t nModeOfA = ModeOf( Path( "a" ) );
	// 0700 has no group or other bits, so a umask that masks only those leaves it whole. The 0750
	// case below has a group part and is compared after masking.
	EXPECT_TRUE( CreateDirRecursiveWithMode( strPrivate.c_str(), 0700 ) );
	for ( const std::string &strLevel : { Path( "a/p" ), strPrivate } )
		EXPECT_EQ( ModeOf( strLevel ), 0700u ) << strLevel;
	EXPECT_EQ( ModeOf( Path( "a" ) ), nModeOfA );
	EXPECT_TRUE( BCreateDirectoryWithMode( Path( "a/r" ).c_str(), 0750 ) );
	EXPECT_EQ( ModeOf( Path( "a/r" ) ), 0750u & ~CurrentUmask() );

	// A regular file where a directory should be is not success.
	const std::string file = Path( "plain" );
	WriteText( file, "x" );
	EXPECT_FALSE( BCreateDirectory( file.c_str() ) );
	EXPECT_FALSE( CreateDirRecursive( file.c_str() ) );
	// mkdir below a regular file fails with ENOTDIR, and that error ends the call.
	EXPECT_FALSE( CreateDirRecursive( ( file + "/below" ).c_str() ) );
	EXPECT_EQ( "x", ReadText( file ) );

	// A link to a directory counts as one.
	ASSERT_EQ( 0, symlink( Path( "a" ).c_str(), Path( "alink" ).c_str() ) );
	// mkdir reports EEXIST for the link; the stat that follows goes through it and finds a
	// directory.
	EXPECT_TRUE( BCreateDirectory( Path( "alink" ).c_str() ) );
	EXPECT_TRUE( CreateDirRecursive( Path( "alink/new" ).c_str() ) );
	EXPECT_TRUE( BIsValidDirectory( Path( "a/new" ).c_str() ) );

	// The umask belongs to the process, so it is put back before anything is checked. With 022 the
	// default mode 0777 becomes 0755.
	const mode_t umaskWas = umask( 022 );
	EXPECT_TRUE( BCreateDirectory( Path( "m" ).c_str() ) );
	umask( umaskWas );
	struct stat st;
	ASSERT_EQ( 0, stat( Path( "m" ).c_str(), &st ) );
	EXPECT_EQ( 0755u, st.st_mode & 07777 );
}

TEST_F( FilePaths, TouchAndWritableProbe )
{
	// "sub" does not exist, so the touch has to make the directory before the file.
	const std::string file = Path( "sub/touched" );
	EXPECT_TRUE( BTouchFile( file.c_str() ) );
	EXPECT_EQ( 0, GetFileSize( file.c_str() ) );
	// Moves the time far into the past, so that the second touch shows even though times are
	// compared in whole seconds.
	ASSERT_TRUE( BSetFileTime( file.c_str(), 1000 ) );
	EXPECT_TRUE( BTouchFile( file.c_str() ) );
	EXPECT_GT( GetFileModificationTime( file.c_str() ), 1000 );

	EXPECT_TRUE( BIsDirectoryWritable( m_dir.Dir().c_str() ) );
	EXPECT_FALSE( BIsDirectoryWritable( file.c_str() ) );
	EXPECT_FALSE( BIsDirectoryWritable( Path( "missing" ).c_str() ) );
	// The probe is removed again: only what the test made is left.
	EXPECT_EQ( 1, CountEntries( m_dir.Dir() ) );
}

TEST_F( FilePaths, UniqueFileName )
{
	CUtlString out;
	const std::string report = Path( "report.txt" );
	EXPECT_TRUE( BMakeUniqueFileName( out, report.c_str() ) );
	// A free name comes back unchanged, without a number.
	EXPECT_EQ( report, out.Get() );

	WriteText( report, "r" );
	EXPECT_TRUE( BMakeUniqueFileName( out, report.c_str() ) );
	EXPECT_EQ( Path( "report (1).txt" ), out.Get() );
	// Taking the name just handed out makes the next call move on from 1 to 2.
	WriteText( out.Get(), "r1" );
	EXPECT_TRUE( BMakeUniqueFileName( out, report.c_str() ) );
	EXPECT_EQ( Path( "report (2).txt" ), out.Get() );

	WriteText( Path( "noext" ), "n" );
	EXPECT_TRUE( BMakeUniqueFileName( out, Path( "noext" ).c_str() ) );
	// The dot is part of the name pattern, so it stays at the end when there is no extension.
	EXPECT_EQ( Path( "noext (1)." ), out.Get() );
}

TEST_F( FilePaths, CopyKeepsModeAndTime )
{
	const std::string src = Path( "src" );
	WriteText( src, std::string( 10000, 's' ) );
	ASSERT_EQ( 0, chmod( src.c_str(), 0640 ) );
	// Sets the access time as well, which is why both times are expected on the copy.
	ASSERT_TRUE( BSetFileTime( src.c_str(), 1234567890 ) );

	const std::string dst = Path( "dst" );
	int64_t progress = 0;
	ASSERT_TRUE( BCopyFile( src.c_str(), dst.c_str(), true, &progress ) );
	EXPECT_EQ( 10000, progress );
	struct stat st;
	ASSERT_EQ( 0, stat( dst.c_str(), &st ) ); // before reading it moves the access time
	EXPECT_EQ( 0640u, st.st_mode & 07777 );
	EXPECT_EQ( 1234567890, st.st_mtime );
	EXPECT_EQ( 1234567890, st.st_atime );
	EXPECT_EQ( std::string( 10000, 's' ), ReadText( dst ) );

	// The third argument asks for failure when the destination exists; with false, below, it is
	// replaced.
	EXPECT_FALSE( BCopyFile( src.c_str(), dst.c_str(), true ) ); // exists
	WriteText( dst, "old and longer than the source? no, but replaced" );
	EXPECT_TRUE( BCopyFile( src.c_str(), dst.c_str(), false ) );
	// The size shows that nothing of the replaced text is left over.
	EXPECT_EQ( 10000, GetFileSize( dst.c_str() ) );

	EXPECT_FALSE( BCopyFile( Path( "missing" ).c_str(), Path( "d2" ).c_str(), false ) );
	// A missing source must not leave an empty destination behind.
	EXPECT_FALSE( Exists( Path( "d2" ) ) );
	// The copy does not make missing parent directories.
	EXPECT_FALSE( BCopyFile( src.c_str(), Path( "nodir/d3" ).c_str(), false ) );

	// With no bytes to move, the destination still has to be created.
	WriteText( Path( "empty" ), "" );
	EXPECT_TRUE( BCopyFile( Path( "empty" ).c_str(), Path( "empty2" ).c_str(), false ) );
	EXPECT_EQ( 0, GetFileSize( Path( "empty2" ).c_str() ) );
}

TEST_F( FilePaths, CopyThatMeetsAnEarlyEndFails )
{
	const std::string src = Path( "src" );
	WriteText( src, std::string( 4096, 's' ) );
	// The copy expects 4196 bytes but meets the end of the file after 4096, as if the source had
	// been cut short while it was read.
	SetCopyFileExtraSourceBytesForTesting( 100 ); // the source looks 100 bytes longer than it is
	EXPECT_FALSE( BCopyFile( src.c_str(), Path( "dst" ).c_str(), false ) );
	int64_t progress = 0;
	EXPECT_FALSE( BCopyFile( src.c_str(), Path( "dst2" ).c_str(), false, &progress ) );
	// The setting stays until changed, so it is cleared before other copies run. The EXPECT checks
	// above do not leave the test, so this line is reached even when they fail.
	SetCopyFileExtraSourceBytesForTesting( 0 );
	EXPECT_FALSE( Exists( Path( "dst" ) ) );
	EXPECT_FALSE( Exists( Path( "dst2" ) ) );
	// The progress counts the bytes really copied, 4096, not the 4196 expected.
	EXPECT_EQ( 4096, progress );
}

// An overwriting copy that fails leaves the old destination as it was, and no temporary beside it.
TEST_F( FilePaths, FailedOverwriteKeepsTheOldFile )
{
	// One way for an overwriting copy to fail; both rows must leave "dst" with its old text and
	// mode.
	struct Case
	{
		const char *pszName;
		const char *pszSource;
		int64_t cubExtra; // the source looks this much longer than it is: the copy fails midway
	};
	WriteText( Path( "src" ), std::string( 4096, 's' ) );
	const Case cases[] = {
		{ "source missing", "missing", 0 },
		{ "copy failing midway", "src", 100 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		WriteText( Path( "dst" ), "old" );
		// An uncommon mode, so that a destination rebuilt with default permissions would be
		// noticed.
		ASSERT_EQ( 0, chmod( Path( "dst" ).c_str(), 0604 ) );
		SetCopyFileExtraSourceBytesForTesting( c.cubExtra );
		int64_t progress = 0;
		EXPECT_FALSE( BCopyFile( Path( c.pszSource ).c_str(), Path( "dst" ).c_str(), false, &progress ) );
		// Cleared in every round, so the successful copy after the loop sees the true size.
		SetCopyFileExtraSourceBytesForTesting( 0 );
		EXPECT_EQ( "old", ReadText( Path( "dst" ) ) );
		EXPECT_EQ( 0604u, ModeOf( Path( "dst" ) ) );
	}
	// The successful overwrite keeps the old file's permission bits, as an overwrite in place did.
	EXPECT_TRUE( BCopyFile( Path( "src" ).c_str(), Path( "dst" ).c_str(), false ) );
	EXPECT_EQ( std::string( 4096, 's' ), ReadText( Path( "dst" ) ) );
	// A destination that was already there keeps its own mode, while a new one takes the source's,
	// as CopyKeepsModeAndTime checks.
	EXPECT_EQ( 0604u, ModeOf( Path( "dst" ) ) );

	// A link at the destination is written through, as before.
	WriteText( Path( "target" ), "old" );
	// The link text is relative, so it is resolved from the directory that holds the link.
	ASSERT_EQ( 0, symlink( "target", Path( "link" ).c_str() ) );
	EXPECT_TRUE( BCopyFile( Path( "src" ).c_str(), Path( "link" ).c_str(), false ) );
	EXPECT_EQ( std::string( 4096, 's' ), ReadText( Path( "target" ) ) );
	struct stat st;
	// lstat examines the link itself; stat would follow it and could not tell whether it had been
	// replaced by a file.
	ASSERT_EQ( 0, lstat( Path( "link" ).c_str(), &st ) );
	EXPECT_TRUE( S_ISLNK( st.st_mode ) );

	std::vector< std::string > vecNames;
	if ( DIR *pDir = opendir( m_dir.Dir().c_str() ) )
	{
		while ( const dirent *pEntry = readdir( pDir ) )
			if ( pEntry->d_name[ 0 ] != '.' )
				vecNames.push_back( pEntry->d_name );
		closedir( pDir );
	}
	// readdir gives no fixed order, so the names are sorted before the comparison.
	std::sort( vecNames.begin(), vecNames.end() );
	EXPECT_EQ( vecNames, ( std::vector< std::string >{ "dst", "link", "src", "target" } ) );
}

// An overwriting copy keeps what the destination is: a FIFO or device node is written into, a link
// written through to its target (there or not yet), and a file in a directory that takes no temporary
// is overwritten in place; nothing is left beside it.
TEST( CopyFile, OverwriteKeepsWhatTheDestinationIs )
{
	const std::string content = "copied bytes";
	// One kind of destination. The loop below makes a fresh directory with "src" in it, runs
	// fnSetUp, copies onto pszDst, compares the answer with bCopied, then runs fnCheck and counts
	// the entries.
	struct Case
	{
		const char *pszName;
		const char *pszDst;
		// Makes the destination in the directory; answers why the case cannot run here, or "".
		std::function< std::string( const CScratchDir & ) > fnSetUp;
		// Root is not held back by permission bits, so the cases about a locked directory make the
		// copy as nobody.
		bool bAsNobody;
		bool bCopied;
		// Looks at the destination afterwards.
		std::function< void( const CScratchDir & ) > fnCheck;
		int cEntries; // in the directory afterwards, "src" included

	};
	// A file of the user nobody, which that user may write, in a directory only root may write.
	auto lockedSetUp = []( const CScratchDir &dir ) {
		// Giving a file to another user takes root; other users skip the case.
		if ( geteuid() != 0 )
			return std::string( "needs root to give the file to nobody" );
		const passwd *pNobody = getpwnam( "nobody" );
		// 65534 is the usual id of nobody, taken when the user database has no such entry.
		const uid_t uid = pNobody ? pNobody->pw_uid : 65534;
		// Mode 0755 lets nobody pass through both directories and 0644 lets it read "src", but
		// neither directory lets it create an entry.
		const bool bOk = chmod( dir.Dir().c_str(), 0755 ) == 0 && chmod( dir.Path( "src" ).c_str(), 0644 ) == 0 &&
						 mkdir( dir.Path( "locked" ).c_str(), 0755 ) == 0;
		WriteText( dir.Path( "locked/file" ), "old" );
		const std::string file = dir.Path( "locked/file" );
		// A group of -1 leaves the group as it is. As owner, nobody may write the file with 0640.
		const bool bGiven = bOk && chown( file.c_str(), uid, gid_t( -1 ) ) == 0 && chmod( file.c_str(), 0640 ) == 0;
		return std::string( bGiven ? "" : "the locked directory could not be made" );
	};
	auto lockedCheck = [ & ]( const CScratchDir &dir ) {
		EXPECT_EQ( content, ReadText( dir.Path( "locked/file" ) ) );
		EXPECT_EQ( 0640u, ModeOf( dir.Path( "locked/file" ) ) );
		// The file alone: no temporary was left in the locked directory.
		EXPECT_EQ( 1, CountEntries( dir.Path( "locked" ) ) );
	};
	// The FIFO's reading end, shared by the set-up that opens it, the check that reads from it and
	// the loop that closes it; -1 when no case has it open.
	int fdReader = -1;
	const Case cases[] = {
		{ "FIFO with a reader", "dst",
		  [ & ]( const CScratchDir &dir ) {
			  if ( mkfifo( dir.Path( "dst" ).c_str(), 0600 ) != 0 )
				  return std::string( "mkfifo failed" );
			  // O_NONBLOCK lets the reading end open before there is a writer. It stays open
			  // through the copy, so the bytes wait in the FIFO for the check.
			  fdReader = open( dir.Path( "dst" ).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC );
			  return std::string( fdReader >= 0 ? "" : "the FIFO cannot be opened for reading" );
		  },
		  false, true,
		  [ & ]( const CScratchDir &dir ) {
			  struct stat st;
			  ASSERT_EQ( 0, lstat( dir.Path( "dst" ).c_str(), &st ) );
			  EXPECT_TRUE( S_ISFIFO( st.st_mode ) );
			  // One byte more than the content: the read asks for 13 bytes and must get 12, so a
			  // surplus byte would show.
			  std::string received( content.size() + 1, '\0' );
			  EXPECT_EQ( ssize_t( content.size() ), read( fdReader, received.data(), received.size() ) );
			  received.resize( content.size() );
			  EXPECT_EQ( content, received );
		  },
		  2 },
		{ "FIFO without a reader", "dst",
		  []( const CScratchDir &dir ) {
			  // No one opens the reading end. A blocking open for writing would wait for a reader,
			  // but the copy is expected to answer false.
			  return std::string( mkfifo( dir.Path( "dst" ).c_str(), 0600 ) == 0 ? "" : "mkfifo failed" );
		  },
		  false, false,
		  []( const CScratchDir &dir ) {
			  struct stat st;
			  ASSERT_EQ( 0, lstat( dir.Path( "dst" ).c_str(), &st ) );
			  EXPECT_TRUE( S_ISFIFO( st.st_mode ) );
		  },
		  2 },
		{ "character device (a null device)", "dst",
		  []( const CScratchDir &dir ) {
			  // Making a device node needs a privilege that even root may lack in a container; the
			  // case is then skipped.
			  return std::string( mknod( dir.Path( "dst" ).c_str(), S_IFCHR | 0666, makedev( 1, 3 ) ) == 0 ? "" : "mknod is not allowed here" );
		  },
		  false, true,
		  []( const CScratchDir &dir ) {
			  struct stat st;
			  ASSERT_EQ( 0, lstat( dir.Path( "dst" ).c_str(), &st ) );
			  EXPECT_TRUE( S_ISCHR( st.st_mode ) );
			  // The same device number shows that the node was written into and not replaced by
			  // another.
			  EXPECT_EQ( makedev( 1, 3 ), st.st_rdev );
		  },
		  2 },
		{ "dangling link", "dst",
		  []( const CScratchDir &dir ) { return std::string( symlink( "target", dir.Path( "dst" ).c_str() ) == 0 ? "" : "symlink failed" ); },
		  false, true,
		  [ & ]( const CScratchDir &dir ) {
			  // The link keeps its text, and the file it names now exists, which makes three
			  // entries with "src".
			  EXPECT_EQ( "target", LinkText( dir.Path( "dst" ) ) );
			  EXPECT_EQ( content, ReadText( dir.Path( "target" ) ) );
		  },
		  3 },
		{ "dangling link through a second link into a subdirectory", "dst",
		  []( const CScratchDir &dir ) {
			  // "dst" leads to "second", which leads to "sub/target". Both links must survive and
			  // the new file must appear in "sub"; the four entries are "src", "dst", "second" and
			  // "sub".
			  const bool bOk = mkdir( dir.Path( "sub" ).c_str(), 0755 ) == 0 && symlink( "second", dir.Path( "dst" ).c_str() ) == 0 &&
							   symlink( "sub/target", dir.Path( "second" ).c_str() ) == 0;
			  return std::string( bOk ? "" : "the links could not be made" );
		  },
		  false, true,
		  [ & ]( const CScratchDir &dir ) {
			  EXPECT_EQ( "second", LinkText( dir.Path( "dst" ) ) );
			  EXPECT_EQ( "sub/target", LinkText( dir.Path( "second" ) ) );
			  EXPECT_EQ( content, ReadText( dir.Path( "sub/target" ) ) );
			  EXPECT_EQ( 1, CountEntries( dir.Path( "sub" ) ) );
		  },
		  4 },
		{ "dangling link into a missing directory", "dst",
		  []( const CScratchDir &dir ) {
			  // The copy does not make "nodir", so it fails and the link stays as it was.
			  return std::string( symlink( "nodir/target", dir.Path( "dst" ).c_str() ) == 0 ? "" : "symlink failed" );
		  },
		  false, false, []( const CScratchDir &dir ) { EXPECT_EQ( "nodir/target", LinkText( dir.Path( "dst" ) ) ); }, 2 },
		{ "nobody's writable file in a directory nobody may not write", "locked/file", lockedSetUp, true, true, lockedCheck, 2 },
		{ "link to nobody's writable file in a directory nobody may not write", "dst",
		  [ & ]( const CScratchDir &dir ) {
			  const std::string reason = lockedSetUp( dir );
			  // The link is made only when the locked directory is ready; otherwise the first
			  // reason is passed on.
			  return reason.empty() && symlink( "locked/file", dir.Path( "dst" ).c_str() ) != 0 ? std::string( "symlink failed" ) : reason;
		  },
		  true, true, lockedCheck, 3 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// A new directory for each case, so the entry counts do not depend on the cases before.
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		WriteText( dir.Path( "src" ), content );
		const std::string reason = c.fnSetUp( dir );
		// A case that cannot be set up here is reported and skipped, not failed, and the others
		// still run.
		if ( !reason.empty() )
		{
			printf( "skipped case %s: %s\n", c.pszName, reason.c_str() );
			continue;
		}
		// Answers whether the copy did what the case expects, not whether it copied, so an
		// expected failure yields true as well.
		auto copy = [ & ] { return BCopyFile( dir.Path( "src" ).c_str(), dir.Path( c.pszDst ).c_str(), false ) == c.bCopied; };
		if ( c.bAsNobody )
		{
			EXPECT_TRUE( BRunAsNobody( copy ) ) << "the copy as nobody did not answer " << c.bCopied;
		}
		else
		{
			EXPECT_TRUE( copy() ) << "the copy did not answer " << c.bCopied;
		}
		c.fnCheck( dir );
		EXPECT_EQ( c.cEntries, CountEntries( dir.Dir() ) ) << "no temporary is left beside the destination";
		// Closed only after the check has read from it, then set to -1 so that the next case does
		// not close it again.
		if ( fdReader >= 0 )
			close( fdReader );
		fdReader = -1;
	}
}

TEST_F( FilePaths, SetFileSize )
{
	// "new/dir" is missing, so the first open fails and the file is made on the second try, after
	// its directories.
	const std::string file = Path( "new/dir/sized" );
	EXPECT_TRUE( BSetFileSize( file.c_str(), 65536 ) );
	EXPECT_EQ( 65536, GetFileSize( file.c_str() ) );
	// Reserving space never shortens a file, so going from 65536 to 10 depends on the truncation.
	EXPECT_TRUE( BSetFileSize( file.c_str(), 10 ) );
	EXPECT_EQ( 10, GetFileSize( file.c_str() ) );
	EXPECT_TRUE( BSetFileSize( file.c_str(), 0 ) );
	EXPECT_EQ( 0, GetFileSize( file.c_str() ) );
	WriteText( Path( "blocker" ), "x" );
	// "blocker" is a regular file, so no directory can be made in its place and the second open
	// fails too.
	EXPECT_FALSE( BSetFileSize( Path( "blocker/below" ).c_str(), 10 ) );
}

TEST_F( FilePaths, ClosesAreAnnouncedToTheFinalizeHook )
{
	// Static because the hook is a lambda without captures. It is set to 0 here because it would
	// keep its count if the test ran again in the same process.
	static std::atomic< int > s_nFinalized;
	s_nFinalized = 0;
	ResetFioAsyncHooksForTesting();
	SetFioAsyncFinalizeHook( []( int fd, int nReason ) {
		EXPECT_EQ( 9, nReason );
		// fcntl fails on a closed descriptor, so this proves the hook runs before the close.
		EXPECT_NE( -1, fcntl( fd, F_GETFD ) ); // still open
		++s_nFinalized;
	} );
	WriteText( Path( "src" ), "data" );
	EXPECT_TRUE( BCopyFile( Path( "src" ).c_str(), Path( "dst" ).c_str(), false ) );
	// The counts add up: two closes for the copy, then one each for setting the size and for the
	// touch.
	EXPECT_EQ( 2, s_nFinalized.load() );
	EXPECT_TRUE( BSetFileSize( Path( "sized" ).c_str(), 1 ) );
	EXPECT_EQ( 3, s_nFinalized.load() );
	EXPECT_TRUE( BTouchFile( Path( "touched" ).c_str() ) );
	EXPECT_EQ( 4, s_nFinalized.load() );
	// Removes the hook, so that closes in later tests do not reach it.
	ResetFioAsyncHooksForTesting();
}

} // namespace
