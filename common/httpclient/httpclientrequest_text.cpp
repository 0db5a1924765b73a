// The text forms of a client request: path and query, the HTTP/1.1 head and the full URL.
#include <cstring>

#include "common/http/httputil.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/logging/logger.h"
#include "raro1/keyvalues.h"
#include "strata/strtools_url.h"

namespace
{

// Source bytes encoded per step: the encoded text of one step fits a stack buffer.
constexpr int k_cchEncodeStep = 1024;

void PutURLEncoded( CUtlBuffer &buf, const char *pch, uint32_t cch )
{
	char szEncoded[ k_cchEncodeStep * 3 + 1 ];
	while ( cch > 0 )
	{
		const int cchStep = cch < ( uint32_t )k_cchEncodeStep ? ( int )cch : k_cchEncodeStep;
		Q_URLEncode( szEncoded, sizeof( szEncoded ), pch, cchStep );
		buf.PutStringWithoutTerminator( szEncoded );
		pch += cchStep;
		cch -= ( uint32_t )cchStep;
	}
}

// Text that goes into the request line: anything at or below a space, and DEL, would end the
// request target early or split the line.
bool BIsWireSafeTarget( const CUtlString &str )
{
	for ( const char *pch = str.Get(); *pch; ++pch )
	{
		const unsigned char uch = ( unsigned char )*pch;
		if ( uch <= ' ' || uch == 0x7F )
			return false;
	}
	return true;
}

} // namespace

void CHTTPClientRequest::AppendURLEncodedParams( CUtlBuffer &buf, const CHTTPRequestParamVector &vecParams, const char *pchFirstSeparator )
{
	for ( int i = 0; i < vecParams.Count(); ++i )
	{
		const CHTTPRequestParam &param = vecParams[ i ];
		buf.PutStringWithoutTerminator( i == 0 ? pchFirstSeparator : "&" );
		PutURLEncoded( buf, param.GetName(), ( uint32_t )strlen( param.GetName() ) );
		buf.PutStringWithoutTerminator( "=" );
		PutURLEncoded( buf, param.GetValue(), param.GetValueLength() );
	}
}

void CHTTPClientRequest::AppendPathAndQueryString( CUtlBuffer &buf ) const
{
	buf.PutStringWithoutTerminator( m_strURL.Get() );
	if ( !m_strRawQueryString.IsEmpty() )
		buf.PutStringWithoutTerminator( m_strRawQueryString.Get() );
	else
		AppendURLEncodedParams( buf, m_vecGetParams, "?" );
}

bool CHTTPClientRequest::WriteHTTP11RequestHeaders( CUtlBuffer &buf )
{
	buf.Clear();
	const char *pchRefused = nullptr;
	if ( !BIsWireSafeTarget( m_strHostname ) )
		pchRefused = "host";
	else if ( !BIsWireSafeTarget( m_strURL ) )
		pchRefused = "path";
	else if ( !BIsWireSafeTarget( m_strRawQueryString ) )
		pchRefused = "query";

	if ( !pchRefused )
	{
		buf.PutStringWithoutTerminator( EHTTPMethod_Name( m_eRequestMethod ) );
		buf.PutStringWithoutTerminator( " " );
		// A proxy is given the absolute form; a tunnelled (TLS) request only its path.
		if ( m_bUsingProxy && !m_bHTTPS )
		{
			buf.PutStringWithoutTerminator( "http://" );
			buf.PutStringWithoutTerminator( m_strHostname.Get() );
		}
		AppendPathAndQueryString( buf );
		buf.PutStringWithoutTerminator( " HTTP/1.1\r\n" );

		for ( KeyValues *pkvHeader = m_pkvRequestHeaders->GetFirstSubKey(); pkvHeader; pkvHeader = pkvHeader->GetNextKey() )
		{
			const char *pchName = pkvHeader->GetName();
			const char *pchValue = pkvHeader->GetString( nullptr );
			if ( !*pchName || !pchValue )
			{
				AssertMsg( false, "Invalid headers pkv in http request object?" );
				continue;
			}
			if ( !CHTTPUtil::BIsValidHeaderField( pchName, pchValue ) )
			{
				pchRefused = "header name or value";
				break;
			}
			buf.PutStringWithoutTerminator( pchName );
			buf.PutStringWithoutTerminator( ": " );
			buf.PutStringWithoutTerminator( pchValue );
			buf.PutStringWithoutTerminator( "\r\n" );
		}
		buf.PutStringWithoutTerminator( "\r\n" );
	}

	if ( pchRefused )
	{
		buf.Clear();
		// The offending text itself stays out of the log: it could forge log lines just as well.
		LogEvent( __FILE__, __LINE__, k_ESpewHTTPClient, SPEW_WARNING, 2, 2, nullptr,
			"Not sending %s request: its %s holds bytes that cannot go on the wire\n", EHTTPMethod_Name( m_eRequestMethod, "?" ),
			pchRefused );
		return false;
	}
	return true;
}

void CHTTPClientRequest::GetFullURL( CUtlString &strURL ) const
{
	const char *pHost = m_strHostname.Get();
	Assert( pHost && *pHost );
	const char *pchPath = m_strURL.Get();
	if ( *pchPath == '/' )
		++pchPath;

	CUtlBuffer buf;
	buf.PutStringWithoutTerminator( m_bHTTPS ? "https://" : "http://" );
	buf.PutStringWithoutTerminator( pHost );
	buf.PutStringWithoutTerminator( "/" );
	buf.PutStringWithoutTerminator( pchPath );
	if ( !m_strRawQueryString.IsEmpty() )
		buf.PutStringWithoutTerminator( m_strRawQueryString.Get() );
	else
		AppendURLEncodedParams( buf, m_vecGetParams, "?" );
	strURL.SetDirect( ( const char * )buf.Base(), ( size_t )buf.TellPut() );
}
