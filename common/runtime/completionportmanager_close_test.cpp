// Completion-port manager, closing: pending records completed by the close, closed and reusable
// descriptors, refused queues, and a close that meets a worker inside one of the descriptor's callbacks.
#include "common/runtime/completionportmanager.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>

#include "common/runtime/testsupport/completionrecorder.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/threadtools_thread.h"

namespace
{
std::string CurrentThreadName()
{
	char szThread[ 32 ] = {};
	pthread_getname_np( pthread_self(), szThread, sizeof( szThread ) );
	return szThread;
}

TEST( CompletionPortClose, CompletesPendingRecordsInOrderWithTheCloseError )
{
	// Only 0 and 125 leave the descriptor open for new operations.
	struct Case
	{
		int nError;
		bool bStaysOpen;
	};
	const Case cases[] = { { EPIPE, false }, { ECANCELED, true }, { 0, true } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nError );
		CStartedCompletionPort started( k_cCompletionPortWorkers );
		CCompletionRecorder recorder;
		CAssertCapture asserts;
		CSocketPair pair;
		const int fd = pair.Fd( 0 );
		g_CompletionPortManager.AssociateHandle( fd );
		char rgchFirst[ 8 ], rgchSecond[ 8 ];
		g_CompletionPortManager.QueuePendingIo( fd, recorder.AllocRecv( fd, rgchFirst, sizeof( rgchFirst ), 1 ) );
		g_CompletionPortManager.QueuePendingIo( fd, recorder.AllocRecv( fd, rgchSecond, sizeof( rgchSecond ), 2 ) );

		g_CompletionPortManager.CloseHandle( fd, c.nError );
		// Completed by the close itself, before it returns.
		auto completions = recorder.Completions();
		ASSERT_EQ( completions.size(), 2u );
		for ( int i = 0; i < 2; ++i )
		{
			EXPECT_EQ( completions[ i ].nTag, i + 1 );
			EXPECT_EQ( completions[ i ].cubTransferred, 0u );
			EXPECT_EQ( completions[ i ].ulResult, uint32_t( c.nError ) );
			EXPECT_EQ( completions[ i ].strThread, CurrentThreadName() );
		}

		char rgchLater[ 8 ] = {};
		CompletionData_t *pLater = recorder.AllocRecv( fd, rgchLater, sizeof( rgchLater ), 3 );
		g_CompletionPortManager.QueuePendingIo( fd, pLater );
		ASSERT_EQ( write( pair.Fd( 1 ), "later", 5 ), 5 );
		if ( c.bStaysOpen )
		{
			ASSERT_TRUE( recorder.WaitFor( 3 ) );
			EXPECT_EQ( recorder.Completions()[ 2 ].cubTransferred, 5u );
			EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
			g_CompletionPortManager.CloseHandle( fd, EPIPE );
		}
		else
		{
			EXPECT_EQ( asserts.CountOf( "Async I/O on closed handle " + std::to_string( fd ) ), 1 ) << asserts.All();
			EXPECT_FALSE( recorder.WaitFor( 3, 200 ) ) << "a refused record is never called back";
			g_CompletionPortManager.FreeCompletionData( pLater );
			// Closing it again finds nothing left to do.
			g_CompletionPortManager.CloseHandle( fd, EPIPE );
			EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
		}
	}
}

TEST( CompletionPortClose, UnknownDescriptorsAreRefusedOrIgnored )
{
	CStartedCompletionPort started( k_cCompletionPortWorkers );
	CCompletionRecorder recorder;
	CAssertCapture asserts;
	CSocketPair pair;
	// A descriptor number no other test of this process associates (entries are never removed).
	const int fd = fcntl( pair.Fd( 0 ), F_DUPFD_CLOEXEC, 1000 );
	ASSERT_GE( fd, 1000 );
	g_CompletionPortManager.CloseHandle( fd, EPIPE );
	EXPECT_EQ( asserts.Count(), 0 ) << "closing an unknown descriptor is silent";

	char rgchBuffer[ 8 ];
	CompletionData_t *pRecv = recorder.AllocRecv( fd, rgchBuffer, sizeof( rgchBuffer ), 1 );
	g_CompletionPortManager.QueuePendingIo( fd, pRecv );
	EXPECT_EQ( asserts.CountOf( "Invalid async I/O handle " + std::to_string( fd ) ), 1 ) << asserts.All();
	ASSERT_EQ( write( pair.Fd( 1 ), "x", 1 ), 1 );
	EXPECT_FALSE( recorder.WaitFor( 1, 200 ) );
	g_CompletionPortManager.FreeCompletionData( pRecv );
	close( fd );
}

TEST( CompletionPortClose, WaitsForACallbackRunningOnTheDescriptor )
{
	CCallbackHold::Reset();
	CStartedCompletionPort started( k_cCompletionPortWorkers );
	CCompletionRecorder recorder;
	recorder.SetOnComplete( CCallbackHold::Hold );
	CSocketPair pair;
	const int fd = pair.Fd( 0 );
	g_CompletionPortManager.AssociateHandle( fd );
	char rgchBuffer[ 8 ];
	g_CompletionPortManager.QueuePendingIo( fd, recorder.AllocRecv( fd, rgchBuffer, sizeof( rgchBuffer ), 1 ) );
	ASSERT_EQ( write( pair.Fd( 1 ), "x", 1 ), 1 );
	ASSERT_TRUE( CCallbackHold::WaitUntilHeld() );

	std::thread releaser( [] {
		ThreadSleep( 200 );
		CCallbackHold::Release();
	} );
	g_CompletionPortManager.CloseHandle( fd, EPIPE );
	EXPECT_TRUE( CCallbackHold::BDone() ) << "the close returned while the callback still ran";
	releaser.join();
	EXPECT_TRUE( recorder.WaitFor( 1 ) );
}

// A started port and a socket pair whose first end is associated, with two receives queued on it: one
// byte (tag 1), then up to eight (tag 2). The recorder runs pfnOnComplete inside each callback.
struct CTwoReceives
{
	explicit CTwoReceives( void ( *pfnOnComplete )( CompletionData_t * ) )
	{
		m_recorder.SetOnComplete( pfnOnComplete );
		g_CompletionPortManager.AssociateHandle( m_fd );
		g_CompletionPortManager.QueuePendingIo( m_fd, m_recorder.AllocRecv( m_fd, &m_chFirst, 1, 1 ) );
		m_pSecond = m_recorder.AllocRecv( m_fd, m_rgchSecond, sizeof( m_rgchSecond ), 2 );
		g_CompletionPortManager.QueuePendingIo( m_fd, m_pSecond );
	}

	CStartedCompletionPort m_started{ k_cCompletionPortWorkers }; // outlives the recorder, which frees its records
	CCompletionRecorder m_recorder;
	CSocketPair m_pair;
	const int m_fd = m_pair.Fd( 0 );
	char m_chFirst = 0;
	char m_rgchSecond[ 8 ] = {};
	CompletionData_t *m_pSecond = nullptr;
};

// The first record's callback closes its own descriptor: the close does not wait for the worker it
// runs on, and completes the record still pending with the close's error.
void CloseOwnDescriptorOnFirst( CompletionData_t *pRecord )
{
	if ( pRecord->nCallerValue == 1 )
		g_CompletionPortManager.CloseHandle( pRecord->hHandle, EPIPE );
}

TEST( CompletionPortClose, ACallbackClosesItsOwnDescriptorWithoutWaiting )
{
	CAssertCapture asserts;
	CTwoReceives rig( CloseOwnDescriptorOnFirst );
	// A wait for the worker would run out after a few rounds and leave the second record taken.
	g_CompletionPortManager.SetFinalizeWaitRoundsForTesting( 5 );
	ASSERT_EQ( write( rig.m_pair.Fd( 1 ), "x", 1 ), 1 );
	const bool bBoth = rig.m_recorder.WaitFor( 2 );
	g_CompletionPortManager.SetFinalizeWaitRoundsForTesting( 0 );
	ASSERT_TRUE( bBoth );

	const auto completions = rig.m_recorder.Completions();
	EXPECT_EQ( completions[ 0 ].nTag, 2 ) << "completed by the close, inside the first callback";
	EXPECT_EQ( completions[ 0 ].ulResult, uint32_t( EPIPE ) );
	EXPECT_EQ( completions[ 0 ].strThread, completions[ 1 ].strThread );
	EXPECT_EQ( completions[ 1 ].nTag, 1 );
	EXPECT_EQ( completions[ 1 ].cubTransferred, 1u );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

TEST( CompletionPortClose, RecordsTakenByACloseThatRanOutOfTimeStayUndispatched )
{
	CCallbackHold::Reset();
	CAssertCapture asserts;
	CTwoReceives rig( CCallbackHold::Hold );
	CCompletionRecorder &recorder = rig.m_recorder;
	CSocketPair &pair = rig.m_pair;
	const int fd = rig.m_fd;
	const char *const rgchSecond = rig.m_rgchSecond;
	CompletionData_t *const pSecond = rig.m_pSecond;
	// The first receive takes one byte and its callback holds the worker; the rest waits for the second.
	ASSERT_EQ( write( pair.Fd( 1 ), "xyz", 3 ), 3 );
	ASSERT_TRUE( CCallbackHold::WaitUntilHeld() );

	g_CompletionPortManager.SetFinalizeWaitRoundsForTesting( 5 );
	g_CompletionPortManager.CloseHandle( fd, EPIPE );
	g_CompletionPortManager.SetFinalizeWaitRoundsForTesting( 0 );
	EXPECT_EQ( asserts.CountOf( "Finalization timeout waiting for processing of " + std::to_string( fd ) + " to complete" ), 1 ) << asserts.All();
	EXPECT_FALSE( CCallbackHold::BDone() );
	EXPECT_EQ( recorder.Count(), 0u ) << "the close dispatched nothing";

	CCallbackHold::Release();
	ASSERT_TRUE( recorder.WaitFor( 1 ) );
	EXPECT_FALSE( recorder.WaitFor( 2, 200 ) ) << "the taken record is neither completed nor performed";
	EXPECT_EQ( rgchSecond[ 0 ], 0 );
	EXPECT_EQ( recorder.Completions()[ 0 ].nTag, 1 );
	g_CompletionPortManager.FreeCompletionData( pSecond );
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
}
} // namespace
