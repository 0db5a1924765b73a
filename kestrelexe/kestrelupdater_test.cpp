// The updater: what BInit takes from the command line, how errors and status reach the UI and the
// outcome flags, the offline pass on its own thread, and the shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testmain/recordingupdateui.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "zuza0/platform.h"

// Drives real CKestrelUpdater objects through BInit, SetError, SetStatus, a whole offline pass and
// Shutdown, and checks the flags, texts and UI calls each leaves behind. Most tests walk a table,
// and where a row has switches a command-line scope is set up before BInit reads them. The pass
// runs on the updater's own thread, so its results are read only after that thread has been
// joined. The shutdown test swaps the pass for one that does nothing but watch the shutdown flag.
static CScratchHome &s_UpdaterScratchHome = ScratchHome();

namespace
{

TEST( UpdaterInit, FullBootstrapAndDownloadSwitchDecideTheStartupCheckAndVerification )
{
	struct Case_t
	{
		bool m_bFullBootstrap;
		std::vector< std::string > m_vecArgs;
		bool m_bCheckOnStartup, m_bQuickVerify;
		int m_nLevel;
	};
	// The two inputs act separately: the first argument of BInit alone picks verification (true
	// gives level 2, false gives quick verify at level 1), while "-download" only turns the
	// start-up check on. So false with "-download" checks at start-up yet still verifies at level
	// 1.
	const Case_t rgCases[] = {
		{ true, {}, true, false, 2 },
		{ false, {}, false, true, 1 },
		{ false, { "-download" }, true, true, 1 },
		{ true, { "-download" }, true, false, 2 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( testing::Message() << "full " << c.m_bFullBootstrap << " args " << c.m_vecArgs.size() );
		// Declared before the updater, so the row's switches are in place for the updater's whole
		// life, its destructor included.
		CUpdaterCommandLineScope args( c.m_vecArgs );
		CKestrelUpdater updater;
		EXPECT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), c.m_bFullBootstrap ) );
		EXPECT_EQ( updater.BCheckForUpdateOnStartup(), c.m_bCheckOnStartup );
		EXPECT_EQ( updater.BQuickVerify(), c.m_bQuickVerify );
		EXPECT_EQ( updater.GetVerificationLevel(), c.m_nLevel );
		EXPECT_FALSE( updater.m_bFatalError );
	}
}

TEST( UpdaterInit, SwitchesSetTheirSettings )
{
	struct Settings_t
	{
		bool m_bSilent, m_bSkipInitial, m_bSkipVerify, m_bNoRepair, m_bVerifyAll, m_bNoBootstrapperUpdate;
		bool m_bForceDownload, m_bSimulateErrors, m_bAllOSVersions, m_bAllOSArches, m_bSuppressed, m_bCheckOnStartup;
		int m_nForcedOSType;
		// Compares every member, so a row also fails when its switch changes a setting it should
		// leave alone.
		bool operator==( const Settings_t & ) const = default;
	};
	const auto fnRead = []( const CKestrelUpdater &u )
	{
		// The values must follow the member order of Settings_t. Nearly all are bools, so a
		// swapped pair would still compile and compare the wrong settings.
		return Settings_t{ u.BSilent(), u.BSkipInitialBootstrap(), u.BSkipVerify(), u.BNoRepair(), u.BVerifyAllFiles(),
			u.BNoBootstrapperUpdate(), u.BForcePackageDownload(), u.BSimulateDownloadErrors(), u.BAllOSVersions(),
			u.BAllOSArches(), u.BUpdateSuppressed(), u.BCheckForUpdateOnStartup(), int( u.GetForcedOSType() ) };
	};
	const Settings_t none{};
	// Builds a row's expectation from what BInit( ..., true ) gives without switches: the start-up
	// check on, no forced OS (-1), the rest false. Each row then states only its differences.
	const auto fnWith = [ & ]( auto fnChange )
	{
		Settings_t s = none;
		s.m_bCheckOnStartup = true;
		s.m_nForcedOSType = -1;
		fnChange( s );
		return s;
	};
	struct Case_t
	{
		std::vector< std::string > m_vecArgs;
		Settings_t m_Expected;
	};
	// An OS name that is not known, or "-forceosver" without a value, leaves the forced type at -1
	// and does not make BInit fail.
	const Case_t rgCases[] = {
		{ {}, fnWith( []( Settings_t & ) {} ) },
		{ { "-silent" }, fnWith( []( Settings_t &s ) { s.m_bSilent = true; } ) },
		{ { "-skipinitialbootstrap" }, fnWith( []( Settings_t &s ) { s.m_bSkipInitial = true; } ) },
		{ { "-inhibitbootstrap" }, fnWith( []( Settings_t &s )
									   { s.m_bCheckOnStartup = false, s.m_bSkipVerify = s.m_bNoRepair = s.m_bSuppressed = true; } ) },
		// Tested after "-inhibitbootstrap": updates and the start-up check come back, the rest stays off.
		{ { "-forcekestrelupdate", "-inhibitbootstrap" },
			fnWith( []( Settings_t &s ) { s.m_bSkipVerify = s.m_bNoRepair = true; } ) },
		{ { "-noverifyfiles" }, fnWith( []( Settings_t &s ) { s.m_bSkipVerify = true; } ) },
		{ { "-norepairfiles" }, fnWith( []( Settings_t &s ) { s.m_bNoRepair = true; } ) },
		{ { "-verifyfiles" }, fnWith( []( Settings_t &s ) { s.m_bVerifyAll = true; } ) },
		{ { "-nobootstrapperupdate" }, fnWith( []( Settings_t &s ) { s.m_bNoBootstrapperUpdate = true; } ) },
		{ { "-forcepackagedownload" }, fnWith( []( Settings_t &s ) { s.m_bForceDownload = true; } ) },
		{ { "-simulatedownloaderrors" }, fnWith( []( Settings_t &s ) { s.m_bSimulateErrors = true; } ) },
		{ { "-allosvers", "-allosarches" }, fnWith( []( Settings_t &s ) { s.m_bAllOSVersions = s.m_bAllOSArches = true; } ) },
		{ { "-forceosver", "nosuchos" }, fnWith( []( Settings_t & ) {} ) },
		{ { "-forceosver" }, fnWith( []( Settings_t & ) {} ) },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( testing::Message() << "args " << ( c.m_vecArgs.empty() ? "" : c.m_vecArgs[ 0 ] ) );
		CUpdaterCommandLineScope args( c.m_vecArgs );
		CKestrelUpdater updater;
		ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
		// A failure prints neither struct; the trace above gives only the first switch of the row.
		EXPECT_TRUE( fnRead( updater ) == c.m_Expected );
		EXPECT_FALSE( updater.BInit( NewUpdaterTestHTTPClient(), true ) ) << "a second call";
	}

	// A known OS name is taken, in either form of the value.
	for ( const std::vector< std::string > &vecArgs :
		{ std::vector< std::string >{ "-forceosver", "Linux310" }, std::vector< std::string >{ "-forceosver=linux310" } } )
	{
		CUpdaterCommandLineScope args( vecArgs );
		CKestrelUpdater updater;
		ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
		// The two spellings differ in case as well as in form, so the name is matched without
		// regard to case.
		EXPECT_EQ( int( updater.GetForcedOSType() ), -196 );
	}
}

TEST( UpdaterInit, OwnsItsHTTPClientFromBInitUntilShutdownOrDestruction )
{
	// Managers local to this test, so the count covers only the clients made here. They are
	// declared outside the inner blocks because they must outlive the updaters that delete those
	// clients.
	CFrameFunctionMgr frameFunctionMgr;
	CHTTPClientMgr clientMgr( &frameFunctionMgr );
	auto NewClient = [ & ] { return new CHTTPClient( &clientMgr, "Bootstrapper", 60, nullptr, 1, 3, nullptr, nullptr, 0 ); };
	{
		CKestrelUpdater updater;
		// A null client is refused without using up the updater: the next BInit on the same object
		// succeeds.
		EXPECT_FALSE( updater.BInit( nullptr, true ) );
		ASSERT_TRUE( updater.BInit( NewClient(), true ) );
		EXPECT_EQ( clientMgr.GetHTTPClientCount(), 1 );
		EXPECT_FALSE( updater.BInit( NewClient(), true ) ) << "a second client";
		EXPECT_EQ( clientMgr.GetHTTPClientCount(), 1 ) << "the refused client is deleted";
		EXPECT_FALSE( updater.HasStarted() ) << "no pass starts in BInit";
		updater.Shutdown();
		EXPECT_EQ( clientMgr.GetHTTPClientCount(), 0 );
	}
	{
		// No Shutdown call here, which leaves the deletion to the destructor alone.
		CKestrelUpdater updater;
		ASSERT_TRUE( updater.BInit( NewClient(), true ) );
	}
	EXPECT_EQ( clientMgr.GetHTTPClientCount(), 0 ) << "the destructor deleted it";
}

TEST( UpdaterInit, SimulatedFatalErrorFailsAfterShowingIt )
{
	CUpdaterCommandLineScope args( { "-simulatefatalerror" } );
	{
		// The UI is declared before the updater, so it is destroyed after the updater that holds
		// its pointer.
		CRecordingUpdateUI ui;
		CKestrelUpdater updater;
		updater.SetUpdateStatusUI( &ui );
		EXPECT_FALSE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
		EXPECT_TRUE( updater.m_bFatalError );
		EXPECT_FALSE( updater.m_bDone );
		// On the main thread the show request shows the UI before the error appears.
		EXPECT_EQ( ui.Calls(), ( std::vector< std::string >{ "Show", "ShowFatalError(Forcing a fatal error)" } ) );
	}
	{
		// Without a UI the error has nowhere to be shown, but BInit must still fail and set the
		// fatal flag.
		CKestrelUpdater updater;
		EXPECT_FALSE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
		EXPECT_TRUE( updater.m_bFatalError );
	}
	const std::string strLog = ReadText( std::string( GetLoggingDir() ) + "/bootstrap_log.txt" );
	EXPECT_NE( strLog.find( "] Forcing a fatal error\r\n" ), std::string::npos ) << strLog;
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
	// The rows build on each other, as they all go to one updater. "locked" is not fatal, yet the
	// flag stays true from "second"; its lock then keeps the text through both later calls, even
	// the fatal one.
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
	// The same text again is still passed on. The UI sees "a" once, not twice, because the status
	// set before it was attached is not replayed.
	updater.SetStatus( "a" );
	updater.SetStatus( "b" );
	EXPECT_STREQ( updater.GetLastStatus(), "b" );
	EXPECT_EQ( ui.Calls(), ( std::vector< std::string >{ "SetStatusText(a)", "SetStatusText(b)" } ) );
}

TEST( UpdaterPass, OfflineThePassReportsTheMissingNetwork )
{
	// The start-up check (its manifest request unanswered), the walk, then the repair's check.
	const std::vector< std::string > vecReported = { "SetProgressPercent(0)", "SetStatusText(Checking for available update...)",
		"SetProgressPercent(-1)", "SetProgressPercent(-1)", "SetStatusText(Verifying installation...)", "SetProgressPercent(0)",
		"SetStatusText(Downloading Update...)", "SetStatusText(Checking for available update...)", "SetProgressPercent(-1)" };
	struct Case_t
	{
		const char *m_pchName;
		std::vector< std::string > m_vecArgs;
		bool m_bUserQuit;
		bool m_bDone, m_bFatal;
		const char *m_pchError;
		int m_nResult;
	};
	// The kept error text alone does not tell the outcome: the first two rows hold the same text,
	// but one ends fatal with -1 and the other done with 0.
	const Case_t rgCases[] = {
		{ "supported OS", {}, false, false, true, k_szNoNetwork, -1 },
		// The client still runs with what is installed; the launch then refuses the OS.
		{ "unsupported OS", { "-forceunsupportedos" }, false, true, false, k_szNoNetwork, 0 },
		// A user who quit gets no network error (only the start-up check's report that its manifest
		// request was never sent); the loop leaves on its own quit test.
		{ "user quit", {}, true, false, false, "Download failed: http error 0", -1 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CUpdaterCommandLineScope args( c.m_vecArgs );
		CRecordingUpdateUI ui;
		// Set before Start, so the pass finds the quit from its first test on and the row does not
		// depend on timing.
		ui.m_bUserQuit = c.m_bUserQuit;
		CKestrelUpdater updater;
		// An empty install tree of its own: the failed check saves its record there.
		CScratchDir install;
		updater.SetInstallDirForTesting( install.Path( "" ).c_str() );
		updater.SetUpdateStatusUI( &ui );
		ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
		ASSERT_TRUE( updater.Start() );
		// The pass's requests are sent by a step on the main thread, so a plain join could wait
		// for ever. Everything below relies on the thread having ended.
		ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );

		EXPECT_EQ( updater.m_bDone.load(), c.m_bDone );
		EXPECT_EQ( updater.m_bFatalError.load(), c.m_bFatal );
		EXPECT_FALSE( updater.m_bRestart );
		EXPECT_STREQ( updater.GetErrorText(), c.m_pchError );
		EXPECT_EQ( updater.GetLastPassResult(), c.m_nResult );
		EXPECT_FALSE( updater.IsCheckingForUpdates() ) << "cleared when the pass ended";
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
	// Stops the thread while the object is still a CWaitingUpdater; by the time the base
	// destructor runs, this class's part is already gone.
	~CWaitingUpdater() override { Shutdown(); }

protected:
	int RunPass() override
	{
		// Looks at the flag about every 5 ms, so a shutdown is noticed long before any limit on
		// the wait.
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

	// A second updater, because the first already has the flag set that RunPass waits for.
	CWaitingUpdater running;
	ASSERT_TRUE( running.Start() );
	EXPECT_TRUE( running.IsRunning() );
	const double flStart = Plat_FloatTime();
	running.Shutdown();
	EXPECT_FALSE( running.IsRunning() );
	// The bound lies under the 5-second limit, so a Shutdown that gave up waiting instead of
	// joining the pass would fail here.
	EXPECT_LT( Plat_FloatTime() - flStart, 4.0 ) << "waited for the 5-second limit";
}

} // namespace
