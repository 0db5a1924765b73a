// Test helper: a channel filter that forwards everything to the callback it replaced, records what
// the connection sends through it and when it is woken, and takes the handshake state the test gives
// it. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "common/net/netfilter.h"
#include "stat.h"

class CForwardingFilter : public CNetFilter
{
public:
	void OnConnectCompleted( HConnection h ) override { m_pConnectionCallbackOrig->OnConnectCompleted( h ); }
	void OnConnectFailed( HConnection h, EResult e, uint64_t ul ) override { m_pConnectionCallbackOrig->OnConnectFailed( h, e, ul ); }
	void OnDisconnect( HConnection h, EResult e ) override { m_pConnectionCallbackOrig->OnDisconnect( h, e ); }
	void RecvPkt( CNetPacket *pPacket ) override { m_pConnectionCallbackOrig->RecvPkt( pPacket ); }
	void OnIncomingConnectionEstablished( HConnection h, const CIPAndPort &r, const CIPAndPort &l ) override
	{
		m_pConnectionCallbackOrig->OnIncomingConnectionEstablished( h, r, l );
	}
	bool BFilterOutgoing( const void *pubData, uint32_t cubData, bool ) override
	{
		m_vecOutgoing.emplace_back( static_cast< const char * >( pubData ), cubData );
		return true;
	}
	const char *GetFilterName() override { return "Forwarding"; }
	void BeginHostHandshake() override {}
	// The entry was consumed by the network core.
	bool BOnWakeUp() override
	{
		m_vecWokenAt.push_back( CSTime::LServerTimeCur() );
		m_hWakeUp = 0;
		return true;
	}
	void FailHandshake( EResult, uint64_t ) override {}

	void SetHandshakeState( EHandshakeState eState ) { m_EHandshakeState = eState; }

	std::vector< std::string > m_vecOutgoing;
	std::vector< int64_t > m_vecWokenAt;
};
