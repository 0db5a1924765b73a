#include "zuza0/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <unistd.h>

TEST( PlatTime, TickConversions )
{
	struct Case { uint64_t nStart; uint64_t nEnd; uint64_t nMicroseconds; uint64_t nMilliseconds; };
	const Case cases[] = {
		{ 1000, 1000 + 1999, 1, 0 },
		{ 5, 5 + 999, 0, 0 },
		{ 0, 1999999, 1999, 1 },
		{ 7, 7 + 3000000000ull, 3000000, 3000 },
		{ ~0ull - 10, ( ~0ull - 10 ) + 4000, 4, 0 }, // the difference is taken before dividing, so a wrap is harmless
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.nStart << ".." << c.nEnd );
		EXPECT_EQ( Plat_TickDeltaToMicroseconds( c.nStart, c.nEnd ), c.nMicroseconds );
		EXPECT_EQ( Plat_TickDeltaToMilliseconds( c.nStart, c.nEnd ), c.nMilliseconds );
	}

	EXPECT_EQ( Plat_TickAddMicroseconds( 1000, 5 ), 6000u );
	EXPECT_EQ( Plat_TickAddMicroseconds( 10000, -3 ), 7000u );
	EXPECT_EQ( Plat_TickAddMicroseconds( 0, 0 ), 0u );
}

TEST( PlatTime, RatesMatchTheTickUnit )
{
	EXPECT_EQ( Plat_GetTicksPerSecond(), 1000000000u );
	EXPECT_EQ( g_nPlatTicksPerSecond, 1000000000 );
	EXPECT_DOUBLE_EQ( g_flPlatMicrosecondsPerTick, 0.001 );
	EXPECT_DOUBLE_EQ( g_flPlatMillisecondsPerTick, 1e-6 );
	EXPECT_DOUBLE_EQ( g_flPlatSecondsPerTick, 1e-9 );

	CFastTimer timer;
	EXPECT_EQ( timer.m_nStartTick, 0u );
	EXPECT_EQ( timer.m_nCurrentTick, 0u );
	EXPECT_EQ( timer.m_nEndTick, 0u );
	EXPECT_EQ( g_nFastTimerTicksPerSecond.load(), 1000000000 );
}

// Process start in boot-time nanoseconds, from the kernel's own record (field 22 of /proc/self/stat).
static uint64_t ProcessStartBootTimeNs()
{
	FILE *pFile = fopen( "/proc/self/stat", "r" );
	if ( !pFile )
		return 0;
	char szStat[ 4096 ];
	const size_t cch = fread( szStat, 1, sizeof( szStat ) - 1, pFile );
	fclose( pFile );
	szStat[ cch ] = '\0';
	const char *pch = strrchr( szStat, ')' ); // the command name may hold blanks
	unsigned long long ullStartJiffies = 0;
	if ( !pch || sscanf( pch + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &ullStartJiffies ) != 1 )
		return 0;
	return ullStartJiffies * ( 1000000000ull / static_cast< uint64_t >( sysconf( _SC_CLK_TCK ) ) );
}

TEST( PlatTime, TimesSinceStartCountFromProcessStart )
{
	const uint64_t nProcessStart = ProcessStartBootTimeNs();
	ASSERT_NE( nProcessStart, 0u );

	const uint64_t nTicksBefore = Plat_GetTicks();
	const double flSeconds = Plat_FloatTime();
	const uint64_t nMS64 = Plat_MSTime64();
	const uint32_t nMS = Plat_MSTime();
	const uint64_t nUS = Plat_USTime();
	const uint64_t nTicksAfter = Plat_GetTicks();

	// The start tick lies between the process's creation (with a clock tick of slack) and now: times
	// count from this process, not from boot.
	const uint64_t nStartTick = nTicksBefore - static_cast< uint64_t >( flSeconds * 1e9 );
	EXPECT_GE( nStartTick + 20000000ull, nProcessStart );
	EXPECT_LE( nStartTick, nTicksAfter );
	EXPECT_GT( flSeconds, 0.0 );

	// The forms agree with each other (each read the clock a little later than the one before).
	EXPECT_GE( nMS64 + 1, static_cast< uint64_t >( flSeconds * 1000.0 ) );
	EXPECT_LE( nMS64, static_cast< uint64_t >( flSeconds * 1000.0 ) + 50 );
	// The 32-bit form is the 64-bit one cut: it lies between the readings just before and after it
	// (a millisecond can pass between two reads, most of all under an emulator).
	EXPECT_LE( static_cast< uint32_t >( nMS64 ), nMS );
	EXPECT_LE( nMS, static_cast< uint32_t >( nUS / 1000 + 1 ) );
	EXPECT_GE( nUS + 1000, nMS64 * 1000 );

	// The tick clock is the boot-time clock itself, not relative to start.
	timespec ts;
	clock_gettime( CLOCK_BOOTTIME, &ts );
	const uint64_t nBootTime = static_cast< uint64_t >( ts.tv_sec ) * 1000000000ull + ts.tv_nsec;
	EXPECT_LE( nTicksAfter, nBootTime );
	EXPECT_LT( nBootTime - nTicksAfter, 1000000000ull );
}

TEST( PlatTime, TheAwakeClockStandsStillThroughASuspend )
{
	// Both clocks start with the process; nothing here suspends the machine, so they agree.
	const double flAwake = Plat_AwakeFloatTime();
	const double flBoot = Plat_FloatTime();
	EXPECT_GT( flAwake, 0.0 );
	EXPECT_NEAR( flAwake, flBoot, 0.5 );

	// It is the monotonic clock: it moves as that clock does.
	timespec tsBefore, tsAfter;
	clock_gettime( CLOCK_MONOTONIC, &tsBefore );
	const double flAwakeBefore = Plat_AwakeFloatTime();
	usleep( 50000 );
	const double flAwakeAfter = Plat_AwakeFloatTime();
	clock_gettime( CLOCK_MONOTONIC, &tsAfter );
	const double flMonotonic = double( tsAfter.tv_sec - tsBefore.tv_sec ) + double( tsAfter.tv_nsec - tsBefore.tv_nsec ) / 1e9;
	EXPECT_GE( flAwakeAfter - flAwakeBefore, 0.05 );
	EXPECT_LE( flAwakeAfter - flAwakeBefore, flMonotonic );

	// Ten minutes asleep: every boot-time form jumps, the awake clock does not; restored, they agree again.
	const uint64_t nTicks = Plat_GetTicks();
	const double flSeconds = Plat_FloatTime();
	const uint64_t nMS = Plat_MSTime64();
	const double flAwakeAsleep = Plat_AwakeFloatTime();
	Plat_SetSuspendedTimeForTesting( 600.0 );
	EXPECT_GE( Plat_GetTicks() - nTicks, 600000000000ull );
	EXPECT_GE( Plat_FloatTime() - flSeconds, 600.0 );
	EXPECT_GE( Plat_MSTime64() - nMS, 600000u );
	EXPECT_LT( Plat_AwakeFloatTime() - flAwakeAsleep, 1.0 );
	Plat_SetSuspendedTimeForTesting( 0.0 );
	EXPECT_NEAR( Plat_FloatTime(), Plat_AwakeFloatTime(), 0.5 );
}

TEST( PlatTime, WallClock )
{
	EXPECT_DOUBLE_EQ( Plat_FileTimeToUnixTime( 116444736000000000ull ), 0.0 );
	EXPECT_DOUBLE_EQ( Plat_FileTimeToUnixTime( 116444736000000000ull + 15 * 10000000ull ), 15.0 );

	const time_t tNow = time( nullptr );
	const double flNow = Plat_FileTimeToUnixTime( Plat_GetFileTime() );
	EXPECT_NEAR( flNow, static_cast< double >( tNow ), 2.0 );

	const time_t tEpochPlusDay = 86400 + 3661;
	struct tm tmUTC;
	ASSERT_EQ( Plat_gmtime( &tEpochPlusDay, &tmUTC ), &tmUTC );
	EXPECT_EQ( tmUTC.tm_year, 70 );
	EXPECT_EQ( tmUTC.tm_mday, 2 );
	EXPECT_EQ( tmUTC.tm_hour, 1 );
	char szAsc[ 32 ];
	EXPECT_STREQ( Plat_asctime( &tmUTC, szAsc ), "Fri Jan  2 01:01:01 1970\n" );
	EXPECT_EQ( Plat_timegm( &tmUTC ), tEpochPlusDay );

	struct tm tmLocal;
	ASSERT_EQ( Plat_localtime( &tEpochPlusDay, &tmLocal ), &tmLocal );
	char szCtime[ 32 ];
	ASSERT_NE( Plat_ctime( &tEpochPlusDay, szCtime ), nullptr );
	EXPECT_STREQ( szCtime, asctime_r( &tmLocal, szAsc ) );
}
