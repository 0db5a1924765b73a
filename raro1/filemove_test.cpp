#include "raro1/filemove.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/dirtree.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/inodeflag.h"
#include "raro1/testsupport/privatetmpfs.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/skippedcases.h"
#include "raro1/testsupport/umaskscope.h"

namespace
{
// What the directory sync hook sees in a forked child: the path of each directory synced while
// s_strHookSource still stood; a sync of s_strHookFailing fails with EIO.
std::string s_strHookSource, s_strHookFailing;
std::vector< std::string > s_vecSyncedWhileTheSourceStood;
int RecordDirectorySync( int fdDirectory )
{
	char szLink[ 64 ], szPath[ PATH_MAX ];
	snprintf( szLink, sizeof( szLink ), "/proc/self/fd/%d", fdDirectory );
	const ssize_t cch = readlink( szLink, szPath, sizeof( szPath ) );
	const std::string strPath = cch > 0 ? std::string( szPath, size_t( cch ) ) : std::string();
	if ( Exists( s_strHookSource ) )
		s_vecSyncedWhileTheSourceStood.push_back( strPath );
	return strPath == s_strHookFailing ? EIO : 0;
}
} // namespace

// /dev/shm and the build directory lie on different file systems, so the moves copy and unlink.
TEST( MoveFile, AcrossFileSystemsBothWays )
{
	CScratchDir shm( "/dev/shm" );
	CScratchDir build( KESTREL_BINARY_DIR );
	if ( !shm.IsValid() || !build.IsValid() || DeviceOf( shm.Dir() ) == DeviceOf( build.Dir() ) )
		GTEST_SKIP() << "needs /dev/shm on a file system of its own";

	struct Case { const CScratchDir *pFrom; const CScratchDir *pTo; };
	const Case cases[] = { { &shm, &build }, { &build, &shm } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pFrom == &shm ? "shm to build" : "build to shm" );
		WriteText( c.pFrom->Path( "data.bin" ), std::string( 100000, 'k' ) );
		ASSERT_EQ( 0, chmod( c.pFrom->Path( "data.bin" ).c_str(), 0751 ) );
		ASSERT_EQ( 0, symlink( "../elsewhere/target", c.pFrom->Path( "rel-link" ).c_str() ) );

		EXPECT_TRUE( BMoveFile( c.pFrom->Path( "data.bin" ).c_str(), c.pTo->Path( "data.bin" ).c_str() ) );
		EXPECT_FALSE( Exists( c.pFrom->Path( "data.bin" ) ) );
		EXPECT_EQ( std::string( 100000, 'k' ), ReadText( c.pTo->Path( "data.bin" ) ) );
		struct stat st;
		ASSERT_EQ( 0, stat( c.pTo->Path( "data.bin" ).c_str(), &st ) );
		EXPECT_EQ( 0751u, st.st_mode & 0777 );

		// The link moves as a link with its relative text, dangling as before.
		EXPECT_TRUE( BMoveFile( c.pFrom->Path( "rel-link" ).c_str(), c.pTo->Path( "rel-link" ).c_str() ) );
		EXPECT_FALSE( Exists( c.pFrom->Path( "rel-link" ) ) );
		EXPECT_EQ( "../elsewhere/target", LinkText( c.pTo->Path( "rel-link" ) ) );

		unlink( c.pTo->Path( "data.bin" ).c_str() );
		unlink( c.pTo->Path( "rel-link" ).c_str() );
	}
}

TEST( MoveFile, CopyPathReplacesLinkAtDestination )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	WriteText( dir.Path( "src" ), "moved" );
	WriteText( dir.Path( "outside" ), "untouched" );
	ASSERT_EQ( 0, symlink( dir.Path( "outside" ).c_str(), dir.Path( "dst" ).c_str() ) );

	// bSkipRename forces the copy: the link at the destination is replaced, never written through.
	ASSERT_TRUE( BMoveFile( dir.Path( "src" ).c_str(), dir.Path( "dst" ).c_str(), true ) );
	EXPECT_EQ( "moved", ReadText( dir.Path( "dst" ) ) );
	EXPECT_EQ( "untouched", ReadText( dir.Path( "outside" ) ) );
	EXPECT_FALSE( Exists( dir.Path( "src" ) ) );

	EXPECT_FALSE( BMoveFile( dir.Path( "missing" ).c_str(), dir.Path( "x" ).c_str() ) );
	EXPECT_FALSE( BMoveFile( dir.Path( "dst" ).c_str(), dir.Path( "no/such/dir/x" ).c_str() ) );
	EXPECT_TRUE( Exists( dir.Path( "dst" ) ) );
}

TEST( MoveFile, WithCreateDirectoryClearsTheDestination )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_EQ( 0, mkdir( dir.Path( "dst" ).c_str(), 0755 ) );
	ASSERT_EQ( 0, mkdir( dir.Path( "dst/sub" ).c_str(), 0755 ) );
	WriteText( dir.Path( "dst/sub/old" ), "old" );

	for ( bool bSkipRename : { false, true } )
	{
		SCOPED_TRACE( bSkipRename );
		WriteText( dir.Path( "src" ), "new" );
		const std::string target = bSkipRename ? dir.Path( "deep/er/dst" ) : dir.Path( "dst" );
		EXPECT_TRUE( BMoveFileWithCreateDirectory( dir.Path( "src" ).c_str(), target.c_str(), bSkipRename ) );
		EXPECT_EQ( "new", ReadText( target ) );
		EXPECT_FALSE( Exists( dir.Path( "src" ) ) );
	}
}

// A move that cannot complete leaves what was at the destination as it was: the source is missing,
// or it is a FIFO, which the copy refuses once the rename is skipped.
TEST( MoveFile, FailedMoveWithCreateDirectoryKeepsTheDestination )
{
	struct Case
	{
		const char *pszName;
		bool bSourceIsFIFO;
		bool bSkipRename;
		bool bDestinationIsDirectory;
	};
	const Case cases[] = {
		{ "source missing, file there", false, false, false },
		{ "source missing, directory there", false, false, true },
		{ "source missing, copy, file there", false, true, false },
		{ "copy failing, file there", true, true, false },
		{ "copy failing, directory there", true, true, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		const std::string oldPath = c.bDestinationIsDirectory ? dir.Path( "dst/sub/old" ) : dir.Path( "dst" );
		if ( c.bDestinationIsDirectory )
		{
			ASSERT_EQ( 0, mkdir( dir.Path( "dst" ).c_str(), 0755 ) );
			ASSERT_EQ( 0, mkdir( dir.Path( "dst/sub" ).c_str(), 0755 ) );
		}
		WriteText( oldPath, "old" );
		if ( c.bSourceIsFIFO )
		{
				ASSERT_EQ( 0, mkfifo( dir.Path( "src" ).c_str(), 0600 ) );
		}

		EXPECT_FALSE( BMoveFileWithCreateDirectory( dir.Path( "src" ).c_str(), dir.Path( "dst" ).c_str(), c.bSkipRename ) );
		EXPECT_EQ( "old", ReadText( oldPath ) );
		EXPECT_EQ( c.bSourceIsFIFO, Exists( dir.Path( "src" ) ) );
	}
}

// A move across file systems that fails keeps its source and leaves nothing beside the destination. A
// source that cannot be copied leaves what was at the destination (a file, a link, which is never
// removed ahead of the move, or a directory) as it was. A source that can be copied but not removed
// is only found out once its copy took the destination's name, so both copies stay; a directory the
// move cleared out of the way comes back, and the copy that stood in its place goes.
TEST( MoveFile, FailedMoveAcrossFileSystemsKeepsTheSource )
{
	enum class ESource { Plain, Immutable, AppendOnly, OtherUsersInStickyDirectory, FIFO, Directory };
	enum class EDestination { File, LinkToFile, DanglingLink, Directory };
	struct Case
	{
		const char *pszName;
		ESource source;
	};
	const Case cases[] = {
		{ "removable source", ESource::Plain },
		{ "immutable source", ESource::Immutable },
		{ "append-only source", ESource::AppendOnly },
		{ "another user's source in a sticky directory, moved as nobody", ESource::OtherUsersInStickyDirectory },
		{ "FIFO source", ESource::FIFO },
		{ "directory source", ESource::Directory },
	};
	struct Destination
	{
		EDestination kind;
		const char *pszName;
	};
	const Destination destinations[] = {
		{ EDestination::File, ", file there" },
		{ EDestination::LinkToFile, ", link to a file there" },
		{ EDestination::DanglingLink, ", dangling link there" },
		{ EDestination::Directory, ", directory there" },
	};
	std::set< std::string > skipped;
	for ( const Case &c : cases )
		for ( const Destination &there : destinations )
			for ( const bool bWithCreateDirectory : { false, true } )
			{
				SCOPED_TRACE( std::string( c.pszName ) + there.pszName + ( bWithCreateDirectory ? ", creating the directory" : "" ) );
				const EDestination destination = there.kind;
				CScratchDir disk( KESTREL_BINARY_DIR );
				CScratchDir shm( "/dev/shm" );
				ASSERT_TRUE( disk.IsValid() && shm.IsValid() );
				if ( DeviceOf( disk.Dir() ) == DeviceOf( shm.Dir() ) )
					GTEST_SKIP() << "needs /dev/shm on a file system of its own";

				CInodeFlagGuard flag;
				std::string src = disk.Path( "src" );
				switch ( c.source )
				{
				case ESource::Plain:
					WriteText( src, "new" );
					break;
				case ESource::Immutable:
				case ESource::AppendOnly:
					WriteText( src, "new" );
					if ( !flag.BSet( src, c.source == ESource::Immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL ) )
					{
						skipped.insert( std::string( c.pszName ) + ": this file system or process cannot set the inode flag" );
						continue;
					}
					break;
				case ESource::OtherUsersInStickyDirectory:
					if ( geteuid() != 0 )
					{
						skipped.insert( std::string( c.pszName ) + ": needs root to make the file another user's and become nobody" );
						continue;
					}
					// Root's file in a sticky directory anyone may write: nobody may copy it but not remove it.
					ASSERT_EQ( 0, chmod( disk.Dir().c_str(), 0755 ) );
					ASSERT_EQ( 0, mkdir( disk.Path( "sticky" ).c_str(), 0755 ) );
					ASSERT_EQ( 0, chmod( disk.Path( "sticky" ).c_str(), 01777 ) );
					src = disk.Path( "sticky/src" );
					WriteText( src, "new" );
					ASSERT_EQ( 0, chmod( src.c_str(), 0644 ) );
					ASSERT_EQ( 0, chmod( shm.Dir().c_str(), 0777 ) );
					break;
				case ESource::FIFO:
					ASSERT_EQ( 0, mkfifo( src.c_str(), 0600 ) );
					break;
				case ESource::Directory:
					ASSERT_EQ( 0, mkdir( src.c_str(), 0755 ) );
					break;
				}
				const std::string dst = shm.Path( "dst" );
				switch ( destination )
				{
				case EDestination::File:
					WriteText( dst, "old" );
					break;
				case EDestination::LinkToFile:
					WriteText( shm.Path( "outside" ), "untouched" );
					ASSERT_EQ( 0, symlink( "outside", dst.c_str() ) );
					break;
				case EDestination::DanglingLink:
					ASSERT_EQ( 0, symlink( "missing", dst.c_str() ) );
					break;
				case EDestination::Directory:
					ASSERT_EQ( 0, mkdir( dst.c_str(), 0755 ) );
					WriteText( dst + "/inside", "old" );
					break;
				}

				auto move = [ & ] {
					return bWithCreateDirectory ? BMoveFileWithCreateDirectory( src.c_str(), dst.c_str(), false )
												: BMoveFile( src.c_str(), dst.c_str() );
				};
				// Only BMoveFileWithCreateDirectory clears a directory out of the way.
				const bool bCopyTakesTheName = destination != EDestination::Directory || bWithCreateDirectory;
				if ( c.source == ESource::Plain )
				{
					EXPECT_EQ( bCopyTakesTheName, move() );
					EXPECT_NE( bCopyTakesTheName, Exists( src ) );
					if ( bCopyTakesTheName )
					{
						EXPECT_FALSE( IsLink( dst ) );
						EXPECT_EQ( "new", ReadText( dst ) );
					}
					else
					{
						EXPECT_EQ( "old", ReadText( dst + "/inside" ) );
					}
					EXPECT_EQ( destination == EDestination::LinkToFile ? "untouched" : "", ReadText( shm.Path( "outside" ) ) );
					EXPECT_EQ( destination == EDestination::LinkToFile ? 2 : 1, CountEntries( shm.Dir() ) );
					continue;
				}
				if ( c.source == ESource::OtherUsersInStickyDirectory )
				{
					EXPECT_TRUE( BRunAsNobody( [ & ] { return !move(); } ) ) << "the move as nobody did not answer false";
				}
				else
				{
					EXPECT_FALSE( move() );
				}

				EXPECT_TRUE( Exists( src ) );
				if ( c.source != ESource::FIFO && c.source != ESource::Directory )
				{
					EXPECT_EQ( "new", ReadText( src ) );
				}
				const bool bCopied = c.source != ESource::FIFO && c.source != ESource::Directory;
				if ( bCopied && destination != EDestination::Directory )
				{
					// Both copies: the source could not be removed.
					EXPECT_FALSE( IsLink( dst ) );
					EXPECT_EQ( "new", ReadText( dst ) );
				}
				switch ( destination )
				{
				case EDestination::File:
					if ( !bCopied )
					{
						EXPECT_FALSE( IsLink( dst ) );
						EXPECT_EQ( "old", ReadText( dst ) );
					}
					break;
				case EDestination::LinkToFile:
					if ( !bCopied )
					{
						EXPECT_EQ( "outside", LinkText( dst ) );
					}
					EXPECT_EQ( "untouched", ReadText( shm.Path( "outside" ) ) );
					break;
				case EDestination::DanglingLink:
					if ( !bCopied )
					{
						EXPECT_EQ( "missing", LinkText( dst ) );
					}
					break;
				case EDestination::Directory:
					EXPECT_EQ( "old", ReadText( dst + "/inside" ) );
					EXPECT_EQ( 1, CountEntries( dst ) );
					break;
				}
				// No temporary is left beside it.
				EXPECT_EQ( destination == EDestination::LinkToFile ? 2 : 1, CountEntries( shm.Dir() ) );
			}
	for ( const std::string &reason : skipped )
		printf( "skipped case %s\n", reason.c_str() );
}

// A move across file systems keeps what a rename keeps: the source's permission bits (set-id bits
// included, whatever the umask), its owner where this process may set it, and its times. An old file
// at the destination lends it none of its own.
TEST( MoveFile, AcrossFileSystemsKeepsTheSourcesModeOwnerAndTimes )
{
	CScratchDir disk( KESTREL_BINARY_DIR );
	CScratchDir shm( "/dev/shm" );
	ASSERT_TRUE( disk.IsValid() && shm.IsValid() );
	if ( DeviceOf( disk.Dir() ) == DeviceOf( shm.Dir() ) )
		GTEST_SKIP() << "needs /dev/shm on a file system of its own";

	struct Case
	{
		const char *pszName;
		mode_t nMode;
		bool bNobodys;
	};
	const Case cases[] = {
		{ "a script", 0755, false },
		{ "a key", 0600, false },
		{ "a set-group-id program", 02755, false },
		{ "another user's file", 0640, true },
	};
	enum class EMove { File, FileOverAnOldOne, DirectoryContents };
	const struct
	{
		EMove move;
		const char *pszName;
	} moves[] = {
		{ EMove::File, "BMoveFile" },
		{ EMove::FileOverAnOldOne, "BMoveFile over an old 0644 file" },
		{ EMove::DirectoryContents, "BMoveDirectoryContents" },
	};
	// A copy with the umask would lose bits a rename keeps.
	const CUmaskScope strictUmask( 077 );
	int nCase = 0;
	for ( const Case &c : cases )
		for ( const auto &way : moves )
		{
			SCOPED_TRACE( std::string( c.pszName ) + ", " + way.pszName );
			if ( c.bNobodys && geteuid() != 0 )
			{
				printf( "skipped case %s: needs root to give the file to nobody\n", c.pszName );
				continue;
			}
			const std::string strFrom = disk.Path( std::to_string( ++nCase ) );
			const std::string strTo = shm.Path( std::to_string( nCase ) );
			ASSERT_EQ( 0, mkdir( strFrom.c_str(), 0755 ) );
			ASSERT_EQ( 0, mkdir( strTo.c_str(), 0755 ) );
			const std::string strSrc = strFrom + "/f";
			const std::string strDst = strTo + "/f";
			WriteText( strSrc, "moved" );
			ASSERT_EQ( 0, chown( strSrc.c_str(), c.bNobodys ? 65534 : geteuid(), c.bNobodys ? 65534 : getegid() ) );
			ASSERT_EQ( 0, chmod( strSrc.c_str(), c.nMode ) );
			const timespec times[ 2 ] = { { 1500000000, 0 }, { 1400000000, 0 } };
			ASSERT_EQ( 0, utimensat( AT_FDCWD, strSrc.c_str(), times, 0 ) );
			struct stat stSrc;
			ASSERT_EQ( 0, stat( strSrc.c_str(), &stSrc ) );
			if ( way.move == EMove::FileOverAnOldOne )
			{
				WriteText( strDst, "old" );
				ASSERT_EQ( 0, chmod( strDst.c_str(), 0644 ) );
			}

			EXPECT_TRUE( way.move == EMove::DirectoryContents ? BMoveDirectoryContents( strFrom.c_str(), strTo.c_str() )
															  : BMoveFile( strSrc.c_str(), strDst.c_str() ) );
			struct stat st;
			ASSERT_EQ( 0, stat( strDst.c_str(), &st ) );
			EXPECT_EQ( stSrc.st_mode & 07777, st.st_mode & 07777 );
			EXPECT_EQ( stSrc.st_uid, st.st_uid );
			EXPECT_EQ( stSrc.st_gid, st.st_gid );
			EXPECT_EQ( 1500000000, st.st_atim.tv_sec );
			EXPECT_EQ( 1400000000, st.st_mtim.tv_sec );
			EXPECT_EQ( "moved", ReadText( strDst ) );
			EXPECT_FALSE( Exists( strSrc ) );
			EXPECT_EQ( 1, CountEntries( strTo ) ) << "no temporary is left beside the destination";
		}
}

// A move across file systems removes its source only once the copy stands under the destination's name
// and that name was synced to the disk, so that a crash can never leave the data under a temporary
// name only, or under none. A rename that fails leaves the source and what was at the destination; a
// sync of the destination's directory that fails leaves both copies and answers false. Neither leaves
// a temporary. Run between two private tmpfs mounts, and on one file system with the rename skipped,
// which takes the same way.
TEST( MoveFile, AcrossFileSystemsTheSourceGoesOnlyOnceItsCopyIsDurable )
{
	struct Fault
	{
		const char *pszName;
		EFileReplacementStep eStep;
		int nErrno; // 0: none
		const char *pszExpected;
	};
	const Fault faults[] = {
		{ "no fault", EFileReplacementStep::Rename, 0, "true, source gone, destination the copy, 1 entries" },
		{ "rename: EIO", EFileReplacementStep::Rename, EIO, "false, source kept, destination as it was, 1 entries" },
		{ "rename: ENOSPC", EFileReplacementStep::Rename, ENOSPC, "false, source kept, destination as it was, 1 entries" },
		{ "directory sync: EIO", EFileReplacementStep::DirectorySync, EIO, "false, source kept, destination the copy, 1 entries" },
	};
	CSkippedCases skipped;
	for ( const bool bTwoMounts : { true, false } )
		for ( const bool bLink : { false, true } )
			for ( const Fault &fault : faults )
			{
				const std::string strName = std::string( bTwoMounts ? "two tmpfs mounts" : "the rename skipped" ) + ( bLink ? ", a link, " : ", a file, " ) + fault.pszName;
				SCOPED_TRACE( strName );
				CScratchDir scratch;
				ASSERT_TRUE( scratch.IsValid() );
				const std::string strSrc = scratch.Path( "a/src" ), strDst = scratch.Path( "b/dst" );
				const std::string strReport = ReportFromChild( [ & ]() -> std::string {
					if ( mkdir( scratch.Path( "a" ).c_str(), 0755 ) != 0 || mkdir( scratch.Path( "b" ).c_str(), 0755 ) != 0 )
						return "the directories cannot be made";
					for ( const char *pszDir : { "a", "b" } )
					{
						const std::string strWhy = bTwoMounts ? MountPrivateTmpfs( scratch.Path( pszDir ), "size=1m" ) : "";
						if ( !strWhy.empty() )
							return "skip: " + strWhy;
					}
					if ( bLink && symlink( "new-target", strSrc.c_str() ) != 0 )
						return "the source cannot be made";
					if ( !bLink )
						WriteText( strSrc, "new" );
					WriteText( strDst, "old" );
					bool bAnswer;
					{
						CReplacementFault failing( fault.eStep, fault.nErrno );
						bAnswer = BMoveFile( strSrc.c_str(), strDst.c_str(), !bTwoMounts );
					}
					const auto holdsTheSource = [ & ]( const std::string &strPath ) {
						return bLink ? LinkText( strPath ) == "new-target" : !IsLink( strPath ) && ReadText( strPath ) == "new";
					};
					const std::string strDestination = holdsTheSource( strDst ) ? "the copy" : ReadText( strDst ) == "old" && !IsLink( strDst ) ? "as it was" : "changed";
					return std::string( bAnswer ? "true" : "false" ) + ", source " + ( holdsTheSource( strSrc ) ? "kept" : Exists( strSrc ) ? "changed" : "gone" ) +
						   ", destination " + strDestination + ", " + std::to_string( CountEntries( scratch.Path( "b" ) ) ) + " entries";
				} );
				if ( !skipped.BAddIfSkipped( bTwoMounts ? "two tmpfs mounts" : "the rename skipped", strReport ) )
				{
					EXPECT_EQ( fault.pszExpected, strReport );
				}
			}
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// A move into folders it has to make syncs each of them into its parent, up to the first one that was
// there, before its source goes, so that after a crash the moved data stands under a name; a sync of
// any of them that fails keeps the source and answers false with that sync's errno. Between two
// private tmpfs mounts: a file moved with its folders made, a tree moved into a new folder, a tree's
// contents merged into new folders.
TEST( MoveIntoNewFolders, EachFolderMadeIsSyncedBeforeTheSourceGoes )
{
	enum class EMove { FileWithCreateDirectory, Directory, DirectoryContents };
	struct Move
	{
		const char *pszName;
		EMove eMove;
		const char *pszDst;
		const char *pszFolders; // those made, and the first that was there
	};
	const Move moves[] = {
		{ "BMoveFileWithCreateDirectory", EMove::FileWithCreateDirectory, "b/x/n1/n2/f", "b b/x b/x/n1 b/x/n1/n2" },
		{ "BMoveDirectory", EMove::Directory, "b/x/n1/tree", "b b/x b/x/n1" },
		{ "BMoveDirectoryContents", EMove::DirectoryContents, "b/x/n1/n2", "b b/x b/x/n1 b/x/n1/n2" },
	};
	CSkippedCases skipped;
	for ( const Move &move : moves )
	{
		std::vector< std::string > folders;
		std::istringstream words( move.pszFolders );
		for ( std::string strFolder; words >> strFolder; )
			folders.push_back( strFolder );
		// Each folder's sync failing in turn, then none ("").
		std::vector< std::string > failing = folders;
		failing.push_back( "" );
		for ( const std::string &strFailing : failing )
		{
			const std::string strName = std::string( move.pszName ) + ", failing: " + ( strFailing.empty() ? "none" : strFailing );
			SCOPED_TRACE( strName );
			CScratchDir scratch;
			ASSERT_TRUE( scratch.IsValid() );
			const bool bFile = move.eMove == EMove::FileWithCreateDirectory;
			const std::string strSrc = scratch.Path( bFile ? "a/f" : "a/tree" ), strSource = bFile ? strSrc : strSrc + "/f";
			const std::string strReport = ReportFromChild( [ & ]() -> std::string {
				if ( const std::string strWhy = MakeTwoPrivateTmpfs( scratch.Path( "a" ), scratch.Path( "b" ), "size=1m" ); !strWhy.empty() )
					return strWhy;
				if ( !bFile && mkdir( strSrc.c_str(), 0755 ) != 0 )
					return "the source cannot be made";
				WriteText( strSource, "new" );
				s_strHookSource = strSource;
				s_strHookFailing = strFailing.empty() ? "" : scratch.Path( strFailing );
				SetDirectorySyncHookForTesting( RecordDirectorySync );
				const std::string strDst = scratch.Path( move.pszDst );
				errno = 0;
				const bool bAnswer = move.eMove == EMove::FileWithCreateDirectory ? BMoveFileWithCreateDirectory( strSrc.c_str(), strDst.c_str(), false )
									 : move.eMove == EMove::Directory		   ? BMoveDirectory( strSrc.c_str(), strDst.c_str() )
																			   : BMoveDirectoryContents( strSrc.c_str(), strDst.c_str() );
				const int nErr = errno;
				SetDirectorySyncHookForTesting( nullptr );
				std::string strReport = bAnswer ? "true" : "false, errno " + std::to_string( nErr );
				strReport += ReadText( strSource ) == "new" ? ", source kept" : Exists( strSource ) ? ", source changed" : ", source gone";
				if ( bAnswer )
				{
					strReport += ", synced while it stood:";
					for ( const std::string &strFolder : folders )
						if ( std::find( s_vecSyncedWhileTheSourceStood.begin(), s_vecSyncedWhileTheSourceStood.end(), scratch.Path( strFolder ) ) !=
							 s_vecSyncedWhileTheSourceStood.end() )
							strReport += " " + strFolder;
				}
				return strReport;
			} );
			const std::string strExpected = strFailing.empty() ? std::string( "true, source gone, synced while it stood: " ) + move.pszFolders
															   : "false, errno " + std::to_string( EIO ) + ", source kept";
			if ( !skipped.BAddIfSkipped( move.pszName, strReport ) )
			{
				EXPECT_EQ( strExpected, strReport );
			}
		}
	}
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// A move with its folders made that fails tells its cause in errno, never the step that put a
// directory at the destination back: the copy's sync, close, rename or directory sync failing, or a
// source that cannot be removed (immutable), with a file or a directory at the destination. The
// rename is skipped, so the move copies on one file system.
TEST( MoveFile, WithCreateDirectoryTellsTheCauseOfAFailure )
{
	struct Cause
	{
		const char *pszName;
		EFileReplacementStep eStep;
		int nErrno; // of the step; 0 for the immutable source
		int nExpected;
	};
	const Cause causes[] = {
		{ "sync: ENOSPC", EFileReplacementStep::Sync, ENOSPC, ENOSPC },
		{ "close: EDQUOT", EFileReplacementStep::Close, EDQUOT, EDQUOT },
		{ "rename: EPERM", EFileReplacementStep::Rename, EPERM, EPERM },
		{ "directory sync: EIO", EFileReplacementStep::DirectorySync, EIO, EIO },
		{ "immutable source", EFileReplacementStep::Sync, 0, EPERM },
	};
	CSkippedCases skipped;
	for ( const Cause &cause : causes )
		for ( const bool bDirectoryThere : { false, true } )
		{
			SCOPED_TRACE( std::string( cause.pszName ) + ( bDirectoryThere ? ", directory there" : ", file there" ) );
			CScratchDir dir( KESTREL_BINARY_DIR );
			ASSERT_TRUE( dir.IsValid() );
			const std::string strSrc = dir.Path( "src" ), strDst = dir.Path( "dst" );
			WriteText( strSrc, "new" );
			CInodeFlagGuard flag;
			if ( !cause.nErrno && !flag.BSet( strSrc, FS_IMMUTABLE_FL ) )
			{
				skipped.Add( std::string( cause.pszName ) + ": this file system or process cannot set the inode flag" );
				continue;
			}
			if ( bDirectoryThere )
			{
				ASSERT_EQ( 0, mkdir( strDst.c_str(), 0755 ) );
				WriteText( strDst + "/inside", "old" );
			}
			else
			{
				WriteText( strDst, "old" );
			}
			bool bAnswer;
			int nErr;
			{
				CReplacementFault failing( cause.eStep, cause.nErrno );
				errno = 0;
				bAnswer = BMoveFileWithCreateDirectory( strSrc.c_str(), strDst.c_str(), true );
				nErr = errno;
			}
			EXPECT_FALSE( bAnswer );
			EXPECT_EQ( cause.nExpected, nErr ) << strerror( nErr );
			EXPECT_EQ( "new", ReadText( strSrc ) );
			if ( bDirectoryThere )
			{
				EXPECT_EQ( "old", ReadText( strDst + "/inside" ) );
			}
		}
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// A move whose folders cannot be made answers false with the cause, from the first level that could
// not be made (an immutable folder refuses it with EPERM), not the ENOENT of the levels below it, and
// keeps its source.
TEST( MoveIntoNewFolders, AFolderThatCannotBeMadeTellsWhy )
{
	enum class EMove { FileWithCreateDirectory, Directory, DirectoryContents };
	const std::pair< const char *, EMove > moves[] = {
		{ "BMoveFileWithCreateDirectory", EMove::FileWithCreateDirectory },
		{ "BMoveDirectory", EMove::Directory },
		{ "BMoveDirectoryContents", EMove::DirectoryContents },
	};
	for ( const auto &[ pszName, eMove ] : moves )
	{
		SCOPED_TRACE( pszName );
		CScratchDir dir( KESTREL_BINARY_DIR );
		ASSERT_TRUE( dir.IsValid() );
		const bool bFile = eMove == EMove::FileWithCreateDirectory;
		const std::string strSrc = dir.Path( bFile ? "f" : "tree" ), strSource = bFile ? strSrc : strSrc + "/f";
		if ( !bFile )
		{
			ASSERT_EQ( 0, mkdir( strSrc.c_str(), 0755 ) );
		}
		WriteText( strSource, "new" );
		ASSERT_EQ( 0, mkdir( dir.Path( "locked" ).c_str(), 0755 ) );
		CInodeFlagGuard flag;
		if ( !flag.BSet( dir.Path( "locked" ), FS_IMMUTABLE_FL ) )
			GTEST_SKIP() << "this file system or process cannot set the inode flag";
		const std::string strDst = dir.Path( "locked/n1/n2/dst" );
		errno = 0;
		const bool bAnswer = eMove == EMove::FileWithCreateDirectory ? BMoveFileWithCreateDirectory( strSrc.c_str(), strDst.c_str(), false )
							 : eMove == EMove::Directory		   ? BMoveDirectory( strSrc.c_str(), strDst.c_str() )
																   : BMoveDirectoryContents( strSrc.c_str(), strDst.c_str() );
		const int nErr = errno;
		EXPECT_FALSE( bAnswer );
		EXPECT_EQ( EPERM, nErr ) << strerror( nErr );
		EXPECT_EQ( "new", ReadText( strSource ) );
	}
}
