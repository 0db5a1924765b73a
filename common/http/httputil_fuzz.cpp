// Received header bytes, parsed with all of them at once and with one more byte per round: both
// must give the same headers, position and error flag. The same bytes as text also go through the
// value routines that read header values (codings, ranges, redirect targets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/http/httputil.h"
#include "common/http/testsupport/headerblockparse.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	const std::string strBlock( reinterpret_cast< const char * >( pData ), cubData );
	if ( !( ParseHeaderBlockWhole( strBlock ) == ParseHeaderBlockByteAtATime( strBlock ) ) )
		abort();

	const std::string strText( strBlock.c_str() ); // up to the first NUL
	uint64_t ulFirst, ulLast;
	CHTTPUtil::BParseRangeHeader( &ulFirst, &ulLast, strText.c_str() );
	CHTTPUtil::BParseContentRange( &ulFirst, &ulLast, strText.c_str() );
	CHTTPUtil::BIsEncodingAcceptable( strText.c_str(), "gzip" );
	CHTTPUtil::BIsEncodingAcceptable( strText.c_str(), "identity" );
	CHTTPUtil::BuildRedirectURL( "host:8080", "/a/b/c", strText.c_str(), false );
	int iStart, iEnd;
	CHTTPUtil::FindStringUntilCRLFStripLWS( strBlock.data(), 0, ( int )strBlock.size(), &iStart, &iEnd );
	if ( iEnd >= ( int )strBlock.size() || ( iEnd >= 0 && iStart > iEnd + 1 ) )
		abort();
	CHTTPUtil::FindNextNonSpaceOrTabStringSection( strBlock.data(), 0, ( int )strBlock.size(), &iStart, &iEnd );
	if ( iEnd >= ( int )strBlock.size() || ( iEnd >= 0 && iStart > iEnd ) )
		abort();
	return 0;
}
