// One pass of the updater over a small install tree with a valid installed-files record: what each
// outcome leaves in the flags, the error text, the UI and the bootstrap log; a user quit in the middle
// of the verification walk; the checking flag on every exit path; new passes on the client's request
// and the cache buster; passes under the install's lock, the start's own pass without it, and one
// that finds another start holding it; and the status the main thread polls while a pass runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/installdirlock.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testinstall/installtreerecord.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterfilelocations.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/threadtools_thread.h"

static CScratchHome &s_UpdaterPassScratchHome = ScratchHome();

namespace
{

const char k_szDownloading[] = "SetStatusText(Downloading Update...)";
// The start-up check of a full bootstrap reports (not fatally) that its requests went unanswered.
const char k_szNoAnswer[] = "Download failed: http error 0";

// bin/, bin/tool, public/, public/readme.txt and the link "Link" -> "bin/tool", with a record that
// matches them. Damage keeps the size, so only a checksum finds it.
class CFixtureInstall
{
public:
	explicit CFixtureInstall( const char *pchDamage = nullptr )
	{
		m_bReady = m_Dir.IsValid() && mkdir( m_Dir.Path( "bin" ).c_str(), 0755 ) == 0
				   && mkdir( m_Dir.Path( "public" ).c_str(), 0755 ) == 0
				   && mkdir( m_Dir.Path( "package" ).c_str(), 0755 ) == 0
				   && symlink( "bin/tool", m_Dir.Path( "Link" ).c_str() ) == 0;
		WriteWholeFile( m_Dir.Path( "bin/tool" ), "tool-v1\n" );
		WriteWholeFile( m_Dir.Path( "public/readme.txt" ), "readme-v1\n" );
		InstalledFilesTable_t table;
		m_bReady = m_bReady && RecordInstallTree( m_Dir.Dir(), table ) && table.Count() == 5
				   && WriteInstalledFilesRecord( RecordPath().c_str(), table );
		if ( m_bReady && pchDamage )
			Damage( pchDamage );
	}

	bool BReady() const { return m_bReady; }
	const std::string &Dir() const { return m_Dir.Dir(); }
	std::string RecordPath() const
	{
		char szPath[ k_cchUpdaterPath ];
		GetInstalledRecordPath( szPath, sizeof( szPath ), m_Dir.Dir().c_str(), "" );
		return szPath;
	}
	void Damage( const std::string &strRelPath )
	{
		std::string strData = ReadText( m_Dir.Path( strRelPath ) );
		strData.replace( strData.find( "v1" ), 2, "v2" );
		WriteWholeFile( m_Dir.Path( strRelPath ), strData );
	}

private:
	CScratchDir m_Dir;
	bool m_bReady = false;
};

// Records what the pass shows, notes whether the updater reported itself checking while it set a
// status, lets the user quit at the n-th BUserQuit of the verification walk (0: never) and counts
// those questions (the start-up check before the walk asks too; the user does not quit there).
class CPassUI final : public IUpdateStatusUI
{
public:
	explicit CPassUI( int nQuitAtCall = 0 ) : m_nQuitAtCall( nQuitAtCall ) {}

	void Watch( const CKestrelUpdater *pUpdater ) { m_pUpdater = pUpdater; }
	bool Init( int *, char *** ) override { return true; }
	bool CreateInitialWindow() override { return true; }
	void Hide() override {}
	void Shutdown() override {}
	void SetStatusText( const char *pchText ) override
	{
		if ( m_pUpdater && m_pUpdater->IsCheckingForUpdates() )
			m_bCheckingSeen = true;
		if ( std::string( pchText ) == "Verifying installation..." )
			m_bWalking = true;
		Record( std::string( "SetStatusText(" ) + pchText + ")" );
	}
	void SetProgressPercent( int nPercent ) override { Record( "SetProgressPercent(" + std::to_string( nPercent ) + ")" ); }
	bool BUserQuit() override
	{
		if ( !m_bWalking )
			return false;
		const int nCall = ++m_cQuitQuestions;
		return m_nQuitAtCall > 0 && nCall >= m_nQuitAtCall;
	}
	void ShowFatalError( const char *pchText ) override { Record( std::string( "ShowFatalError(" ) + pchText + ")" ); }
	int AskYesNo( const char *pchText, AnswerCallback_t pfnCallback, void *pUserData ) override
	{
		Record( std::string( "AskYesNo(" ) + pchText + ")" );
		return pfnCallback( 1, pUserData );
	}
	bool RunFrame( const CFrameTimeLimit * ) override { return true; }
	bool BAllowLaunch() override { return true; }
	void PreClientLaunch() override {}
	void Show() override {}

	std::vector< std::string > Calls()
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		return m_vecCalls;
	}
	bool BCalled( const std::string &strCall )
	{
		for ( const std::string &str : Calls() )
			if ( str == strCall )
				return true;
		return false;
	}
	int QuitQuestions() const { return m_cQuitQuestions.load(); }
	bool BCheckingSeen() const { return m_bCheckingSeen.load(); }

private:
	void Record( std::string strCall )
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		m_vecCalls.push_back( std::move( strCall ) );
	}

	const CKestrelUpdater *m_pUpdater = nullptr;
	const int m_nQuitAtCall;
	std::atomic< int > m_cQuitQuestions{ 0 };
	std::atomic< bool > m_bWalking{ false };
	std::atomic< bool > m_bCheckingSeen{ false };
	std::mutex m_Mutex;
	std::vector< std::string > m_vecCalls;
};

// One updater with a recording UI over a fixture install, run from the install directory with the
// given switches. Members go away in reverse order: the updater (and its thread) first.
struct CPassRig
{
	explicit CPassRig( std::vector< std::string > vecArgs = {}, const char *pchDamage = nullptr, int nQuitAtCall = 0 )
		: m_Install( pchDamage ), m_Cwd( m_Install.Dir() ), m_Args( std::move( vecArgs ) ), m_UI( nQuitAtCall )
	{
		m_Updater.SetInstallDirForTesting( m_Install.Dir().c_str() );
		m_Updater.SetUpdateStatusUI( &m_UI );
	}

	CFixtureInstall m_Install;
	CWorkingDirScope m_Cwd;
	CUpdaterCommandLineScope m_Args;
	CPassUI m_UI;
	CKestrelUpdater m_Updater;
};

// The lines of the current run of the bootstrap log (each updater starts one).
std::string BootstrapLogOfThisRun()
{
	const std::string strLog = ReadText( std::string( GetLoggingDir() ) + "/bootstrap_log.txt" );
	const size_t iStart = strLog.rfind( "\r\n\r\n" );
	return iStart == std::string::npos ? strLog : strLog.substr( iStart + 4 );
}

bool BLogged( const std::string &strRun, const std::string &strLine )
{
	return strRun.find( "] " + strLine + "\r\n" ) != std::string::npos;
}

TEST( UpdaterPass, OutcomesOverAnInstallTree )
{
	struct Case_t
	{
		const char *m_pchName;
		std::vector< std::string > m_vecArgs;
		bool m_bFullBootstrap;
		const char *m_pchDamage; // a file changed at the same size, or null
		int m_nQuitAtCall;
		// expected
		bool m_bDone, m_bFatal;
		int m_nResult;
		const char *m_pchError;
		bool m_bDownloadShown;	// "Downloading Update..." reached the UI
		bool m_bShowRequested;
		bool m_bCheckingSeen;
		std::vector< std::string > m_vecLogged, m_vecNotLogged;
	};
	const Case_t rgCases[] = {
		{ "verified", {}, true, nullptr, 0, true, false, 0, k_szNoAnswer, false, true, true,
			{ "Checking for update on startup", "Error: Download failed: http error 0", "Verifying installation...",
				"Verifying all executable checksums", "Verification complete" },
			{ "Downloading Update..." } },
		{ "damaged executable", {}, true, "bin/tool", 0, false, true, -1, k_szNoNetwork, true, true, true,
			{ "Downloading Update...", std::string( "Error: " ) + k_szNoNetwork }, { "Skipping file repair" } },
		{ "damaged, -norepairfiles", { "-norepairfiles" }, true, "bin/tool", 0, false, true, -1, k_szNoNetwork, true, true,
			true, { "Skipping file repair" }, {} },
		// The client still runs with what is installed; the launch then refuses the OS.
		{ "damaged, unsupported OS", { "-forceunsupportedos" }, true, "bin/tool", 0, true, false, 0, k_szNoNetwork, true,
			true, true, {}, {} },
		// Level 2 reads only executables; level 3 reads every file.
		{ "damaged readme at level 2", {}, true, "public/readme.txt", 0, true, false, 0, k_szNoAnswer, false, true, true, {}, {} },
		{ "damaged readme, -verifyfiles", { "-verifyfiles" }, true, "public/readme.txt", 0, false, true, -1, k_szNoNetwork,
			true, true, true, { "Verifying all file checksums" }, {} },
		// Sizes alone: quick, and not worth showing the UI for.
		{ "damaged executable, quick", {}, false, "bin/tool", 0, true, false, 0, "", false, false, true,
			{ "Verifying file sizes only" }, { "Checking for update on startup" } },
		{ "-silent keeps verification hidden", { "-silent" }, true, nullptr, 0, true, false, 0, k_szNoAnswer, false, false, true, {}, {} },
		{ "-silent still shows the download", { "-silent" }, true, "bin/tool", 0, false, true, -1, k_szNoNetwork, true, true,
			true, {}, {} },
		{ "-kestrelos keeps level 2 hidden", { "-kestrelos" }, true, nullptr, 0, true, false, 0, k_szNoAnswer, false, false, true, {}, {} },
		{ "-kestrelos shows level 3", { "-kestrelos", "-verifyfiles" }, true, nullptr, 0, true, false, 0, k_szNoAnswer, false, true,
			true, {}, {} },
		{ "-noverifyfiles", { "-noverifyfiles" }, true, "bin/tool", 0, true, false, 0, k_szNoAnswer, false, true, true,
			{ "Verification skipped", "Verification complete" }, {} },
		{ "-inhibitbootstrap", { "-inhibitbootstrap" }, true, "bin/tool", 0, true, false, 0, "", false, false, false,
			{ "Suppressing Kestrel update" }, { "Verification complete" } },
		{ "-inhibitbootstrap -forcekestrelupdate", { "-inhibitbootstrap", "-forcekestrelupdate" }, true, nullptr, 0, true,
			false, 0, k_szNoAnswer, false, true, true, { "Verification skipped" }, { "Suppressing Kestrel update" } },
		{ "-skipinitialbootstrap", { "-skipinitialbootstrap" }, true, "bin/tool", 0, true, false, 0, "", false, false,
			false, {}, { "Verifying installation...", "Verification complete" } },
		// The user quits at the first or third entry of the walk (of five): the walk proves nothing, so
		// the pass ends with no outcome at all and without moving on to the download.
		{ "quit before the first entry", {}, true, "bin/tool", 1, false, false, 0, k_szNoAnswer, false, true, true,
			{ "Verification complete" }, { "Downloading Update..." } },
		{ "quit mid-walk, verified install", {}, true, nullptr, 3, false, false, 0, k_szNoAnswer, false, true, true, {},
			{ "Downloading Update..." } },
		{ "quit mid-walk, damaged install", {}, true, "bin/tool", 3, false, false, 0, k_szNoAnswer, false, true, true, {},
			{ "Downloading Update..." } },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CPassRig rig( c.m_vecArgs, c.m_pchDamage, c.m_nQuitAtCall );
		ASSERT_TRUE( rig.m_Install.BReady() );
		CKestrelUpdater &updater = rig.m_Updater;
		CPassUI &ui = rig.m_UI;
		ui.Watch( &updater );
		ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), c.m_bFullBootstrap ) );
		ASSERT_TRUE( updater.Start() );
		ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );

		EXPECT_EQ( updater.m_bDone.load(), c.m_bDone );
		EXPECT_EQ( updater.m_bFatalError.load(), c.m_bFatal );
		EXPECT_FALSE( updater.m_bRestart );
		EXPECT_EQ( updater.GetLastPassResult(), c.m_nResult );
		EXPECT_STREQ( updater.GetErrorText(), c.m_pchError );
		EXPECT_EQ( ui.BCalled( k_szDownloading ), c.m_bDownloadShown );
		EXPECT_EQ( ui.BShowRequested(), c.m_bShowRequested );
		EXPECT_EQ( ui.BCheckingSeen(), c.m_bCheckingSeen );
		EXPECT_FALSE( updater.IsCheckingForUpdates() ) << "every pass clears it";
		if ( c.m_nQuitAtCall > 0 )
		{
			EXPECT_TRUE( updater.BVerificationStopped() );
			EXPECT_EQ( ui.QuitQuestions(), c.m_nQuitAtCall ) << "the walk stops at the first yes";
		}
		const std::string strRun = BootstrapLogOfThisRun();
		for ( const std::string &strLine : c.m_vecLogged )
			EXPECT_TRUE( BLogged( strRun, strLine ) ) << strLine << "\n" << strRun;
		for ( const std::string &strLine : c.m_vecNotLogged )
			EXPECT_FALSE( BLogged( strRun, strLine ) ) << strLine << "\n" << strRun;
	}
}

// The compositor session is read once per process, so the case runs in a fresh one. That process makes
// its scratch directories (the install, the program's HOME) under a TMPDIR of the test's own, which it
// must leave empty: it ends through exit() once the rig is gone, so every directory is removed.
TEST( UpdaterPassDeathTest, UnderTheCompositorAnUnverifiedInstallStillEndsDone )
{
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	std::optional< CScratchDir > childTmp( std::in_place );
	ASSERT_TRUE( childTmp->IsValid() );
	const std::string strChildTmp = childTmp->Dir();
	{
		const CScopedEnv tmp( "TMPDIR", strChildTmp.c_str() );
		const CScopedEnv compositor( "GLASSPANE_WAYLAND_DISPLAY", "wayland-0" );
		const auto fnRun = [ &childTmp ]
		{
			bool bAsExpected = false;
			{
				CPassRig rig( {}, "bin/tool" );
				CKestrelUpdater &updater = rig.m_Updater;
				CPassUI &ui = rig.m_UI;
				const bool bRan = rig.m_Install.BReady() && updater.BInit( NewUpdaterTestHTTPClient(), true ) && updater.Start()
								  && JoinPassRunningMainThreadStep( updater );
				bAsExpected = bRan && updater.m_bDone && !updater.m_bFatalError && updater.GetLastPassResult() == 0
							  && ui.BCalled( k_szDownloading ) && std::string( updater.GetErrorText() ) == k_szNoNetwork;
			}
			// The fresh process ran this test from its start, so it made a directory of its own above.
			childTmp.reset();
			exit( bAsExpected ? 0 : 1 );
		};
		EXPECT_EXIT( fnRun(), ::testing::ExitedWithCode( 0 ), "" );
	}
	EXPECT_EQ( PathsBelow( strChildTmp ), "" ) << "the child's scratch directories are left behind";
}

TEST( UpdaterPass, TheClientStartsANewPassOnlyAfterInitAndWhenNoneRuns )
{
	CPassRig rig;
	ASSERT_TRUE( rig.m_Install.BReady() );
	CKestrelUpdater &updater = rig.m_Updater;
	CPassUI &ui = rig.m_UI;
	const auto fnPasses = [ &ui ]
	{
		int cPasses = 0;
		for ( const std::string &str : ui.Calls() )
			cPasses += str == "SetStatusText(Verifying installation...)";
		return cPasses;
	};

	updater.StartCheckingForUpdates( false, 0 );
	updater.SetClientBeta( "" );
	EXPECT_FALSE( updater.HasStarted() ) << "nothing runs before BInit";

	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
	EXPECT_FALSE( updater.HasStarted() );
	updater.StartCheckingForUpdates( false, 0 );
	// The pass ends on its own; the next request joins the finished thread and starts a new one.
	while ( updater.IsRunning() )
	{
		updater.RunMainThreadFrame();
		ThreadSleep( 1 );
	}
	EXPECT_FALSE( updater.IsCheckingForUpdates() );
	EXPECT_TRUE( updater.m_bDone );
	updater.StartCheckingForUpdates( false, 0 );
	ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );
	EXPECT_EQ( fnPasses(), 2 );
	EXPECT_FALSE( updater.IsCheckingForUpdates() );

	// A beta change checks the new beta's files: there is no record for it.
	updater.SetClientBeta( "b1" );
	ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );
	EXPECT_EQ( fnPasses(), 3 );
	EXPECT_TRUE( updater.m_bFatalError );
	const std::string strRun = BootstrapLogOfThisRun();
	EXPECT_NE( strRun.find( "kestrel_cmd_b1_linuxarm64.installed" ), std::string::npos ) << strRun;

	updater.Shutdown();
	updater.StartCheckingForUpdates( false, 0 );
	updater.SetClientBeta( "" );
	EXPECT_FALSE( updater.HasStarted() ) << "nothing runs after the shutdown";
	EXPECT_EQ( fnPasses(), 3 );
}

TEST( UpdaterPass, APassTheClientAsksForWhileAnotherStartHoldsTheInstallChangesNothingAndTheNextOneRuns )
{
	// The damaged file would be worked on by any pass that ran: verified, then repaired or reported.
	CPassRig rig( {}, "bin/tool" );
	ASSERT_TRUE( rig.m_Install.BReady() );
	CKestrelUpdater &updater = rig.m_Updater;
	CPassUI &ui = rig.m_UI;
	CInstallDirLock lock;
	updater.SetInstallDirLock( &lock );
	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
	const std::string strToolBefore = ReadText( rig.m_Install.Dir() + "/bin/tool" );

	// Another start holds the folder (another open of it, as another process makes).
	CInstallDirLock other;
	ASSERT_EQ( other.TryAcquire( rig.m_Install.Dir().c_str() ), CInstallDirLock::k_EAcquired );
	updater.StartCheckingForUpdates( false, 0 );
	ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );
	const std::string strSkipped =
		"Another start is updating this installation: this check changes nothing; the next one runs as usual";
	EXPECT_EQ( ui.Calls(), std::vector< std::string >{ "SetStatusText(" + strSkipped + ")" } );
	EXPECT_TRUE( BLogged( BootstrapLogOfThisRun(), strSkipped ) ) << BootstrapLogOfThisRun();
	EXPECT_FALSE( updater.BReportedOutcome() );
	EXPECT_FALSE( updater.IsCheckingForUpdates() );
	EXPECT_FALSE( lock.BHeld() );
	EXPECT_EQ( ReadText( rig.m_Install.Dir() + "/bin/tool" ), strToolBefore );

	// Once the other start is done, the next check runs as usual, under the lock, and lets it go.
	other.Release();
	updater.StartCheckingForUpdates( false, 0 );
	ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );
	EXPECT_TRUE( ui.BCalled( "SetStatusText(Verifying installation...)" ) );
	EXPECT_TRUE( updater.BReportedOutcome() );
	EXPECT_FALSE( lock.BHeld() );
	EXPECT_EQ( other.TryAcquire( rig.m_Install.Dir().c_str() ), CInstallDirLock::k_EAcquired );
}

// The start could not take the lock (another user's start on an install neither may change holds it,
// say): its own pass still runs to the outcome the start waits for; only the client's checks skip.
TEST( UpdaterPass, TheStartsOwnPassRunsToItsOutcomeWithoutTheLockWhileAnotherStartHoldsIt )
{
	CPassRig rig;
	ASSERT_TRUE( rig.m_Install.BReady() );
	CKestrelUpdater &updater = rig.m_Updater;
	CInstallDirLock lock;
	updater.SetInstallDirLock( &lock );
	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
	CInstallDirLock other;
	ASSERT_EQ( other.TryAcquire( rig.m_Install.Dir().c_str() ), CInstallDirLock::k_EAcquired );

	// Started as the bootstrap main starts it.
	ASSERT_TRUE( updater.Start() );
	ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );
	EXPECT_TRUE( updater.m_bDone );
	EXPECT_TRUE( rig.m_UI.BCalled( "SetStatusText(Verifying installation...)" ) );
	EXPECT_FALSE( lock.BHeld() );

	updater.StartCheckingForUpdates( false, 0 );
	ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );
	EXPECT_TRUE( rig.m_UI.BCalled(
		"SetStatusText(Another start is updating this installation: this check changes nothing; the next one runs as usual)" ) );
	EXPECT_FALSE( lock.BHeld() );
}

TEST( UpdaterPass, APassUnderTheLockOfTheStartRunsAndLeavesTheLockToTheStart )
{
	CPassRig rig;
	ASSERT_TRUE( rig.m_Install.BReady() );
	CInstallDirLock lock;
	ASSERT_EQ( lock.TryAcquire( rig.m_Install.Dir().c_str() ), CInstallDirLock::k_EAcquired );
	rig.m_Updater.SetInstallDirLock( &lock );
	ASSERT_TRUE( rig.m_Updater.BInit( NewUpdaterTestHTTPClient(), true ) );
	rig.m_Updater.StartCheckingForUpdates( false, 0 );
	ASSERT_TRUE( JoinPassRunningMainThreadStep( rig.m_Updater ) );
	EXPECT_TRUE( rig.m_Updater.m_bDone );
	EXPECT_TRUE( lock.BHeld() ) << "the start lets go before the launch, not the pass";
}

TEST( UpdaterPass, TheCacheBusterChangesAtMostOnceAMinute )
{
	// Suppressed updates start no pass, so only the number changes.
	CUpdaterCommandLineScope args( { "-inhibitbootstrap" } );
	CKestrelUpdater updater;
	updater.StartCheckingForUpdates( true, 1 );
	EXPECT_EQ( updater.GetCacheBuster(), 0u ) << "before BInit nothing happens";
	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );

	updater.StartCheckingForUpdates( true, 1 );
	const uint32_t unFirst = updater.GetCacheBuster();
	EXPECT_NE( unFirst, 0u );
	updater.StartCheckingForUpdates( true, 2 );
	updater.StartCheckingForUpdates( false, 3 );
	EXPECT_EQ( updater.GetCacheBuster(), unFirst ) << "renewed once within 60 s";

	updater.ExpireCacheBusterForTesting();
	updater.StartCheckingForUpdates( false, 4 );
	EXPECT_EQ( updater.GetCacheBuster(), unFirst ) << "not asked to renew";
	updater.StartCheckingForUpdates( true, 5 );
	EXPECT_NE( updater.GetCacheBuster(), unFirst );
	EXPECT_FALSE( updater.HasStarted() ) << "suppressed updates start no pass";
}

TEST( UpdaterPass, ErrorsAndQuestionsReachTheUIAndTheLog )
{
	CPassUI ui;
	CKestrelUpdater updater;
	EXPECT_EQ( updater.SetErrorAndAsk( "no UI", false ), 0 );
	updater.SetUpdateStatusUI( &ui );
	EXPECT_EQ( updater.SetErrorAndAsk( "Retry?", true ), 1 ) << "the UI's answer: no";
	EXPECT_STREQ( updater.GetErrorText(), "Retry?" );
	EXPECT_TRUE( updater.m_bFatalError );
	updater.ShowFatalError( "Broken" );
	updater.LogToBootstrapLog( "From the client" );
	EXPECT_EQ( ui.Calls(), ( std::vector< std::string >{ "AskYesNo(Retry?)", "ShowFatalError(Broken)" } ) );
	const std::string strRun = BootstrapLogOfThisRun();
	for ( const char *pchLine : { "Error: no UI", "Error: Retry?", "Broken", "From the client" } )
		EXPECT_TRUE( BLogged( strRun, pchLine ) ) << pchLine << "\n" << strRun;
}

// Everything the main thread and the client poll while a pass runs, read without a lock. The error
// text is read only after the fatal flag was seen, as the main loop does.
TEST( UpdaterPassThreads, TheMainThreadPollsTheStatusWhileAPassRuns )
{
	CPassRig rig( {}, "bin/tool" );
	ASSERT_TRUE( rig.m_Install.BReady() );
	CKestrelUpdater &updater = rig.m_Updater;
	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
	ASSERT_TRUE( updater.Start() );

	// Offline nothing is downloaded and no disk runs full; the permission is the client's to change.
	uint64_t ulBytes = 0;
	bool bOutOfDiskSpace = false, bSuppressed = false;
	int cPolls = 0;
	while ( !( updater.m_bDone || updater.m_bRestart || updater.m_bFatalError ) )
	{
		ulBytes += updater.GetBytesToDownload() + updater.GetBytesDownloaded() + updater.GetBytesDownloading();
		bOutOfDiskSpace |= updater.BOutOfDiskSpace();
		bSuppressed |= updater.BUpdateSuppressed();
		updater.IsCheckingForUpdates();
		updater.PermitDownloadClientUpdates( ( ++cPolls & 1 ) != 0 );
		EXPECT_EQ( updater.BPermitDownloads(), ( cPolls & 1 ) != 0 );
		updater.RunMainThreadFrame();
		ThreadYield();
	}
	EXPECT_STREQ( updater.GetErrorText(), k_szNoNetwork );
	EXPECT_EQ( ulBytes, 0u );
	EXPECT_FALSE( bOutOfDiskSpace );
	EXPECT_FALSE( bSuppressed );
	updater.Shutdown();
	EXPECT_FALSE( updater.IsCheckingForUpdates() );
	EXPECT_EQ( updater.GetLastPassResult(), -1 );
}

} // namespace
