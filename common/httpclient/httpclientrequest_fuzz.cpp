// A client request from arbitrary bytes: the text before the first NUL is the absolute URL, the rest
// a header value. A request head that is written has exactly one header section: every CR is followed
// by LF, every LF follows a CR, nothing else is a control byte in the request line, and the blank line
// comes last.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/httpclient/httpclientrequest.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/quietfuzz.h"

extern "C" int LLVMFuzzerInitialize( int *, char ***pppszArgv )
{
	QuietFuzzRun( ( *pppszArgv )[ 0 ] );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	const std::string strInput( ( const char * )pData, cubData );
	const size_t iSplit = strInput.find( '\0' );
	const std::string strURL = strInput.substr( 0, iSplit );
	const std::string strValue = iSplit == std::string::npos ? std::string() : strInput.substr( iSplit + 1 );

	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, strURL.c_str() );
	pRequest->m_pkvRequestHeaders->FindKey( "X-Fuzz", true )->SetString( strValue.c_str() );
	pRequest->SetGETParamRaw( "v", strValue.data(), ( uint32_t )strValue.size() );
	pRequest->m_bUsingProxy = ( cubData & 1 ) != 0;
	pRequest->FinalizeRequest();

	CUtlString strFullURL;
	pRequest->GetFullURL( strFullURL );
	CUtlBuffer buf;
	const bool bWritten = pRequest->WriteHTTP11RequestHeaders( buf );
	const std::string strHead( ( const char * )buf.Base(), ( size_t )buf.TellPut() );
	pRequest->Release();

	if ( !bWritten )
	{
		if ( !strHead.empty() )
			abort();
		return 0;
	}
	const size_t iBlank = strHead.find( "\r\n\r\n" );
	if ( iBlank == std::string::npos || iBlank + 4 != strHead.size() )
		abort();
	for ( size_t i = 0; i < strHead.size(); ++i )
	{
		if ( strHead[ i ] == '\r' && ( i + 1 == strHead.size() || strHead[ i + 1 ] != '\n' ) )
			abort();
		if ( strHead[ i ] == '\n' && ( i == 0 || strHead[ i - 1 ] != '\r' ) )
			abort();
	}
	const std::string strRequestLine = strHead.substr( 0, strHead.find( "\r\n" ) );
	int cSpaces = 0;
	for ( const char ch : strRequestLine )
	{
		if ( ( unsigned char )ch < ' ' || ch == 0x7F )
			abort();
		cSpaces += ch == ' ';
	}
	if ( cSpaces != 2 )
		abort();
	return 0;
}
