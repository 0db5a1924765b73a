// The bootstrapper's directories and localized messages. Each directory is fixed once per process, so
// every case runs in a fork()ed child that reports what it saw as text for the parent to check.
#include <gtest/gtest.h>

#include "kestrelexe/bootstraputils.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

struct ChildResult_t
{
	int nExitStatus = -1;
	std::string strOutput;
};

// Runs the function in a child process and returns its text and exit status.
ChildResult_t RunInChild( const std::function< std::string() > &fn )
{
	ChildResult_t result;
	int fds[ 2 ];
	if ( pipe( fds ) != 0 )
		return result;
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		close( fds[ 0 ] );
		const std::string strOut = fn();
		size_t cubDone = 0;
		while ( cubDone < strOut.size() )
		{
			const ssize_t cub = write( fds[ 1 ], strOut.data() + cubDone, strOut.size() - cubDone );
			if ( cub <= 0 )
				_exit( 2 );
			cubDone += static_cast< size_t >( cub );
		}
		_exit( 0 );
	}
	close( fds[ 1 ] );
	char buf[ 4096 ];
	ssize_t cub;
	while ( ( cub = read( fds[ 0 ], buf, sizeof( buf ) ) ) > 0 )
		result.strOutput.append( buf, static_cast< size_t >( cub ) );
	close( fds[ 0 ] );
	int nStatus = 0;
	if ( pid > 0 && waitpid( pid, &nStatus, 0 ) == pid && WIFEXITED( nStatus ) )
		result.nExitStatus = WEXITSTATUS( nStatus );
	return result;
}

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

constexpr char k_szLatchAssert[] = "( eUniverse != k_EUniverseInvalid && eRealm != k_EKestrelRealmUnknown ) || bLatchedUniverse";

} // namespace

TEST( BootstrapUtils, InstallDirIsTwoLevelsAboveTheExecutable )
{
	const ChildResult_t result = RunInChild( [] {
		const std::string strFirst = GetInstallDir();
		return strFirst + "\n" + ( GetInstallDir() == GetInstallDir() ? "same buffer" : "moved" );
	} );
	ASSERT_EQ( 0, result.nExitStatus );
	const std::filesystem::path exe = std::filesystem::read_symlink( "/proc/self/exe" );
	EXPECT_EQ( exe.parent_path().parent_path().string() + "\nsame buffer", result.strOutput );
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
		CScratchDir home;
		ASSERT_TRUE( home.IsValid() );
		const std::string strHome = Resolved( home.Dir() );
		mkdir( ( strHome + "/.kestrel" ).c_str(), 0777 );
		if ( c.eLayout == k_eLinkedKestrelDir )
		{
			mkdir( ( strHome + "/data" ).c_str(), 0777 );
			mkdir( ( strHome + "/data/k" ).c_str(), 0777 );
			ASSERT_EQ( 0, symlink( ( strHome + "/data/k" ).c_str(), ( strHome + "/.kestrel/kestrel" ).c_str() ) );
		}
		CScratchDir otherHome;
		const ChildResult_t result = RunInChild( [ & ] {
			setenv( "HOME", strHome.c_str(), 1 );
			SetOrUnset( "KestrelUniverse", c.pchEnvUniverse );
			SetOrUnset( "KestrelRealm", c.pchEnvRealm );
			CAssertCapture asserts;
			const char *pchFirst = GetBaseUserDir( EUniverse( c.nFirstUniverse ), EKestrelRealm( c.nFirstRealm ) );
			const std::string strFirst = pchFirst;
			// Nothing later moves it: other arguments, the other forms, a new environment.
			setenv( "HOME", otherHome.Dir().c_str(), 1 );
			setenv( "KestrelUniverse", "4", 1 );
			const char *pchLaterPublic = GetBaseUserDir( EUniverse( 1 ), EKestrelRealm( 2 ) );
			const char *pchLaterZero = GetBaseUserDir();
			std::string strOut = strFirst + "\n";
			strOut += ( pchLaterPublic == pchFirst && pchLaterZero == pchFirst && strFirst == pchFirst ) ? "fixed\n" : "moved\n";
			strOut += std::to_string( asserts.CountOf( k_szLatchAssert ) ) + " latch assertions, " + std::to_string( asserts.Count() ) + " in all";
			return strOut;
		} );
		ASSERT_EQ( 0, result.nExitStatus );
		const std::string strCount = std::to_string( c.nLatchAsserts );
		EXPECT_EQ( strHome + "/" + c.pchExpected + "\nfixed\n" + strCount + " latch assertions, " + strCount + " in all", result.strOutput );
	}
}

TEST( BootstrapUtils, BaseUserDirWithoutHomeUsesPasswordEntry )
{
	const struct passwd *pPasswd = getpwuid( getuid() );
	if ( !pPasswd || !pPasswd->pw_dir || !pPasswd->pw_dir[ 0 ] )
		GTEST_SKIP() << "no password entry with a home directory for this user";
	const std::string strEntryHome = pPasswd->pw_dir;
	const ChildResult_t result = RunInChild( [] {
		unsetenv( "HOME" );
		return std::string( GetBaseUserDir( EUniverse( 4 ), EKestrelRealm( 1 ) ) );
	} );
	ASSERT_EQ( 0, result.nExitStatus );
	EXPECT_EQ( strEntryHome + "/KestrelDev", result.strOutput );
}

TEST( BootstrapUtils, BaseUserDirComputedOnceUnderConcurrentFirstCalls )
{
	CScratchDir home;
	ASSERT_TRUE( home.IsValid() );
	const std::string strHome = Resolved( home.Dir() );
	const ChildResult_t result = RunInChild( [ &strHome ] {
		setenv( "HOME", strHome.c_str(), 1 );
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
	} );
	ASSERT_EQ( 0, result.nExitStatus );
	EXPECT_TRUE( result.strOutput == strHome + "/KestrelBeta" || result.strOutput == strHome + "/KestrelInternal" ) << result.strOutput;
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
		CScratchDir home;
		ASSERT_TRUE( home.IsValid() );
		const std::string strHome = Resolved( home.Dir() );
		const ChildResult_t result = RunInChild( [ & ] {
			setenv( "HOME", strHome.c_str(), 1 );
			unsetenv( "KestrelUniverse" );
			unsetenv( "KestrelRealm" );
			CAssertCapture asserts;
			if ( c.nUniverse )
				GetBaseUserDir( EUniverse( c.nUniverse ), EKestrelRealm( 1 ) );
			const std::string strDir = GetLoggingDir();
			return strDir + ( GetLoggingDir() == GetLoggingDir() ? "" : " moved" );
		} );
		ASSERT_EQ( 0, result.nExitStatus );
		EXPECT_EQ( strHome + "/" + c.pchExpected, result.strOutput );
		struct stat st;
		EXPECT_EQ( 0, stat( result.strOutput.c_str(), &st ) );
		EXPECT_TRUE( S_ISDIR( st.st_mode ) );
	}
}

TEST( BootstrapUtils, LoggingDirUnderAnUncreatableBaseIsStillAnswered )
{
	// HOME names a regular file: nothing can be created below it, and nothing else fails.
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strFileHome = Resolved( dir.Dir() ) + "/file";
	FILE *pFile = fopen( strFileHome.c_str(), "w" );
	ASSERT_NE( nullptr, pFile );
	fclose( pFile );
	const ChildResult_t result = RunInChild( [ & ] {
		setenv( "HOME", strFileHome.c_str(), 1 );
		GetBaseUserDir( EUniverse( 1 ), EKestrelRealm( 1 ) );
		return std::string( GetLoggingDir() );
	} );
	ASSERT_EQ( 0, result.nExitStatus );
	EXPECT_EQ( strFileHome + "/Kestrel/logs", result.strOutput );
}

TEST( BootstrapUtils, LocalizedStrings )
{
	CScratchDir home;
	ASSERT_TRUE( home.IsValid() );
	const std::string strHome = Resolved( home.Dir() );
	const ChildResult_t result = RunInChild( [ & ] {
		setenv( "HOME", strHome.c_str(), 1 );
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
	} );
	ASSERT_EQ( 0, result.nExitStatus );
	EXPECT_EQ( "Verifying installation...\n"
			   "Duduzoziro can't write to its install dir.\n"
			   "Duduzoziro is gone; Duduzoziro!\n"
			   "no placeholder\n"
			   "Hello Ana, this is Duduzoziro.\n"
			   "caller's appname: Duduzoziro\n",
		result.strOutput );
}

TEST( BootstrapUtils, LocalizedStringsWithoutMessageFileGiveDefaults )
{
	CScratchDir home;
	ASSERT_TRUE( home.IsValid() );
	const std::string strHome = Resolved( home.Dir() );
	const ChildResult_t result = RunInChild( [ & ] {
		setenv( "HOME", strHome.c_str(), 1 );
		if ( chdir( strHome.c_str() ) != 0 )
			return std::string( "chdir failed" );
		return std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_InstallVerify", nullptr, "%appname%: checking" ) );
	} );
	ASSERT_EQ( 0, result.nExitStatus );
	EXPECT_EQ( "Duduzoziro: checking", result.strOutput );
}

TEST( BootstrapUtils, LocalizedStringsFromTheInstalledMessageFile )
{
	CScratchDir home;
	ASSERT_TRUE( home.IsValid() );
	const std::string strHome = Resolved( home.Dir() );
	const ChildResult_t result = RunInChild( [ & ] {
		setenv( "HOME", strHome.c_str(), 1 );
		// The tree that the build copies into the install directory.
		if ( chdir( KESTREL_TESTDATA_DIR "/../install" ) != 0 )
			return std::string( "chdir failed" );
		std::string strOut;
		strOut += std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_NoNetwork", nullptr, "default" ) ) + "\n";
		strOut += std::string( GetLocalizedBootstrapperString( "#DuduzozIro_OperatingSystemNoLongerSupported", nullptr, "default" ) ) + "\n";
		strOut += std::string( GetLocalizedBootstrapperString( "#KestrelBootstrapper_NoSuchToken", nullptr, "%appname% default" ) );
		return strOut;
	} );
	ASSERT_EQ( 0, result.nExitStatus );
	EXPECT_EQ( "Duduzoziro needs to be online to update.\t Please confirm your network connection and try again.\n"
			   "Duduzoziro is no longer supported on your operating system version.\n"
			   "Duduzoziro default",
		result.strOutput );
}
