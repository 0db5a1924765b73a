// The owner of the shared client sockets of the UDP connections: it checks each datagram's header and
// hands it to the connection its destination id names. A fatal error on a shared socket is only
// reported; the connections on it end through their retries. Main thread only.
#pragma once

#include "common/transports/udpsocket.h"

class CUDPConnectionRouter final : public IUDPSocketCallback
{
public:
	void UDPRecvPkt( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue ) override;
	void OnFatalSocketError( int hSocket, int nError ) override;
};

// A datagram that reached no connection counts, except a disconnect and an empty datagram (an
// acknowledgement): those are what a peer sends after its connection here has gone.
void CountUDPPktForUnknownConnection( uint8_t eType, uint32_t cbMsg );
