// This executable exports no universe function: the public universe is assumed.
#include "common/linuxhelpers/desktopintegration/desktopintegration.h"

#include <string>

#include <gtest/gtest.h>

#include "common/linuxhelpers/platformfacts.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"

// Enabling autostart under universe 1 has to copy the public desktop entry and leave the beta one
// alone.
TEST( DesktopIntegrationNoExport, PublicUniverse )
{
	CScratchDir home;
	ASSERT_TRUE( home.IsValid() );
	CScopedEnv envHome( "HOME", home.Dir().c_str() );
	// An inherited XDG_CONFIG_HOME would replace HOME/.config as the base, and the path expected
	// below would not hold.
	CScopedEnv envConfigHome( "XDG_CONFIG_HOME", nullptr );
	EXPECT_EQ( GetCurrentUniverse(), 1 );

	CUtlString strPath;
	ASSERT_TRUE( GetAutostartEntryPath( strPath ) );
	EXPECT_EQ( std::string( strPath.Get() ), home.Path( ".config/autostart/kestrel.desktop" ) );

	// The two sources hold different text, so the content of the autostart entry tells which one
	// was copied.
	const std::string strPublic = home.Path( "public.desktop" ), strBeta = home.Path( "beta.desktop" );
	WriteText( strPublic, "public" );
	WriteText( strBeta, "beta" );
	SetOutsidePathForTesting( k_EOutsidePathDesktopEntry, strPublic.c_str() );
	SetOutsidePathForTesting( k_EOutsidePathDesktopEntryBeta, strBeta.c_str() );
	EXPECT_TRUE( BSetAutostartEnabled( true ) );
	EXPECT_EQ( ReadText( strPath.Get() ), "public" );
	ResetPlatformFactsForTesting();
}
