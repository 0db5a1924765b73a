// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"
#include "zuza0/qprof.h"
#include "zuza0/testsupport/qprofclock.h"
#include "zuza0/testsupport/qprofmanager.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/threadtools_id.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The control layer across threads: spike mode through the scope sites of a thread's own profile, and
// the registry serving threads that are gone. Each test has a registry of its own.

namespace
{
using Clock = CQProfTestClock;

std::mutex g_reportMutex;
std::vector< std::string > g_vecReports;

void CaptureReport( const char *pszText )
{
	std::lock_guard< std::mutex > lock( g_reportMutex );
	if ( g_vecReports.empty() || g_vecReports.back().ends_with( "\t\n" ) )
		g_vecReports.emplace_back();
	g_vecReports.back() += pszText;
}

std::vector< std::string > Reports()
{
	std::lock_guard< std::mutex > lock( g_reportMutex );
	return g_vecReports;
}

int32_t ActiveThreads()
{
	return __atomic_load_n( &g_QProfActiveThreads, __ATOMIC_RELAXED );
}

// The id of a thread that has ended and that the kernel has let go of.
uint32_t DeadThreadId()
{
	uint32_t unThreadId = 0;
	std::thread( [ &unThreadId ] { unThreadId = ThreadGetCurrentId(); } ).join();
	for ( int i = 0; i < 5000 && ThreadIsThreadIdRunning( unThreadId ); ++i )
		std::this_thread::yield();
	return unThreadId;
}

const char k_szWork[] = "Work";

class QProfControlThreads : public testing::Test
{
protected:
	void SetUp() override
	{
		std::lock_guard< std::mutex > lock( g_reportMutex );
		g_vecReports.clear();
	}

	Clock m_clock;
	ManagerPtr_t m_pManager{ new KestrelQProf::CQProfManager() };
};

// Once spike mode's first second has ended, each restarted frame counts the thread as profiling again,
// so the scope sites (which test g_QProfActiveThreads) still reach its profile.
TEST_F( QProfControlThreads, SpikeModeKeepsTheThreadCounted )
{
	ASSERT_EQ( ActiveThreads(), 0 ) << "no other thread profiles";
	CSpewCapture spew;
	std::vector< int32_t > vecActive;
	std::thread( [ this, &vecActive ] {
		// The thread's own profile, in its slot and in the test's registry.
		CQProfile *pProfile = new CQProfile();
		pProfile->SetOutputFunc( &CaptureReport );
		g_QProfile.Set( pProfile );
		const int32_t nThreadId = static_cast< int32_t >( ThreadGetCurrentId() );
		pProfile->SetThreadEntry( m_pManager->RegisterProfile( pProfile, nThreadId, nThreadId ) );

		m_pManager->SetSpikeThresholdAll( 5 );
		// 100 ms frames with 10 ms of work: the start, ten frames to the end of the first second, then
		// frames in spike mode until the rate limit stops it.
		for ( int iFrame = 0; iFrame < 14; ++iFrame )
		{
			{
				CQProfScope scope( k_szWork, 16 );
				Clock::AdvanceMs( 10 );
			}
			Clock::AdvanceMs( 90 );
			pProfile->MarkFrame( "spiky" );
			vecActive.push_back( ActiveThreads() );
		}
		g_QProfile.Set( nullptr );
	} ).join();

	// Frame 0 starts, frames 1-10 profile the first second, whose end reports and goes idle; frame 11
	// reports the first second's spikes and restarts; frame 12 is a spike of its own; frame 13 meets
	// the rate limit.
	EXPECT_EQ( vecActive, ( std::vector< int32_t >{ 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0 } ) );
	const std::vector< std::string > vecReports = Reports();
	ASSERT_EQ( vecReports.size(), 3u );
	EXPECT_NE( vecReports[ 0 ].find( "10 frames sampled for 1.00 seconds\n" ), std::string::npos ) << vecReports[ 0 ];
	EXPECT_NE( vecReports[ 2 ].find( "1 frames sampled for 0.10 seconds\n" ), std::string::npos ) << vecReports[ 2 ];
	EXPECT_NE( vecReports[ 2 ].find( "Work" ), std::string::npos ) << "the frame's scope was entered";
	EXPECT_EQ( spew.Count( "because of exceeded rate limit" ), 1 );
	EXPECT_EQ( ActiveThreads(), 0 );
}

TEST_F( QProfControlThreads, ReportAllServesThreadsThatAreGone )
{
	const int32_t nDeadId = static_cast< int32_t >( DeadThreadId() );
	const int32_t nLiveId = static_cast< int32_t >( ThreadGetCurrentId() );
	CQProfile *pDead = new CQProfile();
	CQProfile *pLive = new CQProfile();
	pDead->SetOutputFunc( &CaptureReport );
	pLive->SetOutputFunc( &CaptureReport );
	// The live one first: registering reclaims the slots of threads that are gone.
	CQProfThreadEntry *pLiveEntry = m_pManager->RegisterProfile( pLive, nLiveId, nLiveId );
	CQProfThreadEntry *pDeadEntry = m_pManager->RegisterProfile( pDead, nDeadId, nDeadId );
	pDead->SetThreadEntry( pDeadEntry );
	pLive->SetThreadEntry( pLiveEntry );

	m_pManager->ReportAll( 17 );
	EXPECT_EQ( Reports(), std::vector< std::string >{ "QPROF Report for Thread: " + std::to_string( nDeadId ) + " - \nNo samples during profile period.\n\t\n" } );
	EXPECT_FALSE( m_pManager->BHasProfile( pDead ) ) << "reaped after its report";
	EXPECT_TRUE( m_pManager->BHasProfile( pLive ) );
	EXPECT_TRUE( pLiveEntry->m_bReportRequested.load() ) << "a live thread reports at its next frame";
}

TEST_F( QProfControlThreads, DeadThreadsAreReapedAtMostEveryFiveSeconds )
{
	const int32_t nLiveId = static_cast< int32_t >( ThreadGetCurrentId() );
	CQProfile *pLive = new CQProfile();
	m_pManager->RegisterProfile( pLive, nLiveId, nLiveId );

	struct Step
	{
		double flNow;
		bool bAddDead; // register another dead thread's profile before the sweep
		bool bSwept;   // whether the dead ones are gone after it
	};
	const Step steps[] = {
		{ 3.0, true, false },  // the first 5 seconds of the process
		{ 6.0, false, true },  //
		{ 9.0, true, false },  // within 5 seconds of the last sweep
		{ 10.99, false, false },
		{ 11.0, false, true },
	};
	CQProfile *pLastDead = nullptr; // compared, never used: the sweep destroys it
	for ( const Step &step : steps )
	{
		SCOPED_TRACE( step.flNow );
		Clock::SetSeconds( step.flNow );
		if ( step.bAddDead )
		{
			const int32_t nDeadId = static_cast< int32_t >( DeadThreadId() );
			pLastDead = new CQProfile();
			m_pManager->RegisterProfile( pLastDead, nDeadId, nDeadId );
		}
		m_pManager->ReapDeadThreads();
		EXPECT_EQ( m_pManager->BHasProfile( pLastDead ), !step.bSwept );
		EXPECT_TRUE( m_pManager->BHasProfile( pLive ) );
	}
}

} // namespace
