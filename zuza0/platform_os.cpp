// Which OS, device mode and session the process runs in. Start-up asks these often, so each answer
// is computed once; only the os-release test reads its file on every call.
#include "zuza0/platform.h"

#include "zuza0/platform_internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace
{
// "-kestrelos3" and "-avocet" also stand in k_rgpchOS3Switches, so either one makes both
// Plat_IsKestrelOS and Plat_IsKestrelOS3 true.
constexpr const char *k_rgpchOSSwitches[] = { "-kestrelos", "-kestrelos3", "-avocet" };
constexpr const char *k_rgpchDeviceModeSwitches[] = { "-kestrelslate", "-hometest", "-kestrelconsole" };
constexpr const char *k_rgpchOS3Switches[] = { "-kestrelos3", "-avocet" };
constexpr const char *k_rgpchVisorSwitches[] = { "-kestrelvisor", "-dunlin" };

template < size_t N >
bool AnySwitchPresent( const char *const ( &rgpchSwitches )[ N ] )
{
	for ( const char *pchSwitch : rgpchSwitches )
	{
		if ( Plat_HasCommandLineParm( pchSwitch ) )
			return true;
	}
	return false;
}

bool IsEnvSetAndNotEmpty( const char *pchName )
{
	const char *pchValue = getenv( pchName );
	return pchValue && *pchValue;
}

// One answer per test, computed by the first caller; other callers wait for it.
class CCachedTest
{
public:
	// The first answer holds for the life of the process; later changes to the arguments or
	// environment go unseen. One test may call another inside fnCompute because each has its own
	// once_flag, but a test that reached itself again would deadlock.
	template < typename Fn >
	bool Get( Fn fnCompute )
	{
		std::call_once( m_once, [ & ] { m_bValue = fnCompute(); } );
		return m_bValue;
	}

private:
	std::once_flag m_once;
	bool m_bValue = false;
};
}

bool Plat_IsKestrelOSReleaseForTesting( const char *pchHostOsReleasePath, const char *pchOsReleasePath )
{
	FILE *pFile = fopen( pchHostOsReleasePath, "r" );
	// The second path is tried only when the first cannot be opened, not when the first lacks an
	// ID line.
	if ( !pFile )
		pFile = fopen( pchOsReleasePath, "r" );
	if ( !pFile )
		return false;

	bool bKestrelOS = false;
	char szLine[ 512 ];
	while ( PlatReadLine( pFile, szLine, sizeof( szLine ) ) )
	{
		char *pchEquals = strchr( szLine, '=' );
		if ( !pchEquals )
			continue;
		*pchEquals = '\0';
		// The whole key is compared, so "VERSION_ID=3" is passed over. "ID=kestrelos" splits into
		// "ID" and a value that still carries its line end, hence the stripping below. The first
		// ID line decides.
		if ( Plat_stricmp( szLine, "ID" ) != 0 )
			continue;
		char *pchValue = pchEquals + 1;
		Plat_StripWhitespace( pchValue );
		bKestrelOS = Plat_stricmp( pchValue, "kestrelos" ) == 0;
		break;
	}
	fclose( pFile );
	return bKestrelOS;
}

bool Plat_IsKestrelOSRelease()
{
	return Plat_IsKestrelOSReleaseForTesting( "/run/host/etc/os-release", "/etc/os-release" );
}

bool Plat_IsKestrelOS()
{
	static CCachedTest s_test;
	return s_test.Get( [] {
		// Evaluated left to right, so the os-release file is read only when no OS switch is given.
		return AnySwitchPresent( k_rgpchOSSwitches ) || Plat_IsKestrelOSRelease() || AnySwitchPresent( k_rgpchDeviceModeSwitches );
	} );
}

bool Plat_IsKestrelOS3()
{
	static CCachedTest s_test;
	return s_test.Get( [] { return AnySwitchPresent( k_rgpchOS3Switches ); } );
}

bool Plat_IsKestrelOSOOBEImage()
{
	static CCachedTest s_test;
	// The marker file only has to exist, and it is looked for only once Plat_IsKestrelOS holds.
	return s_test.Get( [] { return Plat_IsKestrelOS() && access( "/etc/kestrelos-oobe-image", F_OK ) == 0; } );
}

bool Plat_IsCompositorSession()
{
	static CCachedTest s_test;
	return s_test.Get( [] { return IsEnvSetAndNotEmpty( "GLASSPANE_WAYLAND_DISPLAY" ); } );
}

bool Plat_IsKestrelOSCompositorSession()
{
	static CCachedTest s_test;
	// Both parts are cached themselves, so this reuses their answers if they have already been
	// asked.
	return s_test.Get( [] { return Plat_IsKestrelOS() && Plat_IsCompositorSession(); } );
}

bool Plat_IsChromeOS()
{
	static CCachedTest s_test;
	return s_test.Get( [] { return Plat_HasCommandLineParm( "-chromeos" ); } );
}

bool Plat_IsKestrelVisor()
{
	static CCachedTest s_test;
	return s_test.Get( [] { return AnySwitchPresent( k_rgpchVisorSwitches ); } );
}

bool Plat_IsIbis()
{
	static CCachedTest s_test;
	return s_test.Get( [] { return Plat_HasCommandLineParm( "-ibis" ); } );
}

bool Plat_IsKestrelSlate()
{
	return false;
}

bool Plat_IsWSL()
{
	static CCachedTest s_test;
	// WSL sets this variable to the distribution's name; an empty value counts as not set.
	return s_test.Get( [] { return IsEnvSetAndNotEmpty( "WSL_DISTRO_NAME" ); } );
}
