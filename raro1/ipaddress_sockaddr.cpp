// Conversions between addresses and the socket address structures.
#include "raro1/ipaddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "zuza0/dbg.h"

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
		return false;
	}
	if ( pusPortOut )
		*pusPortOut = ntohs( usPortNetwork );
	return true;
}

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
	memset( pBuf, 0, cubBuf );
	if ( m_usType == k_EIPTypeInvalid || m_usType > k_EIPTypeV6 )
	{
		Assert( false );
		return 0;
	}
	if ( m_usType == k_EIPTypeV6 )
	{
		if ( cubBuf < sizeof( sockaddr_in6 ) )
		{
			AssertMsg( false, "Address too small!" );
			return 0;
		}
		sockaddr_in6 sin6 = {};
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons( m_usPort );
		memcpy( &sin6.sin6_addr, m_rgubIPv6, 16 );
		sin6.sin6_scope_id = m_unIPv6Scope;
		memcpy( pBuf, &sin6, sizeof( sin6 ) );
		return sizeof( sin6 );
	}
	if ( cubBuf < sizeof( sockaddr_in ) )
	{
		AssertMsg( false, "Address too small!" );
		return 0;
	}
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
	if ( cubBuf < sizeof( sockaddr_in6 ) )
	{
		AssertMsg( false, "Address too small!" );
		return 0;
	}
	sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons( m_usPort );
	GetIPv6Bytes( reinterpret_cast< uint8_t * >( &sin6.sin6_addr ) );
	if ( m_usType == k_EIPTypeV6 )
		sin6.sin6_scope_id = m_unIPv6Scope;
	memcpy( pBuf, &sin6, sizeof( sin6 ) );
	return sizeof( sin6 );
}
