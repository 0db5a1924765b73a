// Tick clock, times since start, the awake clock and wall-clock conversions. The boot-time clock keeps
// counting while the machine is suspended, so deadlines measured in ticks stay honest across a suspend;
// the awake clock does not, so a limit on what a peer does while we listen does not run out in one.
#include "zuza0/platform.h"

#include <sys/time.h>
#include <time.h>

namespace
{
constexpr uint64_t k_nTicksPerSecond = 1000000000ull;
// 100 ns intervals between 1601-01-01 and 1970-01-01 UTC.
constexpr uint64_t k_nFileTimeUnixEpoch = 116444736000000000ull;

std::atomic< uint64_t > s_nStartTick{ 0 };
std::atomic< uint64_t > s_nAwakeStartTick{ 0 };
// Nanoseconds of a suspend that tests pretend happened.
std::atomic< uint64_t > s_nSuspendedForTesting{ 0 };

uint64_t ReadClock( clockid_t idClock )
{
	timespec ts;
	clock_gettime( idClock, &ts );
	return static_cast< uint64_t >( ts.tv_sec ) * k_nTicksPerSecond + static_cast< uint64_t >( ts.tv_nsec );
}

uint64_t ReadBootTimeClock()
{
	return ReadClock( CLOCK_BOOTTIME ) + s_nSuspendedForTesting.load( std::memory_order_relaxed );
}

uint64_t ReadAwakeClock()
{
	return ReadClock( CLOCK_MONOTONIC );
}

uint64_t LatchedStart( std::atomic< uint64_t > &nLatch, uint64_t ( *pfnRead )() )
{
	uint64_t nStart = nLatch.load( std::memory_order_acquire );
	if ( nStart == 0 )
	{
		uint64_t nExpected = 0;
		const uint64_t nNow = pfnRead();
		// The first reading wins; a racing thread's reading is equally valid but must not move the origin.
		nStart = nLatch.compare_exchange_strong( nExpected, nNow, std::memory_order_acq_rel ) ? nNow : nExpected;
	}
	return nStart;
}

uint64_t StartTick()
{
	return LatchedStart( s_nStartTick, ReadBootTimeClock );
}

uint64_t AwakeStartTick()
{
	return LatchedStart( s_nAwakeStartTick, ReadAwakeClock );
}

// Latch the start ticks before main so that times since start count from process initialisation.
[[maybe_unused]] const uint64_t s_nStartTickAtInit = StartTick();
[[maybe_unused]] const uint64_t s_nAwakeStartTickAtInit = AwakeStartTick();
}

// Constant-initialised, so static initialisers of other units can read them in any order.
int64_t g_nPlatTicksPerSecond = static_cast< int64_t >( k_nTicksPerSecond );
double g_flPlatMicrosecondsPerTick = 1e6 / static_cast< double >( k_nTicksPerSecond );
double g_flPlatMillisecondsPerTick = 1e3 / static_cast< double >( k_nTicksPerSecond );
double g_flPlatSecondsPerTick = 1.0 / static_cast< double >( k_nTicksPerSecond );

std::atomic< int64_t > g_nFastTimerTicksPerSecond{ 0 };

namespace
{
std::atomic< uint64_t ( * )() > s_pfnTicksForTesting{ nullptr };
}

uint64_t Plat_GetTicks()
{
	StartTick();
	if ( uint64_t ( *pfnTicks )() = s_pfnTicksForTesting.load( std::memory_order_acquire ) )
		return pfnTicks();
	return ReadBootTimeClock();
}

void Plat_SetTicksForTesting( uint64_t ( *pfnTicks )() )
{
	s_pfnTicksForTesting.store( pfnTicks, std::memory_order_release );
}

uint64_t Plat_GetTicksPerSecond()
{
	return k_nTicksPerSecond;
}

uint64_t Plat_TickDeltaToMilliseconds( uint64_t nStartTick, uint64_t nEndTick )
{
	return ( nEndTick - nStartTick ) / 1000000ull;
}

uint64_t Plat_TickDeltaToMicroseconds( uint64_t nStartTick, uint64_t nEndTick )
{
	return ( nEndTick - nStartTick ) / 1000ull;
}

uint64_t Plat_TickAddMicroseconds( uint64_t nTicks, int64_t nMicroseconds )
{
	const double flTicks = static_cast< double >( nMicroseconds ) * 1e9 / 1e6;
	return nTicks + static_cast< uint64_t >( static_cast< int64_t >( flTicks ) );
}

static uint64_t TicksSinceStart()
{
	const uint64_t nStart = StartTick();
	return ReadBootTimeClock() - nStart;
}

double Plat_FloatTime()
{
	return static_cast< double >( TicksSinceStart() ) / 1e9;
}

uint32_t Plat_MSTime()
{
	return static_cast< uint32_t >( TicksSinceStart() / 1000000ull );
}

uint64_t Plat_MSTime64()
{
	return TicksSinceStart() / 1000000ull;
}

uint64_t Plat_USTime()
{
	return static_cast< uint64_t >( static_cast< double >( TicksSinceStart() ) * 0.001 );
}

double Plat_AwakeFloatTime()
{
	const uint64_t nStart = AwakeStartTick();
	return static_cast< double >( ReadAwakeClock() - nStart ) / 1e9;
}

void Plat_SetSuspendedTimeForTesting( double flSeconds )
{
	s_nSuspendedForTesting.store( flSeconds > 0.0 ? static_cast< uint64_t >( flSeconds * 1e9 ) : 0, std::memory_order_relaxed );
}

CFastTimer::CFastTimer()
	: m_nStartTick( 0 ), m_nCurrentTick( 0 ), m_nEndTick( 0 )
{
	if ( g_nFastTimerTicksPerSecond.load( std::memory_order_relaxed ) == 0 )
		g_nFastTimerTicksPerSecond.store( static_cast< int64_t >( Plat_GetTicksPerSecond() ), std::memory_order_relaxed );
}

uint64_t Plat_GetFileTime()
{
	timeval tv;
	gettimeofday( &tv, nullptr );
	return static_cast< uint64_t >( tv.tv_sec ) * 10000000ull + static_cast< uint64_t >( tv.tv_usec ) * 10ull + k_nFileTimeUnixEpoch;
}

double Plat_FileTimeToUnixTime( uint64_t nFileTime )
{
	return static_cast< double >( nFileTime ) * 1e-7 - 11644473600.0;
}

char *Plat_asctime( const struct tm *pTime, char *pchBuf )
{
	return asctime_r( pTime, pchBuf );
}

char *Plat_ctime( const time_t *pTime, char *pchBuf )
{
	return ctime_r( pTime, pchBuf );
}

struct tm *Plat_gmtime( const time_t *pTime, struct tm *pResult )
{
	return gmtime_r( pTime, pResult );
}

struct tm *Plat_localtime( const time_t *pTime, struct tm *pResult )
{
	return localtime_r( pTime, pResult );
}

time_t Plat_timegm( struct tm *pTime )
{
	return timegm( pTime );
}

long Plat_GetTimezone()
{
	tzset();
	return timezone;
}

int Plat_GetDaylight()
{
	tzset();
	return daylight;
}
