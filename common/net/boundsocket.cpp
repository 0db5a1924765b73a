// The sockets the network core makes for listening hosts, UDP sockets and outgoing TCP connections:
// family, binding (with the upward port search), the common options and the completion-port manager.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/logging/logger.h"
#include "common/net/net.h"
#include "common/net/netmisc.h"
#include "common/net/socketlayer.h"
#include "zuza0/dbg.h"

namespace
{
constexpr int k_cubDefaultSocketBuffer = 131072;
// How far above a busy port the search for a free one goes.
constexpr uint32_t k_cPortSearchRange = 400;

void LogSocketEvent( const char *pchFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
void LogSocketEvent( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	const CLogWatchContext context;
	// A warning passes every group level: these lines are always written.
	LogEventV( nullptr, 0, k_ESpewNetwork, SPEW_WARNING, 2, 1, &context, pchFormat, args );
	va_end( args );
}

int SetIntOption( int hSocket, int nLevel, int nOption, int nValue )
{
	return setsockopt( hSocket, nLevel, nOption, &nValue, sizeof( nValue ) ) == 0 ? 0 : GetLastSocketError();
}

// The family a socket for the bind address gets; false (after the log line) when it cannot have one.
// An unspecified address of a dual-stack socket becomes ::.
bool BChooseFamily( CIPAndPort &adrBind, uint32_t &uNetFlags, bool bBind, int *pnFamily )
{
	const bool bAllowIPv6 = ( uNetFlags & k_uNetFlagAllowIPv6 ) != 0;
	const bool bIPv6Address = adrBind.GetType() == k_EIPTypeV6;
	if ( !bBind )
	{
		*pnFamily = bAllowIPv6 ? AF_INET6 : AF_INET;
		return true;
	}
	if ( !bAllowIPv6 )
	{
		if ( bIPv6Address )
		{
			char szAddress[ 64 ];
			adrBind.ToString( szAddress, sizeof( szAddress ), false );
			LogSocketEvent( "CreateBoundSocket: asked to bind to local v6 address (%s), but k_uNetFlagAllowIPv6 was not specified!\n", szAddress );
			return false;
		}
		*pnFamily = AF_INET;
		return true;
	}
	if ( adrBind.GetType() == k_EIPTypeV4 && adrBind.IsValid() )
	{
		uNetFlags &= ~k_uNetFlagAllowIPv6;
		*pnFamily = AF_INET;
		return true;
	}
	if ( !( bIPv6Address && adrBind.IsValid() ) )
	{
		const uint16_t usPort = adrBind.m_usPort;
		adrBind = CIPAndPort();
		adrBind.m_usType = k_EIPTypeV6;
		adrBind.m_usPort = usPort;
	}
	*pnFamily = AF_INET6;
	return true;
}

// Binds to the first free candidate port; false (socket closed, line logged) when none is.
bool BBindToCandidatePort( int hSocket, const CIPAndPort &adrBind, uint32_t uNetFlags )
{
	const uint16_t usFirst = adrBind.m_usPort;
	uint16_t usEnd; // one past the last candidate, in 16 bits
	if ( usFirst == 0 )
		usEnd = 1; // the system picks the port
	else if ( uNetFlags & k_uNetFlagFindAvailPort )
		usEnd = uint16_t( std::min< uint32_t >( usFirst + k_cPortSearchRange, 65535 ) );
	else
		usEnd = uint16_t( usFirst + 1 );

	for ( uint32_t unPort = usFirst; unPort < usEnd; ++unPort )
	{
		CIPAndPort adrCandidate = adrBind;
		adrCandidate.m_usPort = uint16_t( unPort );
		sockaddr_storage addr;
		const size_t cubAddr = adrCandidate.ToSockadr( &addr, sizeof( addr ) );
		if ( bind( hSocket, reinterpret_cast< const sockaddr * >( &addr ), socklen_t( cubAddr ) ) == 0 )
			return true;
		const int nError = GetLastSocketError();
		if ( nError == EADDRINUSE )
			continue;
		LogSocketEvent( "CreateBoundSocket: ::bind to port %d returned error %s(%d)\n", int( unPort ), GetSocketErrorName( nError ), nError );
		PlatformSocketClose( hSocket );
		return false;
	}
	PlatformSocketClose( hSocket );
	LogSocketEvent( "CreateBoundSocket: ::bind couldn't find an open port between %u and %u\n", unsigned( usFirst ), unsigned( uint16_t( usEnd - 1 ) ) );
	return false;
}
} // namespace

int CNet::CreateBoundSocket( EConnectionType eType, const CIPAndPort *pBindAddr, uint32_t uNetFlags, CIPAndPort *pBoundAddr, bool bBind )
{
	const bool bTCP = eType == k_EConnectionTypeTCP;
	if ( !bTCP && eType != k_EConnectionTypeUDP )
	{
		AssertFatal( false );
		return -1;
	}
	CIPAndPort adrBind = pBindAddr ? *pBindAddr : CIPAndPort();
	int nFamily = AF_INET;
	if ( !BChooseFamily( adrBind, uNetFlags, bBind, &nFamily ) )
		return -1;

	int32_t hSocket = -1;
	if ( const int32_t nError = PlatformSocketCreate( nFamily, bTCP ? SOCK_STREAM : SOCK_DGRAM, bTCP ? IPPROTO_TCP : IPPROTO_UDP, true, &hSocket ) )
	{
		LogSocketEvent( "CreateBoundSocket: failed to create socket, error %s (%d)\n", GetSocketErrorName( nError ), nError );
		return -1;
	}
	if ( nFamily == AF_INET6 )
		SetIntOption( hSocket, IPPROTO_IPV6, IPV6_V6ONLY, 0 );

	if ( bBind )
	{
		if ( pBoundAddr )
			*pBoundAddr = adrBind;
		if ( uNetFlags & k_uNetFlagReuseAddress )
			SetIntOption( hSocket, SOL_SOCKET, SO_REUSEADDR, 1 );
		if ( !BBindToCandidatePort( hSocket, adrBind, uNetFlags ) )
			return -1;
		if ( pBoundAddr )
		{
			CIPAndPort adrLocal;
			pBoundAddr->m_usPort = adrLocal.BSetFromSocketName( hSocket ) ? adrLocal.m_usPort : 0;
		}
	}

	if ( !( uNetFlags & k_uNetFlagNoIOCP ) )
		g_CompletionPortManager.AssociateHandle( hSocket, 0, !bTCP );
	if ( const int32_t nError = SetSocketNonBlockingAndBuffers( hSocket, eType, uNetFlags ) )
		AssertMsg( false, "Unable to set default socket options, error %d", nError );
	return hSocket;
}

int CNet::CreateUnboundSocket( EConnectionType eType, uint32_t uNetFlags )
{
	return CreateBoundSocket( eType, nullptr, uNetFlags, nullptr, false );
}

int32_t CNet::SetSocketNonBlockingAndBuffers( int hSocket, EConnectionType eType, uint32_t uNetFlags )
{
	const int32_t iSetNonBlockResult = SetSocketNonBlocking( hSocket );
	if ( iSetNonBlockResult != 0 && GetLastSocketError() != 0 )
		Assert( iSetNonBlockResult == 0 );
	if ( GetMode() > 1 )
		Assert( false );

	int32_t nResult = 0;
	const auto Keep = [ &nResult ]( int32_t nError ) {
		if ( nResult == 0 )
			nResult = nError;
	};
	// A completion-port socket keeps the system's send buffer: a zero buffer (an idiom of platforms
	// whose completion ports send from the caller's memory) makes Linux clamp it to its minimum, and
	// every send then trickles out a few kilobytes at a time.
	if ( uNetFlags & k_uNetFlagNoIOCP )
		Keep( SetIntOption( hSocket, SOL_SOCKET, SO_SNDBUF, k_cubDefaultSocketBuffer ) );
	Keep( SetIntOption( hSocket, SOL_SOCKET, SO_RCVBUF, k_cubDefaultSocketBuffer ) );
	if ( eType == k_EConnectionTypeTCP )
		Keep( SetIntOption( hSocket, SOL_SOCKET, SO_KEEPALIVE, 1 ) );
	return nResult;
}

void CNet::CloseSocketIfValid( int hSocket )
{
	if ( hSocket != INVALID_SOCKET )
		PlatformSocketClose( hSocket );
}

bool GetSocketLocalAddress( int hSocket, CIPAndPort *pAddr )
{
	return pAddr->BSetFromSocketName( hSocket );
}
