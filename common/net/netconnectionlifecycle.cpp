// The connection base class from connect to close: connect success and failure, adopting an accepted
// socket, the TLS connection's callbacks, and the disconnect sequence with its TLS shutdown and
// postponed close.
#include <climits>

#include "common/logging/logger.h"
#include "common/net/netconnection.h"
#include "common/net/netpacket.h"
#include "common/net/networkitems_internal.h"
#include "common/tls/opensslcontext.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
// A TLS shutdown is retried this often, this far apart, before the orderly close goes on without it.
constexpr int32_t k_cMaxSSLShutdownAttempts = 6;
// Six waits of 10000 microseconds hold the disconnect back for about 60 ms at most when the peer
// never answers the shutdown.
constexpr int64_t k_cMicroSecSSLShutdownRetry = 10000;
// The close waits this long, at most this many times, for TLS to write what it still holds.
constexpr int32_t k_cMaxCloseRetries = 5;
// Five postponements of 20000 microseconds in CloseAndNotify add up to 100 ms, on top of the wait
// that Disconnect itself schedules.
constexpr int64_t k_cMicroSecCloseRetry = 20000;

} // namespace

// Compares addresses only and reads nothing from the object, so it can be asked after a callback
// that may have deleted the connection. The handle must have been copied before that callback.
bool CNetConnection::BStillRegistered( HConnection hConnection, const CNetConnection *pNetConnection )
{
	return CNet::InternalGetNetConnection( hConnection ) == pNetConnection;
}

void CNetConnection::OnConnectionSucceeded()
{
	CQProfScope scope( "CNetConnection::OnConnectionSucceeded", k_nBudgetGroupNetwork );
	AssertMsg( m_EConnectionState == k_EConnectionStateConnecting, "m_EConnectionState == k_EConnectionStateConnecting" );
	// Set before the owner is told, because sends are refused in any other state and the owner may
	// want to send from within its callback.
	m_EConnectionState = k_EConnectionStateConnected;
	if ( m_hSocket != INVALID_SOCKET )
		GetSocketLocalAddress( m_hSocket, &m_adrLocal );
	m_usecLastRecv = CSTime::LServerTimeCur();

	if ( !m_pSSLConnectionData )
	{
		// Nothing touches the connection after this call, as the owner is free to delete it there.
		m_pConnectionCallback->OnConnectCompleted( m_hConnection );
		return;
	}
	// The owner hears of the connection when the handshake has completed.
	m_bSSLHandshakePending = true;
	AssertMsg( m_pSSLConnectionData->m_pSSLCallback, "m_pSSLConnectionData && m_pSSLConnectionData->m_pSSLCallback" );
	// The assertions only report a missing connection or context. The null tests are still needed
	// to get past them without a dereference, and without a TLS connection no handshake begins.
	ISSLConnection *pSSLConnection = m_pSSLConnectionData->m_pSSLConnection;
	COpenSSLContext *pContext = pSSLConnection ? pSSLConnection->GetSSLContext() : nullptr;
	AssertMsg( pContext, "pContext" );
	if ( pContext )
		AssertMsg( pContext->GetConnectionType() == k_ESSLConnectionType_Client, "pContext->GetConnectionType() == k_ESSLConnectionType_Client" );
	if ( pSSLConnection )
		pSSLConnection->BeginHandshake();
}

void CNetConnection::OnConnectFailure( EResult eResult, uint64_t ulExtended )
{
	CQProfScope scope( "CNetConnection::OnConnectFailure", k_nBudgetGroupNetwork );
	AssertMsg( m_EConnectionState == k_EConnectionStateConnecting, "Expected k_EConnectionStateConnecting but got %d - shouldn't call ConnectFailed?",
		int( m_EConnectionState ) );
	// The socket is closed before the owner is told, so the owner may delete the connection or
	// start anew from the callback.
	CloseSocket();
	m_pConnectionCallback->OnConnectFailed( m_hConnection, eResult, ulExtended );
}

void CNetConnection::SetIncoming( int hSocket, const CIPAndPort &adrRemote )
{
	AssertMsg( m_hSocket == INVALID_SOCKET, "m_hSocket == INVALID_SOCKET" );
	m_hSocket = hSocket;
	// Only a TCP connection owns the socket it is handed. For other types the socket stays the
	// property of whoever passed it in.
	m_bOwnsSocket = GetConnectionType() == k_EConnectionTypeTCP;
	m_adrRemote = adrRemote;
	GetSocketLocalAddress( m_hSocket, &m_adrLocal );
	m_EConnectionState = k_EConnectionStateConnected;
	m_usecLastRecv = CSTime::LServerTimeCur();
	SetFakeLocalSystemState( -1 );
}

// ---------------------------------------------------------------------------------------------
// The TLS connection's callbacks

void CNetConnection::SendEncryptedData( const void *pubData, uint32_t cubData )
{
	AssertMsg( cubData <= ( uint32_t )INT_MAX, "unDataLen <= (uint32)INT_MAX" );
	BInternalAsyncSend( pubData, cubData, false, false );
}

void CNetConnection::HandleSSLFailure( EResult eReason )
{
	char szRemote[ 64 ];
	m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 3, nullptr,
		"Disconnecting #%d for remote endpoint %s due to HandleSSLFailure() - eReason=%d, eConnectionState=%d, m_EConnectionMode=%s\n",
		int( m_hConnection ), szRemote, int( eReason ), int( m_EConnectionState ), m_EConnectionMode == k_EConnectionModeHost ? "host" : "client" );
	// Must be set before the disconnect: CloseAndNotify reads it and reports
	// k_EResultEncryptionFailure in place of the stored reason. The original eReason appears only
	// in the log.
	m_bSSLFailed = true;
	CNet::ImmediateDisconnect( m_hConnection );
}

void CNetConnection::OnHandshakeCompleted()
{
	if ( !m_bSSLHandshakePending )
		return;
	// Cleared before the callback, so that the owner can send from it and a close from then on
	// counts as a disconnect, not as a failed connect. It also makes a repeated call return early.
	m_bSSLHandshakePending = false;
	const HConnection hConnection = m_hConnection;
	if ( m_EConnectionMode == k_EConnectionModeClient )
		m_pConnectionCallback->OnConnectCompleted( hConnection );
	else
		m_pConnectionCallback->OnIncomingConnectionEstablished( hConnection, m_adrRemote, m_adrLocal );
	if ( !BStillRegistered( hConnection, this ) )
		return;

	// Plaintext that overtook the handshake, in arrival order.
	CUtlLinkedList< CNetPacket * > *pList = m_pSSLConnectionData ? m_pSSLConnectionData->m_pListQueuedSSLRecvsPostHandshake : nullptr;
	if ( !pList )
		return;
	// Detached first, so the list belongs to this function alone and outlives the connection if
	// the owner deletes it while packets are being delivered.
	m_pSSLConnectionData->m_pListQueuedSSLRecvsPostHandshake = nullptr;
	while ( !pList->IsEmpty() )
	{
		CNetPacket *pPacket = pList->Element( pList->Head() );
		pList->Remove( pList->Head() );
		// Once the owner let go of the connection, the rest are only released.
		if ( BStillRegistered( hConnection, this ) )
			m_pConnectionCallback->RecvPkt( pPacket );
		pPacket->Release();
	}
	delete pList;
}

void CNetConnection::OnSSLShutdownCompleted()
{
	// Acts only while AsyncDisconnect is waiting. The timer is cancelled before the sequence is
	// run again, otherwise it would run once now and once more when the timer fires.
	if ( !m_schedShutdownRetry.BIsScheduled() )
		return;
	m_schedShutdownRetry.Cancel();
	AsyncDisconnect();
}

bool CNetConnection::BVerifyCertificate( ISSLConnection *pSSLConnection, ISSLCertificate *pCertificate )
{
	if ( !m_pSSLConnectionData )
	{
		AssertMsg( false, "CNetConnection::BVerifyCertificate called with no SSL data" );
		return false;
	}
	INetSSLConnectionCallback *pSSLCallback = m_pSSLConnectionData->m_pSSLCallback;
	if ( !pSSLCallback )
	{
		// Without a TLS callback the certificate is refused either way. The assertion fires only
		// if the owner callback is still set, since both being cleared is an expected state.
		AssertMsg( !m_pConnectionCallback, "CNetConnection::BVerifyCertificate called with no SSL callback, but we still have base Net callback!" );
		return false;
	}
	return pSSLCallback->BVerifyCertificate( this, pSSLConnection, pCertificate );
}

// ---------------------------------------------------------------------------------------------
// Disconnect sequence

void CNetConnection::OnDisconnect( EResult eResult )
{
	if ( m_EConnectionState == k_EConnectionStateUnconnected )
		return;
	// The queued item carries the handle, not the pointer, so the connection may disappear before
	// the item is handled.
	BQueueOnDisconnectItem( m_hConnection, eResult );
}

bool CNetConnection::BSSLHasDataToFlush() const
{
	const ISSLConnection *pSSLConnection = m_pSSLConnectionData ? m_pSSLConnectionData->m_pSSLConnection : nullptr;
	return pSSLConnection && ( pSSLConnection->GetSendsPending() > 0 || pSSLConnection->BRunSSLOutstanding() );
}

void CNetConnection::Disconnect( EResult eResult )
{
	if ( m_EConnectionState == k_EConnectionStateUnconnected )
		return;
	// Kept in the object because the close may be postponed, and the owner is given this reason
	// only when CloseAndNotify gets that far.
	m_eDisconnectReason = eResult;
	if ( BSSLHasDataToFlush() )
	{
		m_pSSLConnectionData->m_pSSLConnection->Shutdown();
		m_schedDelayedClose.Schedule( k_cMicroSecCloseRetry );
		return;
	}
	CloseAndNotify();
}

void CNetConnection::CloseAndNotify()
{
	// The socket stays open while TLS still writes: its last records and the close_notify need it.
	if ( m_pSSLConnectionData && m_pSSLConnectionData->m_cCloseRetries < k_cMaxCloseRetries && BSSLHasDataToFlush() )
	{
		++m_pSSLConnectionData->m_cCloseRetries;
		m_schedDelayedClose.Schedule( k_cMicroSecCloseRetry );
		return;
	}
	// A close can get here while a postponed one is still scheduled, which must not run again on a
	// closed connection.
	m_schedDelayedClose.Cancel();
	CloseSocket();
	AssertMsg( INVALID_SOCKET == m_hSocket, "INVALID_SOCKET == m_hSocket" );

	// Both values are copied before the owner is called, because the callback may delete the
	// connection. The registration check at the end then decides whether there is still something
	// to destroy.
	const HConnection hConnection = m_hConnection;
	bool bDestroy = m_bDestroyOnDisconnect;
	if ( m_pConnectionCallback )
	{
		if ( m_bSSLHandshakePending )
		{
			// A host's owner never heard of the connection: it goes without a word.
			if ( m_EConnectionMode == k_EConnectionModeClient )
				m_pConnectionCallback->OnConnectFailed( hConnection, m_bSSLFailed ? k_EResultEncryptionFailure : k_EResultConnectFailed, 0 );
			else
				bDestroy = true;
		}
		else
		{
			m_pConnectionCallback->OnDisconnect( hConnection, m_bSSLFailed ? k_EResultEncryptionFailure : m_eDisconnectReason );
		}
	}
	if ( bDestroy && BStillRegistered( hConnection, this ) )
		RemoveFromTableAndDelete();
}

void CNetConnection::AsyncDisconnect()
{
	SSLNetConnectionData_t *pSSLData = m_pSSLConnectionData;
	// Waits only for a TLS connection that is not yet closed. Calls that find the counter at 0 to
	// 5 schedule a retry; at 6 the disconnect is queued regardless.
	if ( pSSLData && pSSLData->m_pSSLConnection && ( m_uNetFlags & k_uNetFlagSSL ) && pSSLData->m_cShutdownAttempts < k_cMaxSSLShutdownAttempts &&
		 !pSSLData->m_pSSLConnection->BSSLClosed() )
	{
		// OnSSLShutdownCompleted cuts the wait short; the retry runs this again.
		m_schedShutdownRetry.Schedule( k_cMicroSecSSLShutdownRetry );
		// The shutdown is started on the first attempt only; later attempts just check whether it
		// has finished. The retry is scheduled beforehand, so that a completion reported from
		// within Shutdown finds it and can cut it short.
		if ( pSSLData->m_cShutdownAttempts++ == 0 )
			pSSLData->m_pSSLConnection->Shutdown();
		return;
	}
	BQueueAsyncDisconnectItem( m_hConnection );
}
