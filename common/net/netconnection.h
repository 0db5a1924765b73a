// The connection base class and the callbacks around it. CNetConnection is what the network core keeps
// behind every connection handle; the TCP, UDP and WebSocket connections derive from it and supply the
// transport's operations. It holds what every transport shares: handle, mode and state, socket,
// addresses, creation flags, the owner's callback, the optional TLS attachment and channel filters,
// the simulated-network-state hold, the polling reference, the receive-throttle group and the
// quality-of-service level. Owners hear from a connection through IConnectionCallback, on the main
// thread; the connection keeps a plain pointer to its callback and never owns it.
#pragma once

#include <cstdint>

#include "common/net/net.h"
#include "common/net/socketlayer.h"
#include "common/net/streamparser.h"
#include "common/runtime/scheduledfunction.h"
#include "common/tls/sslconnection.h"
#include "raro1/ipaddress.h"
#include "raro1/utlbuffer.h"
#include "raro1/utllinkedlist.h"

class CNetFilter;
class CNetPacket;
class COpenSSLContext;
class CRSAPublicKey;
class ISSLCertificate;
class CValidator;

// What a connection reports to its owner, on the main thread.
class IConnectionCallback
{
public:
	// An outgoing connection is connected (after the TLS handshake when TLS is on).
	virtual void OnConnectCompleted( HConnection hConnection ) = 0;
	// An outgoing connect failed; ulExtended is the transport's detail.
	virtual void OnConnectFailed( HConnection hConnection, EResult eResult, uint64_t ulExtended ) = 0;
	virtual void OnDisconnect( HConnection hConnection, EResult eResult ) = 0;
	// Data or a message arrived; the packet is valid during the call (AddRef keeps it).
	virtual void RecvPkt( CNetPacket *pPacket ) = 0;
	// Asked of a listening host's callback for each accepted socket; false refuses it.
	virtual bool BOnIncomingConnection( const CIPAndPort &adrRemote, const CIPAndPort &adrBound ) = 0;
	// An accepted connection is ready (after the TLS handshake when TLS is on).
	virtual void OnIncomingConnectionEstablished( HConnection hConnection, const CIPAndPort &adrRemote, const CIPAndPort &adrLocal ) = 0;
	virtual void OnQOSLevelChanged( HConnection, int32_t /*nNewLevel*/, int32_t /*nOldLevel*/ ) {}
	// A send completed on a TCP connection: payload bytes, the frame header not counted.
	virtual void OnSendCompleted( HConnection, uint32_t /*cubSent*/ ) {}

protected:
	~IConnectionCallback() = default;
};

// The owner's TLS callback of a connection that runs TLS itself.
class INetSSLConnectionCallback
{
public:
	// A context (with a reference for the caller) for a connection about to start TLS.
	virtual COpenSSLContext *GetSSLContextForNewConnection( CNetConnection *pConnection ) = 0;
	// Accepts or rejects the peer's certificate; runs on the TLS connection's pool thread.
	virtual bool BVerifyCertificate( CNetConnection *pConnection, ISSLConnection *pSSLConnection, ISSLCertificate *pCertificate ) = 0;

protected:
	~INetSSLConnectionCallback() = default;
};

// Supplies the peer's public key for channel encryption.
class INetKeyCallback
{
public:
	// Null when there is no key for the universe and usage.
	virtual CRSAPublicKey *GetPublicKey( EUniverse eUniverse, const char *pchKeyUsage ) = 0;

protected:
	~INetKeyCallback() = default;
};

class CNetConnection : public ISSLConnectionCallback, public IStreamParserMessageCallback
{
public:
	// The TLS attachment of a connection with k_uNetFlagSSL; the connection owns it.
	struct SSLNetConnectionData_t
	{
		INetSSLConnectionCallback *m_pSSLCallback = nullptr;
		CUtlBuffer m_bufSSLRecv;                   // decrypted bytes of an unfinished framed message
		ISSLConnection *m_pSSLConnection = nullptr; // holds a reference
		int32_t m_cShutdownAttempts = 0;
		int32_t m_cCloseRetries = 0;
		// Plaintext packets that arrived during the handshake, each with a reference; made on first use.
		CUtlLinkedList< CNetPacket * > *m_pListQueuedSSLRecvsPostHandshake = nullptr;
	};

	CNetConnection();
	// Leaves the receive-throttle group, deletes the channel filters and releases the TLS attachment.
	virtual ~CNetConnection();
	CNetConnection( const CNetConnection & ) = delete;
	CNetConnection &operator=( const CNetConnection & ) = delete;

	// The set-up every transport runs right after construction: the connection is unconnected under
	// hConnection. With k_uNetFlagSSL it gets its TLS attachment and takes over the caller's reference
	// to pSSLConnection (null: the transport attaches one later). Misuse is asserted; always true.
	bool BInit( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback, uint32_t uNetFlags,
		INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback, ISSLConnection *pSSLConnection );

	// ISSLConnectionCallback: the connection is the transport side of its TLS connection.
	void RecvPlaintext( const void *pubData, uint32_t cubData ) override;
	void SendEncryptedData( const void *pubData, uint32_t cubData ) override;
	void HandleSSLFailure( EResult eReason ) override;
	void OnHandshakeCompleted() override;
	void OnSSLShutdownCompleted() override;
	// Runs on the TLS connection's pool thread; only reads the TLS data and asks the owner.
	bool BVerifyCertificate( ISSLConnection *pSSLConnection, ISSLCertificate *pCertificate ) override;
	// IStreamParserMessageCallback: one message cut out of TLS plaintext, for the owner.
	// False when the owner deleted the connection meanwhile.
	bool OnStreamMessage( const uint8_t *pubMsg, uint32_t cubMsg ) override;

	// Transport operations; the pure ones every transport supplies.
	virtual EConnectionType GetConnectionType() = 0;
	// Only UDP connections answer.
	virtual bool GetConnectPingResults( CUtlVector< ConnectPingResults_t > &vecResults );
	// The bytes (borrowed for the call) to the owner as one packet.
	virtual void DispatchRecvPacket( const uint8_t *pubData, uint32_t cubData );
	// eState -1 follows the global simulated network state; 0 and above is the action itself.
	virtual void SetFakeLocalSystemState( int32_t eState );
	// Orderly close: a TLS shutdown first (at most six attempts 10 ms apart), then the transport's
	// BGracefulShutdown behind the network work already queued.
	virtual void AsyncDisconnect();
	// The data stays the caller's until pCompletion reports: at once here (1 sent or held, 37 refused).
	virtual bool BAsyncUnbufferedSend( const void *pubData, uint32_t cubData, IUnbufferedSendCallback *pCompletion );
	virtual bool BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t cAddrs, const CIPAndPort *pLocalAddr, uint32_t uNetFlags,
		int32_t eFakeStateOverride ) = 0;
	// bPreFramed: the transport adds no frame header.
	virtual bool BInternalAsyncSend( const void *pubData, uint32_t cubData, bool bAsDatagram, bool bPreFramed ) = 0;
	virtual bool BGracefulShutdown() = 0;
	// Adopts a socket a listening host accepted; the connection is then connected.
	virtual void SetIncoming( int hSocket, const CIPAndPort &adrRemote );
	virtual void RemoveFromTableAndDelete() = 0;
	virtual void BPollConnection() = 0;
	// One side of a TCP pair inside this process.
	virtual bool BIsIntraProcess() = 0;
	// True while the transport's unsent data is above cubThreshold.
	virtual bool BIsSendBlocked( int32_t cubThreshold ) = 0;
	virtual const CIPAndPort *GetRemoteAddr() { return &m_adrRemote; }
	virtual bool SetRecvBufferSize( int32_t cub );
	virtual int32_t GetRecvBufferSize();
	virtual const char *GetDisconnectDescription() { return ""; }
	// The link failed or the peer closed: Disconnect( eResult ) behind the network work already queued.
	virtual void OnDisconnect( EResult eResult );
	// Closes (after TLS has flushed) and tells the owner; nothing on an unconnected connection.
	virtual void Disconnect( EResult eResult );
	virtual void OnConnectionSucceeded();
	virtual void OnConnectFailure( EResult eResult, uint64_t ulExtended );
	// Closes or forgets the socket and makes the connection unconnected.
	virtual void CloseSocket() = 0;
	virtual void OnQOSLevelChanged( int32_t, int32_t ) {}
	virtual void Validate( CValidator &validator, const char *pchName );

	// The send path of the owner's messages: refused unless BAreSendsCompleted; a silent success while
	// the simulated network state holds the connection; a message above k_cubMaxMsgDataSize (a
	// datagram above k_nMaxDatagramSize) fails unless the stream is raw. With TLS a framed message
	// travels as its frame header and payload through the TLS connection.
	bool BAsyncSend( const void *pubData, int32_t cubData, bool bAsDatagram );
	// The same, taking over the buffer's contents (its put size is the message size); the buffer is
	// empty after a send that was accepted.
	bool BAsyncSend( CUtlBuffer &buf, bool bAsDatagram );
	// The transports' entry for received data; bPlaintext marks data that never went through TLS.
	void HandleReceivedPacket( CNetPacket *pPacket, bool bPlaintext );

	// Connected, not being reset by the simulated network state, no TLS handshake pending and every
	// channel filter's handshake complete.
	bool BAreSendsCompleted() const;
	// Calls OnQOSLevelChanged( nLevel, old level ), then stores the level.
	void SetQOSLevel( int32_t nLevel );
	// SO_LINGER {on, 0 s} on the socket; false without a socket or when the option was refused.
	bool SetResetOnClose();
	// The TLS connection; null (with an assertion) for a connection without TLS data.
	ISSLConnection *GetSSLConnection();

	// Channel filters: AddNetFilter attaches the filter and makes it the head of the chain, which the
	// connection owns; BRemoveNetFilter unlinks it (it stays attached), false when it is not there.
	void AddNetFilter( CNetFilter *pNetFilter );
	bool BRemoveNetFilter( CNetFilter *pNetFilter );
	// Every filter's wake-up in chain order; true when any of them answered true.
	bool BRunFilterWakeUps();
	CNetFilter *GetNetFilter() const { return m_pNetFilter; }

	// An entry of the network core's time-ordered wake-up list for this connection, and its removal.
	int32_t AddToWakeUpList( int64_t usecWakeUpTime );
	void RemoveFromWakeUpList( int32_t hWakeUp );

	// The connection is in the network core's poll list while it holds a polling reference.
	void AddPollingRef();
	void ReleasePollingRef();
	// Moves the poll entry, if any, to the end of the polling order.
	void RequeuePoll();
	int32_t GetPollIndex() const { return m_iPollIndex; }
	int32_t GetPollingRefCount() const { return m_cRefCountPolling; }

	// Receive throttling of polling-mode TCP connections: join a group (an invalid index leaves the
	// connection in none; false for other connections), whether a read may happen now, and the charge
	// for cubRead bytes read (false without a group).
	bool BSetRecvThrottleGroup( int32_t iGroup );
	bool BIsRecvAllowedNow() const;
	bool ChargeRecvThrottle( int32_t cubRead );
	int32_t GetRecvThrottleGroup() const { return m_iRecvThrottleGroup; }

	int32_t GetFakeLocalSystemStateOverride() const { return m_eFakeLocalSystemState; }
	int32_t GetFakeStateAction() const { return m_eFakeStateAction; }
	// The frame time the hold turns into a reset; INT64_MAX while no hold is in force.
	int64_t GetFakeStateHoldPollTime() const { return m_usecFakeStateHoldPoll; }

	HConnection GetHConnection() const { return m_hConnection; }
	EConnectionState GetConnectionState() const { return m_EConnectionState; }
	EConnectionMode GetConnectionMode() const { return m_EConnectionMode; }
	int GetSocket() const { return m_hSocket; }
	uint32_t GetNetFlags() const { return m_uNetFlags; }
	int32_t GetQOSLevel() const { return m_nQOSLevel; }
	const CIPAndPort &GetRemoteAddress() const { return m_adrRemote; }
	const CIPAndPort &GetLocalAddress() const { return m_adrLocal; }
	int64_t GetBytesSent() const { return m_cubTotalSent; }
	int64_t GetLastRecvTime() const { return m_usecLastRecv; }
	uint64_t GetUserData() const { return m_ulUserData; }
	void SetUserData( uint64_t ulUserData ) { m_ulUserData = ulUserData; }
	IConnectionCallback *GetConnectionCallback() const { return m_pConnectionCallback; }
	INetKeyCallback *GetKeyCallback() const { return m_pKeyCallback; }
	void SetConnectionCallback( IConnectionCallback *pConnectionCallback ) { m_pConnectionCallback = pConnectionCallback; }
	IStreamParser *GetStreamParser() const { return m_pStreamParser; }
	SSLNetConnectionData_t *GetSSLConnectionData() const { return m_pSSLConnectionData; }
	bool BSSLHandshakePending() const { return m_bSSLHandshakePending; }
	bool BSSLFailed() const { return m_bSSLFailed; }
	bool BDestroyOnDisconnect() const { return m_bDestroyOnDisconnect; }
	void SetDestroyOnDisconnect() { m_bDestroyOnDisconnect = true; }

	// Connections with TLS data, process-wide. Any thread.
	static int32_t GetSSLConnectionCount();

protected:
	// Whether pNetConnection is still what the network core keeps under hConnection: an owner's
	// callback may have deleted it (static: the object may be gone).
	static bool BStillRegistered( HConnection hConnection, const CNetConnection *pNetConnection );

	// The close step: postponed (20 ms at a time, at most five times) while TLS still has data to
	// flush, keeping the socket for it; then the socket is closed and the owner told.
	void CloseAndNotify();

	int32_t m_nQOSLevel = k_ENetQOSLevelMedium;
	HConnection m_hConnection = 0;
	EConnectionState m_EConnectionState = k_EConnectionStateUnconnected;
	EConnectionMode m_EConnectionMode = k_EConnectionModeClient;
	int m_hSocket = INVALID_SOCKET;
	bool m_bOwnsSocket = false;
	bool m_bDestroyOnDisconnect = false;
	bool m_bSSLHandshakePending = false;
	bool m_bSSLFailed = false;
	CIPAndPort m_adrRemote;
	CIPAndPort m_adrLocal;
	uint32_t m_uNetFlags = 0;
	int32_t m_cRefCountPolling = 0;
	int32_t m_iPollIndex = -1;
	int32_t m_iRecvThrottleGroup = -1;
	uint64_t m_ulUserData = 0;
	// The owner's callback, or the first channel filter in front of it.
	IConnectionCallback *m_pConnectionCallback = nullptr;
	INetKeyCallback *m_pKeyCallback = nullptr;
	CNetFilter *m_pNetFilter = nullptr;
	int64_t m_usecLastRecv;
	IStreamParser *m_pStreamParser = nullptr;
	int64_t m_cubTotalSent = 0;
	// -1 follows the global simulated network state; 0, 1 or 2 a fixed action.
	int32_t m_eFakeLocalSystemState = -1;
	int32_t m_eFakeStateAction = 0;
	int64_t m_usecFakeStateHoldPoll = INT64_MAX;
	SSLNetConnectionData_t *m_pSSLConnectionData = nullptr;
	EResult m_eDisconnectReason = k_EResultRemoteDisconnect;
	CScheduledFunction< CNetConnection > m_schedShutdownRetry;
	CScheduledFunction< CNetConnection > m_schedDelayedClose;

private:
	// Whether the TLS connection still has sends to write or a run queued.
	bool BSSLHasDataToFlush() const;
	// Ends a simulated hold in force (back to no hold, polling reference released).
	void EndFakeStateHold();
	// The packet with its borrowed bytes to the owner, released after the call.
	void DeliverBorrowed( const uint8_t *pubData, uint32_t cubData );
};
