// The captive-portal simulation: answers a plain-http request the way a portal that hijacks the
// network would, so that the client's handling of such answers can be exercised without one.
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "strata/strtools.h"

#include <cstring>

namespace
{
// The simulated portal. Its host resolves everywhere, so a followed redirect reaches the page; no
// byte is ever sent to it, since the simulation answers before anything connects.
constexpr const char *k_pchCaptivePortalURL = "http://localhost/kestrel-captive-portal/";
constexpr const char *k_pchCaptivePortalPage = "<html><body>Fake captive portal</body></html>";

} // namespace

bool CHTTPRequestHandle::SimulateCaptivePortal( ENetFakeLocalSystemState eState )
{
	CUtlString strURL;
	m_pClientRequest->GetFullURL( strURL );
	if ( !strURL.BStartsWithCaseless( "http:" ) )
	{
		HTTPClientSpew( 1, 1, "Captive portal simulation: blocking '%s'\n", strURL.Get() );
		return false;
	}

	m_pResponse->SetHeaderValue( "Cache-Control", "no-cache" );
	if ( eState == k_ENetFakeLocalSystemState_CaptivePortal_Redirected && Q_strnicmp( strURL.Get(), k_pchCaptivePortalURL, 0x7fffffff ) != 0 )
	{
		HTTPClientSpew( 1, 1, "Captive portal simulation: Generating redirect '%s' -> '%s'\n", strURL.Get(), k_pchCaptivePortalURL );
		m_pResponse->SetHeaderValue( "Location", k_pchCaptivePortalURL );
		m_pResponse->SetStatusCode( EHTTPStatusCode( 307 ) );
		return true;
	}
	HTTPClientSpew( 1, 1, "Captive portal simulation: Generating hijacked/fake response body for '%s'\n", strURL.Get() );
	m_pResponse->SetHeaderValue( "Content-Type", "text/html" );
	m_pResponse->BSetBodyData( k_pchCaptivePortalPage, ( uint32_t )strlen( k_pchCaptivePortalPage ) );
	m_pResponse->SetStatusCode( EHTTPStatusCode( 200 ) );
	return true;
}
