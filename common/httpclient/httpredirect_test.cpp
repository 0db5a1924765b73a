// Redirects: the follow-up request, the default policy on hand-built chains, and dispatch following a
// chain on a live client.
#include "common/httpclient/httpredirecthandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/httpclient/dummywebsocketcallback.h"
#include "common/httpclient/testsupport/clienttestenv.h"
#include "raro1/keyvalues.h"

namespace
{
// Follows everything, optionally to a replacement, and adds one header; records the targets it saw.
class CPermissiveRedirectHandler final : public IHTTPRedirectHandler
{
public:
	bool BShouldFollowRedirect( CHTTPRequestHandle *, const char *pchTargetURL, CUtlString &strReplacementURL, KeyValues *pkvExtraHeaders ) override
	{
		m_vecTargets.push_back( pchTargetURL );
		// With no replacement the out string stays as it came, and the redirect goes to its own
		// target.
		if ( !m_strReplacement.empty() )
			strReplacementURL = m_strReplacement.c_str();
		// The true argument creates the key when it is missing.
		pkvExtraHeaders->FindKey( "X-Redirected", true )->SetString( "1" );
		return true;
	}
	void Validate( CValidator &, const char * ) override {}

	std::string m_strReplacement;
	std::vector< std::string > m_vecTargets;
};

// Gives null for a header that is absent, which tells it apart from one that is present but empty.
const char *Header( CHTTPClientRequest *pRequest, const char *pchName )
{
	KeyValues *pkv = pRequest->m_pkvRequestHeaders->FindKey( pchName );
	return pkv ? pkv->GetString( nullptr ) : nullptr;
}

std::string BufferText( const CUtlBuffer &buf )
{
	return std::string( ( const char * )buf.Base(), ( size_t )buf.TellPut() );
}

class RedirectTest : public ::testing::Test
{
protected:
	RedirectTest() : m_pClient( m_env.NewClient() ) {}

	// Declared before the client, so it is built first, as the constructor makes the client from
	// it, and destroyed after it.
	CClientTestEnv m_env;
	std::unique_ptr< CHTTPClient > m_pClient;
};

TEST( RedirectFollowUp, MethodAndBodyFollowTheStatus )
{
	struct Case_t
	{
		int m_nStatus;
		EHTTPMethod m_eMethod;
		EHTTPMethod m_eFollowUp;
		bool m_bBodyKept;
	};
	// 301, 302 and 303 turn a POST or DELETE into a GET without a body, while a HEAD stays a HEAD.
	// 307 and 308 repeat the method and the body. The last row expects no body only because a HEAD
	// is never given one here.
	const Case_t cases[] = {
		{ 301, k_EHTTPMethodPOST, k_EHTTPMethodGET, false }, { 302, k_EHTTPMethodPOST, k_EHTTPMethodGET, false },
		{ 303, k_EHTTPMethodPOST, k_EHTTPMethodGET, false }, { 303, k_EHTTPMethodHEAD, k_EHTTPMethodHEAD, false },
		{ 302, k_EHTTPMethodDELETE, k_EHTTPMethodGET, false }, { 307, k_EHTTPMethodPOST, k_EHTTPMethodPOST, true },
		{ 308, k_EHTTPMethodPUT, k_EHTTPMethodPUT, true },     { 307, k_EHTTPMethodHEAD, k_EHTTPMethodHEAD, false },
	};
	CRecordingResponseHandler handler;
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.m_nStatus << " after " << EHTTPMethod_Name( c.m_eMethod ) );
		CReleasedAtEnd< CHTTPClientRequest > previous( new CHTTPClientRequest( c.m_eMethod, "h.test", "/form?old=1", false ) );
		if ( c.m_eMethod != k_EHTTPMethodHEAD )
			previous->SetBodyData( "a=1+2", 5 );
		// Set beside the body to show that POST parameters are not carried over, not even by a 307
		// that keeps the body.
		previous->SetPOSTParamRaw( "p", "v", 1 );
		// The first three must vanish from the follow-up and the last two must survive, so all
		// five start with the same value.
		for ( const char *pchName : { "Cookie", "Host", "Content-Length", "X-Custom", "Authorization" } )
			previous->m_pkvRequestHeaders->FindKey( pchName, true )->SetString( "value" );
		previous->m_unActivityTimeoutMS = 1234;
		previous->m_unAbsoluteTimeoutMS = 5678;
		previous->m_ulRangeStart = 10;
		previous->m_ulRangeEnd = 20;
		previous->m_bDisableProxy = true;
		previous->m_bOmitDefaultHeaders = true;
		previous->m_bWipeResponseData = true;
		previous->m_cMaxQueuedRequestsPerHost = 7;
		previous->SetClientCertificatePEMPaths( "cert.pem", "key.pem" );
		previous->SetResponseHandler( &handler );

		// The absolute URL is split into its parts: host "h.test", path "/new/place" and query
		// "?x=1" with its question mark. Nothing of the old "?old=1" remains.
		CReleasedAtEnd< CHTTPClientRequest > next(
			new CHTTPClientRequest( *previous.Get(), "http://h.test/new/place?x=1", EHTTPStatusCode( c.m_nStatus ) ) );
		EXPECT_EQ( next->m_eRequestMethod, c.m_eFollowUp );
		EXPECT_EQ( BufferText( next->m_bufBody ), c.m_bBodyKept ? "a=1+2" : "" );
		EXPECT_STREQ( next->m_strHostname.Get(), "h.test" );
		EXPECT_STREQ( next->m_strURL.Get(), "/new/place" );
		EXPECT_STREQ( next->m_strRawQueryString.Get(), "?x=1" );
		EXPECT_EQ( next->m_vecPostParams.Count(), 0 );
		EXPECT_FALSE( next->m_bHTTPS );
		for ( const char *pchName : { "Cookie", "Host", "Content-Length" } )
			EXPECT_EQ( Header( next.Get(), pchName ), nullptr ) << pchName << " is computed again for the new request";
		EXPECT_STREQ( Header( next.Get(), "X-Custom" ), "value" );
		EXPECT_STREQ( Header( next.Get(), "Authorization" ), "value" ) << "the same server";

		EXPECT_EQ( next->m_unActivityTimeoutMS, 1234u );
		EXPECT_EQ( next->m_unAbsoluteTimeoutMS, 5678u );
		EXPECT_EQ( next->m_ulRangeStart, 10u );
		EXPECT_EQ( next->m_ulRangeEnd, 20u );
		EXPECT_TRUE( next->m_bDisableProxy );
		EXPECT_FALSE( next->m_bOmitDefaultHeaders );
		EXPECT_FALSE( next->m_bWipeResponseData );
		// The cap of 7 on the first request is not inherited.
		EXPECT_EQ( next->m_cMaxQueuedRequestsPerHost, 1000000u );
		EXPECT_STREQ( next->m_strPathCertPEMFile.Get(), "cert.pem" );
		EXPECT_STREQ( next->m_strPathPrivKeyPEMFile.Get(), "key.pem" );
		EXPECT_EQ( next->m_pHTTPResponseHandler, &handler );
		EXPECT_EQ( next->m_pHTTPRedirectHandler, previous->m_pHTTPRedirectHandler ) << "one policy for the whole chain";
	}
	// Each request holds its own reference to the handler while it lives. After eight rows of two
	// requests, only the handler's first reference may be left.
	EXPECT_EQ( handler.m_cRefs.load(), 1 );
}

TEST( RedirectFollowUp, CredentialsStayWithTheirServer )
{
	struct Case_t
	{
		const char *m_pchHost;
		bool m_bHTTPS;
		const char *m_pchTarget;
		bool m_bKept;
	};
	// The same server means the same scheme, host and port. Hosts compare without regard to case,
	// a user name in the URL is ignored, and a missing port counts as the scheme's default, so
	// "H.Test:80" over http equals "h.test". Going from http to https on one host already counts
	// as another server, and so does port 8443 against 9443.
	const Case_t cases[] = {
		{ "h.test", false, "http://h.test/b", true },
		{ "h.test", false, "http://H.Test:80/b", true },
		{ "h.test", false, "http://user@h.test/b", true },
		{ "h.test:8080", false, "http://h.test:8080/b", true },
		{ "h.test", true, "https://h.test:443/b", true },
		{ "[::1]:8443", true, "https://[::1]:8443/b", true },
		{ "h.test", false, "https://h.test/b", false },
		{ "h.test", false, "http://other.test/b", false },
		{ "h.test", false, "http://h.test:8080/b", false },
		{ "h.test:8080", false, "http://h.test/b", false },
		{ "[::1]:8443", true, "https://[::1]:9443/b", false },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.m_pchHost << " -> " << c.m_pchTarget );
		CReleasedAtEnd< CHTTPClientRequest > previous( new CHTTPClientRequest( k_EHTTPMethodGET, c.m_pchHost, "/a", c.m_bHTTPS ) );
		previous->SetBasicAuthorization( "user", "secret" );
		previous->SetClientCertificatePEMPaths( "cert.pem", "key.pem" );
		CReleasedAtEnd< CHTTPClientRequest > next( new CHTTPClientRequest( *previous.Get(), c.m_pchTarget, EHTTPStatusCode( 302 ) ) );
		// The header and the certificate paths follow one decision: both are kept or both are
		// dropped, and dropped paths read as empty strings.
		EXPECT_EQ( Header( next.Get(), "Authorization" ) != nullptr, c.m_bKept );
		EXPECT_STREQ( next->m_strPathCertPEMFile.Get(), c.m_bKept ? "cert.pem" : "" );
		EXPECT_STREQ( next->m_strPathPrivKeyPEMFile.Get(), c.m_bKept ? "key.pem" : "" );
	}
}

TEST_F( RedirectTest, TheDefaultPolicyFollowsEightRedirectsOfAChain )
{
	// Each leg a GET of /k answered with a redirect to /k+1; the handles are linked as dispatch links them.
	std::vector< CHTTPRequestHandle * > vecHandles;
	std::vector< CHTTPClientRequest * > vecRequests;
	CHTTPClientRequest *pFirst = NewGet( "h.test", "/0" );
	// Taken from the first request and asked about every leg, as a follow-up request inherits its
	// policy.
	IHTTPRedirectHandler *pPolicy = pFirst->m_pHTTPRedirectHandler;
	std::vector< bool > vecAnswers;
	for ( int k = 0; k <= 9; ++k )
	{
		CHTTPClientRequest *pRequest = k == 0 ? pFirst
											  : new CHTTPClientRequest( *vecRequests.back(), ( "http://h.test/" + std::to_string( k ) ).c_str(),
													EHTTPStatusCode( 302 ) );
		// The third argument links the leg to the one before it; the first leg has none.
		CHTTPRequestHandle *pHandle = new CHTTPRequestHandle( pRequest, m_pClient.get(), vecHandles.empty() ? nullptr : vecHandles.back() );
		pHandle->m_pResponse->SetStatusCode( EHTTPStatusCode( 302 ) );
		CUtlString strReplacement;
		KeyValues *pkvExtra = new KeyValues( "ExtraHeaders" );
		// The answer for k is about redirect number k + 1. No URL repeats in the chain, so only
		// its length can cause a refusal.
		vecAnswers.push_back(
			pPolicy->BShouldFollowRedirect( pHandle, ( "http://h.test/" + std::to_string( k + 1 ) ).c_str(), strReplacement, pkvExtra ) );
		EXPECT_TRUE( strReplacement.IsEmpty() );
		EXPECT_EQ( pkvExtra->GetFirstSubKey(), nullptr );
		pkvExtra->Delete();
		vecRequests.push_back( pRequest );
		vecHandles.push_back( pHandle );
	}
	// Eight times yes for k from 0 to 7, then no for k = 8. The tenth answer shows that the policy
	// goes on refusing past the limit.
	const std::vector< bool > vecExpected = { true, true, true, true, true, true, true, true, false, false };
	EXPECT_EQ( vecAnswers, vecExpected ) << "the ninth redirect is delivered as the result";

	// Newest first, so a handle is released before the one it is linked to, and the requests go
	// after all the handles.
	for ( auto it = vecHandles.rbegin(); it != vecHandles.rend(); ++it )
		( *it )->Release();
	for ( CHTTPClientRequest *pRequest : vecRequests )
		pRequest->Release();
}

TEST_F( RedirectTest, TheDefaultPolicyRefusesLoopsErrorsAndUpgrades )
{
	struct Case_t
	{
		const char *m_pchName;
		EHTTPMethod m_eFirstMethod;
		bool m_bSecondSetsCookie;
		int m_nSecondStatus;
		bool m_bWebSocket;
		bool m_bFirstFollowed;
		bool m_bSecondFollowed;
	};
	// The first leg asks /a and is sent to /b; the second asks /b and is sent back to /a.
	const Case_t cases[] = {
		{ "a loop", k_EHTTPMethodGET, false, 302, false, true, false },
		{ "a loop that sets cookies", k_EHTTPMethodGET, true, 302, false, true, true },
		{ "back after a POST", k_EHTTPMethodPOST, false, 303, false, true, true },
		{ "an error status", k_EHTTPMethodGET, false, 400, false, true, false },
		{ "a WebSocket request", k_EHTTPMethodGET, false, 302, true, false, false },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		CReleasedAtEnd< CHTTPClientRequest > first( new CHTTPClientRequest( c.m_eFirstMethod, "h.test", "/a", false ) );
		if ( c.m_bWebSocket )
			first->SetWebSocketUpgrade( CDummyWebSocketCallback::Get(), 0x43, nullptr );
		IHTTPRedirectHandler *pPolicy = first->m_pHTTPRedirectHandler;
		CReleasedAtEnd< CHTTPRequestHandle > root( new CHTTPRequestHandle( first.Get(), m_pClient.get(), nullptr ) );
		root->m_pResponse->SetStatusCode( EHTTPStatusCode( 302 ) );
		CUtlString strReplacement;
		KeyValues *pkvExtra = new KeyValues( "ExtraHeaders" );
		EXPECT_EQ( pPolicy->BShouldFollowRedirect( root.Get(), "http://h.test/b", strReplacement, pkvExtra ), c.m_bFirstFollowed );

		// Always built as after a 303, so the second leg of the POST row is a GET. The row's own
		// status is what this second leg is answered with. The leg is made even when the first
		// redirect was refused, so the policy is asked twice in every row.
		CReleasedAtEnd< CHTTPClientRequest > second( new CHTTPClientRequest( *first.Get(), "http://h.test/b", EHTTPStatusCode( 303 ) ) );
		CReleasedAtEnd< CHTTPRequestHandle > child( new CHTTPRequestHandle( second.Get(), m_pClient.get(), root.Get() ) );
		child->m_pResponse->SetStatusCode( EHTTPStatusCode( c.m_nSecondStatus ) );
		if ( c.m_bSecondSetsCookie )
			child->m_pResponse->SetHeaderValue( "Set-Cookie", "s=1" );
		EXPECT_EQ( pPolicy->BShouldFollowRedirect( child.Get(), "http://h.test/a", strReplacement, pkvExtra ), c.m_bSecondFollowed );
		pkvExtra->Delete();
	}
}

TEST_F( RedirectTest, ARedirectWithoutLocationIsDeliveredAsALoop )
{
	CRecordingResponseHandler handler;
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet( "h.test", "/same" ) );
	request->SetResponseHandler( &handler );
	CReleasedAtEnd< CHTTPRequestHandle > handle( new CHTTPRequestHandle( request.Get(), m_pClient.get(), nullptr ) );
	handle->m_pResponse->SetStatusCode( EHTTPStatusCode( 302 ) );
	// Status and success are set by hand in place of a network exchange, so that DispatchRequest
	// acts as on an answered request.
	handle->m_bSuccessful = true;
	handle->DispatchRequest();
	// Without a Location the target is the request's own URL, which the default policy refuses as
	// a loop. The 302 then completes the request as its successful result.
	EXPECT_EQ( handle->m_pRedirectRequestHandle, nullptr );
	EXPECT_TRUE( handle->BFinished() );
	EXPECT_TRUE( handle->m_bSuccessful );
	EXPECT_EQ( handle->m_pResponse->m_eStatusCode, 302 );
	EXPECT_EQ( handler.Completions().size(), 1u );
}

TEST_F( RedirectTest, WhatWasAskedOverTLSIsNeverAskedAgainInTheClear )
{
	struct Case_t
	{
		const char *m_pchName;
		const char *m_pchLocation;
		const char *m_pchReplacement;
		bool m_bFollowed;
	};
	// In the second row the Location itself stays on TLS and only the policy's replacement leaves
	// it, so the check has to look at the final target. The third row takes its scheme from the
	// request it redirects.
	const Case_t cases[] = {
		{ "to plain http", "http://h.test/x", "", false },
		{ "replaced by plain http", "https://h.test/x", "http://h.test/y", false },
		{ "relative, staying on TLS", "/x", "", true },
		{ "to https elsewhere", "https://other.test/x", "", true },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		CPermissiveRedirectHandler *pPolicy = new CPermissiveRedirectHandler;
		pPolicy->m_strReplacement = c.m_pchReplacement;
		CRecordingResponseHandler handler;
		CReleasedAtEnd< CHTTPClientRequest > request( new CHTTPClientRequest( k_EHTTPMethodGET, "h.test", "/a", true ) );
		request->SetRedirectHandler( pPolicy );
		// The request holds its own reference by now, so pPolicy stays valid below for as long as
		// the request lives.
		pPolicy->Release();
		request->SetResponseHandler( &handler );
		CReleasedAtEnd< CHTTPRequestHandle > handle( new CHTTPRequestHandle( request.Get(), m_pClient.get(), nullptr ) );
		handle->m_pResponse->SetStatusCode( EHTTPStatusCode( 302 ) );
		handle->m_pResponse->SetHeaderValue( "Location", c.m_pchLocation );
		handle->m_bSuccessful = true;
		handle->DispatchRequest();

		// The policy is asked even when the redirect is then refused. It says yes to everything,
		// so the refusal comes from dispatch and no policy can override it.
		EXPECT_EQ( pPolicy->m_vecTargets.size(), 1u );
		EXPECT_EQ( handle->m_pRedirectRequestHandle != nullptr, c.m_bFollowed );
		if ( c.m_bFollowed )
		{
			// The first handle stays unfinished while its follow-up is under way.
			EXPECT_FALSE( handle->BFinished() );
			EXPECT_TRUE( handle->m_pRedirectRequestHandle->m_pClientRequest->m_bHTTPS );
			// Lets the follow-up run to its end before the handler, which is local to this pass,
			// goes out of scope.
			ASSERT_TRUE( m_env.RunFramesUntil( [ & ] { return handle->BFinished(); } ) );
			continue;
		}
		EXPECT_TRUE( handle->BFinished() ) << "the 3xx itself is the answer";
		EXPECT_TRUE( handle->m_bSuccessful );
		EXPECT_EQ( handle->m_pResponse->m_eStatusCode, 302 );
		EXPECT_EQ( handler.Completions().size(), 1u );
	}
}

TEST_F( RedirectTest, ALiveChainCompletesOnceWithTheURLOfItsLastLeg )
{
	CRecordingResponseHandler handler;
	CPermissiveRedirectHandler *pPolicy = new CPermissiveRedirectHandler;
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet( "a.test", "/dir/a" ) );
	request->SetRedirectHandler( pPolicy );
	pPolicy->Release();
	request->SetResponseHandler( &handler );
	CReleasedAtEnd< CHTTPRequestHandle > root( new CHTTPRequestHandle( request.Get(), m_pClient.get(), nullptr ) );
	root->m_pResponse->SetStatusCode( EHTTPStatusCode( 302 ) );
	// A relative target replaces the last path segment: "b?x=1" against "/dir/a" gives
	// "/dir/b?x=1" on the same host.
	root->m_pResponse->SetHeaderValue( "Location", "b?x=1" );
	root->m_bSuccessful = true;
	root->DispatchRequest();

	ASSERT_NE( root->m_pRedirectRequestHandle, nullptr );
	// Read only while the chain is running: the root drops its link to the follow-up when it
	// completes.
	CHTTPClientRequest *pFollowUp = root->m_pRedirectRequestHandle->m_pClientRequest;
	EXPECT_STREQ( Header( pFollowUp, "X-Redirected" ), "1" ) << "the policy's extra headers go with the follow-up";
	EXPECT_EQ( pPolicy->m_vecTargets, std::vector< std::string >{ "http://a.test/dir/b?x=1" } );
	EXPECT_FALSE( root->BFinished() );
	EXPECT_TRUE( handler.Completions().empty() );

	ASSERT_TRUE( m_env.RunFramesUntil( [ & ] { return root->BFinished(); } ) );
	// A few more frames give a second, unwanted completion the chance to show up in the count
	// below.
	for ( int i = 0; i < 5; ++i )
		m_env.RunOneFrame();
	// The success set by hand for the first leg must be replaced by the result of the last one.
	EXPECT_FALSE( root->m_bSuccessful ) << "the last leg failed its address check";
	// The root's response reports where the chain ended, as a path without the query.
	EXPECT_STREQ( root->m_pResponse->m_strActualUrl.Get(), "/dir/b" );
	EXPECT_STREQ( root->m_pResponse->m_strActualHostName.Get(), "a.test" );
	EXPECT_EQ( root->m_pRedirectRequestHandle, nullptr );
	const std::vector< CRecordingResponseHandler::Completion_t > completions = handler.Completions();
	ASSERT_EQ( completions.size(), 1u );
	// The handler is given the handle the caller knows, not the one made for the follow-up.
	EXPECT_EQ( completions[ 0 ].m_pHandle, root.Get() );
	// The counters differ because the first leg was dispatched by hand and never submitted, while
	// the follow-up was both submitted and dispatched.
	EXPECT_EQ( m_pClient->m_cRequestsMade, 1u ) << "the follow-up was submitted";
	EXPECT_EQ( m_pClient->m_cRequestsCompleted, 2u ) << "both legs were dispatched";
}

TEST_F( RedirectTest, AFollowUpOnAShutDownClientCompletesTheChainAtOnce )
{
	CRecordingResponseHandler handler;
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet( "a.test", "/a" ) );
	request->SetResponseHandler( &handler );
	CReleasedAtEnd< CHTTPRequestHandle > root( new CHTTPRequestHandle( request.Get(), m_pClient.get(), nullptr ) );
	// Shut down after the handle is made but before the dispatch, so it is the follow-up that
	// meets a closed client.
	m_pClient->Shutdown();
	root->m_pResponse->SetStatusCode( EHTTPStatusCode( 301 ) );
	root->m_pResponse->SetHeaderValue( "Location", "/b" );
	root->m_bSuccessful = true;
	root->DispatchRequest();
	// No frame is run in this test, so the whole chain has to complete inside DispatchRequest.
	EXPECT_TRUE( root->BFinished() );
	EXPECT_FALSE( root->m_bSuccessful );
	EXPECT_EQ( root->m_pRedirectRequestHandle, nullptr );
	// The URL is already that of the follow-up, although it was never sent.
	EXPECT_STREQ( root->m_pResponse->m_strActualUrl.Get(), "/b" );
	EXPECT_EQ( handler.Completions().size(), 1u );
}

} // namespace
