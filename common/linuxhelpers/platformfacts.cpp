// The platform facts with their test answers, and the path table with its test paths.
#include "common/linuxhelpers/platformfacts.h"

#include <atomic>

#include "zuza0/platform.h"

namespace
{
// Indexed by EOutsidePath, so the entries must stand in the enum's order. An entry put in the
// wrong place still compiles and hands callers another program's path.
const char *const k_rgpchOutsidePaths[ k_EOutsidePathCount ] = {
	"/usr/bin/kestrelos-polkit-helpers/kestrelos-format-sdcard",
	"/usr/bin/kestrelos-polkit-helpers/kestrelos-format-device",
	"/usr/bin/kestrelos-polkit-helpers/whimbrel-biosupdate",
	"/usr/bin/kestrelos-polkit-helpers/whimbrel-dock-updater",
	"/usr/lib/whimbrel-dock-updater/whimbrel-dock-updater-mock.sh",
	"/usr/bin/kestrelos-polkit-helpers/whimbrel-check-support",
	"/usr/bin/kestrelos-polkit-helpers/kestrelos-trim-devices",
	"/usr/bin/kestrelos-polkit-helpers/whimbrel-fan-control",
	"/usr/sbin/lsof",
	"/usr/bin/lsof",
	"/sbin/lsof",
	"/bin/lsof",
	"/usr/share/applications/kestrel.desktop",
	"/usr/share/applications/kestrelbeta.desktop",
};

// Constant-initialised, so a query made before main sees the production answers.
std::atomic< int > s_rgnFactsForTesting[ k_EPlatformFactCount ] = { -1, -1, -1, -1 };
// Null means no override, so empty initialisation is right here. The facts above differ: 0 is a
// real "no" there, so a new fact needs its own -1 in that list.
std::atomic< const char * > s_rgpchOutsidePathsForTesting[ k_EOutsidePathCount ] = {};

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new fact without a case here.
bool BAskPlatformCore( EPlatformFact eFact )
{
	switch ( eFact )
	{
	case k_EPlatformFactKestrelOS:
		return Plat_IsKestrelOS();
	case k_EPlatformFactKestrelOS3:
		return Plat_IsKestrelOS3();
	case k_EPlatformFactKestrelVisor:
		return Plat_IsKestrelVisor();
	case k_EPlatformFactIbis:
		return Plat_IsIbis();
	case k_EPlatformFactCount:
		break;
	}
	return false;
}
} // namespace

bool BPlatformFact( EPlatformFact eFact )
{
	// An enum can hold a cast integer, so the range is checked before it becomes an array index.
	if ( eFact < 0 || eFact >= k_EPlatformFactCount )
		return false;
	const int nOverride = s_rgnFactsForTesting[ eFact ].load();
	// The platform core is asked only when no override is set: -1 asks it, 0 gives false and 1
	// gives true.
	return nOverride < 0 ? BAskPlatformCore( eFact ) : nOverride != 0;
}

const char *OutsidePath( EOutsidePath ePath )
{
	// An unknown path gives an empty string rather than null, so the result can be read as text
	// either way.
	if ( ePath < 0 || ePath >= k_EOutsidePathCount )
		return "";
	const char *pchOverride = s_rgpchOutsidePathsForTesting[ ePath ].load();
	return pchOverride ? pchOverride : k_rgpchOutsidePaths[ ePath ];
}

void SetPlatformFactForTesting( EPlatformFact eFact, int nAnswer )
{
	// Stored answers are reduced to -1, 0 or 1: -5 becomes -1 and 7 becomes 1. An unknown fact is
	// ignored.
	if ( eFact >= 0 && eFact < k_EPlatformFactCount )
		s_rgnFactsForTesting[ eFact ].store( nAnswer < 0 ? -1 : ( nAnswer ? 1 : 0 ) );
}

void SetOutsidePathForTesting( EOutsidePath ePath, const char *pchPath )
{
	if ( ePath >= 0 && ePath < k_EOutsidePathCount )
		s_rgpchOutsidePathsForTesting[ ePath ].store( pchPath );
}

void ResetPlatformFactsForTesting()
{
	// Each store is atomic by itself, but the reset as a whole is not: a query on another thread
	// may see some overrides gone and others still set.
	for ( int i = 0; i < k_EPlatformFactCount; ++i )
		SetPlatformFactForTesting( EPlatformFact( i ), -1 );
	for ( int i = 0; i < k_EOutsidePathCount; ++i )
		SetOutsidePathForTesting( EOutsidePath( i ), nullptr );
}
