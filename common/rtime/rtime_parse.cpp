// Parsing calendar time from HTTP, RFC 822, ISO 8601, positional and field-pattern texts.
#include "rtime.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/rtime/rtime_internal.h"
#include "common/string_misc/string_misc.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
struct ZoneName_t
{
	const char *m_pchName;
	int m_nHours;
};

// RFC 822 zones without the military letters. Matched over each name's own length in this order.
const ZoneName_t k_rgZones[] = {
	{ "UT", 0 }, { "GMT", 0 }, { "EST", -5 }, { "EDT", -4 }, { "CST", -6 },
	{ "CDT", -5 }, { "MST", -7 }, { "MDT", -6 }, { "PST", -8 }, { "PDT", -7 },
};

// strptime of the whole pattern into a cleared tm; the rest of the text, or null when it does not match.
const char *ParseInto( const char *pchText, const char *pchFormat, struct tm *pTm )
{
	memset( pTm, 0, sizeof( *pTm ) );
	return strptime( pchText, pchFormat, pTm );
}

RTime32 ParseUTC( const char *pchText, const char *pchFormat )
{
	struct tm tmTime;
	if ( pchText == nullptr || ParseInto( pchText, pchFormat, &tmTime ) == nullptr )
		return 0;
	return RTime32FromUTCTm( &tmTime );
}

// The zone offset in seconds east of UTC; 0 for text that names no zone.
int ZoneOffsetSeconds( const char *pch )
{
	for ( const ZoneName_t &zone : k_rgZones )
	{
		if ( Q_strnicmp( pch, zone.m_pchName, strlen( zone.m_pchName ) ) == 0 )
			return zone.m_nHours * 3600;
	}
	if ( ( pch[ 0 ] != '+' && pch[ 0 ] != '-' ) || !isdigit( ( unsigned char )pch[ 1 ] ) || !isdigit( ( unsigned char )pch[ 2 ] ) )
		return 0;
	const int nHours = ( pch[ 1 ] - '0' ) * 10 + ( pch[ 2 ] - '0' );
	if ( nHours > 24 || !isdigit( ( unsigned char )pch[ 3 ] ) )
		return 0;
	int nMinutes = pch[ 3 ] - '0';
	if ( isdigit( ( unsigned char )pch[ 4 ] ) )
		nMinutes = nMinutes * 10 + ( pch[ 4 ] - '0' );
	if ( nMinutes > 59 )
		return 0;
	const int nOffset = nHours * 3600 + nMinutes * 60;
	return pch[ 0 ] == '-' ? -nOffset : nOffset;
}

// strtol of at most cch characters at pch (fewer where the text ends); advances pch past them.
int ReadField( const char *&pch, int cch )
{
	char szField[ 8 ] = {};
	int i = 0;
	for ( ; i < cch && pch[ i ] != '\0'; ++i )
		szField[ i ] = pch[ i ];
	pch += i;
	return int( strtol( szField, nullptr, 10 ) );
}

// The field of width cch at nOffset of the value; 0 where the value is shorter.
int FieldAt( const char *pchValue, int nOffset, int cch )
{
	if ( int( strnlen( pchValue, size_t( nOffset ) ) ) < nOffset )
		return 0;
	const char *pch = pchValue + nOffset;
	return ReadField( pch, cch );
}

// Offset of the first occurrence of the token in the format, -1 without one. With bSkipZoneTokens an
// occurrence right after a 'Z' belongs to "Zhh" or "Zmm" and is passed over.
int FindToken( const char *pchFormat, const char *pchToken, bool bSkipZoneTokens )
{
	for ( const char *pch = strstr( pchFormat, pchToken ); pch; pch = strstr( pch + 1, pchToken ) )
	{
		if ( !bSkipZoneTokens || pch == pchFormat || pch[ -1 ] != 'Z' )
			return int( pch - pchFormat );
	}
	return -1;
}
} // namespace

RTime32 CRTime::RTime32FromHTTPDateString( const char *pchDate )
{
	static const char *const k_rgpchForms[] = { "%a, %e %b %Y %H:%M:%S", "%a, %e-%b-%y %H:%M:%S", "%a, %e-%b-%Y %H:%M:%S" };
	if ( pchDate == nullptr )
		return 0;
	for ( const char *pchForm : k_rgpchForms )
	{
		struct tm tmTime;
		if ( ParseInto( pchDate, pchForm, &tmTime ) != nullptr )
			return RTime32FromUTCTm( &tmTime );
	}
	return 0;
}

RTime32 CRTime::RTime32FromRFC822String( const char *pchDate )
{
	struct tm tmTime;
	const char *pchZone = pchDate ? ParseInto( pchDate, "%a, %e %b %Y %H:%M:%S ", &tmTime ) : nullptr;
	if ( pchZone == nullptr )
		return 0;
	const RTime32 rtimeUTC = RTime32FromUTCTm( &tmTime );
	if ( rtimeUTC == 0 )
		return 0;
	return RTime32FromTimeT( int64_t( rtimeUTC ) - ZoneOffsetSeconds( pchZone ) );
}

RTime32 CRTime::RTime32FromISO8601Basic( const char *pchDate )
{
	return ParseUTC( pchDate, "%Y%m%dT%H%M%SZ" );
}

RTime32 CRTime::RTime32FromISO8601( const char *pchDate )
{
	const RTime32 rtime = ParseUTC( pchDate, "%Y-%m-%dT%H:%M:%SZ" );
	return rtime ? rtime : ParseUTC( pchDate, "%Y-%m-%dT%H:%M:%S+00:00" );
}

RTime32 CRTime::RTime32FromString( const char *pchValue, bool bLocal )
{
	if ( pchValue == nullptr )
		return 0;
	char szValue[ 64 ];
	Q_strncpy( szValue, pchValue, sizeof( szValue ) );

	struct tm tmTime = {};
	const char *pch = szValue;
	tmTime.tm_year = ReadField( pch, 4 ) - 1900;
	if ( *pch == '-' )
		++pch;
	tmTime.tm_mon = ReadField( pch, 2 ) - 1;
	if ( *pch == '-' )
		++pch;
	tmTime.tm_mday = ReadField( pch, 2 );
	if ( *pch != '\0' )
	{
		if ( *pch == ' ' || *pch == 'T' )
			++pch;
		tmTime.tm_hour = ReadField( pch, 2 );
		if ( *pch == ':' )
			++pch;
		tmTime.tm_min = ReadField( pch, 2 );
		if ( *pch == ':' )
			++pch;
		tmTime.tm_sec = ReadField( pch, 2 );
	}
	return bLocal ? RTime32FromLocalTm( &tmTime ) : RTime32FromUTCTm( &tmTime );
}

RTime32 CRTime::RTime32FromFmtString( const char *pchFormat, const char *pchValue )
{
	const size_t cchFormat = pchFormat ? strlen( pchFormat ) : 0;
	if ( pchValue == nullptr || cchFormat < 4 || strlen( pchValue ) != cchFormat )
	{
		Assert( false );
		return 0;
	}
	char szValue[ 64 ];
	Q_strncpy( szValue, pchValue, sizeof( szValue ) );

	struct tm tmTime = {};
	int nPos = FindToken( pchFormat, "YYYY", false );
	if ( nPos >= 0 )
		tmTime.tm_year = FieldAt( szValue, nPos, 4 ) - 1900;
	else if ( ( nPos = FindToken( pchFormat, "YY", false ) ) >= 0 )
		tmTime.tm_year = FieldAt( szValue, nPos, 2 ) + 2000 - 1900;
	else
		tmTime.tm_year = -1900;

	if ( ( nPos = FindToken( pchFormat, "MM", false ) ) >= 0 )
		tmTime.tm_mon = FieldAt( szValue, nPos, 2 ) - 1;
	else
		tmTime.tm_mon = -1;
	if ( ( nPos = FindToken( pchFormat, "Mnt", false ) ) >= 0 && int( strnlen( szValue, size_t( nPos ) + 3 ) ) >= nPos + 3 )
	{
		for ( int i = 0; i < 12; ++i )
		{
			if ( Q_strnicmp( szValue + nPos, g_rgchMonthNames[ i ], 3 ) == 0 )
			{
				tmTime.tm_mon = i;
				break;
			}
		}
	}

	struct FieldToken_t
	{
		const char *m_pchToken;
		int *m_pnField;
	};
	const FieldToken_t rgFields[] = {
		{ "DD", &tmTime.tm_mday }, { "hh", &tmTime.tm_hour }, { "mm", &tmTime.tm_min }, { "ss", &tmTime.tm_sec },
	};
	for ( const FieldToken_t &field : rgFields )
	{
		if ( ( nPos = FindToken( pchFormat, field.m_pchToken, true ) ) >= 0 )
			*field.m_pnField = FieldAt( szValue, nPos, 2 );
	}

	if ( ( nPos = FindToken( pchFormat, "Z0000", false ) ) >= 0 )
	{
		const int nSign = szValue[ nPos ] == '-' ? -1 : 1;
		tmTime.tm_hour -= nSign * FieldAt( szValue, nPos + 1, 2 );
		tmTime.tm_min -= nSign * FieldAt( szValue, nPos + 3, 2 );
		return RTime32FromUTCTm( &tmTime );
	}
	if ( ( nPos = FindToken( pchFormat, "Zhh", false ) ) >= 0 )
	{
		// The minutes carry the sign written before the hours, also for "-00".
		const int nSign = szValue[ nPos ] == '-' ? -1 : 1;
		tmTime.tm_hour -= FieldAt( szValue, nPos, 3 );
		const int nMinutePos = FindToken( pchFormat, "Zmm", false );
		if ( nMinutePos >= 0 )
			tmTime.tm_min -= nSign * FieldAt( szValue, nMinutePos + 1, 2 );
		return RTime32FromUTCTm( &tmTime );
	}
	return RTime32FromLocalTm( &tmTime );
}

namespace
{
// The components as a broken-down time; the caller reads it in its zone.
struct tm TmFromComponents( int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond )
{
	Assert( nYear >= 1900 && nMonth >= 1 && nMonth <= 12 );
	struct tm tmTime = {};
	tmTime.tm_year = nYear - 1900;
	tmTime.tm_mon = nMonth - 1;
	tmTime.tm_mday = nDay;
	tmTime.tm_hour = nHour;
	tmTime.tm_min = nMinute;
	tmTime.tm_sec = nSecond;
	return tmTime;
}
} // namespace

RTime32 CRTime::RTime32FromComponents( int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond )
{
	struct tm tmTime = TmFromComponents( nYear, nMonth, nDay, nHour, nMinute, nSecond );
	return RTime32FromLocalTm( &tmTime );
}

RTime32 CRTime::RTime32FromComponentsUTC( int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond )
{
	struct tm tmTime = TmFromComponents( nYear, nMonth, nDay, nHour, nMinute, nSecond );
	return RTime32FromUTCTm( &tmTime );
}
