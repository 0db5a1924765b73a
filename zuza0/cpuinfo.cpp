// The processor record: counts from /proc/cpuinfo, the speed, and the fixed texts of this platform.
#include "zuza0/cpuinfo.h"

#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/platform_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace
{
// Also the mark of a filled record: each fill stores it in m_nSize, and Plat_GetCPUInformation
// fills again as long as it finds another value there.
constexpr int32_t k_nFilledSize = 56;
constexpr const char *k_pchVendor = "ARM-64";
constexpr const char *k_pchModel = "Unknown";

// Ids 0-255 count; anything else on the line is ignored.
void MarkId( const char *pchLine, bool *pbSeen )
{
	const char *pchColon = strchr( pchLine, ':' );
	if ( !pchColon )
		return;
	const long nId = strtol( pchColon + 1, nullptr, 10 );
	if ( nId >= 0 && nId <= 255 )
		pbSeen[ nId ] = true;
}

// Counts distinct ids, since a repeated id sets the same flag again.
int CountSeen( const bool *pbSeen )
{
	int nCount = 0;
	for ( int i = 0; i < 256; ++i )
		nCount += pbSeen[ i ] ? 1 : 0;
	return nCount;
}

// False when the file cannot be opened.
bool CountProcessors( const char *pchPath, CPUInformation *pInfo )
{
	FILE *pFile = fopen( pchPath, "r" );
	if ( !pFile )
		return false;
	bool rgbCoreSeen[ 256 ] = {};
	bool rgbPackageSeen[ 256 ] = {};
	uint8_t nLogical = 0;
	char szLine[ 256 ];
	while ( PlatReadLine( pFile, szLine, sizeof( szLine ) ) )
	{
		if ( strncasecmp( szLine, "processor", 9 ) == 0 )
			++nLogical;
		else if ( strncasecmp( szLine, "core id", 7 ) == 0 )
			MarkId( szLine, rgbCoreSeen );
		else if ( strncasecmp( szLine, "physical id", 11 ) == 0 )
			MarkId( szLine, rgbPackageSeen );
	}
	fclose( pFile );
	pInfo->m_nLogicalProcessors = nLogical;
	// Core ids repeat in each package, so the distinct counts are multiplied: two packages that
	// both list cores 0 and 1 give 2 x 2 = 4. If either kind of id is absent the product is 0 and
	// the logical count is used.
	const uint8_t nPhysical = static_cast< uint8_t >( CountSeen( rgbPackageSeen ) * CountSeen( rgbCoreSeen ) );
	pInfo->m_nPhysicalProcessors = nPhysical ? nPhysical : nLogical;
	return true;
}

CPUInformation s_CPUInformation;
} // namespace

// Zeroing first matters because the feature flags and cache descriptions are not set afterwards.
// An unknown speed is reported but does not stop the counting.
void Plat_FillCPUInformationForTesting( CPUInformation *pInfo, const char *pchCpuInfoPath, const char *pchMaxFreqPath )
{
	memset( static_cast< void * >( pInfo ), 0, sizeof( *pInfo ) );
	pInfo->m_nSize = k_nFilledSize;

	// The frequency path comes first here, the reverse of this function's own order, and swapping
	// two strings would still compile. The call can sleep in 5 ms rounds when neither CPU_MHZ nor
	// the sysfs file gives a speed.
	pInfo->m_ullSpeed = Plat_GetCPUFrequencyForTesting( pchMaxFreqPath, pchCpuInfoPath );
	if ( pInfo->m_ullSpeed == 0 )
		SpewError( "Unable to determine CPU Frequency. Try defining CPU_MHZ.\n" );

	if ( !CountProcessors( pchCpuInfoPath, pInfo ) )
	{
		// Set before the assertion, so a program that continues past it has a usable record.
		pInfo->m_nLogicalProcessors = 1;
		pInfo->m_nPhysicalProcessors = 1;
		Assert( !"couldn't read cpu information from /proc/cpuinfo" );
	}

	pInfo->m_pchVendor = k_pchVendor;
	pInfo->m_pchModel = k_pchModel;
}

// Later calls return the same record without reading anything again, so a CPU_MHZ changed after
// the first call has no effect.
const CPUInformation &Plat_GetCPUInformation()
{
	if ( s_CPUInformation.m_nSize != k_nFilledSize )
		Plat_FillCPUInformationForTesting( &s_CPUInformation, k_pchCpuInfoPath, k_pchMaxFreqPath );
	return s_CPUInformation;
}

// May trigger the first fill of the shared record, with the time that takes. The memset also
// clears the reserved bytes.
void Plat_GetCPUInformationEx( CPUInformationEx_t *pInfo )
{
	const CPUInformation &info = Plat_GetCPUInformation();
	memset( pInfo, 0, sizeof( *pInfo ) );
	pInfo->m_unTag = k_unCPUInformationExTag;
	pInfo->m_unPageSize = 4096;
	pInfo->m_unLogicalProcessors = info.m_nLogicalProcessors;
	pInfo->m_unPhysicalProcessors = info.m_nPhysicalProcessors;
	pInfo->m_unFeatureFlags = info.m_unFeatureFlags;
	pInfo->m_ullSpeed = info.m_ullSpeed;
	pInfo->m_unVersion = k_unCPUInformationExVersion;
	pInfo->m_unCacheInfo = 0; // only a list of more than 19 cache descriptions would fill it
	// The texts are copied into this record, whereas CPUInformation only points at the constants.
	Plat_strncpy( pInfo->m_szVendor, info.m_pchVendor, sizeof( pInfo->m_szVendor ) );
	Plat_strncpy( pInfo->m_szModel, info.m_pchModel, sizeof( pInfo->m_szModel ) );
}

// Returns the constant directly, so it works without the record being filled.
const char *Plat_GetCPUVendorText()
{
	return k_pchVendor;
}

const char *Plat_GetCPUModelText()
{
	return k_pchModel;
}
