// Classification, comparison, conversions and hashing of IP addresses.
#include "raro1/ipaddress.h"

#include <cstring>

#include "raro1/murmurhash3.h"
#include "zuza0/dbg.h"

namespace
{
constexpr uint8_t k_rgubZero[ 16 ] = {};
constexpr uint8_t k_rgubLoopbackV6[ 16 ] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
// This is ff02::1, the all-nodes multicast address, which stands in for broadcast in IPv6.
constexpr uint8_t k_rgubBroadcastV6[ 16 ] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
constexpr uint8_t k_rgubMappedPrefix[ 12 ] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
constexpr uint32_t k_unSeed = 1047;

// Reads the last four bytes, most significant first: 192, 168, 0, 1 gives 0xC0A80001.
uint32_t MappedIPv4( const uint8_t *pubIPv6 )
{
	return ( uint32_t( pubIPv6[ 12 ] ) << 24 ) | ( uint32_t( pubIPv6[ 13 ] ) << 16 ) | ( uint32_t( pubIPv6[ 14 ] ) << 8 ) | pubIPv6[ 15 ];
}

bool BIsPrivateIPv4( uint32_t un )
{
	return ( un >> 24 ) == 10 || ( un >> 24 ) == 127 || ( un >> 16 ) == 0xA9FE || ( un >> 20 ) == 0xAC1 || ( un >> 16 ) == 0xC0A8;
}

// The top cBits bits of a 64-bit value.
uint64_t TopBits( uint64_t ul, uint32_t cBits, uint32_t cWidth )
{
	// The kept bits stay in place: 0xC0A8014D with 24 of 32 bits gives 0xC0A80100. Zero bits is
	// handled apart because a 64-bit shift by 64 is undefined.
	return cBits == 0 ? 0 : ul & ( ~uint64_t( 0 ) << ( cWidth - cBits ) );
}
} // namespace

void CIPAddress::SetFromUint64( uint64_t ul )
{
	*this = CIPAddress();
	if ( ul < 0xFFFFFFFFu )
	{
		m_unIPv4 = uint32_t( ul );
		return;
	}
	m_usType = k_EIPTypeV6;
	// The value supplies the upper half of the address, most significant byte first, so
	// 0x20010DB800000000 starts with the bytes 20 01 0d b8.
	for ( int i = 0; i < 8; ++i )
		m_rgubIPv6[ i ] = uint8_t( ul >> ( 56 - 8 * i ) );
}

// Stricter than HasIP: the symbolic loopback and broadcast types assert and give false here,
// though HasIP accepts them.
bool CIPAddress::IsValid() const
{
	if ( m_usType == k_EIPTypeLoopback || m_usType == k_EIPTypeBroadcast )
	{
		Assert( false );
		return false;
	}
	return HasIP();
}

bool CIPAddress::HasIP() const
{
	switch ( m_usType )
	{
	case k_EIPTypeV4:
		return m_unIPv4 != 0;
	case k_EIPTypeV6:
		return memcmp( m_rgubIPv6, k_rgubZero, sizeof( k_rgubZero ) ) != 0;
	case k_EIPTypeLoopback:
	case k_EIPTypeBroadcast:
		return true;
	default:
		return false;
	}
}

bool CIPAddress::BIsLoopback() const
{
	switch ( m_usType )
	{
	case k_EIPTypeLoopback:
		return true;
	case k_EIPTypeV4:
		return ( m_unIPv4 >> 24 ) == 127;
	case k_EIPTypeV6:
		return memcmp( m_rgubIPv6, k_rgubLoopbackV6, 16 ) == 0 || ( BIsIPv4Mapped() && m_rgubIPv6[ 12 ] == 127 );
	default:
		return false;
	}
}

bool CIPAddress::BIsBroadcast() const
{
	switch ( m_usType )
	{
	case k_EIPTypeBroadcast:
		return true;
	case k_EIPTypeV4:
		return m_unIPv4 == 0xFFFFFFFFu;
	case k_EIPTypeV6:
		return memcmp( m_rgubIPv6, k_rgubBroadcastV6, 16 ) == 0 || ( BIsIPv4Mapped() && MappedIPv4( m_rgubIPv6 ) == 0xFFFFFFFFu );
	default:
		return false;
	}
}

bool CIPAddress::BIsPrivate() const
{
	switch ( m_usType )
	{
	case k_EIPTypeLoopback:
		return true;
	case k_EIPTypeBroadcast:
		return false;
	case k_EIPTypeV4:
		return BIsPrivateIPv4( m_unIPv4 );
	case k_EIPTypeV6:
		// Mapped addresses are judged by the IPv4 ranges, so both forms of one address get the
		// same answer.
		if ( BIsIPv4Mapped() )
			return BIsPrivateIPv4( MappedIPv4( m_rgubIPv6 ) );
		return m_rgubIPv6[ 0 ] >= 0xFC && m_rgubIPv6[ 1 ] <= 0xFD;
	default:
		Assert( false );
		return false;
	}
}

bool CIPAddress::BIsIPv4Mapped() const
{
	return m_usType == k_EIPTypeV6 && memcmp( m_rgubIPv6, k_rgubMappedPrefix, sizeof( k_rgubMappedPrefix ) ) == 0;
}

void CIPAddress::GetIPv6Bytes( uint8_t *pubOut16 ) const
{
	switch ( m_usType )
	{
	case k_EIPTypeV6:
		memcpy( pubOut16, m_rgubIPv6, 16 );
		return;
	case k_EIPTypeV4:
		memcpy( pubOut16, k_rgubMappedPrefix, sizeof( k_rgubMappedPrefix ) );
		for ( int i = 0; i < 4; ++i )
			pubOut16[ 12 + i ] = uint8_t( m_unIPv4 >> ( 24 - 8 * i ) );
		return;
	case k_EIPTypeLoopback:
		memcpy( pubOut16, k_rgubLoopbackV6, 16 );
		return;
	case k_EIPTypeBroadcast:
		memcpy( pubOut16, k_rgubBroadcastV6, 16 );
		return;
	default:
		memset( pubOut16, 0, 16 );
		return;
	}
}

// An IPv4 prefix is returned in the low 32 bits, an IPv6 prefix as the upper 64 bits of the
// address. A bit count outside 8 to 32 or 32 to 64 asserts and returns 0, as do the symbolic
// types.
uint64_t CIPAddress::GetNetworkPrefix( uint32_t unNetworkBitsIPv4, uint32_t unNetworkBitsIPv6 ) const
{
	// Unmapping a copy makes a mapped address use the IPv4 bit count and leaves this object
	// unchanged.
	CIPAddress addr = *this;
	addr.BConvertMappedToIPv4();
	if ( addr.m_usType == k_EIPTypeV4 )
	{
		Assert( unNetworkBitsIPv4 >= 8 );
		Assert( unNetworkBitsIPv4 <= 32 );
		if ( unNetworkBitsIPv4 < 8 || unNetworkBitsIPv4 > 32 )
			return 0;
		return TopBits( addr.m_unIPv4, unNetworkBitsIPv4, 32 );
	}
	if ( addr.m_usType == k_EIPTypeV6 )
	{
		Assert( unNetworkBitsIPv6 >= 32 );
		Assert( unNetworkBitsIPv6 <= 64 );
		if ( unNetworkBitsIPv6 < 32 || unNetworkBitsIPv6 > 64 )
			return 0;
		uint64_t ul = 0;
		for ( int i = 0; i < 8; ++i )
			ul = ( ul << 8 ) | addr.m_rgubIPv6[ i ];
		return TopBits( ul, unNetworkBitsIPv6, 64 );
	}
	Assert( false );
	return 0;
}

uint32_t CIPAddress::GetHash() const
{
	if ( m_usType == k_EIPTypeV4 )
		return MurmurHash3_Fmix32( m_unIPv4 );
	if ( m_usType == k_EIPTypeV6 )
	{
		uint8_t rgubReversed[ 16 ];
		// The reversed byte order is part of the hash value; hashing the stored bytes directly
		// would change the results.
		for ( int i = 0; i < 16; ++i )
			rgubReversed[ i ] = m_rgubIPv6[ 15 - i ];
		return MurmurHash3_32( rgubReversed, sizeof( rgubReversed ), k_unSeed );
	}
	Assert( m_usType <= k_EIPTypeV6 );
	return MurmurHash3_Fmix32( m_usType );
}

bool CIPAddress::BConvertMappedToIPv4()
{
	if ( !BIsIPv4Mapped() )
		return false;
	// Read the value out before clearing: m_unIPv4 shares storage with the bytes, so it must also
	// be written after the memset.
	const uint32_t unIPv4 = MappedIPv4( m_rgubIPv6 );
	memset( m_rgubIPv6, 0, sizeof( m_rgubIPv6 ) );
	m_unIPv4 = unIPv4;
	m_usType = k_EIPTypeV4;
	return true;
}

bool CIPAddress::BConvertIPv4ToMapped()
{
	if ( m_usType != k_EIPTypeV4 )
		return false;
	uint8_t rgubMapped[ 16 ]; // the IPv4 value shares the bytes it is written to
	GetIPv6Bytes( rgubMapped );
	memcpy( m_rgubIPv6, rgubMapped, sizeof( rgubMapped ) );
	m_unIPv6Scope = 0;
	m_usType = k_EIPTypeV6;
	return true;
}

// A mapped address is stored as IPv4, so its mapped form doesn't survive a round trip through
// SetFromAddressValue. The symbolic types leave the value all zero.
void CIPAddress::GetAddressValue( IPAddressValue_t *pValue ) const
{
	memset( pValue, 0, sizeof( *pValue ) );
	CIPAddress addr = *this;
	addr.BConvertMappedToIPv4();
	if ( addr.m_usType == k_EIPTypeV4 )
	{
		// Copied in the host's byte order, which SetFromAddressValue relies on when it copies the
		// bytes back.
		memcpy( pValue->m_rgubIP, &addr.m_unIPv4, sizeof( addr.m_unIPv4 ) );
	}
	else if ( addr.m_usType == k_EIPTypeV6 )
	{
		memcpy( pValue->m_rgubIP, addr.m_rgubIPv6, 16 );
		pValue->m_unIsIPv6 = 1;
	}
}

void CIPAddress::SetFromAddressValue( const IPAddressValue_t &value )
{
	*this = CIPAddress();
	// The type is left as the default constructor set it; only the IPv6 branch assigns one.
	if ( value.m_unIsIPv6 == 0 )
	{
		memcpy( &m_unIPv4, value.m_rgubIP, sizeof( m_unIPv4 ) );
	}
	else if ( value.m_unIsIPv6 == 1 )
	{
		memcpy( m_rgubIPv6, value.m_rgubIP, 16 );
		m_usType = k_EIPTypeV6;
	}
}

// Types must match first, so an IPv4 address never equals its mapped form. The IPv6 scope isn't
// compared.
bool CIPAddress::operator==( const CIPAddress &other ) const
{
	if ( m_usType != other.m_usType )
		return false;
	if ( m_usType == k_EIPTypeV4 )
		return m_unIPv4 == other.m_unIPv4;
	if ( m_usType == k_EIPTypeV6 )
		return memcmp( m_rgubIPv6, other.m_rgubIPv6, sizeof( m_rgubIPv6 ) ) == 0;
	return false;
}

bool CIPAddress::operator<( const CIPAddress &other ) const
{
	if ( m_usType != other.m_usType )
		return m_usType < other.m_usType;
	// The bytes are stored most significant first, so memcmp gives numeric order.
	if ( m_usType == k_EIPTypeV6 )
		return memcmp( m_rgubIPv6, other.m_rgubIPv6, 16 ) < 0;
	return m_unIPv4 < other.m_unIPv4;
}

bool CIPAddress::operator<=( const CIPAddress &other ) const
{
	if ( m_usType != other.m_usType )
		return m_usType < other.m_usType;
	if ( m_usType == k_EIPTypeV6 )
		return memcmp( m_rgubIPv6, other.m_rgubIPv6, 16 ) <= 0;
	if ( m_usType == k_EIPTypeV4 )
		return m_unIPv4 <= other.m_unIPv4;
	return m_unIPv4 < other.m_unIPv4;
}

uint32_t CIPAndPort::GetIPv4() const
{
	AssertMsg( m_usType != k_EIPTypeV6, "CIPAndPort::GetIPv4 called on IPv6 address" );
	return m_unIPv4;
}

bool CIPAndPort::CompareAdr( const CIPAndPort &other, bool bBaseOnly ) const
{
	return CIPAddress::operator==( other ) && ( bBaseOnly || m_usPort == other.m_usPort );
}

bool CIPAndPort::operator<( const CIPAndPort &other ) const
{
	// When neither side is IPv6 the type plays no part: address first, then port. If just one side
	// is IPv6, the types decide.
	if ( m_usType != k_EIPTypeV6 && other.m_usType != k_EIPTypeV6 )
	{
		if ( m_unIPv4 != other.m_unIPv4 )
			return m_unIPv4 < other.m_unIPv4;
		return m_usPort < other.m_usPort;
	}
	if ( m_usType != other.m_usType )
		return m_usType < other.m_usType;
	Assert( m_usType == k_EIPTypeV6 && other.m_usType == k_EIPTypeV6 );
	const int nCompare = memcmp( m_rgubIPv6, other.m_rgubIPv6, 16 );
	if ( nCompare != 0 )
		return nCompare < 0;
	return m_usPort < other.m_usPort;
}

uint32_t CIPAndPort::GetHash() const
{
	if ( m_usType == k_EIPTypeV4 )
	{
		// The layout is part of the hash: port, a zero half-word, the address, the type.
		struct
		{
			uint16_t usPort;
			uint16_t usZero;
			uint32_t unIPv4;
			// The type is hashed as a full 32-bit word, which keeps the key at 12 bytes without
			// padding.
			uint32_t unType;
		} key = { m_usPort, 0, m_unIPv4, k_EIPTypeV4 };
		static_assert( sizeof( key ) == 12 );
		return MurmurHash3_32( &key, sizeof( key ), k_unSeed );
	}
	// The port enters through the seed, so the key is just the 16 address bytes, in stored order
	// unlike in CIPAddress::GetHash.
	if ( m_usType == k_EIPTypeV6 )
		return MurmurHash3_32( m_rgubIPv6, 16, MurmurHash3_Fmix32( m_usPort ) );
	// The remaining types hash by type alone, so the port has no effect.
	return CIPAddress::GetHash();
}
