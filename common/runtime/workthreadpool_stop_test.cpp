// The one slow test: a worker stuck in its item outlasts StopWorkThreads' first 10 s join round.
#include "common/runtime/workthreadpool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/runtime/testsupport/workitems.h"

namespace
{
// Sends standard error through a pipe while alive; a reader thread collects the text and signals the
// event once the text contains the awaited phrase.
class CStderrWatch
{
public:
	CStderrWatch( const char *pchAwaited, CThreadEvent *pSeen ) : m_strAwaited( pchAwaited ), m_pSeen( pSeen )
	{
		int rgFds[ 2 ];
		if ( pipe( rgFds ) != 0 )
			return;
		fflush( stderr );
		m_fdSaved = dup( 2 );
		dup2( rgFds[ 1 ], 2 );
		close( rgFds[ 1 ] );
		m_fdRead = rgFds[ 0 ];
		m_reader = std::thread( [ this ]() { Read(); } );
	}
	// Restores standard error, which closes the pipe and ends the reader; returns what was written.
	std::string Finish()
	{
		if ( m_fdSaved >= 0 )
		{
			fflush( stderr );
			dup2( m_fdSaved, 2 );
			close( m_fdSaved );
			m_fdSaved = -1;
		}
		if ( m_reader.joinable() )
			m_reader.join();
		if ( m_fdRead >= 0 )
			close( m_fdRead );
		m_fdRead = -1;
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_strText;
	}
	~CStderrWatch() { Finish(); }
	bool BValid() const { return m_fdRead >= 0; }

private:
	void Read()
	{
		char rgch[ 512 ];
		for ( ;; )
		{
			const ssize_t cch = read( m_fdRead, rgch, sizeof( rgch ) );
			if ( cch <= 0 )
				return;
			std::lock_guard< std::mutex > lock( m_mutex );
			m_strText.append( rgch, ( size_t )cch );
			if ( m_strText.find( m_strAwaited ) != std::string::npos )
				m_pSeen->Set();
		}
	}

	std::string m_strAwaited;
	CThreadEvent *m_pSeen;
	int m_fdSaved = -1;
	int m_fdRead = -1;
	std::thread m_reader;
	std::mutex m_mutex;
	std::string m_strText;
};
} // namespace

TEST( WorkThreadPoolStop, StuckItemIsReportedOnceThenJoined )
{
	CThreadEvent started( true ), reported( true );
	CTestPool pool( "StuckPool" );
	pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	CTestItem *pItem = new CTestItem( 1 );
	pItem->m_pStarted = &started;
	// Stuck until the first join round has given up and said so (at most a minute).
	pItem->m_Body = [ &reported ]( CTestItem & ) { return !reported.Wait( 60000 ); };
	ASSERT_TRUE( pool.AddWorkItem( pItem ) );
	ASSERT_TRUE( started.Wait( 10000 ) );
	CWorkThread *pThread = pool.GetWorkThread( 0 );
	ASSERT_NE( pThread, nullptr );
	const std::string expected = "Thread \"StuckPool:0\" (ID " + std::to_string( pThread->GetThreadId() ) + ") failed to shut down\n";

	CStderrWatch watch( "failed to shut down", &reported );
	ASSERT_TRUE( watch.BValid() );
	pool.StopWorkThreads();
	const std::string stderrText = watch.Finish();

	EXPECT_EQ( pool.GetThreadCount(), 0 );
	size_t cReports = 0;
	for ( size_t pos = stderrText.find( "failed to shut down" ); pos != std::string::npos; pos = stderrText.find( "failed to shut down", pos + 1 ) )
		++cReports;
	EXPECT_EQ( cReports, 1u ) << stderrText;
	EXPECT_NE( stderrText.find( expected ), std::string::npos ) << stderrText;
	EXPECT_EQ( pool.GetWorkItemsFailedCount( false ), 1u );
	EXPECT_EQ( pool.GetCompletedWorkItemCount(), 1 );
	CFrameTimeLimit limit( 1000000 );
	pool.DispatchCompletedWorkItems( &limit, nullptr );
	pItem->Release();
}
