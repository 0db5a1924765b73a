// Number readers: the forms every text format of the system writes (decimal, 0x hex, 'c literals).

#include "strata/strtools_number.h"

#include <cmath>
#include <cstdlib>
#include <cwchar>

#include "zuza0/dbg.h"

namespace
{

bool IsDecimalDigit( char c )
{
	return c >= '0' && c <= '9';
}

bool IsHexPrefix( const char *p )
{
	return p[ 0 ] == '0' && ( p[ 1 ] == 'x' || p[ 1 ] == 'X' );
}

// Shared by the two unsigned readers: blanks and tabs first, no sign. Unsigned arithmetic wraps, which is
// the overflow rule of both.
template < typename UInt >
UInt ParseUnsigned( const char *str, bool bCharLiteral )
{
	while ( *str == ' ' || *str == '\t' )
		++str;

	UInt value = 0;
	if ( IsHexPrefix( str ) )
	{
		int nDigit;
		for ( const char *p = str + 2; ( nDigit = Q_HexCharValue( *p ) ) >= 0; ++p )
			value = value * 16 + UInt( nDigit );
	}
	else if ( bCharLiteral && *str == '\'' )
	{
		value = UInt( ( unsigned char )str[ 1 ] );
	}
	else
	{
		for ( const char *p = str; IsDecimalDigit( *p ); ++p )
			value = value * 10 + UInt( *p - '0' );
	}
	return value;
}

} // namespace

int Q_atoi( const char *pStr, const char **ppEnd )
{
	if ( pStr == nullptr )
	{
		AssertMsg( false, "NULL buffer passed to Q_atoi()" );
		if ( ppEnd )
			*ppEnd = nullptr;
		return 0;
	}

	const char *p = pStr;
	bool bNegative = false;
	if ( *p == '-' )
	{
		bNegative = true;
		++p;
	}
	else if ( *p == '+' )
	{
		++p;
	}

	// Unsigned so that overflow wraps instead of being undefined.
	uint32_t value = 0;
	const char *pEnd;
	if ( IsHexPrefix( p ) )
	{
		const char *pDigits = p + 2;
		int nDigit;
		for ( pEnd = pDigits; ( nDigit = Q_HexCharValue( *pEnd ) ) >= 0; ++pEnd )
			value = value * 16 + uint32_t( nDigit );
		if ( pEnd == pDigits )
			pEnd = p + 1; // only the 0 was a number
	}
	else if ( *p == '\'' )
	{
		if ( p[ 1 ] == '\0' )
		{
			pEnd = p + 1; // never step past the terminator
		}
		else
		{
			value = ( unsigned char )p[ 1 ];
			pEnd = p + 2;
		}
	}
	else if ( IsDecimalDigit( *p ) )
	{
		for ( pEnd = p; IsDecimalDigit( *pEnd ); ++pEnd )
			value = value * 10 + uint32_t( *pEnd - '0' );
	}
	else
	{
		pEnd = pStr;
	}

	if ( ppEnd )
		*ppEnd = pEnd;
	return int( bNegative ? 0u - value : value );
}

float Q_atof( const char *pStr, const char **ppEnd )
{
	if ( pStr == nullptr )
	{
		AssertMsg( false, "NULL buffer passed to Q_atof()" );
		if ( ppEnd )
			*ppEnd = nullptr;
		return 0.0f;
	}

	const char *p = pStr;
	double sign = 1.0;
	if ( *p == '-' )
	{
		sign = -1.0;
		++p;
	}
	else if ( *p == '+' )
	{
		++p;
	}

	const char *pEnd = pStr;
	double value = 0.0;

	if ( *p == '\'' )
	{
		// The character literal reads exactly as in Q_atoi.
		if ( p[ 1 ] == '\0' )
		{
			pEnd = p + 1;
		}
		else
		{
			value = ( unsigned char )p[ 1 ];
			pEnd = p + 2;
		}
	}
	else if ( IsHexPrefix( p ) )
	{
		const char *q = p + 2;
		int nDigit;
		for ( ; ( nDigit = Q_HexCharValue( *q ) ) >= 0; ++q )
			value = value * 16.0 + nDigit;
		// Unlike Q_atoi, a bare "0x" is no number at all.
		pEnd = q == p + 2 ? pStr : q;
	}
	else
	{
		const char *q = p;
		bool bAnyDigit = false;
		bool bInFraction = false;
		int nFractionDigits = 0;
		for ( ;; ++q )
		{
			if ( IsDecimalDigit( *q ) )
			{
				value = value * 10.0 + ( *q - '0' );
				bAnyDigit = true;
				if ( bInFraction )
					++nFractionDigits;
			}
			else if ( *q == '.' && !bInFraction )
			{
				bInFraction = true;
			}
			else
			{
				break;
			}
		}

		if ( bAnyDigit )
		{
			// Repeated division rather than one divide by a power of ten: values already stored by this
			// reader depend on its exact rounding.
			for ( int i = 0; i < nFractionDigits; ++i )
				value /= 10.0;
			pEnd = q;
			if ( *q == 'e' || *q == 'E' )
			{
				const int nExponent = Q_atoi( q + 1, &pEnd );
				if ( nExponent != 0 )
					value *= pow( 10.0, nExponent );
			}
		}
	}

	if ( ppEnd )
		*ppEnd = pEnd;
	return float( sign * value );
}

uint64_t Q_atoui64( const char *str )
{
	Assert( str );
	if ( str == nullptr )
		return 0;
	return ParseUnsigned< uint64_t >( str, true );
}

uint128_t Q_atoui128( const char *str )
{
	Assert( str );
	if ( str == nullptr )
		return 0;
	return ParseUnsigned< uint128_t >( str, false );
}

int64_t Q_strtoi64( const char *pStr, char **ppEnd, int base )
{
	return strtoll( pStr, ppEnd, base );
}

uint64_t Q_strtoui64( const char *pStr, char **ppEnd, int base )
{
	return strtoull( pStr, ppEnd, base );
}

int64_t Q_wcstoi64( const wchar_t *pStr, wchar_t **ppEnd, int base )
{
	return wcstoll( pStr, ppEnd, base );
}

uint64_t Q_wcstoui64( const wchar_t *pStr, wchar_t **ppEnd, int base )
{
	return wcstoull( pStr, ppEnd, base );
}

int64_t strata_wcstoi64( const wchar_t *, wchar_t **, int )
{
	AssertMsg( false, "%s not implemented", __func__ );
	return 0;
}

uint64_t strata_wcstoui64( const wchar_t *, wchar_t **, int )
{
	AssertMsg( false, "%s not implemented", __func__ );
	return 0;
}

bool Q_IsNumericString( const char *pStr )
{
	if ( pStr == nullptr )
		return false;
	if ( *pStr == '+' || *pStr == '-' )
		++pStr;
	for ( ; *pStr; ++pStr )
	{
		if ( !IsDecimalDigit( *pStr ) && *pStr != '.' )
			return false;
	}
	return true;
}
