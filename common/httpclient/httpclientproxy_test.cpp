// Proxy choice on a worker thread's settings: the environment's proxy variables and exclusions, the
// exclusion patterns, the manual proxy with its re-resolution, the per-destination decision cache with
// its ages, re-reading the environment, and a request whose host does not resolve.
#include "common/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/httpclient/httpclientworkitem.h"
#include "common/httpclient/testsupport/clienttestenv.h"
#include "common/net/netmisc.h"
#include "raro1/testsupport/assertcapture.h"
#include "rtime.h"
#include "stat.h"
#include "zuza0/platform.h"

namespace
{
std::string Text( const CIPAndPort &adr )
{
	char rgch[ 64 ];
	adr.ToString( rgch, sizeof( rgch ), false );
	return rgch;
}

CIPAndPort Endpoint( const char *pchAddress, uint16_t usPort )
{
	CIPAndPort adr;
	EXPECT_TRUE( adr.BSetFromString( pchAddress, nullptr ) ) << pchAddress;
	adr.m_usPort = usPort;
	return adr;
}

std::vector< std::string > Strings( const CUtlVector< CUtlString > &vec )
{
	std::vector< std::string > vecOut;
	for ( const CUtlString &str : vec )
		vecOut.push_back( str.Get() );
	return vecOut;
}

// The frame clock and the cached calendar time at fixed values for the test, restored afterwards.
class CScopedClocks
{
public:
	CScopedClocks() : m_lOldServerTime( CSTime::LServerTimeCur() )
	{
		CSTime::SetServerTimeCur( 1000000000000ull );
		CRTime::SetRTime32TimeCurForTesting( k_rtNow );
	}
	~CScopedClocks()
	{
		CSTime::SetServerTimeCur( uint64_t( m_lOldServerTime ) );
		CRTime::SetRTime32TimeCurForTesting( 0 );
	}
	CScopedClocks( const CScopedClocks & ) = delete;
	CScopedClocks &operator=( const CScopedClocks & ) = delete;
	static void AdvanceSeconds( int nSeconds ) { CSTime::AdvanceServerTimeCur( nSeconds * 1000000 ); }

	static constexpr RTime32 k_rtNow = 1800000000;

private:
	int64_t m_lOldServerTime;
};

class HTTPClientProxyTest : public ::testing::Test
{
protected:
	HTTPClientProxyTest() : m_pClient( m_env.NewClient() ), m_Thread( &m_pClient->m_ThreadPool, m_pClient.get() ) {}

	// A request as the worker step leaves it before the decision: the host text and the server address.
	CHTTPClientRequest *NewRequest( const char *pchHost, const char *pchServer, bool bHTTPS = false )
	{
		CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, pchHost, "/", bHTTPS );
		if ( pchServer )
			pRequest->m_ipAndPortServer = Endpoint( pchServer, bHTTPS ? 443 : 80 );
		else
			pRequest->m_ipAndPortServer.m_usPort = bHTTPS ? 443 : 80;
		m_vecRequests.push_back( std::make_unique< CReleasedAtEnd< CHTTPClientRequest > >( pRequest ) );
		return pRequest;
	}
	// The decision: "direct", or the proxy's address and port.
	std::string Decide( CHTTPClientRequest *pRequest )
	{
		CIPAndPort adrProxy;
		return m_pClient->BShouldRequestUseProxy( &m_Thread, pRequest, &adrProxy ) ? Text( adrProxy ) : "direct";
	}
	// The main thread reads the environment; the worker thread takes that reading.
	void Discover()
	{
		ResetHostNameCacheForTesting();
		m_pClient->ReadProxyEnvironment();
		m_Thread.DiscoverProxySettingsFromEnvironment();
	}

	CClientTestEnv m_env;
	std::unique_ptr< CHTTPClient > m_pClient;
	CHTTPClientWorkThread m_Thread;
	std::vector< std::unique_ptr< CReleasedAtEnd< CHTTPClientRequest > > > m_vecRequests;
};

TEST_F( HTTPClientProxyTest, TheFirstDefinedVariableDecidesEachProxyAndTheExclusions )
{
	m_env.m_Resolver.Answer( "proxy.test", { "127.0.0.4" } );
	struct Case_t
	{
		const char *m_pchName;
		std::vector< std::pair< const char *, const char * > > m_vecVariables;
		const char *m_pchHTTP;
		const char *m_pchHTTPS;
		std::vector< std::string > m_vecExcluded;
	};
	const Case_t rgCases[] = {
		{ "nothing set", {}, "0.0.0.0:0", "0.0.0.0:0", {} },
		{ "an empty HTTP_PROXY hides http_proxy", { { "HTTP_PROXY", "" }, { "http_proxy", "127.0.0.2:3128" } }, "0.0.0.0:0", "0.0.0.0:0", {} },
		{ "https falls back to the http proxy", { { "http_proxy", "http://u:pw@127.0.0.2:3128/" } }, "127.0.0.2:3128", "127.0.0.2:3128", {} },
		{ "each its own", { { "http_proxy", "127.0.0.2:3128" }, { "https_proxy", "https://127.0.0.3:8443" }, { "ALL_PROXY", "127.0.0.9:1" } },
			"127.0.0.2:3128", "127.0.0.3:8443", {} },
		{ "ALL_PROXY by name", { { "ALL_PROXY", "socks://proxy.test:1080" } }, "127.0.0.4:1080", "127.0.0.4:1080", {} },
		{ "a name that does not resolve", { { "http_proxy", "nowhere.test:3128" } }, "0.0.0.0:3128", "0.0.0.0:3128", {} },
		{ "no port", { { "http_proxy", "127.0.0.2" } }, "127.0.0.2:0", "127.0.0.2:0", {} },
		{ "NO_PROXY * drops both", { { "http_proxy", "127.0.0.2:3128" }, { "https_proxy", "127.0.0.3:3128" }, { "NO_PROXY", "*" } }, "0.0.0.0:0",
			"0.0.0.0:0", {} },
		{ "patterns trimmed and dotted ones widened", { { "NO_PROXY", " .dom.test/ ;, word" }, { "no_proxy", "ignored" } }, "0.0.0.0:0", "0.0.0.0:0",
			{ "*.dom.test", "word" } },
		{ "no_proxy when NO_PROXY is not defined", { { "no_proxy", "<local>,10.0.0.0/8" } }, "0.0.0.0:0", "0.0.0.0:0", { "<local>", "10.0.0.0/8" } },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		std::vector< std::unique_ptr< CScopedEnv > > vecEnv;
		for ( const auto &variable : c.m_vecVariables )
			vecEnv.push_back( std::make_unique< CScopedEnv >( variable.first, variable.second ) );
		m_Thread.m_vecAutoDetectedProxyExcludedHosts.RemoveAll();
		Discover();
		EXPECT_EQ( Text( m_Thread.m_ipAndPortHTTPProxy ), c.m_pchHTTP );
		EXPECT_EQ( Text( m_Thread.m_ipAndPortHTTPSProxy ), c.m_pchHTTPS );
		EXPECT_EQ( Strings( m_Thread.m_vecAutoDetectedProxyExcludedHosts ), c.m_vecExcluded );
		EXPECT_TRUE( m_Thread.m_bProxySettingsDiscovered );
		EXPECT_TRUE( m_Thread.m_bProxyAutoDetect );
	}
}

TEST_F( HTTPClientProxyTest, AReadingWithoutExclusionsKeepsTheEarlierPatterns )
{
	{
		CScopedEnv noProxy( "NO_PROXY", "a.test" );
		Discover();
	}
	for ( const char *pchNoProxy : { static_cast< const char * >( nullptr ), "*" } )
	{
		CScopedEnv noProxy( "NO_PROXY", pchNoProxy );
		Discover();
		EXPECT_EQ( Strings( m_Thread.m_vecAutoDetectedProxyExcludedHosts ), std::vector< std::string >{ "a.test" } );
	}
}

TEST_F( HTTPClientProxyTest, ExclusionPatternsMatchAddressesRangesAndHostNames )
{
	// An address of this machine that is not a loopback address.
	g_vecIPv4ThisBox.Append( Endpoint( "192.0.2.7", 0 ) );
	struct Case_t
	{
		const char *m_pchPattern;
		const char *m_pchHost;
		const char *m_pchServer;
		bool m_bHTTPS;
		bool m_bExcluded;
	};
	const Case_t rgCases[] = {
		{ "<-loopback>", "127.0.0.1:8080", "127.0.0.1", false, true },
		{ "<-LOOPBACK>", "localhost", "10.9.9.9", false, true },
		{ "<-loopback>", "box.test", "192.0.2.7", false, false },
		{ "<local>", "box.test", "192.0.2.7", false, true },
		{ "<local>", "localhost", "10.9.9.9", true, true },
		{ "<local>", "far.test", "10.9.9.9", false, false },
		{ "10.0.0.0/8", "a.test", "10.1.2.3", false, true },
		{ "10.0.0.0/8", "a.test", "::ffff:10.1.2.3", false, true },
		{ "10.0.0.0/8", "a.test", "11.0.0.1", false, false },
		{ "10.0.0.0/8", "a.test", "2001:db8::1", false, false },
		{ "10.0.0.0/8", "unresolved.test", nullptr, false, false },
		{ "2001:db8::/32", "a.test", "2001:db8::5", false, true },
		{ "2001:db8::/32", "a.test", "10.1.2.3", false, false },
		{ "0.0.0.0/0", "a.test", "10.1.2.3", false, false },
		{ "*", "unresolved.test", nullptr, false, true },
		{ "*.dom.test", "a.dom.test:8080", "10.1.2.3", false, true },
		{ "*.dom.test", "A.DOM.TEST", "10.1.2.3", false, true },
		{ "*.dom.test", "dom.test", "10.1.2.3", false, false },
		{ "http://*.dom.test", "a.dom.test", "10.1.2.3", false, true },
		{ "http://*.dom.test", "a.dom.test", "10.1.2.3", true, false },
		{ "HTTPS://a.dom.test", "a.dom.test", "10.1.2.3", true, true },
		{ "10.1.*", "a.test", "10.1.2.3", false, true },
		{ "*", ":8080", "10.1.2.3", false, false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( std::string( c.m_pchPattern ) + " " + c.m_pchHost + ( c.m_bHTTPS ? " https" : " http" ) );
		CHTTPClientRequest *pRequest = NewRequest( c.m_pchHost, c.m_pchServer, c.m_bHTTPS );
		CUtlVector< CUtlString > vecPatterns;
		vecPatterns.Append( CUtlString( "nothing.test" ) );
		vecPatterns.Append( CUtlString( c.m_pchPattern ) );
		EXPECT_EQ( m_Thread.BIsHostExcludedFromProxy( pRequest, vecPatterns ), c.m_bExcluded );
	}
	g_vecIPv4ThisBox.FindAndFastRemove( Endpoint( "192.0.2.7", 0 ) );
}

TEST_F( HTTPClientProxyTest, TheManualProxyDecidesAloneUnlessItNamesAScript )
{
	m_env.m_Resolver.Answer( "proxy.test", { "127.0.0.5" } );
	CScopedEnv httpProxy( "http_proxy", "127.0.0.9:9999" );
	Discover();
	m_pClient->SetManualProxyExclusionList( "*.near.test" );
	struct Case_t
	{
		const char *m_pchProxy;
		const char *m_pchHost;
		const char *m_pchDecision;
	};
	const Case_t rgCases[] = {
		{ "127.0.0.1:3128", "far.test", "127.0.0.1:3128" },
		// Scheme, user information and path are not part of where the proxy is.
		{ "http://u:pw@proxy.test:3128/", "far.test", "127.0.0.5:3128" },
		// A password may hold '@', '/', '#', '?' or "//": the host follows the last '@'.
		{ "http://u:s@e:cret@proxy.test:3128", "far.test", "127.0.0.5:3128" },
		{ "u:s@e/c#r?e//t@proxy.test:3128", "far.test", "127.0.0.5:3128" },
		{ "127.0.0.1:3128", "a.near.test", "direct" },
		{ "127.0.0.1", "far.test", "direct" },
		{ "unresolved.test:3128", "far.test", "direct" },
		{ "", "far.test", "direct" },
		{ "http://wpad.test/proxy.pac", "far.test", "127.0.0.9:9999" },
		{ "HTTP://wpad.test/wpad.dat", "far.test", "127.0.0.9:9999" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchProxy );
		m_pClient->SetManualProxy( true, c.m_pchProxy );
		EXPECT_EQ( Decide( NewRequest( c.m_pchHost, "10.1.2.3" ) ), c.m_pchDecision );
		EXPECT_TRUE( m_Thread.m_bUsingUserProxy );
	}
	m_pClient->SetManualProxy( false, "127.0.0.1:3128" );
	EXPECT_EQ( Decide( NewRequest( "far.test", "10.1.2.3" ) ), "127.0.0.9:9999" );
	EXPECT_FALSE( m_Thread.m_bUsingUserProxy );
	EXPECT_FALSE( m_Thread.m_bUserProxyIsScriptURL );
}

TEST_F( HTTPClientProxyTest, TheManualProxyIsResolvedAgainAfterThirtySecondsOrSixtyAfterAFailure )
{
	CScopedClocks clocks;
	m_Thread.m_sTimeUserProxyResolved = CSTime();
	m_env.m_Resolver.Answer( "proxy.test", { "127.0.0.5" } );
	m_pClient->SetManualProxy( true, "proxy.test:3128" );
	const auto DecideFresh = [ & ] {
		ResetHostNameCacheForTesting();
		return Decide( NewRequest( "far.test", "10.1.2.3" ) );
	};
	EXPECT_EQ( DecideFresh(), "127.0.0.5:3128" );
	m_env.m_Resolver.Answer( "proxy.test", { "127.0.0.6" } );
	CScopedClocks::AdvanceSeconds( 30 );
	EXPECT_EQ( DecideFresh(), "127.0.0.5:3128" ) << "still the address of the last resolution";
	CScopedClocks::AdvanceSeconds( 1 );
	EXPECT_EQ( DecideFresh(), "127.0.0.6:3128" );

	// A failed resolution sends requests directly for a minute.
	m_pClient->SetManualProxy( true, "gone.test:3128" );
	EXPECT_EQ( DecideFresh(), "direct" );
	EXPECT_TRUE( m_Thread.m_bUserProxyResolveFailed );
	m_env.m_Resolver.Answer( "gone.test", { "127.0.0.7" } );
	CScopedClocks::AdvanceSeconds( 60 );
	EXPECT_EQ( DecideFresh(), "direct" );
	CScopedClocks::AdvanceSeconds( 1 );
	EXPECT_EQ( DecideFresh(), "127.0.0.7:3128" );
	EXPECT_FALSE( m_Thread.m_bUserProxyResolveFailed );

	// A changed text is resolved at once.
	m_pClient->SetManualProxy( true, "127.0.0.8:3128" );
	EXPECT_EQ( DecideFresh(), "127.0.0.8:3128" );
}

TEST_F( HTTPClientProxyTest, RecordedDecisionsAreReusedFor1799SecondsOr29WithoutAnAddress )
{
	CScopedClocks clocks;
	m_pClient->SetCacheProxyResultsByHostname( true );
	CScopedEnv httpProxy( "http_proxy", "127.0.0.9:3128" );
	Discover();
	const CIPAndPort adrServer = Endpoint( "10.1.2.3", 80 );
	struct Case_t
	{
		const char *m_pchName;
		CIPAndPort m_adrRecorded;
		uint32_t m_cSecondsOld;
		const char *m_pchDecision;
	};
	const Case_t rgCases[] = {
		{ "direct, 1799 s old", adrServer, 1799, "direct" },
		{ "direct, 1800 s old", adrServer, 1800, "127.0.0.9:3128" },
		{ "another proxy, 1799 s old", Endpoint( "127.0.0.8", 8080 ), 1799, "127.0.0.8:8080" },
		{ "no address, 29 s old", CIPAndPort(), 29, "0.0.0.0:0" },
		{ "no address, 30 s old", CIPAndPort(), 30, "127.0.0.9:3128" },
		{ "no port, 29 s old", Endpoint( "127.0.0.8", 0 ), 29, "127.0.0.8:0" },
		{ "no port, 30 s old", Endpoint( "127.0.0.8", 0 ), 30, "127.0.0.9:3128" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const RTime32 rtRecorded = CScopedClocks::k_rtNow - c.m_cSecondsOld;
		m_pClient->m_cacheProxyHosts.Insert( adrServer, CHTTPClient::ProxyCacheEntry_t{ c.m_adrRecorded, rtRecorded, "a.test" } );
		EXPECT_EQ( Decide( NewRequest( "a.test", "10.1.2.3" ) ), c.m_pchDecision );
		const int iEntry = m_pClient->m_cacheProxyHosts.Find( adrServer );
		ASSERT_NE( iEntry, CHTTPClient::ProxyCache_t::InvalidIndex() );
		const CHTTPClient::ProxyCacheEntry_t &entry = m_pClient->m_cacheProxyHosts.Peek( iEntry );
		const bool bReused = c.m_pchDecision != std::string( "127.0.0.9:3128" );
		EXPECT_EQ( entry.m_rtTimestamp, bReused ? rtRecorded : CScopedClocks::k_rtNow ) << "a reused decision is not recorded again";
		if ( !bReused )
		{
			EXPECT_EQ( Text( entry.m_adrProxy ), "127.0.0.9:3128" );
		}
	}
}

// Names that share an address may be excluded differently: a decision recorded for one name is not
// reused for another, whichever of the two was decided first.
TEST_F( HTTPClientProxyTest, ARecordedDecisionHoldsOnlyForItsHostName )
{
	CScopedClocks clocks;
	m_pClient->SetCacheProxyResultsByHostname( true );
	CScopedEnv httpProxy( "http_proxy", "127.0.0.9:3128" );
	CScopedEnv noProxy( "no_proxy", "*.corp,<local>" );
	Discover();
	struct Case_t
	{
		const char *m_pchFirstHost;
		const char *m_pchFirstDecision;
		const char *m_pchSecondHost;
		const char *m_pchSecondDecision;
	};
	const Case_t rgCases[] = {
		{ "www.example", "127.0.0.9:3128", "intra.corp", "direct" },
		{ "intra.corp", "direct", "www.example", "127.0.0.9:3128" },
		{ "far.test", "127.0.0.9:3128", "localhost", "direct" },
		{ "localhost", "direct", "far.test", "127.0.0.9:3128" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( std::string( c.m_pchFirstHost ) + " then " + c.m_pchSecondHost );
		m_pClient->m_cacheProxyHosts.Purge();
		EXPECT_EQ( Decide( NewRequest( c.m_pchFirstHost, "10.1.2.3" ) ), c.m_pchFirstDecision );
		EXPECT_EQ( Decide( NewRequest( c.m_pchSecondHost, "10.1.2.3" ) ), c.m_pchSecondDecision );
		EXPECT_EQ( Decide( NewRequest( c.m_pchSecondHost, "10.1.2.3" ) ), c.m_pchSecondDecision ) << "recorded again for the second name";
		EXPECT_EQ( m_pClient->m_cacheProxyHosts.Count(), 1 );
	}
}

TEST_F( HTTPClientProxyTest, DestinationsThatDidNotResolveAreDecidedEachOnItsOwn )
{
	CScopedClocks clocks;
	m_pClient->SetCacheProxyResultsByHostname( true );
	CScopedEnv httpProxy( "http_proxy", "127.0.0.9:3128" );
	CScopedEnv noProxy( "no_proxy", "near.test" );
	Discover();
	// Both share the invalid address: had the first decision been recorded, the second would reuse it.
	EXPECT_EQ( Decide( NewRequest( "near.test", nullptr ) ), "direct" );
	EXPECT_EQ( Decide( NewRequest( "far.test", nullptr ) ), "127.0.0.9:3128" );
	EXPECT_EQ( m_pClient->m_cacheProxyHosts.Count(), 0 );

	EXPECT_EQ( Decide( NewRequest( "far.test", "10.1.2.3" ) ), "127.0.0.9:3128" );
	EXPECT_EQ( m_pClient->m_cacheProxyHosts.Count(), 1 ) << "a resolved destination is recorded";
}

TEST_F( HTTPClientProxyTest, TheEnvironmentIsReadAgainOncePerRequestAndNotWithinFiveSeconds )
{
	EXPECT_TRUE( m_Thread.BShouldRediscoverProxySettings() ) << "never read";
	Discover();
	EXPECT_FALSE( m_Thread.BShouldRediscoverProxySettings() ) << "nobody asked";

	m_pClient->RequestProxyRediscovery();
	EXPECT_FALSE( m_Thread.BShouldRediscoverProxySettings() ) << "read a moment ago";
	m_Thread.m_flTimeProxySettingsDiscovered = Plat_FloatTime() - 4.5;
	EXPECT_FALSE( m_Thread.BShouldRediscoverProxySettings() );
	m_Thread.m_flTimeProxySettingsDiscovered = Plat_FloatTime() - 5.5;
	m_pClient->SetManualProxy( true, "127.0.0.1:3128" );
	EXPECT_FALSE( m_Thread.BShouldRediscoverProxySettings() ) << "a manual proxy needs no environment";
	m_pClient->SetManualProxy( false, "" );
	EXPECT_TRUE( m_Thread.BShouldRediscoverProxySettings() );

	Discover();
	m_Thread.m_flTimeProxySettingsDiscovered = Plat_FloatTime() - 60;
	EXPECT_FALSE( m_Thread.BShouldRediscoverProxySettings() ) << "one reading per request";
}

// Another thread may change the environment at any time: a worker thread takes what the main thread
// last read (first when a request needs it, then at each rediscovery), never the environment itself.
TEST_F( HTTPClientProxyTest, WorkerThreadsTakeTheMainThreadsReadingOfTheEnvironment )
{
	{
		CScopedEnv httpProxy( "http_proxy", "127.0.0.2:3128" );
		CScopedEnv noProxy( "no_proxy", "a.test" );
		m_pClient->ReadProxyEnvironment();
	}
	CScopedEnv httpProxy( "http_proxy", "127.0.0.3:3128" );
	CScopedEnv httpsProxy( "https_proxy", "127.0.0.4:3128" );
	CScopedEnv noProxy( "no_proxy", "b.test" );
	m_Thread.DiscoverProxySettingsFromEnvironment();
	EXPECT_EQ( Text( m_Thread.m_ipAndPortHTTPProxy ), "127.0.0.2:3128" );
	EXPECT_EQ( Text( m_Thread.m_ipAndPortHTTPSProxy ), "127.0.0.2:3128" );
	EXPECT_EQ( Strings( m_Thread.m_vecAutoDetectedProxyExcludedHosts ), std::vector< std::string >{ "a.test" } );

	// A rediscovery reads the environment again on the calling thread; the worker takes that reading.
	m_pClient->RequestProxyRediscovery();
	m_Thread.m_flTimeProxySettingsDiscovered = Plat_FloatTime() - 60;
	ASSERT_TRUE( m_Thread.BShouldRediscoverProxySettings() );
	m_Thread.DiscoverProxySettingsFromEnvironment();
	EXPECT_EQ( Text( m_Thread.m_ipAndPortHTTPProxy ), "127.0.0.3:3128" );
	EXPECT_EQ( Text( m_Thread.m_ipAndPortHTTPSProxy ), "127.0.0.4:3128" );
	EXPECT_EQ( Strings( m_Thread.m_vecAutoDetectedProxyExcludedHosts ), std::vector< std::string >{ "b.test" } );
	EXPECT_FALSE( m_Thread.BShouldRediscoverProxySettings() );
}

TEST_F( HTTPClientProxyTest, NullArgumentsAssertAndMeanDirect )
{
	CAssertCapture asserts;
	CIPAndPort adr;
	EXPECT_FALSE( m_pClient->BShouldRequestUseProxy( &m_Thread, nullptr, &adr ) );
	EXPECT_FALSE( m_pClient->BShouldRequestUseProxy( &m_Thread, NewRequest( "a.test", "10.1.2.3" ), nullptr ) );
	EXPECT_EQ( asserts.CountOf( "Invalid parameters to CHTTPClient::BShouldRequestUseProxy" ), 2 );
}

// Whether the routing made an entry for the host (it does for every request it lets through).
bool BHostRouted( CHTTPClient *pClient, const char *pchHost )
{
	for ( int i = pClient->GetHostMap().FirstIndex(); pClient->GetHostMap().IsValidIndex( i ); i = pClient->GetHostMap().NextIndex( i ) )
		if ( pClient->GetHostMap().Peek( i ).m_strHostname == pchHost )
			return true;
	return false;
}

// The whole trip: resolved on a worker thread, a proxy chosen from the environment, routed on the
// main thread. No connection is made: the host may have none in flight and no request queued, so a
// request the routing lets through fails there.
TEST_F( HTTPClientProxyTest, TheWorkerStepWritesTheAddressesTheRoutingUses )
{
	m_env.m_Resolver.Answer( "far.test", { "127.0.0.20" } );
	m_env.m_Resolver.Answer( "proxy.test", { "127.0.0.21" } );
	CScopedEnv httpProxy( "http_proxy", "http://proxy.test:1" );
	CScopedEnv noProxy( "no_proxy", "near.test" );
	struct Case_t
	{
		const char *m_pchHost;
		bool m_bHTTPS;
		bool m_bDisableProxy;
		const char *m_pchServer;
		const char *m_pchConnect;
		bool m_bUsingProxy;
		bool m_bRouted;
	};
	const Case_t rgCases[] = {
		{ "far.test", false, false, "127.0.0.20:80", "127.0.0.21:1", true, true },
		{ "far.test:8080", true, false, "127.0.0.20:8080", "127.0.0.21:1", true, true },
		{ "far.test:81", false, true, "127.0.0.20:81", "127.0.0.20:81", false, true },
		{ "near.test", false, false, "0.0.0.0:80", "0.0.0.0:80", false, false },
		// The proxy resolves the name itself.
		{ "unresolved.test", false, false, "0.0.0.0:80", "127.0.0.21:1", true, true },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchHost );
		CReleasedAtEnd< CHTTPClientRequest > request( new CHTTPClientRequest( k_EHTTPMethodGET, c.m_pchHost, "/", c.m_bHTTPS ) );
		request->m_bDisableProxy = c.m_bDisableProxy;
		request->m_cMaxQueuedRequestsPerHost = 0;
		m_pClient->SetMaxConnectionsInFlightPerHostOverride( c.m_pchHost, 0 );
		CReleasedAtEnd< CHTTPRequestHandle > handle( m_pClient->SendRequest( request.Get(), false ) );
		ASSERT_TRUE( m_env.RunFramesUntil( [ & ] { return handle->BFinished(); } ) );
		EXPECT_FALSE( handle->m_bSuccessful );
		EXPECT_EQ( Text( request->m_ipAndPortServer ), c.m_pchServer );
		EXPECT_EQ( Text( request->m_ipAndPortConnect ), c.m_pchConnect );
		EXPECT_EQ( request->m_bUsingProxy, c.m_bUsingProxy );
		EXPECT_EQ( BHostRouted( m_pClient.get(), c.m_pchHost ), c.m_bRouted );
	}
	EXPECT_EQ( m_pClient->m_cRequestsProxied, 3u );
}
} // namespace
