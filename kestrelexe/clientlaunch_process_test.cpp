// Whole offline runs of a verified sample installation with the stand-in client: the client's codes
// and what they leave behind, a client module that cannot be loaded, a client that leaves a thread
// running, the arguments a relaunch keeps, an OS that counts as unsupported, (as root) leaving root
// for the install's owner beside root's own starts, and links planted where a start keeps its files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrelexe/testtools/samplerun.h"

namespace
{

bool BHasLine( const std::string &strOutput, const std::string &strLine )
{
	for ( const std::string &str : SplitLines( strOutput ) )
	{
		if ( str == strLine )
			return true;
	}
	return false;
}

TEST( ClientLaunchProcess, ClientCodesBecomeExitStatusesAndMarkers )
{
	struct Case_t
	{
		const char *m_pchExit;
		std::vector< std::string > m_vecArgs;
		int m_nStatus;
		bool m_bForceUpdate;
	};
	const Case_t rgCases[] = {
		{ "0", {}, 0, false },
		{ "7", {}, 7, false },
		{ "-2", {}, 42, false },
		{ "-3", {}, 42, false },
		{ "-4", {}, 42, false },
		{ "-5", {}, 42, true },
		{ "0", { "-alwaysrelaunch" }, 42, false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( ::testing::Message() << "KSTUB_EXIT=" << c.m_pchExit << ( c.m_vecArgs.empty() ? "" : " -alwaysrelaunch" ) );
		CSampleInstall sample;
		ASSERT_TRUE( sample.BReady() ) << sample.Error();
		const ProcessResult_t result = sample.Run( c.m_vecArgs, { std::string( "KSTUB_EXIT=" ) + c.m_pchExit } );
		EXPECT_EQ( result.m_nStatus, c.m_nStatus ) << result.m_strStdout;
		EXPECT_TRUE( BHasLine( result.m_strStdout, std::string( k_szStubLinePrefix ) + "run=0 exit=" + c.m_pchExit ) ) << result.m_strStdout;
		// The client ended cleanly whatever it asked for.
		EXPECT_FALSE( sample.BUserFileExists( ".crash" ) );
		EXPECT_EQ( sample.BUserFileExists( ".forceupdate" ), c.m_bForceUpdate );
	}
}

TEST( ClientLaunchProcess, NextLaunchRemovesForceUpdateBeforeLoadingTheClient )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	EXPECT_EQ( sample.Run( {}, { "KSTUB_EXIT=-5" } ).m_nStatus, 42 );
	ASSERT_TRUE( sample.BUserFileExists( ".forceupdate" ) );

	// The next start cannot load the client at all, and still the marker is gone.
	ASSERT_EQ( unlink( ( sample.Inst() + "/kestrelrtarm64/kestrelconsole.so" ).c_str() ), 0 );
	ASSERT_TRUE( BWriteSampleInstalledRecord( sample.Inst() ) );
	const ProcessResult_t result = sample.Run( {} );
	EXPECT_EQ( result.m_nStatus, 255 ) << result.m_strStdout;
	EXPECT_FALSE( sample.BUserFileExists( ".forceupdate" ) );
}

TEST( ClientLaunchProcess, ClientThatCannotBeLoadedEndsWith255AndKeepsTheCrashMarker )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	ASSERT_EQ( unlink( ( sample.Inst() + "/kestrelrtarm64/kestrelconsole.so" ).c_str() ), 0 );
	ASSERT_TRUE( BWriteSampleInstalledRecord( sample.Inst() ) );

	const ProcessResult_t result = sample.Run( {} );
	EXPECT_EQ( result.m_nStatus, 255 ) << result.m_strStdout;
	EXPECT_NE( result.m_strStdout.find( "!!! Fatal Error: Failed to load kestrelconsole.so" ), std::string::npos ) << result.m_strStdout;
	EXPECT_EQ( result.m_strStdout.find( k_szStubLinePrefix ), std::string::npos );
	const std::string strStderr = sample.StderrText();
	EXPECT_NE( strStderr.find( "Failed to load kestrelconsole.so - dlerror(): " + sample.Inst() +
				   "/kestrelrtarm64/kestrelconsole.so: cannot open shared object file" ),
		std::string::npos )
		<< strStderr;
	EXPECT_TRUE( sample.BUserFileExists( ".crash" ) );
}

TEST( ClientLaunchProcess, ClientThatLeavesAThreadRunningStillEndsCleanly )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	const ProcessResult_t result = sample.Run( {}, { "KSTUB_LINGER=1", "KSTUB_EXIT=0" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
	EXPECT_TRUE( BHasLine( result.m_strStdout, std::string( k_szStubLinePrefix ) + "lingering thread started" ) ) << result.m_strStdout;
	// Printed by the module's exit handler, which needs the module still mapped at exit.
	EXPECT_TRUE( BHasLine( result.m_strStdout, std::string( k_szStubLinePrefix ) + "atexit" ) ) << result.m_strStdout;
}

// Hands the whole sample to the user (so the run as that user can reach it from the root on).
bool BGiveSampleTo( const CSampleInstall &sample, uid_t uid, gid_t gid )
{
	const std::string strCommand = "chown -R " + std::to_string( uid ) + ":" + std::to_string( gid ) + " '" + sample.Inst() + "' '" +
		sample.Root() + "/home' && chmod 755 '" + sample.Root() + "'";
	return std::system( strCommand.c_str() ) == 0;
}

TEST( ClientLaunchProcess, RelaunchThroughTheWrapperKeepsOnlyTheKeptSwitches )
{
	// Run by root, the bootstrapper writes the arguments as the install's owner.
	for ( const bool bOwnedByNobody : { false, true } )
	{
		SCOPED_TRACE( bOwnedByNobody ? "owned by nobody" : "owned by the user" );
		if ( bOwnedByNobody && geteuid() != 0 )
			continue;
		CSampleInstall sample;
		ASSERT_TRUE( sample.BReady() ) << sample.Error();
		if ( bOwnedByNobody )
		{
			const passwd *pNobody = getpwnam( "nobody" );
			ASSERT_NE( pNobody, nullptr );
			ASSERT_TRUE( BGiveSampleTo( sample, pNobody->pw_uid, pNobody->pw_gid ) );
		}
		const std::string strExe = sample.Inst() + "/linux32/duduzoziro";
		const ProcessResult_t result = sample.RunWrapper( { "-textclient", "-foo", "bar", "-language", "german" }, { "KSTUB_EXIT=-4,0" } );
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		const std::vector< std::string > vecExpected = {
			// the first run
			"argc=6",
			"argv[0]=" + strExe,
			"argv[1]=-textclient",
			"argv[2]=-foo",
			"argv[3]=bar",
			"argv[4]=-language",
			"argv[5]=german",
			// the rerun
			"argc=5",
			"argv[0]=" + strExe,
			"argv[1]=-textclient",
			"argv[2]=-language",
			"argv[3]=german",
			"argv[4]=-verifyfiles",
		};
		EXPECT_EQ( StubLines( result.m_strStdout, "arg" ), vecExpected ) << result.m_strStdout;
		EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), ( std::vector< std::string >{ "run=0 exit=-4", "run=1 exit=0" } ) );
	}
}

TEST( ClientLaunchProcess, UnsupportedOSNeverLaunchesAndLeavesASessionBeta )
{
	struct Case_t
	{
		const char *m_pchName;
		std::vector< std::string > m_vecArgs;
		int m_nStatus;
		const char *m_pchLastLine; // of the fatal error
	};
	const Case_t rgCases[] = {
		{ "no beta", { "-forceunsupportedos" }, 255, "[----] !!! Fatal Error: Duduzoziro is no longer supported on your operating system version." },
		{ "session beta", { "-forceunsupportedos", "-clientbeta", "x" }, 42, "Click OK to exit the selected Duduzoziro beta." },
		{ "allowed anyway", { "-forceunsupportedos", "-overrideminos" }, 0, nullptr },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CSampleInstall sample;
		ASSERT_TRUE( sample.BReady() ) << sample.Error();
		// The session beta's own record, so that its installation verifies too.
		const std::string strRecord = sample.Inst() + "/package/kestrel_cmd_linuxarm64.installed";
		ASSERT_EQ( std::system( ( "cp '" + strRecord + "' '" + sample.Inst() + "/package/kestrel_cmd_x_linuxarm64.installed'" ).c_str() ), 0 );
		const ProcessResult_t result = sample.Run( c.m_vecArgs, { "KSTUB_EXIT=0" } );
		EXPECT_EQ( result.m_nStatus, c.m_nStatus ) << result.m_strStdout;
		EXPECT_EQ( result.m_strStdout.find( k_szStubLinePrefix ) != std::string::npos, c.m_pchLastLine == nullptr ) << result.m_strStdout;
		if ( c.m_pchLastLine )
		{
			EXPECT_TRUE( BHasLine( result.m_strStdout, c.m_pchLastLine ) ) << result.m_strStdout;
		}
	}
}

TEST( ClientLaunchProcess, RootRunsTheClientAsTheInstallOwnerWithNoWayBack )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	const passwd *pNobody = getpwnam( "nobody" );
	ASSERT_NE( pNobody, nullptr );
	const std::string strUid = std::to_string( pNobody->pw_uid );
	const std::string strGid = std::to_string( pNobody->pw_gid );
	struct Case_t
	{
		const char *m_pchName;
		bool m_bGiveToNobody;
		std::vector< std::string > m_vecExpected;
	};
	const Case_t rgCases[] = {
		{ "owned by nobody", true,
			{ "uid=" + strUid + " euid=" + strUid + " suid=" + strUid, "gid=" + strGid + " egid=" + strGid + " sgid=" + strGid,
				"setuid(0)=-1 Operation not permitted" } },
		{ "owned by root", false, { "uid=0 euid=0 suid=0", "gid=0 egid=0 sgid=0", "setuid(0)=0" } },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CSampleInstall sample;
		ASSERT_TRUE( sample.BReady() ) << sample.Error();
		if ( c.m_bGiveToNobody )
		{
			ASSERT_TRUE( BGiveSampleTo( sample, pNobody->pw_uid, pNobody->pw_gid ) );
		}
		const ProcessResult_t result = sample.Run( {}, { "KSTUB_EXIT=0" } );
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();
		std::vector< std::string > vecCredentials = StubLines( result.m_strStdout, "uid=" );
		for ( const std::string &str : StubLines( result.m_strStdout, "gid=" ) )
			vecCredentials.push_back( str );
		for ( const std::string &str : StubLines( result.m_strStdout, "setuid(0)=" ) )
			vecCredentials.push_back( str );
		EXPECT_EQ( vecCredentials, c.m_vecExpected ) << result.m_strStdout;
		if ( c.m_bGiveToNobody )
		{
			const std::vector< std::string > vecGroups = StubLines( result.m_strStdout, "groups=" );
			ASSERT_EQ( vecGroups.size(), 1u ) << result.m_strStdout;
			const std::string strGroups = "," + vecGroups[ 0 ].substr( 7 ) + ",";
			EXPECT_EQ( strGroups.find( ",0," ), std::string::npos ) << vecGroups[ 0 ];
		}
	}
}

// A root start of nobody's install ends as nobody and keeps its named semaphores (the registry's lock
// among them) until it ends. A root start of another install meanwhile makes its own sets: each
// start is named for the account it ends as, and a set of nobody's under root's name would be
// refused to root's start with "Permission denied".
TEST( ClientLaunchProcess, AStartEndingAsAnotherUserAndARootStartKeepTheirNamedSemaphoresApart )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	const passwd *pNobody = getpwnam( "nobody" );
	ASSERT_NE( pNobody, nullptr );
	// The start that leaves root for nobody is named nobody by its caller, or still root, as sudo leaves
	// USER for a root shell: either way the objects it makes are nobody's alone.
	for ( const char *pszUser : { "USER=nobody", "USER=root" } )
	{
		SCOPED_TRACE( pszUser );
		CSampleInstall nobodys;
		ASSERT_TRUE( nobodys.BReady() ) << nobodys.Error();
		const std::string strGate = nobodys.Root() + "/home/gate";
		ASSERT_EQ( mkdir( strGate.c_str(), 0700 ), 0 );
		ASSERT_TRUE( BGiveSampleTo( nobodys, pNobody->pw_uid, pNobody->pw_gid ) );
		auto pHeld = nobodys.Start( {}, { "KSTUB_EXIT=0", "KSTUB_GATE=" + strGate, pszUser } );
		ASSERT_TRUE( pHeld->BWaitForOutput( std::string( k_szStubLinePrefix ) + "frames=" ) ) << pHeld->Output();

		CSampleInstall roots;
		ASSERT_TRUE( roots.BReady() ) << roots.Error();
		const ProcessResult_t result = roots.Run( {}, { "KSTUB_EXIT=0", "USER=root" } );
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		EXPECT_EQ( result.m_strStdout.find( "Assertion Failed" ), std::string::npos ) << result.m_strStdout;

		WriteText( strGate + "/go0", "" );
		const ProcessResult_t held = pHeld->Wait();
		EXPECT_EQ( held.m_nStatus, 0 ) << held.m_strStdout;
		EXPECT_EQ( held.m_strStdout.find( "Assertion Failed" ), std::string::npos ) << held.m_strStdout;
	}
}

TEST( ClientLaunchProcess, RootThatCannotLeaveRootNeverLoadsTheClient )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	// An owner without an account whose directory group is root's: dropping leaves group 0 behind.
	const uid_t uidNoAccount = 54321;
	ASSERT_EQ( getpwuid( uidNoAccount ), nullptr );
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	ASSERT_TRUE( BGiveSampleTo( sample, uidNoAccount, 0 ) );

	const ProcessResult_t result = sample.Run( {}, { "KSTUB_EXIT=0" } );
	EXPECT_EQ( result.m_nStatus, 151 ) << result.m_strStdout;
	EXPECT_EQ( result.m_strStdout.find( k_szStubLinePrefix ), std::string::npos ) << result.m_strStdout;
	const std::string strStderr = sample.StderrText();
	EXPECT_NE( strStderr.find( "couldn't drop privileges to install dir owner" ), std::string::npos ) << strStderr;
}

// Links planted where a start removes or makes its files ("starting" and the registry in ~/.kestrel,
// ".crash" at the start, standard error's file and the bootstrap log, ".forceupdate" for the client's -5,
// planted while the client runs) never lead it to remove, touch, empty, replace or create what they
// name: neither a user's start nor root's start with that user's HOME, where they name files only root
// may change.
TEST( ClientLaunchProcess, LinksWhereAStartKeepsItsFilesLeaveWhatTheyNameAsItWas )
{
	const passwd *pNobody = getpwnam( "nobody" );
	ASSERT_NE( pNobody, nullptr );
	const bool bElevated = geteuid() == 0;
	const time_t tOld = 1000000000;
	struct Case_t
	{
		const char *m_pchName;
		bool m_bRootStart;
		bool m_bDangling;
	};
	const Case_t rgCases[] = {
		{ "the user's start, links to the user's files", false, false },
		{ "the user's start, dangling links", false, true },
		{ "root's start, links to root's files", true, false },
		{ "root's start, dangling links into root's folder", true, true },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		if ( c.m_bRootStart && !bElevated )
			continue;
		CSampleInstall sample;
		ASSERT_TRUE( sample.BReady() ) << sample.Error();
		const std::string strHome = sample.Root() + "/home";
		const std::string strTargets = c.m_bRootStart ? sample.Root() + "/rootonly" : strHome + "/Documents";
		ASSERT_EQ( mkdir( strTargets.c_str(), 0700 ), 0 );
		std::filesystem::create_directories( sample.UserDir() + "/logs" );
		// Where the link met where the start makes its file is named: the bootstrap log, or (met before the
		// log opens) the console.
		enum ELogged
		{
			k_eNotLogged,
			k_eInTheLog,
			k_eOnTheConsole,
		};
		struct Entry_t
		{
			std::string m_strPath;
			std::string m_strTarget;
			bool m_bFileAfter; // the start's own file stands there afterwards (else nothing)
			ELogged m_eLogged;
			bool m_bSetAside = false; // the link is kept, renamed to "<path>.aside"
		};
		const Entry_t rgEntries[] = {
			{ strHome + "/.kestrel/starting", strTargets + "/starting.txt", false, k_eNotLogged },
			{ sample.UserDir() + "/.crash", strTargets + "/crash.txt", false, k_eInTheLog },
			{ sample.UserDir() + "/logs/stderr.txt", strTargets + "/stderr.txt", true, k_eInTheLog },
			{ sample.UserDir() + "/logs/bootstrap_log.txt", strTargets + "/bootstrap_log.txt", true, k_eOnTheConsole },
			{ sample.UserDir() + "/.forceupdate", strTargets + "/forceupdate.txt", true, k_eInTheLog },
			{ strHome + "/.kestrel/registry.qdf", strTargets + "/registry.qdf", true, k_eOnTheConsole, true },
		};
		const Entry_t &forceUpdate = rgEntries[ 4 ];
		const Entry_t &registry = rgEntries[ 5 ];
		// A legacy registry to move in: the start saves the registry at its name then.
		const std::string strLegacyPath = strHome + "/Kestrel/registry.qdf";
		const std::string strLegacy = "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Zorvik\"\n\t\t\t{\n"
									  "\t\t\t\t\"Kestrel\"\n\t\t\t\t{\n\t\t\t\t\t\"Language\"\t\t\"english\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
		std::filesystem::create_directories( strHome + "/Kestrel" );
		WriteText( strLegacyPath, strLegacy );
		for ( const Entry_t &entry : rgEntries )
		{
			if ( !c.m_bDangling )
			{
				WriteText( entry.m_strTarget, "their own words" );
				ASSERT_EQ( chmod( entry.m_strTarget.c_str(), 0600 ), 0 );
				const timespec rgTimes[ 2 ] = { { tOld, 0 }, { tOld, 0 } };
				ASSERT_EQ( utimensat( AT_FDCWD, entry.m_strTarget.c_str(), rgTimes, 0 ), 0 );
			}
			if ( &entry != &forceUpdate )
			{
				ASSERT_EQ( symlink( entry.m_strTarget.c_str(), entry.m_strPath.c_str() ), 0 );
			}
		}
		// Links and files alike belong to the user (chown -R changes links, never what they name).
		const passwd *pRunAs = nullptr;
		std::vector< std::string > vecEnv = { "KSTUB_EXIT=-5", "KSTUB_GATE=" + sample.Root() + "/gate" };
		if ( bElevated && !c.m_bRootStart )
		{
			ASSERT_TRUE( BGiveSampleTo( sample, pNobody->pw_uid, pNobody->pw_gid ) );
			pRunAs = pNobody;
		}
		else if ( c.m_bRootStart )
		{
			// A home its user can reach, as every user's is: root's start acts there as the user could.
			ASSERT_EQ( chmod( sample.Root().c_str(), 0755 ), 0 );
			ASSERT_EQ( std::system( ( "chown -R " + std::to_string( pNobody->pw_uid ) + ":" + std::to_string( pNobody->pw_gid ) + " '" +
										strHome + "'" ).c_str() ),
				0 );
		}

		ASSERT_EQ( mkdir( ( sample.Root() + "/gate" ).c_str(), 0755 ), 0 );
		auto pStart = sample.Start( {}, vecEnv, pRunAs );
		ASSERT_TRUE( pStart->BWaitForOutput( std::string( k_szStubLinePrefix ) + "frames=" ) ) << pStart->Output();
		ASSERT_EQ( symlink( forceUpdate.m_strTarget.c_str(), forceUpdate.m_strPath.c_str() ), 0 );
		if ( pRunAs )
		{
			ASSERT_EQ( lchown( forceUpdate.m_strPath.c_str(), pRunAs->pw_uid, pRunAs->pw_gid ), 0 );
		}
		WriteText( sample.Root() + "/gate/go0", "" );
		const ProcessResult_t result = pStart->Wait();
		EXPECT_EQ( result.m_nStatus, 42 ) << result.m_strStdout;
		EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=-5" } ) << result.m_strStdout;

		const std::string strLog = ReadText( sample.UserDir() + "/logs/bootstrap_log.txt" );
		for ( const Entry_t &entry : rgEntries )
		{
			SCOPED_TRACE( entry.m_strPath );
			struct stat st;
			if ( c.m_bDangling )
			{
				EXPECT_NE( lstat( entry.m_strTarget.c_str(), &st ), 0 ) << "created through the link";
			}
			else
			{
				EXPECT_EQ( ReadText( entry.m_strTarget ), "their own words" ) << "removed or changed through the link";
				if ( lstat( entry.m_strTarget.c_str(), &st ) == 0 )
				{
					EXPECT_EQ( st.st_mtime, tOld ) << "touched through the link";
					EXPECT_EQ( st.st_mode & 07777, 0600u ) << "replaced through the link";
				}
			}
			const bool bThere = lstat( entry.m_strPath.c_str(), &st ) == 0;
			if ( entry.m_bFileAfter )
			{
				EXPECT_TRUE( bThere && S_ISREG( st.st_mode ) ) << "the start's own file";
			}
			else
			{
				EXPECT_FALSE( bThere ) << "removed by its name";
			}
			if ( entry.m_bSetAside )
			{
				char szText[ 4096 ];
				const ssize_t cchText = readlink( ( entry.m_strPath + ".aside" ).c_str(), szText, sizeof( szText ) );
				EXPECT_EQ( std::string( szText, size_t( std::max< ssize_t >( cchText, 0 ) ) ), entry.m_strTarget ) << "the link set aside";
			}
			if ( entry.m_eLogged != k_eNotLogged )
			{
				const std::string &strWhere = entry.m_eLogged == k_eInTheLog ? strLog : result.m_strStdout;
				const std::string strLine = "'" + entry.m_strPath + "' was a symbolic link to '" + entry.m_strTarget + "'";
				EXPECT_NE( strWhere.find( strLine ), std::string::npos ) << strLine << " not in:\n" << strWhere;
			}
		}
		// The registry made anew at its name, from the legacy one.
		EXPECT_EQ( ReadText( registry.m_strPath ), strLegacy );
		EXPECT_EQ( ReadText( strLegacyPath + ".old" ), strLegacy );
	}
}

} // namespace
