// The reliable datagram transport's connection (connection type 2): ordered reliable messages of up to
// k_cubMaxMsgNetworkSize bytes and unreliable datagrams of up to k_nMaxDatagramSize bytes to one peer,
// over a UDP socket shared with every other client connection of its family and mode (or the socket of
// the UDP host that accepted it). A client proves its address with a challenge and answer; given
// several candidate hosts it first pings them and connects to the fastest (udpbestserver.cpp). The
// sending half (queue, window of 8, resends) is in udpsendqueue.cpp, the connection table, its statics
// and frame functions in udpconnectionglobals.cpp.
// Everything runs on the main thread: received datagrams come from the socket layer's completion
// processing or its polling, timers from two fixed-delay timer queues drained by frame functions.
#pragma once

#include <cstdint>

#include "common/net/netconnection.h"
#include "common/net/scheduler.h"
#include "common/runtime/scheduledfunction.h"
#include "common/transports/udppkthdr.h"
#include "common/transports/udpsocket.h"
#include "raro1/utlhashmap.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "zuza0/platform.h"

class CMemoryPool;
class CPendingMsg;
class CUDPConnectionRouter;

// One answered candidate of a best-server search, as GetConnectPingResults reports it.
struct ConnectPingResults_t
{
	CIPAndPort m_adr;
	int32_t m_nPingMS;      // the host's added ping plus the measured round trip
	int32_t m_nRoundTripMS; // the measured round trip
};

class CUDPConnection : public CNetConnection, public IUDPSocketCallback
{
public:
	// Received packets ahead of the next expected one are kept up to this far ahead.
	static constexpr uint32_t k_nMaxPktsAhead = 9;
	// The fourth unacknowledged in-order packet is acknowledged at once.
	static constexpr uint32_t k_nAckEveryPkts = 4;
	static constexpr int64_t k_usecAckDelay = 200000;
	static constexpr int64_t k_usecResendDelay = 3000000;
	static constexpr int64_t k_usecNackCheckInterval = 250000;
	// The send queue may hold this many unsent packets before the connection gives up.
	static constexpr uint32_t k_cMaxPktsPendingUnsent = 3604;
	static constexpr int64_t k_usecFindBestServerStep = 5000;
	static constexpr int64_t k_usecFindBestServerTimeout = 8000000;
	static constexpr int k_cMaxPingsPerStep = 8;

	CUDPConnection();
	~CUDPConnection() override;

	// Starts the layer: registers the transport record with the network core, starts the core, makes
	// the pools and registers the four frame functions. Nothing when already started.
	static void GlobalInit( int nMode, CFrameFunctionMgr *pFrameFunctionMgr );
	// Deletes every connection, the pools and the frame functions, and closes the shared sockets.
	static void GlobalShutdown();
	static bool BIsInitialized() { return sm_bInitialized; }
	// Makes the connection under hConnection and files it in the table.
	static CUDPConnection *CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback,
		uint32_t uNetFlags, INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback );
	// Null for 0 and unknown handles.
	static CUDPConnection *InternalGetUDPConnection( HConnection hConnection );
	static int32_t GetUDPConnectionCount() { return sm_HashMapPUDPConnection.Count(); }
	// Calls pfnVisit for every connection of the table; the visit must not add or remove connections.
	static void ForEachConnectionInTable( void ( *pfnVisit )( CNetConnection *pConnection, void *pvContext ), void *pvContext );
	static void ValidateStatics( CValidator &validator );
	// Deletes (bDestroy) or reports a disconnect with result 1 to every connection on the local address.
	static void CloseAllForLocalAddr( const CIPAndPort &adrLocal, bool bDestroy );
	static void DestroyAllForLocalAddr( const CIPAndPort &adrLocal ) { CloseAllForLocalAddr( adrLocal, true ); }
	// The host-mode connection on adrLocal that a connect request from adrRemote with the peer's
	// connection id unTheirID already made, or null.
	static CUDPConnection *FindIncoming( const CIPAndPort &adrLocal, const CIPAndPort &adrRemote, uint32_t unTheirID );

	// Frame functions.
	static bool BFrameFuncRunConnections( CFrameTimeLimit *pLimit );
	static bool BFrameFuncProcessACKs( CFrameTimeLimit *pLimit );
	static bool BFrameFuncProcessResends( CFrameTimeLimit *pLimit );

	// A host-mode connection's start, by the UDP host that took the connect request: connected on the
	// host's socket, number 1 counted as sent and acknowledged (the challenge reply carried it), the
	// connect accept queued and the owner told.
	void InitIncoming( IConnectionCallback *pConnectionCallback, int hSocket, const CIPAndPort &adrRemote, const CIPAndPort &adrLocal,
		INetKeyCallback *pKeyCallback, uint32_t uNetFlags, HConnection hConnection, uint32_t unTheirConnectionID, uint32_t unTheirSeq );
	// The QoS level the packet flags carry.
	void AdoptQOSFromFlags( uint8_t nFlags );
	// The client sent its connect request (number unTheirSeq) again: acknowledged at once and counted
	// as a duplicate.
	void AcknowledgeRepeatedConnectRequest( uint32_t unTheirSeq );

	// CNetConnection.
	EConnectionType GetConnectionType() override { return k_EConnectionTypeUDP; }
	bool GetConnectPingResults( CUtlVector< ConnectPingResults_t > &vecResults ) override;
	bool BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t cAddrs, const CIPAndPort *pLocalAddr, uint32_t uNetFlags,
		int32_t eFakeStateOverride ) override;
	bool BInternalAsyncSend( const void *pubData, uint32_t cubData, bool bAsDatagram, bool bPreFramed ) override;
	bool BGracefulShutdown() override;
	void RemoveFromTableAndDelete() override;
	void BPollConnection() override;
	bool BIsIntraProcess() override { return false; }
	bool BIsSendBlocked( int32_t ) override { return false; }
	bool SetRecvBufferSize( int32_t ) override { return true; }
	int32_t GetRecvBufferSize() override { return 256; }
	const char *GetDisconnectDescription() override { return m_sFailureInfo.Get(); }
	void CloseSocket() override;
	void OnQOSLevelChanged( int32_t nNewLevel, int32_t nOldLevel ) override;
	void Validate( CValidator &validator, const char *pchName ) override;

	// IUDPSocketCallback: the receive path.
	void UDPRecvPkt( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue ) override;
	void OnFatalSocketError( int hSocket, int nError ) override;

	// What the tests look at.
	uint32_t GetOurConnectionID() const { return m_nOurConnectionID; }
	uint32_t GetTheirConnectionID() const { return m_nTheirConnectionID; }
	uint32_t GetOurSeqSent() const { return m_nOurSeqSent; }
	uint32_t GetOurSeqAcked() const { return m_nOurSeqAcked; }
	uint32_t GetTheirSeqReceived() const { return m_nTheirSeqReceived; }
	uint32_t GetTheirSeqAcked() const { return m_nTheirSeqAcked; }
	uint32_t GetPktsPendingUnsent() const { return m_cPktsPendingUnsent; }
	uint32_t GetPktsUnackedSent() const { return m_cPktsUnackedSent; }
	int32_t GetPendingMsgCount() const;
	int32_t GetReceivedPktCount() const;
	bool BFindingBestServer() const { return m_bFindingBestServer; }
	// The shared client socket of a family and mode (-1 while not made).
	static int GetSharedSocket( bool bIPv6, bool bUseIOCP ) { return sm_rghSocketShared[ SharedSocketIndex( bIPv6, bUseIOCP ) ]; }
	// Host-mode connections at QoS level 1..3.
	static int32_t GetHostQOSCount( int32_t nLevel ) { return nLevel >= 1 && nLevel <= 3 ? sm_rgcHostQOS[ nLevel - 1 ] : 0; }
	// The acknowledgement latency figures (µs) the connections frame function last published.
	static void GetLatencyFigures( int32_t *pnAverage, int32_t *pnMax, int32_t *pnMin );
	static int32_t GetFrameFunctionCount();

	// Test seam: pfnTicks (null: Plat_GetTicks) is the best-server search's ping clock.
	static void SetPingClockForTesting( uint64_t ( *pfnTicks )() ) { sm_pfnPingClockForTesting = pfnTicks; }

private:
	friend class CPendingMsg;

	// A packet that arrived ahead of its turn, with everything UDPRecvPkt was given.
	struct CReceivedPkt
	{
		CReceivedPkt *m_pNext;
		int m_hSocket;
		CIPAndPort m_adrFrom;
		uint8_t m_rgPacketData[ CUDPSocket::k_cubRecvData ];
		uint32_t m_cubPkt;
		uint64_t m_ulUserValue;
		uint32_t m_nSeq;
		int64_t m_usecArrival;
	};

	// One candidate host of a best-server search.
	struct ConnectPingCandidate_t
	{
		CIPAndPort m_adr;
		int32_t m_nPingMS;      // -1 until answered
		int32_t m_nRoundTripMS; // -1 until answered
		bool m_bSent;
		int32_t m_nSentAtMS; // on the ping clock, since the search began
		uint32_t m_unAnswer;
	};

	static int SharedSocketIndex( bool bIPv6, bool bUseIOCP ) { return ( bUseIOCP ? 2 : 0 ) + ( bIPv6 ? 1 : 0 ); }
	// Whether the connection is still the one filed under the handle: an owner's callback may have
	// deleted it.
	static bool BStillAlive( HConnection hConnection, const CUDPConnection *pConnection )
	{
		return InternalGetUDPConnection( hConnection ) == pConnection;
	}
	// The shared socket for the flags and family, made on first use; -1 when it could not be made.
	int GetOrCreateSharedSocket( bool bIPv6, const CIPAndPort &adrBind, uint32_t uNetFlags );
	bool BUseIOCP() const { return !( m_uNetFlags & k_uNetFlagNoIOCP ); }
	bool BSimulatingFailure() const { return m_eFakeStateAction >= 1; }
	uint8_t QOSFlags() const { return UDPPktFlagsFromQOSLevel( m_nQOSLevel ); }
	// A header of the type addressed to the peer, with the QoS flags and our in-order number.
	UDPPktHdr_t MakePeerHdr( EUDPPktType eType, uint16_t cbPkt ) const;
	// Sends the datagram to the peer (unless failure is simulated); true when it went out.
	bool BSendRaw( uint8_t *pubPkt, uint32_t cubPkt );
	// Raises the acknowledged-by-us number to unAck after a packet carried it.
	void NoteAckSent( uint32_t unAck );

	// Receive path.
	bool BIsPacketFromPeer( const CIPAndPort &adrFrom, const UDPPktHdr_t &hdr, uint32_t cubPkt ) const;
	bool BIsPktTypeValidForState( uint8_t eType ) const;
	// Keeps a packet ahead of its turn; false when its number is already kept.
	void StorePktForLater( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue, uint32_t nSeq );
	bool BAddReceivedPktToList( CReceivedPkt *pPkt );
	void RecvDatagram( const uint8_t *pubPkt, uint32_t cubPkt );
	void RecvFragment( const uint8_t *pubPkt, uint32_t cubPkt );
	void DeliverPayload( const uint8_t *pubData, uint32_t cubData );
	void OnConnectAccept( uint32_t unSrcConnectionID );
	void FreeRecvMsg();
	void SendAck();
	void SendNackIfCurSeqUnNacked();
	void ProcessACKSToSend();
	void ScheduledNackCheck();

	// Send queue (udpsendqueue.cpp).
	void QueuePendingMsg( EUDPPktType eType, uint8_t *pubData, uint32_t cubData );
	void ProcessPendingSends();
	CPendingMsg *FindPendingMsg( uint32_t nSeq );
	void OnAckReceived( uint32_t nSeqAck, bool bNack );
	void ProcessResends( uint32_t nSeqCheck );
	void InternalAsyncSendDatagram( const void *pubData, uint32_t cubData, bool bNack );
	void FreePendingMsgs();
	void FreeReceivedPkts();
	// Send retries exhausted, the queue too far behind or a failed search: the connection fails,
	// leaving an explanation for GetDisconnectDescription.
	void OnFailedSend();

	// Best-server search (udpbestserver.cpp).
	void StartFindingBestServer( const CIPAndPort *pAddrs, int32_t cAddrs );
	void ScheduledUpdateFindingBestServer();
	void OnChallengeReceived( const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt );
	// Milliseconds on the ping clock since the search began (0 while it reads below its start).
	int32_t PingClockMS() const;
	void QueueConnectRequest( uint32_t unAnswer );

	CPendingMsg *m_pPendingMsgFirst = nullptr;
	CPendingMsg *m_pPendingMsgLast = nullptr;
	CReceivedPkt *m_pReceivedPktFirst = nullptr;
	CScheduledFunction< CUDPConnection > m_schedNackCheck;
	uint8_t *m_pubRecvMsg = nullptr;
	int32_t m_cubRecvMsg = 0;
	int32_t m_cubRecvMsgAlloc = 0;
	bool m_bHavePartialMsg = false;
	uint32_t m_nOurSeqCur = 1;
	uint32_t m_nOurSeqSent = 0;
	uint32_t m_nOurSeqAcked = 0;
	uint32_t m_nTheirSeqReceived = 0;
	uint32_t m_nTheirSeqAcked = 0;
	uint32_t m_nOurConnectionID = 0;
	uint32_t m_nTheirConnectionID = 0;
	uint32_t m_cPktsPendingUnsent = 0;
	uint32_t m_cPktsUnackedSent = 0;
	uint32_t m_nTheirSeqNacked = 0;
	int64_t m_usecLastAckActivity;
	CUtlVector< ConnectPingCandidate_t > m_vecConnectPingResults;
	bool m_bFindingBestServer = false;
	CScheduledFunction< CUDPConnection > m_schedFindBestServer;
	CFastTimer m_PingClock;
	int64_t m_usecFindStart;
	CUtlString m_sFailureInfo;

	static CUtlHashMap< uint32_t, CUDPConnection * > sm_HashMapPUDPConnection;
	static CMemoryPool *sm_pMemPoolPendingMsg;
	static CMemoryPool *sm_pMemPoolReceivedPkt;
	// Made by GlobalInit: the queues assume a frame clock that never runs backwards, so each start of
	// the layer begins with empty ones.
	static CScheduler *sm_pSchedulerACK;
	static CScheduler *sm_pSchedulerResend;
	static int sm_rghSocketShared[ 4 ];
	static HSocketOwner sm_hSocketOwnerSharedClient;
	static HSocketOwner sm_hSocketOwnerSharedClientIOCP;
	static bool sm_bInitialized;
	static int32_t sm_rgcHostQOS[ 3 ];
	static uint64_t ( *sm_pfnPingClockForTesting )();
};
