// The fault seam of the updater's file changes, where it reaches into the file layer: "enospc:sync" and
// "enospc:close" fail the last steps of a file written beside its destination, which are no changes of
// their own. An extracted file stands under its name only with the entry's mode. A leftover tree closed
// to its owner goes once the owner's rights come back. A folder an update adds opens to whom the parent
// hands it down, and is as open as the parent, whoever makes it.
#include "kestrelexe/updaterfileops.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/zip/zipreader.h"
#include "kestrelexe/addedfolder.h"
#include "kestrelexe/testtools/randomaccess.h"
#include "kestrelexe/testupdater/packagefixture.h"
#include "raro1/testsupport/directoryevents.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/umaskscope.h"

namespace
{
// The folder "install" in dir (which every user may search), of uid and gid with the bits given, and
// shared by the setfacl arguments strShare where there are any.
void MakeInstallFolder( const CScratchDir &dir, uid_t uid, gid_t gid, mode_t mode, const std::string &strShare )
{
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_EQ( 0, chmod( dir.Dir().c_str(), 0755 ) );
	const std::string strInstall = dir.Path( "install" );
	ASSERT_EQ( 0, mkdir( strInstall.c_str(), 0755 ) );
	ASSERT_EQ( 0, chown( strInstall.c_str(), uid, gid ) );
	ASSERT_EQ( 0, chmod( strInstall.c_str(), mode ) );
	if ( !strShare.empty() )
	{
		const std::string strSet = "setfacl " + strShare + " '" + strInstall + "'";
		ASSERT_EQ( 0, std::system( strSet.c_str() ) ) << strSet;
	}
}
} // namespace

// A file the update writes over an old one, whose sync or close then fails as on a disk that filled up
// before the data was written back: the old file stays byte for byte, with its bits, nothing is left
// beside it, and the failing step is no counted change.
TEST( UpdaterFileOps, AReplacementWhoseSyncOrCloseFailsLeavesTheOldFile )
{
	const std::string strOld = "tool-v1\n";
	const std::string strNew( 40000, 'v' );
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strZip = dir.Path( "p.zip" );
	ASSERT_TRUE( BWriteZip( strZip, { ZipFile( "bin/tool", strNew ) } ) );
	CZipReader zip;
	ASSERT_TRUE( zip.BOpenFromFile( strZip.c_str(), false ) );
	CUtlBuffer buf;
	buf.Put( strNew.data(), int( strNew.size() ) );

	struct Way
	{
		const char *pszName;
		const char *pszTrace;
		std::function< bool( CUpdaterRoot & ) > fnReplace;
	};
	const Way ways[] = {
		{ "BExtractEntry", "extract bin/tool", [ & ]( CUpdaterRoot &root ) { return root.BExtractEntry( zip, 0, "bin/tool" ); } },
		{ "BSaveFileReplacing", "save bin/tool", [ & ]( CUpdaterRoot &root ) { return root.BSaveFileReplacing( "bin/tool", buf ); } },
	};
	for ( const Way &way : ways )
		for ( const char *pszFault : { "enospc:sync", "enospc:close" } )
		{
			SCOPED_TRACE( std::string( way.pszName ) + ", " + pszFault );
			const std::string strInstall = dir.Path( std::string( way.pszName ) + "-" + ( pszFault + 7 ) );
			ASSERT_EQ( 0, mkdir( strInstall.c_str(), 0755 ) );
			ASSERT_EQ( 0, mkdir( ( strInstall + "/bin" ).c_str(), 0755 ) );
			const std::string strTool = strInstall + "/bin/tool";
			WriteText( strTool, strOld );
			ASSERT_EQ( 0, chmod( strTool.c_str(), 0750 ) );
			CUpdaterRoot root;
			ASSERT_TRUE( root.BOpen( strInstall.c_str() ) );
			{
				CUpdaterFaultScope fault( pszFault );
				EXPECT_FALSE( way.fnReplace( root ) );
				EXPECT_EQ( GetUpdaterFileOpTrace(), std::vector< std::string >{ way.pszTrace } );
			}
			EXPECT_TRUE( ReadText( strTool ) == strOld ) << ReadText( strTool ).size() << " bytes there";
			struct stat st;
			ASSERT_EQ( 0, lstat( strTool.c_str(), &st ) );
			EXPECT_EQ( 0750u, st.st_mode & 07777 );
			EXPECT_EQ( 1, CountEntries( strInstall + "/bin" ) ) << PathsBelow( strInstall );

			// Once the scope has ended the same replacement goes through.
			EXPECT_TRUE( way.fnReplace( root ) );
			EXPECT_TRUE( ReadText( strTool ) == strNew );
		}
}

// A repair extracts an entry straight to its name, so the file must stand there with the entry's own
// mode (0755 when the archive states none; never writable by group or others, whatever the umask) from
// the moment it takes the name: nothing may change it afterwards, or a kill in between leaves a program
// that cannot run and whose checksum verifies, which no later start repairs.
TEST( UpdaterFileOps, AnExtractedFileTakesItsNameWithTheEntrysMode )
{
	struct Case
	{
		const char *pszName;
		int nStated; // 0: the archive states none
		mode_t nInstalled;
	};
	const Case cases[] = {
		{ "a program", 0755, 0755 },
		{ "a data file", 0644, 0644 },
		{ "the owner's alone", 0700, 0700 },
		{ "writable by all", 0777, 0755 },
		{ "writable by the group", 0664, 0644 },
		{ "no mode stated", 0, 0755 },
	};
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strZip = dir.Path( "p.zip" );
	std::vector< ZipItem_t > vecItems;
	for ( const Case &c : cases )
		vecItems.push_back( ZipFileWithMode( c.pszName, std::string( "new " ) + c.pszName, c.nStated ) );
	ASSERT_TRUE( BWriteZip( strZip, vecItems ) );
	CZipReader zip;
	ASSERT_TRUE( zip.BOpenFromFile( strZip.c_str(), false ) );

	int nInstall = 0;
	for ( int iEntry = 0; iEntry < int( std::size( cases ) ); ++iEntry )
		for ( const mode_t nUmask : { 022, 077 } )
			for ( const bool bOldFile : { true, false } )
			{
				const Case &c = cases[ iEntry ];
				char szUmask[ 16 ];
				snprintf( szUmask, sizeof( szUmask ), "%03o", unsigned( nUmask ) );
				SCOPED_TRACE( std::string( c.pszName ) + ", umask " + szUmask + ( bOldFile ? ", over an old file" : ", nothing there" ) );
				const std::string strInstall = dir.Path( "install" + std::to_string( ++nInstall ) );
				ASSERT_EQ( 0, mkdir( strInstall.c_str(), 0755 ) );
				ASSERT_EQ( 0, mkdir( ( strInstall + "/bin" ).c_str(), 0755 ) );
				const std::string strTool = strInstall + "/bin/tool";
				if ( bOldFile )
				{
					WriteText( strTool, "old" );
					ASSERT_EQ( 0, chmod( strTool.c_str(), 0600 ) );
				}
				CUpdaterRoot root;
				ASSERT_TRUE( root.BOpen( strInstall.c_str() ) );
				CDirectoryEvents events( strInstall + "/bin" );
				ASSERT_TRUE( events.IsValid() );
				{
					CUmaskScope umask( nUmask );
					EXPECT_TRUE( root.BExtractEntry( zip, iEntry, "bin/tool" ) );
				}
				EXPECT_EQ( "", ChangesAfterItWasRenamedInPlace( events.Take(), "tool" ) );
				EXPECT_EQ( std::string( "new " ) + c.pszName, ReadText( strTool ) );
				struct stat st;
				ASSERT_EQ( 0, lstat( strTool.c_str(), &st ) );
				EXPECT_EQ( c.nInstalled, st.st_mode & 07777 );
				EXPECT_EQ( 1, CountEntries( strInstall + "/bin" ) ) << PathsBelow( strInstall );
			}
}

// A leftover tree of the updater's own that a crash or a stray chmod closed to its owner goes once the
// owner's rights come back, and only when that is asked for; they are given to folders alone, never
// through a link.
TEST( UpdaterFileOps, ALeftoverTreeClosedToItsOwnerIsRemovedOnceItsRightsComeBack )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "runs as nobody, whom a closed folder stops as it never stops root";
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strInstall = dir.Path( "install" );
	ASSERT_EQ( 0, mkdir( strInstall.c_str(), 0755 ) );
	ASSERT_EQ( 0, mkdir( ( strInstall + "/elsewhere" ).c_str(), 0500 ) );
	ASSERT_EQ( 0, symlink( "elsewhere", ( strInstall + "/linked" ).c_str() ) );
	ASSERT_EQ( 0, mkdir( ( strInstall + "/tmp" ).c_str(), 0755 ) );
	ASSERT_EQ( 0, mkdir( ( strInstall + "/tmp/bin" ).c_str(), 0755 ) );
	WriteText( strInstall + "/tmp/bin/tool", "unpacked before a crash" );
	ASSERT_EQ( 0, symlink( "../elsewhere", ( strInstall + "/tmp/link" ).c_str() ) );
	ASSERT_EQ( 0, chmod( ( strInstall + "/tmp/bin" ).c_str(), 0500 ) );
	ASSERT_EQ( 0, chmod( ( strInstall + "/tmp" ).c_str(), 0 ) );
	ASSERT_EQ( 0, chmod( dir.Dir().c_str(), 0755 ) );
	ASSERT_EQ( 0, std::system( ( "chown -hR " + std::to_string( NobodyUid() ) + " '" + dir.Dir() + "'" ).c_str() ) );

	EXPECT_TRUE( BRunAsNobody( [ & ] {
		CUpdaterRoot root;
		return root.BOpen( strInstall.c_str() ) && !root.BRemoveTree( "tmp" ) && root.BExists( "tmp" ) && !root.BRestoreOwnerRights( "linked" )
			   && root.BRemoveTree( "tmp", true ) && !root.BExists( "tmp" );
	} ) );
	struct stat st;
	ASSERT_EQ( 0, lstat( ( strInstall + "/elsewhere" ).c_str(), &st ) );
	EXPECT_EQ( 0500u, st.st_mode & 07777 );
}

// Folders an update adds are made as mkdir makes them, so the install's other writers can change them as
// they change the rest: where the install is shared through a default access list, or through a setgid
// folder of a group whose members keep a umask that lets the group write, a second writer can make a
// file in a folder the updater made (a level and the one below it); a user the install keeps out cannot.
TEST( UpdaterFileOps, AFolderTheUpdateAddsOpensToTheWritersTheParentHandsDown )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "writes as other users";
	constexpr uid_t k_uidOwner = 54322;
	constexpr gid_t k_gidGroup = 54321;
	constexpr uid_t k_uidWriter = 54323;
	const struct
	{
		const char *pchCase;
		mode_t modeInstall;
		const char *pchShare; // setfacl arguments for the install folder, or null
		mode_t nUmask;
		std::vector< gid_t > vecWriterGroups;
	} rgCases[] = {
		{ "a default access list names the writer", 0755, "-m u:54323:rwx -d -m u:54323:rwx", 022, {} },
		{ "a setgid folder its group may write, umask 002", 02775, nullptr, 002, { k_gidGroup } },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir dir;
		const std::string strInstall = dir.Path( "install" );
		MakeInstallFolder( dir, k_uidOwner, k_gidGroup, c.modeInstall, c.pchShare ? c.pchShare : "" );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		{
			CUmaskScope umask( c.nUmask );
			CUpdaterRoot root;
			ASSERT_TRUE( root.BOpen( strInstall.c_str() ) );
			ASSERT_TRUE( root.BCreateDirectoryRecursive( "data/sub" ) );
		}
		// The kernel's answer, to a process of each user.
		const auto fnMakesAFileIn = [ & ]( uid_t uid, const std::vector< gid_t > &vecGroups, const std::string &strRel ) {
			return BRunInChild( [ & ] {
				if ( setgroups( vecGroups.size(), vecGroups.data() ) != 0 || setresgid( uid, uid, uid ) != 0 || setresuid( uid, uid, uid ) != 0 )
					return false;
				const int fd = open( ( strInstall + "/" + strRel + "/made" ).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644 );
				return fd >= 0 && close( fd ) == 0;
			} );
		};
		for ( const char *pchRel : { "data", "data/sub" } )
		{
			SCOPED_TRACE( pchRel );
			EXPECT_TRUE( fnMakesAFileIn( k_uidWriter, c.vecWriterGroups, pchRel ) );
			EXPECT_FALSE( fnMakesAFileIn( NobodyUid(), {}, pchRel ) );
		}
	}
}

// The names in a folder, sorted.
static std::vector< std::string > NamesInFolder( const std::string &strDir )
{
	std::vector< std::string > vecNames;
	for ( const auto &entry : std::filesystem::directory_iterator( strDir ) )
		vecNames.push_back( entry.path().filename().string() );
	std::sort( vecNames.begin(), vecNames.end() );
	return vecNames;
}

// A folder an update adds (and one below it) is as open as the folder it is made in, and never more so,
// whoever makes it and whatever the maker's umask: every user but the maker reads and searches it, and
// writes in it, exactly where the kernel lets that user do so in the parent, and the maker writes in it.
// Shapes: root's install with a hardened umask; an install shared with a second writer through access
// lists handed down, where that writer makes the folder and the install's owner must keep its rights; a
// setgid folder of a group that may write; a setgid folder of a group that may only read, shared with
// another group through access lists, whose member (outside the folder's group) makes the folder and
// keeps it setgid; the owner's own install; and a file system that keeps no access lists.
TEST( UpdaterFileOps, AFolderTheUpdateAddsIsAsOpenAsTheFolderItIsMadeInAndNoMore )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "folders of other users, and processes of theirs, need root";
	constexpr uid_t k_uidOwner = 54370, k_uidWriter = 54372, k_uidMember = 54373, k_uidStranger = 54374, k_uidSharer = 54376;
	constexpr gid_t k_gidGroup = 54371, k_gidSharing = 54375;
	const AccessCredential_t root = { 0, { 0 } };
	const AccessCredential_t owner = { k_uidOwner, { k_gidGroup } };
	const AccessCredential_t writer = { k_uidWriter, { k_uidWriter } };
	const AccessCredential_t member = { k_uidMember, { k_uidMember, k_gidGroup } };
	const AccessCredential_t stranger = { k_uidStranger, { k_uidStranger } };
	const AccessCredential_t sharer = { k_uidSharer, { k_uidSharer, k_gidSharing } };
	const std::string strWriter = std::to_string( k_uidWriter ), strSharing = std::to_string( k_gidSharing );
	const struct
	{
		const char *pchCase;
		uid_t uidInstall;
		gid_t gidInstall;
		mode_t modeInstall;
		std::string strShare; // setfacl arguments for the install folder, or empty
		const AccessCredential_t *pMaker;
		mode_t nUmask;
		bool bNoAccessLists;
	} rgCases[] = {
		{ "root's install, root's start with umask 027", 0, 0, 0755, "", &root, 027, false },
		{ "root's install, root's start with umask 077", 0, 0, 0755, "", &root, 077, false },
		{ "shared with a writer through lists handed down, the writer's start", k_uidOwner, k_gidGroup, 0755,
			"-m u:" + strWriter + ":rwx -d -m u:" + strWriter + ":rwx", &writer, 022, false },
		{ "a setgid folder its group may write, a member's start with umask 022", k_uidOwner, k_gidGroup, 02775, "", &member, 022, false },
		{ "a setgid folder its group may only read, shared with another group through lists, a member of that group starts", k_uidOwner,
			k_gidGroup, 02755, "-m g:" + strSharing + ":rwx -d -m g:" + strSharing + ":rwx", &sharer, 022, false },
		{ "the owner's install, the owner's start with umask 077", k_uidOwner, k_gidGroup, 0755, "", &owner, 077, false },
		{ "a setgid folder its group may write, no access lists, a member's start with umask 077", k_uidOwner, k_gidGroup, 02775, "", &member, 077,
			true },
	};
	const std::vector< const AccessCredential_t * > vecUsers = { &owner, &writer, &member, &stranger, &sharer };
	// Whether the user may read and search, and write and search, each path.
	const auto fnAsk = []( const std::string &strPath ) {
		return std::string( 1, access( strPath.c_str(), R_OK | X_OK ) == 0 ? '1' : '0' ) + ( access( strPath.c_str(), W_OK | X_OK ) == 0 ? '1' : '0' );
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir dir;
		const std::string strInstall = dir.Path( "install" );
		MakeInstallFolder( dir, c.uidInstall, c.gidInstall, c.modeInstall, c.strShare );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		SetAddedFolderNoAccessListsForTesting( c.bNoAccessLists );
		const bool bMade = BRunInChild( [ & ] {
			const AccessCredential_t &maker = *c.pMaker;
			const std::vector< gid_t > vecMore( maker.m_vecGroups.begin() + 1, maker.m_vecGroups.end() );
			if ( maker.m_uid != 0
				 && ( setgroups( vecMore.size(), vecMore.data() ) != 0 || setresgid( maker.m_vecGroups[ 0 ], maker.m_vecGroups[ 0 ], maker.m_vecGroups[ 0 ] ) != 0
					 || setresuid( maker.m_uid, maker.m_uid, maker.m_uid ) != 0 ) )
				return false;
			umask( c.nUmask );
			CUpdaterRoot updaterRoot;
			return updaterRoot.BOpen( strInstall.c_str() ) && updaterRoot.BCreateDirectoryRecursive( "data/sub" );
		} );
		SetAddedFolderNoAccessListsForTesting( false );
		ASSERT_TRUE( bMade );
		EXPECT_EQ( NamesInFolder( strInstall ), std::vector< std::string >{ "data" } ) << "a passing folder was left";
		struct stat stInstall = {};
		ASSERT_EQ( 0, stat( strInstall.c_str(), &stInstall ) );
		const std::vector< std::string > vecPaths = { strInstall, strInstall + "/data", strInstall + "/data/sub" };
		for ( const std::string &strPath : { vecPaths[ 1 ], vecPaths[ 2 ] } )
		{
			struct stat st = {};
			ASSERT_EQ( 0, lstat( strPath.c_str(), &st ) );
			EXPECT_TRUE( S_ISDIR( st.st_mode ) );
			EXPECT_EQ( st.st_mode & ( S_ISGID | S_ISVTX ), stInstall.st_mode & ( S_ISGID | S_ISVTX ) ) << strPath;
			// Of the parent's group wherever the maker may give it that group.
			if ( c.pMaker->m_uid == 0 || c.pMaker->BInGroup( stInstall.st_gid ) || ( stInstall.st_mode & S_ISGID ) )
			{
				EXPECT_EQ( st.st_gid, stInstall.st_gid ) << strPath;
			}
		}
		for ( const AccessCredential_t *pUser : vecUsers )
		{
			const std::string strAnswers = KernelAnswers( *pUser, vecPaths, fnAsk );
			ASSERT_EQ( strAnswers.size(), 6u ) << "uid " << pUser->m_uid;
			if ( pUser == c.pMaker )
			{
				EXPECT_EQ( strAnswers.substr( 2 ), "1111" ) << "the maker, uid " << pUser->m_uid;
				continue;
			}
			const std::string strInParent = strAnswers.substr( 0, 2 );
			EXPECT_EQ( strAnswers.substr( 2 ), strInParent + strInParent ) << "uid " << pUser->m_uid;
		}
	}
}
