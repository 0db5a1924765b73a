// The listening hosts' shared start, socket and settings.
#include "common/net/nethost.h"

#include <sys/socket.h>
#include <typeinfo>

#include "common/net/socketlayer.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

// CloseSocket does nothing without a socket, so destroying a host after Shutdown is fine.
CNetHost::~CNetHost()
{
	CloseSocket();
}

// The port check comes before anything is stored, so a refusal there leaves the host's settings
// untouched. When the socket cannot be made, the new settings are already in place.
bool CNetHost::BInit( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags, INetKeyCallback *pKeyCallback,
	INetSSLConnectionCallback *pSSLCallback )
{
	AssertMsg( pConnectionCallback, "pConnectionCallback" );
	AssertMsg( !( uNetFlags & k_uNetFlagNoIOCP ), "!( uNetFlags & k_uNetFlagNoIOCP )" );
	// Added before the flags are stored and used, so both the socket and GetNetFlags see it.
	if ( netadrToBind.GetType() == k_EIPTypeV6 )
		uNetFlags |= k_uNetFlagAllowIPv6;
	if ( netadrToBind.GetPort() == 0 && !( uNetFlags & k_uNetFlagFindAvailPort ) )
	{
		AssertMsg( false, "0 != netadrToBind.GetPort() || (uNetFlags & k_uNetFlagFindAvailPort)" );
		return false;
	}
	if ( uNetFlags & k_uNetFlagEncrypted )
		AssertMsg( pKeyCallback, "pKeyCallback" );
	else
		AssertMsg( !pKeyCallback, "!pKeyCallback" );
	AssertMsg( !( pSSLCallback && pKeyCallback ), "!( pSSLCallback && pKeyCallback )" );

	m_uNetFlags = uNetFlags;
	m_pConnectionCallback = pConnectionCallback;
	m_pKeyCallback = pKeyCallback;
	m_pSSLCallback = pSSLCallback;
	m_netAdrBind = netadrToBind;

	// With port 0 the port found goes to m_netAdrBound, while m_netAdrBind keeps the 0; starting
	// again with the kept address searches anew.
	m_hSocket = CNet::CreateBoundSocket( GetConnectionType(), &netadrToBind, uNetFlags, &m_netAdrBound, true );
	if ( m_hSocket == INVALID_SOCKET )
		return false;
	// Taken only once a socket exists. Registering something under it is left to the concrete
	// host.
	m_hSocketOwner = CNet::GetNextConnectionHandle( GetConnectionType() );
	return true;
}

void CNetHost::CloseSocket()
{
	if ( m_hSocket == INVALID_SOCKET )
		return;
	AssertMsg( INVALID_HSOCKETOWNER != m_hSocketOwner, "INVALID_HSOCKETOWNER != m_hSocketOwner" );
	if ( m_hSocketOwner != INVALID_HSOCKETOWNER )
	{
		// Completions still in flight for the socket then find no owner and are dropped. A host that
		// outlived the network core's shutdown was unregistered with everyone else.
		if ( CNet::GetTCPHostCallback( m_hSocketOwner ) || CNet::GetUDPSocketCallback( m_hSocketOwner ) )
			CNet::UnregisterSocketOwner( m_hSocketOwner );
		m_hSocketOwner = INVALID_HSOCKETOWNER;
	}
	// Closed after the owner is unregistered: the system may reuse the descriptor's number at
	// once.
	PlatformSocketClose( m_hSocket );
	m_hSocket = INVALID_SOCKET;
	m_netAdrBound = CIPAndPort();
}

void CNetHost::Shutdown()
{
	CloseSocket();
	m_pConnectionCallback = nullptr;
	m_pSSLCallback = nullptr;
	m_pKeyCallback = nullptr;
}

bool CNetHost::SetResetOnClose()
{
	if ( m_hSocket == INVALID_SOCKET )
		return false;
	const linger lingerReset = { 1, 0 };
	return setsockopt( m_hSocket, SOL_SOCKET, SO_LINGER, &lingerReset, sizeof( lingerReset ) ) == 0;
}

void CNetHost::Validate( CValidator &validator, const char *pchName )
{
	// Through the reference, typeid gives the concrete host's class. GCC's ABI can mark a name
	// with a leading '*', which is not part of it.
	const char *pchClass = typeid( *this ).name();
	if ( *pchClass == '*' )
		++pchClass;
	validator.Push( pchClass, this, pchName );
	if ( m_hSocket != INVALID_SOCKET )
		validator.ClaimSocket( m_hSocket );
	if ( m_hSocketOwner != INVALID_HSOCKETOWNER )
		validator.ClaimConnection( m_hSocketOwner );
	validator.Pop();
}
