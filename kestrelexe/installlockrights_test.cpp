// Who writes an install folder and who opens its lock file, against the kernel: random folder lists
// (none, named users and groups, masks that grant all, some or nothing, setgid and sticky folders) and
// random users with several groups. Each user that the kernel lets write a folder is judged its writer,
// and no other; a lock file with the rights the folder gives one of a writer's files opens to every
// writer, and to no one else but in the case the rights' header names.
#include "kestrelexe/installlockrights.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "kestrelexe/testtools/randomaccess.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

TEST( InstallWriters, EveryUserTheKernelLetsWriteARandomFolderIsItsWriterAndOnlyWritersOpenItsLockFile )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "folders of other users, and processes of theirs, need root";
	const unsigned nSeed = unsigned( std::chrono::steady_clock::now().time_since_epoch().count() );
	SCOPED_TRACE( "seed " + std::to_string( nSeed ) );
	std::mt19937 rng( nSeed );
	const RandomAccessIds_t ids;
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_EQ( chmod( dir.Dir().c_str(), 0755 ), 0 );
	// The lock files lie in a folder every user may search, so only their own lists decide who opens them.
	const std::string strLocks = dir.Path( "locks" );
	ASSERT_EQ( mkdir( strLocks.c_str(), 0755 ), 0 );

	struct Folder_t
	{
		std::string m_strPath;
		struct stat m_st;
		AccessList_t m_List;
		std::string m_strLock;
		uid_t m_uidLock;
		gid_t m_gidLock;
	};
	std::vector< Folder_t > vecFolders;
	std::vector< std::string > vecPaths;
	constexpr int k_cFolders = 120;
	for ( int i = 0; i < k_cFolders; ++i )
	{
		Folder_t folder = { dir.Path( "folder-" + std::to_string( i ) ), {}, {}, strLocks + "/lock-" + std::to_string( i ), 0, 0 };
		ASSERT_EQ( mkdir( folder.m_strPath.c_str(), 0700 ), 0 );
		const mode_t modeExtra = mode_t( rng() % 3 == 0 ? S_ISGID : 0 ) | mode_t( rng() % 4 == 0 ? S_ISVTX : 0 );
		const AccessList_t list = RandomAccessList( rng, ids );
		ASSERT_TRUE( BGiveRandomRights( folder.m_strPath, RandomOf( rng, ids.m_vecUsers ), RandomOf( rng, ids.m_vecGroups ), modeExtra, list ) );
		ASSERT_EQ( lstat( folder.m_strPath.c_str(), &folder.m_st ), 0 );
		const int fd = open( folder.m_strPath.c_str(), O_RDONLY | O_CLOEXEC );
		ASSERT_GE( fd, 0 );
		EXPECT_TRUE( BReadAccessList( fd, folder.m_st, &folder.m_List ) );
		close( fd );

		// A lock file of some user and group that the folder's rights judge a writer (its owner at least).
		const CInstallWriters writers( folder.m_st, folder.m_List );
		folder.m_uidLock = folder.m_st.st_uid;
		folder.m_gidLock = folder.m_st.st_gid;
		for ( int iTry = 0; iTry < 8; ++iTry )
		{
			const uid_t uid = rng() % 2 ? RandomOf( rng, ids.m_vecUsers ) : ids.m_uidStranger;
			const gid_t gid = rng() % 4 ? RandomOf( rng, ids.m_vecGroups ) : ids.m_gidStranger;
			if ( writers.BMayOwnTheLock( uid, gid ) )
			{
				folder.m_uidLock = uid;
				folder.m_gidLock = gid;
				break;
			}
		}
		ASSERT_EQ( close( open( folder.m_strLock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600 ) ), 0 );
		const AccessList_t rights = writers.LockRights( folder.m_uidLock, folder.m_gidLock );
		ASSERT_TRUE( BGiveRandomRights( folder.m_strLock, folder.m_uidLock, folder.m_gidLock, 0, rights ) ) << AccessListText( rights );
		vecFolders.push_back( folder );
		vecPaths.push_back( folder.m_strPath );
		vecPaths.push_back( folder.m_strLock );
	}

	// For a folder whether the user may write it; for a lock file whether it opens it to read and write.
	const auto fnAsk = [ & ]( const std::string &strPath ) {
		if ( strPath.rfind( strLocks, 0 ) != 0 )
			return std::string( 1, access( strPath.c_str(), W_OK ) == 0 ? '1' : '0' );
		const int fd = open( strPath.c_str(), O_RDWR | O_CLOEXEC );
		if ( fd >= 0 )
			close( fd );
		return std::string( 1, fd >= 0 ? '1' : '0' );
	};
	constexpr int k_cUsers = 16;
	int cDisagreements = 0, cAnswers = 0;
	const auto fnDisagree = [ & ]( const std::string &strWhat ) {
		if ( ++cDisagreements <= 10 )
			ADD_FAILURE() << strWhat;
	};
	for ( int iUser = 0; iUser < k_cUsers; ++iUser )
	{
		const AccessCredential_t cred = RandomCredential( rng, ids );
		const std::string strKernel = KernelAnswers( cred, vecPaths, fnAsk );
		ASSERT_EQ( strKernel.size(), vecPaths.size() ) << "no answers for " << CredentialText( cred );
		for ( size_t iFolder = 0; iFolder < vecFolders.size(); ++iFolder )
		{
			const Folder_t &folder = vecFolders[ iFolder ];
			const std::string strFolder = CredentialText( cred ) + ", folder of uid " + std::to_string( folder.m_st.st_uid ) + " gid "
										  + std::to_string( folder.m_st.st_gid ) + " " + AccessListText( folder.m_List );
			const CInstallWriters writers( folder.m_st, folder.m_List );
			// The folder's owner counts as a writer whatever its bits, since it may change them.
			const bool bKernelWrites = strKernel[ 2 * iFolder ] == '1' || cred.m_uid == folder.m_st.st_uid;
			const bool bWriter = writers.BMayWrite( cred );
			++cAnswers;
			if ( bWriter != bKernelWrites )
				fnDisagree( strFolder + ": the kernel says it writes " + std::to_string( bKernelWrites ) );

			// The lock file's owner opens it whatever its rights (it may change them): it is judged by the group
			// it gave the file, one of its own.
			const bool bOpens = strKernel[ 2 * iFolder + 1 ] == '1';
			if ( bOpens == bKernelWrites || ( cred.m_uid == folder.m_uidLock && !cred.BInGroup( folder.m_gidLock ) ) )
				continue;
			// The one case no list of a file of another group than the folder's can get right: everyone may
			// write the folder, the user is in the lock file's group, which the folder names not, and in a
			// group the folder names that may not write.
			// A list whose mask grants nothing names no one as the kernel reads it.
			const AccessList_t judged = AccessListAsJudged( folder.m_List );
			const bool bLockGroupNamed = folder.m_gidLock == folder.m_st.st_gid
										 || std::any_of( judged.begin(), judged.end(), [ & ]( const AccessEntry_t &entry ) {
												return entry.m_nTag == k_EAccessGroup && entry.m_nId == folder.m_gidLock;
											} );
			const bool bOthersWrite = BAccessGranted( { ids.m_uidStranger, { ids.m_gidStranger } }, folder.m_st.st_uid, folder.m_st.st_gid,
				folder.m_List, k_nAccessWrite );
			const bool bTheNamedLimit = bOpens && !bKernelWrites && bOthersWrite && !bLockGroupNamed && cred.BInGroup( folder.m_gidLock );
			if ( !bTheNamedLimit )
				fnDisagree( strFolder + ", lock file of uid " + std::to_string( folder.m_uidLock ) + " gid " + std::to_string( folder.m_gidLock ) + " "
							+ AccessListText( writers.LockRights( folder.m_uidLock, folder.m_gidLock ) ) + ": opens "
							+ std::to_string( bOpens ) + ", writes " + std::to_string( bKernelWrites ) );
		}
	}
	EXPECT_EQ( cDisagreements, 0 ) << "of " << cAnswers;
}

} // namespace
