// The connection base class's places in the network core's schedules: its poll entry, its wake-ups,
// its receive-throttle group, and the simulated network state that can hold or reset it.
#include "common/net/netconnection.h"
#include "stat.h"
#include "zuza0/dbg.h"

namespace
{
// A held connection is reset after this long.
constexpr int64_t k_cMicroSecFakeStateHold = 5000000;
} // namespace

int32_t CNetConnection::AddToWakeUpList( int64_t usecWakeUpTime )
{
	return CNet::AddConnectionWakeUp( m_hConnection, usecWakeUpTime );
}

void CNetConnection::RemoveFromWakeUpList( int32_t hWakeUp )
{
	CNet::RemoveConnectionWakeUp( hWakeUp );
}

void CNetConnection::AddPollingRef()
{
	if ( m_cRefCountPolling++ == 0 )
		m_iPollIndex = CNet::AddConnectionToPoll( m_hConnection );
}

void CNetConnection::ReleasePollingRef()
{
	AssertMsg( m_cRefCountPolling > 0, "m_cRefCountPolling > 0" );
	if ( m_cRefCountPolling <= 0 )
		return;
	if ( --m_cRefCountPolling == 0 )
	{
		CNet::RemoveConnectionFromPoll( m_hConnection, m_iPollIndex );
		m_iPollIndex = -1;
	}
}

void CNetConnection::RequeuePoll()
{
	if ( m_iPollIndex != -1 )
		CNet::RequeueConnectionPoll( m_hConnection, m_iPollIndex );
}

// ---------------------------------------------------------------------------------------------
// Receive throttling

bool CNetConnection::BSetRecvThrottleGroup( int32_t iGroup )
{
	if ( iGroup == m_iRecvThrottleGroup )
		return true;
	if ( GetConnectionType() != k_EConnectionTypeTCP || !( m_uNetFlags & k_uNetFlagNoIOCP ) )
		return false;
	if ( m_iRecvThrottleGroup != -1 )
		CNet::ReleaseRecvThrottleGroup( m_iRecvThrottleGroup );
	m_iRecvThrottleGroup = -1;
	if ( NetRecvThrottleGroup_t *pGroup = CNet::GetRecvThrottleGroup( iGroup ) )
	{
		++pGroup->m_cRefs;
		m_iRecvThrottleGroup = iGroup;
	}
	return true;
}

bool CNetConnection::BIsRecvAllowedNow() const
{
	const NetRecvThrottleGroup_t *pGroup = m_iRecvThrottleGroup != -1 ? CNet::GetRecvThrottleGroup( m_iRecvThrottleGroup ) : nullptr;
	return !pGroup || pGroup->m_usecNextAllowedRecv <= CSTime::LServerTimeCur();
}

bool CNetConnection::ChargeRecvThrottle( int32_t cubRead )
{
	if ( m_iRecvThrottleGroup == -1 )
		return false;
	// The others of the group get their turn before this one reads again.
	RequeuePoll();
	CNet::ChargeRecvThrottleGroup( m_iRecvThrottleGroup, cubRead );
	return true;
}

// ---------------------------------------------------------------------------------------------
// Simulated network state

void CNetConnection::EndFakeStateHold()
{
	if ( m_usecFakeStateHoldPoll == INT64_MAX )
		return;
	m_usecFakeStateHoldPoll = INT64_MAX;
	ReleasePollingRef();
}

void CNetConnection::SetFakeLocalSystemState( int32_t eState )
{
	m_eFakeLocalSystemState = eState;
	// A loopback peer is on this machine, whatever the network does.
	m_eFakeStateAction = ( eState == -1 && m_adrRemote.BIsLoopback() ) ? k_nFakeStateActionNone : CNet::GetFakeLocalSystemStateAction( eState );

	bool bReset = false;
	switch ( m_eFakeStateAction )
	{
	case k_nFakeStateActionReset:
		bReset = true;
		break;
	case k_nFakeStateActionHold:
		if ( GetConnectionType() != k_EConnectionTypeUDP && m_usecFakeStateHoldPoll == INT64_MAX )
		{
			m_usecFakeStateHoldPoll = CSTime::LServerTimeCur() + k_cMicroSecFakeStateHold;
			AddPollingRef();
		}
		break;
	default:
		AssertMsg( m_eFakeStateAction == k_nFakeStateActionNone, "false" );
		// The data a hold swallowed is lost: the stream cannot simply go on.
		if ( m_usecFakeStateHoldPoll != INT64_MAX )
		{
			AssertMsg( GetConnectionType() != k_EConnectionTypeUDP, "GetConnectionType() != k_EConnectionTypeUDP" );
			bReset = true;
		}
		break;
	}
	if ( bReset )
	{
		CNet::SetResetOnClose( m_hConnection );
		CNet::ImmediateDisconnect( m_hConnection );
		EndFakeStateHold();
	}
}
