// The updater: what BInit takes from the command line, how errors and status reach the UI and the
// outcome flags, the offline pass on its own thread, and the shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testmain/recordingupdateui.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "zuza0/platform.h"

static ::testing::Environment *const s_pScratchHome = ::testing::AddGlobalTestEnvironment( new CScratchHome );

namespace
{

const char k_szNoNetwork[] =
	"Duduzoziro needs to be online to update.\t Please confirm your network connection and try again.";

TEST( UpdaterInit, FullBootstrapAndDownloadSwitchDecideTheStartupCheckAndVerification )
{
	struct Case_t
	{
		bool m_bFullBootstrap;
		std::vector< std::string > m_vecArgs;
		bool m_bCheckOnStartup, m_bQuickVerify;
		int m_nLevel;
	};
	const Case_t rgCases[] = {
		{ true, {}, true, false, 2 },
		{ false, {}, false, true, 1 },
		{ false, { "-download" }, true, true, 1 },
		{ true, { "-download" }, true, false, 2 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( testing::Message() << "full " << c.m_bFullBootstrap << " args " << c.m_vecArgs.size() );
		CUpdaterCommandLineScope args( c.m_vecArgs );
		CKestrelUpdater updater;
		EXPECT_TRUE( updater.BInit( c.m_bFullBootstrap ) );
		EXPECT_EQ( updater.BCheckForUpdateOnStartup(), c.m_bCheckOnStartup );
		EXPECT_EQ( updater.BQuickVerify(), c.m_bQuickVerify );
		EXPECT_EQ( updater.GetVerificationLevel(), c.m_nLevel );
		EXPECT_FALSE( updater.m_bFatalError );
	}
}

TEST( UpdaterInit, SimulatedFatalErrorFailsAfterShowingIt )
{
	CUpdaterCommandLineScope args( { "-simulatefatalerror" } );
	{
		CRecordingUpdateUI ui;
		CKestrelUpdater updater;
		updater.SetUpdateStatusUI( &ui );
		EXPECT_FALSE( updater.BInit( true ) );
		EXPECT_TRUE( updater.m_bFatalError );
		EXPECT_FALSE( updater.m_bDone );
		// On the main thread the show request shows the UI before the error appears.
		EXPECT_EQ( ui.Calls(), ( std::vector< std::string >{ "Show", "ShowFatalError(Forcing a fatal error)" } ) );
	}
	{
		CKestrelUpdater updater;
		EXPECT_FALSE( updater.BInit( true ) );
		EXPECT_TRUE( updater.m_bFatalError );
	}
}

TEST( UpdaterErrors, ALockedTextStaysAndAFatalErrorStaysFatal )
{
	struct Error_t
	{
		const char *m_pchText;
		bool m_bFatal, m_bLock;
		const char *m_pchKept;
		bool m_bFatalAfter;
	};
	const Error_t rgSequence[] = {
		{ "first", false, false, "first", false },
		{ "second", true, false, "second", true },
		{ "locked", false, true, "locked", true },
		{ "ignored text", false, true, "locked", true },
		{ "ignored too", true, false, "locked", true },
	};
	CKestrelUpdater updater;
	for ( const Error_t &e : rgSequence )
	{
		updater.SetError( e.m_pchText, e.m_bFatal, e.m_bLock );
		EXPECT_STREQ( updater.GetErrorText(), e.m_pchKept ) << "after " << e.m_pchText;
		EXPECT_EQ( updater.m_bFatalError.load(), e.m_bFatalAfter ) << "after " << e.m_pchText;
	}
}

TEST( UpdaterStatus, EveryStatusReachesTheUIAndTheLastOneIsKept )
{
	CRecordingUpdateUI ui;
	CKestrelUpdater updater;
	updater.SetStatus( "a" );
	EXPECT_STREQ( updater.GetLastStatus(), "a" ) << "without a UI";
	updater.SetUpdateStatusUI( &ui );
	updater.SetStatus( "a" );
	updater.SetStatus( "b" );
	EXPECT_STREQ( updater.GetLastStatus(), "b" );
	EXPECT_EQ( ui.Calls(), ( std::vector< std::string >{ "SetStatusText(a)", "SetStatusText(b)" } ) );
}

TEST( UpdaterPass, OfflineThePassReportsTheMissingNetwork )
{
	const std::vector< std::string > vecReported = { "SetProgressPercent(0)", "SetProgressPercent(-1)",
		"SetStatusText(Verifying installation...)", "SetProgressPercent(0)", "SetStatusText(Downloading Update...)" };
	struct Case_t
	{
		const char *m_pchName;
		std::vector< std::string > m_vecArgs;
		bool m_bUserQuit;
		bool m_bDone, m_bFatal;
		const char *m_pchError;
		int m_nResult;
	};
	const Case_t rgCases[] = {
		{ "supported OS", {}, false, false, true, k_szNoNetwork, -1 },
		// The client still runs with what is installed; the launch then refuses the OS.
		{ "unsupported OS", { "-forceunsupportedos" }, false, true, false, k_szNoNetwork, 0 },
		// A user who quit gets no error; the loop leaves on its own quit test.
		{ "user quit", {}, true, false, false, "", -1 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CUpdaterCommandLineScope args( c.m_vecArgs );
		CRecordingUpdateUI ui;
		ui.m_bUserQuit = c.m_bUserQuit;
		CKestrelUpdater updater;
		updater.SetUpdateStatusUI( &ui );
		ASSERT_TRUE( updater.BInit( true ) );
		ASSERT_TRUE( updater.Start() );
		ASSERT_TRUE( updater.Join() );

		EXPECT_EQ( updater.m_bDone.load(), c.m_bDone );
		EXPECT_EQ( updater.m_bFatalError.load(), c.m_bFatal );
		EXPECT_FALSE( updater.m_bRestart );
		EXPECT_STREQ( updater.GetErrorText(), c.m_pchError );
		EXPECT_EQ( updater.GetLastPassResult(), c.m_nResult );
		EXPECT_TRUE( updater.BCheckingForUpdates() );
		// Shown only by the main thread: the updater thread's request is recorded, nothing more.
		EXPECT_EQ( ui.Calls(), vecReported );
		EXPECT_TRUE( ui.BShowRequested() );
		EXPECT_FALSE( ui.BShown() );
	}
}

// A pass that only ends when asked to.
class CWaitingUpdater final : public CKestrelUpdater
{
public:
	~CWaitingUpdater() override { Shutdown(); }

protected:
	int RunPass() override
	{
		while ( !m_bShouldShutdown )
			ThreadSleep( 5 );
		return 0;
	}
};

TEST( UpdaterShutdown, StopsAPassThatWatchesTheFlagAndJoinsIt )
{
	CWaitingUpdater updater;
	updater.Shutdown(); // no thread yet: nothing to wait for
	EXPECT_TRUE( updater.m_bShouldShutdown );

	CWaitingUpdater running;
	ASSERT_TRUE( running.Start() );
	EXPECT_TRUE( running.IsRunning() );
	const double flStart = Plat_FloatTime();
	running.Shutdown();
	EXPECT_FALSE( running.IsRunning() );
	EXPECT_LT( Plat_FloatTime() - flStart, 4.0 ) << "waited for the 5-second limit";
}

} // namespace
