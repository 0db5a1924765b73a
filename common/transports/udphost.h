// A listening host of the reliable datagram transport on one bound UDP socket (always on the
// completion-port manager). It answers challenge requests while the main thread keeps up with the
// received datagrams, hands connect requests whose answer proves the sender's address to the owner's
// BOnIncomingConnection, and routes every other packet to the connection its destination id names.
// After a fatal socket error it restarts on the same settings, unless the previous one was less than
// 5 s before: then it stays stopped until initialised again. Main thread only.
#pragma once

#include <cstdint>

#include "common/net/nethost.h"
#include "raro1/utlvector.h"
#include "common/transports/udppkthdr.h"
#include "common/transports/udpchallenge.h"
#include "common/transports/udpsocket.h"

class CUDPHost : public CNetHost, public IUDPSocketCallback
{
public:
	// Load signals (µs a received datagram waited for the main thread) at which challenge requests
	// are turned away: from the first, low-priority requests and every other medium one; from the
	// second, all but high-priority ones.
	static constexpr int64_t k_usecLoadRefuseSome = 500000;
	static constexpr int64_t k_usecLoadRefuseAll = 1000000;
	// A second fatal socket error this soon after the last stops the host.
	static constexpr int64_t k_usecFatalErrorWindow = 5000000;

	CUDPHost() = default;
	// Deletes the connections on the bound address and closes the socket.
	~CUDPHost() override;

	// CNetHost::BInit, then the host registers as its socket's owner and starts receiving.
	bool BInit( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags, INetKeyCallback *pKeyCallback,
		INetSSLConnectionCallback *pSSLCallback ) override;
	EConnectionType GetConnectionType() override { return k_EConnectionTypeUDP; }
	void Validate( CValidator &validator, const char *pchName ) override;
	static void ValidateStatics( CValidator &validator );

	// One received datagram: the header check, then challenge requests, connect requests and routing.
	virtual void UDPRecvPacket( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue );
	void OnFatalSocketError( int hSocket, int nError ) override;

	// Reports a disconnect to the connections on the bound address, closes the socket and starts
	// again on the stored settings.
	bool Restart();
	// Deletes (bDestroy) or disconnects the connections on the bound address, then closes the socket
	// when one is open.
	void CloseConnectionsAndSocket( bool bDestroy );

	// The added ping (ms) sent in every challenge reply.
	uint32_t GetAddedPing() const { return m_unAddedPingMS; }
	const CUDPChallengeSecret &GetChallengeSecret() const { return m_ChallengeSecret; }

private:
	void UDPRecvPkt( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue ) override
	{
		UDPRecvPacket( hSocket, adrFrom, pubPkt, cubPkt, ulUserValue );
	}
	void OnChallengeRequest( const CIPAndPort &adrFrom, const UDPPktHdr_t &hdr );
	void OnConnectRequest( const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt );
	// Whether the load lets this challenge request through.
	bool BAcceptChallengeRequest( uint8_t nFlags );
	// Deletes (bDestroy) or disconnects the connections on the bound address and on the addresses of
	// earlier starts.
	void CloseAllConnections( bool bDestroy );

	CUDPChallengeSecret m_ChallengeSecret;
	uint32_t m_cMiddleLoadRequests = 0;
	int64_t m_usecLastFatalError = 0;
	uint32_t m_unAddedPingMS = 0;
	// Where a restart moved from (bound to port 0, it gets another one): connections made there stay
	// the host's until they are deleted.
	CUtlVector< CIPAndPort > m_vecAdrEarlier;
};
