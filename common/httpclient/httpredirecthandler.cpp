#include "common/httpclient/httpredirecthandler.h"

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "raro1/keyvalues.h"
#include "zuza0/validator.h"

namespace
{

// The stack grows by four entries at a time: chains are short.
constexpr int k_nRedirectStackGrowSize = 4;

} // namespace

CHTTPDefaultRedirectEnableHandler::CHTTPDefaultRedirectEnableHandler()
	: m_vecRedirectStack( k_nRedirectStackGrowSize ), m_nRedirectCount( 0 ), m_nMaxRedirects( k_nDefaultMaxRedirects )
{
}

CHTTPDefaultRedirectEnableHandler::~CHTTPDefaultRedirectEnableHandler() = default;

void CHTTPDefaultRedirectEnableHandler::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPDefaultRedirectEnableHandler", this, pchName );
	m_vecRedirectStack.Validate( validator, "m_vecRedirectStack" );
	for ( CUtlString &strURL : m_vecRedirectStack )
		if ( strURL.Access() )
			validator.ClaimMemory( strURL.Access() );
	validator.Pop();
}

bool CHTTPDefaultRedirectEnableHandler::BShouldFollowRedirect( CHTTPRequestHandle *pHandle, const char *pchTargetURL, CUtlString &,
	KeyValues * )
{
	const CHTTPClientRequest *pRequest = pHandle->m_pClientRequest;
	const CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	if ( ( int )pResponse->m_eStatusCode >= 400 || pRequest->m_pWebSocketConnectionCallback )
		return false;

	// The handler is shared by the whole chain: its first redirect starts the count and the stack afresh.
	if ( !pHandle->m_pRedirectParentHandle )
	{
		m_vecRedirectStack.RemoveAll();
		m_nRedirectCount = 0;
	}
	else
	{
		++m_nRedirectCount;
	}
	if ( m_nRedirectCount >= m_nMaxRedirects )
		return false;

	// A URL that sets cookies, or a request with side effects, may rightly be asked again: such a
	// chain is no loop.
	const bool bRepeatable = pRequest->m_eRequestMethod == k_EHTTPMethodGET || pRequest->m_eRequestMethod == k_EHTTPMethodHEAD;
	if ( bRepeatable && !pResponse->m_pkvResponseHeaders->FindKey( "Set-Cookie" ) )
	{
		CUtlString strURL;
		pRequest->GetFullURL( strURL );
		m_vecRedirectStack.Append( strURL );
	}
	else
	{
		m_vecRedirectStack.RemoveAll();
	}

	const char *pchTarget = pchTargetURL ? pchTargetURL : "";
	for ( const CUtlString &strURL : m_vecRedirectStack )
	{
		if ( strURL == pchTarget )
			return false;
	}
	return true;
}
