// URL-encoded form text from arbitrary bytes: every pair becomes a parameter whose decoded value is
// no longer than the input and stays terminated after its counted bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/http/httprequest.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	// The bytes sit in a block of their exact size, so a read past them is a sanitizer report.
	const std::vector< char > text( pData, pData + cubData );
	CHTTPRequestParamVector vecParams;
	CHTTPRequest::RetrieveURLEncodedData( text.data(), ( int )text.size(), vecParams );
	for ( const CHTTPRequestParam &param : vecParams )
	{
		if ( param.GetValueLength() > cubData || param.GetValue()[ param.GetValueLength() ] != '\0' )
			abort();
	}
	return 0;
}
