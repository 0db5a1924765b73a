// Local date and time text through strftime.

#include "raro1/localtimetext.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "strata/strtools.h"

namespace
{
// Removes the third run of digits and the separator before it, keeping what follows.
void StripSeconds( char *pszTime )
{
	int nRun = 0;
	// Runs of digits are counted, not colons, so the locale's separator does not matter. In
	// "10:15:30 AM" the second run ends after "15" and the third after "30", so " AM" moves up to
	// give "10:15 AM". Text with fewer than three runs is left as it is.
	char *pchEndOfSecondRun = nullptr;
	for ( char *pch = pszTime; *pch; )
	{
		if ( !isdigit( static_cast< unsigned char >( *pch ) ) )
		{
			++pch;
			continue;
		}
		char *pchRunEnd = pch;
		while ( isdigit( static_cast< unsigned char >( *pchRunEnd ) ) )
			++pchRunEnd;
		++nRun;
		if ( nRun == 2 )
			pchEndOfSecondRun = pchRunEnd;
		if ( nRun == 3 )
		{
			// The + 1 carries the terminator along; source and destination can overlap, hence
			// memmove.
			memmove( pchEndOfSecondRun, pchRunEnd, strlen( pchRunEnd ) + 1 );
			return;
		}
		pch = pchRunEnd;
	}
}

bool BLocalTime( int64_t t, struct tm *pTm )
{
	// Zero or a negative time stands for the current time.
	time_t tt = t > 0 ? time_t( t ) : time( nullptr );
	return tt > 0 && localtime_r( &tt, pTm );
}
} // namespace

bool FormatHourText( int nHour, char *pBuf, int cchBuf, bool b24Hour )
{
	if ( !pBuf || cchBuf <= 0 )
		return false;
	struct tm tmNow;
	char szClock[ 128 ];
	// The current time is formatted only to learn whether the locale's clock shows AM or PM; its
	// digits are not used.
	if ( !BLocalTime( 0, &tmNow ) || strftime( szClock, sizeof( szClock ), "%X", &tmNow ) == 0 )
		return false;
	if ( !b24Hour && ( Q_stristr( szClock, "am" ) || Q_stristr( szClock, "pm" ) ) )
	{
		// Hours 0 and 12 both read as 12, and 13 becomes 1.
		const int nTwelve = nHour % 12 == 0 ? 12 : nHour % 12;
		Q_snprintf( pBuf, size_t( cchBuf ), "%d%s", nTwelve, nHour < 12 ? "AM" : "PM" );
	}
	else
	{
		Q_snprintf( pBuf, size_t( cchBuf ), "%d:00", nHour );
	}
	return true;
}

bool FormatLocalDateTime( int64_t t, char *pDate, int cchDate, char *pTime, int cchTime, bool bKeepSeconds, bool bShortDate )
{
	struct tm tmLocal;
	if ( !BLocalTime( t, &tmLocal ) )
		return false;
	// strftime returns 0 when the text and its terminator do not fit, which fails the call. A null
	// pDate skips the date.
	if ( pDate && ( cchDate <= 0 || strftime( pDate, size_t( cchDate ), bShortDate ? "%x" : "%A %b %d", &tmLocal ) == 0 ) )
		return false;
	if ( pTime )
	{
		if ( cchTime <= 0 || strftime( pTime, size_t( cchTime ), "%X", &tmLocal ) == 0 )
			return false;
		if ( !bKeepSeconds )
			StripSeconds( pTime );
	}
	return true;
}

bool FormatLocalDate( int64_t t, char *pDate, int cchDate, bool bShortDate )
{
	return FormatLocalDateTime( t, pDate, cchDate, nullptr, 0, false, bShortDate );
}

bool FormatLocalTime( int64_t t, char *pTime, int cchTime, bool bKeepSeconds )
{
	return FormatLocalDateTime( t, nullptr, 0, pTime, cchTime, bKeepSeconds, false );
}
