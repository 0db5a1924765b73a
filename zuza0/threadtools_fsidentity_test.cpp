// A thread's file-system identity: taken and given back on that thread alone, never on another thread
// (one running meanwhile, or one made meanwhile), nested in order. Needs root; skipped otherwise.
#include "zuza0/threadtools_fsidentity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "zuza0/threadtools_thread.h"

namespace
{
constexpr uid_t k_uidIdentityUser = 65534;

// The calling thread's ids as the kernel shows them: fsuid, fsgid and the groups.
struct ThreadIds_t
{
	std::string m_strFsuid;
	std::string m_strFsgid;
	std::string m_strGroups;
	bool operator==( const ThreadIds_t & ) const = default;
};

::std::ostream &operator<<( ::std::ostream &os, const ThreadIds_t &ids )
{
	return os << "fsuid " << ids.m_strFsuid << " fsgid " << ids.m_strFsgid << " groups [" << ids.m_strGroups << "]";
}

// The last field of the status line (Uid: real effective saved fs), or the whole rest (Groups:).
ThreadIds_t CurrentThreadIds()
{
	ThreadIds_t ids;
	std::ifstream status( "/proc/thread-self/status" );
	std::string strLine;
	while ( std::getline( status, strLine ) )
	{
		const auto fnLast = [ & ] { return strLine.substr( strLine.find_last_of( "\t " ) + 1 ); };
		if ( strLine.rfind( "Uid:", 0 ) == 0 )
			ids.m_strFsuid = fnLast();
		else if ( strLine.rfind( "Gid:", 0 ) == 0 )
			ids.m_strFsgid = fnLast();
		else if ( strLine.rfind( "Groups:", 0 ) == 0 )
		{
			// The kernel keeps them sorted.
			ids.m_strGroups = strLine.substr( 7 );
			ids.m_strGroups.erase( 0, ids.m_strGroups.find_first_not_of( "\t " ) );
			ids.m_strGroups.erase( ids.m_strGroups.find_last_not_of( "\t " ) + 1 );
		}
	}
	return ids;
}

// A folder only root may write in (0755, root's), and whether a file can be made there now.
class ThreadFsIdentityTest : public ::testing::Test
{
public:
	void SetUp() override
	{
		if ( geteuid() != 0 )
			GTEST_SKIP() << "taking another user's file-system identity needs root";
		char szDir[] = "/tmp/fsidentity.XXXXXX";
		ASSERT_NE( mkdtemp( szDir ), nullptr );
		m_strDir = szDir;
		ASSERT_EQ( chmod( szDir, 0755 ), 0 );
		m_Own = CurrentThreadIds();
	}
	void TearDown() override
	{
		if ( !m_strDir.empty() )
			std::system( ( "rm -rf '" + m_strDir + "'" ).c_str() );
	}

	// Makes (and removes again) a file in the folder: true when the thread could.
	bool BCanWrite( const char *pchName ) const
	{
		const std::string strPath = m_strDir + "/" + pchName;
		const int fd = open( strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600 );
		if ( fd < 0 )
			return false;
		close( fd );
		unlink( strPath.c_str() );
		return true;
	}

	std::string m_strDir;
	ThreadIds_t m_Own;
};

TEST_F( ThreadFsIdentityTest, OnlyTheTakingThreadActsAsTheUserAndItsOwnIdsComeBackOnEveryPath )
{
	const ThreadIds_t user = { std::to_string( k_uidIdentityUser ), std::to_string( k_uidIdentityUser ), "4 " + std::to_string( k_uidIdentityUser ) };
	std::mutex mutex;
	std::condition_variable cv;
	int nStage = 0; // 1: the identity is taken; 2: the other thread has looked
	ThreadIds_t other;
	bool bOtherCouldWrite = false;
	std::thread running( [ & ] {
		std::unique_lock< std::mutex > lock( mutex );
		cv.wait( lock, [ & ] { return nStage == 1; } );
		other = CurrentThreadIds();
		bOtherCouldWrite = BCanWrite( "other" );
		nStage = 2;
		cv.notify_all();
	} );
	{
		CThreadFsIdentity identity( k_uidIdentityUser, k_uidIdentityUser, { k_uidIdentityUser, 4 } );
		ASSERT_TRUE( identity.BOk() );
		EXPECT_EQ( CurrentThreadIds(), user );
		// The kernel judges as for the user: root's folder refuses, and no right of root's is left.
		EXPECT_FALSE( BCanWrite( "taken" ) );
		EXPECT_EQ( errno, EACCES );

		// A thread running meanwhile keeps root's ids and rights.
		{
			std::unique_lock< std::mutex > lock( mutex );
			nStage = 1;
			cv.notify_all();
			cv.wait( lock, [ & ] { return nStage == 2; } );
		}
		EXPECT_EQ( other, m_Own );
		EXPECT_TRUE( bOtherCouldWrite );

		// A thread made meanwhile starts with the process's own ids, not the taken ones.
		struct Probe_t
		{
			const ThreadFsIdentityTest *m_pTest;
			ThreadIds_t m_Ids;
			bool m_bCouldWrite = false;
		} probe{ this, {}, false };
		const ThreadHandle_t hThread = ThreadCreate(
			[]( void *pParam ) -> uint32_t {
				Probe_t *pProbe = static_cast< Probe_t * >( pParam );
				pProbe->m_Ids = CurrentThreadIds();
				pProbe->m_bCouldWrite = pProbe->m_pTest->BCanWrite( "made" );
				return 0;
			},
			&probe, nullptr );
		ASSERT_NE( hThread, ThreadHandle_t( 0 ) );
		pthread_join( hThread, nullptr );
		EXPECT_EQ( probe.m_Ids, m_Own );
		EXPECT_TRUE( probe.m_bCouldWrite );
		// The maker is the user again after the thread was made.
		EXPECT_EQ( CurrentThreadIds(), user );

		// Nested: the inner gives back to the outer's.
		{
			CThreadFsIdentity inner( 1, 1, {} );
			ASSERT_TRUE( inner.BOk() );
			EXPECT_EQ( CurrentThreadIds().m_strFsuid, "1" );
		}
		EXPECT_EQ( CurrentThreadIds(), user );
		errno = ENOSPC;
	}
	// Given back whole, root's rights included, and the errno of the last act kept.
	EXPECT_EQ( errno, ENOSPC );
	EXPECT_EQ( CurrentThreadIds(), m_Own );
	EXPECT_TRUE( BCanWrite( "back" ) );
	running.join();
}

} // namespace
