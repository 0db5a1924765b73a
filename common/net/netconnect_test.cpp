/*
 * Drives the network core's static functions against a test transport that records each call made
 * on a connection, then compares those records with the expected sequence. Apart from the
 * connect-before-init test, every test starts a core of its own and shuts it down at scope end;
 * the core's state is static, so two must not be alive together. Requests that work through the
 * pool show their effect only once the completion frame function has run, either in BRunUntilIdle
 * or by a direct call. The records are looked up by handle, which still works after the connection
 * itself is gone.
 */
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/testsupport/forwardingfilter.h"
#include "common/net/testsupport/testtransport.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/testsupport/workitems.h"
#include "common/runtime/workthreadpool.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"

namespace
{
// Present but without a key: it lets the misuse test pass a non-null callback to a connection that
// is not encrypted.
class CNullKeyCallback : public INetKeyCallback
{
public:
	CRSAPublicKey *GetPublicKey( EUniverse, const char * ) override { return nullptr; }
};

// The core started on a manager of its own, with a TCP transport, for one test.
class CStartedNetCore
{
public:
	// The constructor body runs after all members are built, and the destructor body before any is
	// destroyed. So the manager, transport and callback exist for the whole time between Init and
	// Shutdown.
	CStartedNetCore() { CNet::Init( 0, &m_Manager ); }
	~CStartedNetCore() { CNet::Shutdown(); }

	// Runs the completion frame function until both pools are idle (at most 10 s).
	bool BRunUntilIdle()
	{
		// The steady clock keeps the limit independent of changes to the system time.
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
		for ( ;; )
		{
			CFrameTimeLimit limit( 5000 );
			CNet::BFrameFuncHandleCompletedWorkItems( &limit );
			CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
			// Both halves are needed. An item that a worker has finished is no longer pending but
			// still waits for its dispatch on this thread, and that dispatch may queue the item
			// again for a second pass.
			if ( !pPool->BHasPendingWork() && pPool->GetCompletedWorkItemCount() == 0 )
				return true;
			// Checked after the idle test, so a last frame that runs past the limit but leaves the
			// pools idle still counts as success.
			if ( std::chrono::steady_clock::now() > end )
				return false;
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		}
	}

	CFrameFunctionMgr m_Manager;
	CTestNetTransport m_tcp{ k_EConnectionTypeTCP };
	CNullConnectionCallback m_callback;
};

// The defaults give a raw stream at medium level, which is the level a new connection already has.
// No OnQOSLevelChanged call is therefore expected in the records of connections made with them.
HConnection ConnectTo( CStartedNetCore &core, const char *pszAddress, uint32_t uNetFlags = k_uNetFlagRawStream, int32_t eQOSLevel = k_ENetQOSLevelMedium )
{
	const CIPAndPort adr = ParsedEndpoint( pszAddress );
	return CNet::AsyncConnect( k_EConnectionTypeTCP, &core.m_callback, &adr, uNetFlags, nullptr, nullptr, nullptr, eQOSLevel, -1 );
}
} // namespace

TEST( NetConnect, StartsAClientConnection )
{
	CStartedNetCore core;
	const HConnection h = ConnectTo( core, "192.0.2.10:443", k_uNetFlagRawStream | k_uNetFlagNoIOCP, k_ENetQOSLevelHigh );
	// Fatal on failure, because every check below looks something up by this handle.
	ASSERT_NE( h, 0u );
	EXPECT_EQ( CNet::GetConnectionType( h ), k_EConnectionTypeTCP );
	EXPECT_EQ( CNet::GetConnectionMode( h ), k_EConnectionModeClient );
	EXPECT_EQ( CNet::GetConnectionFlags( h ), k_uNetFlagRawStream | k_uNetFlagNoIOCP );
	EXPECT_EQ( CNet::GetConnectionQOSLevel( h ), k_ENetQOSLevelHigh );
	// The new level comes first and the old one second: high is 3, the default medium is 2. The
	// level is set before the connect starts. The number in BInternalAsyncConnect is the count of
	// addresses, 1 here and 3 in the list test further down.
	EXPECT_EQ( core.m_tcp.CallsOf( h ), ( std::vector< std::string >{ "OnQOSLevelChanged(3,2)", "BInternalAsyncConnect(1)" } ) );
}

TEST( NetConnect, InvalidAddressesStartNothing )
{
	struct Case
	{
		const char *pszAddress;
		const char *pszAssert;
	};
	// Each case spoils one part only: the first has a usable host with port 0, the other two a
	// usable port with the unspecified IPv4 or IPv6 address.
	const Case cases[] = {
		{ "192.0.2.10:0", "CNet::AsyncConnect - not a valid address: '192.0.2.10:0'." },
		{ "0.0.0.0:443", "CNet::AsyncConnect - not a valid address: '0.0.0.0:443'." },
		{ "[::]:443", "CNet::AsyncConnect - not a valid address: '[::]:443'." },
	};
	CStartedNetCore core;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszAddress );
		CAssertCapture asserts;
		EXPECT_EQ( ConnectTo( core, c.pszAddress ), 0u );
		EXPECT_EQ( asserts.CountOf( c.pszAssert ), 1 ) << asserts.All();
	}
	// The address is rejected before the transport is asked for a connection, unlike a refused
	// connect, where one is created and then removed.
	EXPECT_EQ( core.m_tcp.m_cCreated, 0 );
}

// A transport that cannot start the connect: 0, and the new connection is removed again.
TEST( NetConnect, RefusedConnectLeavesNoConnection )
{
	CStartedNetCore core;
	core.m_tcp.m_bRefuseConnect = true;
	EXPECT_EQ( ConnectTo( core, "192.0.2.10:443" ), 0u );
	EXPECT_EQ( core.m_tcp.m_cCreated, 1 );
	EXPECT_EQ( CNet::GetConnectionCount( k_EConnectionTypeTCP ), 0 );
	// AsyncConnect answered 0, so the handle must be worked out. Handles of one type go up in
	// steps of 4, which makes the last one given out the next handle minus 4. If a connection were
	// still in the table the handle would be 0 and the comparison below would fail.
	const HConnection hRefused = core.m_tcp.GetConnectionCount() == 0 ? CNet::GetNextConnectionHandle( k_EConnectionTypeTCP ) - 4 : 0;
	EXPECT_EQ( core.m_tcp.CallsOf( hRefused ), ( std::vector< std::string >{ "BInternalAsyncConnect(1)", "RemoveFromTableAndDelete" } ) );
}

// Misuse is reported and the connect goes on.
TEST( NetConnect, MisuseIsReportedAndTheConnectGoesOn )
{
	CNullKeyCallback keyCallback;
	struct Case
	{
		const char *pszAddress;
		uint32_t uNetFlags;
		INetKeyCallback *pKeyCallback;
		const char *pszAssert;
	};
	const Case cases[] = {
		{ "205.205.205.205:80", 0, nullptr, "CNet::AsyncConnect: somebody is trying to connect to 0xcdcdcdcd.  Uninitialized memory?" },
		{ "192.0.2.10:80", k_uNetFlagEncrypted, nullptr, " : pKeyCallback" },
		{ "192.0.2.10:80", 0, &keyCallback, " : !pKeyCallback" },
		{ "192.0.2.10:80", k_uNetFlagUnboundSocket, nullptr, "Unbound socket cannot be used with IOCP" },
	};
	CStartedNetCore core;
	// An encrypted connection needs a filter to be made at all.
	CNet::SetNetFilterFactory( []() -> CNetFilter * { return new CForwardingFilter; } );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszAssert );
		const CIPAndPort adr = ParsedEndpoint( c.pszAddress );
		CAssertCapture asserts;
		const HConnection h = CNet::AsyncConnect( k_EConnectionTypeTCP, &core.m_callback, &adr, c.uNetFlags, c.pKeyCallback, nullptr, nullptr,
			k_ENetQOSLevelMedium, -1 );
		EXPECT_NE( h, 0u );
		// The total is checked as well as the text, so an additional, unexpected assertion also
		// fails the case.
		EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
		EXPECT_EQ( asserts.CountOf( c.pszAssert ), 1 ) << asserts.All();
		EXPECT_TRUE( CNet::GetRemoteAddress( h ).CompareAdr( adr, false ) );
	}
	// The factory is set through a static function and not on the core object, so it is taken out
	// again before another test can meet it.
	CNet::SetNetFilterFactory( nullptr );
}

TEST( NetConnect, OtherFormsOfConnect )
{
	CStartedNetCore core;
	// Only the pointer's identity matters here: it is stored and compared, and no data arrives
	// that would make the connection call it. A test that feeds bytes needs a real parser.
	IStreamParser *pParser = reinterpret_cast< IStreamParser * >( &core );
	const CIPAndPort adr = ParsedEndpoint( "192.0.2.10:27017" );
	// This overload takes neither a transport type nor a quality level; the checks below expect
	// TCP and medium.
	const HConnection hTCP = CNet::AsyncConnect( &core.m_callback, &adr, 0, nullptr, nullptr, nullptr, pParser, -1 );
	ASSERT_NE( hTCP, 0u );
	EXPECT_EQ( core.m_tcp.Find( hTCP )->GetStreamParser(), pParser );
	EXPECT_EQ( CNet::GetConnectionQOSLevel( hTCP ), k_ENetQOSLevelMedium );

	// Three candidate addresses still make one connection with one handle, and the transport
	// receives the whole list in a single call.
	const CIPAndPort rgAddrs[] = { ParsedEndpoint( "192.0.2.11:80" ), ParsedEndpoint( "192.0.2.12:80" ), ParsedEndpoint( "192.0.2.13:80" ) };
	const HConnection hList =
		CNet::AsyncConnect( k_EConnectionTypeTCP, &core.m_callback, rgAddrs, 3, 0, nullptr, nullptr, nullptr, k_ENetQOSLevelMedium, -1 );
	ASSERT_NE( hList, 0u );
	EXPECT_EQ( core.m_tcp.CallsOf( hList ), ( std::vector< std::string >{ "BInternalAsyncConnect(3)" } ) );
}

TEST( NetConnect, ConnectBeforeInitIsReported )
{
	// Only the transport is created, with no CStartedNetCore, so CNet::Init has not run when the
	// connect is made.
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	CNullConnectionCallback callback;
	const CIPAndPort adr = ParsedEndpoint( "192.0.2.10:443" );
	CAssertCapture asserts;
	// The missing Init is reported, yet the connect still returns a handle.
	EXPECT_NE( CNet::AsyncConnect( k_EConnectionTypeTCP, &callback, &adr, 0, nullptr, nullptr, nullptr, k_ENetQOSLevelMedium, -1 ), 0u );
	EXPECT_EQ( asserts.CountOf( "CNet class was not initialized" ), 1 ) << asserts.All();
}

namespace
{
// The two requests that end a connection's use, and what each does to it when it acts.
struct DisconnectRequestCase_t
{
	const char *pszName;
	// A plain function pointer suffices because both requests are static members of CNet.
	bool ( *pfnRequest )( HConnection );
	const char *pszAction;
	// A disconnect leaves the connection in the table with a valid handle; a destroy takes the
	// handle away.
	bool bConnectionRemains;
};
const DisconnectRequestCase_t k_rgDisconnectRequests[] = {
	{ "ImmediateDisconnect", CNet::ImmediateDisconnect, "OnDisconnect(1)", true },
	{ "DestroyConnection", CNet::DestroyConnection, "RemoveFromTableAndDelete", false },
};
} // namespace

// A disconnect or destroy request waits for two round trips through "CNet Encrypt": it acts after
// every item queued before it, and after one queued between its request and its first pass.
TEST( NetConnect, DisconnectAndDestroyActAfterTwoPasses )
{
	for ( const DisconnectRequestCase_t &c : k_rgDisconnectRequests )
	{
		SCOPED_TRACE( c.pszName );
		CStartedNetCore core;
		const HConnection h = core.m_tcp.Make( k_EConnectionStateConnected )->GetHConnection();
		std::vector< int > vecLog;
		// The transport's action and the items' dispatches write to the same vector, so its order
		// is the order in which they happened.
		core.m_tcp.m_fnOnCall = [ & ]( HConnection, const std::string &strCall ) {
			if ( strCall == c.pszAction )
				vecLog.push_back( 100 );
		};
		CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
		// The counter is read first and only the difference is checked, so its starting value does
		// not matter.
		const uint32_t cCompletedBefore = pPool->GetWorkItemsCompletedCount( false );
		CTestItem *pBefore = new CTestItem( 1 );
		CTestItem *pBetween = new CTestItem( 2 );
		pBefore->m_pDispatchLog = pBetween->m_pDispatchLog = &vecLog;

		ASSERT_TRUE( pPool->AddWorkItem( pBefore ) );
		ASSERT_TRUE( c.pfnRequest( h ) );
		ASSERT_TRUE( pPool->AddWorkItem( pBetween ) );
		EXPECT_TRUE( core.m_tcp.CallsOf( h ).empty() );
		ASSERT_TRUE( core.BRunUntilIdle() );

		// The queue starts as item 1, request, item 2. On its first pass the request goes to the
		// back, behind item 2, and acts on its second pass, hence 1, 2, 100.
		EXPECT_EQ( vecLog, ( std::vector< int >{ 1, 2, 100 } ) );
		// One pass for each of the two test items and two for the request make 4.
		EXPECT_EQ( pPool->GetWorkItemsCompletedCount( false ) - cCompletedBefore, 4u ) << "the request's item passed twice";
		EXPECT_EQ( CNet::BIsValidConnection( h ), c.bConnectionRemains );
		pBefore->Release();
		pBetween->Release();
	}
}

// With no thread for "CNet Encrypt" (the system refused it under a limit on processes) no network work
// can be ahead of a request: disconnects, destroys and orderly closes still act, from the next frame,
// instead of waiting in a queue no worker takes from.
TEST( NetConnect, DisconnectAndDestroyActWithoutAPoolThread )
{
	for ( const DisconnectRequestCase_t &c : k_rgDisconnectRequests )
	{
		SCOPED_TRACE( c.pszName );
		CStartedNetCore core;
		const HConnection h = core.m_tcp.Make( k_EConnectionStateConnected )->GetHConnection();
		CAssertCapture asserts;
		// Set after the core has started and before the request. The thread count of 0 checked
		// below shows that starting the core had not made a pool thread either.
		ThreadRefuseCreationForTesting( EAGAIN );
		// The answer is kept and checked later: an ASSERT here would leave the test with thread
		// creation still refused for whatever runs next.
		const bool bRequested = c.pfnRequest( h );
		EXPECT_TRUE( core.m_tcp.CallsOf( h ).empty() ) << "not inside the request";
		CFrameTimeLimit limit( 5000 );
		// One frame must be enough, so the test does not loop with BRunUntilIdle.
		CNet::BFrameFuncHandleCompletedWorkItems( &limit );
		ThreadRefuseCreationForTesting( 0 );
		EXPECT_TRUE( bRequested );
		EXPECT_EQ( CNet::GetWorkThreadPool()->GetThreadCount(), 0 );
		EXPECT_EQ( core.m_tcp.CallsOf( h ), std::vector< std::string >{ c.pszAction } );
		EXPECT_EQ( CNet::BIsValidConnection( h ), c.bConnectionRemains );
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}
}

// A connection that goes before its request's second pass is simply skipped.
TEST( NetConnect, RequestForAConnectionGoneMeanwhileDoesNothing )
{
	CStartedNetCore core;
	const HConnection h = core.m_tcp.Make( k_EConnectionStateConnected )->GetHConnection();
	ASSERT_TRUE( CNet::ImmediateDisconnect( h ) );
	// Removes the connection while the disconnect request is still queued. The record must then
	// show the removal alone, with no OnDisconnect(1) after it.
	ASSERT_TRUE( CNet::RemoveAndDeleteConnection( h ) );
	ASSERT_TRUE( core.BRunUntilIdle() );
	EXPECT_EQ( core.m_tcp.CallsOf( h ), ( std::vector< std::string >{ "RemoveFromTableAndDelete" } ) );
}

TEST( NetConnect, AsyncDisconnectAndDestroy )
{
	CStartedNetCore core;
	CTestNetConnection *pUnconnected = core.m_tcp.Make( k_EConnectionStateUnconnected );
	const HConnection hUnconnected = pUnconnected->GetHConnection();
	CTestNetConnection *pConnected = core.m_tcp.Make( k_EConnectionStateConnected );
	const HConnection hConnected = pConnected->GetHConnection();

	EXPECT_TRUE( CNet::AsyncDisconnectAndDestroy( hUnconnected ) );
	EXPECT_TRUE( CNet::AsyncDisconnectAndDestroy( hConnected ) );
	// The connected one is marked and starts its orderly close at once.
	EXPECT_TRUE( core.m_tcp.CallsOf( hUnconnected ).empty() );
	EXPECT_EQ( core.m_tcp.CallsOf( hConnected ), ( std::vector< std::string >{ "AsyncDisconnect" } ) );
	EXPECT_TRUE( pConnected->BDestroyOnDisconnect() );

	// The unconnected one goes with a destroy item.
	ASSERT_TRUE( core.BRunUntilIdle() );
	EXPECT_EQ( core.m_tcp.CallsOf( hUnconnected ), ( std::vector< std::string >{ "RemoveFromTableAndDelete" } ) );
	EXPECT_FALSE( CNet::BIsValidConnection( hUnconnected ) );
	// Still valid, because the mark only takes effect on a disconnect and none has happened: the
	// record holds just the start of the orderly close.
	EXPECT_TRUE( CNet::BIsValidConnection( hConnected ) );
}

TEST( NetConnect, IncomingConnections )
{
	CStartedNetCore core;
	const CIPAndPort adrRemote = ParsedEndpoint( "192.0.2.20:40000" );
	// 42 is a made-up socket number; the test transport records it.
	const HConnection h = CNet::CreateIncomingConnection( k_EConnectionTypeTCP, 42, &core.m_callback, nullptr, nullptr, &adrRemote,
		k_uNetFlagRawStream, nullptr, 65536 );
	ASSERT_NE( h, 0u );
	EXPECT_EQ( CNet::GetConnectionMode( h ), k_EConnectionModeHost );
	// The receive buffer size is applied before the socket is adopted.
	EXPECT_EQ( core.m_tcp.CallsOf( h ), ( std::vector< std::string >{ "SetRecvBufferSize(65536)", "SetIncoming(42)" } ) );
	EXPECT_TRUE( CNet::GetRemoteAddress( h ).CompareAdr( adrRemote, false ) );
	// Takes the made-up number out again, so that the teardown of this connection does not find 42
	// as its socket.
	core.m_tcp.Find( h )->SetSocket( INVALID_SOCKET );

	// A connection that could not adopt its socket is removed again.
	core.m_tcp.m_bRefuseIncoming = true;
	// The buffer size is 0 this time, and the record below accordingly has no SetRecvBufferSize
	// call.
	const HConnection hRefused = CNet::CreateIncomingConnection( k_EConnectionTypeTCP, 43, &core.m_callback, nullptr, nullptr, &adrRemote,
		k_uNetFlagRawStream, nullptr, 0 );
	EXPECT_EQ( hRefused, 0u );
	// The one left is the first connection, which the refused one must not disturb.
	EXPECT_EQ( CNet::GetConnectionCount( k_EConnectionTypeTCP ), 1 );
	const HConnection hLast = CNet::GetNextConnectionHandle( k_EConnectionTypeTCP ) - 4;
	EXPECT_EQ( core.m_tcp.CallsOf( hLast ), ( std::vector< std::string >{ "SetIncoming(43)", "RemoveFromTableAndDelete" } ) );
}
