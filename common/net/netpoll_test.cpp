// The network core's schedules for connections: the polling order and its frame function, wake-ups,
// receive-throttle groups, and the simulated network state that holds or resets connections.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/testsupport/forwardingfilter.h"
#include "common/net/testsupport/memorytransport.h"
#include "schema/enums_clientserver.pb.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"

namespace
{
// Ten seconds in µs, so that now - 200 ms stays positive in the throttle cases; the case that
// needs an early clock creates its group at 0.
constexpr int64_t k_usecStart = 10000000;

// Creates the connection through CNet, then finds its in-memory counterpart by handle in the
// transport for its type. It gets a remote address, an open socket and the connected state, but no
// polling reference: tests that want it in the poll list add one.
CMemoryNetConnection *MakeConnectedForPoll( CMemoryNetCore &core, IConnectionCallback *pOwner, uint32_t uNetFlags, const char *pchRemote,
	EConnectionType eType = k_EConnectionTypeTCP )
{
	CNetConnection *pConnection = CNet::CreateConnection( eType, k_EConnectionModeClient, pOwner, uNetFlags, nullptr, nullptr, nullptr );
	CMemoryNetTransport &transport = eType == k_EConnectionTypeTCP ? core.m_tcp : core.m_udp;
	CMemoryNetConnection *pMemory = transport.Find( pConnection->GetHConnection() );
	// The address matters to the simulated network states, which treat a loopback peer differently
	// from a remote one.
	pMemory->SetRemoteAddress( ParsedEndpoint( pchRemote ) );
	pMemory->OpenSocket();
	pMemory->SetState( k_EConnectionStateConnected );
	return pMemory;
}

// False means that the walk ended before the time limit was reached.
bool BRunPollFrame()
{
	CFrameTimeLimit limit( 1000000 );
	return CNet::BFrameFuncPollConnections( &limit );
}

EFrameType PollFrameType()
{
	return CNet::s_FrameFuncPollConnections->GetFrameType();
}

// Linger switched on with a timeout of 0 makes close() abort a TCP connection with a reset instead
// of an orderly shutdown. A failing getsockopt counts as no.
bool BLingerResets( int hSocket )
{
	linger lingerSet = {};
	socklen_t cub = sizeof( lingerSet );
	return getsockopt( hSocket, SOL_SOCKET, SO_LINGER, &lingerSet, &cub ) == 0 && lingerSet.l_onoff == 1 && lingerSet.l_linger == 0;
}
} // namespace

TEST( NetPolling, SendBlockedConnectionIsPolledOnceMoreAtTheEnd )
{
	struct Case
	{
		const char *pchName;
		int cConnections;
		// A connection that gets a second turn appears twice.
		std::vector< int > vecPolls; // connection numbers in polling order, first run
		// The order the first run left behind, seen with nothing blocked any more.
		std::vector< int > vecNextRun;
	};
	// Connection 0 is send-blocked during the first run.
	const Case cases[] = {
		{ "two connections", 2, { 0, 1, 0 }, { 1, 0 } },
		{ "alone, it stays at the end", 1, { 0, 0 }, { 0 } },
		{ "three connections", 3, { 0, 1, 2, 0 }, { 1, 2, 0 } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CMemoryNetCore core;
		CRecordingOwner owner;
		std::vector< HConnection > vecPolled;
		std::vector< CMemoryNetConnection * > vecConnections;
		for ( int i = 0; i < c.cConnections; ++i )
		{
			CMemoryNetConnection *pConnection = MakeConnectedForPoll( core, &owner, k_uNetFlagNoIOCP, "127.0.0.1:27015" );
			// The first polling reference appends the connection to the poll list, so the list
			// order is the creation order.
			pConnection->AddPollingRef();
			// All connections write to one log, which therefore shows the order between them.
			pConnection->m_pvecPollLog = &vecPolled;
			vecConnections.push_back( pConnection );
		}
		// Turns the logged handles into connection numbers and empties the log, so each call
		// returns only the polls since the last one.
		auto numbers = [ & ]() {
			std::vector< int > vecNumbers;
			for ( HConnection h : vecPolled )
			{
				for ( int i = 0; i < c.cConnections; ++i )
				{
					if ( vecConnections[ i ]->GetHConnection() == h )
						vecNumbers.push_back( i );
				}
			}
			vecPolled.clear();
			return vecNumbers;
		};
		// With three connections the list is 0, 1, 2. Polling 0 moves it to the end, giving 1, 2,
		// 0, and the walk goes on with 1, 2 and 0 again. 0 is still blocked then, but the run has
		// used its one requeue.
		vecConnections[ 0 ]->m_bSendBlocked = true;
		EXPECT_FALSE( BRunPollFrame() );
		EXPECT_EQ( numbers(), c.vecPolls );
		// With the block gone nothing moves, so the second run shows the plain list order.
		vecConnections[ 0 ]->m_bSendBlocked = false;
		EXPECT_FALSE( BRunPollFrame() );
		EXPECT_EQ( numbers(), c.vecNextRun );
		EXPECT_EQ( PollFrameType(), k_EFrameTypeRunUntilCompleted );
		// The poll list is static and outlives a case, so the references are released before the
		// next one builds its own.
		for ( CMemoryNetConnection *pConnection : vecConnections )
			pConnection->ReleasePollingRef();
	}
}

TEST( NetPolling, FrameTypeFollowsTheListAndStaleEntriesGo )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	// The list is shared by the whole process; an entry left by another test would spoil the
	// counts below.
	ASSERT_EQ( CNet::GetPollConnectionCount(), 0 );
	EXPECT_FALSE( BRunPollFrame() );
	EXPECT_EQ( PollFrameType(), k_EFrameTypeRunOnce ) << "an empty list leaves it RunOnce";

	CMemoryNetConnection *pLive = MakeConnectedForPoll( core, &owner, k_uNetFlagNoIOCP, "127.0.0.1:27015" );
	CMemoryNetConnection *pGone = MakeConnectedForPoll( core, &owner, k_uNetFlagNoIOCP, "127.0.0.1:27015" );
	// Added first, so the stale entry will be at the head and the walk must get past it to reach
	// pLive.
	pGone->AddPollingRef();
	pLive->AddPollingRef();
	// A second reference on the same connection, which must not add a second entry.
	pLive->AddPollingRef();
	EXPECT_EQ( PollFrameType(), k_EFrameTypeRunUntilCompleted );
	EXPECT_EQ( CNet::GetPollConnectionCount(), 2 ) << "one entry for all of a connection's references";

	// A connection deleted with its entry still listed: the next run drops the entry.
	ASSERT_TRUE( CNet::RemoveAndDeleteConnection( pGone->GetHConnection() ) );
	EXPECT_FALSE( BRunPollFrame() );
	EXPECT_EQ( CNet::GetPollConnectionCount(), 1 );
	// Exactly one call: two references do not mean two polls.
	EXPECT_EQ( pLive->m_vecCalls, ( std::vector< std::string >{ "BPollConnection" } ) );

	// The entry stays until the last reference goes, so the count drops only after the second
	// release.
	pLive->ReleasePollingRef();
	EXPECT_EQ( CNet::GetPollConnectionCount(), 1 );
	pLive->ReleasePollingRef();
	EXPECT_EQ( CNet::GetPollConnectionCount(), 0 );
	EXPECT_FALSE( BRunPollFrame() );
	EXPECT_EQ( PollFrameType(), k_EFrameTypeRunOnce );

	// The capture starts only now, for the one release that has no reference to give back.
	CAssertCapture asserts;
	pLive->ReleasePollingRef();
	EXPECT_EQ( asserts.CountOf( "m_cRefCountPolling > 0" ), 1 );
}

TEST( NetWakeUp, DueEntriesWakeTheirConnectionsAndDeletedOnesAreConsumed )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	CSTime::SetServerTimeCur( k_usecStart );
	CMemoryNetConnection *pLive = MakeConnectedForPoll( core, &owner, 0, "127.0.0.1:27015" );
	CMemoryNetConnection *pGone = MakeConnectedForPoll( core, &owner, 0, "127.0.0.1:27015" );
	CForwardingFilter *pFilter = new CForwardingFilter;
	// The connection takes the filter with it when it is deleted; the end of the test relies on
	// that.
	pLive->AddNetFilter( pFilter );

	// Entries are added in time order, 100 before 200, as AddConnectionWakeUp asserts that times
	// never decrease.
	pGone->AddToWakeUpList( k_usecStart + 100 );
	pFilter->SetWakeUpTime( k_usecStart + 200 );
	pFilter->SetWakeUpTime( k_usecStart + 900 ); // one entry at a time
	// One entry for each connection. The request for 900 neither added one nor moved the pending
	// one, since the filter is woken at 200 below.
	ASSERT_EQ( CNet::GetWakeUpCount(), 2 );
	// The entry added by AddToWakeUpList stays in the list after its connection is deleted, which
	// sets up the lookup that finds nothing.
	ASSERT_TRUE( CNet::RemoveAndDeleteConnection( pGone->GetHConnection() ) );

	CFrameTimeLimit limit( 1000000 );
	// The clock still reads the start time and the head is due 100 µs later, so the run stops at
	// once.
	EXPECT_FALSE( CNet::BFrameFuncWakeUpConnections( &limit ) );
	EXPECT_EQ( CNet::GetWakeUpCount(), 2 ) << "nothing is due yet";
	CSTime::SetServerTimeCur( k_usecStart + 100 );
	EXPECT_FALSE( CNet::BFrameFuncWakeUpConnections( &limit ) );
	EXPECT_EQ( CNet::GetWakeUpCount(), 1 ) << "the deleted connection's entry is consumed";
	// The live connection's entry is due at 200 and must not be woken together with the one at
	// 100.
	EXPECT_TRUE( pFilter->m_vecWokenAt.empty() );
	// Exactly the due time, which already counts as due.
	CSTime::SetServerTimeCur( k_usecStart + 200 );
	EXPECT_FALSE( CNet::BFrameFuncWakeUpConnections( &limit ) );
	EXPECT_EQ( pFilter->m_vecWokenAt, ( std::vector< int64_t >{ k_usecStart + 200 } ) );
	EXPECT_EQ( CNet::GetWakeUpCount(), 0 );

	// A filter removes its entry when it goes.
	pFilter->SetWakeUpTime( k_usecStart + 300 );
	EXPECT_EQ( CNet::GetWakeUpCount(), 1 );
	ASSERT_TRUE( CNet::RemoveAndDeleteConnection( pLive->GetHConnection() ) );
	EXPECT_EQ( CNet::GetWakeUpCount(), 0 );

	// Times must not go back.
	CAssertCapture asserts;
	// Adding an entry does not look the connection up, so any handle will do here.
	const int32_t hLate = CNet::AddConnectionWakeUp( 1, k_usecStart + 500 );
	// Earlier than the tail: this asserts, but the entry is added all the same and has to be
	// removed like the other.
	const int32_t hEarly = CNet::AddConnectionWakeUp( 1, k_usecStart + 400 );
	EXPECT_EQ( asserts.Count(), 1 );
	CNet::RemoveConnectionWakeUp( hLate );
	CNet::RemoveConnectionWakeUp( hEarly );
}

// The group's next allowed receive time after each read, and whether members may read just before
// and at it.
TEST( NetThrottle, ChargesMoveTheGroupsNextReadTime )
{
	struct Case
	{
		const char *pchName;
		// The clock when the group is created, from which its first read is charged.
		int64_t usecCreated;
		int32_t nRate;
		// The clock is set to each frame time before the bytes are charged.
		std::vector< std::pair< int64_t, int32_t > > vecReads; // frame time, bytes
		int64_t usecNextExpected;
	};
	// A read costs bytes / rate seconds: 512 bytes at 512 a second take 1 s, 256 take half a
	// second. 10,000,000 bytes at 1000 a second would take 10,000 s and are cut to 2 s. The cost
	// is added to the later of the group's next time and now - 200 ms. After 5 s idle that is
	// 4,800,000 past the start, giving 5,800,000; after 150 ms, now - 200 ms lies before the
	// creation time, which therefore stays the base.
	const Case cases[] = {
		{ "rate 0 counts as 512", k_usecStart, 0, { { k_usecStart, 512 } }, k_usecStart + 1000000 },
		{ "rate 100 counts as 512", k_usecStart, 100, { { k_usecStart, 256 } }, k_usecStart + 500000 },
		{ "one read blocks at most 2 s", k_usecStart, 1000, { { k_usecStart, 10000000 } }, k_usecStart + 2000000 },
		{ "reads in a row add up", k_usecStart, 1000, { { k_usecStart, 500 }, { k_usecStart, 500 } }, k_usecStart + 1000000 },
		{ "after idling, from now - 200 ms", k_usecStart, 1000, { { k_usecStart + 5000000, 1000 } }, k_usecStart + 5000000 - 200000 + 1000000 },
		{ "idle less than 200 ms saves it all", k_usecStart, 1000, { { k_usecStart + 150000, 1000 } }, k_usecStart + 1000000 },
		// In the first 200 ms of a run now - 200 ms is negative.
		{ "charged at frame time 100,000", 0, 1000, { { 100000, 1000 } }, 1000000 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CMemoryNetCore core;
		CRecordingOwner owner;
		// Must come before the group is created, as the creation time is the base of the first
		// charge.
		CSTime::SetServerTimeCur( c.usecCreated );
		const int32_t iGroup = CNet::CreateRecvThrottleGroup( c.nRate );
		CMemoryNetConnection *pConnection = MakeConnectedForPoll( core, &owner, k_uNetFlagNoIOCP, "127.0.0.1:27015" );
		// Joining comes before charging: without a group a charge returns false and moves nothing.
		ASSERT_TRUE( CNet::BSetConnectionRecvThrottleGroup( pConnection->GetHConnection(), iGroup ) );
		for ( const auto &read : c.vecReads )
		{
			CSTime::SetServerTimeCur( read.first );
			EXPECT_TRUE( pConnection->ChargeRecvThrottle( read.second ) );
		}
		EXPECT_EQ( CNet::GetRecvThrottleGroup( iGroup )->m_usecNextAllowedRecv, c.usecNextExpected );
		// One µs early is refused and the exact time is allowed, so the limit itself belongs to
		// the allowed side.
		CSTime::SetServerTimeCur( c.usecNextExpected - 1 );
		EXPECT_FALSE( pConnection->BIsRecvAllowedNow() );
		CSTime::SetServerTimeCur( c.usecNextExpected );
		EXPECT_TRUE( pConnection->BIsRecvAllowedNow() );
		CNet::ReleaseRecvThrottleGroup( iGroup );
	}
}

TEST( NetThrottle, GroupsLiveWhileReferencedAndOnlyPollingTCPJoins )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	CMemoryNetConnection *pPolling = MakeConnectedForPoll( core, &owner, k_uNetFlagNoIOCP, "127.0.0.1:27015" );
	CMemoryNetConnection *pOther = MakeConnectedForPoll( core, &owner, k_uNetFlagNoIOCP, "127.0.0.1:27015" );
	// Without k_uNetFlagNoIOCP the connection is not a polling one and must be turned away,
	// although it is TCP.
	CMemoryNetConnection *pCompletionPort = MakeConnectedForPoll( core, &owner, 0, "127.0.0.1:27015" );
	// Has the polling flag but the wrong type, so each refusal below has a single cause.
	CMemoryNetConnection *pUDP = MakeConnectedForPoll( core, &owner, k_uNetFlagNoIOCP, "127.0.0.1:27015", k_EConnectionTypeUDP );
	const int32_t iGroup = CNet::CreateRecvThrottleGroup( 1000 );
	EXPECT_FALSE( CNet::BSetConnectionRecvThrottleGroup( pCompletionPort->GetHConnection(), iGroup ) );
	EXPECT_FALSE( CNet::BSetConnectionRecvThrottleGroup( pUDP->GetHConnection(), iGroup ) );
	EXPECT_FALSE( pCompletionPort->ChargeRecvThrottle( 100 ) ) << "no group";
	// A connection in no group is never held back.
	EXPECT_TRUE( pCompletionPort->BIsRecvAllowedNow() );

	ASSERT_TRUE( CNet::BSetConnectionRecvThrottleGroup( pPolling->GetHConnection(), iGroup ) );
	ASSERT_TRUE( CNet::BSetConnectionRecvThrottleGroup( pOther->GetHConnection(), iGroup ) );
	// The creator's reference and one for each of the two members.
	EXPECT_EQ( CNet::GetRecvThrottleGroup( iGroup )->m_cRefs, 3 );
	// Joining the group it is already in succeeds without counting the member twice.
	EXPECT_TRUE( CNet::BSetConnectionRecvThrottleGroup( pPolling->GetHConnection(), iGroup ) ) << "the same group again";
	EXPECT_EQ( CNet::GetRecvThrottleGroup( iGroup )->m_cRefs, 3 );

	// The creator lets go; the members keep the group until the last one leaves.
	CNet::ReleaseRecvThrottleGroup( iGroup );
	ASSERT_NE( CNet::GetRecvThrottleGroup( iGroup ), nullptr );
	// Leaving also returns true; one member is left after this.
	EXPECT_TRUE( CNet::BSetConnectionRecvThrottleGroup( pOther->GetHConnection(), -1 ) );
	EXPECT_EQ( pOther->GetRecvThrottleGroup(), -1 ) << "an invalid index leaves the connection in no group";
	ASSERT_NE( CNet::GetRecvThrottleGroup( iGroup ), nullptr );
	// Deleting the last member gives back its reference, which frees the group.
	ASSERT_TRUE( CNet::RemoveAndDeleteConnection( pPolling->GetHConnection() ) );
	EXPECT_EQ( CNet::GetRecvThrottleGroup( iGroup ), nullptr );

	CAssertCapture asserts;
	// The group is gone, so its index is no longer valid and the release asserts.
	CNet::ReleaseRecvThrottleGroup( iGroup );
	EXPECT_EQ( asserts.CountOf( "sm_ListRecvThrottleGroup.IsValidIndex( iGroup )" ), 1 );
	// Unlike the release, this raises no assertion, so the count stays at the one from above.
	CNet::SetRecvThrottleGroupRate( iGroup, 5 );
	EXPECT_EQ( asserts.Count(), 1 ) << "a rate for a freed group is ignored";
}

// A read charged to a group puts the connection at the end of the polling order.
TEST( NetThrottle, ChargedConnectionGoesToTheEndOfThePollingOrder )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	std::vector< HConnection > vecPolled;
	CMemoryNetConnection *pFirst = MakeConnectedForPoll( core, &owner, k_uNetFlagNoIOCP, "127.0.0.1:27015" );
	CMemoryNetConnection *pSecond = MakeConnectedForPoll( core, &owner, k_uNetFlagNoIOCP, "127.0.0.1:27015" );
	// pFirst is added before pSecond, so without the charge it would be polled first.
	for ( CMemoryNetConnection *pConnection : { pFirst, pSecond } )
	{
		pConnection->AddPollingRef();
		pConnection->m_pvecPollLog = &vecPolled;
	}
	const int32_t iGroup = CNet::CreateRecvThrottleGroup( 1000 );
	ASSERT_TRUE( CNet::BSetConnectionRecvThrottleGroup( pFirst->GetHConnection(), iGroup ) );
	// The charge itself moves pFirst behind pSecond, before any polling run.
	EXPECT_TRUE( pFirst->ChargeRecvThrottle( 10 ) );
	// Only the logged order matters here, not the return value.
	BRunPollFrame();
	EXPECT_EQ( vecPolled, ( std::vector< HConnection >{ pSecond->GetHConnection(), pFirst->GetHConnection() } ) );
	pFirst->ReleasePollingRef();
	pSecond->ReleasePollingRef();
	CNet::ReleaseRecvThrottleGroup( iGroup );
}

// ---------------------------------------------------------------------------------------------
// Simulated network state

namespace
{
// A remote and a loopback connection that follow the global state.
struct FakeStatePair_t
{
	// Both connections are made without the polling flag or a polling reference, so a poll entry
	// seen later comes from a hold. The remote address is from a block reserved for documentation.
	explicit FakeStatePair_t( CMemoryNetCore &core )
	{
		pRemote = MakeConnectedForPoll( core, &remoteOwner, 0, "192.0.2.7:27015" );
		pLoopback = MakeConnectedForPoll( core, &loopbackOwner, 0, "127.0.0.1:27015" );
	}
	CRecordingOwner remoteOwner;
	CRecordingOwner loopbackOwner;
	CMemoryNetConnection *pRemote;
	CMemoryNetConnection *pLoopback;
};

// Whether traffic passes: a send reaches the transport and a received packet the owner.
bool BPassesTraffic( CMemoryNetConnection *pConnection, CRecordingOwner &owner )
{
	// Counts are compared with their earlier values, so the check also works on a connection that
	// has already carried traffic.
	const size_t cSentBefore = pConnection->m_vecSentSizes.size();
	const size_t cRecvBefore = owner.m_vecMessages.size();
	const bool bSendResult = CNet::BAsyncSend( k_EMsgClientHello, pConnection->GetHConnection(), "ping", 4 );
	pConnection->DeliverPlaintext( "pong" );
	const bool bSent = pConnection->m_vecSentSizes.size() > cSentBefore;
	const bool bReceived = owner.m_vecMessages.size() > cRecvBefore;
	// A held connection pretends its sends went out; a reset one refuses them.
	EXPECT_EQ( bSendResult, pConnection->GetFakeStateAction() != k_nFakeStateActionReset );
	// Both directions must be open or shut together; a connection blocked in only one of them
	// fails here instead of just returning false.
	EXPECT_EQ( bSent, bReceived );
	return bSent && bReceived;
}
} // namespace

TEST( NetFakeState, NoLANResetsAtOnceAndRefusesNewConnections )
{
	CMemoryNetCore core;
	CSTime::SetServerTimeCur( k_usecStart );
	FakeStatePair_t pair( core );
	// No polling run follows: the reset has to happen inside this call.
	CNet::SetFakeLocalSystemState( k_ENetFakeLocalSystemState_NoLAN );
	EXPECT_TRUE( BLingerResets( pair.pRemote->GetSocket() ) ) << "closing the socket resets the peer";
	EXPECT_FALSE( pair.pRemote->BAreSendsCompleted() );
	// The owner hears of the disconnect only through work done in the pool, so the pool is run
	// before its events are checked.
	ASSERT_TRUE( core.RunPoolUntilIdle() );
	EXPECT_EQ( pair.remoteOwner.m_vecEvents, ( std::vector< std::string >{ "OnDisconnect(1)" } ) );
	EXPECT_TRUE( pair.loopbackOwner.m_vecEvents.empty() ) << "a loopback peer is on this machine";
	EXPECT_TRUE( BPassesTraffic( pair.pLoopback, pair.loopbackOwner ) );

	CRecordingOwner owner;
	const CIPAndPort adrPeer = ParsedEndpoint( "127.0.0.1:27016" );
	// A real socket, because an incoming connection is created around an existing descriptor.
	const int hSocket = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	// Handle 0 means refused. The socket then stays with the test, which closes it. The peer is
	// loopback, so under NoLAN even a local newcomer is turned away.
	EXPECT_EQ( CNet::CreateIncomingConnection( k_EConnectionTypeTCP, hSocket, &owner, nullptr, nullptr, &adrPeer, 0, nullptr, 0 ), 0u );
	close( hSocket );
	const int32_t cAddresses = 1;
	const uint32_t uNetFlags = 0;
	EXPECT_EQ( CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adrPeer, cAddresses, uNetFlags, nullptr, nullptr, nullptr, k_ENetQOSLevelMedium, -1 ), 0u )
		<< "an address-list connect is refused";
}

TEST( NetFakeState, NoInternetHoldsRemoteConnectionsThenResetsThem )
{
	CMemoryNetCore core;
	CSTime::SetServerTimeCur( k_usecStart );
	FakeStatePair_t pair( core );
	CNet::SetFakeLocalSystemState( k_ENetFakeLocalSystemState_NoInternet );
	// The helper also checks that the send reports success although nothing reaches the transport.
	EXPECT_FALSE( BPassesTraffic( pair.pRemote, pair.remoteOwner ) );
	EXPECT_TRUE( pair.pRemote->m_vecSentSizes.empty() );
	EXPECT_TRUE( pair.remoteOwner.m_vecMessages.empty() );
	EXPECT_TRUE( BPassesTraffic( pair.pLoopback, pair.loopbackOwner ) );
	// The hold itself put the remote connection in the poll list, which is how the polling run
	// gets to end it.
	EXPECT_EQ( CNet::GetPollConnectionCount(), 1 ) << "only the held connection is polled";

	// Still held just before five seconds, reset at five seconds.
	CSTime::SetServerTimeCur( k_usecStart + 4999999 );
	// One µs before the end of the hold: the run must poll the connection without resetting it.
	BRunPollFrame();
	ASSERT_TRUE( core.RunPoolUntilIdle() );
	EXPECT_TRUE( pair.remoteOwner.m_vecEvents.empty() );
	// The hold time is compared with >=, so the reset comes at exactly five seconds.
	CSTime::SetServerTimeCur( k_usecStart + 5000000 );
	BRunPollFrame();
	// The reset takes the connection out of the poll list again.
	EXPECT_EQ( CNet::GetPollConnectionCount(), 0 );
	EXPECT_TRUE( BLingerResets( pair.pRemote->GetSocket() ) );
	ASSERT_TRUE( core.RunPoolUntilIdle() );
	EXPECT_EQ( pair.remoteOwner.m_vecEvents, ( std::vector< std::string >{ "OnDisconnect(1)" } ) );
	EXPECT_FALSE( pair.loopbackOwner.BHas( "OnDisconnect(1)" ) );
}

// A held stream has lost data: when the network comes back, the connection is reset, not resumed.
TEST( NetFakeState, HeldConnectionIsResetWhenTheStateReturnsToNormal )
{
	CMemoryNetCore core;
	CSTime::SetServerTimeCur( k_usecStart );
	FakeStatePair_t pair( core );
	CNet::SetFakeLocalSystemState( k_ENetFakeLocalSystemState_CaptivePortal_Redirected );
	// INT64_MAX stands for no hold, a time the clock never reaches. Checked first, so that the
	// same value after the return to Normal shows a change.
	ASSERT_NE( pair.pRemote->GetFakeStateHoldPollTime(), INT64_MAX );
	CNet::SetFakeLocalSystemState( k_ENetFakeLocalSystemState_Normal );
	EXPECT_EQ( pair.pRemote->GetFakeStateHoldPollTime(), INT64_MAX );
	// The entry the hold added is gone at once, without a polling run.
	EXPECT_EQ( CNet::GetPollConnectionCount(), 0 );
	EXPECT_TRUE( BLingerResets( pair.pRemote->GetSocket() ) );
	ASSERT_TRUE( core.RunPoolUntilIdle() );
	EXPECT_EQ( pair.remoteOwner.m_vecEvents, ( std::vector< std::string >{ "OnDisconnect(1)" } ) );
	EXPECT_TRUE( pair.loopbackOwner.m_vecEvents.empty() );
}

TEST( NetFakeState, StatesAndOverridesMapToTheirActions )
{
	struct Case
	{
		const char *pchName;
		ENetFakeLocalSystemState eGlobal;
		// -1 follows the global state; any other value used here takes its place, so 0 shields the
		// connection even under NoLAN.
		int32_t eOverride; // the remote connection's
		int32_t nAction;
	};
	const Case cases[] = {
		{ "Normal", k_ENetFakeLocalSystemState_Normal, -1, k_nFakeStateActionNone },
		{ "NoLAN", k_ENetFakeLocalSystemState_NoLAN, -1, k_nFakeStateActionReset },
		{ "CaptivePortal_Redirected", k_ENetFakeLocalSystemState_CaptivePortal_Redirected, -1, k_nFakeStateActionHold },
		{ "CaptivePortal_InPlace", k_ENetFakeLocalSystemState_CaptivePortal_InPlace, -1, k_nFakeStateActionHold },
		{ "NoInternet", k_ENetFakeLocalSystemState_NoInternet, -1, k_nFakeStateActionHold },
		{ "NoKestrel does nothing", k_ENetFakeLocalSystemState_NoKestrel, -1, k_nFakeStateActionNone },
		{ "override 0 under NoLAN", k_ENetFakeLocalSystemState_NoLAN, 0, k_nFakeStateActionNone },
		{ "override 0 under NoInternet", k_ENetFakeLocalSystemState_NoInternet, 0, k_nFakeStateActionNone },
		{ "override 2 under Normal", k_ENetFakeLocalSystemState_Normal, 2, k_nFakeStateActionHold },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CMemoryNetCore core;
		CSTime::SetServerTimeCur( k_usecStart );
		FakeStatePair_t pair( core );
		// The override is set before the global state changes, so that the change re-evaluates a
		// connection that already has one.
		ASSERT_TRUE( CNet::SetConnectionFakeLocalSystemState( pair.pRemote->GetHConnection(), c.eOverride ) );
		CNet::SetFakeLocalSystemState( c.eGlobal );
		EXPECT_EQ( pair.pRemote->GetFakeStateAction(), c.nAction );
		// No global state touches the loopback connection, which has no override in any case.
		EXPECT_EQ( pair.pLoopback->GetFakeStateAction(), k_nFakeStateActionNone );
		EXPECT_EQ( pair.pRemote->GetFakeLocalSystemStateOverride(), c.eOverride ) << "re-evaluating keeps the override";
		// Hold and reset both stop the traffic; the disconnect checked below tells them apart.
		EXPECT_EQ( BPassesTraffic( pair.pRemote, pair.remoteOwner ), c.nAction == k_nFakeStateActionNone );
		ASSERT_TRUE( core.RunPoolUntilIdle() );
		// The clock stays at the start, so a held connection has not reached its five seconds and
		// reports nothing.
		EXPECT_EQ( pair.remoteOwner.BHas( "OnDisconnect(1)" ), c.nAction == k_nFakeStateActionReset );
	}
	// The next handle has not been given out yet, so no connection is found and the call returns
	// false.
	EXPECT_EQ( CNet::SetConnectionFakeLocalSystemState( CNet::GetNextConnectionHandle( k_EConnectionTypeTCP ), 2 ), false );
}

TEST( NetFakeState, HeldByOverrideThenResetAfterFiveSeconds )
{
	CMemoryNetCore core;
	CSTime::SetServerTimeCur( k_usecStart );
	FakeStatePair_t pair( core );
	// Holds the loopback connection directly, with the global state left alone.
	ASSERT_TRUE( CNet::HoldConnection( pair.pLoopback->GetHConnection() ) );
	EXPECT_EQ( pair.pLoopback->GetFakeStateHoldPollTime(), k_usecStart + 5000000 ) << "an override holds loopback too";
	EXPECT_FALSE( BPassesTraffic( pair.pLoopback, pair.loopbackOwner ) );
	CSTime::SetServerTimeCur( k_usecStart + 5000000 );
	// The polling run is what ends the hold; moving the clock alone resets nothing.
	BRunPollFrame();
	ASSERT_TRUE( core.RunPoolUntilIdle() );
	EXPECT_EQ( pair.loopbackOwner.m_vecEvents, ( std::vector< std::string >{ "OnDisconnect(1)" } ) );
	// An unknown handle is refused here too.
	EXPECT_FALSE( CNet::HoldConnection( CNet::GetNextConnectionHandle( k_EConnectionTypeTCP ) ) );
}

TEST( NetFakeState, SameStateTwiceReEvaluatesNothing )
{
	CMemoryNetCore core;
	CSTime::SetServerTimeCur( k_usecStart );
	FakeStatePair_t pair( core );
	// A remote datagram connection, to show that it is evaluated like the others without being
	// held.
	CMemoryNetConnection *pUDP = MakeConnectedForPoll( core, &pair.remoteOwner, 0, "192.0.2.8:27015", k_EConnectionTypeUDP );
	CNet::SetFakeLocalSystemState( k_ENetFakeLocalSystemState_NoInternet );
	// Each connection is evaluated once per change of state, whether or not the new state affects
	// it.
	EXPECT_EQ( pair.pRemote->m_cFakeStateEvaluations, 1 );
	EXPECT_EQ( pair.pLoopback->m_cFakeStateEvaluations, 1 );
	EXPECT_EQ( pUDP->m_cFakeStateEvaluations, 1 );
	EXPECT_EQ( pUDP->GetFakeStateHoldPollTime(), INT64_MAX ) << "datagram connections are never held";
	// The state is already NoInternet, so the call must leave all three counters at 1.
	CNet::SetFakeLocalSystemState( k_ENetFakeLocalSystemState_NoInternet );
	EXPECT_EQ( pair.pRemote->m_cFakeStateEvaluations, 1 );
	EXPECT_EQ( pair.pLoopback->m_cFakeStateEvaluations, 1 );
	EXPECT_EQ( pUDP->m_cFakeStateEvaluations, 1 );
}
