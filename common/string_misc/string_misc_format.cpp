// Duration and build-timestamp text, and token replacement in a CUtlString.
#include "common/string_misc/string_misc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

// Order matters: FormatBuildTimestamp takes the index plus one as the month number.
const char *const g_rgchMonthNames[ 12 ] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

void FormatDuration( int cSecs, char *pchBuffer, int cchBuffer )
{
	Assert( pchBuffer );
	Assert( cSecs >= 0 );
	if ( pchBuffer == nullptr || cchBuffer <= 0 )
		return;

	// The largest int gives 24855 days, and "24855d " with its terminator fills these 8 bytes
	// exactly.
	char szDays[ 8 ] = "";
	if ( cSecs >= 86400 )
		Q_snprintf( szDays, sizeof( szDays ), "%dd ", cSecs / 86400 );
	// Each remainder drops the larger units first: 93784 seconds become "1d 02:03:04".
	Q_snprintf( pchBuffer, size_t( cchBuffer ), "%s%02d:%02d:%02d", szDays, ( cSecs % 86400 ) / 3600, ( cSecs % 3600 ) / 60, cSecs % 60 );
}

namespace
{
// strtol of the text at nOffset, 0 when the text is shorter than that.
int NumberAt( const char *pchText, size_t nOffset )
{
	// strnlen stops at nOffset, so the check never reads past a short text's terminator. A text of
	// exactly nOffset characters passes, and strtol reads 0 from its empty rest.
	if ( strnlen( pchText, nOffset ) < nOffset )
		return 0;
	return int( strtol( pchText + nOffset, nullptr, 10 ) );
}
} // namespace

void FormatBuildTimestamp( const char *pchDate, const char *pchTime, char *pchOut, size_t cchOut )
{
	if ( pchOut == nullptr || cchOut == 0 )
		return;
	// Null inputs become empty text, which the parsing below can read; with both null the result
	// is "00001300000000".
	if ( pchDate == nullptr )
		pchDate = "";
	if ( pchTime == nullptr )
		pchTime = "";

	int nMonth = 13;
	for ( int i = 0; i < 12; ++i )
	{
		if ( Q_strnicmp( pchDate, g_rgchMonthNames[ i ], 3 ) == 0 )
		{
			nMonth = i + 1;
			break;
		}
	}
	// A one-digit day is padded with a space, as in "Jan  5 2024"; strtol skips it.
	const int nDay = NumberAt( pchDate, 4 );
	const int nYear = NumberAt( pchDate, 7 );

	// sscanf leaves fields it cannot read untouched, so these zeros stand: "12:xx" gives 12, 0 and
	// 0.
	int nHour = 0;
	int nMinute = 0;
	int nSecond = 0;
	sscanf( pchTime, "%02d:%02d:%02d", &nHour, &nMinute, &nSecond );

	snprintf( pchOut, cchOut, "%04d%02d%02d%02d%02d%02d", nYear, nMonth, nDay, nHour, nMinute, nSecond );
}

CUtlString &ReplaceInString( CUtlString &str, const char *pchTarget, const char *pchReplacement )
{
	str.Replace( pchTarget, pchReplacement );
	return str;
}

CUtlString &ReplaceInString( CUtlString &str, const char *pchTarget, const CUtlString &strReplacement )
{
	str.Replace( pchTarget, strReplacement.Get() );
	return str;
}

CUtlString &ReplaceInString( CUtlString &str, const char *pchTarget, int nReplacement )
{
	if ( str.Find( pchTarget ) >= 0 )
	{
		// The longest int text, "-2147483648", needs 12 bytes with its terminator.
		char szNumber[ 16 ];
		Q_snprintf( szNumber, sizeof( szNumber ), "%d", nReplacement );
		str.Replace( pchTarget, szNumber );
	}
	return str;
}

CUtlString &ReplaceInString( CUtlString &str, const char *pchTarget, unsigned int unReplacement )
{
	if ( str.Find( pchTarget ) >= 0 )
	{
		char szNumber[ 16 ];
		Q_snprintf( szNumber, sizeof( szNumber ), "%u", unReplacement );
		str.Replace( pchTarget, szNumber );
	}
	return str;
}
