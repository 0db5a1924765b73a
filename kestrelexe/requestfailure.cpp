// The failure line of a finished request.
#include "kestrelexe/requestfailure.h"

#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"

// Turns a finished handle's flags, status and reason into one log line, where the first match
// wins: success, activity time-out, absolute time-out, then the failure reason, worded by whether
// a status arrived.
CUtlString DescribeRequestFailure( const CHTTPRequestHandle *pHandle )
{
	// A missing response reads as status 0, so it shares the "no answer" path below with a
	// response whose status is 0.
	const int nStatus = pHandle->m_pResponse ? int( pHandle->m_pResponse->GetStatusCode() ) : 0;
	if ( pHandle->m_bSuccessful )
		return CUtlString::FromFormat( "http status %d", nStatus );
	if ( pHandle->m_bTimedOutActivity )
		return CUtlString( "network activity time-out (the host sent nothing for too long)" );
	if ( pHandle->m_bTimedOutAbsolute )
		return CUtlString( "absolute time-out (the whole request took too long)" );
	// A status that arrived says nothing about an answer the client refused afterwards.
	const char *pchReason = pHandle->m_strFailureReason.Get();
	if ( nStatus == 0 )
		return CUtlString( *pchReason ? pchReason : "no answer" );
	return *pchReason ? CUtlString::FromFormat( "answer with status %d refused: %s", nStatus, pchReason )
					  : CUtlString::FromFormat( "answer with status %d refused", nStatus );
}

void ReleaseRequestHandle( CHTTPRequestHandle *&pHandle )
{
	if ( pHandle )
		pHandle->Release();
	// Clearing the caller's own pointer makes a second call do nothing.
	pHandle = nullptr;
}
