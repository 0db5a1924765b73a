// Cache files read back from disk may be damaged in any way: reading arbitrary bytes as a record must
// stay inside them (the sanitizer sees any read past the block), and a body taken from a good record
// must come from those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient_internal/httpcacherecord.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	const std::vector< uint8_t > bytes( pData, pData + cubData );
	CUtlBuffer buf( bytes.data(), ( int )bytes.size(), CUtlBuffer::READONLY_DATA );
	CHTTPClientRequest live( k_EHTTPMethodGET, "h", "/a", false );
	CHTTPClientRequest cachedRequest( k_EHTTPMethodInvalid, "", "/", false );
	CHTTPClientResponse cachedResponse;
	int64_t nLifetime = 0;
	uint32_t rtStored = 0;
	if ( ReadCacheRecord( buf, live, &cachedRequest, &cachedResponse, &nLifetime, &rtStored ) == ECacheRecordRead::OK &&
		 ( buf.TellGet() > ( int )cubData || ( size_t )cachedResponse.GetBodyBuffer()->TellPut() > cubData ) )
		abort();
	return 0;
}
