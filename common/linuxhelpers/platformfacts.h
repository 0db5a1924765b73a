// What the Linux platform code asks of the platform core about the maker's systems, and the fixed
// paths of the outside programs and files it uses. Production takes the platform core's answers
// (computed once per process) and the absolute paths below; tests replace either. Any thread.
#pragma once

enum EPlatformFact
{
	k_EPlatformFactKestrelOS,     // Plat_IsKestrelOS
	k_EPlatformFactKestrelOS3,    // Plat_IsKestrelOS3
	k_EPlatformFactKestrelVisor,  // Plat_IsKestrelVisor
	k_EPlatformFactIbis,          // Plat_IsIbis
	k_EPlatformFactCount,
};

enum EOutsidePath
{
	// The maker's privileged OS programs.
	k_EOutsidePathFormatSDCard,
	k_EOutsidePathFormatDevice,
	k_EOutsidePathBiosUpdate,
	k_EOutsidePathDockUpdater,
	k_EOutsidePathDockUpdaterMock,
	k_EOutsidePathCheckSupport,
	k_EOutsidePathTrimDevices,
	k_EOutsidePathFanControl,
	// Where lsof is looked for, in this order.
	k_EOutsidePathLsofUsrSbin,
	k_EOutsidePathLsofUsrBin,
	k_EOutsidePathLsofSbin,
	k_EOutsidePathLsofBin,
	// The installed application entries the autostart entry is copied from.
	k_EOutsidePathDesktopEntry,
	k_EOutsidePathDesktopEntryBeta,
	k_EOutsidePathCount,
};

bool BPlatformFact( EPlatformFact eFact );
const char *OutsidePath( EOutsidePath ePath );

// Tests: -1 asks the platform core again, 0 and 1 answer no and yes.
void SetPlatformFactForTesting( EPlatformFact eFact, int nAnswer );
// Tests: a path in place of the fixed one (null restores it). The text is kept by pointer: the caller
// keeps it alive until it restores the default.
void SetOutsidePathForTesting( EOutsidePath ePath, const char *pchPath );
// Tests: every fact and path back to production.
void ResetPlatformFactsForTesting();
