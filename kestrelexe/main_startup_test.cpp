// Start-up pieces and the decisions around the main loop: the open-file limit, the argument vector,
// main's exit status, the ".crash" marker, the first-start breadcrumb, the logo and the updater
// singleton; the network core started and stopped with the frame services.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/runtime/framefunction.h"
#include "common/runtime/scheduledfunction.h"
#include "common/runtime/workthreadpool.h"
#include "common/net/net.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "kestrelexe/testmain/recordingupdateui.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "raro1/fileio_path.h"
#include "raro1/testsupport/freshprocess.h"
#include "zuza0/dbg.h"
#include "zuza0/testsupport/spewcapture.h"

// Checks the start-up helpers one at a time, by their return values and by the traces they leave:
// files on disk, captured spew, recorded UI calls, registered frame functions and thread pools.
// Marker and breadcrumb cases work in a CTempDir of their own, so no case finds another's
// leftovers. State shared by the process needs more care: the command line is put back and the
// run-on-exit line emptied, the updater singleton is used up in a fresh process, and the network
// test measures against lists taken before the start.
static CScratchHome &s_MainStartupScratchHome = ScratchHome();

namespace
{

// Owns one new directory: the constructor makes it and the destructor removes it with whatever a
// test put inside. A copy would remove the same directory a second time, so keep one object per
// directory.
class CTempDir
{
public:
	CTempDir()
	{
		// mkdtemp writes the chosen name over the X characters, so the template has to be a
		// writable array and not a string literal.
		char szTemplate[] = "/tmp/kestrelexe_startup_XXXXXX";
		m_strPath = mkdtemp( szTemplate );
	}
	~CTempDir() { std::system( ( "rm -rf '" + m_strPath + "'" ).c_str() ); }
	std::string Path( const char *pchName ) const { return m_strPath + "/" + pchName; }

private:
	std::string m_strPath;
};

TEST( OpenFileLimit, AsksForAtLeast9216WithinTheHardLimit )
{
	struct Case_t
	{
		rlim_t m_rlimSoft, m_rlimHard, m_rlimAsked;
	};
	// The expected values follow min( max( soft, 9216 ), hard ). For soft 1024 and hard 4096 the
	// minimum lifts 1024 to 9216, then the hard limit brings it down to 4096.
	const Case_t rgCases[] = {
		{ 1024, 4096, 4096 },          // a hard limit below 9216 caps the request
		{ 1024, RLIM_INFINITY, 9216 }, // no hard limit: exactly the minimum
		{ 20000, 65536, 20000 },       // a soft limit above the minimum stays
		{ 9216, 9216, 9216 },
		{ 100000, RLIM_INFINITY, 100000 },
	};
	for ( const Case_t &c : rgCases )
	{
		EXPECT_EQ( OpenFileSoftLimitToAsk( c.m_rlimSoft, c.m_rlimHard ), c.m_rlimAsked )
			<< "soft " << c.m_rlimSoft << " hard " << c.m_rlimHard;
	}
}

TEST( BootstrapArgv, ReplacesElementZeroWithTheExecutablePathAndEndsWithNull )
{
	char szZero[] = "relative/name";
	char szOne[] = "-dev";
	char szTwo[] = "with blank";
	char *rgArgv[] = { szZero, szOne, szTwo, nullptr };

	CBootstrapArgv argv;
	ASSERT_TRUE( argv.BBuild( 3, rgArgv ) );
	// Three arguments give a count of 4 because the closing null is counted too.
	ASSERT_EQ( argv.Count(), 4 );
	char **ppArgv = argv.Get();

	// readlink adds no terminator: the zeroed buffer, offered with one byte less than its size,
	// supplies it.
	char szExe[ PATH_MAX ] = {};
	ASSERT_GT( readlink( "/proc/self/exe", szExe, sizeof( szExe ) - 1 ), 0 );
	EXPECT_STREQ( ppArgv[ 0 ], szExe );
	EXPECT_EQ( ppArgv[ 0 ][ 0 ], '/' );
	// These compare pointers, not text. Element zero has storage of its own, while the later
	// elements are the caller's own strings, which must therefore outlive the vector.
	EXPECT_NE( ppArgv[ 0 ], szZero );
	EXPECT_EQ( ppArgv[ 1 ], szOne );
	EXPECT_EQ( ppArgv[ 2 ], szTwo );
	EXPECT_EQ( ppArgv[ 3 ], nullptr );
}

TEST( MainExitStatus, RelaunchOrARunOnExitCommandLineGives42 )
{
	struct Case_t
	{
		int m_nCode;
		bool m_bRelaunch;
		const char *m_pchRunOnExit;
		int m_nStatus;
	};
	// A relaunch gives 42 even with an empty run-on-exit line. Without one, the line decides: a
	// single token is enough for 42, and a line of blanks, tabs or newlines leaves the code as it
	// was.
	const Case_t rgCases[] = {
		{ -2, true, "", 42 },
		{ -1, false, "x", 42 },
		{ 0, false, "  \"quoted arg\" ", 42 },
		{ -1, false, "   ", -1 },  // blanks split into no token
		{ -2, false, " \t\n", -2 },
		{ 0, false, "", 0 },
		{ -107, false, "", -107 },
	};
	for ( const Case_t &c : rgCases )
	{
		RunOnExitCommandLine().SetValue( c.m_pchRunOnExit );
		EXPECT_EQ( MainExitStatus( c.m_nCode, c.m_bRelaunch ), c.m_nStatus )
			<< "code " << c.m_nCode << " relaunch " << c.m_bRelaunch << " run-on-exit '" << c.m_pchRunOnExit << "'";
	}
	// The run-on-exit line outlives this test; a token left in it would turn a later
	// MainExitStatus result into 42.
	RunOnExitCommandLine().SetValue( "" );
}

TEST( CrashMarker, ALeftoverMarkerIsReportedAndEveryStartTouchesIt )
{
	CTempDir dir;
	const std::string strMarker = dir.Path( ".crash" );
	{
		CSpewCapture spew;
		EXPECT_FALSE( BCheckAndTouchCrashMarker( strMarker.c_str() ) );
		EXPECT_TRUE( spew.Spews( SPEW_MESSAGE ).empty() );
		EXPECT_TRUE( BFileExists( strMarker.c_str() ) );
	}
	// Puts the marker's time far back, so that the second start's touch shows even when both
	// starts fall within the same second.
	ASSERT_TRUE( BSetFileTime( strMarker.c_str(), 1000000000 ) );
	{
		CSpewCapture spew;
		EXPECT_TRUE( BCheckAndTouchCrashMarker( strMarker.c_str() ) );
		EXPECT_EQ( spew.Spews( SPEW_MESSAGE ),
			std::vector< std::string >{ "Looks like kestrel didn't shutdown cleanly, scheduling immediate update check\n" } );
		EXPECT_GT( GetFileModificationTime( strMarker.c_str() ), 1000000000 );
	}
}

TEST( FirstStartBreadcrumb, AnythingAtThePathCountsAsPresentAndLinksAreNeverFollowed )
{
	enum EPlanted
	{
		k_eNothing,
		k_eFile,
		k_eLinkToMissing,
		k_eLinkToFile,
	};
	struct Case_t
	{
		const char *m_pchName;
		EPlanted m_ePlanted;
		bool m_bPresent;
	};
	// Both link cases count as present because lstat looks at the link itself. With stat the
	// dangling link would look absent.
	const Case_t rgCases[] = {
		{ "absent", k_eNothing, false },
		{ "file", k_eFile, true },
		{ "dangling link", k_eLinkToMissing, true },
		{ "link to a file", k_eLinkToFile, true },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CTempDir dir;
		const std::string strCrumb = dir.Path( "crumb" );
		const std::string strTarget = dir.Path( "target" );
		if ( c.m_ePlanted == k_eFile )
			std::ofstream( strCrumb ) << "x";
		if ( c.m_ePlanted == k_eLinkToFile )
		{
			std::ofstream( strTarget ) << "precious";
			ASSERT_TRUE( BSetFileTime( strTarget.c_str(), 1000000000 ) );
		}
		if ( c.m_ePlanted == k_eLinkToMissing || c.m_ePlanted == k_eLinkToFile )
		{
			ASSERT_EQ( symlink( strTarget.c_str(), strCrumb.c_str() ), 0 );
		}

		EXPECT_EQ( BBreadcrumbPresentElseCreate( strCrumb.c_str() ), c.m_bPresent );

		struct stat st;
		// lstat again, since the dangling link must still be found here although its target does
		// not exist.
		ASSERT_EQ( lstat( strCrumb.c_str(), &st ), 0 );
		if ( c.m_ePlanted == k_eNothing )
		{
			EXPECT_TRUE( S_ISREG( st.st_mode ) );
			EXPECT_EQ( st.st_size, 0 );
			EXPECT_TRUE( BBreadcrumbPresentElseCreate( strCrumb.c_str() ) ) << "the second start finds it";
		}
		if ( c.m_ePlanted == k_eLinkToMissing )
		{
				EXPECT_FALSE( BFileExists( strTarget.c_str() ) ) << "the link's target was created";
		}
		if ( c.m_ePlanted == k_eLinkToFile )
		{
			EXPECT_EQ( ReadText( strTarget ), "precious" );
			EXPECT_EQ( GetFileModificationTime( strTarget.c_str() ), 1000000000 ) << "the link's target was touched";
		}
	}
}

TEST( LogoAfterLoop, ShownOnlyUnderTheCompositorAfterAHiddenLoopOnALaterStart )
{
	// The order is part of the check: the text is cleared and the progress set before the show
	// request, and the progress is set again between the two frames.
	const std::vector< std::string > vecLogo = { "SetStatusText()", "SetProgressPercent(-201)", "Show", "RunFrame",
		"SetProgressPercent(-201)", "RunFrame" };
	struct Case_t
	{
		bool m_bUIShown, m_bCompositor, m_bCrumbPresent;
		bool m_bLogo, m_bCrumbAfter;
	};
	// ShowLogoAfterLoop tests the UI, then the compositor, then the breadcrumb, and stops at the
	// first that rules the logo out. So only the second row creates a breadcrumb; the fourth and
	// sixth start without one and end without one.
	const Case_t rgCases[] = {
		{ false, true, true, true, true },
		{ false, true, false, false, true }, // the first start since boot only leaves the breadcrumb
		{ true, true, true, false, true },
		{ true, true, false, false, false },  // a shown UI never looks at the breadcrumb
		{ false, false, true, false, true },
		{ false, false, false, false, false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( testing::Message() << "shown " << c.m_bUIShown << " compositor " << c.m_bCompositor << " crumb "
										 << c.m_bCrumbPresent );
		CTempDir dir;
		const std::string strCrumb = dir.Path( "crumb" );
		if ( c.m_bCrumbPresent )
			std::ofstream( strCrumb ) << "";
		CRecordingUpdateUI ui;
		CSpewCapture spew;

		ShowLogoAfterLoop( ui, c.m_bUIShown, c.m_bCompositor, strCrumb.c_str() );

		EXPECT_EQ( ui.Calls(), c.m_bLogo ? vecLogo : std::vector< std::string >() );
		EXPECT_EQ( spew.Spews( SPEW_MESSAGE ),
			std::vector< std::string >{ c.m_bLogo ? "UpdateUI: showing logo" : "UpdateUI: skip show logo\n" } );
		EXPECT_EQ( BFileExists( strCrumb.c_str() ), c.m_bCrumbAfter );
		if ( c.m_bLogo )
		{
				// One entry per RunFrame call: each logo frame gets a limit of 50000 microseconds.
				EXPECT_EQ( ui.FrameMicroSec(), ( std::vector< uint64_t >{ 50000, 50000 } ) );
		}
	}
}

TEST( OSSupport, OnlyTheSwitchMakesTheOSUnsupported )
{
	// The command line belongs to the process, so it is saved here and put back at the end. The
	// checks in between are EXPECT, not ASSERT, because an early return would leave the test's
	// local arrays in place.
	int nSavedArgc = 0;
	char **ppSavedArgv = Plat_GetCommandLineArgs( &nSavedArgc );
	char szProgram[] = "duduzoziro";
	char szSwitch[] = "-forceunsupportedos";
	// The switch with one more letter, which catches a match by prefix.
	char szOther[] = "-forceunsupportedosx";
	char *rgWith[] = { szProgram, szSwitch, nullptr };
	char *rgOther[] = { szProgram, szOther, nullptr };
	char *rgWithout[] = { szProgram, nullptr };

	Plat_SetCommandLineForTesting( 2, rgWith );
	EXPECT_FALSE( BIsOSSupported() );
	Plat_SetCommandLineForTesting( 2, rgOther );
	EXPECT_TRUE( BIsOSSupported() );
	Plat_SetCommandLineForTesting( 1, rgWithout );
	EXPECT_TRUE( BIsOSSupported() );
	Plat_SetCommandLineForTesting( nSavedArgc, ppSavedArgv );
}

// Its destruction is for good, and the updater tests of this program need a process that has not
// reached it: the checks run in a fresh copy.
TEST( UpdaterSingleton, OneUpdaterPerProcessAndNoneAfterItsDestruction )
{
	ExpectChecksPassInFreshProcess( [] {
		CSpewCapture spew;
		EXPECT_EQ( GetUpdaterSingleton(), nullptr );
		CKestrelUpdater *pUpdater = CreateUpdaterSingleton();
		ASSERT_NE( pUpdater, nullptr );
		EXPECT_EQ( GetUpdaterSingleton(), pUpdater );
		EXPECT_TRUE( spew.Spews( SPEW_ASSERT ).empty() );

		// A repeated creation hands back the existing updater and raises one assert. The capture
		// spans the whole lambda, so the refused creation after the destruction brings the count
		// to 2.
		EXPECT_EQ( CreateUpdaterSingleton(), pUpdater ) << "a second creation replaced the running updater";
		EXPECT_EQ( spew.Spews( SPEW_ASSERT ).size(), 1u );

		DestroyUpdaterSingleton();
		EXPECT_EQ( GetUpdaterSingleton(), nullptr );
		EXPECT_EQ( CreateUpdaterSingleton(), nullptr );
		EXPECT_EQ( GetUpdaterSingleton(), nullptr );
		EXPECT_EQ( spew.Spews( SPEW_ASSERT ).size(), 2u );
	} );
}

// The names of the frame functions registered with the process's manager, of both types in use.
std::vector< std::string > RegisteredFrameFunctionNames()
{
	std::vector< std::string > vecNames;
	// Functions of type k_EFrameTypeRunUntilCompletedLowPri, which the main loop also runs, are
	// not listed.
	for ( EFrameType eType : { k_EFrameTypeRunOnce, k_EFrameTypeRunUntilCompleted } )
	{
		const CUtlVector< CBaseFrameFunction * > &vec = g_FrameFunctionMgr.GetFrameFunctions( eType );
		for ( int i = 0; i < vec.Count(); ++i )
		{
			// A slot in the manager's list can be null and is skipped.
			if ( vec[ i ] )
				vecNames.push_back( vec[ i ]->GetName() );
		}
	}
	// Sorting makes the comparison independent of registration order. Duplicates stay, so a
	// function registered twice still shows as a difference.
	std::sort( vecNames.begin(), vecNames.end() );
	return vecNames;
}

// Names of the process's thread pools, sorted so that the tree's own order does not matter to the
// comparison.
std::vector< std::string > WorkThreadPoolNames()
{
	std::vector< std::string > vecNames;
	CUtlRBTree< CWorkThreadPool * > &tree = GetAllWorkThreadPools();
	for ( int i = tree.FirstInOrder(); i != tree.InvalidIndex(); i = tree.NextInOrder( i ) )
		vecNames.push_back( tree[ i ]->GetName() );
	std::sort( vecNames.begin(), vecNames.end() );
	return vecNames;
}

TEST( NetworkCoreStartUp, StartsTheCoreAndTheFrameServicesStopIt )
{
	// Earlier tests in this process may have left functions or pools behind, so the expected lists
	// are these plus what the start adds.
	const std::vector< std::string > vecFunctionsBefore = RegisteredFrameFunctionNames();
	const std::vector< std::string > vecPoolsBefore = WorkThreadPoolNames();
	// Same order as in BootstrapperMain: the scheduled functions' frame function is registered
	// before the network core starts.
	g_FrameFunctionMgr.Register( &GetScheduledFunctionMgr().GetFrameFunction() );
	StartNetworkCore();

	const std::vector< std::string > vecNetwork = { "CNet::BFrameHandleCompletedWorkItems", "CNet::BFrameFuncRunHosts",
		"CNet::BFrameFuncPollConnections", "CNet::BFrameFuncWakeUpConnections", "CTCPConnection::BFrameFuncRunConnections" };
	// Expects the earlier names, the five network functions and the scheduler's one, each added
	// once.
	std::vector< std::string > vecExpectedFunctions = vecFunctionsBefore;
	vecExpectedFunctions.insert( vecExpectedFunctions.end(), vecNetwork.begin(), vecNetwork.end() );
	vecExpectedFunctions.push_back( "CScheduledFunctionMgr::BFrameFuncRun" );
	std::sort( vecExpectedFunctions.begin(), vecExpectedFunctions.end() );
	EXPECT_EQ( RegisteredFrameFunctionNames(), vecExpectedFunctions );
	std::vector< std::string > vecExpectedPools = vecPoolsBefore;
	vecExpectedPools.push_back( "CNet Encrypt" );
	vecExpectedPools.push_back( "CNet Resolver" );
	std::sort( vecExpectedPools.begin(), vecExpectedPools.end() );
	EXPECT_EQ( WorkThreadPoolNames(), vecExpectedPools );

	ShutdownFrameServices();
	// Only the five network names must be gone; this loop does not require the list to equal the
	// earlier one. The pools below must match exactly.
	for ( const std::string &strName : RegisteredFrameFunctionNames() )
		EXPECT_EQ( std::find( vecNetwork.begin(), vecNetwork.end(), strName ), vecNetwork.end() ) << strName;
	EXPECT_EQ( WorkThreadPoolNames(), vecPoolsBefore );
	EXPECT_FALSE( CNet::BIsInitialized() );
}

} // namespace
