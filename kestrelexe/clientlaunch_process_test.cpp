// Whole offline runs of a verified sample installation with the stand-in client: the client's codes
// and what they leave behind, a client module that cannot be loaded, a client that leaves a thread
// running, the arguments a relaunch keeps, an OS that counts as unsupported, and (as root) leaving
// root for the install's owner, beside root's own starts.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace
