// The response cache's way with a request: the file work items, reading and writing records, and what
// happens to a handle once its record was read (served, revalidated, 504, or sent to the network) or
// once its response arrived (stored, or the URL's records removed).
#include <cstring>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpcachepolicy.h"
#include "common/httpclient_internal/httpcacherecord.h"
#include "common/httpclient_internal/httprequestcache.h"
#include "common/httpclient_internal/httprequestcache_workitems.h"
#include "raro1/fileio_path.h"
#include "raro1/fileio_save.h"
#include "raro1/filereader.h"
#include "raro1/keyvalues.h"
#include "rtime.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
constexpr uint32_t k_nCacheFileMode = 0600;
constexpr uint32_t k_nSessionDirectoryMode = 0700;
constexpr int k_cubRecordBuffer = 8192;

// Gives the handle's own response the status, headers and body of another: the handle's response is
// shared along its redirect chain, so it is filled rather than replaced.
void CopyResponseInto( CHTTPClientResponse &dst, CHTTPClientResponse &src )
{
	// SetHeaderValue is called only for the names src carries, so a header that dst already has
	// under another name is not removed. The body is different: it is cleared first and ends up
	// exactly as long as the source's.
	dst.SetStatusCode( src.GetStatusCode() );
	for ( KeyValues *pkv = src.m_pkvResponseHeaders->GetFirstSubKey(); pkv; pkv = pkv->GetNextKey() )
		dst.SetHeaderValue( pkv->GetName(), pkv->GetString() );
	CUtlBuffer &bufDst = *dst.GetBodyBuffer();
	CUtlBuffer &bufSrc = *src.GetBodyBuffer();
	bufDst.Clear();
	bufDst.Put( bufSrc.Base(), bufSrc.TellPut() );
	dst.m_bServedFromCache = src.m_bServedFromCache;
	dst.m_bHTTP11Response = src.m_bHTTP11Response;
	dst.m_bSentOverHTTP2 = src.m_bSentOverHTTP2;
}

// The pointer belongs to the request's own string, so it is good only while the handle, and
// through it the request, is kept alive.
const char *RequestURL( CHTTPRequestHandle *pHandle )
{
	return pHandle->m_pClientRequest->m_strURL.Get();
}
} // namespace

// ---------------------------------------------------------------------------------------------

CWorkItemThreadedGetCachedResponse::CWorkItemThreadedGetCachedResponse( CHTTPRequestHandle *pHandle, CHTTPRequestCache *pCache )
	: m_pRequestHandle( pHandle ),
	  m_pHTTPRequestCache( pCache ),
	  m_cachedRequest( new CHTTPClientRequest( ( EHTTPMethod )0, "", "", false ) ),
	  m_cachedResponse( new CHTTPClientResponse() )
{
	// Pairs with the Release in the destructor. The file thread reads the handle's request, so the
	// handle must outlive whatever its caller does with it meanwhile.
	m_pRequestHandle->AddRef();
}

// Gives up the item's own references only. A revalidation started from this item has taken its own
// reference on the cached response, which then lives on.
CWorkItemThreadedGetCachedResponse::~CWorkItemThreadedGetCachedResponse()
{
	m_pRequestHandle->Release();
	m_cachedRequest->Release();
	m_cachedResponse->Release();
}

// Runs on the file thread, so it writes nothing but the item's fields; the index is left for the
// dispatch on the main thread. A miss is a normal result, told by m_bFoundCachedData and not by
// the return value.
bool CWorkItemThreadedGetCachedResponse::ThreadProcess( CWorkThread * )
{
	m_bFoundCachedData = m_pHTTPRequestCache->BReadCachedResponseFromDisk( m_pRequestHandle, m_cachedRequest, m_cachedResponse,
		&m_nFreshnessLifetime, &m_rtTimeStored, &m_strFilenameToUpdateLRUFor, &m_strFilenameToUnlink );
	return true;
}

bool CWorkItemThreadedGetCachedResponse::DispatchCompletedWorkItem( CJobMgr * )
{
	m_pHTTPRequestCache->OnCachedResponseRead( this );
	return true;
}

void CWorkItemThreadedGetCachedResponse::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CWorkItemThreadedGetCachedResponse", this, pchName );
	m_pRequestHandle->Validate( validator, "m_pRequestHandle" );
	m_cachedRequest->Validate( validator, "m_cachedRequest" );
	m_cachedResponse->Validate( validator, "m_cachedResponse" );
	if ( !m_strFilenameToUpdateLRUFor.IsEmpty() )
		validator.ClaimMemory( m_strFilenameToUpdateLRUFor.Get() );
	if ( !m_strFilenameToUnlink.IsEmpty() )
		validator.ClaimMemory( m_strFilenameToUnlink.Get() );
	validator.Pop();
}

// Takes ownership of pBuffer. The bytes counted here are taken off again in the destructor from
// the same TellPut, so the buffer must not grow or shrink in between: a record of 5000 bytes adds
// 5000 and later removes 5000. The counter is not atomic, so both ends belong on the main thread.
CWorkItemThreadedWriteResponseToDisk::CWorkItemThreadedWriteResponseToDisk( const char *pchFullPath, const char *pchFilename, CUtlBuffer *pBuffer,
	CHTTPRequestCache *pCache )
	: m_strFullPath( pchFullPath ), m_strFilename( pchFilename ), m_pBuffer( pBuffer ), m_pHTTPRequestCache( pCache )
{
	g_cubHTTPCacheWritesPending += ( uint32_t )m_pBuffer->TellPut();
}

CWorkItemThreadedWriteResponseToDisk::~CWorkItemThreadedWriteResponseToDisk()
{
	g_cubHTTPCacheWritesPending -= ( uint32_t )m_pBuffer->TellPut();
	delete m_pBuffer;
}

bool CWorkItemThreadedWriteResponseToDisk::ThreadProcess( CWorkThread * )
{
	// A subdirectory removed since the scan comes back as private as the scan made it.
	CUtlString strDirectory;
	// Cuts the file name and the separator before it off the full path. With the path "/c/ab/abcd"
	// and the name "abcd" that is 10 - 4 - 1 = 5 characters, "/c/ab".
	strDirectory.SetDirect( m_strFullPath.Get(), m_strFullPath.Length() - m_strFilename.Length() - 1 );
	CreateDirRecursiveWithMode( strDirectory.Get(), k_nSessionDirectoryMode );
	if ( BSaveBufferToFile( *m_pBuffer, m_strFullPath.Get(), 0, k_nCacheFileMode ) )
		m_bWriteSucceeded = true;
	else
		AssertMsg( false, "Failed writing http cache file to disk" );
	return true;
}

// The index learns of a file only after it is on disk, so a failed write leaves no entry behind.
// FinishFileWork comes last because it gives up the creation reference, after which the item may
// be gone.
bool CWorkItemThreadedWriteResponseToDisk::DispatchCompletedWorkItem( CJobMgr * )
{
	if ( m_bWriteSucceeded )
		m_pHTTPRequestCache->IndexWrittenFile( m_strFilename.Get(), ( uint32_t )m_pBuffer->TellPut() );
	m_pHTTPRequestCache->FinishFileWork( this );
	return true;
}

bool CWorkItemThreadedDeleteCacheFile::DispatchCompletedWorkItem( CJobMgr * )
{
	m_pHTTPRequestCache->FinishFileWork( this );
	return true;
}

// A failed delete only asserts; the item still completes, so its dispatch can finish it like any
// other.
bool CWorkItemThreadedDeleteCacheFile::ThreadProcess( CWorkThread * )
{
	if ( !BDeleteFile( m_strFullPath.Get() ) )
		AssertMsg( false, "HTTP Cache file delete failed" );
	return true;
}

// ---------------------------------------------------------------------------------------------

bool CHTTPRequestCache::BShouldCheckCache( CHTTPRequestHandle *pHandle ) const
{
	// The :: is needed: inside the class the bare name means this method, which hides the policy
	// function of the same name.
	return ::BShouldCheckCache( *pHandle->m_pClientRequest, pHandle->m_bBypassCache, m_bAllowHTTPSCaching );
}

// Runs on the file thread and therefore does not touch the index. It names the file in the two
// output strings, and OnCachedResponseRead acts on them on the main thread.
bool CHTTPRequestCache::BReadCachedResponseFromDisk( CHTTPRequestHandle *pHandle, CHTTPClientRequest *pCachedRequest,
	CHTTPClientResponse *pCachedResponse, int64_t *pFreshnessLifetime, uint32_t *pTimeStored, CUtlString *pstrUpdateLRU,
	CUtlString *pstrUnlink ) const
{
	CQProfScope scope( "CHTTPRequestCache::BReadCachedResponseFromDisk", 0 );
	const CHTTPClientRequest &request = *pHandle->m_pClientRequest;
	// Either end of a range being set is enough to refuse. Both output strings stay untouched
	// here, so the index does not change and the look-up counts as a miss.
	if ( ( request.m_eRequestMethod != k_EHTTPMethodGET && request.m_eRequestMethod != k_EHTTPMethodHEAD ) || request.m_ulRangeStart ||
		 request.m_ulRangeEnd )
		return false;

	// QueueWriteResponseToDisk builds name and path with the same two functions; they must stay in
	// step or written records would not be found again.
	const CUtlString strName = CacheFileNameForRequest( request );
	const CUtlString strPath = CacheFilePath( m_strCacheDirectory.Get(), strName.Get() );
	CUtlString strURL;
	request.GetFullURL( strURL );
	CUtlBuffer buf;
	if ( !BLoadFileIntoBuffer( strPath.Get(), buf, false, 0 ) )
	{
		HTTPClientSpew( 4, 4, "Cache miss for %s - file '%s' not found\n", strURL.Get(), strPath.Get() );
		return false;
	}
	// The next start's scan sees a record that was used as recently used.
	BSetFileTime( strPath.Get(), CRTime::RTime32TimeCur() );

	switch ( ReadCacheRecord( buf, request, pCachedRequest, pCachedResponse, pFreshnessLifetime, pTimeStored ) )
	{
	case ECacheRecordRead::OK:
		*pstrUpdateLRU = strName;
		return true;
	// Neither output string is set, so the file stays on disk and its place in the index does not
	// move.
	case ECacheRecordRead::NotReadable:
		return false;
	case ECacheRecordRead::WrongVersion:
		*pstrUnlink = strName;
		HTTPClientSpew( 4, 4, "Cache miss for %s - file '%s' has wrong version\n", strURL.Get(), strPath.Get() );
		return false;
	// GET and HEAD share a file name, so a GET can meet a record without a body. The record is
	// still good for another HEAD, so it is marked as used and not deleted.
	case ECacheRecordRead::HeadForGet:
		*pstrUpdateLRU = strName;
		HTTPClientSpew( 4, 4, "Cache miss for %s - cached data is for head, this is a get\n", strURL.Get() );
		return false;
	// Leaves the switch for the lines below, which set both names; OnCachedResponseRead looks at
	// the unlink name first, so the file is deleted.
	case ECacheRecordRead::Corrupt:
		break;
	}
	*pstrUpdateLRU = strName;
	*pstrUnlink = strName;
	HTTPClientSpew( 4, 4, "Cache miss for %s - file '%s' corrupt\n", strURL.Get(), strPath.Get() );
	return false;
}

void CHTTPRequestCache::OnCachedResponseRead( CWorkItemThreadedGetCachedResponse *pItem )
{
	// An item no longer in the list has had its creation reference dealt with elsewhere; the flag
	// keeps it from being released a second time below.
	const bool bOurs = m_vecOutstandingReads.FindAndFastRemove( pItem );
	// The delete is asked for before the handle is processed. Processing may send the request to
	// the network, and the record stored from that answer can have the same file name, so its
	// write must come after the delete.
	if ( !pItem->m_strFilenameToUnlink.IsEmpty() )
		UnlinkCacheFile( pItem->m_strFilenameToUnlink.Get() );
	else if ( !pItem->m_strFilenameToUpdateLRUFor.IsEmpty() )
	{
		const int iMap = m_mapCacheFiles.Find( pItem->m_strFilenameToUpdateLRUFor );
		// The entry can have gone between the read and its dispatch, for example by eviction; then
		// there is nothing to move.
		if ( iMap != m_mapCacheFiles.InvalidIndex() )
			TouchIndexedFile( iMap );
	}
	// Must come before the Release: the item holds the references on the handle and the cached
	// response that are used in there.
	ProcessCachedResponse( pItem );
	if ( bOurs )
		pItem->Release();
}

void CHTTPRequestCache::SendToNetwork( CHTTPRequestHandle *pHandle )
{
	m_pHTTPClient->QueueThreadedWorkItem( pHandle );
}

// A 504 made here counts as a successful request, so the caller has to look at the status code.
// Response and flag are filled in before the dispatch, which tells the caller.
void CHTTPRequestCache::SendGatewayTimeoutResponse( CHTTPRequestHandle *pHandle )
{
	SetGatewayTimeoutResponse( *pHandle->m_pResponse );
	pHandle->m_bSuccessful = true;
	pHandle->DispatchRequest();
}

// The checks run in a fixed order: no record, record usable as it is, network forbidden, record
// without validators, and last the revalidation. Each outcome either dispatches the handle or
// passes it on, and returns, so it is answered once.
void CHTTPRequestCache::ProcessCachedResponse( CWorkItemThreadedGetCachedResponse *pItem )
{
	CHTTPRequestHandle *pHandle = pItem->m_pRequestHandle;
	const char *pchURL = RequestURL( pHandle );
	const char *pchRequestCC = CacheHeaderValue( pHandle->m_pClientRequest->m_pkvRequestHeaders, "Cache-Control" );
	if ( !pchRequestCC )
		pchRequestCC = "";
	const bool bOnlyIfCached = BHasCacheDirective( pchRequestCC, "only-if-cached" );

	if ( !pItem->m_bFoundCachedData )
	{
		if ( bOnlyIfCached )
		{
			HTTPClientSpew( 3, 3, "Request %s gets 504 response from cache since only-if-cached is set and no data is available\n", pchURL );
			SendGatewayTimeoutResponse( pHandle );
		}
		else
			SendToNetwork( pHandle );
		return;
	}

	HTTPClientSpew( 4, 5, "Cached data found and deserialized for %s\n", pchURL );
	CHTTPClientResponse *pCached = pItem->m_cachedResponse;
	const char *pchResponseCC = CacheHeaderValue( pCached->m_pkvResponseHeaders, "Cache-Control" );
	// Seconds since the record was built: stored at 1000 and read at 1600 gives 600, to be weighed
	// against the stored freshness lifetime.
	const uint32_t unAge = CRTime::RTime32TimeCur() - pItem->m_rtTimeStored;
	const bool bValidate =
		BCachedResponseNeedsValidation( pchURL, pchRequestCC, pchResponseCC ? pchResponseCC : "", pItem->m_nFreshnessLifetime, unAge );
	// Set before the paths part, so an answer given at once and one given after a 304 both start
	// from it.
	SetCachedResponseAge( *pCached, unAge );

	if ( !bValidate )
	{
		// A record past its lifetime can still get here when the Cache-Control directives let it
		// be used without asking the server.
		AddStaleWarningIfStale( *pCached, pItem->m_nFreshnessLifetime, unAge );
		++m_cServedWithoutValidation;
		CopyResponseInto( *pHandle->m_pResponse, *pCached );
		// Without this the answer just read from disk would be offered for storing and written
		// back as if it were new.
		pHandle->m_bDontStoreInCache = true;
		pHandle->m_bSuccessful = true;
		pHandle->DispatchRequest();
		// pchURL is still good after the dispatch because the item keeps its reference on the
		// handle.
		HTTPClientSpew( 4, 5, "Request %s fulfilled from cache unconditionally (no validation needed)\n", pchURL );
		return;
	}
	if ( bOnlyIfCached )
	{
		HTTPClientSpew( 4, 5, "Request %s gets 504 response from cache since only-if-cached is set and non-stale data is unavailable\n", pchURL );
		SendGatewayTimeoutResponse( pHandle );
		return;
	}
	// A conditional request needs at least one of these two headers to name the version held.
	// Without them the stale record can't be confirmed, so it is dropped and the request goes out
	// in full.
	if ( !CacheHeaderValue( pCached->m_pkvResponseHeaders, "ETag" ) && !CacheHeaderValue( pCached->m_pkvResponseHeaders, "Last-Modified" ) )
	{
		HTTPClientSpew( 4, 5, "Cached data was found for %s, but is unusable (expired and unverifiable)\n", pchURL );
		UnlinkCacheFileForRequest( pHandle );
		SendToNetwork( pHandle );
		return;
	}
	StartRevalidation( pHandle, pCached );
}

// The handle's own request gets the conditional headers and is sent through a second handle, while
// the first waits in the map. OnConditionalRequestCompleted brings the two together again.
void CHTTPRequestCache::StartRevalidation( CHTTPRequestHandle *pHandle, CHTTPClientResponse *pCachedResponse )
{
	CHTTPClientRequest *pRequest = pHandle->m_pClientRequest;
	if ( const char *pchETag = CacheHeaderValue( pCachedResponse->m_pkvResponseHeaders, "ETag" ) )
		pRequest->m_pkvRequestHeaders->FindKey( "If-None-Match", true )->SetString( pchETag );
	if ( const char *pchLastModified = CacheHeaderValue( pCachedResponse->m_pkvResponseHeaders, "Last-Modified" ) )
		pRequest->m_pkvRequestHeaders->FindKey( "If-Modified-Since", true )->SetString( pchLastModified );
	HTTPClientSpew( 4, 5, "Request %s requires validation (ie, conditional GET request)\n", RequestURL( pHandle ) );

	// The second argument bypasses the cache; otherwise the look-up would find the same stale
	// record and start another revalidation.
	CHTTPRequestHandle *pCondHandle = m_pHTTPClient->SendRequest( pRequest, true );
	// The answer is stored, if at all, through the originating handle, so a bare 304 does not
	// become a record.
	pCondHandle->m_bDontStoreInCache = true;
	pCondHandle->m_pCacheRevalidation = this;
	pCondHandle->m_bCacheRevalidationRequest = true;
	// The read item releases the cached response and the handle soon after this returns, so the
	// map entry needs references of its own. OnConditionalRequestCompleted releases both.
	pCachedResponse->AddRef();
	pHandle->AddRef();
	// The handle's creation reference is the map's.
	m_mapOutstandingConditionalRequests.InsertOrReplace( pCondHandle, RequestWaitingValidationData_t{ pCachedResponse, pHandle } );
	// A request that ended inside SendRequest did so before the map knew it, so its completion is
	// run here; otherwise the originating handle would wait on.
	if ( pCondHandle->BFinished() )
		OnConditionalRequestCompleted( pCondHandle );
}

void CHTTPRequestCache::OnConditionalRequestCompleted( CHTTPRequestHandle *pCondHandle )
{
	const int i = m_mapOutstandingConditionalRequests.Find( pCondHandle );
	if ( i == m_mapOutstandingConditionalRequests.InvalidIndex() )
	{
		AssertMsg( false, "Got completed conditional request dispatched to client cache, but no data for it in our map?" );
		return;
	}
	// Copied out because RemoveAt ends the entry. It is removed before any handle is dispatched,
	// so a second call for the same handle stops at the assert above.
	const RequestWaitingValidationData_t data = m_mapOutstandingConditionalRequests[ i ];
	m_mapOutstandingConditionalRequests.RemoveAt( i );
	pCondHandle->m_pCacheRevalidation = nullptr;
	CHTTPRequestHandle *pOrigin = data.m_pOriginatingRequestHandle;
	CHTTPClientResponse *pCached = data.m_pCachedResponseData;

	// Only a successful 304 confirms the record. Everything else, a failed request or an error
	// status included, takes the other branch and is passed to the caller as it came.
	if ( pCondHandle->m_bSuccessful && ( int )pCondHandle->m_pResponse->GetStatusCode() == 304 )
	{
		// Headers of the 304, such as a newer Date, go over the stored ones, while status and body
		// stay those of the record: the caller sees the stored 200, not 304. The originating
		// handle is not barred from storing, so the merged record can be written again when it is
		// dispatched.
		for ( KeyValues *pkv = pCondHandle->m_pResponse->m_pkvResponseHeaders->GetFirstSubKey(); pkv; pkv = pkv->GetNextKey() )
			pCached->SetHeaderValue( pkv->GetName(), pkv->GetString() );
		++m_cServedWithValidation;
		HTTPClientSpew( 4, 5, "Request for %s, required conditional validation, but is using cached data.\n", RequestURL( pOrigin ) );
		CopyResponseInto( *pOrigin->m_pResponse, *pCached );
		pOrigin->m_bSuccessful = true;
		pOrigin->DispatchRequest();
	}
	else
	{
		++m_cValidationsFailed;
		HTTPClientSpew( 4, 5, "Request for %s, required conditional validation and found new data.\n", RequestURL( pOrigin ) );
		CopyResponseInto( *pOrigin->m_pResponse, *pCondHandle->m_pResponse );
		pOrigin->m_bSuccessful = pCondHandle->m_bSuccessful;
		// Before the dispatch, which may store the new response under the same file name; the
		// other way round the delete would remove the new record.
		UnlinkCacheFileForRequest( pOrigin );
		pOrigin->DispatchRequest();
	}
	// The first two references were taken in StartRevalidation; the third is the one SendRequest
	// returned.
	pCached->Release();
	pOrigin->Release();
	pCondHandle->Release();
}

// Blocks until the scan has finished, so what the caller then removes or writes meets a complete
// index. The result and pbInvalidate are separate answers: a response may not be storable and
// still call for removal.
bool CHTTPRequestCache::BIsResponseCacheable( CHTTPRequestHandle *pHandle, bool *pbInvalidate )
{
	CQProfScope scope( "CHTTPRequestCache::BIsResponseCacheable", 0 );
	BInitializeIfNeeded();
	return ::BIsResponseCacheable( *pHandle->m_pClientRequest, *pHandle->m_pResponse, pHandle->m_bSuccessful, m_bAllowHTTPSCaching, pbInvalidate );
}

bool CHTTPRequestCache::BStoreRequestResponseToCache( CHTTPRequestHandle *pHandle )
{
	CQProfScope scope( "CHTTPRequestCache::BStoreRequestResponseToCache", 0 );
	bool bInvalidate = false;
	const bool bCacheable = BIsResponseCacheable( pHandle, &bInvalidate );
	if ( bCacheable || bInvalidate )
		BInitializeIfNeeded();
	// Removal goes ahead of the write, so it can't take a record queued below. It does not affect
	// the return value: a request that only invalidates returns false.
	if ( bInvalidate )
	{
		HTTPClientSpew( 4, 5, "Cached data for %s must now be invalidated due to PUT, POST, or DELETE\n", RequestURL( pHandle ) );
		DeleteCachedResponsesMatchingURL( pHandle );
	}
	if ( bCacheable )
	{
		HTTPClientSpew( 4, 5, "Response for %s can be cached? Yes.\n", RequestURL( pHandle ) );
		QueueWriteResponseToDisk( pHandle );
		return true;
	}
	HTTPClientSpew( 4, 5, "Response for %s can be cached? No.\n", RequestURL( pHandle ) );
	return false;
}

void CHTTPRequestCache::QueueWriteResponseToDisk( CHTTPRequestHandle *pHandle )
{
	CHTTPClientRequest &request = *pHandle->m_pClientRequest;
	AssertMsg( request.m_vecPostParams.Count() == 0 && request.m_bufBody.TellPut() == 0,
		"pRequestHandle->AccessClientRequest()->GetPOSTParamCount() == 0 && pRequestHandle->AccessClientRequest()->GetBodyBuffer()->TellPut() == 0" );
	// Counts writes queued, not writes that succeeded; one that fails later on the file thread
	// stays in the figure.
	++m_cTotalWritten;
	const CUtlString strName = CacheFileNameForRequest( request );
	const CUtlString strPath = CacheFilePath( m_strCacheDirectory.Get(), strName.Get() );
	CUtlBuffer *pBuffer = new CUtlBuffer( k_cubRecordBuffer, k_cubRecordBuffer );
	// One clock reading serves both the lifetime and the record's stored time, so the age worked
	// out on a later read starts from the moment the lifetime was computed for.
	const uint32_t rtNow = CRTime::RTime32TimeCur();
	const int64_t nLifetime = ComputeFreshnessLifetime( *pHandle->m_pResponse, rtNow );
	HTTPClientSpew( 4, 5, "Computed freshness lifetime for %s is %lld\n", request.m_strURL.Get(), ( long long )nLifetime );
	// The whole record is built here on the main thread, so the file thread needs neither the
	// handle nor its response, and the handle can go away before the write happens.
	BuildCacheRecord( request, *pHandle->m_pResponse, nLifetime, rtNow, *pBuffer );

	// The item owns pBuffer from here on, and creating it already adds the record to the pending
	// bytes that BIsTooBusy and waiting look-ups depend on.
	QueueFileWork( new CWorkItemThreadedWriteResponseToDisk( strPath.Get(), strName.Get(), pBuffer, this ) );
}
