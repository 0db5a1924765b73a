#include <cstring>
#include <fstream>
#include <functional>
#include <netdb.h>
#include <sstream>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"
#include "common/net/hostresolve.h"
#include "common/net/net.h"
#include "common/net/netmisc.h"
#include "common/net/testsupport/fakeresolver.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/testsupport/workitems.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "strata/coroutine.h"
#include "strata/strtools.h"

namespace
{
// The network core and a job manager on this thread, with a fake resolver.
class YieldingResolveTest : public ::testing::Test
{
protected:
	YieldingResolveTest()
	{
		CNet::Init( 0, &m_FrameFunctionMgr );
		CNet::ResetResolverJobMgrForTesting();
		ResetHostNameCacheForTesting();
	}
	~YieldingResolveTest() override { CNet::Shutdown(); }

	// Runs the body as a job (whose waits time out after unPauseTimeout microseconds when it is not 0);
	// true when it finished at once, without waiting.
	bool BStartJob( CJobMgr &jobMgr, std::function< void() > body, uint64_t unPauseTimeout = 0 )
	{
		m_cJobsRunning += 1;
		CTestJob *pJob = new CTestJob( jobMgr, [ this, body ]( CTestJob & ) {
			body();
			m_cJobsRunning -= 1;
			return true;
		} );
		pJob->m_unPauseTimeout = unPauseTimeout;
		const int cBefore = m_cJobsRunning;
		pJob->StartJob( nullptr );
		return m_cJobsRunning < cBefore;
	}
	// Dispatches both the core's and the manager's completions until every job ended (at most 10 s).
	bool BRunJobsToTheEnd( CJobMgr &jobMgr )
	{
		for ( int i = 0; i < 10000 && m_cJobsRunning > 0; ++i )
		{
			CFrameTimeLimit limit( 5000 );
			CNet::BFrameFuncHandleCompletedWorkItems( &limit );
			DispatchCompletedWorkItems( jobMgr );
			if ( m_cJobsRunning > 0 )
				ThreadSleep( 1 );
		}
		return m_cJobsRunning == 0;
	}

	CJobTestClock m_clock;
	CFrameFunctionMgr m_FrameFunctionMgr;
	CJobMgr m_JobMgr;
	CFakeResolver m_resolver;
	int m_cJobsRunning = 0;
};

// Every job that runs this body puts szHost at the same address of the coroutine stack.
std::function< void() > LookUpFromTheStack( const char *pszName, CIPAndPort *pResult )
{
	return [ pszName, pResult ] {
		char szHost[ 64 ];
		Q_strncpy( szHost, pszName, sizeof( szHost ) );
		EXPECT_TRUE( Coroutine_IsAddressOnStack( szHost ) );
		CNet::YieldingHostStringToNetAdr( szHost, *pResult );
	};
}

TEST_F( YieldingResolveTest, NumericTextNeedsNoWorkItem )
{
	CIPAndPort adr;
	EXPECT_TRUE( BStartJob( m_JobMgr, [ &adr ] { CNet::YieldingHostStringToNetAdr( "10.1.2.3:8080", adr ); } ) );
	EXPECT_EQ( EndpointText( adr ), "10.1.2.3:8080" );

	// No text leaves the address as it was.
	EXPECT_TRUE( BStartJob( m_JobMgr, [ &adr ] {
		CNet::YieldingHostStringToNetAdr( nullptr, adr );
		CNet::YieldingHostStringToNetAdr( "", adr );
	} ) );
	EXPECT_EQ( EndpointText( adr ), "10.1.2.3:8080" );
	EXPECT_EQ( m_resolver.CallCount(), 0 );
	EXPECT_EQ( CNet::GetResolverThreadPool()->GetThreadCount(), 0 );
}

TEST_F( YieldingResolveTest, NameIsResolvedOnAResolverThread )
{
	m_resolver.Answer( "localhost", { "127.0.0.1" } );
	CIPAndPort adr;
	EXPECT_FALSE( BStartJob( m_JobMgr, [ &adr ] { CNet::YieldingHostStringToNetAdr( "localhost:8080", adr ); } ) ) << "the job waits";
	ASSERT_TRUE( BRunJobsToTheEnd( m_JobMgr ) );
	EXPECT_EQ( EndpointText( adr ), "127.0.0.1:8080" );
	ASSERT_EQ( m_resolver.CallCount(), 1 );
	const CFakeResolver::Call_t call = m_resolver.Calls()[ 0 ];
	EXPECT_EQ( call.strName, "localhost" );
	EXPECT_EQ( call.nFamily, AF_INET );
	EXPECT_EQ( call.strThread.rfind( "CNet Resolver", 0 ), 0u ) << call.strThread;
	EXPECT_EQ( CNet::GetResolverJobMgrForTesting(), &m_JobMgr );

	m_resolver.Fail( "nowhere.example", AF_UNSPEC, EAI_NONAME );
	EXPECT_FALSE( BStartJob( m_JobMgr, [ &adr ] { CNet::YieldingHostStringToNetAdr( "nowhere.example:81", adr ); } ) );
	ASSERT_TRUE( BRunJobsToTheEnd( m_JobMgr ) );
	EXPECT_EQ( EndpointText( adr ), "0.0.0.0:0" );
}

// Two jobs wait with their host text at the same address of the coroutine stack; the look-ups run
// only after both have left it, so each must have taken its text along.
TEST_F( YieldingResolveTest, TextOnTheCoroutineStackIsCopiedFirst )
{
	m_resolver.Answer( "one.example", { "192.0.2.1" } );
	m_resolver.Answer( "two.example", { "192.0.2.2" } );

	// The pool's one thread is kept busy, so the look-ups queue until the blocker is let go.
	CWorkThreadPool *pResolverPool = CNet::GetResolverThreadPool();
	pResolverPool->SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthAllBusy );
	CThreadEvent evRelease( true );
	struct CReleaseAtExit
	{
		CThreadEvent &m_ev;
		~CReleaseAtExit() { m_ev.Set(); }
	} releaseAtExit{ evRelease };
	CThreadEvent evStarted;
	CTestItem *pBlocker = new CTestItem;
	pBlocker->m_pStarted = &evStarted;
	pBlocker->m_pHold = &evRelease;
	ASSERT_TRUE( pResolverPool->AddWorkItem( pBlocker ) );
	ASSERT_TRUE( evStarted.Wait( 10000 ) );

	CIPAndPort adrOne, adrTwo;
	EXPECT_FALSE( BStartJob( m_JobMgr, LookUpFromTheStack( "one.example:1111", &adrOne ) ) );
	EXPECT_FALSE( BStartJob( m_JobMgr, LookUpFromTheStack( "two.example:2222", &adrTwo ) ) );
	EXPECT_EQ( m_resolver.CallCount(), 0 );
	evRelease.Set();
	EXPECT_TRUE( BRunJobsToTheEnd( m_JobMgr ) );

	EXPECT_EQ( EndpointText( adrOne ), "192.0.2.1:1111" );
	EXPECT_EQ( EndpointText( adrTwo ), "192.0.2.2:2222" );
	pBlocker->Release();
}

TEST_F( YieldingResolveTest, AnotherJobManagerIsReportedOnce )
{
	CJobMgr otherJobMgr;
	CAssertCapture asserts;
	CIPAndPort adr;
	for ( CJobMgr *pJobMgr : { &m_JobMgr, &otherJobMgr, &otherJobMgr, &m_JobMgr } )
		EXPECT_TRUE( BStartJob( *pJobMgr, [ &adr ] { CNet::YieldingHostStringToNetAdr( "192.0.2.9", adr ); } ) );
	EXPECT_EQ( asserts.CountOf( "The Job Manager changed, that seems bad." ), 1 ) << asserts.All();
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	EXPECT_EQ( CNet::GetResolverJobMgrForTesting(), &m_JobMgr ) << "the first manager is kept";

	// Outside a job there is nobody to suspend.
	CNet::YieldingHostStringToNetAdr( "192.0.2.9", adr );
	EXPECT_EQ( asserts.CountOf( "g_pJobCur != NULL" ), 1 ) << asserts.All();
}

// The reverse look-up asks the system (its hosts file for the loopback address).
TEST_F( YieldingResolveTest, ReverseLookUpOfTheLoopbackAddress )
{
	std::ifstream hosts( "/etc/hosts" );
	std::stringstream text;
	text << hosts.rdbuf();
	if ( text.str().find( "127.0.0.1" ) == std::string::npos || text.str().find( "localhost" ) == std::string::npos )
		GTEST_SKIP() << "the hosts file does not name 127.0.0.1: the look-up would leave this machine";

	SetNameInfoForTesting( nullptr ); // the system's own, in place of the fake's
	CIPAddress adrLoopback;
	ASSERT_TRUE( adrLoopback.BSetFromString( "127.0.0.1", nullptr ) );
	std::string strName;
	EXPECT_FALSE( BStartJob( m_JobMgr, [ & ] {
		char szName[ 64 ];
		memset( szName, 'x', sizeof( szName ) );
		CNet::YieldingIPAddrToHostName( adrLoopback, szName, sizeof( szName ) );
		strName = szName;
	} ) );
	ASSERT_TRUE( BRunJobsToTheEnd( m_JobMgr ) );
	EXPECT_EQ( strName, "localhost" );
}

// A job whose wait times out goes on while its look-up still runs, or after the look-up ran but before
// its completion was dispatched. Either way the job takes no answer (it would read what another thread
// writes or wrote without any hand-over), and the look-up writes nowhere the job owned: the name of
// the reverse look-up, above all, lands in the item, not in a buffer the job has freed by then.
TEST_F( YieldingResolveTest, ALookUpThatOutlivesItsWaitAnswersNothing )
{
	m_resolver.Answer( "svc.example", { "192.0.2.5" } );
	m_resolver.AnswerReverse( "192.0.2.5", "svc.example" );
	CIPAddress adrService;
	ASSERT_TRUE( adrService.BSetFromString( "192.0.2.5", nullptr ) );

	struct Case
	{
		const char *pchLookUp;
		std::function< std::string() > fnLookUp; // runs in the job
		CWorkThreadPool *pPool;                  // where the item runs and completes
		const char *pchAnswer;
	};
	const Case rgCases[] = {
		{ "YieldingHostStringToNetAdr",
			[] {
				CIPAndPort adr;
				CNet::YieldingHostStringToNetAdr( "svc.example:8443", adr );
				return EndpointText( adr );
			},
			CNet::GetResolverThreadPool(), "192.0.2.5:8443" },
		{ "YieldingIPAddrToHostName",
			[ adrService ] {
				char szName[ 64 ];
				memset( szName, 'x', sizeof( szName ) );
				CNet::YieldingIPAddrToHostName( adrService, szName, sizeof( szName ) );
				return std::string( szName );
			},
			CNet::GetResolverThreadPool(), "svc.example" },
		{ "YieldingResolveHostNameOrIPWithPort", [] { return EndpointText( YieldingResolveHostNameOrIPWithPort( "svc.example:8443", k_nDNSLookupIPv4 ) ); },
			&m_JobMgr.GetWorkThreadPool(), "192.0.2.5:8443" },
	};
	const std::string strEmptyAddress = EndpointText( CIPAndPort() );
	for ( const Case &c : rgCases )
	{
		SCOPED_TRACE( c.pchLookUp );
		const std::string strNoAnswer = c.pchAnswer == std::string( "svc.example" ) ? "" : strEmptyAddress;
		std::string strResult;
		EXPECT_FALSE( BStartJob( m_JobMgr, [ & ] { strResult = c.fnLookUp(); } ) );
		ASSERT_TRUE( BRunJobsToTheEnd( m_JobMgr ) );
		EXPECT_EQ( strResult, c.pchAnswer ) << "answered within its wait";

		for ( bool bLookUpRunning : { true, false } )
		{
			SCOPED_TRACE( bLookUpRunning ? "the look-up still runs" : "the look-up ran, its completion waits" );
			strResult = "unset";
			ResetHostNameCacheForTesting();
			m_resolver.HoldCalls();
			EXPECT_FALSE( BStartJob( m_JobMgr, [ & ] { strResult = c.fnLookUp(); }, k_cMicroSecSecond ) );
			ASSERT_TRUE( m_resolver.BWaitForHeldCall( 10000 ) );
			if ( !bLookUpRunning )
			{
				m_resolver.LetHeldCallsGo();
				for ( int i = 0; i < 10000 && c.pPool->GetCompletedWorkItemCount() == 0; ++i )
					ThreadSleep( 1 );
				ASSERT_EQ( c.pPool->GetCompletedWorkItemCount(), 1 );
			}
			AdvanceFramesTo( m_JobMgr, CSTime::LServerTimeCur() + k_cMicroSecSecond );
			EXPECT_EQ( m_cJobsRunning, 0 ) << "the time-out ended the job";
			EXPECT_EQ( strResult, strNoAnswer );

			// The late completion is routed to nobody and quietly released.
			CAssertCapture asserts;
			m_resolver.LetHeldCallsGo();
			for ( int i = 0; i < 10000 && c.pPool->GetCompletedWorkItemCount() == 0; ++i )
				ThreadSleep( 1 );
			ASSERT_EQ( c.pPool->GetCompletedWorkItemCount(), 1 );
			CFrameTimeLimit limit( 5000 );
			CNet::BFrameFuncHandleCompletedWorkItems( &limit );
			DispatchCompletedWorkItems( m_JobMgr );
			EXPECT_EQ( c.pPool->GetCompletedWorkItemCount(), 0 );
			EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
			EXPECT_EQ( strResult, strNoAnswer );
		}
	}
}

// The look-up of the resolution module runs on the job manager's own pool.
TEST_F( YieldingResolveTest, ResolveHostNameOrIPWithPort )
{
	m_resolver.Answer( "svc.example", { "192.0.2.5" } );
	m_resolver.Fail( "nowhere.example", AF_UNSPEC, EAI_NONAME );
	struct Case
	{
		const char *pszHost;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "svc.example:8443", "192.0.2.5:8443" },
		{ "nowhere.example:8080", "0.0.0.0:0" },
		{ "198.51.100.4:25", "198.51.100.4:25" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszHost );
		CIPAndPort adr;
		CIPAddress adrOnly;
		BStartJob( m_JobMgr, [ &adr, &adrOnly, &c ] {
			adr = YieldingResolveHostNameOrIPWithPort( c.pszHost, k_nDNSLookupIPv4 );
			adrOnly = YieldingResolveHostNameOrIP( c.pszHost, k_nDNSLookupIPv4 );
		} );
		ASSERT_TRUE( BRunJobsToTheEnd( m_JobMgr ) );
		EXPECT_EQ( EndpointText( adr ), c.pszExpected );
		EXPECT_TRUE( adrOnly == adr || !adr.IsValid() );
	}
	EXPECT_EQ( CNet::GetResolverThreadPool()->GetThreadCount(), 0 );

	CAssertCapture asserts;
	EXPECT_EQ( EndpointText( YieldingResolveHostNameOrIPWithPort( "svc.example", k_nDNSLookupIPv4 ) ), "0.0.0.0:0" );
	EXPECT_EQ( asserts.CountOf( "g_pJobCur != NULL" ), 1 ) << asserts.All();
}

} // namespace
