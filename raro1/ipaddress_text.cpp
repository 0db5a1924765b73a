// Text forms of IP addresses: printing, and parsing numeric IPv4 and IPv6 text.
#include "raro1/ipaddress.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// Lowercase groups without leading zeros; the first longest run of two or more zero groups becomes "::".
void FormatIPv6( const uint8_t *pubAddr, char *pchOut, size_t cchOut )
{
	uint16_t rgGroups[ 8 ];
	for ( int i = 0; i < 8; ++i )
		rgGroups[ i ] = static_cast< uint16_t >( ( pubAddr[ 2 * i ] << 8 ) | pubAddr[ 2 * i + 1 ] );

	int iBestStart = -1;
	int cBest = 1; // a run must be longer than one group
	for ( int i = 0; i < 8; )
	{
		if ( rgGroups[ i ] != 0 )
		{
			++i;
			continue;
		}
		int j = i;
		while ( j < 8 && rgGroups[ j ] == 0 )
			++j;
		if ( j - i > cBest )
		{
			iBestStart = i;
			cBest = j - i;
		}
		i = j;
	}

	char szText[ 48 ];
	size_t cch = 0;
	for ( int i = 0; i < 8; )
	{
		if ( i == iBestStart )
		{
			szText[ cch++ ] = ':';
			if ( i == 0 )
				szText[ cch++ ] = ':';
			i += cBest;
			continue;
		}
		cch += static_cast< size_t >( snprintf( szText + cch, sizeof( szText ) - cch, "%x", rgGroups[ i ] ) );
		if ( i < 7 )
			szText[ cch++ ] = ':';
		++i;
	}
	szText[ cch ] = '\0';
	Q_strncpy( pchOut, szText, cchOut );
}

bool IsAddressBlank( char ch )
{
	return ch == ' ' || ch == '\t';
}

bool IsAddressDigit( char ch )
{
	return ch >= '0' && ch <= '9';
}

int HexValue( char ch )
{
	if ( IsAddressDigit( ch ) )
		return ch - '0';
	if ( ch >= 'a' && ch <= 'f' )
		return ch - 'a' + 10;
	if ( ch >= 'A' && ch <= 'F' )
		return ch - 'A' + 10;
	return -1;
}

// Reads decimal digits (at least one) up to unMax; false when there are none or the value is larger.
bool ReadDecimal( const char *&p, uint32_t unMax, uint32_t *punOut )
{
	if ( !IsAddressDigit( *p ) )
		return false;
	uint64_t ul = 0;
	while ( IsAddressDigit( *p ) )
	{
		ul = ul * 10 + uint64_t( *p - '0' );
		if ( ul > unMax )
			return false;
		++p;
	}
	*punOut = uint32_t( ul );
	return true;
}

// The scanf "%d" conversion without its overflow hazard: blanks, a sign, digits; a value out of the
// int range is pinned to its limit, which every caller rejects anyway.
bool ScanInt( const char *&p, long long *pnOut )
{
	const char *q = p;
	while ( isspace( static_cast< unsigned char >( *q ) ) )
		++q;
	bool bNegative = false;
	if ( *q == '+' || *q == '-' )
		bNegative = *q++ == '-';
	if ( !IsAddressDigit( *q ) )
		return false;
	long long n = 0;
	while ( IsAddressDigit( *q ) )
	{
		if ( n <= INT_MAX )
			n = n * 10 + ( *q - '0' );
		++q;
	}
	*pnOut = bNegative ? -n : n;
	p = q;
	return true;
}

// Dotted IPv4 as scanned by "%d.%d.%d.%d:%d": the count of converted fields, up to five.
int ScanDottedIPv4( const char *p, long long rgnFields[ 5 ] )
{
	static const char k_rgchSeparators[ 5 ] = { 0, '.', '.', '.', ':' };
	int cFields = 0;
	for ( int i = 0; i < 5; ++i )
	{
		if ( i > 0 )
		{
			if ( *p != k_rgchSeparators[ i ] )
				break;
			++p;
		}
		if ( !ScanInt( p, &rgnFields[ i ] ) )
			break;
		++cFields;
	}
	return cFields;
}

// Four decimal parts of one to three digits, each below 256, separated by dots.
bool ParseDottedQuad( const char *&p, uint8_t *pubOut4 )
{
	const char *q = p;
	for ( int i = 0; i < 4; ++i )
	{
		if ( i > 0 && *q++ != '.' )
			return false;
		int cDigits = 0;
		uint32_t un = 0;
		while ( IsAddressDigit( *q ) && cDigits < 3 )
		{
			un = un * 10 + uint32_t( *q++ - '0' );
			++cDigits;
		}
		if ( cDigits == 0 || un > 255 )
			return false;
		pubOut4[ i ] = uint8_t( un );
	}
	p = q;
	return true;
}

struct ParsedIPv6_t
{
	uint8_t m_rgubAddr[ 16 ];
	uint32_t m_unScope;
	bool m_bHasPort;
	uint16_t m_usPort;
};

// The address part of IPv6 text: groups, at most one "::", an optional dotted quad last. Leaves p
// after the address; *pbFull tells whether the written groups fill all 16 bytes, which is when a ':'
// can only start a port.
bool ParseIPv6Groups( const char *&p, uint8_t *pubOut16, bool *pbFull )
{
	uint8_t rgubBytes[ 16 ];
	int cubWritten = 0;
	int iDoubleColon = -1; // byte offset where "::" stands
	auto BIsFull = [ & ] { return iDoubleColon >= 0 ? cubWritten >= 14 : cubWritten >= 16; };

	if ( p[ 0 ] == ':' && p[ 1 ] == ':' )
	{
		iDoubleColon = 0;
		p += 2;
	}
	bool bGroupOptional = iDoubleColon == 0; // right after "::" the address may end
	for ( ;; )
	{
		if ( HexValue( *p ) < 0 )
		{
			if ( !bGroupOptional )
				return false;
			break;
		}
		uint8_t rgubQuad[ 4 ];
		const char *q = p;
		if ( ParseDottedQuad( q, rgubQuad ) )
		{
			if ( cubWritten + 4 > 16 )
				return false;
			memcpy( rgubBytes + cubWritten, rgubQuad, 4 );
			cubWritten += 4;
			p = q;
			break; // a dotted quad is always last
		}
		uint32_t unGroup = 0;
		int cDigits = 0;
		while ( HexValue( *p ) >= 0 )
		{
			if ( ++cDigits > 4 )
				return false;
			unGroup = ( unGroup << 4 ) | uint32_t( HexValue( *p++ ) );
		}
		if ( cubWritten + 2 > 16 )
			return false;
		rgubBytes[ cubWritten++ ] = uint8_t( unGroup >> 8 );
		rgubBytes[ cubWritten++ ] = uint8_t( unGroup );

		if ( *p != ':' || BIsFull() )
			break;
		if ( p[ 1 ] == ':' )
		{
			if ( iDoubleColon >= 0 )
				return false;
			iDoubleColon = cubWritten;
			p += 2;
			bGroupOptional = true;
		}
		else
		{
			++p;
			bGroupOptional = false;
		}
	}

	if ( iDoubleColon < 0 ? cubWritten != 16 : cubWritten > 14 )
		return false;
	memset( pubOut16, 0, 16 );
	if ( iDoubleColon < 0 )
	{
		memcpy( pubOut16, rgubBytes, 16 );
	}
	else
	{
		memcpy( pubOut16, rgubBytes, size_t( iDoubleColon ) );
		const int cubAfter = cubWritten - iDoubleColon;
		memcpy( pubOut16 + 16 - cubAfter, rgubBytes + iDoubleColon, size_t( cubAfter ) );
	}
	*pbFull = BIsFull();
	return true;
}

// An optional port after the address: ':', '#', 'p', 'P' or '.' directly followed by digits, or blanks,
// "port", blanks and digits; then only blanks. bColonAllowed is false where a ':' would be ambiguous.
bool ParsePortSuffix( const char *p, bool bColonAllowed, ParsedIPv6_t *pParsed )
{
	pParsed->m_bHasPort = false;
	bool bDigitsFollow = false;
	if ( ( ( *p == ':' && bColonAllowed ) || *p == '#' || *p == 'p' || *p == 'P' || *p == '.' ) && IsAddressDigit( p[ 1 ] ) )
	{
		++p;
		bDigitsFollow = true;
	}
	else if ( IsAddressBlank( *p ) )
	{
		while ( IsAddressBlank( *p ) )
			++p;
		if ( strncmp( p, "port", 4 ) == 0 )
		{
			p += 4;
			while ( IsAddressBlank( *p ) )
				++p;
			bDigitsFollow = true;
		}
	}
	if ( bDigitsFollow )
	{
		uint32_t unPort;
		if ( !ReadDecimal( p, 65535, &unPort ) )
			return false;
		pParsed->m_bHasPort = true;
		pParsed->m_usPort = uint16_t( unPort );
		while ( IsAddressBlank( *p ) )
			++p;
	}
	return *p == '\0';
}

bool ParseIPv6Text( const char *p, ParsedIPv6_t *pParsed )
{
	while ( IsAddressBlank( *p ) )
		++p;
	const bool bBracketed = *p == '[';
	if ( bBracketed )
	{
		++p;
		while ( IsAddressBlank( *p ) )
			++p;
	}
	bool bFull = false;
	if ( !ParseIPv6Groups( p, pParsed->m_rgubAddr, &bFull ) )
		return false;

	pParsed->m_unScope = 0;
	if ( *p == '%' )
	{
		++p;
		if ( !ReadDecimal( p, UINT32_MAX, &pParsed->m_unScope ) )
			return false;
		if ( *p != '\0' && *p != ']' && !IsAddressBlank( *p ) )
			return false;
	}
	if ( bBracketed )
	{
		while ( IsAddressBlank( *p ) )
			++p;
		if ( *p++ != ']' )
			return false;
	}
	return ParsePortSuffix( p, bBracketed || bFull, pParsed );
}
} // namespace

bool CIPAddress::BSetFromString( const char *pszText, uint16_t *pusPortOut )
{
	*this = CIPAddress();
	if ( pusPortOut )
		*pusPortOut = 0;
	if ( Q_isempty( pszText ) )
		return false;

	if ( IsAddressDigit( pszText[ 0 ] ) && strchr( pszText, '.' ) )
	{
		long long rgnFields[ 5 ] = {};
		const int cFields = ScanDottedIPv4( pszText, rgnFields );
		if ( cFields >= 4 )
		{
			for ( int i = 0; i < 4; ++i )
			{
				if ( rgnFields[ i ] < 0 || rgnFields[ i ] > 255 )
					return false;
			}
			if ( cFields == 5 && ( rgnFields[ 4 ] < 0 || rgnFields[ 4 ] > 65535 ) )
				return false;
			m_unIPv4 = uint32_t( ( rgnFields[ 0 ] << 24 ) | ( rgnFields[ 1 ] << 16 ) | ( rgnFields[ 2 ] << 8 ) | rgnFields[ 3 ] );
			if ( pusPortOut )
				*pusPortOut = uint16_t( cFields == 5 ? rgnFields[ 4 ] : 0 );
			return true;
		}
	}

	ParsedIPv6_t parsed;
	if ( !ParseIPv6Text( pszText, &parsed ) || ( parsed.m_bHasPort && !pusPortOut ) )
		return false;
	memcpy( m_rgubIPv6, parsed.m_rgubAddr, 16 );
	m_unIPv6Scope = parsed.m_unScope;
	m_usType = k_EIPTypeV6;
	if ( parsed.m_bHasPort )
		*pusPortOut = parsed.m_usPort;
	return true;
}

void CIPAddress::ToString( char *pchBuf, uint32_t cchBuf, const uint16_t *pusPort ) const
{
	switch ( m_usType )
	{
	case k_EIPTypeLoopback:
		Q_strncpy( pchBuf, "loopback", cchBuf );
		return;
	case k_EIPTypeBroadcast:
		Q_strncpy( pchBuf, "broadcast", cchBuf );
		return;
	case k_EIPTypeV4:
	{
		const uint32_t un = m_unIPv4;
		const int a = int( ( un >> 24 ) & 0xFF ), b = int( ( un >> 16 ) & 0xFF ), c = int( ( un >> 8 ) & 0xFF ), d = int( un & 0xFF );
		if ( pusPort )
			Q_snprintf( pchBuf, cchBuf, "%i.%i.%i.%i:%i", a, b, c, d, int( *pusPort ) );
		else
			Q_snprintf( pchBuf, cchBuf, "%i.%i.%i.%i", a, b, c, d );
		return;
	}
	case k_EIPTypeV6:
	{
		char szAddr[ 48 ];
		FormatIPv6( m_rgubIPv6, szAddr, sizeof( szAddr ) );
		if ( !pusPort )
			Q_strncpy( pchBuf, szAddr, cchBuf );
		else if ( m_unIPv6Scope != 0 )
			Q_snprintf( pchBuf, cchBuf, "[%s%%%u]:%u", szAddr, unsigned( m_unIPv6Scope ), unsigned( *pusPort ) );
		else
			Q_snprintf( pchBuf, cchBuf, "[%s]:%u", szAddr, unsigned( *pusPort ) );
		return;
	}
	default:
		Q_strncpy( pchBuf, "unknown", cchBuf );
		return;
	}
}

void CIPAndPort::ToString( char *pchBuf, uint32_t cchBuf, bool bBaseOnly ) const
{
	CIPAddress::ToString( pchBuf, cchBuf, bBaseOnly ? nullptr : &m_usPort );
}
