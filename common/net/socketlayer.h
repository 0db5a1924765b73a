// The socket layer: the thin platform layer between the transports and the sockets. The asynchronous
// operations (accept, connect, read, write, read-from, write-to) fill a completion record and hand it
// to the completion-port manager, which performs the operation once epoll reports the socket ready
// and calls the record back on one of its workers. Beside them: the immediate socket calls and two
// blocking routines that wait with poll.
// Every operation answers 0 (done, or pending) or an errno value; an asynchronous operation that
// answers an error queued nothing (ENOTSOCK: the socket is closed or being closed, so the manager took
// no record). Any thread; a queued record is the manager's until it completes.
#pragma once

#include <cstdint>
#include <sys/socket.h>

#include "common/runtime/completionportmanager.h"

constexpr int INVALID_SOCKET = -1;

// One buffer of a transfer. At most two per operation.
struct SocketBuffer_t
{
	uint32_t m_cubBuffer;
	uint8_t *m_pubBuffer;
};
constexpr uint32_t k_nMaxSocketBuffers = 2;

// Immediate operations.
int32_t PlatformSocketsInit();
// For a socket returned by accept; unchanged on this platform.
int PlatformAdjustAcceptedSocket( int hSocket );
// socket() into *pSocket (negative after a failure), optionally non-blocking, always close-on-exec.
int32_t PlatformSocketCreate( int nFamily, int nType, int nProtocol, bool bNonBlocking, int32_t *pSocket );
int32_t SetSocketNonBlocking( int hSocket );
int32_t PlatformSocketShutdown( int hSocket, int nHow );
int32_t PlatformSocketShutdownBoth( int hSocket );
// Takes the socket off the completion-port manager (waiting for a worker busy with it), then closes it.
int32_t PlatformSocketClose( int hSocket );

// Asynchronous operations; the record is the caller's (allocated through the manager with the
// matching type) and its callback receives the result.
// Accept: the remote address lands at the start of pBuffer, the local one cubRemoteAddress bytes
// further; the accepted socket is prepared with nAcceptSocketType (an EConnectionType) and uNetFlags.
int32_t AsyncSocketAcceptEx( int hListenSocket, int nAcceptSocketType, uint32_t uNetFlags, uint8_t *pBuffer, int32_t nDataLen,
	uint32_t cubLocalAddress, uint32_t cubRemoteAddress, uint32_t *pcbReceived, CompletionData_t *pCompletion );
// After an accept record completed: the new socket (associated with the manager) or -1, and the
// addresses inside the record's buffer (null and 0 for an address without space).
void AsyncSocketAcceptExComplete( CompletionData_t *pCompletion, int32_t *pNewSocket, int32_t nDataLen, uint32_t cubLocalOffset,
	sockaddr **ppLocal, int32_t *pcbLocal, sockaddr **ppRemote, int32_t *pcbRemote );
// A connect that finishes at once (either way) is posted as completed with its error.
int32_t AsyncSocketConnect( int hSocket, const sockaddr *pAddr, uint32_t cubAddr, CompletionData_t *pCompletion );
int32_t AsyncSocketRead( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, uint32_t *pcbReceived, CompletionData_t *pCompletion );
int32_t AsyncSocketWrite( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, uint32_t *pcbSent, CompletionData_t *pCompletion );
// The sender's address is stored into pFrom (space *pcbFrom, length out) when the read completes.
int32_t AsyncSocketReadFrom( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, sockaddr *pFrom, int32_t *pcbFrom,
	uint32_t *pcbReceived, CompletionData_t *pCompletion );
int32_t AsyncSocketWriteTo( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, const sockaddr *pTo, uint32_t cubTo,
	uint32_t *pcbSent, CompletionData_t *pCompletion );

// Blocking routines; nTimeoutMS bounds each wait. On every error the socket ends closed: 110 when a
// wait times out, 77 when poll woke without the wanted event, else errno.
// Receives once data arrives (or the peer closes): 0 with the bytes so far.
int32_t BlockingSocketRecv( int hSocket, uint8_t *pBuffer, int32_t cubBuffer, int32_t *pcbReceived, int32_t nTimeoutMS );
// Sends all of pData.
int32_t BlockingSocketSend( int hSocket, const uint8_t *pData, int32_t cubData, int32_t *pcbSent, int32_t nTimeoutMS );
