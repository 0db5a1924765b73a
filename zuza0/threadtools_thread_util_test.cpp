// Raw threads, thread identity, names, priorities, the one-time guard and the may-block flag.
// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/threadtools_thread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zuza0/dbg.h"
#include "zuza0/testsupport/childexitstatus.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/threadtools_interlocked.h"

namespace
{
// Runs fn on a thread of its own, so priority and nice changes die with it.
template < typename Fn >
void OnOwnThread( Fn fn )
{
	std::thread( fn ).join();
}

std::atomic< uint32_t > g_unRawThreadSawId{ 0 };
uint32_t RawThreadBody( void *pParam )
{
	g_unRawThreadSawId = ThreadGetCurrentId();
	return *static_cast< uint32_t * >( pParam );
}
} // namespace

TEST( ThreadCreate, ReportsTheNewThreadsIdAndExitValue )
{
	uint32_t unValue = 1234;
	uint32_t unThreadId = 99;
	const ThreadHandle_t hThread = ThreadCreate( RawThreadBody, &unValue, &unThreadId );
	ASSERT_NE( hThread, 0u );
	void *pExit = nullptr;
	ASSERT_EQ( pthread_join( hThread, &pExit ), 0 );
	EXPECT_EQ( unThreadId, g_unRawThreadSawId.load() );
	EXPECT_NE( unThreadId, ThreadGetCurrentId() );
	EXPECT_EQ( reinterpret_cast< uintptr_t >( pExit ), 1234u );

	// Without an id pointer it returns at once.
	const ThreadHandle_t hOther = ThreadCreate( RawThreadBody, &unValue, nullptr );
	ASSERT_NE( hOther, 0u );
	EXPECT_EQ( pthread_join( hOther, nullptr ), 0 );
}

TEST( ThreadIdentity, MainThreadAndLiveIds )
{
	EXPECT_TRUE( ThreadInMainThread() );
	EXPECT_TRUE( pthread_equal( ThreadGetCurrentHandle(), pthread_self() ) );
	EXPECT_EQ( ThreadGetCurrentProcessId(), static_cast< int >( getpid() ) );
	EXPECT_TRUE( ThreadIsThreadIdRunning( ThreadGetCurrentId() ) );
	EXPECT_FALSE( ThreadIsThreadIdRunning( 0 ) );

	uint32_t unOtherId = 0;
	bool bOtherInMain = true;
	std::thread( [ & ] {
		unOtherId = ThreadGetCurrentId();
		bOtherInMain = ThreadInMainThread();
	} ).join();
	EXPECT_FALSE( bOtherInMain );
	// A join returns when the thread clears its id word, a moment before the kernel releases the
	// task, so a loaded machine can still show the id briefly; it must go (it is not reused this soon).
	bool bOtherStillRunning = true;
	for ( int nTry = 0; nTry < 2000 && bOtherStillRunning; ++nTry )
	{
		bOtherStillRunning = ThreadIsThreadIdRunning( unOtherId );
		if ( bOtherStillRunning )
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	}
	EXPECT_FALSE( bOtherStillRunning );

	// A child forked from the main thread is its own main thread; one forked elsewhere is not.
	EXPECT_EQ( RunInChild( [] { return ThreadInMainThread() ? 0 : 1; } ), 0 );
	int nChildStatus = -1;
	std::thread( [ & ] { nChildStatus = RunInChild( [] { return ThreadInMainThread() ? 1 : 0; } ); } ).join();
	EXPECT_EQ( nChildStatus, 0 );
}

TEST( ThreadSetCurrentName, KeepsFifteenCharacters )
{
	char szName[ 64 ] = {};
	OnOwnThread( [ & ] {
		ThreadSetCurrentName( "abcdefghijklmnopqrstuvwxyz" );
		pthread_getname_np( pthread_self(), szName, sizeof( szName ) );
		ThreadSetCurrentName( nullptr ); // ignored
	} );
	EXPECT_STREQ( szName, "abcdefghijklmno" );
}

TEST( ThreadOnceBegin, ExactlyOneOfEightThreadsRunsTheInitialisation )
{
	for ( int nRound = 0; nRound < 20; ++nRound )
	{
		int32_t nState = 0;
		std::atomic< int > nWinners{ 0 }, nReady{ 0 };
		std::atomic< bool > bInitialised{ false }, bSawUninitialised{ false };
		std::vector< std::thread > threads;
		for ( int i = 0; i < 8; ++i )
		{
			threads.emplace_back( [ & ] {
				++nReady;
				while ( nReady.load() < 8 )
					ThreadYield();
				if ( ThreadOnceBegin( &nState ) )
				{
					++nWinners;
					ThreadSleep( 1 );
					bInitialised = true;
					ThreadInterlockedExchange( &nState, 1 );
				}
				else if ( !bInitialised )
				{
					bSawUninitialised = true;
				}
			} );
		}
		for ( std::thread &thread : threads )
			thread.join();
		EXPECT_EQ( nWinners.load(), 1 );
		EXPECT_FALSE( bSawUninitialised ); // losers return only after the winner finished
		EXPECT_FALSE( ThreadOnceBegin( &nState ) );
	}
}

TEST( ThreadMayBlock, IsPerThread )
{
	EXPECT_TRUE( ThreadMayBlock() );
	bool bOtherBefore = true, bOtherAfter = true, bOtherAgain = false;
	OnOwnThread( [ & ] {
		bOtherBefore = ThreadMayBlock();
		ThreadSetMayBlock( false );
		bOtherAfter = ThreadMayBlock();
		ThreadSetMayBlock( true );
		bOtherAgain = ThreadMayBlock();
	} );
	EXPECT_TRUE( bOtherBefore );
	EXPECT_FALSE( bOtherAfter );
	EXPECT_TRUE( bOtherAgain );
	EXPECT_TRUE( ThreadMayBlock() );
}

// ---------------------------------------------------------------------------------------------
// Priorities. The priority library is absent here; the recording stand-in below takes its place.

namespace
{
std::vector< int > g_LibraryLevels;
bool g_bLibrarySucceeds = true;

bool RecordingSetPriority( int nLevel )
{
	g_LibraryLevels.push_back( nLevel );
	return g_bLibrarySucceeds;
}
const char *RecordingGetError() { return "stand-in refused"; }

class CPriorityLibraryStandIn
{
public:
	explicit CPriorityLibraryStandIn( bool bSucceeds )
	{
		g_LibraryLevels.clear();
		g_bLibrarySucceeds = bSucceeds;
		ThreadSetPriorityLibraryForTesting( RecordingSetPriority, RecordingGetError );
	}
	~CPriorityLibraryStandIn() { ThreadSetPriorityLibraryForTesting( nullptr, nullptr ); }
};
} // namespace

TEST( ThreadPriority, SchedulerFallbackSetsTheNiceValue )
{
	// Lowering is always allowed; the answer reads back as the priority.
	for ( int nPriority : { -10, -5, 0 } )
	{
		SCOPED_TRACE( nPriority );
		bool bSet = false;
		int nRead = 99;
		OnOwnThread( [ & ] {
			bSet = ThreadSetPriority( 0, nPriority );
			nRead = ThreadGetPriority( 0 );
		} );
		EXPECT_TRUE( bSet );
		EXPECT_EQ( nRead, nPriority );
	}

	int nLow = 0;
	OnOwnThread( [ & ] {
		ThreadSetCurrentPriorityLow();
		nLow = ThreadGetPriority( ThreadGetCurrentHandle() );
	} );
	EXPECT_EQ( nLow, -10 );
}

TEST( ThreadPriority, RaisingNeedsPrivilegeAndOutOfRangeIsWarnedAndUsed )
{
	CSpewCapture capture;
	// Real-time round robin (10) and a nice value below 0 succeed only with the privilege to raise
	// priorities (root usually has it); either way a success must read back.
	for ( int nPriority : { 10, 15 } )
	{
		SCOPED_TRACE( nPriority );
		bool bSet = false;
		int nRead = 0;
		int nPolicy = -1;
		OnOwnThread( [ & ] {
			bSet = ThreadSetPriority( 0, nPriority );
			nRead = ThreadGetPriority( 0 );
			sched_param param;
			pthread_getschedparam( pthread_self(), &nPolicy, &param );
		} );
		if ( bSet )
		{
			EXPECT_EQ( nRead, nPriority );
			EXPECT_EQ( nPolicy, nPriority == 10 ? SCHED_RR : SCHED_OTHER );
		}
	}
	EXPECT_EQ( capture.Count( "Warning: thread priority outside allowed range 15\n" ), 1 );
	EXPECT_EQ( capture.Count( "Warning: thread priority outside allowed range 10\n" ), 0 );
}

TEST( ThreadPriority, ForeignThreads )
{
	CSpewCapture capture;
	const ThreadHandle_t hMain = ThreadGetCurrentHandle();
	bool bSet = true;
	int nRead = 99;
	OnOwnThread( [ & ] {
		// The scheduler part may apply, the nice value cannot: false either way.
		bSet = ThreadSetPriority( hMain, 0 );
		nRead = ThreadGetPriority( hMain );
	} );
	EXPECT_FALSE( bSet );
	EXPECT_EQ( nRead, 0 );
	EXPECT_EQ( capture.Count( "Failed to get thread priority: foreign thread unsupported\n" ), 1 );
}

TEST( ThreadPriority, LibraryLevelsAndFallback )
{
	CSpewCapture capture;
	{
		CPriorityLibraryStandIn library( true );
		OnOwnThread( [] {
			for ( int nPriority : { 10, 9, 1, 15, 0, -1, -10, -15 } )
				EXPECT_TRUE( ThreadSetPriority( 0, nPriority ) );
			ThreadSetCurrentPriorityLow();
		} );
		EXPECT_EQ( g_LibraryLevels, ( std::vector< int >{ 3, 2, 2, 2, 1, 0, 0, 0, 0 } ) );
	}
	{
		// A refusal is warned about and the scheduler takes over.
		CPriorityLibraryStandIn library( false );
		int nRead = 0;
		bool bSet = false;
		OnOwnThread( [ & ] {
			bSet = ThreadSetPriority( 0, -4 );
			nRead = ThreadGetPriority( 0 );
			ThreadSetCurrentPriorityLow();
		} );
		EXPECT_TRUE( bSet );
		EXPECT_EQ( nRead, -4 );
		EXPECT_EQ( g_LibraryLevels, ( std::vector< int >{ 0, 0 } ) );
		EXPECT_EQ( capture.Count( "Warning: failed to set thread priority: set failed for -4: stand-in refused\n" ), 1 );
		EXPECT_EQ( capture.Count( "Warning: failed to set thread priority: set failed for -10: stand-in refused\n" ), 1 );
	}
	{
		// The library serves only the calling thread.
		CPriorityLibraryStandIn library( true );
		const ThreadHandle_t hMain = ThreadGetCurrentHandle();
		OnOwnThread( [ & ] { EXPECT_FALSE( ThreadSetPriority( hMain, 0 ) ); } );
		EXPECT_TRUE( g_LibraryLevels.empty() );
		EXPECT_EQ( capture.Count( "Warning: failed to set thread priority: foreign thread unsupported\n" ), 1 );
	}
}
