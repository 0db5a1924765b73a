// Validity, equality and text of IP addresses and endpoints.
#include "common/net/address/ipaddress.h"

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

	// Stays -1 when no run is long enough. The output loop then never matches it and writes all
	// eight groups.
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
		// Strictly greater, so of equally long runs the first wins: 1:0:0:2:0:0:3:0 becomes
		// 1::2:0:0:3:0.
		if ( j - i > cBest )
		{
			iBestStart = i;
			cBest = j - i;
		}
		i = j;
	}

	// The longest text is eight groups of four digits and seven colons, 39 characters, so snprintf
	// below never cuts and its return value is the length written.
	char szText[ 48 ];
	size_t cch = 0;
	for ( int i = 0; i < 8; )
	{
		// The group before the run has already written its colon, so one more completes "::". Only
		// a run at the very start needs both.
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
} // namespace

bool CIPAddress::IsValid() const
{
	switch ( m_usType )
	{
	case k_EIPTypeV4:
		return m_unIPv4 != 0;
	case k_EIPTypeV6:
	{
		static const uint8_t k_rgubZero[ 16 ] = {};
		return memcmp( m_rgubIPv6, k_rgubZero, sizeof( k_rgubZero ) ) != 0;
	}
	// These types name no address, so callers have to sort them out by GetType() before asking.
	case k_EIPTypeLoopback:
	case k_EIPTypeBroadcast:
		Assert( false );
		return false;
	default:
		return false;
	}
}

bool CIPAddress::operator==( const CIPAddress &other ) const
{
	if ( m_usType != other.m_usType )
		return false;
	if ( m_usType == k_EIPTypeV4 )
		return m_unIPv4 == other.m_unIPv4;
	if ( m_usType == k_EIPTypeV6 )
		return memcmp( m_rgubIPv6, other.m_rgubIPv6, sizeof( m_rgubIPv6 ) ) == 0;
	// Holds even for a value compared with itself, so operator!= is true there.
	return false;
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
		// The value is in host order with the first octet on top: 0x0A010203 >> 24 is 10, giving
		// 10.1.2.3.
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
		// The scope is printed only together with a port. Without one, two addresses that differ
		// just in scope give the same text.
		if ( !pusPort )
			Q_strncpy( pchBuf, szAddr, cchBuf );
		else if ( m_unIPv6Scope != 0 )
			Q_snprintf( pchBuf, cchBuf, "[%s%%%d]:%u", szAddr, int( m_unIPv6Scope ), unsigned( *pusPort ) );
		else
			Q_snprintf( pchBuf, cchBuf, "[%s]:%u", szAddr, unsigned( *pusPort ) );
		return;
	}
	default:
		Q_strncpy( pchBuf, "unknown", cchBuf );
		return;
	}
}

uint32_t CIPAndPort::GetIPv4() const
{
	// m_unIPv4 shares storage with the first four of the sixteen IPv6 bytes, so for that type it
	// is only a piece of the address.
	AssertMsg( m_usType != k_EIPTypeV6, "CIPAndPort::GetIPv4 called on IPv6 address" );
	return m_unIPv4;
}

void CIPAndPort::ToString( char *pchBuf, uint32_t cchBuf, bool bBaseOnly ) const
{
	// The qualified name is needed because this ToString hides the one in the base class.
	CIPAddress::ToString( pchBuf, cchBuf, bBaseOnly ? nullptr : &m_usPort );
}

bool CIPAndPort::CompareAdr( const CIPAndPort &other, bool bBaseOnly ) const
{
	return CIPAddress::operator==( other ) && ( bBaseOnly || m_usPort == other.m_usPort );
}
