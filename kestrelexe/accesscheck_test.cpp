// The access check of a whole credential against the kernel itself: random access lists (none, named
// users and groups, masks that grant all, some or nothing) on files and folders (setgid, sticky), and
// random users with several groups, each asked of the kernel by a process of that user with access(2).
#include "kestrelexe/accesscheck.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "kestrelexe/testtools/randomaccess.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

TEST( AccessCheck, EveryUserWithAllItsGroupsIsJudgedAsTheKernelJudgesItOnRandomLists )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "files of other users, and processes of theirs, need root";
	// The seed differs from run to run, so the trace names it with a failure to let the same lists
	// and users be drawn again.
	const unsigned nSeed = unsigned( std::chrono::steady_clock::now().time_since_epoch().count() );
	SCOPED_TRACE( "seed " + std::to_string( nSeed ) );
	std::mt19937 rng( nSeed );
	const RandomAccessIds_t ids;
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	// Other users need search permission on the scratch folder; without it access(2) would refuse
	// them every path, whatever the entry's own list says.
	ASSERT_EQ( chmod( dir.Dir().c_str(), 0755 ), 0 );

	struct Entry_t
	{
		std::string m_strPath;
		struct stat m_st;
		AccessList_t m_List; // as read back
	};
	std::vector< Entry_t > vecEntries;
	std::vector< std::string > vecPaths;
	constexpr int k_cEntries = 200;
	for ( int i = 0; i < k_cEntries; ++i )
	{
		const bool bFolder = i % 2 == 1;
		const std::string strPath = dir.Path( ( bFolder ? "folder-" : "file-" ) + std::to_string( i ) );
		if ( bFolder )
			ASSERT_EQ( mkdir( strPath.c_str(), 0700 ), 0 );
		else
			ASSERT_EQ( close( open( strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600 ) ), 0 );
		// Folders get setgid and sticky independently, each about one time in four; files get
		// neither.
		const mode_t modeExtra = bFolder ? mode_t( rng() % 4 == 0 ? S_ISGID : 0 ) | mode_t( rng() % 4 == 0 ? S_ISVTX : 0 ) : 0;
		const AccessList_t list = RandomAccessList( rng, ids );
		ASSERT_TRUE( BGiveRandomRights( strPath, RandomOf( rng, ids.m_vecUsers ), RandomOf( rng, ids.m_vecGroups ), modeExtra, list ) )
			<< strPath << " " << AccessListText( list );
		Entry_t entry = { strPath, {}, {} };
		// Status and list are taken after the rights are set, so the check judges what the kernel
		// stored, not what was asked for. The status also supplies the mode bits when the entry
		// has no ACL.
		ASSERT_EQ( lstat( strPath.c_str(), &entry.m_st ), 0 );
		const int fd = open( strPath.c_str(), O_RDONLY | O_CLOEXEC );
		ASSERT_GE( fd, 0 );
		EXPECT_TRUE( BReadAccessList( fd, entry.m_st, &entry.m_List ) );
		close( fd );
		vecEntries.push_back( entry );
		vecPaths.push_back( strPath );
	}

	// The pairs test that every wanted bit must be granted: an entry with read alone must fail
	// read and write together.
	const uint16_t rgWants[] = { k_nAccessRead, k_nAccessWrite, k_nAccessExecute, k_nAccessRead | k_nAccessWrite, k_nAccessWrite | k_nAccessExecute };
	const auto fnAsk = [ & ]( const std::string &strPath ) {
		std::string str;
		for ( const uint16_t nWant : rgWants )
		{
			const int nMode = ( nWant & k_nAccessRead ? R_OK : 0 ) | ( nWant & k_nAccessWrite ? W_OK : 0 ) | ( nWant & k_nAccessExecute ? X_OK : 0 );
			// access(2) judges by the real ids, not the effective ones, so the asking process must
			// have taken on the user's real ids.
			str += access( strPath.c_str(), nMode ) == 0 ? '1' : '0';
		}
		return str;
	};
	constexpr int k_cUsers = 16;
	int cDisagreements = 0, cAnswers = 0;
	for ( int iUser = 0; iUser < k_cUsers; ++iUser )
	{
		const AccessCredential_t cred = RandomCredential( rng, ids );
		const std::string strKernel = KernelAnswers( cred, vecPaths, fnAsk );
		// One character per path and wanted permission: 200 entries by 5 wants make 1000. A
		// shorter answer would put the indexing below out of step or out of range.
		ASSERT_EQ( strKernel.size(), vecEntries.size() * std::size( rgWants ) ) << "no answers for " << CredentialText( cred );
		for ( size_t iEntry = 0; iEntry < vecEntries.size(); ++iEntry )
		{
			const Entry_t &entry = vecEntries[ iEntry ];
			for ( size_t iWant = 0; iWant < std::size( rgWants ); ++iWant )
			{
				// Answers run path by path, in the order of rgWants: entry 3, want 2 is character
				// 3 * 5 + 2 = 17.
				const bool bKernel = strKernel[ iEntry * std::size( rgWants ) + iWant ] == '1';
				const bool bJudged = BAccessGranted( cred, entry.m_st.st_uid, entry.m_st.st_gid, entry.m_List, rgWants[ iWant ] );
				++cAnswers;
				// Every disagreement is counted, but only the first ten are described, to keep a
				// broken rule from flooding the log.
				if ( bKernel != bJudged && ++cDisagreements <= 10 )
					ADD_FAILURE() << CredentialText( cred ) << " wanting " << rgWants[ iWant ] << " of " << entry.m_strPath << " (uid "
								  << entry.m_st.st_uid << ", gid " << entry.m_st.st_gid << ", mode " << std::oct << ( entry.m_st.st_mode & 07777 )
								  << std::dec << ", " << AccessListText( entry.m_List ) << "): the kernel says " << bKernel;
			}
		}
	}
	EXPECT_EQ( cDisagreements, 0 ) << "of " << cAnswers;
}

} // namespace
