// The UDP socket layer: the static operations through which every UDP socket of the network core
// receives and sends. A completion-port socket keeps two receives posted; completion-port workers only
// count each datagram, post the next receive and queue the completion, and the main thread hands the
// queued datagrams to the socket's owner (a host or the shared client sockets' router, found through the
// network core's socket-owner map) within the frame's time budget. Polled sockets are read on the main
// thread. Sends go straight out with a non-blocking sendto.
// Receives run on the completion-port workers and touch only their records, the atomic counters and the
// lock-free queue; everything else, every owner callback included, runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/net/net.h"
#include "raro1/ipaddress.h"

class CFrameTimeLimit;
class CValidator;
struct CompletionData_t;

// The owner of a UDP socket: the receiver of its datagrams and of its end.
class IUDPSocketCallback
{
public:
	// One datagram, with its sender; ulUserValue is the value the receive was posted with.
	virtual void UDPRecvPkt( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue ) = 0;
	// The socket can no longer receive.
	virtual void OnFatalSocketError( int hSocket, int nError ) = 0;

protected:
	~IUDPSocketCallback() = default;
};

class CUDPSocket
{
public:
	CUDPSocket() = delete;

	// A receive buffer: the data, then the sender's address storage and its length.
	static constexpr uint32_t k_cubRecvData = 2048;
	static constexpr uint32_t k_cubRecvAddress = 128;
	static constexpr uint32_t k_cubRecvBuffer = k_cubRecvData + k_cubRecvAddress + sizeof( uint32_t );
	// Datagrams up to this size are copied out of the receive buffer into one of their own size.
	static constexpr uint32_t k_cubSmallDatagram = 512;

	// Keeps two receives posted on a completion-port socket for hSocketOwner; ulUserValue travels
	// with every datagram. bUseIOCP must be true.
	static bool BStartRecv( int hSocket, HSocketOwner hSocketOwner, bool bUseIOCP, uint64_t ulUserValue );
	// Posts one receive; a record that completed at once (never on this platform), else null. Any thread.
	static CompletionData_t *ContinueRecv( int hSocket, HSocketOwner hSocketOwner, uint64_t ulUserValue );
	// The completion of every receive record, on a completion-port worker.
	static void ThreadedFunc_RecvUDP( CompletionData_t *pCompletionData );

	// Sends the datagram at once and frees pubPkt (a block of the global allocator) either way.
	// bUseIOCP is not used. False when the send failed, which is logged.
	static bool BSend( int hSocket, bool bUseIOCP, const CIPAndPort &adrTo, uint8_t *pubPkt, uint32_t cubPkt );
	// Reads every datagram waiting on a polled socket and hands each to pCallback (user value 0).
	// True when anything was received; false for socket -1.
	static bool BPollRecv( int hSocket, IUDPSocketCallback *pCallback );

	// The frame function: hands the queued completions to their owners until the queue is empty or
	// the limit (null: none) has passed; true while completions remain.
	static bool BProcessIOCPRecvs( CFrameTimeLimit *pLimitTimer );
	static void OnRecvComplete( CompletionData_t *pCompletionData );
	// Whether a dequeued completion is skipped rather than handled; never in this system.
	static bool BSkipCompletedIO( const CompletionData_t * ) { return false; }
	// The error a receive completes with when its socket went away.
	static bool BIsRecvSocketGone( int nError );

	// poll with time-out 0: false for socket -1 or no event, else true with the three outputs set.
	static bool GetSocketPollState( int hSocket, bool *pbReadable, bool *pbWritable, bool *pbError );
	static bool BIsSocketReadable( int hSocket );

	// The delay, in frame-clock microseconds, between the last handled receive's completion and its
	// handling on the main thread; 0 once the frame function found the queue empty. Hosts refuse work
	// when it grows.
	static int64_t GetLoadSignal() { return sm_usecLoadSignal; }
	// Receives on completion-port sockets are posted again only while the UDP layer is initialised.
	static bool BIsLayerInitialized() { return sm_bLayerInitialized.load( std::memory_order_acquire ); }
	static int32_t GetQueuedRecvCount() { return sm_cQueuedRecvs.load( std::memory_order_acquire ); }
	static void ValidateStatics( CValidator &validator );
	// The UDP connections' layer owns the flag from its start to its shutdown.
	static void SetLayerInitialized( bool bInitialized ) { sm_bLayerInitialized.store( bInitialized, std::memory_order_release ); }

	// Test seams.
	static void SetLayerInitializedForTesting( bool bInitialized ) { sm_bLayerInitialized.store( bInitialized, std::memory_order_release ); }
	static void SetLoadSignalForTesting( int64_t usecLoad ) { sm_usecLoadSignal = usecLoad; }
	// pfnSend (null: sendto) performs BSend's send; it answers as sendto does.
	typedef long ( *SendFunc_t )( int hSocket, const void *pubPkt, size_t cubPkt, int nFlags, const void *pSockaddr, uint32_t cubSockaddr );
	static void SetSendFuncForTesting( SendFunc_t pfnSend ) { sm_pfnSendForTesting = pfnSend; }
	// Posts a receive record for the socket and owner that completes with nError, as a worker would
	// see a receive fail.
	static void PostFailedRecvForTesting( int hSocket, HSocketOwner hSocketOwner, int nError );

private:
	// Counts the datagram, copies a small one out and queues the record.
	static void CompleteRecv( CompletionData_t *pCompletionData );
	static void QueueCompletedRecv( CompletionData_t *pCompletionData );
	static void FreeRecvRecord( CompletionData_t *pCompletionData );

	static int64_t sm_usecLoadSignal;
	static std::atomic< bool > sm_bLayerInitialized;
	static std::atomic< int32_t > sm_cQueuedRecvs;
	static SendFunc_t sm_pfnSendForTesting;
};
