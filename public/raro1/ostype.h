// The OS type: one signed number per operating system and version (EOSType), the running system's
// type from the kernel line of "/proc/version" (computed once), "at least" comparisons within a
// family, display names and platform words. Safe on any thread.
#pragma once

#include <cstdint>

#include "raro1/platformenums.h"

EOSType GetOSType();
bool IsOSTypeAtLeast( EOSType eType, EOSType eMinimum );
bool IsRunningOSTypeAtLeast( EOSType eMinimum );
// "Unknown" for values without a display name.
const char *GetNameFromOSType( EOSType eType );
// "linux", "windows", ... for the running system; *pbIs64Bit (may be null) whether the process is 64-bit.
const char *GetPlatformName( bool *pbIs64Bit );
const char *GetPlatformNameForPlatformType( EPlatformType ePlatformType );
EPlatformType GetPlatformTypeForOSType( EOSType eType, bool bIs64Bit );
// A description of the installed distribution: the first release file with more than 3 bytes, else
// the uname fields. Returns pchBuffer (null stays null).
const char *GetOSReleaseText( char *pchBuffer, int cubBuffer );

struct OSVersionRecord_t
{
	static constexpr uint32_t k_unTag = 0x71615141;

	uint32_t m_unTag;
	int32_t m_eOSType;
	int32_t m_nMajor;
	int32_t m_nMinor; // -1 for a family value without a minor version
	uint64_t m_ulReserved;
	char m_szKernel[ 192 ]; // first line of "/proc/version"
};
void GetOSVersionRecord( OSVersionRecord_t *pRecord );

// Reads the kernel line from another path than "/proc/version", without caching.
EOSType GetOSTypeFromFileForTesting( const char *pszVersionPath );
