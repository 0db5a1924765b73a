// Finalisation of a client request: the POST body, the headers the caller left out, and the
// caller's own user-agent description. Misuse is reported by assertions; the request still goes out.
#include <cstring>

#include "common/cookiecontainer/cookiecontainer.h"
#include "common/http/httpheadernames.h"
#include "common/http/httputil.h"
#include "common/httpclient/httpclientrequest.h"
#include "raro1/keyvalues.h"
#include "strata/random.h"
#include "strata/strtools.h"

namespace
{
// Each line of a multipart part's head is formatted into this much room (longer lines are cut).
constexpr int k_cchMultipartLine = 8192;

// Null when the header is missing or holds no value.
const char *HeaderValueOfSymbol( KeyValues *pkvHeaders, HKeySymbol hName )
{
	KeyValues *pkvHeader = pkvHeaders->FindKey( hName );
	return pkvHeader ? pkvHeader->GetString( nullptr ) : nullptr;
}

void SetHeader( KeyValues *pkvHeaders, HKeySymbol hName, const char *pchValue )
{
	pkvHeaders->FindKey( hName, true )->SetString( pchValue );
}

// A part or file name as it may stand between the quotes of name="..." and filename="...": a quote
// would end the value early and CR or LF would start a header of the caller's choosing, so those three
// are percent-encoded, as browsers encode form-data names. Everything else goes out as given.
CUtlString FormDataQuoted( const char *pchName )
{
	CUtlString strQuoted;
	for ( const char *pch = pchName ? pchName : ""; *pch; ++pch )
	{
		if ( *pch == '"' )
			strQuoted += "%22";
		else if ( *pch == '\r' )
			strQuoted += "%0D";
		else if ( *pch == '\n' )
			strQuoted += "%0A";
		else
			strQuoted += *pch;
	}
	return strQuoted;
}

} // namespace

void CHTTPClientRequest::SetUserAgentInfo( const char *pchInfo )
{
	if ( !pchInfo )
		return;
	CFormatBuffer256 userAgent;
	userAgent.Format( "%s (%s)", k_pchUserAgent, pchInfo );
	SetHeader( m_pkvRequestHeaders, g_symHTTPHeaderUserAgent, userAgent );
}

namespace
{
// The URL's path without its query: the path cookies are matched against.
CUtlString CookiePath( const CUtlString &strURL )
{
	CUtlString strPath;
	const char *pchURL = strURL.Get();
	strPath.SetDirect( pchURL, strcspn( pchURL, "?#" ) );
	return strPath;
}
} // namespace

void CHTTPClientRequest::OnSetCookieReceived( const char *pchSetCookieValue )
{
	if ( m_pCookieContainer && m_pCookieContainer->BEnabled() )
		m_pCookieContainer->SetCookieFromHeader( m_strHostname.Get(), CookiePath( m_strURL ).Get(), pchSetCookieValue, m_bHTTPS );
}

void CHTTPClientRequest::FinalizeRequest()
{
	KeyValues *pkvHeaders = m_pkvRequestHeaders;
	// Computed anew on every run: the jar may have changed since the last one.
	if ( m_pCookieContainer )
		pkvHeaders->FindKey( "Cookie", true )
			->SetString( m_pCookieContainer->BuildCookieHeader( m_strHostname.Get(), CookiePath( m_strURL ).Get(), m_bHTTPS, true ).Get() );
	BuildPostBody();

	const char *pchHost = HeaderValueOfSymbol( pkvHeaders, g_symHTTPHeaderHost );
	if ( !pchHost || !*pchHost )
		SetHeader( pkvHeaders, g_symHTTPHeaderHost, m_strHostname.Get() );

	if ( !m_bOmitDefaultHeaders )
	{
		if ( !HeaderValueOfSymbol( pkvHeaders, g_symHTTPHeaderAccept ) )
			SetHeader( pkvHeaders, g_symHTTPHeaderAccept, "text/html,*/*;q=0.9" );
		// A body handed to the caller piece by piece cannot be inflated on the way.
		if ( !HeaderValueOfSymbol( pkvHeaders, g_symHTTPHeaderAcceptEncoding ) )
			SetHeader( pkvHeaders, g_symHTTPHeaderAcceptEncoding,
				!m_pHTTPStreamingResponseHandler || m_bKeepContentEncoding ? "gzip,identity,*;q=0" : "identity,*;q=0" );
		if ( !HeaderValueOfSymbol( pkvHeaders, g_symHTTPHeaderAcceptCharset ) )
			SetHeader( pkvHeaders, g_symHTTPHeaderAcceptCharset, "ISO-8859-1,utf-8,*;q=0.7" );
	}

	// HTTP/1.1 connections persist unless told otherwise, so an absent header stays absent; a proxy
	// is left whatever the caller asked of it.
	if ( m_pWebSocketConnectionCallback )
		SetHeader( pkvHeaders, g_symHTTPHeaderConnection, "upgrade" );
	else if ( !m_bUsingProxy && HeaderValueOfSymbol( pkvHeaders, g_symHTTPHeaderConnection ) )
		SetHeader( pkvHeaders, g_symHTTPHeaderConnection, "keep-alive" );

	const char *pchRange = HeaderValueOfSymbol( pkvHeaders, g_symHTTPHeaderRange );
	if ( pchRange )
	{
		if ( !CHTTPUtil::BParseRangeHeader( &m_ulRangeStart, &m_ulRangeEnd, pchRange ) )
		{
			AssertMsg( false, "Failed to parse provided range request header" );
			m_ulRangeStart = 0;
			m_ulRangeEnd = 0;
		}
	}
	else if ( m_ulRangeStart || m_ulRangeEnd )
	{
		AssertMsg( m_ulRangeEnd >= m_ulRangeStart, "Range request upper bound is less than lower bound" );
		CFormatBuffer256 range;
		range.Format( "bytes=%llu-%llu", ( unsigned long long )m_ulRangeStart, ( unsigned long long )m_ulRangeEnd );
		SetHeader( pkvHeaders, g_symHTTPHeaderRange, range );
	}

	if ( !m_bOmitDefaultHeaders && !HeaderValueOfSymbol( pkvHeaders, g_symHTTPHeaderUserAgent ) )
		SetHeader( pkvHeaders, g_symHTTPHeaderUserAgent, k_pchUserAgent );

	uint32_t nContentLength;
	if ( m_pBodyProvider )
	{
		Assert( m_bufBody.TellPut() == 0 );
		nContentLength = m_pBodyProvider->GetBodyLength();
		Assert( nContentLength != 0 );
	}
	else
	{
		nContentLength = ( uint32_t )m_bufBody.TellPut();
	}
	if ( nContentLength )
	{
		Assert( nContentLength == 0 || CHTTPUtil::BMethodAllowsRequestBody( m_eRequestMethod ) );
		CFormatBuffer256 length;
		length.Format( "%u", nContentLength );
		SetHeader( pkvHeaders, g_symHTTPHeaderContentLength, length );
	}
}

void CHTTPClientRequest::BuildPostBody()
{
	const int cParams = m_vecPostParams.Count();
	if ( m_cPostParamsInBody != 0 && m_cPostParamsInBody != cParams )
		AssertMsg( false, "Parameters were changed after calculating the POST body" );

	if ( m_bufBody.TellPut() != 0 )
	{
		if ( m_cPostParamsInBody != cParams )
			AssertMsg( false, "You can't set a body manually AND set POST params" );
	}
	else if ( m_eRequestMethod == k_EHTTPMethodPOST && cParams >= 1 )
	{
		m_bufBody.Clear();
		const uint32_t unBoundaryHigh = RandomUint32();
		const uint32_t unBoundaryLow = RandomUint32();
		if ( !m_bMultipartPost )
		{
			AppendURLEncodedParams( m_bufBody, m_vecPostParams, "" );
			SetHeader( m_pkvRequestHeaders, g_symHTTPHeaderContentType, "application/x-www-form-urlencoded" );
		}
		else
		{
			CFormatBuffer256 boundary;
			boundary.Format( "------------------------%08x%08x", unBoundaryHigh, unBoundaryLow );
			CFormatBuffer256 contentType;
			contentType.Format( "multipart/form-data; boundary=%s", boundary.Get() );
			SetHeader( m_pkvRequestHeaders, g_symHTTPHeaderContentType, contentType );

			CFormatBufferN< k_cchMultipartLine > line;
			for ( int i = 0; i < cParams; ++i )
			{
				const CHTTPRequestParam &param = m_vecPostParams[ i ];
				line.Format( i == 0 ? "--%s\r\n" : "\r\n--%s\r\n", boundary.Get() );
				m_bufBody.PutStringWithoutTerminator( line );
				const CUtlString strName = FormDataQuoted( param.GetName() );
				if ( param.m_strFileName.IsEmpty() )
					line.Format( "Content-Disposition: form-data; name=\"%s\"\r\n", strName.Get() );
				else
					line.Format( "Content-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n", strName.Get(),
						FormDataQuoted( param.GetFileName() ).Get() );
				m_bufBody.PutStringWithoutTerminator( line );
				if ( !param.m_strContentType.IsEmpty() )
				{
					line.Format( "Content-Type: %s\r\n", param.GetContentType() );
					m_bufBody.PutStringWithoutTerminator( line );
				}
				m_bufBody.PutStringWithoutTerminator( "\r\n" );
				m_bufBody.Put( param.GetValue(), ( int )param.GetValueLength() );
			}
			line.Format( "\r\n--%s--\r\n", boundary.Get() );
			m_bufBody.PutStringWithoutTerminator( line );
		}
	}
	m_cPostParamsInBody = cParams;
}
