// The connection base class: construction and the operations every transport shares as they are.
#include "common/net/netconnection.h"

#include <sys/socket.h>

#include "stat.h"
#include "zuza0/dbg.h"

CNetConnection::CNetConnection() : m_usecLastRecv( CSTime::LServerTimeCur() )
{
}

CNetConnection::~CNetConnection() = default;

bool CNetConnection::GetConnectPingResults( CUtlVector< ConnectPingResults_t > & )
{
	Assert( false );
	return false;
}

bool CNetConnection::SetRecvBufferSize( int32_t )
{
	Assert( false );
	return false;
}

int32_t CNetConnection::GetRecvBufferSize()
{
	Assert( false );
	return 1024;
}

bool CNetConnection::BAreSendsCompleted() const
{
	// Channel filters' handshakes are not looked at.
	return m_EConnectionState == k_EConnectionStateConnected && m_eFakeStateAction != 1 && !m_bSSLHandshakePending;
}

void CNetConnection::SetQOSLevel( int32_t nLevel )
{
	OnQOSLevelChanged( nLevel, m_nQOSLevel );
	m_nQOSLevel = nLevel;
}

bool CNetConnection::SetResetOnClose()
{
	if ( m_hSocket == INVALID_SOCKET )
		return false;
	const linger lingerReset = { 1, 0 };
	return setsockopt( m_hSocket, SOL_SOCKET, SO_LINGER, &lingerReset, sizeof( lingerReset ) ) == 0;
}

ISSLConnection *CNetConnection::GetSSLConnection()
{
	Assert( m_pSSLConnectionData != NULL );
	return m_pSSLConnectionData ? m_pSSLConnectionData->m_pSSLConnection : nullptr;
}
