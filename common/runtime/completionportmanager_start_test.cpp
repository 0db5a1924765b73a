// Completion-port manager, starting and stopping: the unstarted manager, worker counts and names,
// nesting, the stop records, and workers joined by Stop.
#include "common/runtime/completionportmanager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/testsupport/completionrecorder.h"
#include "raro1/convar.h"
#include "raro1/fileio_posix.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// The process's threads by kernel id, with their names.
std::map< std::string, std::string > ThreadsByTid()
{
	std::map< std::string, std::string > mapThreads;
	DIR *pDir = opendir( "/proc/self/task" );
	if ( !pDir )
		return mapThreads;
	while ( dirent *pEntry = readdir( pDir ) )
	{
		if ( pEntry->d_name[ 0 ] == '.' )
			continue;
		std::ifstream comm( std::string( "/proc/self/task/" ) + pEntry->d_name + "/comm" );
		std::string strName;
		std::getline( comm, strName );
		mapThreads[ pEntry->d_name ] = strName;
	}
	closedir( pDir );
	return mapThreads;
}

std::multiset< std::string > WorkerNames()
{
	std::multiset< std::string > setNames;
	for ( const auto &thread : ThreadsByTid() )
	{
		if ( thread.second.rfind( "IOCP Thread", 0 ) == 0 )
			setNames.insert( thread.second );
	}
	return setNames;
}

// Writable mappings the size of a default thread stack: a thread that ended but was never joined
// keeps one (a joined thread's stack is freed or kept in the C library's small cache for reuse).
int StackSizedMappings()
{
	pthread_attr_t attr;
	pthread_attr_init( &attr );
	size_t cubStack = 0;
	pthread_attr_getstacksize( &attr, &cubStack );
	pthread_attr_destroy( &attr );
	std::ifstream maps( "/proc/self/maps" );
	int cMappings = 0;
	for ( std::string strLine; std::getline( maps, strLine ); )
	{
		unsigned long ulStart = 0, ulEnd = 0;
		char szPerms[ 8 ] = {};
		if ( sscanf( strLine.c_str(), "%lx-%lx %7s", &ulStart, &ulEnd, szPerms ) == 3 && strcmp( szPerms, "rw-p" ) == 0 &&
			 ulEnd - ulStart <= cubStack && ulEnd - ulStart + 256 * 1024 > cubStack )
			++cMappings;
	}
	return cMappings;
}

TEST( CompletionPortStart, UnstartedManagerRunsNothingAndPostsNothing )
{
	CAssertCapture asserts;
	EXPECT_FALSE( g_CompletionPortManager.BStarted() );
	EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), 0 );
	EXPECT_TRUE( WorkerNames().empty() );

	// The file layer's hooks are installed: reads succeed, and nothing is posted while unstarted.
	const int fd = open( "/proc/self/exe", O_RDONLY | O_CLOEXEC );
	ASSERT_GE( fd, 0 );
	char rgchBuffer[ 64 ];
	FioAsyncCompletion_t completion;
	int32_t cubRead = 0;
	EXPECT_EQ( PosixFileReadAt( fd, 0, rgchBuffer, sizeof( rgchBuffer ), &cubRead, &completion ), 0 );
	EXPECT_EQ( cubRead, 64 );
	EXPECT_TRUE( completion.m_bDone );
	EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( -1 ), 0 );
	// Its close reaches the manager, which does not know the descriptor.
	PosixFileClose( fd );
	g_CompletionPortManager.CloseHandle( 4321, EPIPE );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

TEST( CompletionPortStart, StartRunsNamedWorkersAndStopEndsThemAll )
{
	g_CompletionPortManager.Start( 3 );
	EXPECT_TRUE( g_CompletionPortManager.BStarted() );
	EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), 3 );
	// Each names itself right after it reports running.
	const std::multiset< std::string > setExpected = { "IOCP Thread 0", "IOCP Thread 1", "IOCP Thread 2" };
	for ( int i = 0; i < 500 && WorkerNames() != setExpected; ++i )
		ThreadSleep( 10 );
	EXPECT_EQ( WorkerNames(), setExpected );

	g_CompletionPortManager.Stop();
	EXPECT_FALSE( g_CompletionPortManager.BStarted() );
	EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), 0 );
	// Stop joined them; a joined thread can still be listed until the kernel reaps it, so the names go
	// shortly after, not at once (StopJoinsItsWorkers shows the joins themselves).
	for ( int i = 0; i < 1000 && !WorkerNames().empty(); ++i )
		ThreadSleep( 10 );
	EXPECT_TRUE( WorkerNames().empty() ) << "every worker ended with Stop";
	EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( -1 ), 0 ) << "one stop record per worker";

	// Nothing of the last run is left to end a new worker.
	g_CompletionPortManager.Start( 1 );
	EXPECT_TRUE( BPostedRecordCompletes() );
	g_CompletionPortManager.Stop();
}

// Under a limit on processes the system refuses the workers: each refusal is logged with its error
// (no assertion), and a manager that got none stays unstarted, so the file layer posts nothing that no
// worker would take and a later Start makes its workers.
TEST( CompletionPortStart, WorkersTheSystemRefusesAreLoggedAndWithNoneTheManagerStaysUnstarted )
{
	CSpewCapture capture;
	ThreadRefuseCreationForTesting( EAGAIN );
	const bool bStarted = g_CompletionPortManager.Start( 2 );
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_FALSE( bStarted );
	EXPECT_FALSE( g_CompletionPortManager.BStarted() );
	EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), 0 );
	const std::string strError = std::string( strerror( EAGAIN ) ) + " (errno 11)";
	for ( const char *pchWorker : { "1 of 2", "2 of 2" } )
		EXPECT_EQ( capture.Count( std::string( "Completion-port worker " ) + pchWorker + " could not be created: " + strError ), 1 );
	EXPECT_EQ( capture.Spews( SPEW_ASSERT ), std::vector< std::string >{} );

	const int fd = open( "/proc/self/exe", O_RDONLY | O_CLOEXEC );
	ASSERT_GE( fd, 0 );
	char rgchBuffer[ 64 ];
	FioAsyncCompletion_t completion;
	int32_t cubRead = 0;
	EXPECT_EQ( PosixFileReadAt( fd, 0, rgchBuffer, sizeof( rgchBuffer ), &cubRead, &completion ), 0 );
	EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( -1 ), 0 );
	PosixFileClose( fd );

	EXPECT_TRUE( g_CompletionPortManager.Start( 1 ) );
	EXPECT_TRUE( BPostedRecordCompletes() );
	g_CompletionPortManager.Stop();
	EXPECT_FALSE( g_CompletionPortManager.BStarted() );
}

TEST( CompletionPortStart, NestedStartsKeepTheWorkersToTheLastStop )
{
	g_CompletionPortManager.Start( 2 );
	g_CompletionPortManager.Start( 5 );
	EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), 2 ) << "only the first start creates workers";
	g_CompletionPortManager.Stop();
	EXPECT_TRUE( g_CompletionPortManager.BStarted() );
	EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), 2 );
	EXPECT_TRUE( BPostedRecordCompletes() );
	g_CompletionPortManager.Stop();
	EXPECT_FALSE( g_CompletionPortManager.BStarted() );
	EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), 0 );
}

TEST( CompletionPortStart, WorkerCountComesFromTheArgumentOrTheVariable )
{
	ConVar *pCount = static_cast< ConVar * >( ConCommandBase::FindCommandBase( "@nIOCPThreadCount" ) );
	ASSERT_NE( pCount, nullptr );
	EXPECT_STREQ( pCount->GetDefault(), "1" );
	struct Case
	{
		const char *pchVariable;
		int cThreads;
		int cExpected;
	};
	const Case cases[] = { { "1", -1, 1 }, { "3", -1, 3 }, { "3", 2, 2 }, { "3", 0, 1 }, { "3", -5, 1 } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pchVariable << " / " << c.cThreads );
		pCount->SetValue( c.pchVariable );
		g_CompletionPortManager.Start( c.cThreads );
		EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), c.cExpected );
		g_CompletionPortManager.Stop();
	}
	pCount->SetValue( "1" );
}

TEST( CompletionPortStart, StopJoinsItsWorkers )
{
	// A first cycle lets a sanitizer start its own helper thread before the baseline is taken.
	g_CompletionPortManager.Start( 3 );
	g_CompletionPortManager.Stop();
	const std::map< std::string, std::string > mapBefore = ThreadsByTid();
	const int cStacksBefore = StackSizedMappings();
	for ( int nCycle = 0; nCycle < 20; ++nCycle )
	{
		g_CompletionPortManager.Start( 3 );
		g_CompletionPortManager.Stop();
		EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), 0 );
	}
	// 60 workers ended; joined, their stacks were freed or reused.
	EXPECT_LE( StackSizedMappings() - cStacksBefore, 6 );
	// A joined thread can still be listed for a moment while the kernel reaps it (longer on a loaded
	// machine): the cycles' threads go shortly after, and the baseline may hold a first-cycle worker that
	// was still being reaped, so only threads the baseline lacks count.
	const auto NewThreads = [ &mapBefore ]
	{
		std::map< std::string, std::string > mapNew;
		for ( const auto &thread : ThreadsByTid() )
		{
			if ( !mapBefore.count( thread.first ) )
				mapNew.insert( thread );
		}
		return mapNew;
	};
	for ( int i = 0; i < 1000 && !NewThreads().empty(); ++i )
		ThreadSleep( 10 );
	EXPECT_EQ( NewThreads(), ( std::map< std::string, std::string >{} ) );
}

TEST( CompletionPortStart, RecordsPostedBehindAStopRecordWaitForTheNextWorkers )
{
	CCallbackHold::Reset();
	g_CompletionPortManager.Start( 1 );
	{
		CCompletionRecorder held, recorder;
		held.SetOnComplete( CCallbackHold::Hold );
		g_CompletionPortManager.PostCompletion( held.Alloc( IOTYPE_SEND, -1, 0, 1 ) );
		ASSERT_TRUE( CCallbackHold::WaitUntilHeld() );

		// While the only worker is held, the stop record and then another record are posted.
		std::thread stopper( [] { g_CompletionPortManager.Stop(); } );
		for ( int i = 0; i < 1000 && g_CompletionPortManager.PendingCountForTesting( -1 ) < 1; ++i )
			ThreadSleep( 10 );
		EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( -1 ), 1 );
		g_CompletionPortManager.PostCompletion( recorder.Alloc( IOTYPE_SEND, -1, 0, 2 ) );
		CCallbackHold::Release();
		stopper.join();
		EXPECT_EQ( g_CompletionPortManager.GetRunningWorkerCount(), 0 );
		EXPECT_EQ( recorder.Count(), 0u ) << "the worker ended at the stop record";

		// The recorders free their records while the manager is started.
		g_CompletionPortManager.Start( 1 );
		EXPECT_TRUE( recorder.WaitFor( 1, 2000 ) ) << "the record behind the stop record was left unarmed";
	}
	g_CompletionPortManager.Stop();
}
} // namespace
