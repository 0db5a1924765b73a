// The client: construction with its defaults, its TLS context, the settings, and its life cycle from
// a live request through shutdown.
#include "common/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/httpclient/httpclientworkitem.h"
#include "common/httpclient/testsupport/clienttestenv.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/net/net.h"
#include "raro1/testsupport/assertcapture.h"
#include "stat.h"

namespace
{
// The ALPN list a context's client sends, as "h2,http/1.1": read by a server context of our own that
// takes the client's first flight in memory.
std::string OfferedALPN( COpenSSLContext *pContext )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	SSL_CTX *pServerCtx = SSL_CTX_new( TLS_server_method() );
	SSL_CTX_use_certificate_file( pServerCtx, pki.Path( "localhost.pem" ).c_str(), SSL_FILETYPE_PEM );
	SSL_CTX_use_PrivateKey_file( pServerCtx, pki.Path( "localhost.key" ).c_str(), SSL_FILETYPE_PEM );
	// Stays empty when the client sends no ALPN extension, because OpenSSL then does not call the
	// callback. It must outlive the server's handshake, which writes to it through pArg.
	std::string strOffered;
	SSL_CTX_set_alpn_select_cb(
		pServerCtx,
		[]( SSL *, const unsigned char **, unsigned char *, const unsigned char *pubIn, unsigned int cubIn, void *pArg ) {
			std::string &strList = *static_cast< std::string * >( pArg );
			// The wire format puts a length byte before each name. For "h2" and "http/1.1" the
			// list is 12 bytes: at i = 0 the length is 2, the next entry starts at 3 with length
			// 8, and 3 + 1 + 8 = 12 ends the loop. The bound check keeps a wrong length from
			// reading past the list.
			for ( unsigned int i = 0; i < cubIn && i + 1 + pubIn[ i ] <= cubIn; i += 1u + pubIn[ i ] )
				strList += ( strList.empty() ? "" : "," ) + std::string( reinterpret_cast< const char * >( pubIn + i + 1 ), pubIn[ i ] );
			// The callback only records: with this answer the server picks no protocol and the
			// handshake goes on without ALPN.
			return SSL_TLSEXT_ERR_NOACK;
		},
		&strOffered );

	SSL *pClient = SSL_new( pContext->GetSSLCtx() );
	SSL *pServer = SSL_new( pServerCtx );
	BIO *pClientBIO = nullptr;
	BIO *pServerBIO = nullptr;
	// What one end writes the other can read, so no socket is needed. The zeros ask for OpenSSL's
	// default buffer size.
	BIO_new_bio_pair( &pClientBIO, 0, &pServerBIO, 0 );
	// One BIO serves for reading and writing, and the SSL object takes over its reference:
	// SSL_free below frees the BIO too.
	SSL_set_bio( pClient, pClientBIO, pClientBIO );
	SSL_set_bio( pServer, pServerBIO, pServerBIO );
	SSL_set_connect_state( pClient );
	SSL_set_accept_state( pServer );
	// The client's hello is all the server needs to read: stop before the client reads an answer.
	SSL_do_handshake( pClient );
	// The server reads the hello here, which runs the callback. Both handshakes remain unfinished,
	// so their results are not looked at.
	SSL_do_handshake( pServer );
	SSL_free( pClient );
	SSL_free( pServer );
	SSL_CTX_free( pServerCtx );
	return strOffered;
}

// GoogleTest makes a new fixture for every test, so client counts, registered frame functions and
// recorded resolver calls do not carry over from one test to the next.
class HTTPClientTest : public ::testing::Test
{
protected:
	CClientTestEnv m_env;
};

TEST_F( HTTPClientTest, ConstructionRegistersANamedFrameFunctionAndAPoolOfItsOwn )
{
	struct Case_t
	{
		const char *m_pchName;
		const char *m_pchFrameFunction;
	};
	// Both strings are named variables because the table below keeps only their c_str() pointers.
	const std::string strLong( 60, 'n' );
	// The full name would be 60 + 12 = 72 characters; the cut leaves 63, which is the 60 letters
	// and the first three characters of " HTTP Client".
	const std::string strLongCut = strLong + " HT"; // 63 characters
	const Case_t cases[] = {
		{ "Test", "Test HTTP Client" },
		{ nullptr, " HTTP Client" },
		{ strLong.c_str(), strLongCut.c_str() },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchFrameFunction );
		CAssertCapture asserts;
		std::unique_ptr< CHTTPClient > pClient = m_env.NewClient( c.m_pchName );
		EXPECT_EQ( asserts.Count(), 0 ) << "the name is cut before the frame function sees it";
		EXPECT_STREQ( pClient->m_FrameFunction.GetName(), c.m_pchFrameFunction );
		EXPECT_STREQ( pClient->m_strName.Get(), c.m_pchName ? c.m_pchName : "" );
		const CUtlVector< CBaseFrameFunction * > &vecRegistered = m_env.m_FrameFunctionMgr.GetFrameFunctions( k_EFrameTypeRunUntilCompleted );
		EXPECT_TRUE( vecRegistered.HasElement( &pClient->m_FrameFunction ) );
		// One client in every round: the previous round's client was destroyed at its end and has
		// left the manager.
		ASSERT_EQ( m_env.m_ClientMgr.GetHTTPClientCount(), 1 );
		EXPECT_EQ( m_env.m_ClientMgr.GetHTTPClient( 0 ), pClient.get() );

		EXPECT_STREQ( pClient->m_ThreadPool.GetName(), "CHTTPClientThreadPool" );
		EXPECT_EQ( pClient->m_pSSLWorkThreadPool, &pClient->m_ThreadPool );
		EXPECT_EQ( pClient->m_cMaxConnectionsInFlightPerHost, 3u );
		EXPECT_EQ( pClient->m_unIdleConnectionTimeoutSeconds, 60u );
		EXPECT_EQ( pClient->m_iRecvThrottleGroup, -1 );
		EXPECT_FALSE( pClient->m_bEnableHTTP2 );
		EXPECT_EQ( pClient->GetConnectionRecvBufferSize(), 32768u );
		EXPECT_EQ( pClient->GetRequestBufferInitialSize(), 32768u );
		EXPECT_EQ( pClient->GetRequestBufferGrowSize(), 32768u );
		// Only the address is kept for the comparison after the client is gone; it must not be
		// dereferenced then.
		const CBaseFrameFunction *pFrameFunction = &pClient->m_FrameFunction;
		pClient.reset();
		EXPECT_EQ( m_env.m_ClientMgr.GetHTTPClientCount(), 0 );
		// The frame type decides which list holds the function, so both lists are searched.
		for ( EFrameType eType : { k_EFrameTypeRunOnce, k_EFrameTypeRunUntilCompleted } )
			EXPECT_FALSE( m_env.m_FrameFunctionMgr.GetFrameFunctions( eType ).HasElement( const_cast< CBaseFrameFunction * >( pFrameFunction ) ) );
	}
}

TEST_F( HTTPClientTest, OwnTLSContextVerifiesThePeerAndKeepsTickets )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	SSL_CTX *pCtx = pClient->m_pSSLContext->GetSSLCtx();
	EXPECT_EQ( SSL_CTX_get_verify_mode( pCtx ), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT );
	EXPECT_EQ( SSL_CTX_get_options( pCtx ) & SSL_OP_NO_TICKET, 0u );
	// The test CA was loaded as the trusted roots.
	EXPECT_GT( sk_X509_OBJECT_num( X509_STORE_get0_objects( SSL_CTX_get_cert_store( pCtx ) ) ), 0 );
	EXPECT_EQ( OfferedALPN( pClient->m_pSSLContext ), "" ) << "no protocol list unless HTTP/2 is asked about";

	pClient->SetHTTP2Enabled( true );
	EXPECT_TRUE( pClient->m_bEnableHTTP2 );
	EXPECT_EQ( OfferedALPN( pClient->m_pSSLContext ), "h2,http/1.1" );
	// Switching HTTP/2 off does not restore the first state: a list with "http/1.1" alone is now
	// sent, where before the first call there was none.
	pClient->SetHTTP2Enabled( false );
	EXPECT_EQ( OfferedALPN( pClient->m_pSSLContext ), "http/1.1" );
}

TEST_F( HTTPClientTest, HTTP2OnAllClientsOffersH2WithoutSwitchingTheClientToIt )
{
	// Set before the clients are made, because the constructor is what acts on it.
	CScopedConVarValue http2( "@bEnableHTTP2OnAllCHTTPClients", "1" );
	ASSERT_TRUE( http2.BFound() );
	COpenSSLContext *pGiven = new COpenSSLContext( k_ESSLConnectionType_Client, k_ESSLCipherSuiteDefault, 0, nullptr, nullptr, nullptr, nullptr );
	// The first round lets the client make its own context, the second hands it one. In both the
	// protocol list ends up on the context the client uses, while its own HTTP/2 flag stays off.
	for ( COpenSSLContext *pContext : { ( COpenSSLContext * )nullptr, pGiven } )
	{
		SCOPED_TRACE( pContext ? "given context" : "own context" );
		CHTTPClient client( &m_env.m_ClientMgr, "Test", 60, "", 1, 3, pContext, nullptr, 0 );
		if ( pContext )
		{
			EXPECT_EQ( client.m_pSSLContext, pGiven );
		}
		EXPECT_EQ( OfferedALPN( client.m_pSSLContext ), "h2,http/1.1" );
		EXPECT_FALSE( client.m_bEnableHTTP2 );
	}
	// This is the creating reference, which stayed with the test; the client held one of its own
	// and has given it up by now.
	pGiven->Release();
}

TEST_F( HTTPClientTest, ExclusionListKeepsTheTrimmedHostPatterns )
{
	struct Case_t
	{
		const char *m_pchList;
		std::vector< std::string > m_vecExpected;
	};
	// In the first case " alpha/ " is trimmed to "alpha/" and loses its slash, while " /" becomes
	// "/" and then empty, so it is dropped. The last case shows that just one trailing slash goes.
	const Case_t cases[] = {
		{ " alpha/ ;;beta , /, gamma", { "alpha", "beta", "gamma" } },
		{ "", {} },
		{ nullptr, {} },
		{ ";,;, ; ,/", {} },
		{ "<local>", { "<local>" } },
		{ "*.dom.test//", { "*.dom.test/" } },
	};
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchList ? c.m_pchList : "(null)" );
		// A list set beforehand shows that the next call replaces it, even when the new list is
		// empty or null.
		pClient->SetManualProxyExclusionList( "stale" );
		pClient->SetManualProxyExclusionList( c.m_pchList );
		std::vector< std::string > vecHosts;
		for ( const CUtlString &strHost : pClient->m_vecProxyOverrideExcludedHosts )
			vecHosts.push_back( strHost.Get() );
		EXPECT_EQ( vecHosts, c.m_vecExpected );
	}
}

TEST_F( HTTPClientTest, ManualProxyIsLoggedWithoutItsCredentials )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	// The proxy line is spewed at console level 4 and log level 5, so both levels are raised to 5
	// to let it through.
	CScopedSpewGroupLevels levels( k_ESpewHTTPClient, 5, 5 );
	CScopedRecordingLog log;
	pClient->SetManualProxy( true, "http://u:pw@127.0.0.1:3128" );
	EXPECT_TRUE( pClient->m_bUseManualProxy );
	EXPECT_STREQ( pClient->m_strProxyHostString.Get(), "http://u:pw@127.0.0.1:3128" ) << "the client still needs to reach the proxy";

	// The lines are copied before the proxy is switched off below, since that call logs a line as
	// well.
	const std::vector< std::string > vecLines = log.Lines();
	ASSERT_EQ( vecLines.size(), 1u );
	EXPECT_EQ( vecLines[ 0 ], "Manually configured HTTP Proxy: http://***@127.0.0.1:3128\n" );
	EXPECT_EQ( vecLines[ 0 ].find( "pw" ), std::string::npos );

	pClient->SetManualProxy( false, "" );
	EXPECT_FALSE( pClient->m_bUseManualProxy );

	// A password may hold any character; the masking reaches the last '@' all the same.
	for ( const char *pchPassword : { "se'cret", "se/cret", "se#cret", "se?cret", "s@e:cret" } )
	{
		SCOPED_TRACE( pchPassword );
		CScopedRecordingLog logPassword;
		pClient->SetManualProxy( true, ( std::string( "http://u:" ) + pchPassword + "@127.0.0.1:3128" ).c_str() );
		EXPECT_EQ( logPassword.Lines(), std::vector< std::string >( { "Manually configured HTTP Proxy: http://***@127.0.0.1:3128\n" } ) );
	}
}

TEST_F( HTTPClientTest, ReceiveThrottleMakesOneGroupAndUnthrottlesItWhenRemoved )
{
	// A fixed clock makes the new group's next allowed receive time a known number, checked below.
	CSTime::SetServerTimeCur( 5000000 );
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	pClient->SetRecvThrottle( 0 );
	EXPECT_EQ( pClient->m_iRecvThrottleGroup, -1 ) << "no group to remove";

	pClient->SetRecvThrottle( 1000 );
	const int32_t iGroup = pClient->m_iRecvThrottleGroup;
	ASSERT_NE( iGroup, -1 );
	pClient->SetRecvThrottle( 2000 );
	EXPECT_EQ( pClient->m_iRecvThrottleGroup, iGroup ) << "the second rate goes to the same group";
	NetRecvThrottleGroup_t *pGroup = CNet::GetRecvThrottleGroup( iGroup );
	ASSERT_NE( pGroup, nullptr );
	EXPECT_EQ( pGroup->m_nBytesPerSecond, 2000 );
	// The single reference is the client's own; changing the rate did not add another.
	EXPECT_EQ( pGroup->m_cRefs, 1 );
	EXPECT_EQ( pGroup->m_usecNextAllowedRecv, 5000000 );

	// A member connection still holds the group when the client lets go of it.
	++pGroup->m_cRefs;
	pClient->SetRecvThrottle( 0 );
	EXPECT_EQ( pClient->m_iRecvThrottleGroup, -1 );
	// The count went from 2 to 1, so the group is still found under its index although the client
	// has forgotten it.
	ASSERT_EQ( CNet::GetRecvThrottleGroup( iGroup ), pGroup );
	EXPECT_EQ( pGroup->m_nBytesPerSecond, 0x7FFFFFFF ) << "the remaining member reads unthrottled";
	EXPECT_EQ( pGroup->m_cRefs, 1 );
	// Gives up the reference added by hand above. It is the last one, so the group goes and the
	// lookup finds nothing.
	CNet::ReleaseRecvThrottleGroup( iGroup );
	EXPECT_EQ( CNet::GetRecvThrottleGroup( iGroup ), nullptr );
}

TEST_F( HTTPClientTest, IPv6IsTheRequestsChoiceBeforeTheClients )
{
	struct Case_t
	{
		bool m_bClientAllows;
		int32_t m_nRequest;
		bool m_bAllowed;
	};
	// The columns are the client's default, the request's choice and the result. Only 0 leaves the
	// decision to the client; 2 and -1 refuse even where the client allows, and 1 allows even
	// where it does not.
	const Case_t cases[] = {
		{ false, 0, false }, { true, 0, true }, { false, 1, true }, { true, 1, true },
		{ true, 2, false },  { true, -1, false }, { false, 2, false },
	};
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet() );
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( testing::Message() << "client " << c.m_bClientAllows << ", request " << c.m_nRequest );
		pClient->m_bAllowIPv6 = c.m_bClientAllows;
		request->m_nAllowIPv6 = c.m_nRequest;
		EXPECT_EQ( pClient->BAllowIPv6ForRequest( request.Get() ), c.m_bAllowed );
	}
}

TEST_F( HTTPClientTest, SwitchingProxyResultCachingOffEmptiesTheCache )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	// In the second round caching is off before the entries go in, so the purge must not depend on
	// the flag changing.
	for ( bool bWasOn : { true, false } )
	{
		SCOPED_TRACE( bWasOn ? "was on" : "was already off" );
		pClient->SetCacheProxyResultsByHostname( bWasOn );
		CIPAndPort adr;
		adr.BSetFromString( "127.0.0.1", nullptr );
		adr.m_usPort = 80;
		// The entries go straight into the map without its mutex: no request has been sent, so no
		// worker thread is using it.
		pClient->m_cacheProxyHosts.Insert( adr, CHTTPClient::ProxyCacheEntry_t{ adr, 1, "a.test" } );
		adr.m_usPort = 443;
		pClient->m_cacheProxyHosts.Insert( adr, CHTTPClient::ProxyCacheEntry_t{ adr, 1, "a.test" } );
		ASSERT_EQ( pClient->m_cacheProxyHosts.Count(), 2 ) << "destinations differ by port";
		pClient->SetCacheProxyResultsByHostname( false );
		EXPECT_FALSE( pClient->m_bCacheProxyResults );
		EXPECT_EQ( pClient->m_cacheProxyHosts.Count(), 0 );
	}
}

TEST_F( HTTPClientTest, ALiveRequestEndsAtTheAddressCheckAfterItsTripThroughTheWorkers )
{
	// The host does not resolve: the request goes its way to the routing, which fails it.
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	CRecordingResponseHandler handler;
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet() );
	request->SetResponseHandler( &handler );
	CScopedSpewGroupLevels levels( k_ESpewHTTPClient, 5, 5 );
	CScopedRecordingLog log;

	CReleasedAtEnd< CHTTPRequestHandle > handle( pClient->SendRequest( request.Get(), false ) );
	// Even if a worker has already resolved the name, the completion is handled by the frame
	// function, and no frame has run since the request was sent.
	EXPECT_FALSE( handle->BFinished() );
	EXPECT_EQ( pClient->m_FrameFunction.GetFrameType(), k_EFrameTypeRunUntilCompleted );
	ASSERT_TRUE( m_env.RunFramesUntil( [ & ] { return handle->BFinished(); } ) );

	EXPECT_FALSE( handle->m_bSuccessful );
	EXPECT_EQ( pClient->m_ThreadPool.GetWorkItemsCompletedCount( false ), 1u ) << "the item ran on a worker thread";
	CHTTPClientWorkThread *pWorker = dynamic_cast< CHTTPClientWorkThread * >( pClient->m_ThreadPool.GetWorkThread( 0 ) );
	ASSERT_NE( pWorker, nullptr ) << "the client makes the pool's threads";
	EXPECT_EQ( pWorker->m_pHTTPClient, pClient.get() );
	EXPECT_STREQ( pWorker->GetName(), "CHTTPClientThreadPool:0" );
	EXPECT_GT( handle->m_flTimeSubmitted, 0.0f );
	// The comparisons allow equal times, because two stamps taken close together may be the same
	// float.
	EXPECT_LE( handle->m_flTimeSubmitted, handle->m_flTimeThreadedWorkQueued );
	EXPECT_LE( handle->m_flTimeThreadedWorkQueued, handle->m_flTimeThreadedWorkCompleted );
	// The address check fails the request before it gets a connection, so the sending time keeps
	// its initial 0.
	EXPECT_EQ( handle->m_flTimeSendStarted, 0.0f );
	EXPECT_NE( request->m_pkvRequestHeaders->FindKey( "Host" ), nullptr ) << "finalised on its way back";
	EXPECT_EQ( pClient->m_cRequestsMade, 1u );
	EXPECT_EQ( pClient->m_cRequestsCompleted, 1u );

	const std::vector< CRecordingResponseHandler::Completion_t > completions = handler.Completions();
	ASSERT_EQ( completions.size(), 1u );
	EXPECT_EQ( completions[ 0 ].m_pHandle, handle.Get() );
	EXPECT_TRUE( completions[ 0 ].m_bOnMainThread );
	EXPECT_TRUE( completions[ 0 ].m_bFinished );

	const std::vector< CFakeResolver::Call_t > vecCalls = m_env.m_Resolver.Calls();
	ASSERT_EQ( vecCalls.size(), 1u );
	EXPECT_EQ( vecCalls[ 0 ].strName, "example.test" );
	// rfind with position 0 can only match at the very start, so this is a test for the prefix.
	EXPECT_EQ( vecCalls[ 0 ].strThread.rfind( "CHTTPClient", 0 ), 0u ) << "resolved on a worker thread, not " << vecCalls[ 0 ].strThread;
	EXPECT_FALSE( request->m_ipAndPortServer.IsValid() );
	// The port is filled in although the address is not valid: the name did not resolve, but plain
	// HTTP still gives 80.
	EXPECT_EQ( request->m_ipAndPortServer.m_usPort, 80 );
	EXPECT_FALSE( request->m_bUsingProxy );

	// Puts this handle's address into the expected lines, since it differs from run to run.
	const auto Line = [ & ]( const char *pchFormat ) {
		char rgchLine[ 256 ];
		snprintf( rgchLine, sizeof( rgchLine ), pchFormat, ( void * )handle.Get() );
		return std::string( rgchLine );
	};
	const std::vector< std::string > vecLines = log.Lines();
	// The order is fixed although two threads write the log: the first line is spewed before the
	// item is queued, the worker's lines follow, and the main thread goes on only once the item
	// has come back.
	const std::vector< std::string > vecExpected = { "Submiting threaded work item for HTTP request to example.test\n",
		Line( "(%p) HTTP request resolving example.test\n" ), Line( "(%p) HTTP request resolved example.test to 0.0.0.0. Now checking proxy.\n" ),
		"Auto-detected proxy settings: auto-detect(true), proxy(0.0.0.0:0), proxy-https(0.0.0.0:0), exclude:\n",
		Line( "(%p) HTTP request connecting to 0.0.0.0:80\n" ),
		Line( "HTTPClient address invalid! DispatchRequest - %p finished (no) successfull (no) \n" ), "Failed! http://example.test/a\n" };
	EXPECT_EQ( vecLines, vecExpected );

	// Idle again: the frame function asks for one run a frame.
	m_env.RunOneFrame();
	// It takes one more frame because the frame function picks the type for the next frame, and
	// goes back to one run a frame when no work remains.
	EXPECT_EQ( pClient->m_FrameFunction.GetFrameType(), k_EFrameTypeRunOnce );
}

// Under a limit on processes the system refuses the worker a request needs: the request fails before
// SendRequest returns, its failure reason names the refusal, and nothing asserts. The next request,
// once a thread can be made, takes its way through a worker.
TEST_F( HTTPClientTest, ARequestWithNoWorkerFailsAtOnceSayingWhy )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	CRecordingResponseHandler handler;
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet() );
	request->SetResponseHandler( &handler );
	CAssertCapture asserts;
	// The pool has no thread yet and needs one for the first item, so the refusal strikes inside
	// SendRequest.
	ThreadRefuseCreationForTesting( EAGAIN );
	CReleasedAtEnd< CHTTPRequestHandle > handle( pClient->SendRequest( request.Get(), false ) );
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_TRUE( handle->BFinished() );
	EXPECT_FALSE( handle->m_bSuccessful );
	// strerror supplies the words, so the test does not depend on their exact text; 11 is the
	// value of EAGAIN on Linux.
	EXPECT_STREQ( handle->m_strFailureReason.Get(),
		( "no thread could be started for the request: " + std::string( strerror( EAGAIN ) ) + " (errno 11)" ).c_str() );
	// Checked before the second request, which uses the same handler and will add a completion of
	// its own.
	ASSERT_EQ( handler.Completions().size(), 1u );
	EXPECT_TRUE( handler.Completions()[ 0 ].m_bFinished );
	EXPECT_EQ( pClient->m_ThreadPool.GetThreadCount(), 0 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();

	CReleasedAtEnd< CHTTPRequestHandle > next( pClient->SendRequest( request.Get(), false ) );
	ASSERT_TRUE( m_env.RunFramesUntil( [ & ] { return next->BFinished(); } ) );
	// The count is 1 and not 2 because the refused item did not run on any worker.
	EXPECT_EQ( pClient->m_ThreadPool.GetWorkItemsCompletedCount( false ), 1u ) << "the next request ran on a worker thread";
	// The failure reason belongs to the handle, so the refusal of the first request leaves no
	// trace here, although the same request object was sent.
	EXPECT_TRUE( next->m_strFailureReason.IsEmpty() ) << next->m_strFailureReason.Get();
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

TEST_F( HTTPClientTest, AfterShutdownARequestIsFinishedAndFailedBeforeSendRequestReturns )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	pClient->SetRecvThrottle( 1000 );
	// Saved before the shutdown so that the group can still be looked up after the client has
	// given it up.
	const int32_t iGroup = pClient->m_iRecvThrottleGroup;
	pClient->Shutdown();
	EXPECT_TRUE( pClient->BIsShutdown() );
	EXPECT_EQ( CNet::GetRecvThrottleGroup( iGroup ), nullptr ) << "the client's group is given up";
	EXPECT_EQ( pClient->m_pSSLContext, nullptr );
	// Both lists are searched, since the function could be in either of them depending on its
	// frame type.
	EXPECT_FALSE( m_env.m_FrameFunctionMgr.GetFrameFunctions( k_EFrameTypeRunUntilCompleted ).HasElement( &pClient->m_FrameFunction ) );
	EXPECT_FALSE( m_env.m_FrameFunctionMgr.GetFrameFunctions( k_EFrameTypeRunOnce ).HasElement( &pClient->m_FrameFunction ) );
	{
		CAssertCapture asserts;
		pClient->Shutdown();
		EXPECT_EQ( asserts.Count(), 0 ) << "nothing is released twice";
	}

	CRecordingResponseHandler handler;
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet() );
	request->SetResponseHandler( &handler );
	CReleasedAtEnd< CHTTPRequestHandle > handle( pClient->SendRequest( request.Get(), false ) );
	EXPECT_TRUE( handle->BFinished() );
	EXPECT_FALSE( handle->m_bSuccessful );
	ASSERT_EQ( handler.Completions().size(), 1u );
	EXPECT_TRUE( handler.Completions()[ 0 ].m_bFinished );
	// A request is counted before the shutdown check in SubmitRequestHandle, so it appears in both
	// counters although it fails at once and starts no worker thread.
	EXPECT_EQ( pClient->m_cRequestsMade, 1u );
	EXPECT_EQ( pClient->m_cRequestsCompleted, 1u );
	EXPECT_EQ( pClient->m_ThreadPool.GetThreadCount(), 0 );

	// Captures asserts across the destructor, which must see that the shutdown has already
	// happened.
	CAssertCapture asserts;
	pClient.reset();
	EXPECT_EQ( asserts.Count(), 0 ) << "destroying a shut-down client does not shut it down again";
}

TEST_F( HTTPClientTest, ShutdownFailsTheRequestsTheWorkersStillHold )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	CRecordingResponseHandler handler;
	std::vector< CHTTPRequestHandle * > vecHandles;
	for ( int i = 0; i < 3; ++i )
	{
		CHTTPClientRequest *pRequest = NewGet();
		pRequest->SetResponseHandler( &handler );
		vecHandles.push_back( pClient->SendRequest( pRequest, false ) );
		// The test gives up its reference straight after sending; the request lives on through its
		// handle until the completion has been delivered.
		pRequest->Release();
	}
	// No frame runs: none of the items comes back to the main thread before the shutdown.
	pClient->Shutdown();
	for ( CHTTPRequestHandle *pHandle : vecHandles )
	{
		EXPECT_TRUE( pHandle->BFinished() );
		EXPECT_FALSE( pHandle->m_bSuccessful );
	}
	// One handler serves all three requests, so three completions mean that none was lost and none
	// was reported twice.
	EXPECT_EQ( handler.Completions().size(), 3u );
	EXPECT_EQ( pClient->m_cRequestsCompleted, 3u );

	// The pool lets go of its items with the client; nobody is told twice.
	pClient.reset();
	// The count is taken again after the destruction, where a second completion for the same item
	// would show.
	EXPECT_EQ( handler.Completions().size(), 3u );
	// The handles outlive the client here: the caller's reference is independent of it and is
	// released last.
	for ( CHTTPRequestHandle *pHandle : vecHandles )
		pHandle->Release();
	// Checked after the handles are released, because a request that still lived would keep its
	// reference to the handler; the one left is not a request's.
	EXPECT_EQ( handler.m_cRefs.load(), 1 ) << "every request let go of the handler";
}

} // namespace
