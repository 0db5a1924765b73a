// The client launch without a whole run: loading a test module and calling its entry, the run-frame
// callback, what a client code asks of the bootstrap main, the relaunch arguments and their file, and
// leaving root for the install directory's owner.
#include "kestrelexe/clientlaunch.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/runtime/framefunction.h"
#include "common/runtime/scheduledfunction.h"
#include "kestrelexe/processhelpers.h"
#include "kestrelexe/updaterfilelocations.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/forkedchild.h"
#include "stat.h"

namespace
{

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any lstat failure
// reads as absent.
bool BExists( const std::string &strPath )
{
	struct stat st;
	return lstat( strPath.c_str(), &st ) == 0;
}

// Standard error of this process goes to a file while the capture lives.
class CLaunchStderrCapture
{
public:
	CLaunchStderrCapture()
	{
		// Text already buffered belongs to the old stderr, so it is flushed out before descriptor
		// 2 is redirected to the file.
		fflush( stderr );
		m_fdSaved = dup( 2 );
		const int fd = open( m_Dir.Path( "stderr" ).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600 );
		dup2( fd, 2 );
		close( fd );
	}
	// The destructor body runs before the members are destroyed, so stderr is back in place before
	// the scratch directory goes. This covers a test that leaves early without asking for the
	// text.
	~CLaunchStderrCapture() { Restore(); }
	// Asking for the text ends the capture: stderr is put back first, which also flushes pending
	// output into the file, and later output goes to the original stderr.
	std::string Text()
	{
		Restore();
		return ReadText( m_Dir.Path( "stderr" ) );
	}

private:
	void Restore()
	{
		// A negative m_fdSaved means stderr was already restored, so the destructor does nothing
		// after Text() has run.
		if ( m_fdSaved < 0 )
			return;
		// The flush must come before dup2, or text still in the stdio buffer would land on the
		// restored stderr and be missing from the file.
		fflush( stderr );
		dup2( m_fdSaved, 2 );
		close( m_fdSaved );
		m_fdSaved = -1;
	}
	CScratchDir m_Dir;
	int m_fdSaved = -1;
};

// The test client module's controls and records (its globals), reached through its handle.
struct TestClient_t
{
	// Opened by BLoad and not closed by this struct; a test that wants the reference gone calls
	// dlclose itself.
	void *m_hModule = nullptr;
	int *m_pcFramesToRun = nullptr;
	int *m_pnCodeToReturn = nullptr;
	int *m_pcCalls = nullptr;
	int *m_pnArgc = nullptr;
	char ***m_pppchArgv = nullptr;
	// Address of the module's own function pointer variable, hence the double pointer: reading
	// through it gives the callback the entry stored.
	bool ( **m_ppfnRunFrame )() = nullptr;
	int *m_pcMoreWork = nullptr;

	// dlopen on an object that is already loaded gives the same instance, so the globals found
	// here are the ones a later launch of the same path reads and writes. It fails when the module
	// does not load or when one symbol is absent.
	bool BLoad()
	{
		m_hModule = dlopen( KESTREL_TESTCLIENT_MODULE, RTLD_NOW );
		if ( !m_hModule )
			return false;
		m_pcFramesToRun = static_cast< int * >( dlsym( m_hModule, "g_cTestClientFramesToRun" ) );
		m_pnCodeToReturn = static_cast< int * >( dlsym( m_hModule, "g_nTestClientCodeToReturn" ) );
		m_pcCalls = static_cast< int * >( dlsym( m_hModule, "g_cTestClientCalls" ) );
		m_pnArgc = static_cast< int * >( dlsym( m_hModule, "g_nTestClientArgc" ) );
		m_pppchArgv = static_cast< char *** >( dlsym( m_hModule, "g_ppchTestClientArgv" ) );
		m_ppfnRunFrame = reinterpret_cast< bool ( ** )() >( dlsym( m_hModule, "g_pfnTestClientRunFrame" ) );
		m_pcMoreWork = static_cast< int * >( dlsym( m_hModule, "g_cTestClientMoreWork" ) );
		return m_pcFramesToRun && m_pnCodeToReturn && m_pcCalls && m_pnArgc && m_pppchArgv && m_ppfnRunFrame && m_pcMoreWork;
	}
};

// Points the launch at a chosen module for one scope and clears the override on the way out. The
// path is kept as a member so that the pointer handed over stays valid for as long as the override
// stands.
class CClientModulePathScope
{
public:
	explicit CClientModulePathScope( const std::string &strPath ) : m_strPath( strPath ) { SetClientModulePathForTesting( m_strPath.c_str() ); }
	~CClientModulePathScope() { SetClientModulePathForTesting( nullptr ); }

private:
	std::string m_strPath;
};

// Frame functions of each type that count their runs; the low-priority one reports more work.
struct FrameCounters_t
{
	int m_cRunOnce = 0;
	int m_cUntilCompleted = 0;
	int m_cLowPri = 0;
	// The comma operator counts the run and then answers true. As this and BUntilCompleted both
	// claim more work, a false answer from the run-frame callback shows that their answers do not
	// reach it.
	bool BRunOnce( CFrameTimeLimit * ) { return ++m_cRunOnce, true; }
	bool BUntilCompleted( CFrameTimeLimit * ) { return ++m_cUntilCompleted, true; }
	bool BLowPri( CFrameTimeLimit * ) { return ++m_cLowPri, m_bLowPriMoreWork; }
	bool m_bLowPriMoreWork = true;
};

// The frame functions hold the address of m_Counters, so the counters are declared before them:
// built first, destroyed last. A test may reset the counters by assignment, since the address
// stays the same.
class CFrameCounterScope
{
public:
	CFrameCounterScope()
		: m_RunOnce( &m_Counters, &FrameCounters_t::BRunOnce, "test run once", k_EFrameTypeRunOnce ),
		  m_UntilCompleted( &m_Counters, &FrameCounters_t::BUntilCompleted, "test until completed", k_EFrameTypeRunUntilCompleted ),
		  m_LowPri( &m_Counters, &FrameCounters_t::BLowPri, "test low pri", k_EFrameTypeRunUntilCompletedLowPri )
	{
		g_FrameFunctionMgr.Register( &m_RunOnce );
		g_FrameFunctionMgr.Register( &m_UntilCompleted );
		g_FrameFunctionMgr.Register( &m_LowPri );
		// The scheduled function manager gets its turn through a frame function of its own; it is
		// registered here so that scheduled functions can fire during the frames a test runs.
		g_FrameFunctionMgr.Register( &GetScheduledFunctionMgr().GetFrameFunction() );
	}
	// The manager is global and holds pointers to these members, so they must be taken out before
	// they die.
	~CFrameCounterScope()
	{
		g_FrameFunctionMgr.Deregister( &GetScheduledFunctionMgr().GetFrameFunction() );
		g_FrameFunctionMgr.Deregister( &m_LowPri );
		g_FrameFunctionMgr.Deregister( &m_UntilCompleted );
		g_FrameFunctionMgr.Deregister( &m_RunOnce );
	}
	FrameCounters_t m_Counters;

private:
	CFrameFunction< FrameCounters_t > m_RunOnce;
	CFrameFunction< FrameCounters_t > m_UntilCompleted;
	CFrameFunction< FrameCounters_t > m_LowPri;
};

struct Alarm_t
{
	int m_cFired = 0;
	void Fire() { ++m_cFired; }
};

TEST( ClientLaunch, EntryGetsTheVectorAndTheCallbackAndTheModuleStaysLoaded )
{
	TestClient_t client;
	ASSERT_TRUE( client.BLoad() ) << dlerror();
	CClientModulePathScope path( KESTREL_TESTCLIENT_MODULE );
	CFrameCounterScope frames;
	// Not due at the clock's start: only the clock the callback sets makes it fire.
	CSTime::SetServerTimeCur( 0 );
	Alarm_t alarm;
	CScheduledFunction< Alarm_t > scheduled( &alarm, &Alarm_t::Fire );
	scheduled.Schedule( 1 );

	// The arguments are writable arrays because argv is a char **. The closing nullptr is not
	// counted, which is why argc is 2.
	char szExe[] = "/inst/linux32/duduzoziro";
	char szArg[] = "-textclient";
	char *rgpchArgv[] = { szExe, szArg, nullptr };
	*client.m_pcFramesToRun = 3;
	*client.m_pnCodeToReturn = 7;
	*client.m_pcCalls = 0;
	*client.m_pcMoreWork = 0;

	// The module's return code comes back unchanged: 7 is an arbitrary value set above, distinct
	// from the launch's own failure answer of -1.
	EXPECT_EQ( LaunchClientModule( 2, rgpchArgv ), 7 );
	EXPECT_EQ( *client.m_pcCalls, 1 );
	EXPECT_EQ( *client.m_pnArgc, 2 );
	// Compares the pointers, not the strings: the entry must receive the very same vector.
	EXPECT_EQ( *client.m_pppchArgv, rgpchArgv );
	EXPECT_EQ( *client.m_ppfnRunFrame, &BootstrapperRunFrame );
	// The low-priority counter reports more work by default, so each of the three frames answers
	// true and the module's count reaches 3.
	EXPECT_EQ( *client.m_pcMoreWork, 3 );
	EXPECT_EQ( frames.m_Counters.m_cRunOnce, 3 );
	// Three frames run, yet the alarm fires once: a single Schedule gives a single call.
	EXPECT_EQ( alarm.m_cFired, 1 );

	// The launch's own reference is never given back: the module outlives ours.
	ASSERT_EQ( dlclose( client.m_hModule ), 0 );
	// RTLD_NOLOAD gives a handle only if the module is already in memory and loads nothing itself.
	// Success still adds a reference, which the dlclose below gives back.
	void *hStillLoaded = dlopen( KESTREL_TESTCLIENT_MODULE, RTLD_NOW | RTLD_NOLOAD );
	EXPECT_NE( hStillLoaded, nullptr );
	if ( hStillLoaded )
		dlclose( hStillLoaded );
}

TEST( ClientLaunch, ModuleThatDoesNotLoadOrHasNoEntryFails )
{
	CScratchDir dir;
	const std::string strMissing = dir.Path( "kestrelconsole.so" );
	const std::string strNotELF = dir.Path( "notelf.so" );
	std::ofstream( strNotELF ) << "this is not a shared object\n";
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strPath;
		std::string m_strStderrLine; // empty: no line at all
	};
	// The missing file's line is matched in full. For the text file only the start is matched,
	// leaving the loader's own wording after the path open. A module that loads but lacks the
	// entry returns -1 without a load message.
	const Case_t rgCases[] = {
		{ "missing", strMissing,
			"Failed to load kestrelconsole.so - dlerror(): " + strMissing + ": cannot open shared object file: No such file or directory\n" },
		{ "not a shared object", strNotELF, "Failed to load kestrelconsole.so - dlerror(): " + strNotELF + ": " },
		{ "no entry", KESTREL_TESTCLIENT_NOENTRY_MODULE, "" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CClientModulePathScope path( c.m_strPath );
		// A new capture for each case keeps one case's message from satisfying the next.
		CLaunchStderrCapture capture;
		char szExe[] = "duduzoziro";
		char *rgpchArgv[] = { szExe, nullptr };
		EXPECT_EQ( LaunchClientModule( 1, rgpchArgv ), -1 );
		const std::string strStderr = capture.Text();
		if ( c.m_strStderrLine.empty() )
			EXPECT_EQ( strStderr.find( "Failed to load" ), std::string::npos ) << strStderr;
		else
		{
			EXPECT_NE( strStderr.find( c.m_strStderrLine ), std::string::npos ) << strStderr;
			// dlerror forgets its message once it has been read, so a second call gives null. This
			// check catches a message built from such a second call.
			EXPECT_EQ( strStderr.find( "(null)" ), std::string::npos ) << strStderr;
		}
	}
}

TEST( ClientLaunch, RunFrameRunsEachFrameTypeOnceAndAnswersTheLowPriorityWork )
{
	CFrameCounterScope frames;
	// The counters reset in each round, and both rounds expect one run of each type. Only the
	// low-priority answer differs, and the callback must return exactly that.
	for ( const bool bLowPriMoreWork : { true, false } )
	{
		frames.m_Counters = FrameCounters_t();
		frames.m_Counters.m_bLowPriMoreWork = bLowPriMoreWork;
		// Unlike the main loop, more work never makes the callback run a type again.
		EXPECT_EQ( BootstrapperRunFrame(), bLowPriMoreWork );
		EXPECT_EQ( frames.m_Counters.m_cRunOnce, 1 );
		EXPECT_EQ( frames.m_Counters.m_cUntilCompleted, 1 );
		EXPECT_EQ( frames.m_Counters.m_cLowPri, 1 );
	}
}

// A clock the test moves by hand, so that the wait before a child is reaped takes no real time.
double s_flZombieClock = 1000.0;
double ZombieClock()
{
	return s_flZombieClock;
}

TEST( ClientLaunch, RunFrameReapsAChildLeftUncollected )
{
	SetZombieClockForTesting( ZombieClock );
	// The child leaves through _exit, so it runs no exit handlers and does not flush stdio buffers
	// copied from the parent.
	const pid_t pid = fork();
	if ( pid == 0 )
		_exit( 0 );
	ASSERT_GT( pid, 0 );
	// Wait until it has ended, leaving it uncollected.
	siginfo_t info = {};
	// WNOWAIT reports the end of the child but leaves it waitable, so it remains a zombie for the
	// callback to find.
	ASSERT_EQ( waitid( P_PID, id_t( pid ), &info, WEXITED | WNOWAIT ), 0 );

	// The first frame, at clock 1000, sees the zombie and leaves it alone. With the clock at 1011,
	// the second frame collects it.
	BootstrapperRunFrame();
	EXPECT_TRUE( IsZombieProcess( uint32_t( pid ) ) );
	s_flZombieClock += 11.0;
	BootstrapperRunFrame();
	EXPECT_FALSE( IsZombieProcess( uint32_t( pid ) ) );
	// waitpid answers -1 because the child is no longer there to collect; 0 would mean it was
	// still running.
	EXPECT_EQ( waitpid( pid, nullptr, WNOHANG ), -1 );
	SetZombieClockForTesting( nullptr );
}

std::vector< std::string > Strings( const CUtlVector< CUtlString > &vec )
{
	std::vector< std::string > vecOut;
	for ( const CUtlString &str : vec )
		vecOut.push_back( str.Get() );
	return vecOut;
}

TEST( ClientLaunch, RelaunchArgumentsKeepOnlyTheKeepList )
{
	typedef std::vector< std::string > Args_t;
	struct Case_t
	{
		int m_nCode;
		Args_t m_vecArgs; // after the executable
		bool m_bRewritten;
		Args_t m_vecExpected;
	};
	const Args_t vecMixed = { "-textclient", "-foo", "bar", "-language", "german" };
	// In the mixed list, -foo is not on the keep list and goes, and bar goes too since no kept
	// switch claims it. german stays as the value of -language. Code -4 then adds -verifyfiles at
	// the end, while -3 and -5 add nothing.
	const Case_t rgCases[] = {
		{ -4, vecMixed, true, { "-textclient", "-language", "german", "-verifyfiles" } },
		{ -3, vecMixed, true, { "-textclient", "-language", "german" } },
		{ -5, vecMixed, true, { "-textclient", "-language", "german" } },
		{ -2, vecMixed, false, {} },
		{ -1, vecMixed, false, {} },
		{ 0, vecMixed, false, {} },
		{ -6, vecMixed, false, {} },
		// Names compare caselessly and whole; the text is kept as given.
		{ -3, { "-TextClient", "-devx", "-dev", "-language=german", "-Cef-Disable-Seccomp-Sandbox" }, true,
			{ "-TextClient", "-dev", "-Cef-Disable-Seccomp-Sandbox" } },
		// Only a switch that takes a value keeps the next element, whatever it is.
		{ -3, { "-dev", "value", "-clientbeta", "-foo", "-singleapp", "-language", "fr", "-arch" }, true,
			{ "-dev", "-clientbeta", "-foo", "-singleapp", "-language", "fr", "-arch" } },
		{ -4, {}, true, { "-verifyfiles" } },
		{ -3, { "-exitkestrel", "-alwaysrelaunch", "-verifyfiles" }, true, {} },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( ::testing::Message() << "code " << c.m_nCode << ", first " << ( c.m_vecArgs.empty() ? "" : c.m_vecArgs[ 0 ] ) );
		// The executable is never part of the answer, whatever it is called.
		std::vector< const char * > vecArgv = { "-dev" };
		for ( const std::string &str : c.m_vecArgs )
			vecArgv.push_back( str.c_str() );
		vecArgv.push_back( nullptr );
		CUtlVector< CUtlString > vecNext;
		// A marker element: it must survive when the code asks for no rewrite, and must be gone
		// after a rewrite, which shows that the output is replaced and not appended to.
		vecNext.Append( CUtlString( "untouched" ) );
		// The count passed leaves out the closing nullptr but includes the executable.
		EXPECT_EQ( BBuildRelaunchArguments( c.m_nCode, int( vecArgv.size() ) - 1, vecArgv.data(), vecNext ), c.m_bRewritten );
		EXPECT_EQ( Strings( vecNext ), c.m_bRewritten ? c.m_vecExpected : Args_t{ "untouched" } );
	}
}

TEST( ClientLaunch, RelaunchArgumentsFileHoldsEachArgumentNulTerminated )
{
	CScratchDir dir;
	const std::string strPath = dir.Path( "args" );
	const std::string strVictim = dir.Path( "victim" );
	std::ofstream( strVictim ) << "keep me";
	// The target path starts as a link to another file. Writing must replace the link with a
	// regular file and leave the linked file's text as it was.
	ASSERT_EQ( symlink( strVictim.c_str(), strPath.c_str() ), 0 );

	CUtlVector< CUtlString > vecArgs;
	for ( const char *pch : { "-language", "two words", "", "line\nbreak", "$HOME *" } )
		vecArgs.Append( CUtlString( pch ) );
	ASSERT_TRUE( BWriteRelaunchArguments( strPath.c_str(), vecArgs ) );
	// The two zero bytes in a row are the empty argument. The length drops the terminator the
	// language adds to the literal but keeps the written one that ends the last argument.
	const char rgchExpected[] = "-language\0two words\0\0line\nbreak\0$HOME *\0";
	EXPECT_EQ( ReadText( strPath ), std::string( rgchExpected, sizeof( rgchExpected ) - 1 ) );
	struct stat st;
	ASSERT_EQ( lstat( strPath.c_str(), &st ), 0 );
	EXPECT_TRUE( S_ISREG( st.st_mode ) );
	// The mask takes in the setuid, setgid and sticky bits as well, so the mode must be exactly
	// owner read and write.
	EXPECT_EQ( st.st_mode & 07777, 0600u );
	EXPECT_EQ( ReadText( strVictim ), "keep me" );

	CUtlVector< CUtlString > vecNone;
	// Writing an empty list over the existing file succeeds and leaves it empty, so no old
	// arguments linger.
	ASSERT_TRUE( BWriteRelaunchArguments( strPath.c_str(), vecNone ) );
	EXPECT_EQ( ReadText( strPath ), "" );
	EXPECT_FALSE( BWriteRelaunchArguments( dir.Path( "missing/args" ).c_str(), vecArgs ) );
}

TEST( ClientLaunch, ClientCodeDecidesRelaunchMarkerAndArgumentsFile )
{
	struct Case_t
	{
		int m_nCode;
		bool m_bRelaunch;
		bool m_bForceUpdate;
		bool m_bArgsFile;
		std::vector< std::string > m_vecArgs; // what the file holds
	};
	// Code -2 relaunches without an arguments file, -3 to -5 relaunch with one, and only -5 also
	// leaves the .forceupdate marker. The other codes listed, -6 and the positive ones among them,
	// end the run and write nothing.
	const Case_t rgCases[] = {
		{ 0, false, false, false, {} },
		{ 7, false, false, false, {} },
		{ 42, false, false, false, {} },
		{ -1, false, false, false, {} },
		{ -2, true, false, false, {} },
		{ -3, true, false, true, { "-textclient" } },
		{ -4, true, false, true, { "-textclient", "-verifyfiles" } },
		{ -5, true, true, true, { "-textclient" } },
		{ -6, false, false, false, {} },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_nCode );
		CScratchDir dir;
		const std::string strArgsFile = dir.Path( "relaunchargs" );
		CScopedEnv env( k_szRelaunchArgsFileVariable, strArgsFile.c_str() );
		char szExe[] = "/inst/linux32/duduzoziro", szText[] = "-textclient", szFoo[] = "-foo";
		char *rgpchArgv[] = { szExe, szText, szFoo, nullptr };
		EXPECT_EQ( HandleClientExitCode( c.m_nCode, 3, rgpchArgv, dir.Dir().c_str() ), c.m_bRelaunch );
		EXPECT_EQ( BExists( dir.Path( ".forceupdate" ) ), c.m_bForceUpdate );
		EXPECT_EQ( BExists( strArgsFile ), c.m_bArgsFile );
		std::string strExpected;
		// The zero byte is built as a one-character string, because appending the literal "\0"
		// would add nothing.
		for ( const std::string &strArg : c.m_vecArgs )
			strExpected += strArg + std::string( 1, '\0' );
		EXPECT_EQ( ReadText( strArgsFile ), strExpected );
	}

	// Run without the wrapper script, nobody would read the file: nothing is written.
	CScratchDir dir;
	CScopedEnv env( k_szRelaunchArgsFileVariable, nullptr );
	char szExe[] = "duduzoziro", szText[] = "-textclient";
	char *rgpchArgv[] = { szExe, szText, nullptr };
	EXPECT_TRUE( HandleClientExitCode( -4, 2, rgpchArgv, dir.Dir().c_str() ) );
	// An empty directory also rules out a .forceupdate marker. The relaunch itself is still asked
	// for, only without the file.
	EXPECT_EQ( CountEntries( dir.Dir() ), 0 );
}

// Looks at the supplementary groups. A getgroups failure, including more than 256 groups, gives a
// negative count: the loop is skipped and the answer is true, so an unknown list counts as holding
// root's group.
bool BAnyRootGroup()
{
	gid_t rgGroups[ 256 ];
	const int cGroups = getgroups( 256, rgGroups );
	for ( int i = 0; i < cGroups; ++i )
	{
		if ( rgGroups[ i ] == 0 )
			return true;
	}
	return cGroups < 0;
}

TEST( ClientLaunch, RootLeavesRootForGoodForANonRootInstallOwner )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	const passwd *pNobody = getpwnam( "nobody" );
	ASSERT_NE( pNobody, nullptr );
	// The ids are copied out at once because getpwnam may return static storage that the getpwuid
	// call below can overwrite.
	const uid_t uidNobody = pNobody->pw_uid;
	const gid_t gidNobody = pNobody->pw_gid;
	// An owner without an account: only the directory's group, which must not be root's.
	const uid_t uidNoAccount = 54321;
	ASSERT_EQ( getpwuid( uidNoAccount ), nullptr );

	struct Case_t
	{
		const char *m_pchName;
		bool m_bDirExists;
		uid_t m_uidOwner;
		gid_t m_gidOwner;
		bool m_bDropped;   // DropPrivilegesToInstallDirOwner's answer
		uid_t m_uidAfter;  // every user id afterwards
		gid_t m_gidAfter;  // every group id afterwards
	};
	// In the first case the directory's group is 0 but the process ends in nobody's own group, so
	// the account's group wins over the directory's. In the third case the user id does change,
	// but the group stays 0 and the answer is false.
	const Case_t rgCases[] = {
		{ "owner with an account", true, uidNobody, 0, true, uidNobody, gidNobody },
		{ "owner without an account", true, uidNoAccount, uidNoAccount, true, uidNoAccount, uidNoAccount },
		{ "owner without an account, root's group", true, uidNoAccount, 0, false, uidNoAccount, 0 },
		{ "root-owned install keeps root", true, 0, 0, true, 0, 0 },
		{ "unreadable install keeps root but fails", false, 0, 0, false, 0, 0 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CScratchDir dir;
		const std::string strInstall = dir.Path( "inst" );
		if ( c.m_bDirExists )
		{
			ASSERT_EQ( mkdir( strInstall.c_str(), 0755 ), 0 );
			ASSERT_EQ( chown( strInstall.c_str(), c.m_uidOwner, c.m_gidOwner ), 0 );
		}
		// Dropping root cannot be undone, so each case runs in a child process and the parent
		// stays root for the next one. The child reports through its return value.
		const bool bChild = BRunInChild( [ & ] {
			CUpdaterPackageDir packageDir;
			packageDir.SetDirectories( strInstall.c_str(), dir.Path( "user" ).c_str() );
			if ( packageDir.DropPrivilegesToInstallDirOwner() != c.m_bDropped )
				return false;
			// Real, effective and saved ids, in that order; all three must match, since a root id
			// left in one of them could be used to regain root.
			uid_t rguid[ 3 ];
			gid_t rggid[ 3 ];
			if ( getresuid( &rguid[ 0 ], &rguid[ 1 ], &rguid[ 2 ] ) != 0 || getresgid( &rggid[ 0 ], &rggid[ 1 ], &rggid[ 2 ] ) != 0 )
				return false;
			for ( int i = 0; i < 3; ++i )
			{
				if ( rguid[ i ] != c.m_uidAfter || rggid[ i ] != c.m_gidAfter )
					return false;
			}
			// The launch gate agrees with the drop, and a dropped process cannot take root back.
			if ( BPrivilegesFitInstallDirOwner( strInstall.c_str() ) != c.m_bDropped )
				return false;
			if ( c.m_uidAfter != 0 && ( setuid( 0 ) == 0 || seteuid( 0 ) == 0 ) )
				return false;
			// Supplementary groups are checked only where both expected ids are non-root; the
			// cases that keep user or group 0 are exempt.
			return c.m_uidAfter == 0 || c.m_gidAfter == 0 || !BAnyRootGroup();
		} );
		EXPECT_TRUE( bChild );
	}
}

TEST( ClientLaunch, LaunchGateRefusesRootIdsForAnotherOwnersInstall )
{
	CScratchDir dir;
	const std::string strInstall = dir.Path( "inst" );
	ASSERT_EQ( mkdir( strInstall.c_str(), 0755 ), 0 );
	if ( geteuid() != 0 )
	{
		// An ordinary user holds no root id: any install will do.
		EXPECT_EQ( BPrivilegesFitInstallDirOwner( strInstall.c_str() ), !BAnyRootGroup() );
		return;
	}
	// The directory was just made by root, so owner and process match. After the chown below, the
	// same process no longer fits.
	EXPECT_TRUE( BPrivilegesFitInstallDirOwner( strInstall.c_str() ) );
	const passwd *pNobody = getpwnam( "nobody" );
	ASSERT_NE( pNobody, nullptr );
	ASSERT_EQ( chown( strInstall.c_str(), pNobody->pw_uid, pNobody->pw_gid ), 0 );
	EXPECT_FALSE( BPrivilegesFitInstallDirOwner( strInstall.c_str() ) );
	EXPECT_FALSE( BPrivilegesFitInstallDirOwner( dir.Path( "missing" ).c_str() ) );
	// Only the effective id changed, as a bare seteuid would leave it: the saved root id still counts.
	EXPECT_TRUE( BRunInChild( [ & ] {
		// Done in a child so that the parent keeps its effective root id. The child's real and
		// saved ids stay 0, which is enough for the gate to refuse.
		return seteuid( pNobody->pw_uid ) == 0 && !BPrivilegesFitInstallDirOwner( strInstall.c_str() );
	} ) );
}

} // namespace
