// Address ranges given by a base address and a prefix length or netmask.
#include "raro1/ipaddress.h"

#include <cstring>

#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// The number of bits needed to write the value (0 for 0).
uint32_t BitLength( uint32_t un )
{
	// One step for each bit up to the highest one set: 0x0FFF takes 12.
	uint32_t c = 0;
	for ( ; un; un >>= 1 )
		++c;
	return c;
}
} // namespace

// An address of another type leaves the members at their defaults.
CNetMask::CNetMask( const CIPAddress &addr )
{
	if ( addr.m_usType == k_EIPTypeV4 || addr.m_usType == k_EIPTypeV6 )
	{
		m_BaseIP = addr;
		m_LastIP = addr;
		m_unNetworkBits = addr.m_usType == k_EIPTypeV4 ? 32 : 128;
	}
}

CNetMask::CNetMask( const CIPAddress &addr, uint32_t unNetworkBitsIPv4, uint32_t unNetworkBitsIPv6 )
{
	CIPAddress base = addr;
	base.BConvertMappedToIPv4();
	BSetFromAddressAndBits( base, base.m_usType == k_EIPTypeV4 ? unNetworkBitsIPv4 : unNetworkBitsIPv6 );
}

bool CNetMask::BSetFromAddressAndBits( const CIPAddress &addr, uint32_t unBits )
{
	// Copying the whole address carries its type and IPv6 scope into both ends of the range; only
	// the address bits change below.
	m_BaseIP = addr;
	m_LastIP = addr;
	m_unNetworkBits = unBits;
	if ( addr.m_usType == k_EIPTypeV4 && unBits <= 32 )
	{
		const uint32_t unMask = unBits == 0 ? 0 : 0xFFFFFFFFu << ( 32 - unBits );
		m_BaseIP.m_unIPv4 = addr.m_unIPv4 & unMask;
		m_LastIP.m_unIPv4 = m_BaseIP.m_unIPv4 | ~unMask;
		return true;
	}
	if ( addr.m_usType == k_EIPTypeV6 && unBits <= 128 )
	{
		for ( uint32_t iByte = 0; iByte < 16; ++iByte )
		{
			const uint32_t iFirstBit = iByte * 8;
			if ( iFirstBit + 8 <= unBits )
				continue;
			// The bits of this byte that belong to the prefix.
			const uint32_t cKeep = unBits > iFirstBit ? unBits - iFirstBit : 0;
			// For /61, byte 7 starts at bit 56 and keeps 5 bits: 0xFF00 >> 5 is 0x7F8, cut to
			// 0xF8. Bytes past the prefix keep 0 bits and get a mask of 0.
			const uint8_t ubKeep = uint8_t( 0xFF00u >> cKeep );
			m_BaseIP.m_rgubIPv6[ iByte ] &= ubKeep;
			m_LastIP.m_rgubIPv6[ iByte ] = uint8_t( m_BaseIP.m_rgubIPv6[ iByte ] | uint8_t( ~ubKeep ) );
		}
		return true;
	}
	*this = CNetMask();
	return false;
}

void CNetMask::SetFromIPv4AndNetmask( const CIPAddress &baseIP, uint32_t unNetmask )
{
	if ( baseIP.m_usType != k_EIPTypeV4 )
		return;
	m_BaseIP = baseIP;
	m_BaseIP.m_unIPv4 = baseIP.m_unIPv4 & unNetmask;
	m_LastIP = m_BaseIP;
	// The base has no bits outside the mask, so the addition cannot carry.
	m_LastIP.m_unIPv4 = m_BaseIP.m_unIPv4 + ~unNetmask;
	// For 0xFFFFF000 the inverse is 0xFFF, 12 bits long, which leaves a prefix of 20.
	m_unNetworkBits = 32 - BitLength( ~unNetmask );
}

bool CNetMask::BSetFromIPv4AndNetmask( const CIPAddress &baseIP, uint32_t unNetmask )
{
	Assert( baseIP.GetType() == k_EIPTypeV4 );
	if ( baseIP.GetType() != k_EIPTypeV4 )
		return false;
	// The type was checked above, so the silent return for other types is not taken here.
	SetFromIPv4AndNetmask( baseIP, unNetmask );
	return true;
}

bool CNetMask::BSetFromIPv6AndNetmask( const CIPAddress &baseIP, const uint8_t *pubMask16 )
{
	Assert( baseIP.GetType() == k_EIPTypeV6 );
	if ( baseIP.GetType() != k_EIPTypeV6 )
		return false;
	uint32_t cBits = 0;
	for ( int i = 0; i < 16; ++i )
	{
		if ( pubMask16[ i ] == 0xFF )
		{
			cBits += 8;
			continue;
		}
		for ( uint8_t ub = pubMask16[ i ]; ub & 0x80; ub = uint8_t( ub << 1 ) )
			++cBits;
		break;
	}
	return BSetFromAddressAndBits( baseIP, cBits );
}

bool CNetMask::BSetFromString( const char *pszText )
{
	*this = CNetMask();
	if ( !pszText )
		return false;
	char szText[ 128 ];
	Q_strncpy( szText, pszText, sizeof( szText ) );

	char *pchSlash = strchr( szText, '/' );
	if ( pchSlash == szText )
		return false;
	uint16_t usIgnoredPort;
	CIPAddress addr;
	if ( pchSlash )
	{
		if ( pchSlash[ 1 ] == '\0' )
			return false;
		// A negative number becomes a huge unsigned one and is refused as too long. It has to be
		// read before the slash is overwritten, which ends the address text there.
		const uint32_t unBits = uint32_t( Q_atoi( pchSlash + 1 ) );
		*pchSlash = '\0';
		if ( !addr.BSetFromString( szText, &usIgnoredPort ) )
			return false;
		return BSetFromAddressAndBits( addr, unBits );
	}
	if ( !addr.BSetFromString( szText, &usIgnoredPort ) )
		return false;
	return BSetFromAddressAndBits( addr, addr.m_usType == k_EIPTypeV4 ? 32 : 128 );
}

uint32_t CNetMask::GetNetmaskIPv4() const
{
	Assert( m_BaseIP.GetType() == k_EIPTypeV4 );
	if ( m_unNetworkBits == 0 )
		return 0;
	// A prefix of 20 gives 0xFFFFF000.
	return m_unNetworkBits >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << ( 32 - m_unNetworkBits );
}

void CNetMask::ToString( char *pchBuf, uint32_t cchBuf ) const
{
	char szBase[ 48 ];
	m_BaseIP.ToString( szBase, sizeof( szBase ), nullptr );
	Q_snprintf( pchBuf, cchBuf, "%s/%i", szBase, int( m_unNetworkBits ) );
}
