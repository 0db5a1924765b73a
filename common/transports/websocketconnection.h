// The WebSocket transport's connection: the connection behind every handle of the WebSocket type. It
// speaks the WebSocket protocol over another, already established connection of the network core (in
// practice a TCP connection, optionally through that connection's TLS session), which it takes over as
// that connection's callback. It never opens a socket itself: it comes from upgrading a connection on
// which an upgrade request was answered (client) or arrived (host). The owner hears of it as of any
// connection: whole messages through RecvPkt, connects and disconnects through its callback. Frames
// are encoded whole (never fragmented) and decoded in pieces of any size. A client connection is opened
// through the HTTP client (AsyncConnectViaHTTPClient, built with that client). Main thread only.
#pragma once

#include <cstdint>

#include "common/net/netconnection.h"
#include "common/runtime/scheduledfunction.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"

class CHTTPClient;
class CValidator;

// The HTTP client's upgrade request as the client-side connection holds it while it runs.
class IWebSocketUpgradeRequest
{
public:
	// Abandons the request with the HTTP client and detaches the WebSocket's callback from it.
	virtual void AbandonAndDetach() = 0;
	// Detaches the WebSocket's callback and drops the connection's reference.
	virtual void DetachAndRelease() = 0;

protected:
	~IWebSocketUpgradeRequest() = default;
};

// Close status codes this side sends.
constexpr uint16_t k_usWebSocketCloseNormal = 1000;
constexpr uint16_t k_usWebSocketCloseUnsupported = 1003;
constexpr uint16_t k_usWebSocketCloseInconsistent = 1007;
constexpr uint16_t k_usWebSocketCloseTooBig = 1009;
constexpr uint16_t k_usWebSocketCloseInternalError = 1011;

class CWebSocketConnection : public CNetConnection, public IConnectionCallback
{
public:
	CWebSocketConnection();
	~CWebSocketConnection() override;

	// Sets the initialised flag; the network core runs it from CNet::Init.
	static void GlobalInit();
	// Deletes every WebSocket connection (the TCP transport runs it as the network core shuts down).
	static void GlobalShutdown();
	// Lends the network core the WebSocket table; the TCP transport does this before CNet::Init.
	static void RegisterTransport();
	// Null for a handle without a WebSocket connection (asserts before GlobalInit).
	static CWebSocketConnection *InternalGetWebSocketConnection( HConnection hConnection );
	static int32_t GetConnectionCount();

	// Opens a client WebSocket: a new connection (connecting) whose upgrade request for pchURL ("ws://"
	// or "wss://") goes out through the HTTP client. The owner hears OnConnectCompleted once the answer
	// was checked and the HTTP connection handed over, or OnConnectFailed (35 when the server refused
	// the upgrade). A wss connection always verifies the server's certificate and host:
	// bRequireCertVerification can only ask for that, never waive it. bNoProxy connects directly.
	// Defined with the HTTP client.
	static HConnection AsyncConnectViaHTTPClient( CHTTPClient *pHTTPClient, const char *pchURL, IConnectionCallback *pConnectionCallback,
		const char *pchOrigin, bool bRequireCertVerification, bool bNoProxy );

	// Turns the established connection hUnderlying into a WebSocket (host mode: connecting until the
	// owner sends the answer; client mode: connected). hPreallocated is the client connection the upgrade
	// request was made for (0: a new one). pSSLConnection is the underlying connection's TLS session, taken
	// over with the caller's reference. pAdrReported, when given, is the remote address to report. The
	// handle, or 0 before GlobalInit.
	static HConnection BUpgradeHTTPClientConnection( HConnection hUnderlying, IConnectionCallback *pConnectionCallback, ISSLConnection *pSSLConnection,
		HConnection hPreallocated, const CIPAndPort *pAdrReported );
	// The host's answer to a client's upgrade request; false unless the connection is connecting.
	static bool BCompleteServerUpgrade( HConnection hWebSocket, const char *pchClientKey );
	// The "Sec-WebSocket-Accept" value that answers a client's "Sec-WebSocket-Key": the Base64 text of
	// the SHA-1 of the key followed by the protocol's fixed GUID. The key is taken byte for byte.
	static CUtlString ComputeAcceptKey( const char *pchClientKey );
	// Sends a close frame; bDropCallback first silences the owner. False for an unknown handle, when not
	// connected or when a close frame went out already.
	static bool BCloseConnection( HConnection hWebSocket, uint16_t usCode, const char *pchReason, bool bDropCallback, bool bImmediate );
	static void SetMaskOutgoingFrames( HConnection hWebSocket, bool bMask );
	static void ValidateStatics( CValidator &validator );

	// One text frame with the string (no terminator).
	bool BAsyncSendText( const char *pchText );
	// A close frame with the status and reason. Unless the peer's close arrived already or bImmediate,
	// the connection waits 5 s for the answer before it disconnects.
	bool BSendCloseFrame( uint16_t usCode, const char *pchReason, bool bImmediate );

	// The decoder: received bytes in pieces of any size.
	void DecodePktAndDispatch( const uint8_t *pubData, uint32_t cubData );
	// Encodes one whole frame (FIN set) and sends it; false unless connected.
	bool BBuildAndAsyncSendFrame( uint8_t nOpcode, const void *pubData, uint32_t cubData );
	// Sends encoded bytes (frames or the upgrade answer); false unless connecting or connected.
	bool BInternalAsyncSendEncodedFrame( CUtlBuffer &buf );

	// The close handshake's state, for tests.
	bool BSentCloseFrame() const { return m_bSentCloseFrame; }
	bool BMaskOutgoing() const { return m_bMaskOutgoing; }
	bool BDelayedCloseScheduled() const { return m_DelayedClose.BIsScheduled(); }

	// CNetConnection: the TLS session's plaintext and ciphertext.
	void RecvPlaintext( const void *pubData, uint32_t cubData ) override;
	void SendEncryptedData( const void *pubData, uint32_t cubData ) override;
	EConnectionType GetConnectionType() override { return k_EConnectionTypeWebSocket; }
	bool GetConnectPingResults( CUtlVector< ConnectPingResults_t > & ) override { return false; }
	void SetFakeLocalSystemState( int32_t eState ) override;
	// Starts the close handshake.
	void AsyncDisconnect() override;
	bool BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t cAddrs, const CIPAndPort *pLocalAddr, uint32_t uNetFlags,
		int32_t eFakeStateOverride ) override;
	// One binary frame.
	bool BInternalAsyncSend( const void *pubData, uint32_t cubData, bool bAsDatagram, bool bPreFramed ) override;
	bool BGracefulShutdown() override;
	void SetIncoming( int hSocket, const CIPAndPort &adrRemote ) override;
	void RemoveFromTableAndDelete() override;
	void BPollConnection() override {}
	bool BIsIntraProcess() override { return false; }
	bool BIsSendBlocked( int32_t cubThreshold ) override;
	const CIPAndPort *GetRemoteAddr() override;
	bool SetRecvBufferSize( int32_t cub ) override;
	int32_t GetRecvBufferSize() override { return m_cubRecvBufferSize; }
	using CNetConnection::OnDisconnect;
	void CloseSocket() override;
	void Validate( CValidator &validator, const char *pchName ) override;

	// IConnectionCallback: what the underlying connection reports.
	void OnConnectCompleted( HConnection hConnection ) override;
	void OnConnectFailed( HConnection hConnection, EResult eResult, uint64_t ulExtended ) override;
	void OnDisconnect( HConnection hConnection, EResult eResult ) override;
	void RecvPkt( CNetPacket *pPacket ) override;
	bool BOnIncomingConnection( const CIPAndPort &adrRemote, const CIPAndPort &adrBound ) override;
	void OnIncomingConnectionEstablished( HConnection hConnection, const CIPAndPort &adrRemote, const CIPAndPort &adrLocal ) override;
	using CNetConnection::OnQOSLevelChanged;

private:
	// The frame being decoded; reset after every frame.
	struct FrameState_t
	{
		uint8_t m_ubFlags = 0;       // FIN, RSV1-3 and the opcode
		uint8_t m_ubMaskAndLen = 0;  // MASK and the 7-bit length
		uint8_t m_rgubHeader[ 14 ] = {};
		bool m_bHeaderComplete = false;
		uint64_t m_cubPayload = 0;
		uint8_t m_rgubMaskKey[ 4 ] = {};
		uint8_t *m_pubPayload = nullptr;
		uint64_t m_cubReceived = 0; // header bytes while incomplete, payload bytes afterwards
	};

	// A new client connection in the table with the owner's callback, not yet connecting; null before
	// GlobalInit.
	static CWebSocketConnection *NewClientConnection( IConnectionCallback *pConnectionCallback );

	// Both answer false when the owner deleted the connection from inside its RecvPkt.
	bool DispatchCurrentFrame();
	bool DeliverMessage( uint8_t *pubOwned, uint32_t cubData );
	void ResetFrame();
	void ForgetFragments();
	// A protocol violation: the frame is discarded and a close frame goes out.
	void FailFrame( uint16_t usCode, const char *pchReason );
	void ReleaseHTTPRequest( bool bAbandon );
	void DelayedClose();

	IWebSocketUpgradeRequest *m_pHTTPRequest = nullptr;
	HConnection m_hUnderlyingConnection = 0;
	bool m_bSentCloseFrame = false;
	bool m_bRcvdCloseFrame = false;
	bool m_bMaskOutgoing = false;
	// A protocol violation ended the decoding; later input is dropped.
	bool m_bProtocolViolation = false;
	FrameState_t m_sFrameCur;
	uint8_t m_nFragmentOpcode = 0xFF;
	CUtlBuffer m_bufMultiFragment;
	CIPAndPort m_adrRemoteReported;
	int32_t m_cubRecvBufferSize = 65536;
	CScheduledFunction< CWebSocketConnection > m_DelayedClose;
};
