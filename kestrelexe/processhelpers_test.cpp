/*
 * Checks the zombie table, the name and os-release readers and the exec roads, mostly against real
 * child processes. The table tests run on a fake clock, so ten seconds pass by assignment, and a
 * child's state is judged by what waitpid still finds. Calls meant to replace or end the process
 * run in a forked child; the re-execution tests send its output to files in a scratch directory,
 * and the parent then compares the exit status and those files. Statuses 77 and 99 mark a call
 * that came back.
 */
#include "kestrelexe/processhelpers.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelexe/testupdater/updatertestscope.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// Descriptor 2 of this process sent to a file while the capture lives.
class CStderrCapture
{
public:
	CStderrCapture()
	{
		m_strPath = m_Dir.Path( "stderr.txt" );
		// Text buffered before the capture belongs to the old target, so it is flushed before
		// descriptor 2 changes.
		fflush( stderr );
		// Keeps the original target open under another number, so that Stop can put it back.
		m_fdSaved = dup( 2 );
		const int fd = open( m_strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600 );
		dup2( fd, 2 );
		close( fd );
	}
	~CStderrCapture() { Stop(); }
	CStderrCapture( const CStderrCapture & ) = delete;
	CStderrCapture &operator=( const CStderrCapture & ) = delete;

	// Restores descriptor 2 on the first call and merely reads the file again on later ones, so a
	// test may call it and the destructor can still follow.
	std::string Stop()
	{
		if ( m_fdSaved >= 0 )
		{
			fflush( stderr );
			dup2( m_fdSaved, 2 );
			close( m_fdSaved );
			m_fdSaved = -1;
		}
		return ReadText( m_strPath );
	}

private:
	CScratchDir m_Dir;
	std::string m_strPath;
	// -1 once the original target is restored.
	int m_fdSaved = -1;
};

// A child that names itself and ends at once; returns once it has ended, without collecting it.
pid_t StartEndedChild( const char *pchName )
{
	// The child leaves through _exit, so it runs none of the test program's exit handlers. Its
	// status 3 lets a test recognise that the owner received the real one.
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		prctl( PR_SET_NAME, pchName, 0, 0, 0 );
		_exit( 3 );
	}
	siginfo_t info;
	// Blocks until the child has ended, so a test needs no sleep. WNOWAIT leaves it uncollected,
	// which is the state under test.
	waitid( P_PID, id_t( pid ), &info, WEXITED | WNOWAIT );
	return pid;
}

// True once the child has been collected (by anyone).
bool BCollected( pid_t pid )
{
	// waitpid gives 0 for a running child and the pid for an ended one, and fails with ECHILD when
	// there is nothing left to collect. An ended child is collected by this very look, so a second
	// call would answer true.
	return waitpid( pid, nullptr, WNOHANG ) < 0 && errno == ECHILD;
}

double s_flFakeNow = 0.0;
double FakeNow()
{
	return s_flFakeNow;
}

// Gives each test an empty table and a clock that stands at 100.0 until the test moves it.
class CZombieTableTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Nothing of an earlier test may linger as a child of ours.
		while ( waitpid( -1, nullptr, WNOHANG ) > 0 )
		{
		}
		// The clock is a plain function pointer, so its time lives in a variable at file level
		// that the tests assign.
		SetZombieClockForTesting( FakeNow );
		s_flFakeNow = 100.0;
	}
	void TearDown() override
	{
		SetZombieClockForTesting( nullptr );
		// The directory is kept by pointer, and a test may have passed one from its own scratch
		// directory, so it must not stay set for the next test.
		SetProcDirForTesting( nullptr );
		m_table.RemoveAll();
	}

	ChildProcessTable_t m_table;
};

TEST_F( CZombieTableTest, NoChildrenReportsNothing )
{
	CSpewCapture spew;
	CheckForZombies( m_table );
	EXPECT_EQ( m_table.Count(), 0 );
	EXPECT_TRUE( spew.Spews( SPEW_ASSERT ).empty() );
	// Our own process is not its own child, so waitid fails with ECHILD. That must answer false
	// without an assertion.
	EXPECT_FALSE( IsZombieProcess( uint32_t( getpid() ) ) );
	EXPECT_TRUE( spew.Spews( SPEW_ASSERT ).empty() );
}

TEST_F( CZombieTableTest, ChildCollectedByItsOwnerIsNeverReaped )
{
	const pid_t pid = StartEndedChild( "kowned" );
	EXPECT_TRUE( IsZombieProcess( uint32_t( pid ) ) );

	CStderrCapture capture;
	CheckForZombies( m_table );
	ASSERT_EQ( m_table.Count(), 1 );
	EXPECT_EQ( m_table.Key( m_table.FirstInOrder() ), uint32_t( pid ) );
	EXPECT_DOUBLE_EQ( m_table.Element( m_table.FirstInOrder() ), 100.0 );

	int nStatus = 0;
	// Succeeds only if the looks before it left the child uncollected.
	ASSERT_EQ( waitpid( pid, &nStatus, 0 ), pid );
	EXPECT_EQ( WEXITSTATUS( nStatus ), 3 ) << "the owner must get the child's own status";
	// Five seconds is below the limit, so the entry can leave only because the child is no longer
	// there to collect.
	s_flFakeNow = 105.0;
	CheckForZombies( m_table );
	EXPECT_EQ( m_table.Count(), 0 );
	EXPECT_EQ( capture.Stop().find( "reaping" ), std::string::npos );
}

TEST_F( CZombieTableTest, UncollectedChildIsReapedOnlyAfterMoreThanTenSeconds )
{
	const pid_t pid = StartEndedChild( "kzombie" );
	CStderrCapture capture;
	CheckForZombies( m_table );
	ASSERT_EQ( m_table.Count(), 1 );

	// 110.0 and 110.25 have exact binary values, so the comparison with 100.0 + 10.0 is free of
	// rounding.
	s_flFakeNow = 110.0;
	CheckForZombies( m_table );
	EXPECT_EQ( m_table.Count(), 1 ) << "exactly 10 s is not yet more than 10 s";
	EXPECT_TRUE( IsZombieProcess( uint32_t( pid ) ) );

	s_flFakeNow = 110.25;
	CheckForZombies( m_table );
	EXPECT_EQ( m_table.Count(), 0 ) << "reaped and removed in the same frame";
	EXPECT_TRUE( BCollected( pid ) );
	EXPECT_EQ( capture.Stop(), "reaping pid: " + std::to_string( pid ) + " -- kzombie\n" );
}

// The first child is noted at 100 and reaped at 111. The table is not empty when that call begins,
// so the second is noted at 112 and, with its own ten seconds, reaped at 122.5.
TEST_F( CZombieTableTest, SecondZombieIsNoticedOnlyAfterTheFirstLeaves )
{
	// Without a comm file the reaping lines name "unknown".
	CScratchDir emptyProc;
	SetProcDirForTesting( emptyProc.Dir().c_str() );
	const pid_t pidA = StartEndedChild( "kfirst" );
	const pid_t pidB = StartEndedChild( "ksecond" );

	CStderrCapture capture;
	CheckForZombies( m_table );
	ASSERT_EQ( m_table.Count(), 1 );
	const uint32_t pidTracked = m_table.Key( m_table.FirstInOrder() );
	// Both children have ended and the look asks for any of them, so the test accepts either and
	// works out the other.
	ASSERT_TRUE( pidTracked == uint32_t( pidA ) || pidTracked == uint32_t( pidB ) );
	const uint32_t pidOther = pidTracked == uint32_t( pidA ) ? uint32_t( pidB ) : uint32_t( pidA );

	s_flFakeNow = 105.0;
	CheckForZombies( m_table );
	ASSERT_EQ( m_table.Count(), 1 );
	EXPECT_EQ( m_table.Key( m_table.FirstInOrder() ), pidTracked );

	s_flFakeNow = 111.0;
	CheckForZombies( m_table );
	EXPECT_EQ( m_table.Count(), 0 ) << "the second one waits for the next frame";
	// The second child has by now been dead for the same time as the first, but its wait is
	// counted from when it is noted.
	EXPECT_TRUE( IsZombieProcess( pidOther ) );

	s_flFakeNow = 112.0;
	CheckForZombies( m_table );
	ASSERT_EQ( m_table.Count(), 1 );
	EXPECT_EQ( m_table.Key( m_table.FirstInOrder() ), pidOther );
	EXPECT_DOUBLE_EQ( m_table.Element( m_table.FirstInOrder() ), 112.0 );

	s_flFakeNow = 122.5;
	CheckForZombies( m_table );
	EXPECT_EQ( m_table.Count(), 0 );
	EXPECT_TRUE( BCollected( pidA ) );
	EXPECT_TRUE( BCollected( pidB ) );
	EXPECT_EQ( capture.Stop(), "reaping pid: " + std::to_string( pidTracked ) + " -- unknown\nreaping pid: " + std::to_string( pidOther ) +
								   " -- unknown\n" );
}

// The child blocks in read until the parent closes the write end, so it is certain to be running
// during the checks.
TEST_F( CZombieTableTest, RunningChildIsNotAZombie )
{
	int rgfd[ 2 ];
	ASSERT_EQ( pipe( rgfd ), 0 );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		char ch;
		// The child must drop its own copy of the write end, or its read would never see the end
		// of the pipe.
		close( rgfd[ 1 ] );
		_exit( read( rgfd[ 0 ], &ch, 1 ) == 0 ? 0 : 1 );
	}
	close( rgfd[ 0 ] );
	EXPECT_FALSE( IsZombieProcess( uint32_t( pid ) ) );
	CheckForZombies( m_table );
	EXPECT_EQ( m_table.Count(), 0 );
	close( rgfd[ 1 ] );
	int nStatus = -1;
	ASSERT_EQ( waitpid( pid, &nStatus, 0 ), pid );
	// Status 0 shows that the child ended because the pipe closed and not for another reason.
	EXPECT_EQ( nStatus, 0 );
}

// Uses our own pid, for which waitid fails with ECHILD. IsZombieProcess passes over that error in
// silence, while ReapProcess reports it.
TEST_F( CZombieTableTest, ReapingWhatIsNotOurChildAssertsAndGoesOn )
{
	CSpewCapture spew;
	CStderrCapture capture;
	ReapProcess( m_table, uint32_t( getpid() ) );
	const std::string strErr = capture.Stop();
	// Compared only up to the name, which depends on what the test program is called.
	EXPECT_EQ( strErr.rfind( "reaping pid: " + std::to_string( getpid() ) + " -- ", 0 ), 0u );
	const std::vector< std::string > vecAsserts = spew.Spews( SPEW_ASSERT );
	ASSERT_EQ( vecAsserts.size(), 1u );
	EXPECT_NE( vecAsserts[ 0 ].find( "ReapProcess: waitid failed: '" ), std::string::npos ) << vecAsserts[ 0 ];
	EXPECT_NE( vecAsserts[ 0 ].find( "Possibly leaking a zombie." ), std::string::npos ) << vecAsserts[ 0 ];
}

// Three cases by pid: 41 has a name, 42 an empty file and 43 no file. An empty file gives an empty
// name, a missing one "unknown".
TEST( ProcessHelpers, GetProcessName )
{
	CScratchDir proc;
	mkdir( proc.Path( "41" ).c_str(), 0700 );
	WriteWholeFile( proc.Path( "41/comm" ), "kestrel-helper\n" );
	mkdir( proc.Path( "42" ).c_str(), 0700 );
	WriteWholeFile( proc.Path( "42/comm" ), "" );

	SetProcDirForTesting( proc.Dir().c_str() );
	EXPECT_EQ( std::string( GetProcessName( 41 ).Get() ), "kestrel-helper" );
	EXPECT_EQ( std::string( GetProcessName( 42 ).Get() ), "" );
	EXPECT_EQ( std::string( GetProcessName( 43 ).Get() ), "unknown" );
	SetProcDirForTesting( nullptr );

	// The same reading against the real /proc, with the line end taken off here by hand.
	std::string strOwn = ReadText( "/proc/self/comm" );
	ASSERT_FALSE( strOwn.empty() );
	strOwn.pop_back();
	EXPECT_EQ( std::string( GetProcessName( uint32_t( getpid() ) ).Get() ), strOwn );
}

TEST( ProcessHelpers, OsReleaseID )
{
	struct Case
	{
		const char *pszText;
		const char *pszID;
		bool bRuntime;
	};
	// Beside the plain form, the rows cover both kinds of quotes, a text without a final line end,
	// a carriage return, keys that merely contain ID, quotes that do not match and so stay in the
	// value, and a longer id that only begins with the runtime's name.
	const Case cases[] = {
		{ "NAME=\"KestrelRT\"\nID=kestrelrt\nVERSION_ID=1\n", "kestrelrt", true },
		{ "ID=\"kestrelrt\"\n", "kestrelrt", true },
		{ "ID='kestrelrt'", "kestrelrt", true },
		{ "ID=kestrelrt\r\n", "kestrelrt", true },
		{ "ID_LIKE=kestrelrt\nVERSION_ID=\"12\"\nID=debian\n", "debian", false },
		{ "ID=\"kestrelrt'\n", "\"kestrelrt'", false },
		{ "ID=kestrelrt-beta\n", "kestrelrt-beta", false },
		{ "ID=\"\"\n", "", false },
		{ "NAME=x\n", "", false },
		{ "", "", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( std::string( ParseOsReleaseID( c.pszText ).Get() ), c.pszID );
		EXPECT_EQ( BOsReleaseIsKestrelRuntime( c.pszText ), c.bRuntime );
	}
}

// The script ends with 7 only if the set value arrived and the inherited marker did not; 1 means
// that a check failed, 99 that the exec came back.
TEST( ProcessHelpers, ExecVPENoReturnRunsThroughPathWithTheManagedEnvironment )
{
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		// Set after the fork, so that the test program's own environment stays as it was.
		setenv( "_KESTREL_SETENV_MANAGER", "1", 1 );
		CChildEnvironmentBuilder environment;
		environment.SetVar( "KESTREL_PH_VALUE", "from-manager" );
		// A name without a slash, so the exec has to search PATH for it.
		char szSh[] = "sh";
		char szC[] = "-c";
		// ${NAME+x} gives x even for a variable set to an empty text, so the test passes only when
		// the marker is absent.
		char szScript[] = "test \"$KESTREL_PH_VALUE\" = from-manager && test -z \"${_KESTREL_SETENV_MANAGER+x}\" && exit 7; exit 1";
		char *const rgpArgs[] = { szSh, szC, szScript, nullptr };
		ExecVPENoReturn( rgpArgs, environment );
		_exit( 99 );
	}
	int nStatus = 0;
	ASSERT_EQ( waitpid( pid, &nStatus, 0 ), pid );
	ASSERT_TRUE( WIFEXITED( nStatus ) );
	EXPECT_EQ( WEXITSTATUS( nStatus ), 7 );
}

// Runs in the test process itself, which survives because the exec fails. Error 2 is ENOENT on
// Linux.
TEST( ProcessHelpers, ExecVPENoReturnReportsAFailedExec )
{
	CStderrCapture capture;
	char szMissing[] = "/nonexistent/kestrel-ph-missing";
	char *const rgpArgs[] = { szMissing, nullptr };
	ExecVPENoReturn( rgpArgs, CChildEnvironmentBuilder() );
	EXPECT_EQ( capture.Stop(), "ExecVPENoReturn: exec failed: 2\n" );
}

struct ReexecCase
{
	const char *pszName;
	const char *pszOsRelease; // null: no os-release file
	int nCode;
	int nLauncherExit; // -1: no launcher
	// The argument vector handed over as our own, program first. The cases use a shell with a
	// distinct exit status, so that status shows whether this program was run again.
	std::vector< std::string > vecOwnArgs;
	int nExpectedStatus;
	// Null leaves standard output unchecked.
	const char *pszExpectedFirstLine;
	const char *pszExpectedStderr;
};

// The launcher records its arguments and environment and ends with KPH_LAUNCHER_EXIT.
constexpr const char k_szLauncher[] = "#!/bin/sh\n"
									  "printf '%s\\n' \"$*\" \"$KESTREL_KESTRELRT_RECURSION_GUARD\" \"$SDL_VIDEODRIVER\" \"$SDL_VIDEO_DRIVER\" > \"$KPH_LAUNCHER_OUT\"\n"
									  "exit \"$KPH_LAUNCHER_EXIT\"\n";

// Runs ReexecKestrelLinux in a child with its output in files; the child's exit status, or 77 when
// the call returned.
int RunReexecInChild( const CScratchDir &dir, const ReexecCase &c )
{
	const std::string strOut = dir.Path( "stdout.txt" );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		const int fd = open( strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600 );
		dup2( fd, 1 );
		close( fd );
		const int fdErr = open( dir.Path( "stderr.txt" ).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600 );
		dup2( fdErr, 2 );
		close( fdErr );
		setenv( "KPH_LAUNCHER_OUT", dir.Path( "launcher.txt" ).c_str(), 1 );
		setenv( "KPH_LAUNCHER_EXIT", std::to_string( c.nLauncherExit ).c_str(), 1 );
		setenv( "SDL_VIDEODRIVER", "wayland", 1 );
		setenv( "SDL_VIDEO_DRIVER", "", 1 );
		std::vector< char * > vecArgv;
		// A copy that can be written to, because argv takes char pointers. vecArgs must not change
		// after the loop, since vecArgv points into its strings.
		std::vector< std::string > vecArgs = c.vecOwnArgs;
		for ( std::string &strArg : vecArgs )
			vecArgv.push_back( strArg.data() );
		vecArgv.push_back( nullptr );
		// A path with no file behind it stands for a missing os-release; passing null would read
		// the machine's own.
		const std::string strOsRelease = c.pszOsRelease ? dir.Path( "os-release" ) : dir.Path( "no-such-os-release" );
		SetReexecPathsForTesting( strOsRelease.c_str(), dir.Dir().c_str() );
		ReexecKestrelLinux( c.nCode, int( vecArgs.size() ), vecArgv.data() );
		// Standard output goes to a file and is therefore buffered, and _exit does not flush it.
		fflush( stdout );
		_exit( 77 );
	}
	int nStatus = 0;
	// A child killed by a signal gives -1, which matches no expected status.
	if ( waitpid( pid, &nStatus, 0 ) != pid || !WIFEXITED( nStatus ) )
		return -1;
	return WEXITSTATUS( nStatus );
}
} // namespace

TEST( ProcessHelpers, ReexecKestrelLinux )
{
	// Only the set, non-empty driver variable is extended.
	static const char k_szDriverWarning[] = "WARNING: SDL_VIDEODRIVER='wayland' does not allow fallback. Appending 'x11,windows'\n";
	// In the second case the launcher ends with 42, so our own arguments are executed and their 9
	// comes back. In the third the launcher is missing: the forked child fails with error 2 and
	// ends with -1, seen as 255. The last two run outside the container: a working program gives
	// its 11, a missing one lets the call return, hence 77.
	const ReexecCase cases[] = {
		{ "launcher status is ours", nullptr, 67, 5, { "/bin/sh", "-c", "exit 9" }, 5,
		  "ReexecKestrelLinux: received re-exec request with code: 67 kestrelrt: 0", k_szDriverWarning },
		{ "launcher asks for a restart on the host", nullptr, 67, 42, { "/bin/sh", "-c", "exit 9" }, 9, nullptr, k_szDriverWarning },
		{ "a launcher that cannot start ends us with 255", nullptr, 67, -1, { "/bin/sh", "-c", "exit 9" }, 255, nullptr,
		  "WARNING: SDL_VIDEODRIVER='wayland' does not allow fallback. Appending 'x11,windows'\n"
		  "ExecVPENoReturn: exec failed: 2\nForkAndRunProcess: child exec failed: 2\n" },
		{ "inside the runtime any other code asks the host", "ID=\"kestrelrt\"\n", 3, 0, { "/bin/sh", "-c", "exit 9" }, 42,
		  "ReexecKestrelLinux: received re-exec request with code: 3 kestrelrt: 1", "" },
		{ "outside it any other code runs us again", "ID=debian\n", 3, 0, { "/bin/sh", "-c", "exit 11" }, 11, nullptr, "" },
		{ "a failed exec answers false", "ID=debian\n", 3, 0, { "/nonexistent/duduzoziro" }, 77, nullptr, "ExecVPENoReturn: exec failed: 2\n" },
	};
	for ( const ReexecCase &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScratchDir dir;
		if ( c.nLauncherExit >= 0 )
		{
			WriteWholeFile( dir.Path( "kiln-run.sh" ), k_szLauncher );
			// The launcher is executed directly, so it needs the execute bit.
			chmod( dir.Path( "kiln-run.sh" ).c_str(), 0700 );
		}
		if ( c.pszOsRelease )
			WriteWholeFile( dir.Path( "os-release" ), c.pszOsRelease );
		EXPECT_EQ( RunReexecInChild( dir, c ), c.nExpectedStatus );
		if ( c.pszExpectedFirstLine )
		{
			const std::string strOut = ReadText( dir.Path( "stdout.txt" ) );
			EXPECT_EQ( strOut.substr( 0, strOut.find( '\n' ) ), c.pszExpectedFirstLine );
		}
		EXPECT_EQ( ReadText( dir.Path( "stderr.txt" ) ), c.pszExpectedStderr );
		if ( c.nCode == 67 && c.nLauncherExit >= 0 )
		{
			// One line each for the arguments, the guard, SDL_VIDEODRIVER and SDL_VIDEO_DRIVER.
			// The last is empty because an empty variable is not extended.
			const std::string strLauncher = ReadText( dir.Path( "launcher.txt" ) );
			EXPECT_EQ( strLauncher, "-- /bin/sh -c exit 9\n1\nwayland,x11,windows\n\n" ) << "guard set, only a non-empty driver list extended";
		}
	}
}

TEST( ProcessHelpers, ReexecKestrelLinuxOrWarnShowsTheFailure )
{
	CScratchDir dir;
	WriteWholeFile( dir.Path( "zenity" ), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$KPH_ZENITY_OUT\"\n" );
	chmod( dir.Path( "zenity" ).c_str(), 0700 );
	WriteWholeFile( dir.Path( "os-release" ), "ID=debian\n" );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		const int fd = open( dir.Path( "stderr.txt" ).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600 );
		dup2( fd, 2 );
		close( fd );
		const int fdOut = open( "/dev/null", O_WRONLY );
		dup2( fdOut, 1 );
		close( fdOut );
		// The scratch directory comes first, so its zenity is found before an installed one; the
		// rest lets the script run as usual.
		setenv( "PATH", ( dir.Dir() + ":/usr/bin:/bin" ).c_str(), 1 );
		setenv( "KPH_ZENITY_OUT", dir.Path( "zenity.txt" ).c_str(), 1 );
		const std::string strOsRelease = dir.Path( "os-release" );
		SetReexecPathsForTesting( strOsRelease.c_str(), dir.Dir().c_str() );
		// Code 3 outside the container executes the program in place, and a missing program makes
		// that fail, which leads to the warning.
		char szMissing[] = "/nonexistent/duduzoziro";
		char *rgpArgs[] = { szMissing, nullptr };
		ReexecKestrelLinuxOrWarn( 3, 1, rgpArgs );
		_exit( 77 );
	}
	int nStatus = 0;
	ASSERT_EQ( waitpid( pid, &nStatus, 0 ), pid );
	ASSERT_TRUE( WIFEXITED( nStatus ) );
	EXPECT_EQ( WEXITSTATUS( nStatus ), 77 );
	const std::string strMessage =
		"Failed to re-launch kestrel inside the kestrel runtime environment. Proceeding in host environment, but functionality may be degraded.";
	EXPECT_EQ( ReadText( dir.Path( "stderr.txt" ) ), "ExecVPENoReturn: exec failed: 2\nERROR: " + strMessage + "\n" );
	// The file is complete by now, because the call waited for the dialog's process before the
	// child ended.
	EXPECT_EQ( ReadText( dir.Path( "zenity.txt" ) ), "--error\n--text=" + strMessage + "\n--width=450\n" );
}
