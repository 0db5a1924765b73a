// Whole runs of the bootstrapper from a copy of the install tree with a fresh HOME: what it prints,
// its exit status and the markers it leaves. Offline, every run ends on the missing network.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kestrelexe/testmain/processrun.h"

namespace
{

const char k_szNoNetworkLine[] = "[----] !!! Fatal Error: Duduzoziro needs to be online to update.\t Please confirm your "
								 "network connection and try again.";

// The lines appear in this order (other lines may come between them).
::testing::AssertionResult ContainsInOrder( const std::string &strOutput, const std::vector< std::string > &vecExpected )
{
	const std::vector< std::string > vecLines = SplitLines( strOutput );
	auto it = vecLines.begin();
	for ( const std::string &strExpected : vecExpected )
	{
		it = std::find( it, vecLines.end(), strExpected );
		if ( it == vecLines.end() )
			return ::testing::AssertionFailure() << "missing (in order) \"" << strExpected << "\" in:\n" << strOutput;
		++it;
	}
	return ::testing::AssertionSuccess();
}

std::string Program( const CInstallCopy &install )
{
	return install.Inst() + "/linux32/duduzoziro";
}

TEST( BootstrapperProcess, OfflineRunsEndWithTheirStatusAndMessages )
{
	struct Case_t
	{
		const char *m_pchName;
		std::vector< std::string > m_vecArgs;
		std::vector< std::string > m_vecLines;
		bool m_bCrashMarkerKept;
		int m_nStatus;
	};
	const Case_t rgCases[] = {
		{ "no switch", {}, { "[----] Verifying installation...", "[  0%] Downloading Update...", k_szNoNetworkLine }, false, 254 },
		{ "simulated fatal error", { "-simulatefatalerror" }, { "[  0%] !!! Fatal Error: Forcing a fatal error" }, true, 149 },
		{ "exit with relaunch asked", { "-exitkestrel", "-alwaysrelaunch" }, { k_szNoNetworkLine }, false, 254 },
		{ "always relaunch", { "-alwaysrelaunch" }, { k_szNoNetworkLine }, false, 42 },
		{ "unsupported OS", { "-forceunsupportedos" },
			{ "[----] Verifying installation...", "[  0%] Downloading Update...",
				"[----] !!! Fatal Error: Duduzoziro is no longer supported on your operating system version." },
			true, 255 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CInstallCopy install;
		ASSERT_TRUE( install.BReady() );
		const ProcessResult_t result = install.Run( Program( install ), c.m_vecArgs );

		EXPECT_EQ( result.m_nStatus, c.m_nStatus ) << result.m_strStdout;
		EXPECT_TRUE( ContainsInOrder( result.m_strStdout, c.m_vecLines ) );
		EXPECT_EQ( access( ( install.Home() + "/Kestrel/.crash" ).c_str(), F_OK ) == 0, c.m_bCrashMarkerKept );
		// An unsupported OS is not the network's fault: that error is kept, never shown.
		if ( c.m_nStatus == 255 )
		{
				EXPECT_EQ( result.m_strStdout.find( "needs to be online" ), std::string::npos );
		}
		EXPECT_EQ( result.m_strStdout.find( "Looks like kestrel didn't shutdown cleanly" ), std::string::npos );
		// Only the failed updater start is reported as an assertion; a pass that failed is a thread that
		// ended like any other.
		if ( c.m_nStatus != 149 )
		{
			EXPECT_EQ( result.m_strStdout.find( "Assertion Failed" ), std::string::npos ) << result.m_strStdout;
		}
	}
}

TEST( BootstrapperProcess, AManualProxyWithAPasswordLeavesThePasswordInNoOutputOrLog )
{
	struct Case
	{
		const char *pchPassword;
		const char *pchSecret; // the text no output or log may hold
	};
	// A password may hold any character, the ones that end a URL's user information among them.
	const Case cases[] = {
		{ "pw-9f3e", "pw-9f3e" },
		{ "se'cret", "cret" },
		{ "se/cret", "cret" },
		{ "se#cret", "cret" },
		{ "se?cret", "cret" },
		{ "s@e:cret", "cret" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchPassword );
		CInstallCopy install;
		ASSERT_TRUE( install.BReady() );
		const std::string strProxy = std::string( "http://u:" ) + c.pchPassword + "@127.0.0.1:3128";
		const ProcessResult_t result = install.Run( Program( install ), { "-bootstrapperproxy", strProxy } );
		// The client takes the proxy; the run ends as any offline run does.
		EXPECT_EQ( result.m_nStatus, 254 ) << result.m_strStdout;
		EXPECT_TRUE( ContainsInOrder( result.m_strStdout, { k_szNoNetworkLine } ) );
		EXPECT_EQ( result.m_strStdout.find( c.pchSecret ), std::string::npos ) << result.m_strStdout;
		bool bLaunchLineSeen = false;
		for ( const std::filesystem::directory_entry &entry : std::filesystem::recursive_directory_iterator( install.Home() ) )
		{
			if ( entry.is_regular_file() )
			{
				const std::string strText = ReadText( entry.path().string() );
				EXPECT_EQ( strText.find( c.pchSecret ), std::string::npos ) << entry.path() << "\n" << strText;
				bLaunchLineSeen |= strText.find( "'-bootstrapperproxy' 'http://***@127.0.0.1:3128'" ) != std::string::npos;
			}
		}
		EXPECT_TRUE( bLaunchLineSeen ) << "the launch line names the proxy, masked";
	}
}

TEST( BootstrapperProcess, AFreshHomeGetsTheLogsDirectoryAndTheRedirectedStandardError )
{
	CInstallCopy install;
	ASSERT_TRUE( install.BReady() );
	const ProcessResult_t result = install.Run( Program( install ), {} );
	ASSERT_EQ( result.m_nStatus, 254 );

	const std::string strLogs = install.Home() + "/Kestrel/logs";
	EXPECT_TRUE( ContainsInOrder( result.m_strStdout, { "Redirecting stderr to '" + strLogs + "/stderr.txt'",
														   "Logging directory: '" + strLogs + "'" } ) );
	EXPECT_EQ( access( ( strLogs + "/stderr.txt" ).c_str(), W_OK ), 0 );
	EXPECT_EQ( ReadText( install.Root() + "/stderr" ), "" ) << "standard error was not redirected";
}

TEST( BootstrapperProcess, ALeftoverCrashMarkerIsReportedAtTheNextStart )
{
	CInstallCopy install;
	ASSERT_TRUE( install.BReady() );
	const ProcessResult_t first = install.Run( Program( install ), { "-forceunsupportedos" } );
	ASSERT_EQ( first.m_nStatus, 255 );
	EXPECT_EQ( first.m_strStdout.find( "Looks like kestrel didn't shutdown cleanly" ), std::string::npos );

	const ProcessResult_t second = install.Run( Program( install ), {} );
	EXPECT_EQ( second.m_nStatus, 254 );
	EXPECT_TRUE( ContainsInOrder( second.m_strStdout,
		{ "Looks like kestrel didn't shutdown cleanly, scheduling immediate update check", "[----] Verifying installation..." } ) );
	EXPECT_EQ( access( ( install.Home() + "/Kestrel/.crash" ).c_str(), F_OK ), -1 ) << "a clean end removes it";
}

// A legacy registry that an interrupted write left empty, zeroed or random never replaces the user's
// registry at the start: it is set aside, and the current file keeps every key.
TEST( BootstrapperProcess, ADamagedLegacyRegistryLeavesTheCurrentOneWhole )
{
	const std::string strCurrent = "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Zorvik\"\n\t\t\t{\n"
								   "\t\t\t\t\"Kestrel\"\n\t\t\t\t{\n\t\t\t\t\t\"Language\"\t\t\"english\"\n"
								   "\t\t\t\t\t\"LoginName\"\t\t\"someone\"\n\t\t\t\t\t\"InstallPath\"\t\t\"/home/someone/Kestrel\"\n"
								   "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
	std::string strRandom( 2048, '\0' );
	std::mt19937 random( 11 );
	for ( char &ch : strRandom )
		ch = char( random() );
	const std::pair< const char *, std::string > rgCases[] = {
		{ "empty", "" },
		{ "zero-filled", std::string( 4096, '\0' ) },
		{ "random bytes", strRandom },
	};
	for ( const auto &[ pchName, strLegacy ] : rgCases )
	{
		SCOPED_TRACE( pchName );
		CInstallCopy install;
		ASSERT_TRUE( install.BReady() );
		const std::string strCurrentPath = install.Home() + "/.kestrel/registry.qdf";
		const std::string strLegacyPath = install.Home() + "/Kestrel/registry.qdf";
		ASSERT_EQ( mkdir( ( install.Home() + "/.kestrel" ).c_str(), 0700 ), 0 );
		ASSERT_EQ( mkdir( ( install.Home() + "/Kestrel" ).c_str(), 0700 ), 0 );
		std::ofstream( strCurrentPath, std::ios::binary ) << strCurrent;
		std::ofstream( strLegacyPath, std::ios::binary ) << strLegacy;

		const ProcessResult_t result = install.Run( Program( install ), {} );
		EXPECT_EQ( result.m_nStatus, 254 ) << result.m_strStdout;
		// Compared whole; the bytes of a damaged file make no readable message.
		const std::string strCurrentAfter = ReadText( strCurrentPath );
		EXPECT_TRUE( strCurrentAfter == strCurrent ) << "the current registry now holds " << strCurrentAfter.size() << " bytes";
		EXPECT_TRUE( ReadText( strLegacyPath + ".old" ) == strLegacy ) << "not set aside whole";
		EXPECT_NE( access( strLegacyPath.c_str(), F_OK ), 0 );
	}
}

TEST( BootstrapperProcess, MessagesComeFromTheInstalledLanguageFile )
{
	CInstallCopy install;
	ASSERT_TRUE( install.BReady() );
	const std::string strFile = install.Inst() + "/public/kestrelbootstrapper_english.txt";
	std::string strTokens = ReadText( strFile );
	for ( const char *pchText : { "\"Verifying installation...\"", "\"%appname% is no longer supported on your operating system version.\"" } )
	{
		const size_t nAt = strTokens.find( pchText );
		ASSERT_NE( nAt, std::string::npos ) << pchText;
		strTokens.replace( nAt, strlen( pchText ), "\"Checked %appname% here\"" );
	}
	std::ofstream( strFile, std::ios::trunc ) << strTokens;

	const ProcessResult_t result = install.Run( Program( install ), { "-forceunsupportedos" } );
	EXPECT_EQ( result.m_nStatus, 255 );
	EXPECT_TRUE( ContainsInOrder( result.m_strStdout,
		{ "[----] Checked Duduzoziro here", "[  0%] Downloading Update...", "[----] !!! Fatal Error: Checked Duduzoziro here" } ) );
}

TEST( BootstrapperProcess, WithoutTheLanguageFileTheDefaultTextsNameTheProgram )
{
	CInstallCopy install;
	ASSERT_TRUE( install.BReady() );
	ASSERT_EQ( unlink( ( install.Inst() + "/public/kestrelbootstrapper_english.txt" ).c_str() ), 0 );

	const ProcessResult_t unsupported = install.Run( Program( install ), { "-forceunsupportedos" } );
	EXPECT_EQ( unsupported.m_nStatus, 255 );
	EXPECT_TRUE( ContainsInOrder( unsupported.m_strStdout,
		{ "[----] Verifying installation...", "[  0%] Downloading Update...",
			"[----] !!! Fatal Error: Duduzoziro is no longer supported on your operating system version." } ) );
	EXPECT_EQ( unsupported.m_strStdout.find( "%appname%" ), std::string::npos );

	const ProcessResult_t offline = install.Run( Program( install ), {} );
	EXPECT_EQ( offline.m_nStatus, 254 );
	EXPECT_TRUE( ContainsInOrder( offline.m_strStdout, { k_szNoNetworkLine } ) );
}

TEST( BootstrapperProcess, TheCrashHandlerModuleIsTheOneBesideTheExecutableInAFolderWhoseNameHoldsABackslash )
{
	// A pipe at the module's name in the install and in the folder its path names with '/' in place of
	// the backslash: the start names the one it looked at, and it must be its own.
	CInstallCopy install( "Games\\Kestrel" );
	ASSERT_TRUE( install.BReady() );
	const std::string strOtherDir = install.Root() + "/Games/Kestrel/linux32";
	ASSERT_EQ( std::system( ( "mkdir -p '" + strOtherDir + "'" ).c_str() ), 0 );
	for ( const std::string &strDir : { install.Inst() + "/linux32", strOtherDir } )
		ASSERT_EQ( mkfifo( ( strDir + "/crashhandler.so" ).c_str(), 0644 ), 0 ) << strDir;

	const ProcessResult_t result = install.Run( Program( install ), {} );
	EXPECT_EQ( result.m_nStatus, 254 ) << result.m_strStdout;
	const std::string strSaid = result.m_strStdout + ReadText( install.Home() + "/Kestrel/logs/stderr.txt" )
								+ ReadText( install.Home() + "/Kestrel/logs/bootstrap_log.txt" );
	const std::string strLine = " not loaded: found a pipe where a file belongs";
	EXPECT_NE( strSaid.find( "Crash handler " + install.Inst() + "/linux32/crashhandler.so" + strLine ), std::string::npos ) << strSaid;
	EXPECT_EQ( strSaid.find( strOtherDir ), std::string::npos ) << strSaid;
}

TEST( BootstrapperProcess, ElevatedInstallUpdateWithoutADirectoryEndsWith150 )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs an elevated run";
	CInstallCopy install;
	ASSERT_TRUE( install.BReady() );
	const ProcessResult_t result = install.Run( Program( install ), { "-installupdate" } );
	EXPECT_EQ( result.m_nStatus, 150 ) << result.m_strStdout;
	EXPECT_EQ( result.m_strStdout.find( "Verifying installation" ), std::string::npos ) << "the updater ran";

	// With a directory the run goes on (the staged copy itself is not made by this program yet).
	const ProcessResult_t withDir = install.Run( Program( install ), { "-installupdate", install.Root() } );
	EXPECT_EQ( withDir.m_nStatus, 254 ) << withDir.m_strStdout;
}

TEST( BootstrapperProcess, ElevatedRunInAReadOnlyInstallDirEndsWith151 )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs an elevated run";
	CInstallCopy install;
	ASSERT_TRUE( install.BReady() );
	// Root writes anywhere a file system lets it: only a read-only mount, private to this process's own
	// mount namespace, makes the install directory unwritable for it.
	if ( unshare( CLONE_NEWNS ) != 0 || mount( nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr ) != 0 )
		GTEST_SKIP() << "no private mount namespace here";
	const std::string strInst = install.Inst();
	if ( mount( strInst.c_str(), strInst.c_str(), nullptr, MS_BIND, nullptr ) != 0 )
		GTEST_SKIP() << "bind mounts refused";
	if ( mount( nullptr, strInst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr ) != 0 )
	{
		umount( strInst.c_str() );
		GTEST_SKIP() << "read-only remounts refused";
	}
	const ProcessResult_t result = install.Run( Program( install ), {} );
	umount( strInst.c_str() );

	EXPECT_EQ( result.m_nStatus, 151 ) << result.m_strStdout;
	EXPECT_TRUE( ContainsInOrder( result.m_strStdout, { "[  0%] !!! Fatal Error: Duduzoziro can't write to its install dir." } ) );
	EXPECT_EQ( result.m_strStdout.find( "Verifying installation" ), std::string::npos ) << "the updater ran";
}

} // namespace
