// The channel-filter base: its place in front of the connection's callback and its wake-up entry.
#include "common/net/netfilter.h"

#include "zuza0/dbg.h"

// Of a chain, the filter at the head alone puts its callback back. With B in front of A, deleting
// A finds B on the connection and leaves it there; detaching A would cut B out.
CNetFilter::~CNetFilter()
{
	ClearWakeUp();
	if ( m_pNetConnection && m_pConnectionCallbackOrig && m_pNetConnection->GetConnectionCallback() == this )
		Detach();
}

bool CNetFilter::BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & )
{
	AssertMsg( false, "false" );
	return false;
}

void CNetFilter::Attach( CNetConnection *pNetConnection )
{
	m_pNetConnection = pNetConnection;
	AssertMsg( m_pNetConnection, "m_pNetConnection" );
	if ( !m_pNetConnection )
		return;
	AssertMsg( m_pNetConnection->GetConnectionCallback() != this, "m_pNetConnection->m_pConnectionCallback != this" );
	AssertMsg( NULL == m_pConnectionCallbackOrig, "NULL == m_pConnectionCallbackOrig" );
	m_pConnectionCallbackOrig = m_pNetConnection->GetConnectionCallback();
	m_pNetConnection->SetConnectionCallback( this );
}

void CNetFilter::Detach()
{
	if ( !m_pNetConnection )
		return;
	AssertMsg( m_pNetConnection->GetConnectionCallback() == this, "m_pNetConnection->m_pConnectionCallback == this" );
	AssertMsg( NULL != m_pConnectionCallbackOrig, "NULL != m_pConnectionCallbackOrig" );
	// m_pNetConnection stays set, so ClearWakeUp can still remove the entry after a Detach.
	m_pNetConnection->SetConnectionCallback( m_pConnectionCallbackOrig );
	m_pConnectionCallbackOrig = nullptr;
}

// A second call while an entry is set changes nothing, even for an earlier time; call ClearWakeUp
// first to move it.
void CNetFilter::SetWakeUpTime( int64_t usecTime )
{
	if ( m_hWakeUp == 0 && m_pNetConnection )
		m_hWakeUp = uint32_t( m_pNetConnection->AddToWakeUpList( usecTime ) + 1 );
}

// Harmless when no entry is set, so the destructor can call it unconditionally.
void CNetFilter::ClearWakeUp()
{
	if ( m_hWakeUp == 0 || !m_pNetConnection )
		return;
	m_pNetConnection->RemoveFromWakeUpList( int32_t( m_hWakeUp - 1 ) );
	m_hWakeUp = 0;
}
