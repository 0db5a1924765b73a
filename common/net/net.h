// The static core of the network stack: it starts and stops the stack, keeps its two work-thread pools
// ("CNet Encrypt" for the connections' network work, "CNet Resolver" for the yielding look-ups),
// registers the frame functions that drive connections, hands out connection handles and offers the
// handle-based operations over the three connection kinds. The connection tables belong to the
// transports, which register one record each (INetTransport). It also makes the stack's sockets and
// keeps the socket owners, and it allocates received packets.
// Everything here runs on the main thread (the thread that runs the frame functions) unless a
// declaration says otherwise; the tables, lists and maps take no locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "raro1/ipaddress.h"
#include "raro1/utlhashmap.h"
#include "raro1/utllinkedlist.h"
#include "raro1/utlvector.h"

class CBaseFrameFunction;
class CFrameFunctionMgr;
class CFrameTimeLimit;
class CJobMgr;
class CNetConnection;
class CNetFilter;
class CNetPacket;
class CUtlBuffer;
class CValidator;
class CWorkThreadPool;
class IConnectionCallback;
class INetKeyCallback;
class INetSSLConnectionCallback;
class INetTransport;
class ISSLConnection;
class IStreamParser;
class ITCPHostCallback;
class IUDPSocketCallback;
struct ConnectPingResults_t;
enum EMsg : int;

// A connection handle; 0 names no connection. The low two bits are the connection type, the rest a
// serial number of that type.
typedef uint32_t HConnection;
// The handle of a socket owner (a listening host, a UDP socket), taken from the same counters.
typedef uint32_t HSocketOwner;
constexpr HSocketOwner INVALID_HSOCKETOWNER = 0;

// The largest received message the stack expects; bigger ones are reported and carried anyway.
constexpr uint32_t k_cubMaxExpectedMsgDataSize = 10485760;
// The largest message on the wire of the message transports (20 MiB of payload and 96 bytes of
// headers), and the largest datagram payload.
constexpr uint32_t k_cubMaxMsgNetworkSize = 20971616;
constexpr uint32_t k_nMaxDatagramSize = 1164;

// The simulated network state (its names are in the enumeration-name tables).
enum ENetFakeLocalSystemState : int32_t
{
	k_ENetFakeLocalSystemState_Normal = 0,
	k_ENetFakeLocalSystemState_NoLAN = 1,
	k_ENetFakeLocalSystemState_CaptivePortal_Redirected = 2,
	k_ENetFakeLocalSystemState_CaptivePortal_InPlace = 3,
	k_ENetFakeLocalSystemState_NoInternet = 4,
	k_ENetFakeLocalSystemState_NoKestrel = 5,
};
// What a connection does about the simulated state: nothing, reset (drop everything and disconnect),
// or hold (drop traffic silently, reset after five seconds).
constexpr int32_t k_nFakeStateActionNone = 0;
constexpr int32_t k_nFakeStateActionReset = 1;
constexpr int32_t k_nFakeStateActionHold = 2;

// Creation flags of connections and hosts (uNetFlags).
constexpr uint32_t k_uNetFlagNoIOCP = 0x1;            // polling mode: not on the completion-port manager
constexpr uint32_t k_uNetFlagFindAvailPort = 0x2;     // a busy bind port searches upward
constexpr uint32_t k_uNetFlagEncrypted = 0x8;         // channel encryption; needs a key callback
constexpr uint32_t k_uNetFlagRawStream = 0x10;        // no message framing
constexpr uint32_t k_uNetFlagRawStreamSend = 0x20;    // no message framing on send
constexpr uint32_t k_uNetFlagUnboundSocket = 0x40;    // outgoing TCP socket not bound; needs polling mode
constexpr uint32_t k_uNetFlagRawRecvOwnerStarts = 0x80;
constexpr uint32_t k_uNetFlagSSL = 0x100;             // TLS through the connection's own ISSLConnection
constexpr uint32_t k_uNetFlagReuseAddress = 0x400;    // SO_REUSEADDR on bound sockets
constexpr uint32_t k_uNetFlagAllowIPv6 = 0x800;       // dual-stack sockets
constexpr uint32_t k_uNetFlagKeepMappedAddresses = 0x1000; // report IPv4-mapped addresses as they are

// A receive-throttle group: its members share one budget of bytes per second.
struct NetRecvThrottleGroup_t
{
	int64_t m_usecNextAllowedRecv; // frame-clock microseconds from which members may read again
	int32_t m_nBytesPerSecond;     // below 512 counts as 512
	int32_t m_cRefs;               // the creator's reference and one per member connection
};

// Completion of a send whose bytes the caller keeps alive until this runs (once, on the owner's thread).
class IUnbufferedSendCallback
{
public:
	// unCookie is the caller's value (a connection handle for the network core's own sends).
	virtual void OnUnbufferedSendCompleted( uint32_t unCookie, EResult eResult, const void *pubData ) = 0;

protected:
	~IUnbufferedSendCallback() = default;
};

class CNet
{
public:
	CNet() = delete;

	// ------------------------------------------------------------------------------------------
	// Start and stop

	// Records the calling thread as the main thread; the first call (again after Shutdown) makes the
	// two pools, starts the socket layer and registers the four frame functions with pFrameFunctionMgr.
	// nMode is 0 or 1 (1: servers with many connections).
	static void Init( int nMode, CFrameFunctionMgr *pFrameFunctionMgr );
	// Dispatches the pools' completed items (for at most 100 s each), stops and deletes both pools,
	// shuts the transports down, empties the socket-owner maps and removes the frame functions.
	// The shutting-down flag stays set until the next Init.
	static void Shutdown();
	static bool BIsInitialized() { return sm_bInitialized; }
	static bool BIsShuttingDown() { return sm_bShuttingDown; }
	static int GetMode() { return sm_nMode.load( std::memory_order_relaxed ); }

	// "CNet Encrypt": at most nMaxThreads threads, poll-for-work mode and its signal interval.
	static void SetWorkThreadPoolOptions( int32_t nMaxThreads, bool bPollForWork, int32_t nSignalIntervalMS );
	// Drains and stops both pools, or one, as Shutdown does; a pool that already stops is skipped.
	static void DrainAndStopWorkThreadPools();
	static void DrainAndStopWorkThreadPool( CWorkThreadPool *pPool );
	static void ValidateStatics( CValidator &validator );

	// Null while the core is not initialised.
	static CWorkThreadPool *GetWorkThreadPool() { return sm_pWorkThreadPool; }
	// The maker of the channel-encryption filter every k_uNetFlagEncrypted connection gets; it lives in
	// a library above this one, which installs it. Without one such connections are refused.
	typedef CNetFilter *( *NetFilterFactoryFunc_t )();
	static void SetNetFilterFactory( NetFilterFactoryFunc_t pfnFactory ) { sm_pfnNetFilterFactory = pfnFactory; }
	static NetFilterFactoryFunc_t GetNetFilterFactory() { return sm_pfnNetFilterFactory; }
	static CWorkThreadPool *GetResolverThreadPool() { return sm_pResolverThreadPool; }

	// The frame functions (each returns whether more work remains).
	static bool BFrameFuncHandleCompletedWorkItems( CFrameTimeLimit *pLimit );
	static bool BFrameFuncRunHosts( CFrameTimeLimit *pLimit );
	static bool BFrameFuncPollConnections( CFrameTimeLimit *pLimit );
	static bool BFrameFuncWakeUpConnections( CFrameTimeLimit *pLimit );

	static CBaseFrameFunction *s_FrameFuncHandleCompletedWorkItems;
	static CBaseFrameFunction *s_FrameFuncRunHosts;
	static CBaseFrameFunction *s_FrameFuncPollConnections;
	static CBaseFrameFunction *s_FrameFuncWakeUpConnections;

	// Main-thread checks: true inside an any-thread scope, else whether the caller is the main thread.
	static bool BIsMainThread();
	static void SetMainThread();
	static void EnterAnyThreadScope();
	static void LeaveAnyThreadScope();

	// ------------------------------------------------------------------------------------------
	// Transports and handles

	// A transport's record for its connection type (null removes it). TCP, UDP and WebSocket each
	// register one; the record must outlive its registration.
	static void RegisterTransport( EConnectionType eType, INetTransport *pTransport );
	static INetTransport *GetTransport( EConnectionType eType );

	// The next handle of the type (never 0 or 0xFFFFFFFF, never reused); 0 for an unknown type.
	static HConnection GetNextConnectionHandle( EConnectionType eType );
	// The low two bits when they name a type, else 0 (no look-up).
	static EConnectionType GetConnectionType( HConnection hConnection );
	// Null for 0, for a handle whose low bits are 0 (with an assertion) and for an unknown handle.
	static CNetConnection *InternalGetNetConnection( HConnection hConnection );
	// Entries of the TCP or UDP table; other types assert and answer 0.
	static int32_t GetConnectionCount( EConnectionType eType );

	// Handle operations: an unknown or stale handle makes each of them fail quietly with the value
	// named in its line.
	static bool BIsValidConnection( HConnection hConnection );
	static bool AsyncDisconnect( HConnection hConnection );                     // orderly close; false
	static bool BGracefulShutdown( HConnection hConnection );                   // false
	// Queue a work item that, after two round trips through "CNet Encrypt", tells the connection of
	// the disconnect (with EResult 1) or removes and deletes it. True when queued.
	static bool ImmediateDisconnect( HConnection hConnection );
	static bool DestroyConnection( HConnection hConnection );
	static bool ReportDisconnect( HConnection hConnection );                    // OnDisconnect(1) now
	static bool RemoveAndDeleteConnection( HConnection hConnection );           // at once
	// Unconnected: DestroyConnection; otherwise deleted once its owner heard of the disconnect, and
	// the orderly close starts.
	static bool AsyncDisconnectAndDestroy( HConnection hConnection );
	static bool BAreSendsCompleted( HConnection hConnection );                  // false
	static bool BIsSendBlocked( HConnection hConnection, int32_t cubThreshold ); // false
	// SO_LINGER {on, 0 s}: closing the socket resets the peer. True when set.
	static bool SetResetOnClose( HConnection hConnection );
	static bool SetRecvBufferSize( HConnection hConnection, int32_t cub );      // false
	static const char *GetDisconnectDescription( HConnection hConnection );     // null
	static bool SetConnectionUserData( HConnection hConnection, uint64_t ulUserData );
	static bool GetConnectionUserData( HConnection hConnection, uint64_t *pulContext );
	// IPv4-mapped addresses of IPv6 connections (0x800) come back as IPv4 unless 0x1000 is set.
	// An empty IPv4 value for an unknown handle.
	static CIPAndPort GetRemoteAddress( HConnection hConnection );
	static CIPAndPort GetRemoteAddr( HConnection hConnection );                 // the connection's own answer
	static CIPAndPort GetLocalAddress( HConnection hConnection );
	static EConnectionMode GetConnectionMode( HConnection hConnection );        // 0
	static uint32_t GetConnectionFlags( HConnection hConnection );              // 0
	static int32_t GetConnectionQOSLevel( HConnection hConnection );            // 2
	static void SetConnectionQOSLevel( HConnection hConnection, int32_t nLevel );
	static int64_t GetConnectionBytesSent( HConnection hConnection );           // 0
	static bool BIsIntraProcess( HConnection hConnection );                     // false
	static bool GetConnectPingResults( HConnection hConnection, CUtlVector< ConnectPingResults_t > &vecResults );
	static ISSLConnection *GetSSLConnection( HConnection hConnection );         // null, with an assertion
	static bool ClearSSLConnectionCallback( HConnection hConnection );          // false
	static void CloseConnectionSocket( HConnection hConnection );
	// TCP only; the current frame time for an unknown handle.
	static int64_t GetTCPConnectionLastPollTime( HConnection hConnection );
	// Installs a new owner callback and returns the previous one; null for an unknown handle or a null callback.
	static IConnectionCallback *SetConnectionCallback( HConnection hConnection, IConnectionCallback *pConnectionCallback );
	// The owner goes away: where pConnectionCallback is the connection's callback, or the callback a
	// channel filter of the connection forwards to, a callback that ignores everything takes its
	// place. True when something was replaced.
	static bool ClearConnectionCallback( HConnection hConnection, IConnectionCallback *pConnectionCallback );
	// The connection's simulated-network-state override (-1 follows the global state), or the hold of
	// a captive portal (override 2). True when the connection exists.
	static bool SetConnectionFakeLocalSystemState( HConnection hConnection, int32_t eState );
	static bool HoldConnection( HConnection hConnection );
	// Moves a polling-mode TCP connection into a receive-throttle group; false for other connections.
	static bool BSetConnectionRecvThrottleGroup( HConnection hConnection, int32_t iGroup );

	// ------------------------------------------------------------------------------------------
	// Sending. Each send is counted in the message statistics (eMsg) and on the running job, if any.
	// Size limits, framing and TLS are the connection's (CNetConnection::BAsyncSend).

	// Copies the bytes into the connection's send path; false for an unknown handle.
	static bool BAsyncSend( EMsg eMsg, HConnection hConnection, const void *pubData, uint32_t cubData );
	// The connection takes over the buffer's contents (its put size is the message size).
	static bool BAsyncSend( EMsg eMsg, HConnection hConnection, CUtlBuffer &buf );
	// No copy: the bytes stay the caller's until pCallback reports. An unknown handle reports at once:
	// EResult 37 with pubData, or, for CallbackDeleteOnCompletion(), pubData is freed.
	static bool BAsyncUnbufferedSend( EMsg eMsg, HConnection hConnection, const void *pubData, uint32_t cubData, IUnbufferedSendCallback *pCallback );
	// One unreliable datagram on a UDP connection (other types assert and fail).
	static bool BAsyncSendDatagram( HConnection hConnection, const void *pubData, uint32_t cubData );
	// The string as one text frame on a WebSocket connection (other types assert and fail).
	static bool BAsyncSendWebSocketText( HConnection hConnection, const char *pchText );
	// Forwarded to the TCP connection, which cannot transfer files on this platform: false.
	static bool BTransmitFile( HConnection hConnection );
	static bool BReceiveFile( HConnection hConnection );
	// The shared completion that frees the sent block through the global allocator.
	static IUnbufferedSendCallback *CallbackDeleteOnCompletion();

	// ------------------------------------------------------------------------------------------
	// Opening connections

	// A new connection of type TCP or UDP in its transport's table, under the next handle of the type;
	// null when the transport made none. Any other type is fatal.
	static CNetConnection *CreateConnection( EConnectionType eType, EConnectionMode eMode, IConnectionCallback *pConnectionCallback,
		uint32_t uNetFlags, INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback );

	// Start an outgoing connection; its handle, or 0 when it could not be started (an invalid address
	// or port 0, a transport that refused: no connection is left behind). The connection reports
	// through its callback later. eFakeStateOverride -1 follows the global simulated network state.
	static HConnection AsyncConnect( EConnectionType eType, IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddr,
		uint32_t uNetFlags, INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr,
		int32_t eQOSLevel, int32_t eFakeStateOverride );
	static HConnection AsyncConnect( IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddr, uint32_t uNetFlags,
		INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr,
		IStreamParser *pStreamParser, int32_t eFakeStateOverride );
	static HConnection AsyncConnect( EConnectionType eType, IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddr,
		uint32_t uNetFlags, INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr,
		int32_t eQOSLevel, int32_t eFakeStateOverride, IStreamParser *pStreamParser );
	// Tries the addresses in order; no address checks.
	static HConnection AsyncConnect( EConnectionType eType, IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddrs,
		int32_t cAddrs, uint32_t uNetFlags, INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback,
		const CIPAndPort *pLocalAddr, int32_t eQOSLevel, int32_t eFakeStateOverride );

	// A connection for a socket a listening host accepted; 0 when it was refused (the socket is then
	// the caller's again unless the connection adopted it).
	static HConnection CreateIncomingConnection( EConnectionType eType, int hSocket, IConnectionCallback *pConnectionCallback,
		INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pRemote, uint32_t uNetFlags,
		IStreamParser *pStreamParser, int32_t cubRecvBuffer );

	// The simulated network state (0 "Normal" until set), and the action a connection with the
	// override takes under it: 0 none, 1 reset, 2 hold (an override of 0 or above is the action).
	static int32_t GetFakeLocalSystemState() { return sm_eFakeLocalSystemState; }
	static int32_t GetFakeLocalSystemStateAction( int32_t eOverride );
	// A new global state makes every UDP, TCP and WebSocket connection re-evaluate its action; the
	// same state again does nothing.
	static void SetFakeLocalSystemState( ENetFakeLocalSystemState eState );

	// ------------------------------------------------------------------------------------------
	// Polling, wake-ups and receive throttling (the connections keep their own entries' indices)

	// A wake-up entry: when it is due (frame clock) and the connection to wake.
	struct NetConnectionWakeUp_t
	{
		int64_t m_wakeUpTime;
		HConnection m_hConnection;
	};
	// Appends the connection to the polling order (the polling frame function then runs until it
	// completes); the entry's index.
	static int32_t AddConnectionToPoll( HConnection hConnection );
	// Moves the entry to the end of the polling order.
	static void RequeueConnectionPoll( HConnection hConnection, int32_t iIndex );
	static void RemoveConnectionFromPoll( HConnection hConnection, int32_t iIndex );
	static int32_t GetPollConnectionCount();

	// Times must not decrease from one call to the next; the entry's handle.
	static int32_t AddConnectionWakeUp( HConnection hConnection, int64_t usecWakeUpTime );
	static void RemoveConnectionWakeUp( int32_t hWakeUp );
	static int32_t GetWakeUpCount();

	// ------------------------------------------------------------------------------------------
	// Receive-throttle groups, named by their index.

	// A new group at the rate, readable from the current frame time, with the caller's reference.
	static int32_t CreateRecvThrottleGroup( int32_t nBytesPerSecond );
	// Null for an index out of range or not in use.
	static NetRecvThrottleGroup_t *GetRecvThrottleGroup( int32_t iGroup );
	// Drops one reference; the group goes at 0. An invalid index asserts and changes nothing.
	static void ReleaseRecvThrottleGroup( int32_t iGroup );
	// An invalid index is ignored.
	static void SetRecvThrottleGroupRate( int32_t iGroup, int32_t nBytesPerSecond );
	// Moves the group's next allowed receive time for cubRead bytes read now: from the later of its
	// current value and now - 200 ms, by the read's share of the rate, at most 2 s.
	static void ChargeRecvThrottleGroup( int32_t iGroup, int32_t cubRead );

	// ------------------------------------------------------------------------------------------
	// Sockets and socket owners

	// A TCP (stream) or UDP (datagram) socket, non-blocking and close-on-exec with the stack's options;
	// with bBind bound to *pBindAddr (searching upward from a busy port with k_uNetFlagFindAvailPort)
	// and the bound port reported in *pBoundAddr. -1 on failure, which is logged.
	static int CreateBoundSocket( EConnectionType eType, const CIPAndPort *pBindAddr, uint32_t uNetFlags, CIPAndPort *pBoundAddr, bool bBind );
	static int CreateUnboundSocket( EConnectionType eType, uint32_t uNetFlags );
	// Non-blocking mode, buffer sizes and keep-alive; 0 or the first socket error. Any thread: the
	// completion-port manager runs it for accepted sockets.
	static int32_t SetSocketNonBlockingAndBuffers( int hSocket, EConnectionType eType, uint32_t uNetFlags );
	static void CloseSocketIfValid( int hSocket );

	// An owner is registered at most once in each map; false (with an assertion) for a second time.
	static bool RegisterUDPSocketCallback( HSocketOwner hSocketOwner, IUDPSocketCallback *pCallback );
	static bool RegisterTCPHostCallback( HSocketOwner hSocketOwner, ITCPHostCallback *pCallback );
	static IUDPSocketCallback *GetUDPSocketCallback( HSocketOwner hSocketOwner );
	static ITCPHostCallback *GetTCPHostCallback( HSocketOwner hSocketOwner );
	// Removes the owner from both maps.
	static void UnregisterSocketOwner( HSocketOwner hSocketOwner );

	// The error of an operation that was pending when its socket was closed: ENOTSOCK, or EPIPE, with
	// which the socket layer's close completes the operations still pending.
	static bool BIsUDPSocketGoneError( int nError );
	static bool BIsTCPSocketGoneError( int nError );
	static bool BIsConnectionResetError( int nError );

	// ------------------------------------------------------------------------------------------
	// Yielding name resolution: inside a running job only. The look-up runs on "CNet Resolver" while
	// the job waits; a wait that times out answers as a failed look-up.

	// Host text with an optional port into adr; numeric text is parsed at once, a failed look-up gives
	// an empty address. A null or empty text leaves adr unchanged.
	static void YieldingHostStringToNetAdr( const char *pszHost, CIPAndPort &adr );
	// The host name of the address (getnameinfo) into pchHostName; empty when the look-up failed.
	static void YieldingIPAddrToHostName( CIPAddress adr, char *pchHostName, uint32_t cchHostName );

	// ------------------------------------------------------------------------------------------
	// Received packets

	// An empty packet without references, from the global allocator.
	static CNetPacket *AllocNetPacket();
	// A packet that owns a copy of the bytes, with handle 0 and one reference.
	static CNetPacket *AllocNetPacket( const void *pubData, uint32_t cubData );
	// Runs the destructor and frees the object. Only CNetPacket::ReallyRelease calls it.
	static void FreeNetPacket( CNetPacket *pPacket );
	// Packets allocated and not yet freed. Any thread.
	static int32_t GetNetPacketCount() { return sm_cNetPackets.load( std::memory_order_acquire ); }

	// ------------------------------------------------------------------------------------------
	// Test seams

	// The next handle the type's counter hands out.
	static void SetNextConnectionHandleForTesting( EConnectionType eType, HConnection hNext );
	// pfnObserver (null: none) sees the name of each frame function Shutdown deletes, in order.
	static void SetFrameFunctionDeletedObserverForTesting( void ( *pfnObserver )( const char *pchName ) );
	// The job manager the first yielding look-up recorded; null forgets it and re-arms the warnings.
	static CJobMgr *GetResolverJobMgrForTesting() { return sm_pJobMgrResolver; }
	static void ResetResolverJobMgrForTesting();

private:
	friend class CNetFrameFunction;

	// Dispatches completed items of the pool until none is left or 100 s pass, then stops its threads.
	static void DrainAndStop( CWorkThreadPool *pPool );
	static void DeleteFrameFunction( CBaseFrameFunction *&pFunction );
	// The job-manager check of the yielding look-ups; pbWarned is the look-up's own warning flag.
	static void CheckResolverJobMgr( bool *pbWarned );

	static CWorkThreadPool *sm_pWorkThreadPool;
	static NetFilterFactoryFunc_t sm_pfnNetFilterFactory;
	static CWorkThreadPool *sm_pResolverThreadPool;
	static CJobMgr *sm_pJobMgrResolver;
	static std::atomic< int32_t > sm_cAnyThreadScope;
	static std::atomic< int32_t > sm_nMainThreadId;
	static bool sm_bInitialized;
	static bool sm_bShuttingDown;
	static std::atomic< int32_t > sm_nMode;
	static CFrameFunctionMgr *sm_pFrameFunctionMgr;
	static int32_t sm_eFakeLocalSystemState;
	static CUtlLinkedList< HConnection, int > sm_ListHConnectionToPoll;
	static CUtlLinkedList< NetConnectionWakeUp_t, int > sm_ListHConnectionToWakeUp;
	static CUtlLinkedList< NetRecvThrottleGroup_t, int > sm_ListRecvThrottleGroup;
	// The last requeue found its connection already at the end of the polling order.
	static bool sm_bPollRequeueFoundTail;
	static CUtlHashMap< HSocketOwner, IUDPSocketCallback * > sm_mapUDPSocketOwnerCallback;
	static CUtlHashMap< HSocketOwner, ITCPHostCallback * > sm_mapTCPSocketOwnerCallback;
	static std::atomic< int32_t > sm_cNetPackets;
};

// The local address and port of a socket (getsockname); false when the call fails.
bool GetSocketLocalAddress( int hSocket, CIPAndPort *pAddr );
