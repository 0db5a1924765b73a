// The failure text of a finished request as the updater logs it: what the handle's flags, status and
// the client's reason add up to.
#include "kestrelexe/requestfailure.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient/testsupport/httpclienttest.h"
#include "kestrelexe/testupdater/updaterclient.h"

namespace
{

// Runs a table of outcomes through DescribeRequestFailure by writing the handle's fields directly.
// The rows share one client, but each builds its own request and handle, so no flag or reason
// carries over to the next.
TEST( RequestFailure, TheTextSaysWhatIsKnownAndNeverAStatusThatNeverCame )
{
	std::unique_ptr< CHTTPClient > pClient( NewUpdaterTestHTTPClient() );
	struct Case
	{
		const char *pchName;
		bool bSuccessful;
		int nStatus;
		bool bActivityTimeOut;
		const char *pchReason;
		const char *pchText;
	};
	const Case cases[] = {
		{ "a complete answer", true, 404, false, "", "http status 404" },
		{ "silence", false, 200, true, "the reason does not count", "network activity time-out (the host sent nothing for too long)" },
		{ "a refused connect", false, 0, false, "connection refused by host:1", "connection refused by host:1" },
		{ "nothing known", false, 0, false, "", "no answer" },
		{ "an answer refused", false, 200, false, "the response body is over the request's limit of 9 bytes",
			"answer with status 200 refused: the response body is over the request's limit of 9 bytes" },
		{ "an answer refused without a reason", false, 200, false, "", "answer with status 200 refused" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodGET, "host:1", "/m", false ) );
		// Declared after the request and the client it is built from, so it is destroyed before
		// them.
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( new CHTTPRequestHandle( pRequest.Get(), pClient.get(), nullptr ) );
		pHandle->m_bSuccessful = c.bSuccessful;
		pHandle->m_bTimedOutActivity = c.bActivityTimeOut;
		// Relies on a new handle already having a response; status 0 stands for none received.
		pHandle->m_pResponse->SetStatusCode( EHTTPStatusCode( c.nStatus ) );
		pHandle->m_strFailureReason = c.pchReason;
		EXPECT_STREQ( DescribeRequestFailure( pHandle.Get() ).Get(), c.pchText );
	}
}

} // namespace
