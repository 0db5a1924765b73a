// The response cache's store: construction and teardown, the start-up scan, the index with its size
// and count limits, parked look-ups, the busy measure, deletes, clearing and invalidation by URL.
#include "common/httpclient_internal/httprequestcache.h"

#include <algorithm>
#include <cstring>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpcacherecord.h"
#include "common/httpclient_internal/httprequestcache_workitems.h"
#include "common/runtime/framefunction.h"
#include "raro1/diriterator.h"
#include "raro1/dirtree.h"
#include "raro1/fileio_path.h"
#include "rtime.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

// Keeps an index of the files in the cache directory: a list from least to most recently used, a
// map from file name to list element, and a running byte total. The start-up scan fills it without
// a lock, so look-ups are parked until m_bInitialized is set, and clearing or invalidating joins
// the scan thread first. Reads and deletes run as work items on the file pool, and RunFrame
// dispatches their completions and starts parked look-ups. Each file added through
// IndexWrittenFile may push older ones out from the head of the list.
uint32_t g_cubHTTPCacheWritesPending = 0;

namespace
{
constexpr uint32_t k_nCacheDirectoryMode = 0700;
// In bytes: 40 * 1048576, so 40 MiB. BIsTooBusy uses it only for caches configured above 1000 MB.
constexpr uint32_t k_cubBusyLimitLargeCache = 41943040;
constexpr uint32_t k_cMaxCacheSizeMBForSmallBusyLimit = 1000;
constexpr int k_cParkedLookupsPerFrame = 4;
constexpr int k_nClearCacheWaitMS = 2000;

// Atomic because the scan thread loads it while another thread may be storing it.
std::atomic< void ( * )() > s_pfnBeforeScanHookForTesting{ nullptr };

// The two-character subdirectory an entry found in the cache directory must be in to be indexed.
bool BIsInOwnSubdirectory( const char *pchSubdirectory, const char *pchFileName )
{
	// A file whose name starts with "3f" belongs in the subdirectory "3f" and is refused in any
	// other. The length test keeps "3" or "3f0" from matching on its first characters.
	return BIsCacheFileName( pchFileName ) && strlen( pchSubdirectory ) == 2 && pchSubdirectory[ 0 ] == pchFileName[ 0 ] &&
		   pchSubdirectory[ 1 ] == pchFileName[ 1 ];
}

void ClaimCacheString( CValidator &validator, const CUtlString &str )
{
	if ( !str.IsEmpty() )
		validator.ClaimMemory( str.Get() );
}

CUtlString JoinPath( const char *pchA, const char *pchB )
{
	CUtlString str;
	str.Format( "%s/%s", pchA, pchB );
	return str;
}
} // namespace

// ---------------------------------------------------------------------------------------------

CHTTPCacheInitializeThread::~CHTTPCacheInitializeThread()
{
	// The flag goes up before the join: the scan polls it between entries, and without it the join
	// would last for the rest of the walk.
	m_bStopRequested.store( true );
	Join();
}

int CHTTPCacheInitializeThread::Run()
{
	// The flag is passed by reference, so a stop requested while the scan is running is seen by
	// its next check.
	m_pCache->ScanCacheDirectory( m_bStopRequested );
	return 0;
}

// ---------------------------------------------------------------------------------------------

CHTTPRequestCache::CHTTPRequestCache( const char *pchCacheDirectory, uint32_t cMaxCacheSizeMB, uint32_t cMaxCacheFiles, CHTTPClient *pClient )
	: m_FileIOThreadPool( "CHTTPCacheFileThreadPool" ),
	  m_strCacheDirectory( pchCacheDirectory ? pchCacheDirectory : "" ),
	  m_cMaxCacheSizeMB( cMaxCacheSizeMB ? cMaxCacheSizeMB : 1 ),
	  m_cMaxCacheFiles( cMaxCacheFiles < 1000 ? 1000 : cMaxCacheFiles ),
	  m_pHTTPClient( pClient ),
	  m_bInitialized( false ),
	  m_cubCacheFiles( 0 ),
	  m_bAllowHTTPSCaching( false ),
	  m_cServedWithoutValidation( 0 ),
	  m_cServedWithValidation( 0 ),
	  m_cTotalWritten( 0 ),
	  m_cValidationsFailed( 0 ),
	  m_pInitializationThread( nullptr )
{
	// The limits already have their floors here: a size of 0 MB has become 1, and a file count
	// below 1000, say 50, has become 1000.
	m_FileIOThreadPool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	// One file thread and ordered completions: operations on one path finish in the order queued.
	m_FileIOThreadPool.SetEnsureOutputOrdering( true );

	// From Start on, the index belongs to the scan thread until m_bInitialized is set, so nothing
	// in this constructor may touch the list, the map or the byte total after it.
	m_pInitializationThread = new CHTTPCacheInitializeThread( this );
	m_pInitializationThread->SetName( "CHTTPCacheInitializeThread" );
	if ( !m_pInitializationThread->Start() )
	{
		// No thread for the scan (the system refused it; Start logged why): it runs here, or look-ups
		// would wait for ever for a scan that never comes.
		delete m_pInitializationThread;
		// Null tells RunFrame and the destructor that there is no thread to join. The scan below
		// finishes before the constructor returns, so a cache built this way starts out
		// initialized.
		m_pInitializationThread = nullptr;
		const std::atomic< bool > bNeverStopped{ false };
		ScanCacheDirectory( bNeverStopped );
	}
}

CHTTPRequestCache::~CHTTPRequestCache()
{
	// The scan thread goes first, since it writes to the index and reads members of this object.
	if ( m_pInitializationThread )
	{
		m_pInitializationThread->m_bStopRequested.store( true );
		m_pInitializationThread->Join();
		delete m_pInitializationThread;
		m_pInitializationThread = nullptr;
	}
	// Stopped before the outstanding items are failed and released below, so that the pool is not
	// working on them meanwhile.
	m_FileIOThreadPool.StopWorkThreads();

	// Whatever the cache still carries ends here, failed: reads that will not come back, requests
	// waiting for a revalidation, parked look-ups. None of them is stored.
	auto fnFail = []( CHTTPRequestHandle *pHandle ) {
		// Both flags are set before DispatchRequest, so whoever is told of the end already sees a
		// failed request that must not be stored.
		pHandle->m_bSuccessful = false;
		pHandle->m_bDontStoreInCache = true;
		pHandle->DispatchRequest();
	};
	// Swapped into a local vector, so whatever DispatchRequest sets off cannot change the vector
	// being walked.
	CUtlVector< CWorkItemThreadedGetCachedResponse * > vecReads;
	vecReads.Swap( m_vecOutstandingReads );
	for ( CWorkItemThreadedGetCachedResponse *pItem : vecReads )
	{
		fnFail( pItem->m_pRequestHandle );
		pItem->Release();
	}
	// Writes and deletes not back are dropped with the pool.
	for ( int i = m_treeOutstandingFileWork.FirstInOrder(); i != m_treeOutstandingFileWork.InvalidIndex(); i = m_treeOutstandingFileWork.NextInOrder( i ) )
		m_treeOutstandingFileWork[ i ]->Release();
	m_treeOutstandingFileWork.Purge();
	while ( m_mapOutstandingConditionalRequests.Count() > 0 )
	{
		// Each pass takes the first entry afresh and removes it before anything is dispatched, so
		// no map index is held across a call that could change the map.
		const int i = m_mapOutstandingConditionalRequests.FirstInOrder();
		CHTTPRequestHandle *pCondHandle = m_mapOutstandingConditionalRequests.Key( i );
		// A copy, because RemoveAt ends the entry while its pointers are still needed below.
		const RequestWaitingValidationData_t data = m_mapOutstandingConditionalRequests[ i ];
		m_mapOutstandingConditionalRequests.RemoveAt( i );
		pCondHandle->m_pCacheRevalidation = nullptr;
		fnFail( data.m_pOriginatingRequestHandle );
		// The entry held three references: the cached response, the request that waits and the
		// conditional request. They are dropped only after fnFail, which still uses the waiting
		// request.
		data.m_pCachedResponseData->Release();
		data.m_pOriginatingRequestHandle->Release();
		pCondHandle->Release();
	}
	CUtlVector< CHTTPRequestHandle * > vecParked;
	vecParked.Swap( m_vecHandlesWaitingForCache );
	for ( CHTTPRequestHandle *pHandle : vecParked )
	{
		fnFail( pHandle );
		// Gives back the reference LookupCachedResponse took when it parked the request.
		pHandle->Release();
	}
}

// The constructor starts the scan at once, so a hook must be set before the cache is created to be
// sure of running.
void CHTTPRequestCache::SetBeforeScanHookForTesting( void ( *pfnHook )() )
{
	s_pfnBeforeScanHookForTesting.store( pfnHook );
}

// Works in three steps: walk the directory and collect the files, create the subdirectories, then
// index the files by age. A stop request ends it early with m_bInitialized still false, and
// possibly with only part of the index filled.
void CHTTPRequestCache::ScanCacheDirectory( const std::atomic< bool > &bStopRequested )
{
	if ( void ( *pfnHook )() = s_pfnBeforeScanHookForTesting.load() )
		pfnHook();
	const uint64_t usStart = Plat_USTime();
	const char *pchDir = m_strCacheDirectory.Get();
	CreateDirRecursiveWithMode( pchDir, k_nCacheDirectoryMode );
	// Only names the cache gives its files, each in the subdirectory its name selects, are indexed;
	// anything else found here is removed by the path it was found at. A symbolic link is removed
	// itself, never followed.
	CUtlVector< CachedFileFound_t > vecFound;
	{
		CDirIterator itTop( pchDir, "*" );
		while ( !bStopRequested.load() && itTop.BNextFile() )
		{
			const CUtlString strTop = JoinPath( pchDir, itTop.CurrentFileName() );
			if ( itTop.BCurrentIsSymlink() || !itTop.BCurrentIsDir() )
			{
				BDeleteFile( strTop.Get() );
				continue;
			}
			const CUtlString strSub( itTop.CurrentFileName() );
			CDirIterator itSub( strTop.Get(), "*" );
			while ( !bStopRequested.load() && itSub.BNextFile() )
			{
				const CUtlString strEntry = JoinPath( strTop.Get(), itSub.CurrentFileName() );
				if ( itSub.BCurrentIsDir() && !itSub.BCurrentIsSymlink() )
					BRemoveDirectoryRecursive( strEntry.Get() );
				else if ( itSub.BCurrentIsSymlink() || !BIsInOwnSubdirectory( strSub.Get(), itSub.CurrentFileName() ) )
					BDeleteFile( strEntry.Get() );
				else
				{
					const CachedFileFound_t found{ CUtlString( itSub.CurrentFileName() ), ( uint32_t )itSub.CurrentFileWriteTime(),
						( uint32_t )itSub.CurrentFileSize() };
					vecFound.Append( found );
				}
			}
		}
	}
	// A stop also ends the walk's loops, so vecFound may be incomplete here and is not indexed.
	if ( bStopRequested.load() )
		return;
	// After the walk, which removes links that may stand where a subdirectory belongs.
	static const char k_rgchHex[] = "0123456789abcdef";
	// Creates the 256 subdirectories "00" to "ff"; c1 = 3 and c2 = 15 give "3f".
	for ( int c1 = 0; c1 < 16; ++c1 )
	{
		for ( int c2 = 0; c2 < 16; ++c2 )
		{
			char rgchSub[ 3 ] = { k_rgchHex[ c1 ], k_rgchHex[ c2 ], '\0' };
			BCreateDirectoryWithMode( JoinPath( pchDir, rgchSub ).Get(), k_nCacheDirectoryMode );
		}
	}

	// Oldest first, so that adding at the tail leaves the oldest file at the head, where eviction
	// begins. Files with equal times keep the order in which they were found.
	std::stable_sort( vecFound.begin(), vecFound.end(),
		[]( const CachedFileFound_t &a, const CachedFileFound_t &b ) { return a.m_rtModified < b.m_rtModified; } );
	for ( const CachedFileFound_t &found : vecFound )
	{
		if ( bStopRequested.load() )
			return;
		// List, map and byte total change together; the map stores the list index, which is how a
		// name leads to its element. The limits are not applied here: a directory that is over
		// them stays so until IndexWrittenFile runs.
		const int32_t iElem = m_listCacheFileLRU.AddAtTail( CachedFileLRUData_t{ found.m_strFilename, found.m_rtModified, found.m_cubFile } );
		m_mapCacheFiles.Insert( found.m_strFilename, CachedFileMapData_t{ iElem } );
		m_cubCacheFiles += found.m_cubFile;
	}

	const uint64_t usNow = Plat_USTime();
	// The subtraction is unsigned, so a clock that went backwards would give a huge number; it
	// counts as 0 instead.
	const long long msElapsed = usNow >= usStart ? ( long long )( ( usNow - usStart ) / 1000 ) : 0;
	HTTPClientSpew( 4, 4, "CHTTPRequestCache took %lld milliseconds to initialize\n", msElapsed );
	// Must stay the last step: the release store publishes the index, and a thread that sees true
	// through an acquire load also sees every entry written before it.
	m_bInitialized.store( true, std::memory_order_release );
}

// Blocks until the scan is done. It does not ask the scan to stop, so the index is whole
// afterwards, and a large directory can hold the caller up for as long as its walk takes.
bool CHTTPRequestCache::BInitializeIfNeeded()
{
	CQProfScope scope( "CHTTPRequestCache::BInitializeIfNeeded()", 0 );
	// A finished thread object may still exist at this point; RunFrame or the destructor deletes
	// it.
	if ( BIsInitialized() )
		return true;
	AssertMsg( m_pInitializationThread, "m_pInitializationThread" );
	if ( m_pInitializationThread )
	{
		m_pInitializationThread->Join();
		delete m_pInitializationThread;
		m_pInitializationThread = nullptr;
	}
	return true;
}

bool CHTTPRequestCache::BIsTooBusy() const
{
	// A cache of 1000 MB takes the first limit, one of 1001 MB the second. Look-ups do not follow
	// this choice: they are parked by k_cubHTTPCachePendingWritesLimit whatever the cache size.
	const uint32_t cubLimit = m_cMaxCacheSizeMB <= k_cMaxCacheSizeMBForSmallBusyLimit ? k_cubHTTPCachePendingWritesLimit : k_cubBusyLimitLargeCache;
	return g_cubHTTPCacheWritesPending > cubLimit;
}

// Polls every 5 ms on the calling thread and returns true at once if nothing is pending. A false
// result cancels nothing: the file work is still under way.
bool CHTTPRequestCache::BWaitForPendingFileIO( int nTimeoutMS )
{
	const uint64_t usStart = Plat_USTime();
	while ( BHasPendingFileIO() )
	{
		const int msElapsed = ( int )( ( Plat_USTime() - usStart ) / 1000 );
		if ( msElapsed > nTimeoutMS )
		{
			HTTPClientSpew( 1, 1, "HTTP cache fileio still busy after waiting %dms.  Giving up!\n", msElapsed );
			return false;
		}
		ThreadSleep( 5 );
	}
	return true;
}

void CHTTPRequestCache::LookupCachedResponse( CHTTPRequestHandle *pHandle )
{
	// A request is parked while the scan runs or while too many bytes wait to be written. The
	// reference taken below keeps it alive until RunFrame starts its read or the destructor fails
	// it.
	if ( BIsInitialized() && g_cubHTTPCacheWritesPending <= k_cubHTTPCachePendingWritesLimit )
	{
		StartThreadedCacheRead( pHandle );
		return;
	}
	pHandle->AddRef();
	m_vecHandlesWaitingForCache.Append( pHandle );
}

void CHTTPRequestCache::StartThreadedCacheRead( CHTTPRequestHandle *pHandle )
{
	CWorkItemThreadedGetCachedResponse *pItem = new CWorkItemThreadedGetCachedResponse( pHandle, this );
	if ( !m_FileIOThreadPool.AddWorkItem( pItem ) )
	{
		// A stopping pool reads nothing: the request goes to the network as if nothing was cached.
		pItem->Release();
		SendToNetwork( pHandle );
		return;
	}
	// The creation reference stays here until the read comes back.
	m_vecOutstandingReads.Append( pItem );
}

// Returns true when another call soon is worthwhile: the look-up quota was used up, the pool has
// more completions, or the scan is not done. With six look-ups parked and no time limit reached,
// one call starts four and returns true, and the next starts the other two.
bool CHTTPRequestCache::RunFrame( CFrameTimeLimit *pLimit )
{
	// A join with a zero timeout only asks whether the thread has ended, so the frame does not
	// wait for the scan.
	if ( m_pInitializationThread && m_pInitializationThread->Join( 0 ) )
	{
		delete m_pInitializationThread;
		m_pInitializationThread = nullptr;
	}

	int cHandled = 0;
	if ( BIsInitialized() && g_cubHTTPCacheWritesPending <= k_cubHTTPCachePendingWritesLimit )
	{
		while ( cHandled < k_cParkedLookupsPerFrame && m_vecHandlesWaitingForCache.Count() > 0 )
		{
			if ( pLimit && pLimit->BLimitReached() )
				break;
			CHTTPRequestHandle *pHandle = m_vecHandlesWaitingForCache[ 0 ];
			// Taken out before its read starts, because StartThreadedCacheRead may send the
			// request to the network at once.
			m_vecHandlesWaitingForCache.Remove( 0 );
			++cHandled;
			// Asked again for each request, since the pending bytes can change during the loop. A
			// request that cannot start goes back to the tail with its parking reference, and
			// still counts towards the four, so the loop ends.
			if ( BIsInitialized() && g_cubHTTPCacheWritesPending <= k_cubHTTPCachePendingWritesLimit )
			{
				StartThreadedCacheRead( pHandle );
				pHandle->Release();
			}
			else
				m_vecHandlesWaitingForCache.Append( pHandle );
		}
		if ( m_vecHandlesWaitingForCache.Count() == 0 )
			m_vecHandlesWaitingForCache.Purge();
	}

	const bool bMoreCompleted = m_FileIOThreadPool.DispatchCompletedWorkItems( pLimit, nullptr );
	return cHandled == k_cParkedLookupsPerFrame || bMoreCompleted || !BIsInitialized();
}

void CHTTPRequestCache::TouchIndexedFile( int iMap )
{
	const int32_t iElem = m_mapCacheFiles[ iMap ].m_iLRUListIndex;
	if ( !m_listCacheFileLRU.IsValidIndex( iElem ) )
		return;
	// Unlink takes the element out of the order without freeing it, so its index, and with it the
	// map entry, stays valid.
	m_listCacheFileLRU.Unlink( iElem );
	m_listCacheFileLRU.LinkToTail( iElem );
	m_listCacheFileLRU[ iElem ].m_rtLastUsed = CRTime::RTime32TimeCur();
	m_mapCacheFiles[ iMap ].m_iLRUListIndex = iElem;
}

// Called with the file's new size. A known name moves to the tail and its old size is exchanged
// for the new one: a 300-byte file rewritten with 500 bytes raises the total by 200. An unknown
// name is added at the tail.
void CHTTPRequestCache::IndexWrittenFile( const char *pchFilename, uint32_t cubFile )
{
	const int iMap = m_mapCacheFiles.Find( CUtlString( pchFilename ) );
	if ( iMap != m_mapCacheFiles.InvalidIndex() && m_listCacheFileLRU.IsValidIndex( m_mapCacheFiles[ iMap ].m_iLRUListIndex ) )
	{
		TouchIndexedFile( iMap );
		CachedFileLRUData_t &data = m_listCacheFileLRU[ m_mapCacheFiles[ iMap ].m_iLRUListIndex ];
		m_cubCacheFiles -= data.m_cubFile;
		data.m_cubFile = cubFile;
		m_cubCacheFiles += cubFile;
	}
	else
	{
		// A map entry whose list element is gone is dropped first, so that the name ends up with
		// one entry that points to the new element.
		if ( iMap != m_mapCacheFiles.InvalidIndex() )
			m_mapCacheFiles.RemoveAt( iMap );
		const int32_t iElem = m_listCacheFileLRU.AddAtTail( CachedFileLRUData_t{ CUtlString( pchFilename ), CRTime::RTime32TimeCur(), cubFile } );
		m_mapCacheFiles.Insert( CUtlString( pchFilename ), CachedFileMapData_t{ iElem } );
		m_cubCacheFiles += cubFile;
	}

	// Widened before multiplying: 4096 MB is 4294967296 bytes, which a 32-bit product would turn
	// into 0.
	const uint64_t cubLimit = ( uint64_t )m_cMaxCacheSizeMB * 1048576;
	// Evicts from the least recently used end until both limits hold. The file just written is at
	// the tail and goes last, but it does go if it alone is over the size limit: with 1 MB
	// allowed, a 2 MB file empties the list.
	while ( !m_listCacheFileLRU.IsEmpty() && ( m_cubCacheFiles > cubLimit || ( uint32_t )m_listCacheFileLRU.Count() > m_cMaxCacheFiles ) )
	{
		// A copy, because UnlinkCacheFile removes the element that owns the string and the name is
		// needed again afterwards.
		const CUtlString strHead = m_listCacheFileLRU[ m_listCacheFileLRU.Head() ].m_strFilename;
		const int cBefore = m_listCacheFileLRU.Count();
		UnlinkCacheFile( strHead.Get() );
		// A head UnlinkCacheFile refused would loop for ever: it leaves the index here instead.
		if ( m_listCacheFileLRU.Count() == cBefore )
		{
			m_cubCacheFiles -= m_listCacheFileLRU[ m_listCacheFileLRU.Head() ].m_cubFile;
			m_listCacheFileLRU.Remove( m_listCacheFileLRU.Head() );
			m_mapCacheFiles.Remove( strHead );
		}
	}
	AssertMsg( ( uint32_t )m_listCacheFileLRU.Count() == ( uint32_t )m_mapCacheFiles.Count(),
		"(uint32)m_pHTTPRequestCache->m_listCacheFileLRU.Count() == (uint32)m_pHTTPRequestCache->m_mapCacheFiles.Count()" );
}

// The index forgets the file at once, while the file itself is deleted later on the pool. A name
// that is not indexed still gets its delete queued, which ClearCache relies on for files it finds
// only on disk.
void CHTTPRequestCache::UnlinkCacheFile( const char *pchFilename )
{
	if ( !pchFilename || strlen( pchFilename ) < 2 )
	{
		AssertMsg( false, "Invalid filename to UnlinkCacheFile" );
		return;
	}
	// Names only ever come from the two digests; anything else would put a path together from text
	// the cache did not make.
	if ( !BIsCacheFileName( pchFilename ) )
	{
		AssertMsg( false, "Invalid filename to UnlinkCacheFile" );
		return;
	}
	HTTPClientSpew( 4, 5, "Unlinking HTTP cache file %s\n", pchFilename );
	const CUtlString strPath = CacheFilePath( m_strCacheDirectory.Get(), pchFilename );

	const int iMap = m_mapCacheFiles.Find( CUtlString( pchFilename ) );
	if ( iMap != m_mapCacheFiles.InvalidIndex() )
	{
		const int32_t iElem = m_mapCacheFiles[ iMap ].m_iLRUListIndex;
		if ( !m_listCacheFileLRU.IsValidIndex( iElem ) )
			AssertMsg( false, "m_listCacheFileLRU.IsValidIndex( mapData.m_iLRUListIndex )" );
		else
		{
			// The size is read before Remove, which ends the element that holds it.
			m_cubCacheFiles -= m_listCacheFileLRU[ iElem ].m_cubFile;
			m_listCacheFileLRU.Remove( iElem );
		}
		m_mapCacheFiles.RemoveAt( iMap );
	}

	QueueDelete( strPath.Get() );
}

void CHTTPRequestCache::QueueDelete( const char *pchFullPath )
{
	QueueFileWork( new CWorkItemThreadedDeleteCacheFile( pchFullPath, this ) );
}

// Takes over the item's creation reference. An accepted item stays in the tree until
// FinishFileWork or the destructor releases it; one the pool refuses is released here and never
// tracked.
void CHTTPRequestCache::QueueFileWork( CWorkItem *pItem )
{
	if ( m_FileIOThreadPool.AddWorkItem( pItem ) )
		m_treeOutstandingFileWork.Insert( pItem );
	else
		pItem->Release();
}

void CHTTPRequestCache::FinishFileWork( CWorkItem *pItem )
{
	// Releases only an item that is still tracked, so a second call for the same item does not
	// drop a reference the cache no longer holds.
	if ( m_treeOutstandingFileWork.Remove( pItem ) )
		pItem->Release();
}

void CHTTPRequestCache::UnlinkCacheFileForRequest( CHTTPRequestHandle *pHandle )
{
	UnlinkCacheFile( CacheFileNameForRequest( *pHandle->m_pClientRequest ).Get() );
}

void CHTTPRequestCache::ClearCache()
{
	HTTPClientSpew( 1, 1, "Clearing HTTP cache, deleting all files under %s\n", m_strCacheDirectory.Get() );
	// The index must not change under the scan.
	BInitializeIfNeeded();
	// Lets writes already queued reach the disk, so the walk below can find their files. The
	// result is not checked: after about two seconds the clearing goes on regardless.
	BWaitForPendingFileIO( k_nClearCacheWaitMS );
	int cFiles = 0;
	// Walks the disk and not the index, so files the index does not know are deleted too. Entries
	// directly under the cache directory that are not real subdirectories are passed over.
	CDirIterator itTop( m_strCacheDirectory.Get(), "*" );
	while ( itTop.BNextFile() )
	{
		if ( !itTop.BCurrentIsDir() || itTop.BCurrentIsSymlink() )
			continue;
		const CUtlString strTop = JoinPath( m_strCacheDirectory.Get(), itTop.CurrentFileName() );
		CDirIterator itSub( strTop.Get(), "*" );
		while ( itSub.BNextFile() )
		{
			if ( itSub.BCurrentIsDir() && !itSub.BCurrentIsSymlink() )
				continue;
			if ( BIsInOwnSubdirectory( itTop.CurrentFileName(), itSub.CurrentFileName() ) )
				UnlinkCacheFile( itSub.CurrentFileName() );
			else
			{
				// Not one of ours by name: removed where it was found, without touching the index.
				QueueDelete( JoinPath( strTop.Get(), itSub.CurrentFileName() ).Get() );
			}
			++cFiles;
		}
	}
	HTTPClientSpew( 1, 1, "Queued deletion of %d files in HTTP cache\n", cFiles );
	// Waits for the deletes queued above, again for about two seconds at most, so some files may
	// still exist when this returns.
	BWaitForPendingFileIO( k_nClearCacheWaitMS );
}

void CHTTPRequestCache::DeleteCachedResponsesMatchingURL( CHTTPRequestHandle *pHandle )
{
	CQProfScope scope( "CHTTPRequestCache::DeleteCachedResponsesMatchingURL", 0 );
	BInitializeIfNeeded();
	// The file name's first half is the host-and-URL digest: every record of the URL, any parameters.
	const CUtlString strName = CacheFileNameForRequest( *pHandle->m_pClientRequest );
	CUtlString strPrefix;
	strPrefix.SetDirect( strName.Get(), 41 );

	// Names are copied out first, because UnlinkCacheFile removes entries from the map this loop
	// walks.
	CUtlVector< CUtlString > vecMatches;
	for ( int i = m_mapCacheFiles.FirstInOrder(); i != m_mapCacheFiles.InvalidIndex(); i = m_mapCacheFiles.NextInOrder( i ) )
	{
		if ( Q_stristr( m_mapCacheFiles.Key( i ).Get(), strPrefix.Get() ) )
			vecMatches.Append( m_mapCacheFiles.Key( i ) );
	}
	for ( const CUtlString &strMatch : vecMatches )
		UnlinkCacheFile( strMatch.Get() );
}

// Appends to vecNames without clearing it. The order is the eviction order: the first name is the
// next file to go.
void CHTTPRequestCache::GetFileNamesOldestFirst( CUtlVector< CUtlString > &vecNames ) const
{
	for ( int32_t i = m_listCacheFileLRU.Head(); i != m_listCacheFileLRU.InvalidIndex(); i = m_listCacheFileLRU.Next( i ) )
		vecNames.Append( m_listCacheFileLRU[ i ].m_strFilename );
}

void CHTTPRequestCache::Validate( CValidator &validator, const char *pchName )
{
	// Push and Pop must pair up, so no return may be added between them.
	validator.Push( "CHTTPRequestCache", this, pchName );
	ClaimCacheString( validator, m_strCacheDirectory );
	m_mapOutstandingConditionalRequests.Validate( validator, "m_mapOutstandingConditionalRequests" );
	for ( int i = m_mapOutstandingConditionalRequests.FirstInOrder(); i != m_mapOutstandingConditionalRequests.InvalidIndex();
		  i = m_mapOutstandingConditionalRequests.NextInOrder( i ) )
	{
		m_mapOutstandingConditionalRequests.Key( i )->Validate( validator, "m_mapOutstandingConditionalRequests key" );
		const RequestWaitingValidationData_t &data = m_mapOutstandingConditionalRequests[ i ];
		data.m_pCachedResponseData->Validate( validator, "m_pCachedResponseData" );
		data.m_pOriginatingRequestHandle->Validate( validator, "m_pOriginatingRequestHandle" );
	}
	m_listCacheFileLRU.Validate( validator, "m_listCacheFileLRU" );
	for ( int32_t i = m_listCacheFileLRU.Head(); i != m_listCacheFileLRU.InvalidIndex(); i = m_listCacheFileLRU.Next( i ) )
		ClaimCacheString( validator, m_listCacheFileLRU[ i ].m_strFilename );
	m_mapCacheFiles.Validate( validator, "m_mapCacheFiles" );
	for ( int i = m_mapCacheFiles.FirstInOrder(); i != m_mapCacheFiles.InvalidIndex(); i = m_mapCacheFiles.NextInOrder( i ) )
		ClaimCacheString( validator, m_mapCacheFiles.Key( i ) );
	m_FileIOThreadPool.Validate( validator, "m_FileIOThreadPool" );
	// The thread object exists only until RunFrame, BInitializeIfNeeded or the destructor has
	// joined and deleted it.
	if ( m_pInitializationThread )
		validator.ClaimMemory( m_pInitializationThread );
	validator.Pop();
}
