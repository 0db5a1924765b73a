// The file-writer thread and what it shares with CFileWriter; not part of the public surface.
// Queued blocks hold the open file they were written for, never the writer, so a writer may close or
// be destroyed while its blocks wait: the descriptor stays open until the last of them has run.
// Queued log lines reach their writer only through its log link, under the link's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "raro1/filewriter.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "zuza0/threadtools_mutex.h"
#include "zuza0/threadtools_sync.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/tslist.h"

// Objects of the writer unit live in the global allocator.
class CFileWriterAllocated
{
public:
	static void *operator new( size_t cub );
	static void operator delete( void *pMem );
};

// One open file of a writer, shared with the blocks queued for it. The last reference closes the
// descriptor (finalize hook first).
struct FileWriterOpenFile_t : public CFileWriterAllocated
{
	explicit FileWriterOpenFile_t( int fd ) : m_hFile( fd ) {}
	void AddRef() { m_nRefs.fetch_add( 1, std::memory_order_relaxed ); }
	void Release();

	std::atomic< int32_t > m_nRefs{ 1 };
	const int m_hFile;
	std::atomic< int32_t > m_cubOutstanding{ 0 }; // queued and not yet written
	std::atomic< int32_t > m_nWriteError{ 0 };    // 1 once a queued write failed or came up short
};

// A writer as queued log lines see it: null once the writer is gone. The lock is held while a log
// line runs and while the writer opens, closes or goes away, so neither side sees the other half-done.
struct FileWriterLogLink_t : public CFileWriterAllocated
{
	explicit FileWriterLogLink_t( CFileWriter *pWriter ) : m_pWriter( pWriter ) {}
	void AddRef() { m_nRefs.fetch_add( 1, std::memory_order_relaxed ); }
	void Release();

	std::atomic< int32_t > m_nRefs{ 1 };
	CThreadMutex m_Lock;
	CFileWriter *m_pWriter;
	std::atomic< int32_t > m_nOutstandingItems{ 0 };
};

class CFileWriterThread : public KestrelThreadTools::CThread, public CFileWriterAllocated
{
public:
	static constexpr uint32_t k_unStackSize = 0xa000;

	class CFileWriterWorkItem : public CFileWriterAllocated
	{
	public:
		virtual ~CFileWriterWorkItem() = default;
		virtual void Execute() = 0;
		virtual void Validate( CValidator &validator, const char *pchName ) = 0;
	};
	class CFileWriteItem;
	class CLogFileWorkItem;

	CFileWriterThread();
	~CFileWriterThread() override;

	// Queues the item (the queue owns it from here) and starts or wakes the thread; *punTicket gets
	// the incremented queue counter. Refused (the item deleted, false) once the thread is exiting.
	// When the system refuses the thread, the caller runs the queue before this returns.
	bool BQueueItem( CFileWriterWorkItem *pItem, uint32_t *punTicket );
	// Starts the thread when work is pending and it does not run, else wakes it.
	void StartOrWake();
	bool BRegisterWriter( const CFileWriter *pWriter );
	void UnregisterWriter( const CFileWriter *pWriter );
	bool BIsRegistered( const CFileWriter *pWriter );
	bool BIsExiting() const { return m_bExiting.load( std::memory_order_acquire ); }
	uint32_t GetCompletedCount() const { return m_unOutCounter.load( std::memory_order_acquire ); }
	// Refuses further work and lets the thread run what is queued, waiting up to unPendingWaits times
	// 10 ms for the queue to drain and 10 s for the thread to end; what no thread ran (it could not be
	// started) runs here. At exit a thread still running then is cancelled; whatever stayed unwritten
	// is reported.
	void Shutdown( uint32_t unPendingWaits, bool bAtExit );
	void Validate( CValidator &validator, const char *pchName );

	// One log line against its writer; runs on the writer thread.
	static void RunLogLine( CLogFileWorkItem &item );

	// Sets both queue counters (only while nothing is queued).
	void SetCountersForTesting( uint32_t unValue );

	// Set when a forked child drops the parent's copy of the thread object.
	CFileWriterThread *m_pNextForkOrphan = nullptr;

protected:
	int Run() override;

private:
	bool BRunNextItem();
	bool BThreadRunning();
	// Runs queued items on the caller until none is left (m_bRunningHere set by the caller).
	void RunQueueHere();

	CThreadMutex m_Mutex;
	CTSQueue< CFileWriterWorkItem * > m_queueItemsPending;
	std::atomic< int32_t > m_nPending{ 0 };
	CThreadEvent m_Event{ false };
	std::atomic< uint32_t > m_unInCounter{ 0 };
	std::atomic< uint32_t > m_unOutCounter{ 0 };
	CUtlVector< const CFileWriter * > m_vecRegisteredWriters;
	std::atomic< bool > m_bExiting{ false };
	// Under m_Mutex: a thread has been started and has not yet decided to end.
	bool m_bThreadRunning = false;
	// Under m_Mutex: a caller runs the queue for want of a thread; no thread is started meanwhile.
	bool m_bRunningHere = false;
};

// A block for an asynchronous writer's open file, or (with a file name and no open file) a whole
// buffer to save through a temporary file.
class CFileWriterThread::CFileWriteItem : public CFileWriterThread::CFileWriterWorkItem
{
public:
	CFileWriteItem( FileWriterOpenFile_t *pFile, const void *pData, uint32_t cubData );
	CFileWriteItem( CUtlBuffer &bufferToSwap, const char *pszFile );
	~CFileWriteItem() override;
	void Execute() override;
	void Validate( CValidator &validator, const char *pchName ) override;

private:
	void SaveWholeFile();

	FileWriterOpenFile_t *m_pFile;
	CUtlString m_strFileName;
	CUtlBuffer m_buffer;
};

class CFileWriterThread::CLogFileWorkItem : public CFileWriterThread::CFileWriterWorkItem
{
public:
	CLogFileWorkItem( ILogFileSizeTracker *pOwner, FileWriterLogLink_t *pLink, const char *pszFile, const char *pszFilePrevious,
					  uint64_t ulMaxSize, const char *pszLine, int32_t cchLine, bool bFlush );
	~CLogFileWorkItem() override;
	void Execute() override { RunLogLine( *this ); }
	void Validate( CValidator &validator, const char *pchName ) override;

	ILogFileSizeTracker *m_pOwner;
	FileWriterLogLink_t *m_pLink;
	CUtlString m_strFileName;
	CUtlString m_strFileNamePrevious;
	uint64_t m_ulMaxFileSize;
	CUtlString m_strLogLine;
	int32_t m_cchLine;
	bool m_bFlush;
};
