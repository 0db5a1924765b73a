// CDummyWebSocketCallback: the connection callback put in place of a WebSocket request's own when its
// owner abandons the request or its WebSocket connection goes away first, so that whatever the upgrade
// still brings is torn down instead of delivered. One shared instance; main thread.
#pragma once

#include "common/net/netconnection.h"

class CDummyWebSocketCallback final : public IConnectionCallback
{
public:
	static CDummyWebSocketCallback *Get();

	// A connection that completes after all is closed and destroyed; one that failed or closed is
	// destroyed. Data and incoming connections are refused.
	void OnConnectCompleted( HConnection hConnection ) override;
	void OnConnectFailed( HConnection hConnection, EResult eResult, uint64_t ulExtended ) override;
	void OnDisconnect( HConnection hConnection, EResult eResult ) override;
	void RecvPkt( CNetPacket * ) override {}
	bool BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & ) override { return false; }
	void OnIncomingConnectionEstablished( HConnection, const CIPAndPort &, const CIPAndPort & ) override {}
};
