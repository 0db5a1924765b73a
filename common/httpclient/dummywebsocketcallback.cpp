/*
 * A function-local static, built on first use, whose handlers hand each connection back to CNet;
 * only one that completed is disconnected before being destroyed.
 */
#include "common/httpclient/dummywebsocketcallback.h"

#include "common/net/net.h"

CDummyWebSocketCallback *CDummyWebSocketCallback::Get()
{
	static CDummyWebSocketCallback s_callback;
	return &s_callback;
}

void CDummyWebSocketCallback::OnConnectCompleted( HConnection hConnection )
{
	CNet::AsyncDisconnectAndDestroy( hConnection );
}

void CDummyWebSocketCallback::OnConnectFailed( HConnection hConnection, EResult, uint64_t )
{
	CNet::DestroyConnection( hConnection );
}

void CDummyWebSocketCallback::OnDisconnect( HConnection hConnection, EResult )
{
	CNet::DestroyConnection( hConnection );
}
