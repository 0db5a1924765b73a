// The bootstrapper's directories and localized messages. Each directory, and the message file, is
// fixed by the first call in a process, and this program's updater tests make those calls in the test
// process itself (they share one scratch HOME for the program's run), so a forked child would inherit
// their answers. Each case that depends on a first call therefore runs in a freshly started copy of this
// program and reports what it saw as text for the parent to check.
#include <gtest/gtest.h>

#include "kestrelexe/bootstraputils.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

std::string Resolved( const std::string &strPath )
{
	char szResolved[ PATH_MAX ];
	return realpath( strPath.c_str(), szResolved ) ? szResolved : strPath;
}

void SetOrUnset( const char *pchName, const char *pchValue )
{
	if ( pchValue )
		setenv( pchName, pchValue, 1 );
	else
		unsetenv( pchName );
}

// Runs in the fresh copy: fn with HOME at a new scratch directory, whose path its report gives as "~".
// The report alone goes to standard error (what fn writes there, such as assertion text, goes to
// standard output, into the test's log), and the copy ends at once: the rest of the run is the parent's.
[[noreturn]] void ReportHomeRelativeAndExit( const std::function< std::string() > &fn )
{
	std::string strReport;
	{
		CScratchDir home;
		const std::string strHome = Resolved( home.Dir() );
		const int fdStderr = dup( STDERR_FILENO );
		if ( !home.IsValid() || fdStderr < 0 || dup2( STDOUT_FILENO, STDERR_FILENO ) < 0 )
		{
			strReport = "no scratch directory or no standard error of its own";
		}
		else
		{
			setenv( "HOME", strHome.c_str(), 1 );
			strReport = fn();
			fflush( nullptr );
			if ( dup2( fdStderr, STDERR_FILENO ) < 0 )
				_exit( 1 );
			close( fdStderr );
			for ( size_t ich = strReport.find( strHome ); ich != std::string::npos; ich = strReport.find( strHome, ich + 1 ) )
				strReport.replace( ich, strHome.size(), "~" );
		}
	}
	fputs( strReport.c_str(), stderr );
	fflush( stderr );
	_exit( 0 );
}

// Checks the report of fn run in a freshly started copy of this program (gtest's "threadsafe" death-test
// style re-executes it up to this call, so only fn meets a first call there). Everything the copy makes,
// its own scratch HOME for the updater tests included, lies under a TMPDIR of this call's, removed here.
void ExpectReportFromFreshProcess( const std::function< std::string() > &fn, const testing::Matcher< const std::string & > &matcher )
{
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	CScratchDir tmp;
	ASSERT_TRUE( tmp.IsValid() );
	const CScopedEnv tmpdir( "TMPDIR", tmp.Dir().c_str() );
	EXPECT_EXIT( ReportHomeRelativeAndExit( fn ), testing::ExitedWithCode( 0 ), matcher );
}

constexpr char k_szLatchAssert[] = "( eUniverse != k_EUniverseInvalid && eRealm != k_EKestrelRealmUnknown ) || bLatchedUniverse";

} // namespace

TEST( BootstrapUtils, InstallDirIsTwoLevelsAboveTheExecutable )
{
	// The same answer whenever it is computed, so a forked child suffices to leave this process's alone.
	const std::string strReport = ReportFromChild( [] {
		const std::string strFirst = GetInstallDir();
		return strFirst + "\n" + ( GetInstallDir() == GetInstallDir() ? "same buffer" : "moved" );
	} );
	const std::filesystem::path exe = std::filesystem::read_symlink( "/proc/self/exe" );
	EXPECT_EQ( exe.parent_path().parent_path().string() + "\nsame buffer", strReport );
}

TEST( BootstrapUtils, BaseUserDirIsFixedByTheFirstCall )
{
	// What lies in the home directory before the calls.
	enum ELayout
	{
		k_eNothing,
		k_eLinkedKestrelDir, // .kestrel/kestrel -> data/k
	};
	struct Case
	{
		const char *pchName;
		ELayout eLayout;
		const char *pchEnvUniverse; // null: unset
		const char *pchEnvRealm;
		int nFirstUniverse; // 0 with 0 realm: the zero-argument form first
		int nFirstRealm;
		const char *pchExpected; // relative to the home directory
		int nLatchAsserts;       // over the whole sequence of calls
	};
	const Case cases[] = {
		{ "link resolved", k_eLinkedKestrelDir, nullptr, nullptr, 1, 1, "data/k", 0 },
		{ "beta from environment", k_eNothing, "2", nullptr, 0, 0, "KestrelBeta", 1 },
		{ "environment universe 7", k_eNothing, "7", nullptr, 0, 0, "Kestrel", 1 },
		{ "china from environment", k_eNothing, nullptr, "2", 0, 0, "KestrelChina", 1 },
		{ "first call universe 3", k_eLinkedKestrelDir, "1", nullptr, 3, 1, "KestrelInternal", 0 },
		{ "zero-argument first, defaults", k_eLinkedKestrelDir, nullptr, nullptr, 0, 0, "data/k", 1 },
		{ "realm argument only", k_eNothing, nullptr, nullptr, 1, 0, "Kestrel", 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		const std::string strCount = std::to_string( c.nLatchAsserts );
		ExpectReportFromFreshProcess(
			[ &c ] {
				const std::string strHome = getenv( "HOME" );
				mkdir( ( strHome + "/.kestrel" ).c_str(), 0777 );
				if ( c.eLayout == k_eLinkedKestrelDir )
				{
					mkdir( ( strHome + "/data" ).c_str(), 0777 );
					mkdir( ( strHome + "/data/k" ).c_str(), 0777 );
					if ( symlink( ( strHome + "/data/k" ).c_str(), ( strHome + "/.kestrel/kestrel" ).c_str() ) != 0 )
						return std::string( "symlink failed" );
				}
				const std::string strOtherHome = strHome + "/elsewhere";
				mkdir( strOtherHome.c_str(), 0777 );
				SetOrUnset( "KestrelUniverse", c.pchEnvUniverse );
				SetOrUnset( "KestrelRealm", c.pchEnvRealm );
				CAssertCapture asserts;
				const char *pchFirst = GetBaseUserDir( EUniverse( c.nFirstUniverse ), EKestrelRealm( c.nFirstRealm ) );
				const std::string strFirst = pchFirst;
				// Nothing later moves it: other arguments, the other forms, a new environment.
				setenv( "HOME", strOtherHome.c_str(), 1 );
				setenv( "KestrelUniverse", "4", 1 );
				const char *pchLaterPublic = GetBaseUserDir( EUniverse( 1 ), EKestrelRealm( 2 ) );
				const char *pchLaterZero = GetBaseUserDir();
				std::string strOut = strFirst + "\n";
				strOut += ( pchLaterPublic == pchFirst && pchLaterZero == pchFirst && strFirst == pchFirst ) ? "fixed\n" : "moved\n";
				strOut += std::to_string( asserts.CountOf( k_szLatchAssert ) ) + " latch assertions, " + std::to_string( asserts.Count() ) + " in all";
				return strOut;
			},
			testing::Eq( std::string( "~/" ) + c.pchExpected + "\nfixed\n" + strCount + " latch assertions, " + strCount + " in all" ) );
	}
}

TEST( BootstrapUtils, BaseUserDirWithoutHomeUsesPasswordEntry )
{
	const struct passwd *pPasswd = getpwuid( getuid() );
	if ( !pPasswd || !pPasswd->pw_dir || !pPasswd->pw_dir[ 0 ] )
		GTEST_SKIP() << "no password entry with a home directory for this user";
	const std::string strEntryHome = pPasswd->pw_dir;
	ExpectReportFromFreshProcess(
		[] {
			unsetenv( "HOME" );
			return std::string( GetBaseUserDir( EUniverse( 4 ), EKestrelRealm( 1 ) ) );
		},
		testing::Eq( strEntryHome + "/KestrelDev" ) );
}

TEST( BootstrapUtils, BaseUserDirComputedOnceUnderConcurrentFirstCalls )
{
	ExpectReportFromFreshProcess(
		[] {
			constexpr int k_cThreads = 8;
			std::latch start( k_cThreads );
			std::vector< std::string > results( k_cThreads );
			std::vector< std::thread > threads;
			for ( int i = 0; i < k_cThreads; ++i )
			{
				threads.emplace_back( [ &, i ] {
					start.arrive_and_wait();
					// Half ask for universe 2 and half for 3; whichever computes first fixes both.
					results[ i ] = GetBaseUserDir( EUniverse( 2 + i % 2 ), EKestrelRealm( 1 ) );
				} );
			}
			for ( std::thread &thread : threads )
				thread.join();
			const std::set< std::string > distinct( results.begin(), results.end() );
			return distinct.size() == 1 ? *distinct.begin() : "differing answers";
		},
		testing::MatchesRegex( "~/Kestrel(Beta|Internal)" ) );
}

TEST( BootstrapUtils, LoggingDirIsCreatedWithItsParents )
{
	struct Case
	{
		const char *pchName;
		int nUniverse; // the first base-directory call; 0: the logging directory comes first
		const char *pchExpected;
	};
	const Case cases[] = {
		{ "fresh home, universe fixed first", 3, "KestrelInternal/logs" },
		{ "fresh home, logging directory first", 0, "Kestrel/logs" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		ExpectReportFromFreshProcess(
			[ &c ] {
				unsetenv( "KestrelUniverse" );
				unsetenv( "KestrelRealm" );
				CAssertCapture asserts;
				if ( c.nUniverse )
					GetBaseUserDir( EUniverse( c.nUniverse ), EKestrelRealm( 1 ) );
				const std::string strDir = GetLoggingDir();
				struct stat st;
				const bool bDir = stat( strDir.c_str(), &st ) == 0 && S_ISDIR( st.st_mode );
				return strDir + ( GetLoggingDir() == GetLoggingDir() ? "" : " moved" ) + ( bDir ? " (a directory)" : " (no directory)" );
			},
			testing::Eq( std::string( "~/" ) + c.pchExpected + " (a directory)" ) );
	}
}

TEST( BootstrapUtils, LoggingDirUnderAnUncreatableBaseIsStillAnswered )
{
	// HOME names a regular file: nothing can be created below it, and nothing else fails.
	ExpectReportFromFreshProcess(
		[] {
			const std::string strFileHome = std::string( getenv( "HOME" ) ) + "/file";
			FILE *pFile = fopen( strFileHome.c_str(), "w" );
			if ( !pFile )
				return std::string( "no file" );
			fclose( pFile );
			setenv( "HOME", strFileHome.c_str(), 1 );
			GetBaseUserDir( EUniverse( 1 ), EKestrelRealm( 1 ) );
			return std::string( GetLoggingDir() );
		},
		testing::Eq( "~/file/Kestrel/logs" ) );
}

TEST( BootstrapUtils, LocalizedStrings )
{
	ExpectReportFromFreshProcess(
		[] {
			// The message file is looked up relative to the working directory, the install directory.
			if ( chdir( KESTREL_TESTDATA_DIR "/bootstraputils" ) != 0 )
				return std::string( "chdir failed" );
			std::string strOut;
			strOut += std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_InstallVerify", nullptr, "default" ) ) + "\n";
			strOut += std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_ReadOnlyInstall", nullptr, "default" ) ) + "\n";
			strOut += std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_Missing", nullptr, "%appname% is gone; %appname%!" ) ) + "\n";
			strOut += std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_Missing", nullptr, "no placeholder" ) ) + "\n";
			KeyValues *pVars = new KeyValues( "vars" );
			pVars->FindKey( "user", true )->SetString( "Ana" );
			strOut += std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_Greeting", pVars, "default" ) ) + "\n";
			strOut += std::string( "caller's appname: " ) + pVars->FindKey( "appname", true )->GetString() + "\n";
			pVars->Delete();
			return strOut;
		},
		testing::Eq( "Verifying installation...\n"
					 "Duduzoziro can't write to its install dir.\n"
					 "Duduzoziro is gone; Duduzoziro!\n"
					 "no placeholder\n"
					 "Hello Ana, this is Duduzoziro.\n"
					 "caller's appname: Duduzoziro\n" ) );
}

TEST( BootstrapUtils, LocalizedStringsWithoutMessageFileGiveDefaults )
{
	ExpectReportFromFreshProcess(
		[] {
			if ( chdir( getenv( "HOME" ) ) != 0 )
				return std::string( "chdir failed" );
			return std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_InstallVerify", nullptr, "%appname%: checking" ) );
		},
		testing::Eq( "Duduzoziro: checking" ) );
}

TEST( BootstrapUtils, LocalizedStringsFromTheInstalledMessageFile )
{
	ExpectReportFromFreshProcess(
		[] {
			// The tree that the build copies into the install directory.
			if ( chdir( KESTREL_TESTDATA_DIR "/../install" ) != 0 )
				return std::string( "chdir failed" );
			std::string strOut;
			strOut += std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_NoNetwork", nullptr, "default" ) ) + "\n";
			strOut += std::string( GetLocalizedBootstrapperString( "#DuduzozIro_OperatingSystemNoLongerSupported", nullptr, "default" ) ) + "\n";
			strOut += std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_NoSuchToken", nullptr, "%appname% default" ) );
			return strOut;
		},
		testing::Eq( "Duduzoziro needs to be online to update.\t Please confirm your network connection and try again.\n"
					 "Duduzoziro is no longer supported on your operating system version.\n"
					 "Duduzoziro default" ) );
}
