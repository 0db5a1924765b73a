// What the process knows about its processor: logical and physical counts from /proc/cpuinfo, the
// clock speed (CPU_MHZ, sysfs, a measurement or /proc/cpuinfo) and fixed vendor and model texts. This
// platform has none of the x86 feature flags. The record is filled on first use without a lock.
#pragma once

#include <cstdint>

struct CPUInformation
{
	int32_t m_nSize;                   // 56 once filled; the record is filled while it is anything else
	uint32_t m_unFeatureFlags : 25;    // x86 feature bits; all clear on this platform
	uint8_t m_nLogicalProcessors;      // "processor" lines
	uint8_t m_nPhysicalProcessors;     // distinct packages x distinct cores, or the logical count
	uint64_t m_ullSpeed;               // Hz; 0 when unknown
	const char *m_pchVendor;           // "ARM-64"
	const char *m_pchModel;            // "Unknown"
	int32_t m_nCacheDescriptions;      // 0
	const void *m_pCacheDescriptions;  // null
};
static_assert( sizeof( CPUInformation ) == 56, "CPUInformation keeps its 56-byte layout" );

// The caller-supplied 128-byte form of Plat_GetCPUInformationEx.
struct CPUInformationEx_t
{
	uint32_t m_unTag;                 // k_unCPUInformationExTag
	uint32_t m_unPageSize;            // 4096
	uint16_t m_unLogicalProcessors;
	uint16_t m_unPhysicalProcessors;
	uint32_t m_unFeatureFlags;
	uint64_t m_ullSpeed;
	uint32_t m_unVersion;             // k_unCPUInformationExVersion
	uint32_t m_unCacheInfo;           // taken from the cache descriptions beyond 19 of them; 0 here
	char m_szVendor[ 16 ];
	char m_szModel[ 48 ];
	uint8_t m_rgubReserved[ 32 ];     // zero
};
static_assert( sizeof( CPUInformationEx_t ) == 128, "CPUInformationEx_t is a 128-byte record" );

constexpr uint32_t k_unCPUInformationExTag = 0x81716151u;
constexpr uint32_t k_unCPUInformationExVersion = 0x00010004u;

// The process-wide record, filled on the first call. Racing first callers fill it with the same values.
const CPUInformation &Plat_GetCPUInformation();
// Clock speed in Hz, worked out again on every call; 0 when no source answers.
uint64_t Plat_GetCPUFrequency();
void Plat_GetCPUInformationEx( CPUInformationEx_t *pInfo );
const char *Plat_GetCPUVendorText(); // "ARM-64"
const char *Plat_GetCPUModelText();  // "Unknown"

// The same work on given files in place of "/proc/cpuinfo" and the sysfs maximum-frequency file.
void Plat_FillCPUInformationForTesting( CPUInformation *pInfo, const char *pchCpuInfoPath, const char *pchMaxFreqPath );
uint64_t Plat_GetCPUFrequencyForTesting( const char *pchMaxFreqPath, const char *pchCpuInfoPath );
