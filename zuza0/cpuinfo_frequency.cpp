// Processor clock speed: the first of CPU_MHZ, the sysfs maximum frequency, a measurement against the
// wall clock and the "cpu MHz" line of /proc/cpuinfo that gives an answer.
#include "zuza0/cpuinfo.h"

#include "zuza0/platform.h"
#include "zuza0/platform_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace
{
constexpr int k_nMeasureRounds = 600;
constexpr int64_t k_nMeasureAgreement = 40000;
constexpr int64_t k_nMeasureMinSum = 30000000;

// The platform's cycle counter counts microseconds, so a measurement lands near 1,000,000 and never
// reaches the bound above: the step is kept for counters that tick at the processor's rate.
uint64_t CycleCounter()
{
	return Plat_USTime();
}

double WallSeconds()
{
	timeval tv;
	gettimeofday( &tv, nullptr );
	return static_cast< double >( tv.tv_sec ) + static_cast< double >( tv.tv_usec ) / 1e6;
}

uint64_t FromEnvironment( bool *pbSet )
{
	const char *pchMHz = getenv( "CPU_MHZ" );
	*pbSet = pchMHz != nullptr;
	if ( !pchMHz )
		return 0;
	const int nMHz = static_cast< int >( strtol( pchMHz, nullptr, 10 ) );
	// A negative value would wrap into an absurd speed.
	return nMHz > 0 ? static_cast< uint64_t >( nMHz ) * 1000000u : 0;
}

uint64_t FromMaxFreqFile( const char *pchPath )
{
	FILE *pFile = fopen( pchPath, "r" );
	if ( !pFile )
		return 0;
	char szLine[ 256 ];
	double flKHz = 0.0;
	if ( !PlatReadLine( pFile, szLine, sizeof( szLine ) ) || sscanf( szLine, "%lf", &flKHz ) != 1 )
		flKHz = 0.0;
	fclose( pFile );
	return flKHz > 0.0 ? static_cast< uint64_t >( flKHz * 1000.0 ) : 0;
}

int64_t Distance( int64_t a, int64_t b )
{
	return a > b ? a - b : b - a;
}

uint64_t FromMeasurement()
{
	int64_t nOlder = 0;
	int64_t nPrevious = 80000; // the seeds never agree with each other
	for ( int iRound = 0; iRound < k_nMeasureRounds; ++iRound )
	{
		const uint64_t nStartCount = CycleCounter();
		const double flStart = WallSeconds();
		usleep( 5000 );
		const uint64_t nEndCount = CycleCounter();
		const double flElapsed = WallSeconds() - flStart;
		if ( flElapsed <= 0.0 )
			continue;
		const int64_t nResult = static_cast< int64_t >( static_cast< double >( nEndCount - nStartCount ) / flElapsed );
		if ( Distance( nResult, nPrevious ) <= k_nMeasureAgreement && Distance( nResult, nOlder ) <= k_nMeasureAgreement
			&& Distance( nPrevious, nOlder ) <= k_nMeasureAgreement )
		{
			const int64_t nSum = nResult + nPrevious + nOlder;
			return nSum >= k_nMeasureMinSum ? static_cast< uint64_t >( nSum / 3 ) : 0;
		}
		nOlder = nPrevious;
		nPrevious = nResult;
	}
	return 0;
}

uint64_t FromCpuInfo( const char *pchPath )
{
	FILE *pFile = fopen( pchPath, "r" );
	if ( !pFile )
		return 0;
	char szLine[ 256 ];
	uint64_t nHz = 0;
	while ( PlatReadLine( pFile, szLine, sizeof( szLine ) ) )
	{
		if ( !strstr( szLine, "cpu MHz" ) )
			continue;
		const char *pchColon = strchr( szLine, ':' );
		double flMHz = 0.0;
		if ( pchColon && sscanf( pchColon + 1, "%lf", &flMHz ) == 1 && flMHz > 0.0 )
			nHz = static_cast< uint64_t >( flMHz * 1000000.0 );
		break;
	}
	fclose( pFile );
	return nHz;
}
} // namespace

uint64_t Plat_GetCPUFrequencyForTesting( const char *pchMaxFreqPath, const char *pchCpuInfoPath )
{
	bool bSet;
	const uint64_t nFromEnvironment = FromEnvironment( &bSet );
	if ( bSet )
		return nFromEnvironment;
	if ( const uint64_t nHz = FromMaxFreqFile( pchMaxFreqPath ) )
		return nHz;
	if ( const uint64_t nHz = FromMeasurement() )
		return nHz;
	return FromCpuInfo( pchCpuInfoPath );
}

uint64_t Plat_GetCPUFrequency()
{
	return Plat_GetCPUFrequencyForTesting( k_pchMaxFreqPath, k_pchCpuInfoPath );
}
