// Conversions between addresses and the socket address structures.
#include "raro1/ipaddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "zuza0/dbg.h"

namespace
{
// Runs before a structure is copied out, so a short buffer costs an assert and a returned size of
// 0, never a partial address.
bool BHasRoom( size_t cubBuf, size_t cubNeeded )
{
	if ( cubBuf >= cubNeeded )
		return true;
	AssertMsg( false, "Address too small!" );
	return false;
}

// Fills a local structure and copies it out whole, so pBuf needs no alignment. The caller must
// have checked the room first.
size_t WriteSockaddrIPv6( void *pBuf, const uint8_t *pubAddress, uint32_t unScope, uint16_t usPort )
{
	sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons( usPort );
	memcpy( &sin6.sin6_addr, pubAddress, 16 );
	sin6.sin6_scope_id = unScope;
	memcpy( pBuf, &sin6, sizeof( sin6 ) );
	return sizeof( sin6 );
}
} // namespace

// The address is reset before the input is checked, so a failed call leaves the default IPv4
// 0.0.0.0. *pusPortOut is written only on success.
bool CIPAddress::BSetFromSockadr( const void *pSockaddr, size_t cubSockaddr, uint16_t *pusPortOut )
{
	*this = CIPAddress();
	Assert( pSockaddr && cubSockaddr >= sizeof( sa_family_t ) );
	if ( !pSockaddr || cubSockaddr < sizeof( sa_family_t ) )
		return false;

	sa_family_t family;
	memcpy( &family, pSockaddr, sizeof( family ) );
	uint16_t usPortNetwork;
	if ( family == AF_INET )
	{
		Assert( cubSockaddr >= sizeof( sockaddr_in ) );
		if ( cubSockaddr < sizeof( sockaddr_in ) )
			return false;
		sockaddr_in sin;
		memcpy( &sin, pSockaddr, sizeof( sin ) );
		m_unIPv4 = ntohl( sin.sin_addr.s_addr );
		usPortNetwork = sin.sin_port;
	}
	else if ( family == AF_INET6 )
	{
		Assert( cubSockaddr >= sizeof( sockaddr_in6 ) );
		if ( cubSockaddr < sizeof( sockaddr_in6 ) )
			return false;
		sockaddr_in6 sin6;
		memcpy( &sin6, pSockaddr, sizeof( sin6 ) );
		memcpy( m_rgubIPv6, &sin6.sin6_addr, 16 );
		m_unIPv6Scope = sin6.sin6_scope_id;
		m_usType = k_EIPTypeV6;
		usPortNetwork = sin6.sin6_port;
	}
	else
	{
		// Another family is refused quietly, while null or short input asserts.
		return false;
	}
	if ( pusPortOut )
		*pusPortOut = ntohs( usPortNetwork );
	return true;
}

// When getsockname fails, the old address and port stay as they were.
bool CIPAndPort::BSetFromSocketName( int hSocket )
{
	alignas( sockaddr_storage ) uint8_t rgubAddr[ 128 ];
	socklen_t cubAddr = sizeof( rgubAddr );
	if ( getsockname( hSocket, reinterpret_cast< sockaddr * >( rgubAddr ), &cubAddr ) != 0 )
		return false;
	return BSetFromSockadr( rgubAddr, cubAddr, &m_usPort );
}

size_t CIPAndPort::ToSockadr( void *pBuf, size_t cubBuf ) const
{
	// Cleared before the checks, so a refusal leaves zeros and a larger buffer gets a zero tail.
	memset( pBuf, 0, cubBuf );
	if ( m_usType == k_EIPTypeInvalid || m_usType > k_EIPTypeV6 )
	{
		Assert( false );
		return 0;
	}
	if ( m_usType == k_EIPTypeV6 )
		return BHasRoom( cubBuf, sizeof( sockaddr_in6 ) ) ? WriteSockaddrIPv6( pBuf, m_rgubIPv6, m_unIPv6Scope, m_usPort ) : 0;
	if ( !BHasRoom( cubBuf, sizeof( sockaddr_in ) ) )
		return 0;
	uint32_t unIPv4 = m_unIPv4;
	if ( m_usType == k_EIPTypeLoopback )
		unIPv4 = INADDR_LOOPBACK;
	else if ( m_usType == k_EIPTypeBroadcast )
		unIPv4 = INADDR_BROADCAST;
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons( m_usPort );
	sin.sin_addr.s_addr = htonl( unIPv4 );
	memcpy( pBuf, &sin, sizeof( sin ) );
	return sizeof( sin );
}

size_t CIPAndPort::ToSockadrIPv6( void *pBuf, size_t cubBuf ) const
{
	memset( pBuf, 0, cubBuf );
	if ( !BHasRoom( cubBuf, sizeof( sockaddr_in6 ) ) )
		return 0;
	uint8_t rgubAddress[ 16 ];
	GetIPv6Bytes( rgubAddress );
	// A scope can outlive a conversion from IPv6 to IPv4, so it is written only for the IPv6 type.
	return WriteSockaddrIPv6( pBuf, rgubAddress, m_usType == k_EIPTypeV6 ? m_unIPv6Scope : 0, m_usPort );
}
