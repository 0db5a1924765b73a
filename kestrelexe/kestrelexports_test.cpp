// The exported interface: its answers before, during and after the updater's life, the download
// counters as the client sees them, the run-on-exit command line, the start-up lines, and which
// functions the built executable places in its dynamic symbol table.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "kestrelexe/bootstrapperversion.h"
#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/kestrelexports.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterkeys.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/sanitizers.h"

// Most tests are tables of cases run in a loop, with each row named in the failure message. The
// singleton, the program version, the run-on-exit text and the spew levels are process-wide, so a
// test that changes one puts it back for those that follow. The lifetime test runs
// ExpectAnswersWithoutUpdater on both sides of a real updater's life, while the progress test
// needs only plain structs. The last two tests inspect executables on disk, one through nm and one
// by searching the raw bytes, so both install trees must be built first.
static CScratchHome &s_ScratchHome = ScratchHome();

namespace
{

std::string Text( const char *pch )
{
	return pch ? pch : "(null)";
}

// Counts its calls in the int that pUserData points to, so a test can tell that the callback did
// not run.
void CountCallback( const CUtlString &, void *pUserData )
{
	++*static_cast< int * >( pUserData );
}

// What every function answers while there is no updater (before start-up creates it and after the
// teardown destroyed it).
void ExpectAnswersWithoutUpdater()
{
	// An updater left over would make the rows below meaningless. A failed ASSERT leaves only this
	// helper; the test that called it goes on.
	ASSERT_EQ( GetUpdaterSingleton(), nullptr );
	struct Case_t
	{
		const char *m_pchFunction;
		// Turns the answer into text, so functions of different return types share one table; a
		// bool shows as 0 or 1.
		std::function< std::string() > m_fnAnswer;
		std::string m_strExpected;
	};
	// The rows also rely on process-wide state: the version row expects 0, so a test that sets a
	// version must reset it before this runs.
	const Case_t rgCases[] = {
		{ "GetClientLauncherType", [] { return std::to_string( GetClientLauncherType() ); }, "3" },
		{ "GetClientActualLauncherType", [] { return std::to_string( GetClientActualLauncherType() ); }, "3" },
		{ "KestrelBootstrapper_GetEUniverse", [] { return std::to_string( int( KestrelBootstrapper_GetEUniverse() ) ); }, "1" },
		{ "StartCheckingForUpdates", [] { return std::to_string( StartCheckingForUpdates( true, 0 ) ); }, "0" },
		{ "IsCheckingForUpdates", [] { return std::to_string( IsCheckingForUpdates() ); }, "0" },
		{ "IsClientUpdateAvailable", [] { return std::to_string( IsClientUpdateAvailable() ); }, "0" },
		{ "GetClientUpdateBytesToDownload", [] { return std::to_string( GetClientUpdateBytesToDownload() ); }, "0" },
		{ "GetClientUpdateBytesDownloaded", [] { return std::to_string( GetClientUpdateBytesDownloaded() ); }, "0" },
		{ "IsClientUpdateOutOfDiskSpace", [] { return std::to_string( IsClientUpdateOutOfDiskSpace() ); }, "0" },
		{ "IsUpdateSuppressed", [] { return std::to_string( IsUpdateSuppressed() ); }, "0" },
		{ "GetCurrentClientBeta", [] { return Text( GetCurrentClientBeta() ); }, "" },
		{ "GetStartupClientBeta", [] { return Text( GetStartupClientBeta() ); }, "" },
		{ "CanSetClientBeta", [] { return std::to_string( CanSetClientBeta() ); }, "1" },
		{ "GetBootstrapperVersion", [] { return std::to_string( GetBootstrapperVersion() ); }, "0" },
		{ "KestrelBootstrapper_GetInstallDir", [] { return Text( KestrelBootstrapper_GetInstallDir() ); }, GetInstallDir() },
		{ "PermitDownloadClientUpdates, SetClientBeta",
			[] {
				// Neither call has an updater to reach. Were the beta remembered somewhere, the
				// last line would answer "somebeta" instead of "".
				PermitDownloadClientUpdates( false );
				SetClientBeta( "somebeta" );
				return Text( GetCurrentClientBeta() );
			},
			"" },
		{ "KestrelBootstrapper_GetForwardedCommandLine",
			[] {
				int cCalls = 0;
				const bool bAnswer = KestrelBootstrapper_GetForwardedCommandLine( CountCallback, &cCalls );
				return std::to_string( bAnswer ) + " calls " + std::to_string( cCalls );
			},
			"0 calls 0" },
		{ "GetClientBootstrapMetrics",
			[] {
				char szDest[ 16 ];
				// The preset -1 must survive, which shows that nothing is written without an
				// updater.
				int cbWritten = -1;
				const bool bAnswer = GetClientBootstrapMetrics( szDest, sizeof( szDest ), &cbWritten );
				return std::to_string( bAnswer ) + " written " + std::to_string( cbWritten );
			},
			"0 written -1" },
		{ "GetBootstrapperRealm", [] { return std::to_string( int( GetBootstrapperRealm() ) ); }, "1" },
		{ "GetBootstrapperConfigFilePath", [] { return Text( GetBootstrapperConfigFilePath() ); }, "" },
		{ "BGetBootstrapperZero",
			[] {
				// Starts at -1 so that the expected 0 can only come from the call.
				int n = -1;
				const bool bAnswer = BGetBootstrapperZero( &n );
				return std::to_string( bAnswer ) + " out " + std::to_string( n );
			},
			"1 out 0" },
		{ "ForwardToBootstrapLog",
			[] {
				// Without an updater the message goes to standard output with an error prefix. The
				// capture is ended in the same row, since only one can be active at a time.
				testing::internal::CaptureStdout();
				ForwardToBootstrapLog( "lost line" );
				return testing::internal::GetCapturedStdout();
			},
			"Error: failed to forward message to bootstrap log: lost line\n" },
	};
	for ( const Case_t &c : rgCases )
		EXPECT_EQ( c.m_fnAnswer(), c.m_strExpected ) << c.m_pchFunction;
}

TEST( ExportedInterface, AnswersFollowTheUpdatersLifetime )
{
	ExpectAnswersWithoutUpdater();
	// The process-wide version is answered with or without an updater.
	SetBootstrapperVersion( 123 );
	EXPECT_EQ( GetBootstrapperVersion(), 123 );
	// The table of answers without an updater runs again at the end of this test and expects
	// version 0.
	SetBootstrapperVersion( 0 );

	{
		// Suppressed updates: the check is handed to the updater, which starts no pass.
		CUpdaterCommandLineScope args( { "-inhibitbootstrap" } );
		CKestrelUpdater *pUpdater = CreateUpdaterSingleton();
		ASSERT_NE( pUpdater, nullptr );
		ASSERT_TRUE( pUpdater->BInit( NewUpdaterTestHTTPClient(), true ) );

		EXPECT_EQ( KestrelBootstrapper_GetEUniverse(), pUpdater->GetUniverse() );
		EXPECT_EQ( GetBootstrapperRealm(), pUpdater->GetRealm() );
		EXPECT_STREQ( GetBootstrapperConfigFilePath(), pUpdater->GetConfigFilePath() );
		ForwardToBootstrapLog( "forwarded by a neighbour" );
		std::ifstream bootstrapLog( std::string( GetLoggingDir() ) + "/bootstrap_log.txt" );
		const std::string strLog( ( std::istreambuf_iterator< char >( bootstrapLog ) ), std::istreambuf_iterator< char >() );
		// Looks for the end of the line's prefix, the text and the CR LF ending, so neither the
		// prefix's content nor other lines in the log matter.
		EXPECT_NE( strLog.find( "] forwarded by a neighbour\r\n" ), std::string::npos ) << strLog;
		// True although updates are suppressed: it only tells that an updater took the request.
		// The next line shows that no check is running.
		EXPECT_TRUE( StartCheckingForUpdates( true, 0 ) );
		EXPECT_FALSE( IsCheckingForUpdates() );
		EXPECT_TRUE( IsUpdateSuppressed() );
		EXPECT_FALSE( IsClientUpdateAvailable() );
		EXPECT_FALSE( IsClientUpdateOutOfDiskSpace() );
		char szDest[ 16 ];
		int cbWritten = -1;
		EXPECT_FALSE( GetClientBootstrapMetrics( szDest, sizeof( szDest ), &cbWritten ) ) << "no check has saved a record";
		// With an updater but no record the size is written as 0, unlike the untouched -1 without
		// an updater.
		EXPECT_EQ( cbWritten, 0 );
		EXPECT_EQ( CanSetClientBeta(), pUpdater->BCanSetClientBeta() );
		// Both values are set in turn, so whichever was the default, at least one of the calls has
		// to change the flag.
		PermitDownloadClientUpdates( false );
		EXPECT_FALSE( pUpdater->BPermitDownloads() );
		PermitDownloadClientUpdates( true );
		EXPECT_TRUE( pUpdater->BPermitDownloads() );

		// The beta texts stay where they are while the beta does not change.
		const char *pchCurrent = GetCurrentClientBeta();
		EXPECT_STREQ( pchCurrent, pUpdater->GetCurrentClientBeta().Get() );
		// EXPECT_EQ on two char pointers compares the addresses, not the texts: this is the check
		// that the held buffer did not move.
		EXPECT_EQ( GetCurrentClientBeta(), pchCurrent );
		EXPECT_STREQ( GetStartupClientBeta(), pUpdater->GetStartupClientBeta().Get() );

		EXPECT_STREQ( KestrelBootstrapper_GetBaseUserDir(), GetBaseUserDir() );
		EXPECT_STREQ( KestrelBootstrapper_GetLoggingDir(), GetLoggingDir() );
		ForceUpdateNextRestart();
		struct stat st;
		// ForceUpdateNextRestart reports nothing, so the marker file itself has to be looked for.
		EXPECT_EQ( stat( ( std::string( GetBaseUserDir() ) + "/.forceupdate" ).c_str(), &st ), 0 );

		pUpdater->Shutdown();
		// pUpdater dangles from here on; the calls after it must find a null singleton.
		DestroyUpdaterSingleton();
	}
	// The beta functions still hold the texts from the block above, yet must answer "" again.
	ExpectAnswersWithoutUpdater();
}

TEST( ExportedInterface, ProgressCountersAreCutToTheirLow32BitsAndSuppressionHidesThem )
{
	struct Case_t
	{
		// Filled in member order: suppressed, out of disk space, to download, downloaded,
		// downloading, pending manifest. Rows that stop early leave the rest at their defaults, so
		// a new member in the middle of the struct would shift these values.
		ClientUpdateProgress_t m_progress;
		bool m_bAvailable;
		uint32_t m_unToDownload, m_unDownloaded;
		bool m_bOutOfDiskSpace;
	};
	// Worked numbers: 5000000000 - 4294967296 = 705032704. 4294967295 + 1 = 4294967296 has only
	// zeros in its low 32 bits, so 0 is reported as downloaded while the update still counts as
	// available.
	const Case_t rgCases[] = {
		{ {}, false, 0, 0, false },
		{ { false, false, 5000000000ull, 0, 0 }, true, 705032704u, 0, false },
		// Downloaded and in-flight bytes add up before they are cut.
		{ { false, false, 0, 4294967295ull, 1 }, true, 0, 0, false },
		{ { false, false, 0, 10, 20 }, true, 0, 30, false },
		{ { false, true, 7, 0, 0 }, true, 7, 0, true },
		// A verified pending manifest with all its packages is an update without anything to download.
		{ { false, false, 0, 0, 0, true }, true, 0, 0, false },
		// Suppressed updates are never available nor short of space; the counters still show.
		{ { true, true, 7, 1, 2 }, false, 7, 3, false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( testing::Message() << "to download " << c.m_progress.m_cubToDownload << " downloaded "
											 << c.m_progress.m_cubDownloaded << " suppressed " << c.m_progress.m_bUpdateSuppressed );
		EXPECT_EQ( BClientUpdateAvailable( c.m_progress ), c.m_bAvailable );
		EXPECT_EQ( ClientUpdateBytesToDownload( c.m_progress ), c.m_unToDownload );
		EXPECT_EQ( ClientUpdateBytesDownloaded( c.m_progress ), c.m_unDownloaded );
		EXPECT_EQ( BClientUpdateOutOfDiskSpace( c.m_progress ), c.m_bOutOfDiskSpace );
	}
}

TEST( ExportedInterface, RunOnExitCommandLineIsStoredAndEmptiedByNullOrEmptyText )
{
	struct Case_t
	{
		const char *m_pchCommandLine;
		int m_nStatus; // of main for a code-0 end without a relaunch
	};
	// The setter stores three blanks as they are, yet the exit status is 0 as for no command line,
	// so it is MainExitStatus that treats blank text as nothing to run.
	const Case_t rgCases[] = { { "kestrel -foo", 42 }, { "", 0 }, { "x", 42 }, { nullptr, 0 }, { "   ", 0 } };
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( Text( c.m_pchCommandLine ) );
		// Set first so that the null and "" rows prove that an existing command line is emptied,
		// not that none was there.
		KestrelBootstrapper_SetCommandLineToRunOnExit( "earlier" );
		KestrelBootstrapper_SetCommandLineToRunOnExit( c.m_pchCommandLine );
		EXPECT_STREQ( RunOnExitCommandLine().Get(), c.m_pchCommandLine ? c.m_pchCommandLine : "" );
		EXPECT_EQ( MainExitStatus( 0, false ), c.m_nStatus );
	}
	// Leaves no command line behind, as it would change the exit status that later tests in this
	// process see.
	KestrelBootstrapper_SetCommandLineToRunOnExit( nullptr );
}

TEST( ExportedInterface, StartupLogNamesEveryFunctionWithItsAddressInOrder )
{
	// The group's levels are shared by the whole process; they are saved here and put back once
	// the lines are captured.
	int32_t nConsoleLevel = 0, nLogFileLevel = 0;
	CLogger::GetSpewGroupLevels( k_ESpewClient, &nConsoleLevel, &nLogFileLevel );
	// The lines are written at level 4, so the group is raised to 4 for console and file alike and
	// its earlier setting cannot hide them.
	CLogger::SetSpewGroupLevels( k_ESpewClient, 4, 4 );
	std::vector< std::string > vecLines;
	{
		CSpewCapture recorder;
		WriteExportedInterfaceStartupLog();
		// Copied out while the recorder still lives; it ends with this block, before the levels
		// are restored.
		vecLines = recorder.Spews( SPEW_MESSAGE );
	}
	CLogger::SetSpewGroupLevels( k_ESpewClient, nConsoleLevel, nLogFileLevel );

	// Comparing whole vectors checks the order, the count and each text, so this list has to
	// change together with the table in WriteExportedInterfaceStartupLog.
	const std::pair< const char *, const void * > rgExpected[] = {
		{ "KestrelBootstrapper_GetEUniverse", reinterpret_cast< const void * >( &KestrelBootstrapper_GetEUniverse ) },
		{ "KestrelBootstrapper_GetInstallDir", reinterpret_cast< const void * >( &KestrelBootstrapper_GetInstallDir ) },
		{ "KestrelBootstrapper_GetBaseUserDir", reinterpret_cast< const void * >( &KestrelBootstrapper_GetBaseUserDir ) },
		{ "KestrelBootstrapper_GetLoggingDir", reinterpret_cast< const void * >( &KestrelBootstrapper_GetLoggingDir ) },
		{ "KestrelBootstrapper_GetForwardedCommandLine", reinterpret_cast< const void * >( &KestrelBootstrapper_GetForwardedCommandLine ) },
		{ "KestrelBootstrapper_SetCommandLineToRunOnExit", reinterpret_cast< const void * >( &KestrelBootstrapper_SetCommandLineToRunOnExit ) },
		{ "GetBootstrapperVersion", reinterpret_cast< const void * >( &GetBootstrapperVersion ) },
		{ "IsCheckingForUpdates", reinterpret_cast< const void * >( &IsCheckingForUpdates ) },
		{ "StartCheckingForUpdates", reinterpret_cast< const void * >( &StartCheckingForUpdates ) },
		{ "IsClientUpdateAvailable", reinterpret_cast< const void * >( &IsClientUpdateAvailable ) },
		{ "GetClientUpdateBytesToDownload", reinterpret_cast< const void * >( &GetClientUpdateBytesToDownload ) },
		{ "GetClientUpdateBytesDownloaded", reinterpret_cast< const void * >( &GetClientUpdateBytesDownloaded ) },
		{ "ClientUpdateRunFrame", reinterpret_cast< const void * >( &ClientUpdateRunFrame ) },
		{ "PermitDownloadClientUpdates", reinterpret_cast< const void * >( &PermitDownloadClientUpdates ) },
		{ "GetCurrentClientBeta", reinterpret_cast< const void * >( &GetCurrentClientBeta ) },
		{ "GetStartupClientBeta", reinterpret_cast< const void * >( &GetStartupClientBeta ) },
		{ "SetClientBeta", reinterpret_cast< const void * >( &SetClientBeta ) },
		{ "CanSetClientBeta", reinterpret_cast< const void * >( &CanSetClientBeta ) },
		{ "ForceUpdateNextRestart", reinterpret_cast< const void * >( &ForceUpdateNextRestart ) },
		{ "GetClientLauncherType", reinterpret_cast< const void * >( &GetClientLauncherType ) },
		{ "GetClientActualLauncherType", reinterpret_cast< const void * >( &GetClientActualLauncherType ) },
		{ "IsClientUpdateOutOfDiskSpace", reinterpret_cast< const void * >( &IsClientUpdateOutOfDiskSpace ) },
	};
	std::vector< std::string > vecExpected;
	for ( const auto &entry : rgExpected )
	{
		char szLine[ 256 ];
		// Uses the same %p as the start-up lines, so the address is spelled alike on both sides.
		snprintf( szLine, sizeof( szLine ), "%s: %p\n", entry.first, entry.second );
		vecExpected.push_back( szLine );
	}
	EXPECT_EQ( vecLines, vecExpected );
}

// Names of the functions the symbol table lists with the given nm options.
std::set< std::string > FunctionSymbols( const std::string &strOptions, const std::string &strFile )
{
	std::set< std::string > setNames;
	// The command goes through the shell. The single quotes keep a path with spaces in one piece,
	// but not a path that itself contains a single quote.
	FILE *pPipe = popen( ( "nm " + strOptions + " '" + strFile + "'" ).c_str(), "r" );
	// An empty set also results when nm is missing or prints nothing. It cannot pass unnoticed, as
	// the caller expects names in it.
	if ( !pPipe )
		return setNames;
	char szLine[ 1024 ];
	while ( fgets( szLine, sizeof( szLine ), pPipe ) )
	{
		char szAddress[ 64 ], szType[ 8 ], szName[ 900 ];
		// A line such as "08049f20 T SetClientBeta" gives three fields. T is a global function and
		// W a weak definition; a lower-case t, a local function, is left out, as are data symbols.
		// Each width is one less than its buffer, for the ending zero.
		if ( sscanf( szLine, "%63s %7s %899s", szAddress, szType, szName ) == 3 && ( szType[ 0 ] == 'T' || szType[ 0 ] == 'W' ) )
			setNames.insert( szName );
	}
	pclose( pPipe );
	return setNames;
}

TEST( ExportedInterface, ExecutableExportsExactlyTheElevenFunctions )
{
	if ( KESTREL_ASAN || KESTREL_TSAN )
		GTEST_SKIP() << "a sanitizer build exports its runtime's interface and the unoptimised copies of "
						"inline functions that shared libraries also define; the plain build checks the program's own";
	const std::string strExecutable = KESTREL_PRODUCT_INSTALL_DIR "/linux32/duduzoziro";
	// -D reads the dynamic symbol table, the one that lookups by name at run time use. The
	// functions are extern "C", so their names appear there unmangled.
	const std::set< std::string > setDynamic = FunctionSymbols( "-D --defined-only", strExecutable );
	const std::set< std::string > setExpected = { "GetBootstrapperVersion", "GetClientLauncherType", "ClientUpdateRunFrame",
		"StartCheckingForUpdates", "IsCheckingForUpdates", "IsClientUpdateAvailable", "GetClientUpdateBytesToDownload",
		"GetClientUpdateBytesDownloaded", "GetCurrentClientBeta", "GetStartupClientBeta", "SetClientBeta" };
	// Equality works both ways: an export too many fails just as a missing one does.
	EXPECT_EQ( setDynamic, setExpected );

	// The rest of the interface is global in the executable, just not reachable by name at run time.
	const std::set< std::string > setAll = FunctionSymbols( "--defined-only", strExecutable );
	for ( const char *pchName : { "GetClientActualLauncherType", "KestrelBootstrapper_GetEUniverse",
			  "KestrelBootstrapper_SetCommandLineToRunOnExit", "PermitDownloadClientUpdates", "IsClientUpdateOutOfDiskSpace",
			  "IsUpdateSuppressed", "CanSetClientBeta", "ForceUpdateNextRestart", "KestrelBootstrapper_GetInstallDir",
			  "KestrelBootstrapper_GetBaseUserDir", "KestrelBootstrapper_GetLoggingDir",
			  "KestrelBootstrapper_GetForwardedCommandLine", "GetClientBootstrapMetrics", "WORKAROUND_GdbSymbolLoadHook" } )
	{
		// Needs an executable that still has its full symbol table: in a stripped one these names
		// would be gone and the count 0.
		EXPECT_EQ( setAll.count( pchName ), 1u ) << pchName;
		EXPECT_EQ( setDynamic.count( pchName ), 0u ) << pchName;
	}
}

TEST( ExportedInterface, OnlyTheTestTreeCarriesTheTestKeysAndHost )
{
	const auto fnRead = []( const std::string &strFile )
	{
		// Opened at the end, so that tellg gives the file's size.
		std::ifstream in( strFile, std::ios::binary | std::ios::ate );
		// If the file cannot be opened tellg gives -1; raised to 0 it makes an empty string
		// instead of a huge size.
		std::string strBytes( size_t( std::max< std::streamoff >( in.tellg(), 0 ) ), '\0' );
		// The stream still stands at the end, where a read would get nothing.
		in.seekg( 0 );
		in.read( strBytes.data(), std::streamsize( strBytes.size() ) );
		// An unread product file would pass the search for absent texts below, so emptiness has to
		// fail by itself. ASSERT cannot be used in a function that returns a value.
		EXPECT_FALSE( strBytes.empty() ) << strFile;
		return strBytes;
	};
	const std::string strProduct = fnRead( KESTREL_PRODUCT_INSTALL_DIR "/linux32/duduzoziro" );
	const std::string strTest = fnRead( KESTREL_INSTALL_DIR "/linux32/duduzoziro" );
	for ( const char *pchTestOnly : { g_UpdaterBuiltIns.m_pchManifestPublicKey, g_UpdaterBuiltIns.m_rgpchHostsListPublicKeys[ 1 ],
			  g_UpdaterBuiltIns.m_rgpchHostsListPublicKeys[ 2 ], g_UpdaterBuiltIns.m_pchPublicDownloadHost, "KESTREL_TEST_CA_FILE",
			  "KESTREL_TEST_HTTP2" } )
	{
		// Finding the text in the test executable shows that this search can see it in a built
		// file; only then does its absence from the product mean something.
		EXPECT_NE( std::string::npos, strTest.find( pchTestOnly ) ) << pchTestOnly;
		EXPECT_EQ( std::string::npos, strProduct.find( pchTestOnly ) ) << pchTestOnly;
	}
}

} // namespace
