#include "zuza0/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "zuza0/testsupport/fixturepath.h"

// The OS and session tests cache their first answer for the life of the process, so every case runs
// in a forked child that has never asked them; the child reports its answers as its exit status.
// Nothing in this file calls a cached test in the parent process.

namespace
{
enum EOSBits
{
	k_EKestrelOS = 1,
	k_EKestrelOS3 = 2,
	k_EChromeOS = 4,
	k_EKestrelVisor = 8,
	k_EIbis = 16,
	k_EKestrelSlate = 32,
};

[[noreturn]] void ExitWithOSBits( std::vector< const char * > vecArgs )
{
	Plat_SetCommandLineForTesting( static_cast< int >( vecArgs.size() ), const_cast< char ** >( vecArgs.data() ) );
	const int nBits = ( Plat_IsKestrelOS() ? k_EKestrelOS : 0 ) | ( Plat_IsKestrelOS3() ? k_EKestrelOS3 : 0 )
		| ( Plat_IsChromeOS() ? k_EChromeOS : 0 ) | ( Plat_IsKestrelVisor() ? k_EKestrelVisor : 0 )
		| ( Plat_IsIbis() ? k_EIbis : 0 ) | ( Plat_IsKestrelSlate() ? k_EKestrelSlate : 0 );
	_exit( nBits );
}
}

TEST( PlatOSRelease, IdLine )
{
	struct Case { const char *pszFixture; bool bKestrelOS; };
	const Case cases[] = {
		{ "os-release-kestrelos", true },  // VERSION_ID and ID_LIKE are other keys
		{ "os-release-quoted", false },    // quotes are not removed
		{ "os-release-spaced", true },     // caseless key and value, white space and CR LF trimmed
		{ "os-release-debian", false },    // the first ID line decides
		{ "os-release-noid", false },
		{ "no-such-file", false },
	};
	const std::string strMissing = Fixture( "no-such-file" );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszFixture );
		const std::string strPath = Fixture( c.pszFixture );
		EXPECT_EQ( Plat_IsKestrelOSReleaseForTesting( strMissing.c_str(), strPath.c_str() ), c.bKestrelOS );
	}

	// The host's file wins when it can be opened; the second is read only without it.
	const std::string strYes = Fixture( "os-release-kestrelos" );
	const std::string strNo = Fixture( "os-release-debian" );
	EXPECT_FALSE( Plat_IsKestrelOSReleaseForTesting( strNo.c_str(), strYes.c_str() ) );
	EXPECT_TRUE( Plat_IsKestrelOSReleaseForTesting( strYes.c_str(), strNo.c_str() ) );
}

TEST( PlatOSTestsDeathTest, SwitchesDecide )
{
	// The machine's own os-release takes part in Plat_IsKestrelOS; it is read on every call, so the
	// parent may ask it.
	const int nRelease = Plat_IsKestrelOSRelease() ? k_EKestrelOS : 0;
	struct Case { std::vector< const char * > vecArgs; int nBits; };
	const Case cases[] = {
		{ { "prog" }, nRelease },
		{ { "-hometest", "-ibis" }, nRelease | k_EIbis }, // argv[0] is not a switch
		{ { "prog", "-hometest" }, k_EKestrelOS },        // a device-mode switch alone
		{ { "prog", "-kestrelslate" }, k_EKestrelOS },    // a device mode, yet never a slate
		{ { "prog", "-kestrelconsole" }, k_EKestrelOS },
		{ { "prog", "-kestrelos" }, k_EKestrelOS },
		{ { "prog", "-kestrelos3" }, k_EKestrelOS | k_EKestrelOS3 },
		{ { "prog", "-avocet" }, k_EKestrelOS | k_EKestrelOS3 },
		{ { "prog", "-dunlin" }, nRelease | k_EKestrelVisor },
		{ { "prog", "-kestrelvisor" }, nRelease | k_EKestrelVisor },
		{ { "prog", "-chromeos", "-ibis=1" }, nRelease | k_EChromeOS | k_EIbis },
		{ { "prog", "-ibisx", "-chromeosx" }, nRelease },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << "argv[1] " << ( c.vecArgs.size() > 1 ? c.vecArgs[ 1 ] : "(none)" ) );
		EXPECT_EXIT( ExitWithOSBits( c.vecArgs ), testing::ExitedWithCode( c.nBits ), "" );
	}
}

[[noreturn]] static void ExitWithIbisAnswers()
{
	std::vector< const char * > vecIbis = { "prog", "-ibis" };
	Plat_SetCommandLineForTesting( 2, const_cast< char ** >( vecIbis.data() ) );
	const bool bFirst = Plat_IsIbis();
	std::vector< const char * > vecNone = { "prog" };
	Plat_SetCommandLineForTesting( 1, const_cast< char ** >( vecNone.data() ) );
	_exit( bFirst && Plat_IsIbis() && !Plat_HasCommandLineParm( "-ibis" ) ? 0 : 1 );
}

TEST( PlatOSTestsDeathTest, FirstAnswerIsKept )
{
	EXPECT_EXIT( ExitWithIbisAnswers(), testing::ExitedWithCode( 0 ), "" );
}

// Bits: 1 compositor session, 2 WSL, 4 KestrelOS compositor session.
[[noreturn]] static void ExitWithSessionBits( const char *pchCompositor, const char *pchWSL, const char *pchSwitch )
{
	auto SetOrUnset = []( const char *pchName, const char *pchValue ) {
		if ( pchValue )
			setenv( pchName, pchValue, 1 );
		else
			unsetenv( pchName );
	};
	SetOrUnset( "GLASSPANE_WAYLAND_DISPLAY", pchCompositor );
	SetOrUnset( "WSL_DISTRO_NAME", pchWSL );
	std::vector< const char * > vecArgs = { "prog", pchSwitch };
	Plat_SetCommandLineForTesting( 2, const_cast< char ** >( vecArgs.data() ) );
	_exit( ( Plat_IsCompositorSession() ? 1 : 0 ) | ( Plat_IsWSL() ? 2 : 0 ) | ( Plat_IsKestrelOSCompositorSession() ? 4 : 0 ) );
}

TEST( PlatOSTestsDeathTest, SessionVariables )
{
	struct Case { const char *pszCompositor; const char *pszWSL; const char *pszSwitch; int nExpected; };
	const int nReleaseCompositor = Plat_IsKestrelOSRelease() ? 4 : 0;
	const Case cases[] = {
		{ "wayland-0", nullptr, "-kestrelos", 1 | 4 },
		{ "wayland-0", "Debian", "-nothing", 1 | 2 | nReleaseCompositor },
		{ "", "", "-kestrelos", 0 }, // set but empty counts as unset
		{ nullptr, nullptr, "-hometest", 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << ( c.pszCompositor ? c.pszCompositor : "(unset)" ) << " / " << ( c.pszWSL ? c.pszWSL : "(unset)" ) );
		EXPECT_EXIT( ExitWithSessionBits( c.pszCompositor, c.pszWSL, c.pszSwitch ), testing::ExitedWithCode( c.nExpected ), "" );
	}
}
