// The updater's shutdown at the end of the process, each case in a child process of its own: a pass
// that hangs is cancelled after 5 s and the process still ends with the status it chose (the updater
// stays allocated while the cancelled thread unwinds through it), while a pass that is applying an
// update is waited for as long as the apply takes. A pass stuck where the cancel cannot reach it (a
// mutex wait, a busy loop) does not hold up the exit either.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_sync.h"
#include "zuza0/threadtools_thread.h"

namespace
{

// A UI that does nothing; the updater's pass meets its SetStatusText first.
class CQuietUI : public IUpdateStatusUI
{
public:
	bool Init( int *, char *** ) override { return true; }
	bool CreateInitialWindow() override { return true; }
	void Hide() override {}
	void Shutdown() override {}
	void SetStatusText( const char * ) override {}
	void SetProgressPercent( int ) override {}
	bool BUserQuit() override { return false; }
	void ShowFatalError( const char * ) override {}
	int AskYesNo( const char *, AnswerCallback_t pfnCallback, void *pUserData ) override { return pfnCallback( 1, pUserData ); }
	bool RunFrame( const CFrameTimeLimit * ) override { return true; }
	bool BAllowLaunch() override { return true; }
	void PreClientLaunch() override {}
	void Show() override {}
};

// A UI whose SetStatusText never returns. When the thread is cancelled there, it holds the unwinding
// until the main thread has destroyed the updater singleton, so that the unwinding through the
// updater comes after the destruction.
class CHangingUI final : public CQuietUI
{
public:
	void SetStatusText( const char * ) override
	{
		struct CHoldUnwinding
		{
			CThreadEvent &m_Destroyed;
			~CHoldUnwinding() { m_Destroyed.Wait( 2000 ); }
		} hold{ m_Destroyed };
		m_unThreadId = ThreadGetCurrentId();
		m_Hanging.Set();
		for ( ;; )
			pause();
	}

	CThreadEvent m_Hanging{ true };
	CThreadEvent m_Destroyed{ true };
	std::atomic< uint32_t > m_unThreadId{ 0 };
};

// A UI whose SetStatusText never reaches a cancellation point: it waits for a mutex that the main
// thread holds, or it spins. The cancel of the hung pass cannot end such a thread.
class CStuckUI final : public CQuietUI
{
public:
	explicit CStuckUI( bool bSpin ) : m_bSpin( bSpin ) {}
	void SetStatusText( const char * ) override
	{
		m_Stuck.Set();
		if ( m_bSpin )
		{
			for ( ;; )
				m_cSpins.fetch_add( 1, std::memory_order_relaxed );
		}
		m_Held.lock();
	}

	const bool m_bSpin;
	std::mutex m_Held; // locked by the main thread for good
	std::atomic< uint64_t > m_cSpins{ 0 };
	CThreadEvent m_Stuck{ true };
};

// A pass that applies an update for 7 s and does not look at the shutdown meanwhile.
class CApplyingUpdater final : public CKestrelUpdater
{
public:
	CThreadEvent m_Applying{ true };

protected:
	int RunPass() override
	{
		m_bApplyingUpdate = true;
		m_Applying.Set();
		ThreadSleep( 7000 );
		m_bApplyingUpdate = false;
		return 0;
	}
};

struct ChildReport_t
{
	int m_nStatus = -1; // exit status, -1 when the child did not exit normally
	std::string m_strReport;
};

// Runs fnChild( reportFd ) in a forked child; the child ends itself.
template < typename Fn >
pid_t ForkChild( int &fdRead, Fn fnChild )
{
	int rgfd[ 2 ];
	if ( pipe( rgfd ) != 0 )
		return -1;
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		close( rgfd[ 0 ] );
		fnChild( rgfd[ 1 ] );
		_exit( 99 );
	}
	close( rgfd[ 1 ] );
	fdRead = rgfd[ 0 ];
	return pid;
}

ChildReport_t WaitForChild( pid_t pid, int fdRead )
{
	ChildReport_t result;
	char rgch[ 256 ];
	for ( ssize_t cch; ( cch = read( fdRead, rgch, sizeof( rgch ) ) ) > 0; )
		result.m_strReport.append( rgch, size_t( cch ) );
	close( fdRead );
	int nWait = 0;
	if ( waitpid( pid, &nWait, 0 ) == pid && WIFEXITED( nWait ) )
		result.m_nStatus = WEXITSTATUS( nWait );
	return result;
}

// "<seconds> <flag> <bootstrap log size at the start> <logging dir>"
void Report( int fd, double flSeconds, bool bFlag, size_t cubLogStart = 0 )
{
	char szReport[ 4200 ];
	const int cch = snprintf( szReport, sizeof( szReport ), "%.3f %d %zu %s", flSeconds, int( bFlag ), cubLogStart, GetLoggingDir() );
	if ( write( fd, szReport, size_t( cch ) ) != cch )
		_exit( 98 );
	close( fd );
}

// The teardown of the bootstrap main with a pass that hangs, then the end of main: the status must be
// the one the process chose (42, a relaunch), with no sanitizer report on the way out.
void RunHangingPassChild( int fdReport )
{
	static CHangingUI s_ui; // outlives the cancelled thread that unwinds through it
	CUpdaterCommandLineScope args( {} );
	CKestrelUpdater *pUpdater = CreateUpdaterSingleton();
	pUpdater->SetUpdateStatusUI( &s_ui );
	if ( !pUpdater->BInit( NewUpdaterTestHTTPClient(), true ) )
		_exit( 97 );
	// Where this run's lines begin: the log is the one of the test process's base directory when an
	// earlier test fixed it, and holds what earlier tests' updaters wrote.
	const size_t cubLogStart = ReadText( std::string( GetLoggingDir() ) + "/bootstrap_log.txt" ).size();
	if ( !pUpdater->Start() || !s_ui.m_Hanging.Wait( 10000 ) )
		_exit( 97 );
	const double flStart = Plat_FloatTime();
	ShutdownUpdaterAndUI( pUpdater, &s_ui );
	const double flSeconds = Plat_FloatTime() - flStart;
	const bool bAbandoned = pUpdater->BThreadAbandoned();
	DestroyUpdaterSingleton();
	if ( GetUpdaterSingleton() )
		_exit( 96 );
	s_ui.m_Destroyed.Set();
	// The cancelled thread is detached; its end is seen only as the kernel forgetting its id.
	for ( int i = 0; i < 400 && ThreadIsThreadIdRunning( s_ui.m_unThreadId ); ++i )
		ThreadSleep( 5 );
	Report( fdReport, flSeconds, bAbandoned, cubLogStart );
	exit( MainExitStatus( k_nBootstrapEnded, true ) );
}

// The bootstrap main's teardown with a pass stuck where no cancel reaches it, then the end of main:
// the process must still end, with the status it chose.
void RunStuckPassChild( int fdReport, bool bSpin )
{
	// Both live until the process ends: the stuck thread is inside them.
	CStuckUI *pUI = new CStuckUI( bSpin );
	pUI->m_Held.lock();
	CUpdaterCommandLineScope args( {} );
	CKestrelUpdater *pUpdater = CreateUpdaterSingleton();
	pUpdater->SetUpdateStatusUI( pUI );
	if ( !pUpdater->BInit( NewUpdaterTestHTTPClient(), true ) || !pUpdater->Start() || !pUI->m_Stuck.Wait( 10000 ) )
		_exit( 97 );
	ShutdownUpdaterAndUI( pUpdater, pUI );
	const bool bAbandoned = pUpdater->BThreadAbandoned();
	DestroyUpdaterSingleton();
	if ( GetUpdaterSingleton() )
		_exit( 96 );
	Report( fdReport, 0, bAbandoned );
	exit( MainExitStatus( k_nBootstrapEnded, true ) );
}

void RunApplyingPassChild( int fdReport )
{
	CUpdaterCommandLineScope args( {} );
	CApplyingUpdater *pUpdater = new CApplyingUpdater;
	if ( !pUpdater->Start() || !pUpdater->m_Applying.Wait( 10000 ) )
		_exit( 97 );
	const double flStart = Plat_FloatTime();
	pUpdater->Shutdown();
	const double flSeconds = Plat_FloatTime() - flStart;
	Report( fdReport, flSeconds, pUpdater->BThreadAbandoned() || pUpdater->IsRunning() );
	delete pUpdater;
	exit( 0 );
}

TEST( UpdaterShutdown, AHangingPassIsCancelledAfter5sAndAnApplyIsWaitedFor )
{
	// The children exit as a process does, so nothing of theirs may clean up this process's files: the
	// scratch home belongs to this test alone (unless an earlier test fixed this process's base
	// directory, which the children then inherit). Both run at once: the test takes as long as the longer.
	CScratchDir home;
	ASSERT_TRUE( home.IsValid() );
	const char *pchSavedHome = getenv( "HOME" );
	const std::string strSavedHome = pchSavedHome ? pchSavedHome : "";
	setenv( "HOME", home.Dir().c_str(), 1 );
	int fdHanging = -1, fdApplying = -1;
	const pid_t pidHanging = ForkChild( fdHanging, RunHangingPassChild );
	const pid_t pidApplying = ForkChild( fdApplying, RunApplyingPassChild );
	ASSERT_GT( pidHanging, 0 );
	ASSERT_GT( pidApplying, 0 );
	const ChildReport_t hanging = WaitForChild( pidHanging, fdHanging );
	const ChildReport_t applying = WaitForChild( pidApplying, fdApplying );
	if ( pchSavedHome )
		setenv( "HOME", strSavedHome.c_str(), 1 );

	double flSeconds = 0;
	int bAbandoned = 0;
	size_t cubLogStart = 0;
	char szLoggingDir[ 4096 ] = {};
	EXPECT_EQ( hanging.m_nStatus, k_nRelaunchExitStatus );
	ASSERT_EQ( sscanf( hanging.m_strReport.c_str(), "%lf %d %zu %4095s", &flSeconds, &bAbandoned, &cubLogStart, szLoggingDir ), 4 )
		<< hanging.m_strReport;
	EXPECT_GE( flSeconds, 4.9 );
	EXPECT_LT( flSeconds, 6.5 );
	EXPECT_TRUE( bAbandoned );

	EXPECT_EQ( applying.m_nStatus, 0 );
	ASSERT_EQ( sscanf( applying.m_strReport.c_str(), "%lf %d", &flSeconds, &bAbandoned ), 2 ) << applying.m_strReport;
	EXPECT_GE( flSeconds, 6.8 );
	EXPECT_LT( flSeconds, 8.5 );
	EXPECT_FALSE( bAbandoned ) << "the apply ended and its pass was joined";

	// Only the hanging pass was given up on. (A log rotated since holds only new lines.)
	const std::string strAll = ReadText( std::string( szLoggingDir ) + "/bootstrap_log.txt" );
	const std::string strLog = strAll.size() >= cubLogStart ? strAll.substr( cubLogStart ) : strAll;
	size_t cNotStopped = 0;
	for ( size_t i = strLog.find( "] Updater thread did not stop\r\n" ); i != std::string::npos;
		  i = strLog.find( "] Updater thread did not stop\r\n", i + 1 ) )
		++cNotStopped;
	EXPECT_EQ( cNotStopped, 1u ) << strLog;
}

// A pass the cancel cannot stop (a mutex wait, a busy loop) is given up on like a hanging one, and the
// process still ends with its own status: the stuck thread neither holds up nor spoils the exit.
TEST( UpdaterShutdown, APassStuckOutsideCancellationPointsDoesNotHoldUpTheExit )
{
	CScratchDir home;
	ASSERT_TRUE( home.IsValid() );
	const char *pchSavedHome = getenv( "HOME" );
	const std::string strSavedHome = pchSavedHome ? pchSavedHome : "";
	setenv( "HOME", home.Dir().c_str(), 1 );
	int fdMutex = -1, fdSpin = -1;
	const pid_t pidMutex = ForkChild( fdMutex, []( int fd ) { RunStuckPassChild( fd, false ); } );
	const pid_t pidSpin = ForkChild( fdSpin, []( int fd ) { RunStuckPassChild( fd, true ); } );
	ASSERT_GT( pidMutex, 0 );
	ASSERT_GT( pidSpin, 0 );
	const ChildReport_t mutexWait = WaitForChild( pidMutex, fdMutex );
	const ChildReport_t spin = WaitForChild( pidSpin, fdSpin );
	if ( pchSavedHome )
		setenv( "HOME", strSavedHome.c_str(), 1 );

	for ( const ChildReport_t *pResult : { &mutexWait, &spin } )
	{
		SCOPED_TRACE( pResult == &spin ? "busy loop" : "mutex wait" );
		EXPECT_EQ( pResult->m_nStatus, k_nRelaunchExitStatus );
		double flSeconds = 0;
		int bAbandoned = 0;
		ASSERT_EQ( sscanf( pResult->m_strReport.c_str(), "%lf %d", &flSeconds, &bAbandoned ), 2 ) << pResult->m_strReport;
		EXPECT_TRUE( bAbandoned );
	}
}

} // namespace
