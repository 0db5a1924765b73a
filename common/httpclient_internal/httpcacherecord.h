// One response kept by the on-disk response cache: the file name derived from the request (two SHA-1
// digests, so names never carry URL text) and the binary record the file holds. Writer and reader
// share this file so that they agree byte for byte. Loading, saving and the index are the store's job.
#pragma once

#include <cstdint>

#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CHTTPClientRequest;
class CHTTPClientResponse;
class CSHA1;
class KeyValues;

constexpr int32_t k_nHTTPCacheRecordVersion = 2;

// The value of the first header of that name, compared without case; null when there is none.
const char *CacheHeaderValue( KeyValues *pkvHeaders, const char *pchName );

// Digest A over host and URL, digest B over the GET parameters (both finished).
void ComputeCacheKeyDigests( const CHTTPClientRequest &request, CSHA1 &digestA, CSHA1 &digestB );
// hexA "_" hexB in lower-case hex: 81 characters.
CUtlString CacheFileNameForRequest( const CHTTPClientRequest &request );
// "<dir>/<first two characters of the name>/<name>".
CUtlString CacheFilePath( const char *pchCacheDir, const char *pchFileName );
// Whether a name has the form the cache gives its files: 40 hex digits, "_", 40 hex digits.
bool BIsCacheFileName( const char *pchName );

// The lower-case names a response's Cache-Control lists in quoted no-cache field lists.
void GetNoCacheFieldNames( const char *pchCacheControl, CUtlVector< CUtlString > &vecNames );

// The whole record of a stored response. Hop-by-hop request headers are left out, and so are the
// credentials and cookies of either side ("Authorization", "Proxy-Authorization", "Cookie",
// "Set-Cookie", "Set-Cookie2"): a cache file must not hold secrets in the clear.
void BuildCacheRecord( const CHTTPClientRequest &request, CHTTPClientResponse &response, int64_t nFreshnessLifetime,
	uint32_t rtTimeStored, CUtlBuffer &buf );

enum class ECacheRecordRead
{
	OK,
	NotReadable,  // a method or byte range the cache never answers: nothing was read
	WrongVersion, // the file is to be deleted
	HeadForGet,   // a HEAD record asked for by a GET: a miss, the file stays
	Corrupt,      // short, or a field that cannot be what the writer put: the file is to be deleted
};

// Reads a record for the live request into the cached request and response (the body only for GET).
// The lifetime and store time are set from the moment they have been read.
ECacheRecordRead ReadCacheRecord( CUtlBuffer &buf, const CHTTPClientRequest &liveRequest, CHTTPClientRequest *pCachedRequest,
	CHTTPClientResponse *pCachedResponse, int64_t *pFreshnessLifetime, uint32_t *pTimeStored );
