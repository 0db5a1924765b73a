// The send thread's queue rules on an instance of the test's own that is never started: the sleep of a
// sender while the queue is long, the fatal limit, and the items a stopped thread leaves unwritten.
#include "common/transports/wsasendthread.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "raro1/convar.h"
#include "zuza0/memalloc.h"

namespace
{
// Sets an "@" setting for the test and puts the old value back.
class CScopedSetting
{
public:
	// An unknown name leaves m_pVar null and changes nothing, so tests assert BFound before they
	// rely on the value.
	CScopedSetting( const char *pchName, int nValue ) : m_pVar( static_cast< ConVar * >( ConCommandBase::FindCommandBase( pchName ) ) )
	{
		m_nSaved = m_pVar ? m_pVar->GetInt() : 0;
		if ( m_pVar )
			m_pVar->SetValue( nValue );
	}
	~CScopedSetting()
	{
		if ( m_pVar )
			m_pVar->SetValue( m_nSaved );
	}
	// A copy would put the old value back a second time, possibly over a later setting.
	CScopedSetting( const CScopedSetting & ) = delete;
	CScopedSetting &operator=( const CScopedSetting & ) = delete;
	bool BFound() const { return m_pVar != nullptr; }

private:
	ConVar *m_pVar;
	int m_nSaved = 0;
};

// Uses the allocator the send thread frees with, since a buffered send takes its block over.
uint8_t *NewBlock( size_t cub )
{
	return static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ ) );
}
} // namespace

// In the last case the dip at 20 clears the count and 25 starts it again. At 50 only 25 s have
// passed, although counting from 0 would have fired; at 55.5 it is 30.5 s.
TEST( SendQueueLimit, FiresAfterTheSecondsAtTheLimitAndADipRestartsTheCount )
{
	struct Step
	{
		int32_t cQueued;
		double flNow;
		bool bFatal;
	};
	struct Case
	{
		const char *pchName;
		std::vector< Step > vecSteps;
	};
	// Limit 30,000 items for 30 seconds.
	const Case cases[] = {
		{ "at the limit never counts", { { 30000, 0, false }, { 30000, 100, false } } },
		{ "above it for more than 30 s", { { 30001, 0, false }, { 30001, 30, false }, { 30001, 30.5, true } } },
		{ "a dip restarts the count", { { 30001, 0, false }, { 30000, 20, false }, { 30001, 25, false }, { 30001, 50, false }, { 30001, 55.5, true } } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// A new object for each case, since the count carries over from step to step.
		CSendQueueLimit limit;
		for ( const Step &step : c.vecSteps )
		{
			SCOPED_TRACE( step.flNow );
			EXPECT_EQ( limit.BCheck( step.cQueued, 30000, 30, step.flNow ), step.bFatal );
		}
	}
}

// Nothing drains the three no-ops, so the length stays above 2 through all ten 1 ms steps. The
// send is then queued as the fourth item.
TEST( SendThreadQueue, ALongQueueDelaysTheSenderThenQueuesAnyway )
{
	CScopedSetting sleep( "@MaxOutstandingSendThreadItemSleep", 2 );
	ASSERT_TRUE( sleep.BFound() );
	CWSASendThread thread;
	for ( int i = 0; i < 3; ++i )
		thread.QueueNoOp();
	int rgfd[ 2 ];
	ASSERT_EQ( socketpair( AF_UNIX, SOCK_STREAM, 0, rgfd ), 0 );
	const auto start = std::chrono::steady_clock::now();
	thread.QueueSend( rgfd[ 0 ], 5, NewBlock( 16 ), 16, 8, CIPAndPort(), false, 0, nullptr );
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_GE( elapsed, std::chrono::milliseconds( 10 ) );
	// Generous, so that a loaded machine does not fail the test.
	EXPECT_LT( elapsed, std::chrono::milliseconds( 500 ) );
	EXPECT_EQ( thread.GetQueueLength(), 4 );
	close( rgfd[ 0 ] );
	close( rgfd[ 1 ] );
}

TEST( SendThreadQueue, AShortQueueDoesNotDelay )
{
	CWSASendThread thread;
	for ( int i = 0; i < 3; ++i )
		thread.QueueNoOp();
	const auto start = std::chrono::steady_clock::now();
	// Three items are far below the default sleep length, so the first test of the sleep loop ends
	// it. The invalid socket is never used, as the thread does not run.
	thread.QueueSend( -1, 5, NewBlock( 16 ), 16, 8, CIPAndPort(), false, 0, nullptr );
	EXPECT_LT( std::chrono::steady_clock::now() - start, std::chrono::milliseconds( 5 ) );
}

// The first send finds two items above a limit of 1 and only starts the count. The pause lets the
// clock move on, so the second send sees more than 0 seconds and ends the process. EXPECT_DEATH
// runs the block in a child process, which inherits both settings.
TEST( SendThreadQueueDeathTest, AQueueAboveTheFatalLimitForTooLongEndsTheProcess )
{
	CScopedSetting fatal( "@MaxOutstandingSendThreadItemFatalAssert", 1 );
	CScopedSetting seconds( "@MaxOutstandingSendThreadItemFatalAssertSecondsAtLimit", 0 );
	ASSERT_TRUE( fatal.BFound() && seconds.BFound() );
	EXPECT_DEATH(
		{
			CWSASendThread thread;
			thread.QueueNoOp();
			thread.QueueNoOp();
			thread.QueueSend( -1, 5, NewBlock( 8 ), 8, 0, CIPAndPort(), false, 0, nullptr );
			usleep( 20000 );
			thread.QueueSend( -1, 5, NewBlock( 8 ), 8, 0, CIPAndPort(), false, 0, nullptr );
		},
		"TCP send queue for send thread was above fatal limit 1 for more than 0 seconds, killing process\\." );
}

TEST( SendThreadQueue, ItemsLeftQueuedAreFreedUnwritten )
{
	int rgfd[ 2 ];
	ASSERT_EQ( socketpair( AF_UNIX, SOCK_STREAM, 0, rgfd ), 0 );
	{
		CWSASendThread thread;
		uint8_t *pubData = NewBlock( 5 );
		memcpy( pubData, "bytes", 5 );
		thread.QueueSend( rgfd[ 0 ], 5, pubData, 5, 5, CIPAndPort(), false, k_uNetFlagRawStream, nullptr );
		thread.QueueClose( rgfd[ 0 ] );
		EXPECT_EQ( thread.GetQueueLength(), 2 );
	}
	char ch;
	// A written byte would make recv return 1 and a closed peer 0; only an open, silent one gives
	// -1 with EAGAIN.
	EXPECT_EQ( recv( rgfd[ 1 ], &ch, 1, MSG_DONTWAIT ), -1 ) << "nothing was written";
	EXPECT_EQ( errno, EAGAIN );
	// F_GETFD fails with -1 on a closed descriptor, and gives 0 here because the pair was made
	// without close-on-exec.
	EXPECT_EQ( fcntl( rgfd[ 0 ], F_GETFD ), 0 ) << "nor closed";
	close( rgfd[ 0 ] );
	close( rgfd[ 1 ] );
}
