// The main loop with a real updater thread whose pass takes a set time and a recording UI: the frame
// limits the UI receives, when the UI is asked to show itself, the pace of an idle loop and what ends
// the loop.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "kestrelexe/testmain/recordingupdateui.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "raro1/testsupport/scopedenv.h"
#include "schema/clientmetrics.pb.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_sync.h"

static CScratchHome &s_MainLoopScratchHome = ScratchHome();

namespace
{

enum EOutcome
{
	k_eDone,
	k_eRestart,
	k_eFatalError,
	k_eNone, // the pass waits for the shutdown
};

// A pass that takes cMilliSec and then reports the outcome.
class CTimedUpdater final : public CKestrelUpdater
{
public:
	CTimedUpdater( uint32_t cMilliSec, EOutcome eOutcome ) : m_cMilliSec( cMilliSec ), m_eOutcome( eOutcome ) {}
	~CTimedUpdater() override { Shutdown(); }

protected:
	int RunPass() override
	{
		if ( m_eOutcome == k_eNone )
		{
			while ( !m_bShouldShutdown )
				ThreadSleep( 10 );
			return 0;
		}
		ThreadSleep( m_cMilliSec );
		( m_eOutcome == k_eDone ? m_bDone : m_eOutcome == k_eRestart ? m_bRestart : m_bFatalError ) = true;
		return 0;
	}

private:
	const uint32_t m_cMilliSec;
	const EOutcome m_eOutcome;
};

struct LoopRun_t
{
	bool m_bShown;
	double m_flSeconds;
	std::vector< uint64_t > m_vecFrames;
};

LoopRun_t RunLoop( CTimedUpdater &updater, CRecordingUpdateUI &ui )
{
	const double flStart = Plat_FloatTime();
	EXPECT_TRUE( updater.Start() );
	LoopRun_t run;
	run.m_bShown = RunMainLoop( updater, ui );
	run.m_flSeconds = Plat_FloatTime() - flStart;
	run.m_vecFrames = ui.FrameMicroSec();
	return run;
}

TEST( MainLoop, AOneSecondPassRunsPacedFramesAndNeverShowsTheUI )
{
	CTimedUpdater updater( 1000, k_eDone );
	CRecordingUpdateUI ui;
	const LoopRun_t run = RunLoop( updater, ui );

	EXPECT_FALSE( run.m_bShown );
	EXPECT_FALSE( ui.BShowRequested() );
	EXPECT_EQ( ui.Count( "Show" ), 0 );

	ASSERT_GE( run.m_vecFrames.size(), 3u );
	EXPECT_EQ( run.m_vecFrames[ 0 ], 50000u ) << "the frame before the loop";
	for ( size_t i = 1; i + 1 < run.m_vecFrames.size(); ++i )
		ASSERT_EQ( run.m_vecFrames[ i ], 25000u ) << "frame " << i;
	// The frame in which the pass ended stops there.
	EXPECT_LE( run.m_vecFrames.back(), 25000u );

	// An idle loop sleeps in the UI until each frame's deadline: about 40 frames a second, never a spin.
	// The frame that notices the end of the pass can fall just after a paced one, so it is not counted.
	const double flFramesPerSecond = double( run.m_vecFrames.size() - 2 ) / ( run.m_flSeconds - 0.05 );
	EXPECT_LE( flFramesPerSecond, 41.0 );
	EXPECT_GE( flFramesPerSecond, 2.0 ) << "the loop stalled";
}

// A pass that reports at once ends the frame before the loop there, and the loop's one frame does not
// wait at all: the run is not held for the rest of its frames.
TEST( MainLoop, APassThatEndsEarlyCutsItsFrameShort )
{
	for ( EOutcome eOutcome : { k_eDone, k_eRestart, k_eFatalError } )
	{
		SCOPED_TRACE( eOutcome );
		CTimedUpdater updater( 0, eOutcome );
		CRecordingUpdateUI ui;
		const LoopRun_t run = RunLoop( updater, ui );
		EXPECT_FALSE( run.m_bShown );
		ASSERT_EQ( run.m_vecFrames.size(), 2u ) << "the outcome ends the loop after its first frame";
		EXPECT_LT( run.m_vecFrames[ 0 ], 50000u ) << "the frame before the loop ends with the pass";
		EXPECT_LT( run.m_vecFrames[ 1 ], 25000u ) << "a reported outcome does not wait for the frame time";
	}
}

TEST( MainLoop, APassBeyondTwoSecondsShowsTheUIOnce )
{
	CTimedUpdater updater( 2500, k_eDone );
	CRecordingUpdateUI ui;
	const LoopRun_t run = RunLoop( updater, ui );

	EXPECT_TRUE( run.m_bShown );
	EXPECT_TRUE( ui.BShowRequested() );
	EXPECT_EQ( ui.Count( "Show" ), 1 );

	// The show comes with the first frame after two seconds: after at least 2 s of frames.
	const std::vector< std::string > vecCalls = ui.Calls();
	int cFramesBeforeShow = 0;
	for ( const std::string &strCall : vecCalls )
	{
		if ( strCall == "Show" )
			break;
		cFramesBeforeShow += strCall == "RunFrame";
	}
	EXPECT_GE( cFramesBeforeShow, 2000000 / 25000 / 2 );
	EXPECT_GE( run.m_flSeconds, 2.5 );
}

TEST( MainLoop, EndsOnEveryOutcomeOfTheUpdaterAndOnAUserQuit )
{
	struct Case_t
	{
		const char *m_pchName;
		EOutcome m_eOutcome;
		bool m_bUserQuit;
	};
	const Case_t rgCases[] = {
		{ "done", k_eDone, false },
		{ "restart", k_eRestart, false },
		{ "fatal error", k_eFatalError, false },
		{ "user quit", k_eNone, true },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CTimedUpdater updater( 100, c.m_eOutcome );
		CRecordingUpdateUI ui;
		ui.m_bUserQuit = c.m_bUserQuit;
		const LoopRun_t run = RunLoop( updater, ui );
		EXPECT_FALSE( run.m_bShown );
		EXPECT_LT( run.m_flSeconds, 1.5 );
		if ( c.m_bUserQuit )
		{
				EXPECT_EQ( run.m_vecFrames.size(), 2u ) << "a user quit ends the loop after its first frame";
		}
	}
}

// A pass that fetches the manifest: it ends only once the loop's updater step sent its requests.
class CManifestPassUpdater final : public CKestrelUpdater
{
public:
	~CManifestPassUpdater() override { Shutdown(); }
	int m_cRecords = -1;

protected:
	int RunPass() override
	{
		CClientMetrics_ClientBootstrap_Summary summary;
		int nStatus = 0;
		ResetHostIndex();
		DownloadManifest( &nStatus, false, &summary );
		m_cRecords = summary.manifest_requests_size();
		m_bDone = !BUserCanceled();
		return 0;
	}
};

TEST( MainLoop, TheUpdaterStepSendsThePassRequests )
{
	CScratchDir dir;
	WriteWholeFile( dir.Path( "admin.cfg" ), "ClientDownloadHost=127.0.0.1:1\n" );
	CScopedEnv config( "KESTREL_CLIENT_CONFIG_FILE", dir.Path( "admin.cfg" ).c_str() );
	CUpdaterCommandLineScope args( {} );
	CManifestPassUpdater updater;
	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
	CUpdaterTestClient client( updater, &g_FrameFunctionMgr );
	CRecordingUpdateUI ui;
	updater.SetUpdateStatusUI( &ui );
	// Without the step the pass would wait for ever; the user gives up after 20 s.
	std::thread watchdog(
		[ & ]
		{
			for ( int i = 0; i < 2000 && !updater.BReportedOutcome(); ++i )
				ThreadSleep( 10 );
			ui.m_bUserQuit = true;
		} );
	ASSERT_TRUE( updater.Start() );
	RunMainLoop( updater, ui );
	watchdog.join();
	updater.Join();
	EXPECT_TRUE( updater.m_bDone );
	// One request to the configured host, one to the built-in one.
	EXPECT_EQ( 2, updater.m_cRecords );
	EXPECT_EQ( 2u, client.Client().m_cRequestsMade );
}

} // namespace
