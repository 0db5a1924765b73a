// CHTTPRequestCache: the optional on-disk response cache of one HTTP client. One file per cached
// request under 256 two-hex-digit subdirectories; an in-memory index (least recently used first) built
// at start by a scan thread; one file thread does every read, write and delete, and hands completions
// back to the main thread in submission order. Records and policy are httpcacherecord/httpcachepolicy.
// Everything but the scan and the file thread's steps runs on the main thread. Directories are made
// 0700 and files 0600: records hold what the user fetched.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/runtime/workthreadpool.h"
#include "raro1/utllinkedlist.h"
#include "raro1/utlmap.h"
#include "raro1/utlrbtree.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "zuza0/threadtools_thread.h"

class CFrameTimeLimit;
class CHTTPClient;
class CHTTPClientRequest;
class CHTTPClientResponse;
class CHTTPRequestCache;
class CHTTPRequestHandle;
class CValidator;
class CWorkItemThreadedGetCachedResponse;

// Bytes of records built and not yet written, over every cache of the process (main thread only).
extern uint32_t g_cubHTTPCacheWritesPending;
// Look-ups wait while more than this is pending, whatever the cache's size.
constexpr uint32_t k_cubHTTPCachePendingWritesLimit = 4194304;

class CHTTPCacheInitializeThread final : public KestrelThreadTools::CThread
{
public:
	explicit CHTTPCacheInitializeThread( CHTTPRequestCache *pCache ) : m_pCache( pCache ) {}
	~CHTTPCacheInitializeThread() override;

	std::atomic< bool > m_bStopRequested{ false };

protected:
	int Run() override;

private:
	CHTTPRequestCache *m_pCache;
};

class CHTTPRequestCache
{
public:
	struct CachedFileLRUData_t
	{
		CUtlString m_strFilename;
		uint32_t m_rtLastUsed;
		uint32_t m_cubFile;
	};
	struct CachedFileMapData_t
	{
		int32_t m_iLRUListIndex;
	};

	// A size limit of 0 MiB becomes 1; an entry limit below 1000 becomes 1000. Starts the scan on its
	// thread, or runs it here when the system refuses the thread.
	CHTTPRequestCache( const char *pchCacheDirectory, uint32_t cMaxCacheSizeMB, uint32_t cMaxCacheFiles, CHTTPClient *pClient );
	// Stops the scan and the file thread. Handles the cache still holds (parked look-ups, reads not
	// back yet, requests waiting for a revalidation) are dispatched as failed, so nobody waits forever.
	virtual ~CHTTPRequestCache();
	CHTTPRequestCache( const CHTTPRequestCache & ) = delete;
	CHTTPRequestCache &operator=( const CHTTPRequestCache & ) = delete;

	virtual void Validate( CValidator &validator, const char *pchName );

	// Completed file work not yet handed back by RunFrame.
	int GetFileWorkAwaitingDispatch() const { return m_FileIOThreadPool.GetCompletedWorkItemCount(); }

	// Waits for the scan to finish; always true.
	bool BInitializeIfNeeded();
	void SetAllowHTTPSCaching( bool bAllow ) { m_bAllowHTTPSCaching = bAllow; }
	// Too many record bytes wait for the disk: the client holds new requests back.
	bool BIsTooBusy() const;
	bool BHasPendingFileIO() const { return m_FileIOThreadPool.BHasPendingWork(); }
	// False when file work is still pending after nTimeoutMS.
	bool BWaitForPendingFileIO( int nTimeoutMS );

	// Whether a submitted request may be answered from the cache.
	bool BShouldCheckCache( CHTTPRequestHandle *pHandle ) const;
	// Takes the handle's way over: it is served, revalidated, answered 504 or sent on to the network.
	void LookupCachedResponse( CHTTPRequestHandle *pHandle );
	void StartThreadedCacheRead( CHTTPRequestHandle *pHandle );
	// Parked look-ups (at most four a call) and completed file work; true while more work remains.
	bool RunFrame( CFrameTimeLimit *pLimit );

	// Offered every finished handle that may be stored; true when a write was queued. Removes the
	// records of the URL for requests that change it.
	bool BStoreRequestResponseToCache( CHTTPRequestHandle *pHandle );
	bool BIsResponseCacheable( CHTTPRequestHandle *pHandle, bool *pbInvalidate );
	void QueueWriteResponseToDisk( CHTTPRequestHandle *pHandle );
	// The conditional request sent for a stale record has ended.
	void OnConditionalRequestCompleted( CHTTPRequestHandle *pCondHandle );

	void ClearCache();
	void DeleteCachedResponsesMatchingURL( CHTTPRequestHandle *pHandle );
	// Only names the cache gives its files are accepted: anything else asserts and deletes nothing.
	void UnlinkCacheFile( const char *pchFilename );
	void UnlinkCacheFileForRequest( CHTTPRequestHandle *pHandle );

	// The file thread's read of the handle's record. pstrUpdateLRU and pstrUnlink receive the file
	// name when the record was of the right version or is to be deleted.
	bool BReadCachedResponseFromDisk( CHTTPRequestHandle *pHandle, CHTTPClientRequest *pCachedRequest, CHTTPClientResponse *pCachedResponse,
		int64_t *pFreshnessLifetime, uint32_t *pTimeStored, CUtlString *pstrUpdateLRU, CUtlString *pstrUnlink ) const;

	// ---- figures
	uint64_t GetServedWithoutValidation() const { return m_cServedWithoutValidation; }
	uint64_t GetServedWithValidation() const { return m_cServedWithValidation; }
	uint64_t GetTotalWritten() const { return m_cTotalWritten; }
	uint64_t GetValidationsFailed() const { return m_cValidationsFailed; }
	uint32_t GetCacheFileCount() const { return ( uint32_t )m_mapCacheFiles.Count(); }
	uint64_t GetCacheFileBytes() const { return m_cubCacheFiles; }
	uint32_t GetMaxCacheSizeMB() const { return m_cMaxCacheSizeMB; }
	uint32_t GetMaxCacheFiles() const { return m_cMaxCacheFiles; }
	bool BIsInitialized() const { return m_bInitialized.load( std::memory_order_acquire ); }
	const char *GetCacheDirectory() const { return m_strCacheDirectory.Get(); }
	int GetHandlesWaitingForCacheCount() const { return m_vecHandlesWaitingForCache.Count(); }
	// File names from least to most recently used.
	void GetFileNamesOldestFirst( CUtlVector< CUtlString > &vecNames ) const;
	// Called on the scan thread before a scan starts (null: nothing), so a test can hold the scan.
	static void SetBeforeScanHookForTesting( void ( *pfnHook )() );

private:
	friend class CHTTPCacheInitializeThread;
	friend class CWorkItemThreadedGetCachedResponse;
	friend class CWorkItemThreadedWriteResponseToDisk;
	friend class CWorkItemThreadedDeleteCacheFile;

	struct RequestWaitingValidationData_t
	{
		CHTTPClientResponse *m_pCachedResponseData;
		CHTTPRequestHandle *m_pOriginatingRequestHandle;
	};
	struct CachedFileFound_t
	{
		CUtlString m_strFilename;
		uint32_t m_rtModified;
		uint32_t m_cubFile;
	};

	// The scan, on the initialisation thread.
	void ScanCacheDirectory( const std::atomic< bool > &bStopRequested );
	// Moves an indexed file to the most recently used end, stamped now.
	void TouchIndexedFile( int iMap );
	// Indexes a file the cache wrote, then evicts down to the limits.
	void IndexWrittenFile( const char *pchFilename, uint32_t cubFile );
	// A read came back: index update, then the policy's decision.
	void OnCachedResponseRead( CWorkItemThreadedGetCachedResponse *pItem );
	void ProcessCachedResponse( CWorkItemThreadedGetCachedResponse *pItem );
	// Answers the handle with the 504 "Gateway Time-out" of only-if-cached.
	void SendGatewayTimeoutResponse( CHTTPRequestHandle *pHandle );
	void StartRevalidation( CHTTPRequestHandle *pHandle, CHTTPClientResponse *pCachedResponse );
	void SendToNetwork( CHTTPRequestHandle *pHandle );
	// Queues a write or delete, keeping its creation reference until FinishFileWork.
	void QueueFileWork( CWorkItem *pItem );
	void FinishFileWork( CWorkItem *pItem );
	void QueueDelete( const char *pchFullPath );

	CWorkThreadPool m_FileIOThreadPool;
	CUtlMap< CHTTPRequestHandle *, RequestWaitingValidationData_t > m_mapOutstandingConditionalRequests;
	CUtlString m_strCacheDirectory;
	uint32_t m_cMaxCacheSizeMB;
	uint32_t m_cMaxCacheFiles;
	CHTTPClient *m_pHTTPClient;
	std::atomic< bool > m_bInitialized;
	CUtlVector< CHTTPRequestHandle * > m_vecHandlesWaitingForCache;
	uint64_t m_cubCacheFiles;
	CUtlMap< CUtlString, CachedFileMapData_t > m_mapCacheFiles;
	CUtlLinkedList< CachedFileLRUData_t, int32_t > m_listCacheFileLRU;
	bool m_bAllowHTTPSCaching;
	uint64_t m_cServedWithoutValidation;
	uint64_t m_cServedWithValidation;
	uint64_t m_cTotalWritten;
	uint64_t m_cValidationsFailed;
	CHTTPCacheInitializeThread *m_pInitializationThread;
	// Reads queued and not yet completed, each with its creation reference: what destruction fails.
	CUtlVector< CWorkItemThreadedGetCachedResponse * > m_vecOutstandingReads;
	// Writes and deletes likewise: the pool dispatches only items whose creator still holds them.
	CUtlRBTree< CWorkItem *, int > m_treeOutstandingFileWork;
};
