// ChromeOS disk-space management through the system's disk program ("/usr/bin/crosdisk"): its figures,
// requests to grant or release space, and the switch tests of the ChromeOS mode. Only active on
// ChromeOS ("-chromeos"); elsewhere every command fails without running anything. No state, no lock;
// each call runs the program (without a shell) and waits for it. Sizes are bytes.
#pragma once

#include <cstdint>

#include <picojson.h>

// Runs "crosdisk <command>" and parses its whole output (at most 64 KiB) as one JSON object into
// reply. True only when the reply's "error" is absent, empty or the number 0.
bool BRunCrosDiskCommand( const char *pszCommand, picojson::object &reply );
// Free (available + expandable), total (disk size + expandable, or 0 without a disk size) and
// expandable bytes; tops the available space up to the reserve when it is below 512 MiB.
bool BChromeOSGetDiskInfo( uint64_t *pFree, uint64_t *pTotal, uint64_t *pExpandable );
// True only when exactly the asked bytes were granted / released; 0 bytes succeed without a run.
bool BChromeOSRequestSpace( uint64_t cubBytes );
bool BChromeOSReleaseSpace( uint64_t cubBytes );
// Makes the disk hold cubNeeded plus the reserve; 0 succeeds without a run.
bool BEnsureDiskSpaceAvailable( uint64_t cubNeeded );
// Gives back what the disk holds beyond the larger of cubRetain and the reserve.
bool BReleaseExcessDiskSpace( uint64_t cubRetain );

bool BChromeOSDiskManagementEnabled(); // "-chromeosdiskmanagement"
bool BChromeOSNoPreallocate();         // "-chromeosnopreallocate"
bool BChromeOSVerbose();               // "-chromeosverbose"
bool BChromeOSAllowsClientBetaChange(); // no "-clientbeta"
uint64_t ChromeOSDiskReserveBytes();   // 1 GiB

// Overrides Plat_IsChromeOS for these operations: -1 uses it, 0 and 1 answer no and yes.
void SetChromeOSForTesting( int nIsChromeOS );
// Runs this program instead of "/usr/bin/crosdisk" (null restores it); the caller keeps the text alive.
void SetCrosDiskProgramForTesting( const char *pszProgram );
