// The updater thread's one request and the main thread that sends it, over a live HTTP client, and the
// manifest download's way through hosts that cannot answer, a quit and a shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testmain/recordingupdateui.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scopedenv.h"
#include "schema/clientmetrics.pb.h"
#include "zuza0/platform.h"

// The tests play both sides of the hand-over: a second thread, or the test itself, calls
// SendRequestOnMainThread or DownloadManifest, while the test thread stands in for the main thread
// by running frames on the test client. The sides meet in the updater's pending request and
// handle, so each hand-over test checks what the waiting call returned and how many requests the
// client made. The manifest tests also compare the log and the per-host records. A worker captures
// the test's locals by reference, so it is joined before they are read for good or go away.
static CScratchHome &s_PendingRequestScratchHome = ScratchHome();

namespace
{
size_t CountOf( const std::string &strText, const std::string &strPart )
{
	size_t n = 0;
	// The search resumes one character after each match's start, so overlapping matches count too:
	// "aa" is found twice in "aaa".
	for ( size_t nAt = strText.find( strPart ); nAt != std::string::npos; nAt = strText.find( strPart, nAt + 1 ) )
		++n;
	return n;
}

// An updater with no configuration file of its own, its UI and a live client.
class PendingRequestTest : public ::testing::Test
{
protected:
	// Members initialise in declaration order, so m_Dir must stay declared before m_Config, which
	// takes a path from it. The body writes the file before it creates the updater, so the
	// configuration is there from the updater's first moment.
	PendingRequestTest() : m_Config( "KESTREL_CLIENT_CONFIG_FILE", m_Dir.Path( "admin.cfg" ).c_str() ), m_Args( {} )
	{
		WriteWholeFile( m_Dir.Path( "admin.cfg" ), "ClientDownloadHost=127.0.0.1:1\n" );
		m_pUpdater = std::make_unique< CKestrelUpdater >();
		m_pUpdater->SetUpdateStatusUI( &m_UI );
		m_pClient = std::make_unique< CUpdaterTestClient >( *m_pUpdater );
	}
	~PendingRequestTest() override
	{
		// The client was built on a reference to the updater, so it goes first, while the updater
		// still exists.
		m_pClient.reset();
		m_pUpdater->Shutdown();
	}

	CScratchDir m_Dir;
	CScopedEnv m_Config;
	CUpdaterCommandLineScope m_Args;
	// Declared before m_pUpdater, and so destroyed after it, because the updater is given this
	// object's address.
	CRecordingUpdateUI m_UI;
	std::unique_ptr< CKestrelUpdater > m_pUpdater;
	std::unique_ptr< CUpdaterTestClient > m_pClient;
};

TEST_F( PendingRequestTest, RequestMadeAfterAQuitOrShutdownIsNeverSent )
{
	for ( const bool bShutdown : { false, true } )
	{
		SCOPED_TRACE( bShutdown ? "shutdown" : "quit" );
		if ( bShutdown )
			m_pUpdater->Shutdown();
		else
			m_UI.m_bUserQuit = true;
		CBootstrapLogTail log;
		CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, "127.0.0.1:1", "/m", false );
		const double flStart = Plat_FloatTime();
		EXPECT_EQ( nullptr, m_pUpdater->SendRequestOnMainThread( pRequest, 250 ) );
		// The limit of 0.2 s is shorter than one 250 ms poll sleep, so passing it shows the call
		// returned at its first stop check instead of waiting a round.
		EXPECT_LT( Plat_FloatTime() - flStart, 0.2 );
		// Gives a request that was published by mistake several frames in which to go out.
		for ( int i = 0; i < 20; ++i )
			m_pClient->RunFrame();
		EXPECT_EQ( 0u, m_pClient->Client().m_cRequestsMade );
		EXPECT_EQ( std::string::npos, log.Text().find( "Manifest download: send request" ) );
		// SendRequestOnMainThread only stores the pointer and takes no reference, so the test's
		// own must last until the call has returned.
		pRequest->Release();
	}
}

TEST_F( PendingRequestTest, MainThreadSendsTheRequestOnceAndHandsTheHandleBack )
{
	CBootstrapLogTail log;
	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, "127.0.0.1:1", "/m", false );
	std::atomic< CHTTPRequestHandle * > pHandle{ nullptr };
	std::atomic< bool > bReturned{ false };
	std::thread updaterThread(
		[ & ]
		{
			// The handle is stored before the flag, so whoever sees bReturned true also sees the
			// handle.
			pHandle = m_pUpdater->SendRequestOnMainThread( pRequest, 5 );
			bReturned = true;
		} );
	// Frames have to run before the join: the worker waits for a handle that only a frame can
	// supply, and joining first would hang.
	EXPECT_TRUE( m_pClient->RunFramesUntil( [ & ] { return bReturned.load(); } ) );
	updaterThread.join();
	ASSERT_NE( nullptr, pHandle.load() );
	EXPECT_EQ( pRequest, pHandle.load()->m_pClientRequest );
	// The handle is the updater's now; later frames find nothing to send.
	EXPECT_TRUE( m_pClient->RunFramesUntil( [ & ] { return pHandle.load()->BFinished(); } ) );
	EXPECT_FALSE( pHandle.load()->m_bSuccessful );
	// Still one after all the later frames, because the worker cleared request and handle together
	// under the lock; clearing the handle alone would let the next frame send again.
	EXPECT_EQ( 1u, m_pClient->Client().m_cRequestsMade );
	EXPECT_EQ( 1u, CountOf( log.Text(), "] Manifest download: send request\r\n" ) ) << log.Text();
	pHandle.load()->Release();
	pRequest->Release();
}

TEST_F( PendingRequestTest, ShutdownWhileWaitingTakesTheRequestBack )
{
	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, "127.0.0.1:1", "/m", false );
	CHTTPRequestHandle *pHandle = nullptr;
	bool bReturned = false;
	std::thread updaterThread(
		[ & ]
		{
			pHandle = m_pUpdater->SendRequestOnMainThread( pRequest, 5 );
			bReturned = true;
		} );
	// No frame runs while the request waits.
	ThreadSleep( 50 );
	// The waiting loop notices the stop at its next poll, about 5 ms later, and takes the unsent
	// request back.
	m_pUpdater->Shutdown();
	updaterThread.join();
	EXPECT_TRUE( bReturned );
	EXPECT_EQ( nullptr, pHandle );
	// Run only after the join, when the request has been withdrawn; an earlier frame could still
	// find it and send it.
	m_pClient->RunFrame();
	EXPECT_EQ( 0u, m_pClient->Client().m_cRequestsMade );
	pRequest->Release();
}

TEST_F( PendingRequestTest, ManifestFromHostsThatCannotAnswerIsNullWithARecordPerHost )
{
	ASSERT_TRUE( m_pUpdater->BInit( NewUpdaterTestHTTPClient(), true ) );
	ASSERT_EQ( 2, m_pUpdater->GetHosts().Count() );
	CBootstrapLogTail log;
	CClientMetrics_ClientBootstrap_Summary summary;
	int nStatus = -1;
	// A non-null start value, never dereferenced, so that the null expected below must come from
	// the call.
	KeyValues *pManifest = reinterpret_cast< KeyValues * >( 1 );
	std::atomic< bool > bReturned{ false };
	std::thread updaterThread(
		[ & ]
		{
			m_pUpdater->ResetHostIndex();
			pManifest = m_pUpdater->DownloadManifest( &nStatus, false, &summary );
			bReturned = true;
		} );
	EXPECT_TRUE( m_pClient->RunFramesUntil( [ & ] { return bReturned.load(); } ) );
	updaterThread.join();
	EXPECT_EQ( nullptr, pManifest );
	EXPECT_EQ( 0, nStatus );
	// One past the last of the two hosts, which marks the list as used up.
	EXPECT_EQ( 2, m_pUpdater->GetCurrentHostIndex() );
	EXPECT_EQ( 2u, m_pClient->Client().m_cRequestsMade );
	ASSERT_EQ( 2, summary.manifest_requests_size() );
	// The one configured address is tried twice: first over http below /client, then over https
	// without that prefix.
	const char *rgpchPaths[] = { "/client/kestrel_cmd_linuxarm64", "/kestrel_cmd_linuxarm64" };
	for ( int i = 0; i < 2; ++i )
	{
		const CClientMetrics_ClientBootstrap_RequestInfo &record = summary.manifest_requests( i );
		EXPECT_EQ( "127.0.0.1:1", record.original_hostname() );
		EXPECT_EQ( "127.0.0.1:1", record.actual_hostname() );
		EXPECT_EQ( rgpchPaths[ i ], record.path() );
		EXPECT_EQ( rgpchPaths[ i ], record.base_name() );
		EXPECT_TRUE( record.has_success() );
		EXPECT_FALSE( record.success() );
		// A host that gave no HTTP answer still gets a status code, with value 0; a cancelled
		// request, in the next test, has none at all.
		EXPECT_TRUE( record.has_status_code() );
		EXPECT_EQ( 0u, record.status_code() );
		EXPECT_EQ( 0u, record.bytes_received() );
		EXPECT_EQ( 0u, record.num_retries() );
	}
	const std::string strLog = log.Text();
	EXPECT_NE( std::string::npos, strLog.find( "] Downloading manifest: http://127.0.0.1:1/client/kestrel_cmd_linuxarm64\r\n" ) ) << strLog;
	// A refused connect is named as one, with the host, never as an error status.
	EXPECT_NE( std::string::npos, strLog.find( "] Download failed: connection refused by 127.0.0.1:1 (127.0.0.1:1/client/kestrel_cmd_linuxarm64)\r\n" ) )
		<< strLog;
	EXPECT_NE( std::string::npos, strLog.find( "] Downloading manifest: https://127.0.0.1:1/kestrel_cmd_linuxarm64\r\n" ) ) << strLog;
	EXPECT_NE( std::string::npos, strLog.find( "] Download failed: connection refused by 127.0.0.1:1 (127.0.0.1:1/kestrel_cmd_linuxarm64)\r\n" ) ) << strLog;
	EXPECT_EQ( std::string::npos, strLog.find( "http error 0" ) ) << strLog;
	EXPECT_EQ( 1u, CountOf( strLog, "] DownloadManifest - exhausted list of download hosts\r\n" ) ) << strLog;
	EXPECT_EQ( std::string::npos, strLog.find( "Failing manifest download" ) ) << strLog;

	// With the list used up the next call asks nobody.
	CBootstrapLogTail again;
	// Called on the test thread with no frames running, which works only because no host is left:
	// a request handed over here would wait forever.
	EXPECT_EQ( nullptr, m_pUpdater->DownloadManifest( &nStatus, false, &summary ) );
	EXPECT_EQ( 2, summary.manifest_requests_size() );
	EXPECT_EQ( 1u, CountOf( again.Text(), "] DownloadManifest - exhausted list of download hosts\r\n" ) );
}

TEST_F( PendingRequestTest, QuitOrShutdownWhileTheAnswerIsAwaited )
{
	ASSERT_TRUE( m_pUpdater->BInit( NewUpdaterTestHTTPClient(), true ) );
	struct Case
	{
		bool bShutdown;
		const char *pchLine;
	};
	for ( const Case &c : { Case{ false, "] Manifest download: cancelled:true shutdown:false\r\n" },
			  Case{ true, "] Manifest download: cancelled:false shutdown:true\r\n" } } )
	{
		SCOPED_TRACE( c.pchLine );
		CBootstrapLogTail log;
		CClientMetrics_ClientBootstrap_Summary summary;
		int nStatus = -1;
		std::atomic< bool > bReturned{ false };
		KeyValues *pManifest = reinterpret_cast< KeyValues * >( 1 );
		std::thread updaterThread(
			[ & ]
			{
				m_pUpdater->ResetHostIndex();
				pManifest = m_pUpdater->DownloadManifest( &nStatus, false, &summary );
				bReturned = true;
			} );
		// Only the updater's step runs: the request goes out and never completes.
		EXPECT_TRUE( m_pClient->RunFramesUntil(
			[ & ] { return log.Text().find( "Manifest download: waiting for download to finish" ) != std::string::npos; }, 20, false ) );
		// Sets the flag directly instead of calling Shutdown, so that it can be cleared again and
		// the same updater serves the next case.
		if ( c.bShutdown )
			m_pUpdater->m_bShouldShutdown = true;
		else
			m_UI.m_bUserQuit = true;
		// No frame runs during this join, so the stop alone must end the wait for the answer.
		updaterThread.join();
		EXPECT_TRUE( bReturned );
		EXPECT_EQ( nullptr, pManifest );
		EXPECT_EQ( 1, summary.manifest_requests_size() );
		EXPECT_FALSE( summary.manifest_requests( 0 ).has_status_code() );
		EXPECT_NE( std::string::npos, log.Text().find( c.pchLine ) ) << log.Text();
		EXPECT_EQ( std::string::npos, log.Text().find( "Manifest download: finished" ) ) << log.Text();
		// A stop left set would make the next case's SendRequestOnMainThread return null before
		// sending, and the awaited log line would not appear.
		m_UI.m_bUserQuit = false;
		m_pUpdater->m_bShouldShutdown = false;
	}
}
} // namespace
