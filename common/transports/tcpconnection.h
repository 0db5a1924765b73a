// The TCP transport: CTCPConnection is the connection behind every TCP handle of the network core, in
// one of two I/O modes fixed at creation. Completion-port mode posts reads to the completion-port
// manager (framed messages are cut out on its workers) and hands writes, shutdowns and closes to the
// send thread; every result returns through one process-wide completion queue, drained on the main
// thread by BFrameFuncRunConnections. Polling mode (k_uNetFlagNoIOCP) reads, writes and finishes the
// connect on the main thread when the network core polls the connection. The module keeps the table
// of all TCP connections (registered with the core as its TCP record) and the process-wide
// outstanding-send accounting. Everything runs on the main thread except the worker-thread receive
// steps, which touch only the shared receive state, its records and atomic counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/net/netconnection.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlhashmap.h"
#include "raro1/utlqueue.h"

class CFrameFunctionMgr;
class CFrameTimeLimit;
class CUtlStringBuilder;
class CValidator;
struct CompletionData_t;

// Completion-record kinds of the TCP transport (the record's type; names in completionrecordnames.h).
enum ETCPRecordType : int32_t
{
	k_ETCPRecordConnect = 2,
	k_ETCPRecordRecv = 3,
	k_ETCPRecordRecvMsg = 4,
	k_ETCPRecordRecvMsgDirect = 5,
	k_ETCPRecordSend = 6,
	k_ETCPRecordSQL = 10,
	k_ETCPRecordTransmitFile = 11,
	k_ETCPRecordRecvFile = 12,
	k_ETCPRecordUnbufferedSend = 14,
	k_ETCPRecordPostRecv = 15,
	k_ETCPRecordSocketFail = 16,
	k_ETCPRecordSocketAlreadyClosed = 17,
};

// Process-wide 1 GiB of outstanding send bytes: below it the backlog limit never fires.
constexpr int64_t k_cubOutstandingSendBytesBacklogGate = 1073741824;

class CTCPConnection : public CNetConnection
{
public:
	// The receive side shared between the connection and the read in flight on a worker thread.
	struct RecvState_t final : public IStreamParserMessageCallback
	{
		std::atomic< int32_t > m_cRef{ 0 };
		CIPAndPort m_adrRemote;
		HConnection m_hConnection = 0;
		CUtlBuffer m_bufMsg;             // framed: the reassembly buffer, read into directly
		int32_t m_cubRawBuffer = 0;      // raw: size of the buffer the record holds
		int32_t m_cubRawFilled = 0;      // raw: bytes of that buffer read and not handed on yet
		int32_t m_nRawGrowth = 0;        // raw: the buffer is the receive size doubled this often
		std::atomic< int32_t > m_cubRecvSize{ 65536 }; // set on the main thread, read by the workers
		IStreamParser *m_pStreamParser = nullptr;
		bool m_bRaw = false;
		std::atomic< bool > m_bActive{ true };
		// Held by a worker from its look at m_bActive until its read is queued, and by the connection
		// while it clears m_bActive: the socket's close, queued after that, never overtakes a read
		// that saw the state active.
		std::mutex m_mutexPost;
		bool m_bIntraProcess = false;

		// A whole framed message, on a worker thread: copied into a record for the main thread.
		bool OnStreamMessage( const uint8_t *pubMsg, uint32_t cubMsg ) override;
		void AddRef() { m_cRef.fetch_add( 1, std::memory_order_acq_rel ); }
		void Release();
	};

	CTCPConnection();
	~CTCPConnection() override;

	// ------------------------------------------------------------------------------------------
	// The module

	// Once per process (until GlobalShutdown): registers the TCP record, starts the network core
	// (CNet::Init) and registers "CTCPConnection::BFrameFuncRunConnections" with pFrameFunctionMgr.
	static void GlobalInit( int eMode, CFrameFunctionMgr *pFrameFunctionMgr );
	// Run by the network core's shutdown: deletes every connection, stops the send thread.
	static void GlobalShutdown();
	static bool BIsInitialized() { return sm_bInitialized; }

	static CTCPConnection *CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pCallback, uint32_t uNetFlags,
		INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback );
	// Null for 0 and for a handle the table does not hold.
	static CTCPConnection *InternalGetTCPConnection( HConnection hConnection );
	static int32_t GetConnectionCount();
	static void ForEachConnection( void ( *pfnVisit )( CNetConnection *pConnection, void *pvContext ), void *pvContext );
	// Deletes every connection whose local address and port equal adrLocal.
	static void DestroyAllForOwner( const CIPAndPort &adrLocal );
	// The main-thread completion handler; true while records still wait.
	static bool BFrameFuncRunConnections( CFrameTimeLimit *pLimitTimer );
	static int32_t GetQueuedRecordCount() { return sm_cQueuedRecords.load( std::memory_order_acquire ); }
	// Receive states alive (a connection's, or a read's in flight). Any thread.
	static int32_t GetRecvStateCount();
	// 100 when more than 9,999 records wait, else 0.
	static int32_t GetLoadHint();

	// Outstanding sends (queued, not completed), by handle (0 for no TCP connection) and in all.
	static int32_t GetOutstandingSends( HConnection hConnection );
	static int32_t GetOutstandingSendBytes( HConnection hConnection );
	static int32_t GetOutstandingSendsAllConnections() { return sm_cOutstandingSendsAllConnections.load( std::memory_order_acquire ); }
	static int64_t GetOutstandingSendBytesAllConnections() { return sm_cubOutstandingSendBytesAllConnections.load( std::memory_order_acquire ); }
	// The connection with the most outstanding bytes (or sends): its handle, sends, bytes and remote
	// address; 0 and an empty IPv4 address when none has any.
	static HConnection CalcConnectionWithMostOutstandingSendBytes( int32_t *pcSends, int64_t *pcubBytes, CIPAndPort *padrRemote );
	static HConnection CalcConnectionWithMostOutstandingSends( int32_t *pcSends, int64_t *pcubBytes, CIPAndPort *padrRemote );
	// True when no message between the two sides of an intra-process pair is pending; otherwise the
	// count is appended to the builder.
	static bool BAllIntraProcessMessagesReceived( CUtlStringBuilder &builder );
	// An owner goes away: every connection that reports to it gets the network core's callback that
	// ignores everything.
	static void ClearConnectionCallback( IConnectionCallback *pConnectionCallback );
	// The table for diagnostics: a header and a row a connection (at most cMaxRows), then the total.
	static void DumpConnections( bool bIncludeIntraProcess, bool bIncludeOthers, int32_t cMaxRows );
	// Waits up to cSteps ms for the send thread's queue to empty.
	static void WaitForSendThread( int32_t cSteps );
	static void ValidateStatics( CValidator &validator );

	// Test seam: the process-wide outstanding bytes above which the backlog limit may fire; 0 restores
	// the 1 GiB gate.
	static void SetBacklogGateForTesting( int64_t cubGate );
	// Test seam: the backlog limit's assertion may be raised once more.
	static void ResetBacklogAssertionForTesting();
	// Test seam: the process-wide count of outstanding bytes is moved by cub (it gates the backlog limit).
	static void AddOutstandingSendBytesForTesting( int64_t cub );
	// Test seam: called on the worker after a posting read found its receive state active, just
	// before the read is queued on the socket; null removes it.
	static void SetPostRecvHookForTesting( void ( *pfnHook )( int hSocket ) );

	// ------------------------------------------------------------------------------------------
	// The transport's operations

	EConnectionType GetConnectionType() override { return k_EConnectionTypeTCP; }
	bool GetConnectPingResults( CUtlVector< ConnectPingResults_t > & ) override { return false; }
	bool BAsyncUnbufferedSend( const void *pubData, uint32_t cubData, IUnbufferedSendCallback *pSendCallback ) override;
	bool BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t cAddrs, const CIPAndPort *pLocalAddr, uint32_t uNetFlags,
		int32_t eFakeStateOverride ) override;
	bool BInternalAsyncSend( const void *pubData, uint32_t cubData, bool bAsDatagram, bool bPreFramed ) override;
	bool BGracefulShutdown() override;
	void SetIncoming( int hSocket, const CIPAndPort &adrRemote ) override;
	void RemoveFromTableAndDelete() override;
	void BPollConnection() override;
	bool BIsIntraProcess() override { return m_bIntraProcess; }
	bool BIsSendBlocked( int32_t cubThreshold ) override;
	bool SetRecvBufferSize( int32_t cub ) override;
	int32_t GetRecvBufferSize() override { return m_cubRecvBufferSize; }
	const char *GetDisconnectDescription() override { return "TCP disconnect\n"; }
	void OnDisconnect( EResult eResult ) override;
	void OnConnectionSucceeded() override;
	void OnConnectFailure( EResult eResult, uint64_t ulExtended ) override;
	void CloseSocket() override;
	void Validate( CValidator &validator, const char *pchName ) override;

	// Unsupported: each asserts and fails.
	bool BTransmitFile();
	bool BReceiveFile();

	// One poll: true when it read data or met the end of the stream.
	bool BPoll();
	// Polling mode: writes what the socket takes of the queued sends; true when this call wrote
	// anything (or emptied the queue).
	bool BProcessPendingSends();
	// Starts receiving on a connected completion-port connection.
	void StartRecv();
	// Ends it: a read still in flight ends without delivering anything.
	void StopRecv();

	int64_t GetLastPollTime() const { return m_stimeLastPoll; }
	int32_t GetOutstandingSends() const { return m_cOutstandingSends.load( std::memory_order_acquire ); }
	int32_t GetOutstandingSendBytes() const { return m_cubOutstandingSendBytes.load( std::memory_order_acquire ); }
	int32_t GetMsgsReceived() const { return m_cMsgsRecvd; }
	bool BUseIOCP() const { return !( m_uNetFlags & k_uNetFlagNoIOCP ); }
	// The wire buffers queued in polling mode.
	int32_t GetQueuedSendBufferCount() const { return m_queueSendBuffers.Count(); }

	// Main thread: the received bytes (borrowed, or pubOwnedBuffer taken over) to the connection base.
	// bRecvBlock: the owned buffer is a receive block (recvblockcache.h).
	static void NotifyOwnerOfRecv( CTCPConnection *pConnection, const uint8_t *pubData, uint32_t cubData, uint8_t *pubOwnedBuffer, bool bIntraProcess,
		bool bRecvBlock = false );

	// Outstanding-send accounting (pConnection may be null: only the process-wide counts move).
	static void IncrementSends( CTCPConnection *pConnection, int32_t cub );
	static void DecrementSends( CTCPConnection *pConnection, int32_t cub );
	static void IncrementAllSends( CTCPConnection *pConnection, int32_t cub );
	static void DecrementAllSends( CTCPConnection *pConnection, int32_t cub );

	// Pushes a finished record onto the main-thread completion queue (any thread).
	static void ThreadedFunc_QueueToMainThread( CompletionData_t *pRecord );

private:
	struct SendBuffer_t
	{
		int32_t m_cubWire;
		uint8_t *m_pubData;
	};

	// Completion-port receive steps on the workers.
	static void ThreadedFunc_PostRecv( CompletionData_t *pRecord );
	static void ThreadedFunc_DataArrived( CompletionData_t *pRecord );
	// One read's result on a worker; false when the record's reads ended (it went to the main thread).
	static bool BHandleArrival( CompletionData_t *pRecord, uint32_t cubRead, uint32_t unError );
	static void HandleRecord( CompletionData_t *pRecord );
	void FinishConnectRecord( CompletionData_t *pRecord );
	void FinishSendRecord( CompletionData_t *pRecord, bool bUnbuffered );

	static HConnection FindConnectionWithMost( bool bBySends, int32_t *pcSends, int64_t *pcubBytes, CIPAndPort *padrRemote );

	// Polling receive steps.
	void OnDataArrived( int32_t cubRead );
	void AppendToIncomingMessage( int32_t cubRead );
	void DiscardQueuedSends();
	void LogDisconnect( int nError, const char *pchFunction, const char *pchCall );

	// The payload bytes of a wire buffer of this connection.
	int32_t PayloadLength( int32_t cubWire ) const;
	bool BAttachSSLConnection();

	uint8_t *m_pubRecvBuffer = nullptr;
	int32_t m_cubRecvBufferAlloc = 0;
	int32_t m_cubRecvBufferUsed = 0;
	uint8_t *m_pubMsgIncoming = nullptr;
	int32_t m_cubMsgIncomingAlloc = 0;
	int32_t m_cubMsgIncomingRecv = 0;
	CUtlQueue< SendBuffer_t > m_queueSendBuffers;
	int32_t m_cubAlreadySentFromHeadBuffer = 0;
	int64_t m_stimeBacklogStart;
	int64_t m_stimeLastPoll;
	bool m_bRecvZeroSeen = false;
	bool m_bSendFailed = false;
	bool m_bIntraProcess = false;
	CTCPConnection *m_pConnectionRemoteIntraProcess = nullptr;
	int32_t m_cubRecvBufferSize = 65536;
	int32_t m_cSendsPosted = 0;
	int32_t m_cMsgsRecvd = 0;
	int32_t m_cOutstandingIntraProcessRecvs = 0;
	bool m_bDisconnectReported = false;
	// Polling mode: an orderly shutdown waits for the queued sends.
	bool m_bShutdownAfterSends = false;
	std::atomic< int32_t > m_cOutstandingSends{ 0 };
	std::atomic< int32_t > m_cubOutstandingSendBytes{ 0 };
	RecvState_t *m_pRecvState = nullptr;
	// Set by BPoll when the owner should be polled again at once.
	bool m_bPollAgain = false;

	static bool sm_bInitialized;
	static CUtlHashMap< HConnection, CTCPConnection * > sm_HashMapPTCPConnection;
	static std::atomic< int32_t > sm_cOutstandingSendsAllConnections;
	static std::atomic< int64_t > sm_cubOutstandingSendBytesAllConnections;
	static std::atomic< int32_t > sm_cOutstandingIntraProcessRecvsAllConnections;
	static std::atomic< int32_t > sm_cQueuedRecords;
};
