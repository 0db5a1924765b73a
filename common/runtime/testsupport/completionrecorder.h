// Test helpers for the completion-port manager: the manager started for a scope, a recorder whose
// callback notes every completed record (with the worker thread's name) and frees the records at the
// end, a hold that keeps a worker inside a callback, and the sockets the tests use (non-blocking
// stream socket pairs, a loopback listener).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/runtime/completionportmanager.h"
#include "zuza0/threadtools_thread.h"

// The worker count most completion-port tests start the manager with.
constexpr int k_cCompletionPortWorkers = 2;

class CStartedCompletionPort
{
public:
	explicit CStartedCompletionPort( int cThreads ) { g_CompletionPortManager.Start( cThreads ); }
	~CStartedCompletionPort() { g_CompletionPortManager.Stop(); }
	CStartedCompletionPort( const CStartedCompletionPort & ) = delete;
	CStartedCompletionPort &operator=( const CStartedCompletionPort & ) = delete;
};

class CCompletionRecorder
{
public:
	struct Completion_t
	{
		CompletionData_t *pRecord;
		int nTag; // the record's first caller value
		uint32_t cubTransferred;
		uint32_t ulResult;
		std::string strThread;
	};

	CCompletionRecorder() = default;
	// Frees every record that completed (the manager must still be started).
	~CCompletionRecorder()
	{
		for ( const Completion_t &completion : m_vecCompletions )
			g_CompletionPortManager.FreeCompletionData( completion.pRecord );
	}
	CCompletionRecorder( const CCompletionRecorder & ) = delete;
	CCompletionRecorder &operator=( const CCompletionRecorder & ) = delete;

	// A record of this recorder for an operation on fd.
	CompletionData_t *Alloc( int32_t type, int fd, uint32_t nPollFlags, int nTag )
	{
		CompletionData_t *pRecord = g_CompletionPortManager.AllocCompletionData( type, Callback, fd, nTag, -1, this );
		pRecord->hSocket = fd;
		pRecord->nPollFlags = nPollFlags;
		return pRecord;
	}
	CompletionData_t *AllocRecv( int fd, void *pBuffer, size_t cubBuffer, int nTag )
	{
		CompletionData_t *pRecord = Alloc( IOTYPE_RECV, fd, EPOLLIN, nTag );
		pRecord->SocketRecv.rgBuffers[ 0 ] = iovec{ pBuffer, cubBuffer };
		pRecord->SocketRecv.nBufferCount = 1;
		return pRecord;
	}

	// True once at least c records completed.
	bool WaitFor( size_t c, int nTimeoutMs = 10000 )
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		return m_cv.wait_for( lock, std::chrono::milliseconds( nTimeoutMs ), [ & ] { return m_vecCompletions.size() >= c; } );
	}
	std::vector< Completion_t > Completions()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_vecCompletions;
	}
	size_t Count()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_vecCompletions.size();
	}
	// Runs inside the callback before it records, on the completing thread.
	void SetOnComplete( void ( *pfn )( CompletionData_t * ) ) { m_pfnOnComplete = pfn; }

private:
	static void Callback( CompletionData_t *pRecord )
	{
		CCompletionRecorder *pRecorder = static_cast< CCompletionRecorder * >( pRecord->pOwner );
		if ( pRecorder->m_pfnOnComplete )
			pRecorder->m_pfnOnComplete( pRecord );
		char szThread[ 32 ] = {};
		pthread_getname_np( pthread_self(), szThread, sizeof( szThread ) );
		std::lock_guard< std::mutex > lock( pRecorder->m_mutex );
		pRecorder->m_vecCompletions.push_back( { pRecord, pRecord->nCallerValue, pRecord->cubTransferred, pRecord->ulResult, szThread } );
		pRecorder->m_cv.notify_all();
	}

	std::mutex m_mutex;
	std::condition_variable m_cv;
	std::vector< Completion_t > m_vecCompletions;
	void ( *m_pfnOnComplete )( CompletionData_t * ) = nullptr;
};

// True once a record posted to the started manager has completed: a worker has then run past its
// start-up, allocations included.
inline bool BPostedRecordCompletes()
{
	CCompletionRecorder recorder;
	g_CompletionPortManager.PostCompletion( recorder.Alloc( IOTYPE_SEND, -1, 0, 1 ) );
	return recorder.WaitFor( 1 );
}

// Keeps the worker that completes a record inside its callback (the recorder's on-complete hook)
// until released, for at most 10 s. One hold at a time.
class CCallbackHold
{
public:
	static void Reset()
	{
		s_bHeld = false;
		s_bRelease = false;
		s_bDone = false;
	}
	static void Hold( CompletionData_t * )
	{
		s_bHeld = true;
		for ( int i = 0; i < 1000 && !s_bRelease; ++i )
			ThreadSleep( 10 );
		s_bDone = true;
	}
	static bool WaitUntilHeld()
	{
		for ( int i = 0; i < 1000 && !s_bHeld; ++i )
			ThreadSleep( 10 );
		return s_bHeld;
	}
	static void Release() { s_bRelease = true; }
	static bool BDone() { return s_bDone; }

private:
	inline static std::atomic< bool > s_bHeld{ false };
	inline static std::atomic< bool > s_bRelease{ false };
	inline static std::atomic< bool > s_bDone{ false };
};

// A connected pair of non-blocking stream sockets, closed at the end unless taken.
class CSocketPair
{
public:
	CSocketPair() { socketpair( AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_rgfd ); }
	~CSocketPair()
	{
		for ( int fd : m_rgfd )
		{
			if ( fd >= 0 )
				close( fd );
		}
	}
	CSocketPair( const CSocketPair & ) = delete;
	CSocketPair &operator=( const CSocketPair & ) = delete;

	int Fd( int i ) const { return m_rgfd[ i ]; }
	void Close( int i )
	{
		close( m_rgfd[ i ] );
		m_rgfd[ i ] = -1;
	}

private:
	int m_rgfd[ 2 ] = { -1, -1 };
};

// A non-blocking TCP listener on 127.0.0.1 with a port picked by the kernel.
class CLoopbackListener
{
public:
	CLoopbackListener()
	{
		m_fd = socket( AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0 );
		m_addr.sin_family = AF_INET;
		m_addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		socklen_t cubAddr = sizeof( m_addr );
		if ( bind( m_fd, reinterpret_cast< sockaddr * >( &m_addr ), sizeof( m_addr ) ) != 0 || listen( m_fd, 8 ) != 0 ||
			 getsockname( m_fd, reinterpret_cast< sockaddr * >( &m_addr ), &cubAddr ) != 0 )
		{
			close( m_fd );
			m_fd = -1;
		}
	}
	~CLoopbackListener()
	{
		if ( m_fd >= 0 )
			close( m_fd );
	}
	CLoopbackListener( const CLoopbackListener & ) = delete;
	CLoopbackListener &operator=( const CLoopbackListener & ) = delete;

	int Fd() const { return m_fd; }
	const sockaddr_in &Address() const { return m_addr; }

private:
	int m_fd = -1;
	sockaddr_in m_addr = {};
};
