// The record through which a transport (TCP, UDP, WebSocket) lends the network core its connection
// table: the transports sit above the core, so each registers one record for its connection type
// (CNet::RegisterTransport). The core creates, finds, counts and visits connections through it and
// runs the transport's global start and shutdown steps. Main thread only.
#pragma once

#include <cstdint>

#include "common/net/net.h"
#include "stat.h"

class CFrameTimeLimit;
class CValidator;

class INetTransport
{
public:
	// Makes a connection under hConnection (its type's handle), set up and in the table; null when the
	// transport cannot. UDP connections get no stream parser.
	virtual CNetConnection *CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback,
		uint32_t uNetFlags, INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback ) = 0;
	// Null for a handle the table does not hold.
	virtual CNetConnection *FindConnection( HConnection hConnection ) = 0;
	virtual int32_t GetConnectionCount() = 0;
	// Calls pfnVisit for every connection of the table; the visit must not add or remove connections.
	virtual void ForEachConnection( void ( *pfnVisit )( CNetConnection *pConnection, void *pvContext ), void *pvContext ) = 0;

	// Run by CNet::Init (WebSocket) and CNet::Shutdown (TCP, then UDP).
	virtual void GlobalInit() {}
	virtual void GlobalShutdown() {}
	// The listening hosts' completed accepts, inside the host frame function; true while more wait.
	virtual bool BRunHosts( CFrameTimeLimit * ) { return false; }
	// One text frame on a WebSocket connection; false for any other transport or an unknown handle.
	virtual bool BAsyncSendWebSocketText( HConnection, const char * ) { return false; }
	// File transfer on a TCP connection; false for any other transport, an unknown handle, or where
	// the connection cannot do it.
	virtual bool BTransmitFile( HConnection ) { return false; }
	virtual bool BReceiveFile( HConnection ) { return false; }
	// The frame time of the connection's last poll; transports that do not poll answer the current one.
	virtual int64_t GetLastPollTime( CNetConnection * ) { return CSTime::LServerTimeCur(); }
	virtual void ValidateStatics( CValidator & ) {}

protected:
	~INetTransport() = default;
};
