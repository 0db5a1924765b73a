// The socket layer on the completion-port manager, and the blocking routines.
#include "common/net/socketlayer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/net/netmisc.h"
#include "zuza0/dbg.h"

namespace
{
// What the manager's close hands to records still pending on the socket.
constexpr int k_nCloseError = EPIPE;

// Fills both entries of the record's array, the unused ones with null and 0, so a record keeps no
// buffer of an earlier transfer: one 8-byte buffer gives { pub, 8 } and { null, 0 }. Only the
// descriptions are copied; the bytes they point to must stay valid until the record completes.
void CopyBuffers( iovec ( &rgDest )[ 2 ], const SocketBuffer_t *pBuffers, uint32_t nBufferCount )
{
	for ( uint32_t i = 0; i < k_nMaxSocketBuffers; ++i )
	{
		if ( i < nBufferCount )
			rgDest[ i ] = iovec{ pBuffers[ i ].m_pubBuffer, pBuffers[ i ].m_cubBuffer };
		else
			rgDest[ i ] = iovec{ nullptr, 0 };
	}
}

// Hands the record to the manager; a descriptor the manager no longer takes operations on (closed,
// or being closed) answers ENOTSOCK and leaves the record with the caller.
int32_t QueueOrRefuse( int hSocket, CompletionData_t *pCompletion )
{
	// Once queued, the record may complete on a worker before this returns, so callers fill in
	// every field first and do not touch it afterwards.
	return g_CompletionPortManager.QueuePendingIo( hSocket, pCompletion ) ? 0 : ENOTSOCK;
}

// Runs before the callers write to the record, so a refused call leaves it unchanged. Two buffers
// pass; three assert and are refused.
bool BTooManyBuffers( uint32_t nBufferCount, const char *pchFunction )
{
	if ( nBufferCount <= k_nMaxSocketBuffers )
		return false;
	AssertMsg( false, "nBufferCount > %d not supported in %s", k_nMaxSocketBuffers, pchFunction );
	return true;
}

// Closes the socket of a failed blocking routine and answers nError.
int32_t CloseAndFail( int hSocket, int32_t nError )
{
	// nError was evaluated before this call, so a close that changes errno cannot disturb it. The
	// close's own result is dropped in favour of the first error.
	PlatformSocketClose( hSocket );
	return nError;
}

// Waits for nEvents; 0 when it came, else the routine's error (the socket is then closed).
int32_t WaitForSocket( int hSocket, short nEvents, int32_t nTimeoutMS )
{
	pollfd pfd = { hSocket, nEvents, 0 };
	// As usual with poll, a negative time-out waits without limit and 0 only looks.
	const int nReady = poll( &pfd, 1, nTimeoutMS );
	if ( nReady < 0 )
		return CloseAndFail( hSocket, errno );
	if ( nReady == 0 )
		return CloseAndFail( hSocket, ETIMEDOUT );
	// poll also reports POLLERR and POLLHUP unasked. When one comes without the wanted event, the
	// wait has failed; when both come, the recv or send that follows finds out what happened.
	if ( !( pfd.revents & nEvents ) )
		return CloseAndFail( hSocket, EBADFD );
	return 0;
}

// Shared body of both reads; a plain read passes null for pFrom and pcbFrom. Nothing is received
// here, so the buffers, pFrom and pcbFrom must outlive the operation, while the pBuffers array
// itself may go once this returns.
int32_t QueueRead( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, sockaddr *pFrom, int32_t *pcbFrom,
	uint32_t *pcbReceived, CompletionData_t *pCompletion, const char *pchFunction )
{
	if ( BTooManyBuffers( nBufferCount, pchFunction ) )
		return EINVAL;
	Assert( pCompletion->type == IOTYPE_RECV );
	// The count is not known yet: the caller sees 0 here and gets the real one with the completed
	// record.
	if ( pcbReceived )
		*pcbReceived = 0;
	pCompletion->nPollFlags = EPOLLIN;
	pCompletion->hSocket = hSocket;
	auto &recv = pCompletion->SocketRecv;
	CopyBuffers( recv.rgBuffers, pBuffers, nBufferCount );
	recv.nBufferCount = nBufferCount;
	recv.pFromAddress = pFrom;
	// The pointer is kept, not the value, because the length is written back at completion.
	// Reading an int32_t as uint32_t is allowed by the aliasing rules.
	recv.pcubFromAddress = reinterpret_cast< uint32_t * >( pcbFrom );
	return QueueOrRefuse( hSocket, pCompletion );
}

// Shared body of both writes. The destination is copied into the record, so unlike a read's pFrom
// it need not outlive the call. cubTo is not checked here: it must fit rgubAddress whenever pTo is
// set.
int32_t QueueWrite( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, const sockaddr *pTo, uint32_t cubTo,
	uint32_t *pcbSent, CompletionData_t *pCompletion, const char *pchFunction )
{
	if ( BTooManyBuffers( nBufferCount, pchFunction ) )
		return EINVAL;
	Assert( pCompletion->type == IOTYPE_SEND || pCompletion->type == IOTYPE_UNBUFFEREDSEND );
	if ( pcbSent )
		*pcbSent = 0;
	pCompletion->nPollFlags = EPOLLOUT;
	pCompletion->hSocket = hSocket;
	auto &send = pCompletion->SocketSend;
	CopyBuffers( send.rgBuffers, pBuffers, nBufferCount );
	send.nBufferCount = nBufferCount;
	// Cleared whole, so that nothing of an earlier, longer address stays behind a shorter one.
	memset( send.rgubAddress, 0, sizeof( send.rgubAddress ) );
	if ( pTo )
		memcpy( send.rgubAddress, pTo, cubTo );
	send.cubAddress = pTo ? cubTo : 0;
	send.cubSent = 0;
	return QueueOrRefuse( hSocket, pCompletion );
}
} // namespace

int32_t PlatformSocketsInit()
{
	return 0;
}

int PlatformAdjustAcceptedSocket( int hSocket )
{
	return hSocket;
}

int32_t PlatformSocketCreate( int nFamily, int nType, int nProtocol, bool bNonBlocking, int32_t *pSocket )
{
	*pSocket = socket( nFamily, nType, nProtocol );
	if ( *pSocket < 0 )
		return errno;
	if ( bNonBlocking )
	{
		if ( const int32_t nError = SetSocketNonBlocking( *pSocket ) )
		{
			// The manager does not know this socket yet, so a plain close is enough. The -1
			// afterwards keeps the caller from using a number that is no longer its own.
			close( *pSocket );
			*pSocket = -1;
			return nError;
		}
	}
	// Reads the flags first so that others already set survive. A failed read gives -1, which has
	// every bit set, so 0 is used instead.
	const int nFlags = fcntl( *pSocket, F_GETFD );
	fcntl( *pSocket, F_SETFD, ( nFlags < 0 ? 0 : nFlags ) | FD_CLOEXEC );
	return 0;
}

int32_t SetSocketNonBlocking( int hSocket )
{
	int nOn = 1;
	return ioctl( hSocket, FIONBIO, &nOn ) == 0 ? 0 : GetLastSocketError();
}

int32_t PlatformSocketShutdown( int hSocket, int nHow )
{
	return shutdown( hSocket, nHow ) == 0 ? 0 : errno;
}

int32_t PlatformSocketShutdownBoth( int hSocket )
{
	return PlatformSocketShutdown( hSocket, SHUT_RDWR );
}

int32_t PlatformSocketClose( int hSocket )
{
	// The manager must let go before the close: the kernel may give a closed number to the next
	// socket at once, and work still tied to the number would then reach the wrong one.
	g_CompletionPortManager.CloseHandle( hSocket, k_nCloseError );
	return close( hSocket ) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------------------------
// Asynchronous operations

int32_t AsyncSocketAcceptEx( int hListenSocket, int nAcceptSocketType, uint32_t uNetFlags, uint8_t *pBuffer, int32_t nDataLen,
	uint32_t cubLocalAddress, uint32_t cubRemoteAddress, uint32_t *pcbReceived, CompletionData_t *pCompletion )
{
	// An accept delivers addresses only, no first data, so any other length is refused before the
	// record is touched.
	if ( nDataLen != 0 )
	{
		AssertMsg( false, "nDataLen not supported in %s", "AsyncSocketAcceptEx" );
		return EINVAL;
	}
	// pBuffer is only compared, not stored: the caller must have put it into the record already,
	// since the completion reads the addresses from pubBuffer.
	Assert( pCompletion->type == IOTYPE_ACCEPT && pCompletion->pubBuffer == pBuffer );
	if ( pcbReceived )
		*pcbReceived = 0;
	pCompletion->nPollFlags = EPOLLIN;
	pCompletion->hSocket = hListenSocket;
	auto &accept = pCompletion->SocketAcceptEx;
	accept.nAcceptSocketType = nAcceptSocketType;
	accept.uAcceptNetFlags = uNetFlags;
	accept.nDataLen = 0;
	accept.cubLocalAddress = cubLocalAddress;
	accept.cubRemoteAddress = cubRemoteAddress;
	accept.hNewSocket = -1;
	// With 128 bytes for each address this is 256, the remote one at 0 and the local one at 128;
	// the buffer must be at least that large.
	pCompletion->cubAcceptBuffer = cubLocalAddress + cubRemoteAddress;
	return QueueOrRefuse( hListenSocket, pCompletion );
}

// Call it once the record has completed with ulResult 0. The addresses handed out point into the
// record's buffer and are valid only as long as that is.
void AsyncSocketAcceptExComplete( CompletionData_t *pCompletion, int32_t *pNewSocket, int32_t nDataLen, uint32_t cubLocalOffset,
	sockaddr **ppLocal, int32_t *pcbLocal, sockaddr **ppRemote, int32_t *pcbRemote )
{
	if ( nDataLen != 0 )
	{
		AssertMsg( false, "nDataLen not supported in %s", "AsyncSocketAcceptExComplete" );
		return;
	}
	const auto &accept = pCompletion->SocketAcceptEx;
	Assert( pCompletion->type == IOTYPE_ACCEPT && pCompletion->ulResult == 0 && pCompletion->SocketAcceptEx.hNewSocket != INVALID_SOCKET );
	if ( accept.hNewSocket >= 0 )
		g_CompletionPortManager.AssociateHandle( accept.hNewSocket );
	*pNewSocket = accept.hNewSocket;

	// The space reserved decides whether there is an address at all, the length stored at
	// completion how much of it counts: 128 reserved bytes hold 16 for an IPv4 address.
	if ( accept.cubLocalAddress )
	{
		*ppLocal = reinterpret_cast< sockaddr * >( pCompletion->pubBuffer + cubLocalOffset );
		*pcbLocal = int32_t( accept.cubLocalAddressOut );
	}
	else
	{
		*ppLocal = nullptr;
		*pcbLocal = 0;
	}
	if ( accept.cubRemoteAddress )
	{
		*ppRemote = reinterpret_cast< sockaddr * >( pCompletion->pubBuffer );
		*pcbRemote = int32_t( accept.cubRemoteAddressOut );
	}
	else
	{
		*ppRemote = nullptr;
		*pcbRemote = 0;
	}
}

int32_t AsyncSocketConnect( int hSocket, const sockaddr *pAddr, uint32_t cubAddr, CompletionData_t *pCompletion )
{
	// Guards the copy into the record below.
	if ( cubAddr > k_cubCompletionAddress )
		return EINVAL;
	Assert( pCompletion->type == IOTYPE_CONNECT );
	pCompletion->nPollFlags = EPOLLOUT;
	pCompletion->hSocket = hSocket;
	memcpy( pCompletion->SocketConnect.rgubAddress, pAddr, cubAddr );
	pCompletion->SocketConnect.cubAddress = cubAddr;

	// The connect starts on the calling thread. A non-blocking socket usually answers EINPROGRESS,
	// and becomes writable when the attempt has ended, hence EPOLLOUT above.
	const int nError = connect( hSocket, pAddr, cubAddr ) == 0 ? 0 : errno;
	if ( nError == EINPROGRESS )
		return QueueOrRefuse( hSocket, pCompletion );
	// Finished at once, either way: the result still travels through a worker.
	pCompletion->bPostedResult = true;
	pCompletion->cubPostedTransferred = 0;
	pCompletion->unPostedError = uint32_t( nError );
	g_CompletionPortManager.PostCompletion( pCompletion );
	// Also 0 after a failed connect, because the record has been handed over: a refusal reaches
	// the callback as ECONNREFUSED, and the caller must not free the record here.
	return 0;
}

int32_t AsyncSocketRead( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, uint32_t *pcbReceived, CompletionData_t *pCompletion )
{
	return QueueRead( hSocket, pBuffers, nBufferCount, nullptr, nullptr, pcbReceived, pCompletion, "AsyncSocketRead" );
}

int32_t AsyncSocketReadFrom( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, sockaddr *pFrom, int32_t *pcbFrom,
	uint32_t *pcbReceived, CompletionData_t *pCompletion )
{
	return QueueRead( hSocket, pBuffers, nBufferCount, pFrom, pcbFrom, pcbReceived, pCompletion, "AsyncSocketReadFrom" );
}

int32_t AsyncSocketWrite( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, uint32_t *pcbSent, CompletionData_t *pCompletion )
{
	return QueueWrite( hSocket, pBuffers, nBufferCount, nullptr, 0, pcbSent, pCompletion, "AsyncSocketWrite" );
}

int32_t AsyncSocketWriteTo( int hSocket, const SocketBuffer_t *pBuffers, uint32_t nBufferCount, const sockaddr *pTo, uint32_t cubTo,
	uint32_t *pcbSent, CompletionData_t *pCompletion )
{
	// QueueWrite copies cubTo bytes unchecked, so the limit is kept here.
	if ( cubTo > k_cubCompletionAddress )
		return EINVAL;
	return QueueWrite( hSocket, pBuffers, nBufferCount, pTo, cubTo, pcbSent, pCompletion, "AsyncSocketWriteTo" );
}

// ---------------------------------------------------------------------------------------------
// Blocking routines

int32_t BlockingSocketRecv( int hSocket, uint8_t *pBuffer, int32_t cubBuffer, int32_t *pcbReceived, int32_t nTimeoutMS )
{
	*pcbReceived = 0;
	// No wait, and the socket stays open. A recv of 0 bytes could not be told from a closed peer.
	if ( cubBuffer <= 0 )
		return 0;
	if ( const int32_t nError = WaitForSocket( hSocket, POLLIN, nTimeoutMS ) )
		return nError;
	const ssize_t cubRecv = recv( hSocket, pBuffer, size_t( cubBuffer ), 0 );
	if ( cubRecv < 0 )
		return CloseAndFail( hSocket, errno );
	// Data, or the peer closed: either way the caller has what there is.
	*pcbReceived = int32_t( cubRecv );
	// A closed peer answers 0 with *pcbReceived 0 and the socket still open, so callers must look
	// at the count too.
	return 0;
}

int32_t BlockingSocketSend( int hSocket, const uint8_t *pData, int32_t cubData, int32_t *pcbSent, int32_t nTimeoutMS )
{
	*pcbSent = 0;
	// Each round waits up to the full nTimeoutMS, so the whole call can take much longer. After an
	// error *pcbSent still tells how much went out; with no data the loop is skipped and nothing
	// is polled.
	while ( *pcbSent < cubData )
	{
		if ( const int32_t nError = WaitForSocket( hSocket, POLLOUT, nTimeoutMS ) )
			return nError;
		// Without MSG_NOSIGNAL, a send to a closed peer would raise SIGPIPE, which ends the
		// process by default; with it the send fails with EPIPE.
		const ssize_t cubSent = send( hSocket, pData + *pcbSent, size_t( cubData - *pcbSent ), MSG_NOSIGNAL );
		if ( cubSent < 0 )
			return CloseAndFail( hSocket, errno );
		// Bytes remain to be sent in every round, so a 0 is unexpected; failing here keeps the
		// loop from spinning without progress.
		if ( cubSent == 0 )
		{
			Assert( false );
			return CloseAndFail( hSocket, EBADFD );
		}
		*pcbSent += int32_t( cubSent );
	}
	return 0;
}
