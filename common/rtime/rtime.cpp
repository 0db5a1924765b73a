// The per-frame cache of the current calendar time and the text forms of RTime32.
#include "rtime.h"

#include <atomic>
#include <cstring>

#include "common/rtime/rtime_internal.h"
#include "common/string_misc/string_misc.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"

namespace
{
// Written by the main thread, read by any thread; relaxed loads cost a plain load.
std::atomic< RTime32 > s_rtimeCur{ RTime32( time( nullptr ) ) };
// The second that the two texts below were made for. All three are plain variables without a lock,
// so they belong to the thread that runs UpdateRealTime.
RTime32 s_rtimeTextsRefreshed = 0;
char s_szTimeCur[ 16 ] = "00:00:00";
char s_szDateCur[ 16 ] = "01/01/00";

const char k_szNil[] = "NIL";
const char k_szInfinite[] = "Infinite time value";
const char k_szInvalid[] = "Invalid time value";

// The constant text of a special value, else null.
const char *SpecialText( RTime32 rtime, const char *pchNil )
{
	if ( rtime == k_RTime32Nil )
		return pchNil;
	if ( rtime == k_RTime32Infinite )
		return k_szInfinite;
	// Comes after the nil test, so that a nil below the minimum still gets the caller's own text.
	if ( rtime < k_RTime32MinValid )
		return k_szInvalid;
	return nullptr;
}
} // namespace

bool BreakDownLocal( RTime32 rtime, struct tm *pTm )
{
	const time_t t = rtime;
	return Plat_localtime( &t, pTm ) != nullptr;
}

bool BreakDownUTC( RTime32 rtime, struct tm *pTm )
{
	const time_t t = rtime;
	return Plat_gmtime( &t, pTm ) != nullptr;
}

// Values outside 32 unsigned bits become 0 instead of wrapping: 4294967297 would otherwise turn
// into 1. The -1 that mktime returns on failure becomes 0 as well.
RTime32 RTime32FromTimeT( int64_t nTime )
{
	if ( nTime < 0 || nTime > int64_t( UINT32_MAX ) )
		return 0;
	return RTime32( nTime );
}

RTime32 RTime32FromLocalTm( struct tm *pTm )
{
	// Lets mktime work out whether daylight saving applies, so a stale flag cannot shift the
	// result by an hour. mktime also normalizes the caller's struct in place: January 32 becomes
	// February 1.
	pTm->tm_isdst = -1;
	return RTime32FromTimeT( mktime( pTm ) );
}

RTime32 RTime32FromUTCTm( struct tm *pTm )
{
	return RTime32FromTimeT( Plat_timegm( pTm ) );
}

CRTime::CRTime() : m_rtime( RTime32TimeCur() )
{
}

RTime32 CRTime::RTime32TimeCur()
{
	RTime32 rtime = s_rtimeCur.load( std::memory_order_relaxed );
	// Zero means not set. Threads that get here together each store the clock's time, so no lock
	// is needed.
	if ( rtime == 0 )
	{
		rtime = RTime32( time( nullptr ) );
		s_rtimeCur.store( rtime, std::memory_order_relaxed );
	}
	return rtime;
}

// Holds until the next UpdateRealTime and leaves the cached texts alone. Setting 0 makes the next
// RTime32TimeCur take the clock again.
void CRTime::SetRTime32TimeCurForTesting( RTime32 rtime )
{
	s_rtimeCur.store( rtime, std::memory_order_relaxed );
}

// RTime32TimeCur does not advance by itself while its value is nonzero, so this has to be called
// regularly. Repeated calls within one second skip the formatting.
void CRTime::UpdateRealTime()
{
	const RTime32 rtime = RTime32( time( nullptr ) );
	s_rtimeCur.store( rtime, std::memory_order_relaxed );
	if ( rtime == s_rtimeTextsRefreshed )
		return;

	struct tm tmLocal;
	if ( BreakDownLocal( rtime, &tmLocal ) )
	{
		Q_snprintf( s_szTimeCur, sizeof( s_szTimeCur ), "%02d:%02d:%02d", tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec );
		// tm_mon counts from 0 and tm_year from 1900: months 2, day 5 and year 124 give
		// "03/05/24".
		Q_snprintf( s_szDateCur, sizeof( s_szDateCur ), "%02d/%02d/%02d", tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_year % 100 );
	}
	else
	{
		Q_strncpy( s_szTimeCur, "00:00:00", sizeof( s_szTimeCur ) );
		Q_strncpy( s_szDateCur, "01/01/00", sizeof( s_szDateCur ) );
	}
	// Set after a failed breakdown too, so the next try waits for another second.
	s_rtimeTextsRefreshed = rtime;
}

// Returns the shared buffer itself, which UpdateRealTime rewrites in place; copy the text to keep
// it.
const char *CRTime::PchTimeCur()
{
	return s_szTimeCur;
}

const char *CRTime::PchDateCur()
{
	return s_szDateCur;
}

const char *CRTime::RTime32ToString( RTime32 rtime, bool bNoPunct, bool bOnlyDate )
{
	if ( const char *pchSpecial = SpecialText( rtime, k_szNil ) )
		return pchSpecial;
	struct tm tmLocal;
	if ( !BreakDownLocal( rtime, &tmLocal ) )
		return k_szNil;

	// Taken only once the constant results are ruled out, so those use up no temporary buffer.
	char *pchOut = GetTempTextBuffer();
	if ( pchOut == nullptr )
		return k_szNil;
	const unsigned nYear = unsigned( tmLocal.tm_year + 1900 );
	const unsigned nMonth = unsigned( tmLocal.tm_mon + 1 );
	const unsigned nDay = unsigned( tmLocal.tm_mday );
	const size_t cchOut = size_t( GetTempTextBufferSize() );
	// For 7:08:09 on 5 March 2024 the forms are "20240305" or "2024-03-05" for the date alone, and
	// "20240305070809" or "2024-03-05 07:08:09" in full.
	if ( bOnlyDate )
		Q_snprintf( pchOut, cchOut, bNoPunct ? "%04u%02u%02u" : "%04u-%02u-%02u", nYear, nMonth, nDay );
	else
		Q_snprintf( pchOut, cchOut, bNoPunct ? "%04u%02u%02u%02u%02u%02u" : "%04u-%02u-%02u %02u:%02u:%02u", nYear, nMonth, nDay,
			unsigned( tmLocal.tm_hour ), unsigned( tmLocal.tm_min ), unsigned( tmLocal.tm_sec ) );
	return pchOut;
}

const char *CRTime::RTime32ToISO8601Basic( RTime32 rtime )
{
	if ( const char *pchSpecial = SpecialText( rtime, k_szNil ) )
		return pchSpecial;
	struct tm tmUTC;
	char *pchOut = GetTempTextBuffer();
	if ( !BreakDownUTC( rtime, &tmUTC ) || pchOut == nullptr )
		return k_szNil;
	// The closing Z marks UTC, which is why the breakdown above is not the local one:
	// "20240305T070809Z".
	Q_snprintf( pchOut, size_t( GetTempTextBufferSize() ), "%04u%02u%02uT%02u%02u%02uZ", unsigned( tmUTC.tm_year + 1900 ),
		unsigned( tmUTC.tm_mon + 1 ), unsigned( tmUTC.tm_mday ), unsigned( tmUTC.tm_hour ), unsigned( tmUTC.tm_min ),
		unsigned( tmUTC.tm_sec ) );
	return pchOut;
}

// Unlike the two conversions above, this returns null when the time or the buffer cannot be had.
const char *CRTime::RTime32ToDebugString( RTime32 rtime )
{
	if ( const char *pchSpecial = SpecialText( rtime, "Nil time value" ) )
		return pchSpecial;
	char szCTime[ 64 ];
	const time_t t = rtime;
	const char *pchTime = Plat_ctime( &t, szCTime );
	char *pchOut = GetTempTextBuffer();
	if ( pchTime == nullptr || pchOut == nullptr )
		return nullptr;
	AssertMsg( strlen( pchTime ) == 25, "Q_strlen( pchTime ) == 25" );
	const size_t cchTime = strlen( pchTime );
	// Drops the line end of the ctime text: of the 25 characters in "Tue Mar  5 07:08:09 2024\n",
	// 24 are kept, and the copy size adds one for the terminator.
	const size_t cchKeep = cchTime > 0 && pchTime[ cchTime - 1 ] == '\n' ? cchTime - 1 : cchTime;
	Q_strncpy( pchOut, pchTime, cchKeep + 1 );
	return pchOut;
}

// Special values are not singled out but formatted like other times. A return of 0 means failure
// or a text that came out empty.
int CRTime::RTime32Strftime( char *pchOut, RTime32 rtime, const char *pchFormat, bool bLocal )
{
	if ( pchOut == nullptr )
		return 0;
	pchOut[ 0 ] = '\0';
	struct tm tmTime;
	if ( pchFormat == nullptr || !( bLocal ? BreakDownLocal( rtime, &tmTime ) : BreakDownUTC( rtime, &tmTime ) ) )
		return 0;
	// No size is passed in, so pchOut must have room for 128 bytes, terminator included.
	const size_t cch = strftime( pchOut, 128, pchFormat, &tmTime );
	if ( cch == 0 )
		pchOut[ 0 ] = '\0'; // strftime leaves the buffer undefined when the text does not fit
	return int( cch );
}

void CRTime::NotImplemented()
{
	// A string literal is never null, so its negation is false and the assertion fails whenever it
	// is evaluated.
	Assert( !"Not implemented" );
}
