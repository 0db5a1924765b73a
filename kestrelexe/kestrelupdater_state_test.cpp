// What the updater takes from its surroundings at construction (the configuration file, the beta file,
// the command line into the bootstrap log) and what its status, error and start-up betas write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

// Each test builds a scratch directory with a package/beta file, makes it the working directory,
// and only then constructs a CKestrelUpdater, because the files, environment and command line must
// be in place by then. The getters show what was picked up, and the bootstrap log shows what was
// written. That log can hold earlier runs too, so a test cuts out the text after the last blank
// line before searching it. The scratch home is requested during static initialization, before a
// test body runs.
CScratchHome *const s_pHome = &ScratchHome();

std::string BootstrapLog()
{
	return ReadText( std::string( GetLoggingDir() ) + "/bootstrap_log.txt" );
}

TEST( UpdaterState, ConstructionReadsTheConfigurationAndBetaFilesAndOpensTheLog )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_EQ( mkdir( dir.Path( "package" ).c_str(), 0755 ), 0 );
	WriteWholeFile( dir.Path( "package/beta" ), "b1" );
	// The spacing around "=" differs on purpose: the host must come back as "h1", without the
	// blanks.
	WriteWholeFile( dir.Path( "admin.cfg" ), "Universe=beta\nClientDownloadHost = h1\nDisableDownloads=enable\n" );
	setenv( "KESTREL_CLIENT_CONFIG_FILE", dir.Path( "admin.cfg" ).c_str(), 1 );
	CWorkingDirScope cwd( dir.Dir() );
	ASSERT_TRUE( cwd.BChanged() );
	CUpdaterCommandLineScope args( { "-foo", "-login", "secret" } );

	CKestrelUpdater updater;
	// The getters below must still answer from what the constructor read, and later tests in this
	// process must not inherit the variable.
	unsetenv( "KESTREL_CLIENT_CONFIG_FILE" );
	EXPECT_EQ( int( updater.GetUniverse() ), 2 );
	EXPECT_TRUE( updater.BUpdateSuppressed() );
	EXPECT_TRUE( updater.BNoBootstrapperUpdate() );
	ASSERT_EQ( updater.GetHosts().Count(), 1 );
	EXPECT_STREQ( updater.GetHosts()[ 0 ].m_strHost.Get(), "h1" );
	EXPECT_STREQ( updater.GetConfigFilePath(), dir.Path( "admin.cfg" ).c_str() );
	EXPECT_STREQ( updater.GetCurrentClientBeta().Get(), "b1" );
	EXPECT_EQ( std::string( updater.GetInstalledRecordPathOfSession() ),
		std::string( GetInstallDir() ) + "/package/kestrel_cmd_b1_linuxarm64.installed" );

	// This run's lines follow the start marker: build line, launch line, then the beta.
	const std::string strLog = BootstrapLog();
	const size_t iStart = strLog.rfind( "\r\n\r\n" );
	ASSERT_NE( iStart, std::string::npos );
	// Skips the four characters of the marker itself, so offsets in strRun count from the run's
	// first line.
	const std::string strRun = strLog.substr( iStart + 4 );
	const size_t iBuilt = strRun.find( "] Startup - updater built Jul 23 2026 18:14:42\r\n" );
	const size_t iLaunched = strRun.find( "] Startup - Kestrel Client launched with: " );
	const size_t iBeta = strRun.find( "] Opted in to client beta 'b1' via beta file\r\n" );
	// The "]" sits after a 20-character prefix; any line before this one would push the match
	// further along.
	EXPECT_EQ( iBuilt, 20u ) << strRun; // the first line of the run
	EXPECT_LT( iBuilt, iLaunched );
	EXPECT_LT( iLaunched, iBeta );
	// Needed besides the order checks: npos is the largest size_t, so a missing beta line would
	// still pass the comparison above.
	EXPECT_NE( iBeta, std::string::npos ) << strRun;
	EXPECT_EQ( strRun.find( "secret" ), std::string::npos ) << strRun;
}

TEST( UpdaterState, StatusChangesErrorsAndStartupBetasReachTheLog )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_EQ( mkdir( dir.Path( "package" ).c_str(), 0755 ), 0 );
	WriteWholeFile( dir.Path( "package/beta" ), "y" );
	CWorkingDirScope cwd( dir.Dir() );
	ASSERT_TRUE( cwd.BChanged() );
	CUpdaterCommandLineScope args( {} );

	CKestrelUpdater updater;
	updater.SetStatus( "Checking A" );
	// The repeated status must add no second line; the count below expects one "Checking A".
	updater.SetStatus( "Checking A" );
	updater.SetStatus( "Checking B" );
	updater.SetError( "boom", false, false );
	// "x" applies to this session only, while "z" replaces the "y" in package/beta.
	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true, "x", "z" ) );
	EXPECT_STREQ( updater.GetClientBeta().Get(), "x" );
	EXPECT_STREQ( updater.GetCurrentClientBeta().Get(), "z" );
	EXPECT_STREQ( updater.GetStartupClientBeta().Get(), "x" );
	EXPECT_EQ( ReadText( dir.Path( "package/beta" ) ), "z" );

	const std::string strLog = BootstrapLog();
	const std::string strRun = strLog.substr( strLog.rfind( "\r\n\r\n" ) + 4 );
	size_t cStatusA = 0;
	// Restarting at i + 1 steps past the match just counted; restarting at i would find it
	// forever.
	for ( size_t i = strRun.find( "] Checking A\r\n" ); i != std::string::npos; i = strRun.find( "] Checking A\r\n", i + 1 ) )
		++cStatusA;
	EXPECT_EQ( cStatusA, 1u ) << strRun;
	EXPECT_NE( strRun.find( "] Checking B\r\n" ), std::string::npos ) << strRun;
	EXPECT_NE( strRun.find( "] Error: boom\r\n" ), std::string::npos ) << strRun;
	EXPECT_NE( strRun.find( "] Changing client beta from 'y' (beta file) to 'z' (changebeta flag)\r\n" ), std::string::npos ) << strRun;
	EXPECT_NE( strRun.find( "] Overriding client beta for this session from 'z' to 'x' (clientbeta flag)\r\n" ), std::string::npos )
		<< strRun;
}

} // namespace
