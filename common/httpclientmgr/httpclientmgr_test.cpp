// The client manager: the proxy override for present and later clients, removal, re-discovery and the
// status report's lines of its own.
#include "common/httpclientmgr/httpclientmgr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/httpclient/testsupport/clienttestenv.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/net/net.h"
#include "raro1/testsupport/assertcapture.h"
#include "stat.h"

namespace
{
// Copies the list into standard strings so that its hosts, their number and their order are
// checked by one comparison.
std::vector< std::string > ExcludedHosts( const CHTTPClient &client )
{
	std::vector< std::string > vecHosts;
	for ( const CUtlString &strHost : client.m_vecProxyOverrideExcludedHosts )
		vecHosts.push_back( strHost.Get() );
	return vecHosts;
}
} // namespace

TEST( HTTPClientMgr, AProxyOverrideReachesEveryClientAndThoseMadeLater )
{
	CClientTestEnv env;
	// Clients are declared after env and so are destroyed before it: each destructor still has to
	// find the manager to leave its registry.
	std::unique_ptr< CHTTPClient > pEarly = env.NewClient( "Early" );
	// A list of the client's own, so that the override has something to replace: "own.test" must
	// be gone afterwards, not merged with "<local>".
	pEarly->SetManualProxyExclusionList( "own.test" );

	env.m_ClientMgr.SetProxyOverride( "127.0.0.1:3128", true );
	// No second SetProxyOverride call is made for this client; it gets the stored override while
	// it registers.
	std::unique_ptr< CHTTPClient > pLate = env.NewClient( "Late" );
	for ( CHTTPClient *pClient : { pEarly.get(), pLate.get() } )
	{
		SCOPED_TRACE( pClient->m_strName.Get() );
		EXPECT_TRUE( pClient->m_bUseManualProxy );
		EXPECT_STREQ( pClient->m_strProxyHostString.Get(), "127.0.0.1:3128" );
		EXPECT_EQ( ExcludedHosts( *pClient ), std::vector< std::string >{ "<local>" } );
	}

	// Without the local exclusion the earlier "<local>" has to be cleared, not kept from the first
	// override.
	env.m_ClientMgr.SetProxyOverride( "127.0.0.1:8080", false );
	EXPECT_STREQ( pEarly->m_strProxyHostString.Get(), "127.0.0.1:8080" );
	EXPECT_TRUE( ExcludedHosts( *pEarly ).empty() );

	// Turning the override off switches the proxies off and leaves the lists as they are.
	pLate->SetManualProxyExclusionList( "keep.test" );
	// Empty and null text both mean no proxy. The true passed along must have no effect here, or
	// "<local>" would replace "keep.test".
	for ( const char *pchOff : { "", ( const char * )nullptr } )
	{
		env.m_ClientMgr.SetProxyOverride( pchOff, true );
		EXPECT_FALSE( pLate->m_bUseManualProxy );
		EXPECT_STREQ( pLate->m_strProxyHostString.Get(), "" );
		EXPECT_EQ( ExcludedHosts( *pLate ), std::vector< std::string >{ "keep.test" } );
	}
	// The stored override has to be gone too, or a client registered now would still pick up the
	// old proxy.
	std::unique_ptr< CHTTPClient > pAfterOff = env.NewClient( "AfterOff" );
	EXPECT_FALSE( pAfterOff->m_bUseManualProxy );
}

TEST( HTTPClientMgr, RemovingAnUnknownClientAssertsAndChangesNothing )
{
	CClientTestEnv env;
	std::unique_ptr< CHTTPClient > pClient = env.NewClient();
	CAssertCapture asserts;
	// Nothing lies behind this address, so the lookup may compare the pointer but must not follow
	// it.
	env.m_ClientMgr.RemoveHTTPClient( reinterpret_cast< CHTTPClient * >( 0x1000 ) );
	// The captured text is the asserted expression itself; rewording that statement in the manager
	// means changing it here as well.
	EXPECT_EQ( asserts.CountOf( "m_vecpHTTPClients.FindAndFastRemove( pHTTPClient )" ), 1 );
	ASSERT_EQ( env.m_ClientMgr.GetHTTPClientCount(), 1 );
	EXPECT_EQ( env.m_ClientMgr.GetHTTPClient( 0 ), pClient.get() );
}

TEST( HTTPClientMgr, ProxyRediscoveryReachesEveryClient )
{
	CClientTestEnv env;
	std::unique_ptr< CHTTPClient > pFirst = env.NewClient( "First" );
	std::unique_ptr< CHTTPClient > pSecond = env.NewClient( "Second" );
	env.m_ClientMgr.RequestProxyRediscovery();
	// The second request must count separately: a plain flag would merge the two, a counter
	// reaches 2.
	env.m_ClientMgr.RequestProxyRediscovery();
	EXPECT_EQ( pFirst->m_cProxyRediscoveryRequests.load(), 2u );
	EXPECT_EQ( pSecond->m_cProxyRediscoveryRequests.load(), 2u );
}

TEST( HTTPClientMgr, StatusReportNamesEachClientAndItsThrottle )
{
	CClientTestEnv env;
	std::unique_ptr< CHTTPClient > pPlain = env.NewClient( "Plain" );
	std::unique_ptr< CHTTPClient > pBusy = env.NewClient( "Busy" );
	// Only this client gets counts. Plain stays at zero, which shows that the "proxied" part is
	// left out when there is nothing to report.
	pBusy->m_cRequestsMade = 5;
	pBusy->m_cRequestsCompleted = 4;
	pBusy->m_cRequestsProxied = 2;
	CSTime::SetServerTimeCur( 7000000 );
	// The expected throttle line follows from these numbers: 8000 * 8 / 1000 = 64 kbps, and
	// 7250000 - 7000000 = 250000 microseconds = 250 msec.
	pBusy->SetRecvThrottle( 8000 );
	const int32_t iGroup = pBusy->m_iRecvThrottleGroup;
	CNet::GetRecvThrottleGroup( iGroup )->m_usecNextAllowedRecv = 7250000;

	// The report's lines are shown once the group is raised to level 1.
	CScopedSpewGroupLevels levels( k_ESpewHTTPClient, 1, 1 );
	CScopedRecordingLog log;
	env.m_ClientMgr.ReportStatus( 0 );
	const std::vector< std::string > vecExpected = {
		"   Plain - 0 total requests made 0 completed (3 max/host)\n",
		"   Busy - 5 total requests made (2 proxied) 4 completed (3 max/host)\n",
		"      Receive throttle group " + std::to_string( iGroup ) + " : 64 kbps, 1 connections, 250 msec\n",
	};
	EXPECT_EQ( log.Lines(), vecExpected );
	for ( const RecordedEvent_t &event : log.Instance().Events() )
	{
		EXPECT_EQ( event.m_eGroup, k_ESpewHTTPClient );
		EXPECT_EQ( event.m_nConsoleLevel, 1 );
		EXPECT_EQ( event.m_nLogFileLevel, 1 );
	}

	// A group the network core no longer knows.
	CScopedRecordingLog logInvalid;
	pBusy->m_iRecvThrottleGroup = 4000;
	env.m_ClientMgr.ReportStatus( 0 );
	const std::vector< std::string > vecInvalid = logInvalid.Lines();
	// Two client lines and one throttle line; stops here if there are fewer, since index 2 is read
	// next.
	ASSERT_EQ( vecInvalid.size(), 3u );
	EXPECT_EQ( vecInvalid[ 2 ], "      Receive throttle group 4000 : invalid!\n" );
	// Puts the real group back before the client is destroyed, so that its teardown does not work
	// with the made-up number.
	pBusy->m_iRecvThrottleGroup = iGroup;
}
