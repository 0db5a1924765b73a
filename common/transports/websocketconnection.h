// The WebSocket transport's connection. For now it holds the opening handshake's accept value, which
// the HTTP client checks when a server answers an upgrade request; the connection itself comes with
// the transport. Stateless; safe on any thread.
#pragma once

#include "raro1/utlstring.h"

class CWebSocketConnection
{
public:
	// The "Sec-WebSocket-Accept" value that answers a client's "Sec-WebSocket-Key": the Base64 text of
	// the SHA-1 of the key followed by the protocol's fixed GUID. The key is taken byte for byte.
	static CUtlString ComputeAcceptKey( const char *pchClientKey );
};
