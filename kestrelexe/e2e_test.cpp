// Whole offline runs through the wrapper script of a sample installation with the stand-in client:
// what the client sees through the exported functions, a restart the client asks for, an update check
// and a beta switch the client starts, and an installation that no longer verifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kestrelexe/testtools/samplerun.h"

namespace
{

size_t CountLines( const std::string &strOutput, const std::string &strLine )
{
	const std::vector< std::string > vecLines = SplitLines( strOutput );
	return size_t( std::count( vecLines.begin(), vecLines.end(), strLine ) );
}

size_t CountLinesStartingWith( const std::string &strOutput, const std::string &strStart )
{
	const std::vector< std::string > vecLines = SplitLines( strOutput );
	return size_t( std::count_if( vecLines.begin(), vecLines.end(), [ & ]( const std::string &str ) { return str.rfind( strStart, 0 ) == 0; } ) );
}

bool BWriteText( const std::string &strPath, const std::string &strText )
{
	std::ofstream out( strPath, std::ios::binary | std::ios::trunc );
	out << strText;
	return out.good();
}

TEST( EndToEnd, VerifiedInstallRunsTheClientWithTheExportsAnswers )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	const ProcessResult_t result = sample.RunWrapper( {}, { "KSTUB_EXIT=0" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();

	const std::string &strOut = result.m_strStdout;
	EXPECT_EQ( CountLines( strOut, "Redirecting stderr to '" + sample.UserDir() + "/logs/stderr.txt'" ), 1u ) << strOut;
	EXPECT_EQ( CountLines( strOut, "[----] Verifying installation..." ), 1u ) << strOut;
	// The run-frame callback ran and the 11 exports were found (the stand-in fails on any missing one,
	// and on an interface function that is reachable by name although it must not be).
	EXPECT_EQ( StubLines( strOut, "FAIL" ), std::vector< std::string >{} ) << strOut;
	const std::vector< std::string > vecExpected = {
		"argc=1",
		"argv[0]=" + sample.Inst() + "/linux32/duduzoziro",
		"version=0",
		"launcher=3",
		"current beta='' startup beta=''",
		"update available=0 checking=0 bytes to download=0 bytes downloaded=0",
	};
	std::vector< std::string > vecSeen;
	for ( const char *pchStart : { "argc=", "argv[", "version=", "launcher=", "current beta=", "update available=" } )
	{
		for ( const std::string &str : StubLines( strOut, pchStart ) )
			vecSeen.push_back( str );
	}
	EXPECT_EQ( vecSeen, vecExpected ) << strOut;
	EXPECT_EQ( StubLines( strOut, "run=" ), std::vector< std::string >{ "run=0 exit=0" } );
	EXPECT_FALSE( sample.BUserFileExists( ".crash" ) );
}

TEST( EndToEnd, ClientAskingForAForcedUpdateIsStartedOnceMoreThenEnds )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	const ProcessResult_t result = sample.RunWrapper( {}, { "KSTUB_EXIT=-5,0" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();
	EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), ( std::vector< std::string >{ "run=0 exit=-5", "run=1 exit=0" } ) );
	EXPECT_EQ( CountLines( result.m_strStdout, "[----] Verifying installation..." ), 2u ) << result.m_strStdout;
	// The second start removed the marker before it loaded the client.
	EXPECT_FALSE( sample.BUserFileExists( ".forceupdate" ) );
	EXPECT_FALSE( sample.BUserFileExists( ".crash" ) );
}

TEST( EndToEnd, DamagedInstallNeedsTheNetworkAndNeverStartsTheClient )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	ASSERT_TRUE( BWriteText( sample.Inst() + "/bin/tool", "#!" ) );
	const ProcessResult_t result = sample.RunWrapper( {} );
	EXPECT_EQ( result.m_nStatus, 254 ) << result.m_strStdout << sample.StderrText();
	EXPECT_EQ( CountLines( result.m_strStdout, "[  0%] Downloading Update..." ), 1u ) << result.m_strStdout;
	// The error text goes on with advice after a tab.
	EXPECT_EQ( CountLinesStartingWith( result.m_strStdout, "[----] !!! Fatal Error: Duduzoziro needs to be online to update." ), 1u )
		<< result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout ), std::vector< std::string >{} ) << result.m_strStdout;
}

TEST( EndToEnd, ClientSeesTheConfiguredVersionAndTheBetas )
{
	struct Case_t
	{
		const char *m_pchName;
		const char *m_pchConfigFile; // kestrel.cfg in the install directory, null for none
		const char *m_pchBetaFile;   // package/beta, null for none
		const char *m_pchSessionBeta; // the beta whose installed-files record the run verifies
		std::vector< std::string > m_vecArgs;
		const char *m_pchLineStart;
		std::string m_strExpected;
	};
	const Case_t rgCases[] = {
		{ "version from the configuration file", "BootStrapperVersion=123\n", nullptr, nullptr, {}, "version=", "version=123" },
		// The session beta names the record that is verified; the opted-in beta stays the file's.
		{ "session beta over the opted-in beta", nullptr, "y", "x", { "-clientbeta", "x" }, "current beta=",
			"current beta='y' startup beta='x'" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CSampleInstall sample;
		ASSERT_TRUE( sample.BReady() ) << sample.Error();
		if ( c.m_pchConfigFile )
		{
			ASSERT_TRUE( BWriteText( sample.Inst() + "/kestrel.cfg", c.m_pchConfigFile ) );
		}
		if ( c.m_pchBetaFile )
		{
			ASSERT_TRUE( BWriteText( sample.Inst() + "/package/beta", c.m_pchBetaFile ) );
		}
		if ( c.m_pchSessionBeta )
		{
			ASSERT_TRUE( BWriteSampleInstalledRecord( sample.Inst(), c.m_pchSessionBeta ) );
		}
		const ProcessResult_t result = sample.RunWrapper( c.m_vecArgs, { "KSTUB_EXIT=0" } );
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();
		EXPECT_EQ( StubLines( result.m_strStdout, c.m_pchLineStart ), std::vector< std::string >{ c.m_strExpected } ) << result.m_strStdout;
	}
}

TEST( EndToEnd, ClientStartedCheckRunsASecondPassToItsEnd )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	const ProcessResult_t result = sample.RunWrapper( {}, { "KSTUB_EXIT=0", "KSTUB_CHECK_UPDATES=1" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();
	EXPECT_EQ( StubLines( result.m_strStdout, "check for updates started=" ), std::vector< std::string >{ "check for updates started=1" } )
		<< result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "check for updates ended" ).size(), 1u ) << result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "FAIL" ), std::vector< std::string >{} ) << result.m_strStdout;
	// The client's check is the updater's second verification of this start.
	EXPECT_EQ( CountLines( result.m_strStdout, "[----] Verifying installation..." ), 2u ) << result.m_strStdout;
}

TEST( EndToEnd, ClientSwitchingTheBetaPersistsItsCleanedName )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	// The switch starts a pass over the new beta's record.
	ASSERT_TRUE( BWriteSampleInstalledRecord( sample.Inst(), "mybeta" ) );
	const ProcessResult_t result = sample.RunWrapper( {}, { "KSTUB_EXIT=0", "KSTUB_SETBETA=my-beta" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();
	EXPECT_EQ( StubLines( result.m_strStdout, "set beta" ), std::vector< std::string >{ "set beta 'my-beta': current beta='mybeta'" } )
		<< result.m_strStdout;
	EXPECT_EQ( ReadWholeFile( sample.Inst() + "/package/beta" ), "mybeta" );
}

} // namespace
