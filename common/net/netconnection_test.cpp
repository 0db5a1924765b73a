// The connection base class without TLS: the send checks and the send operations of the network
// core, receiving, the disconnect sequence, owner callbacks going away, and channel filters in front
// of the owner. Connections are pairs in memory (testsupport/memorytransport.h).
#include "common/net/netconnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "common/jobs/testsupport/testjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/msg/messagelist.h"
#include "common/net/testsupport/forwardingfilter.h"
#include "common/net/testsupport/memorytransport.h"
#include "common/net/testsupport/sendcompletions.h"
#include "common/runtime/testsupport/workitems.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "zuza0/memalloc.h"

namespace
{
// A connected connection of the type, to an address that only labels it (nothing leaves the process).
CMemoryNetConnection *MakeConnected( CMemoryNetCore &core, EConnectionType eType, IConnectionCallback *pOwner, uint32_t uNetFlags = 0,
	const char *pchRemote = "127.0.0.1:27015" )
{
	// Only a stream gets a parser, since a TCP byte stream has to be cut into messages while a
	// datagram already is one. The connection mode is client for both types.
	CNetConnection *pConnection = CNet::CreateConnection( eType, k_EConnectionModeClient, pOwner, uNetFlags, nullptr,
		eType == k_EConnectionTypeTCP ? &CKestrel3StreamParser::Get() : nullptr, nullptr );
	// CreateConnection returns the base type, so the in-memory object behind it is looked up by
	// handle in the pool of its transport. The state is then set directly rather than through a
	// connect, so the owner records no event before the test proper begins.
	CMemoryNetConnection *pMemory = eType == k_EConnectionTypeTCP ? core.m_tcp.Find( pConnection->GetHConnection() ) : core.m_udp.Find( pConnection->GetHConnection() );
	pMemory->SetRemoteAddress( ParsedEndpoint( pchRemote ) );
	pMemory->OpenSocket();
	pMemory->SetState( k_EConnectionStateConnected );
	return pMemory;
}

} // namespace

// Runs each send form at its limit and one byte past it. A refused send must return false, raise
// one assertion and leave the transport untouched; an accepted one must reach the transport once
// with its full size.
TEST( NetConnectionSend, SizeLimitsStateAndRawStream )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	enum class EForm
	{
		Copy,
		Swap,
		Datagram,
	};
	struct Case
	{
		// Shown by SCOPED_TRACE when an expectation in this row fails, since all rows share the
		// same lines of checks.
		const char *pchName;
		EConnectionType eType;
		uint32_t uNetFlags;
		EForm eForm;
		uint32_t cubData;
		bool bResult;
		const char *pchAssert; // the assertion raised, or null
		bool bLogsLarge;
	};
	// The message limit is 20 * 1024 * 1024 = 20971520 bytes, and the warning starts above half of
	// that: 10485760 passes silently, 10485761 is logged and still sent. The largest legal message
	// therefore logs too, while one byte more only asserts. Either raw flag lifts both the limit
	// and the warning for these sends.
	const Case cases[] = {
		{ "largest message", k_EConnectionTypeTCP, 0, EForm::Copy, 20971520, true, nullptr, true },
		{ "one byte more", k_EConnectionTypeTCP, 0, EForm::Copy, 20971521, false,
			"CNetConnection::BAsyncSend: data size of 20971521 bytes exceeds max of 20971520, failing send to ip 127.0.0.1:27015", false },
		{ "one byte more, taking the buffer", k_EConnectionTypeTCP, 0, EForm::Swap, 20971521, false, "data size of 20971521 bytes exceeds max", false },
		{ "largest datagram", k_EConnectionTypeUDP, 0, EForm::Datagram, 1164, true, nullptr, false },
		{ "datagram one byte more", k_EConnectionTypeUDP, 0, EForm::Datagram, 1165, false,
			"CNetConnection::BAsyncSend: data size of 1165 bytes exceeds max of 1164, failing send to ip 127.0.0.1:27015", false },
		{ "raw stream is not checked", k_EConnectionTypeTCP, k_uNetFlagRawStream, EForm::Copy, 20971521, true, nullptr, false },
		{ "raw on send is not checked", k_EConnectionTypeTCP, k_uNetFlagRawStreamSend, EForm::Swap, 20971521, true, nullptr, false },
		{ "suspiciously large", k_EConnectionTypeTCP, 0, EForm::Copy, 10485761, true, nullptr, true },
		{ "not yet suspicious", k_EConnectionTypeTCP, 0, EForm::Swap, 10485760, true, nullptr, false },
	};
	// One byte longer than the message limit, so every row can send a prefix of the same string
	// without reading past its end.
	const std::string strPayload( 20971521, 'p' );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CMemoryNetConnection *pConnection = MakeConnected( core, c.eType, &owner, c.uNetFlags );
		const HConnection h = pConnection->GetHConnection();
		// Both recorders start after the connection is set up and live for one row, so the counts
		// below belong to this row's send alone.
		CAssertCapture asserts;
		CScopedRecordingLog log;
		bool bResult = false;
		CUtlBuffer buf;
		switch ( c.eForm )
		{
		case EForm::Copy:
			bResult = CNet::BAsyncSend( k_EMsgClientHello, h, strPayload.data(), c.cubData );
			break;
		case EForm::Swap:
			// This form hands over the buffer itself, so it needs a filled CUtlBuffer instead of a
			// pointer and a size.
			buf.Put( strPayload.data(), ( int )c.cubData );
			bResult = CNet::BAsyncSend( k_EMsgClientHello, h, buf );
			// Acceptance leaves the caller with an empty buffer, put position 0. A refusal must
			// leave the contents in place, so that the caller still has the data it failed to
			// send.
			EXPECT_EQ( buf.TellPut(), c.bResult ? 0 : ( int )c.cubData ) << "an accepted buffer is the connection's";
			break;
		case EForm::Datagram:
			bResult = CNet::BAsyncSendDatagram( h, strPayload.data(), c.cubData );
			break;
		}
		EXPECT_EQ( bResult, c.bResult );
		// Comparing whole vectors also catches a send that was split or repeated: an accepted
		// 1164-byte datagram must give exactly { 1164 }, a refused one an empty list.
		EXPECT_EQ( pConnection->m_vecSentSizes, c.bResult ? std::vector< uint32_t >{ c.cubData } : std::vector< uint32_t >{} );
		EXPECT_EQ( asserts.Count(), c.pchAssert ? 1 : 0 ) << asserts.All();
		if ( c.pchAssert )
		{
			EXPECT_EQ( asserts.CountOf( c.pchAssert ), 1 ) << asserts.All();
		}
		// The text is built for every row but expected only where bLogsLarge is set. The whole
		// network group is compared, so a stray line in that group fails the row as well.
		const std::string strLarge = "CNetConnection::BAsyncSend: suspiciously large traffic of " + std::to_string( c.cubData ) + " bytes - passing traffic anyway\n";
		EXPECT_EQ( log.GroupText( k_ESpewNetwork ), c.bLogsLarge ? strLarge : "" );
		// The connection is gone after this, and the next row makes its own, because type and
		// flags are fixed at creation.
		CNet::RemoveAndDeleteConnection( h );
	}
}

// Each row takes a connection that could send and changes one condition. Both send forms must then
// be refused, and nothing may reach the transport.
TEST( NetConnectionSend, RefusedUntilConnectedAndReady )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	struct Case
	{
		const char *pchName;
		// A plain function pointer, so the lambdas in the table cannot capture and must do all
		// their work through the connection they are given.
		void ( *pfnPrepare )( CMemoryNetConnection * );
	};
	const Case cases[] = {
		{ "connecting", []( CMemoryNetConnection *p ) { p->SetState( k_EConnectionStateConnecting ); } },
		{ "disconnecting", []( CMemoryNetConnection *p ) { p->SetState( k_EConnectionStateDisconnecting ); } },
		{ "under reset", []( CMemoryNetConnection *p ) { p->SetFakeLocalSystemState( k_nFakeStateActionReset ); } },
		{ "TLS handshake pending", []( CMemoryNetConnection *p ) { p->SetHandshakePending( true ); } },
		{ "a filter's handshake in progress",
			[]( CMemoryNetConnection *p ) {
				// The connection takes over the filter and deletes it along with itself, so the
				// row has no cleanup of its own.
				CForwardingFilter *pFilter = new CForwardingFilter;
				p->AddNetFilter( pFilter );
				pFilter->SetHandshakeState( CNetFilter::k_EHandshakeStateInProgress );
			} },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CMemoryNetConnection *pConnection = MakeConnected( core, k_EConnectionTypeTCP, &owner );
		const HConnection h = pConnection->GetHConnection();
		// Checked before the change as well, so that the refusals below can only come from what
		// pfnPrepare did.
		ASSERT_TRUE( pConnection->BAreSendsCompleted() );
		c.pfnPrepare( pConnection );
		EXPECT_FALSE( pConnection->BAreSendsCompleted() );
		EXPECT_FALSE( CNet::BAsyncSend( k_EMsgClientHello, h, "data", 4 ) );
		CRecordingSendCompletion completion;
		// An unbuffered send answers in two ways when refused: it returns false, and it has
		// already called the completion. The caller must not release the data a second time on
		// seeing false if its completion does so.
		EXPECT_FALSE( CNet::BAsyncUnbufferedSend( k_EMsgClientHello, h, "data", 4, &completion ) );
		ASSERT_EQ( completion.m_vecResults.size(), 1u );
		EXPECT_EQ( completion.m_vecResults[ 0 ].eResult, k_EResultIOFailure );
		EXPECT_TRUE( pConnection->m_vecSentSizes.empty() );
		CNet::RemoveAndDeleteConnection( h );
	}
	ASSERT_TRUE( core.RunPoolUntilIdle() );
}

TEST( NetConnectionSend, NetworkCoreCountsAndCompletesSends )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	CMemoryNetConnection *pConnection = MakeConnected( core, k_EConnectionTypeTCP, &owner );
	const HConnection h = pConnection->GetHConnection();
	MessageInfo_t *pInfo = GMessageList().GetMessageInfo( k_EMsgClientHello );
	ASSERT_NE( pInfo, nullptr );
	// The message list is shared beyond this test and other tests send the same message, so only
	// the difference from these starting values is meaningful.
	const uint64_t cSentBefore = pInfo->cSent;
	const uint64_t cubSentBefore = pInfo->cubSent;

	// One send of each form, from inside a running job.
	CJobMgr jobMgr;
	uint32_t cJobSends = 0;
	CRecordingSendCompletion completion;
	const char rgchData[] = "0123456789";
	// The sends run inside a job because the running job keeps its own count of network sends. The
	// three forms use different sizes, 10, 4 and 6, so that the order and the total can be told
	// apart afterwards.
	CTestJob *pJob = new CTestJob( jobMgr, [ & ]( CTestJob &job ) {
		EXPECT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, h, rgchData, 10 ) );
		CUtlBuffer buf;
		buf.Put( rgchData, 4 );
		EXPECT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, h, buf ) );
		EXPECT_TRUE( CNet::BAsyncUnbufferedSend( k_EMsgClientHello, h, rgchData, 6, &completion ) );
		// Copied out while the job is running, so the check below does not have to touch the job
		// object after it has finished.
		cJobSends = job.m_cNetSends;
		return true;
	} );
	pJob->StartJob( nullptr );
	EXPECT_EQ( cJobSends, 3u );
	EXPECT_EQ( pInfo->cSent - cSentBefore, 3u );
	// 10 + 4 + 6 = 20 bytes: the buffer and the unbuffered form count towards the message's totals
	// just like the copying form.
	EXPECT_EQ( pInfo->cubSent - cubSentBefore, 20u );
	EXPECT_EQ( pConnection->m_vecSentSizes, ( std::vector< uint32_t >{ 10, 4, 6 } ) );
	ASSERT_EQ( completion.m_vecResults.size(), 1u );
	EXPECT_EQ( completion.m_vecResults[ 0 ].unCookie, h );
	EXPECT_EQ( completion.m_vecResults[ 0 ].eResult, k_EResultOK );
	// The completion must return the very pointer that was passed in, as that is how a callback
	// knows which block to release. Adding 0 turns the array into a pointer for the comparison.
	EXPECT_EQ( completion.m_vecResults[ 0 ].pubData, rgchData + 0 );

	// A datagram on a stream connection is misuse.
	{
		CAssertCapture asserts;
		// The type is checked before anything is sent, so misuse costs one assertion and a false
		// result. The capture keeps that expected assertion from counting elsewhere.
		EXPECT_FALSE( CNet::BAsyncSendDatagram( h, rgchData, 4 ) );
		EXPECT_EQ( asserts.CountOf( "k_EConnectionTypeUDP == GetConnectionType( hConnection )" ), 1 );
	}
}

// An unbuffered send to a handle without a connection completes at once: the caller's callback hears
// "I/O Operation Failed", and the delete-on-completion callback frees the block.
TEST( NetConnectionSend, UnbufferedSendToUnknownHandleCompletesAtOnce )
{
	CMemoryNetCore core;
	// Takes a handle from the generator without creating a connection for it, so that it has the
	// form of a TCP handle but no lookup can find it.
	const HConnection hGone = CNet::GetNextConnectionHandle( k_EConnectionTypeTCP );
	const char rgchData[] = "abc";
	CRecordingSendCompletion completion;
	EXPECT_FALSE( CNet::BAsyncUnbufferedSend( k_EMsgClientHello, hGone, rgchData, 3, &completion ) );
	ASSERT_EQ( completion.m_vecResults.size(), 1u );
	EXPECT_EQ( completion.m_vecResults[ 0 ].unCookie, hGone );
	EXPECT_EQ( completion.m_vecResults[ 0 ].eResult, k_EResultIOFailure );
	EXPECT_EQ( completion.m_vecResults[ 0 ].pubData, rgchData + 0 );
	EXPECT_FALSE( CNet::BAsyncSend( k_EMsgClientHello, hGone, rgchData, 3 ) );

	// The sanitizers report the block when it is leaked or freed twice.
	void *pBlock = g_pMemAllocKestrel()->Alloc( 64, __FILE__, __LINE__ );
	// Although the result is false, the block already belongs to the completion callback. Freeing
	// it here would be a second free.
	EXPECT_FALSE( CNet::BAsyncUnbufferedSend( k_EMsgClientHello, hGone, pBlock, 64, CNet::CallbackDeleteOnCompletion() ) );
}

TEST( NetConnectionReceive, OwnerGetsPacketsOfTheConnection )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	// With the raw stream flag the delivered bytes reach the owner as they are. Without it they
	// would have to carry the framing that the parser expects.
	CMemoryNetConnection *pConnection = MakeConnected( core, k_EConnectionTypeTCP, &owner, k_uNetFlagRawStream );
	HConnection hSeen = 0;
	owner.m_fnOnEvent = [ & ]( const std::string & ) { hSeen = pConnection->GetHConnection(); };
	pConnection->DeliverPlaintext( "first" );
	const uint8_t rgubSecond[] = { 's', 'e', 'c' };
	pConnection->DispatchRecvPacket( rgubSecond, 3 );
	// An empty framed message is an empty packet, not misuse.
	CAssertCapture asserts;
	// Enters behind the parser, where a complete message arrives. A length of 0 must still give
	// the owner a packet, seen below as the third, empty entry.
	pConnection->OnStreamMessage( rgubSecond, 0 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	EXPECT_EQ( owner.m_vecMessages, ( std::vector< std::string >{ "first", "sec", "" } ) );
	EXPECT_EQ( hSeen, pConnection->GetHConnection() );
}

TEST( NetConnectionDisconnect, NothingHappensOnAnUnconnectedConnection )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	CMemoryNetConnection *pConnection = MakeConnected( core, k_EConnectionTypeTCP, &owner );
	// Closing the socket also returns the state to unconnected, which is the condition both
	// disconnect calls test first. The recorded calls are cleared next, so that this close is not
	// mistaken for one made by them.
	pConnection->CloseSocket();
	pConnection->m_vecCalls.clear();
	CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
	const uint32_t cCompletedBefore = pPool->GetWorkItemsCompletedCount( false );

	pConnection->OnDisconnect( k_EResultRemoteDisconnect );
	pConnection->Disconnect( k_EResultRemoteDisconnect );
	// The pool is run before counting, because an item queued by mistake would only show up as
	// completed once it has been dispatched.
	ASSERT_TRUE( core.RunPoolUntilIdle() );
	EXPECT_EQ( pPool->GetWorkItemsCompletedCount( false ), cCompletedBefore ) << "nothing was queued";
	EXPECT_TRUE( owner.m_vecEvents.empty() );
	EXPECT_TRUE( pConnection->m_vecCalls.empty() );
}

TEST( NetConnectionDisconnect, OwnerHearsTheReasonAndAMarkedConnectionGoes )
{
	// Both variants get the same notice. They differ only in what is left afterwards: a closed
	// connection that is still registered, or none at all.
	for ( const bool bDestroy : { false, true } )
	{
		SCOPED_TRACE( bDestroy ? "destroy on disconnect" : "kept" );
		CMemoryNetCore core;
		CRecordingOwner owner;
		CMemoryNetConnection *pConnection = MakeConnected( core, k_EConnectionTypeTCP, &owner );
		const HConnection h = pConnection->GetHConnection();
		if ( bDestroy )
			pConnection->SetDestroyOnDisconnect();
		// Network work queued before the notice completes before the owner hears of it.
		std::vector< int > vecOrder;
		// Writes 1 to the order log when dispatched, while the owner's event handler writes 2. The
		// log { 1, 2 } then proves that the notice waited its turn in the queue.
		CTestItem *pEarlier = new CTestItem( 1 );
		pEarlier->m_pDispatchLog = &vecOrder;
		owner.m_fnOnEvent = [ & ]( const std::string & ) { vecOrder.push_back( 2 ); };
		ASSERT_TRUE( CNet::GetWorkThreadPool()->AddWorkItem( pEarlier ) );
		pConnection->OnDisconnect( k_EResultRemoteDisconnect );
		// OnDisconnect only queues an item. The owner hears nothing until the pool runs, so
		// network code can call it without being re-entered by the owner.
		EXPECT_TRUE( owner.m_vecEvents.empty() );
		ASSERT_TRUE( core.RunPoolUntilIdle() );
		EXPECT_EQ( vecOrder, ( std::vector< int >{ 1, 2 } ) );
		// Drops the test's own reference, which kept the item alive through its dispatch.
		pEarlier->Release();
		EXPECT_EQ( owner.m_vecEvents, ( std::vector< std::string >{ "OnDisconnect(38)" } ) );
		EXPECT_EQ( CNet::BIsValidConnection( h ), !bDestroy );
		// Only the kept connection may still be looked at. In the other variant pConnection points
		// to a deleted object, and the handle check above is all that can be asked.
		if ( !bDestroy )
		{
			EXPECT_EQ( pConnection->GetSocket(), INVALID_SOCKET );
			EXPECT_EQ( pConnection->GetConnectionState(), k_EConnectionStateUnconnected );
		}
	}
}

TEST( NetConnectionCallbacks, ClearConnectionCallbackReplacesTheOwnerWhereverItIs )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	CRecordingOwner other;

	// The owner is the connection's callback.
	CMemoryNetConnection *pPlain = MakeConnected( core, k_EConnectionTypeTCP, &owner, k_uNetFlagRawStream );
	// A callback that is not the current owner changes nothing and gives false, so one object
	// cannot cut off another's connection by mistake.
	EXPECT_FALSE( CNet::ClearConnectionCallback( pPlain->GetHConnection(), &other ) );
	EXPECT_TRUE( CNet::ClearConnectionCallback( pPlain->GetHConnection(), &owner ) );
	pPlain->DeliverPlaintext( "after" );
	EXPECT_TRUE( owner.m_vecEvents.empty() );

	// The owner is behind a filter: the filter forwards to the stand-in from then on.
	CMemoryNetConnection *pFiltered = MakeConnected( core, k_EConnectionTypeTCP, &owner, k_uNetFlagRawStream );
	CForwardingFilter *pFilter = new CForwardingFilter;
	pFiltered->AddNetFilter( pFilter );
	// Adding a filter makes it the connection's callback and moves the former one behind it. The
	// owner therefore has to be searched for through the filter, not only at the connection.
	EXPECT_EQ( pFiltered->GetConnectionCallback(), pFilter );
	pFiltered->DeliverPlaintext( "before" );
	EXPECT_EQ( owner.m_vecMessages, ( std::vector< std::string >{ "before" } ) );
	EXPECT_TRUE( CNet::ClearConnectionCallback( pFiltered->GetHConnection(), &owner ) );
	EXPECT_NE( pFilter->GetConnectionCallbackOrig(), &owner );
	EXPECT_EQ( pFiltered->GetConnectionCallback(), pFilter ) << "the filter stays in place";
	pFiltered->DeliverPlaintext( "after" );
	EXPECT_EQ( owner.m_vecMessages.size(), 1u );

	CAssertCapture asserts;
	// Null is misuse and asserts, unlike the unknown handle below: a connection may well be gone
	// by the time its owner clears itself.
	EXPECT_FALSE( CNet::ClearConnectionCallback( pFiltered->GetHConnection(), nullptr ) );
	EXPECT_EQ( asserts.CountOf( "pConnectionCallback" ), 1 );
	EXPECT_FALSE( CNet::ClearConnectionCallback( CNet::GetNextConnectionHandle( k_EConnectionTypeTCP ), &owner ) );
}

TEST( NetConnectionFilters, ChainSendsThroughTheHeadAndGivesCallbacksBack )
{
	CMemoryNetCore core;
	CRecordingOwner owner;
	CMemoryNetConnection *pConnection = MakeConnected( core, k_EConnectionTypeTCP, &owner );
	CForwardingFilter *pInner = new CForwardingFilter;
	CForwardingFilter *pOuter = new CForwardingFilter;
	// Each added filter goes in front of the ones before it. After both calls the received path is
	// connection, pOuter, pInner, owner, and pOuter is the head for sends.
	pConnection->AddNetFilter( pInner );
	pConnection->AddNetFilter( pOuter );
	EXPECT_EQ( pConnection->GetNetFilter(), pOuter );
	EXPECT_EQ( pOuter->GetConnectionCallbackOrig(), pInner );
	EXPECT_EQ( pInner->GetConnectionCallbackOrig(), &owner );
	// Both handshakes have to be complete before the send below, as a filter that is still in
	// progress makes the connection refuse it.
	pInner->SetHandshakeState( CNetFilter::k_EHandshakeStateComplete );
	pOuter->SetHandshakeState( CNetFilter::k_EHandshakeStateComplete );

	// Sends go to the head filter, not to the transport.
	EXPECT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, pConnection->GetHConnection(), "msg", 3 ) );
	// This filter records what it is given and passes nothing on, so the message stops at the
	// head: pInner and the transport both stay empty.
	EXPECT_EQ( pOuter->m_vecOutgoing, ( std::vector< std::string >{ "msg" } ) );
	EXPECT_TRUE( pInner->m_vecOutgoing.empty() );
	EXPECT_TRUE( pConnection->m_vecSentSizes.empty() );

	// Out of the chain, a filter still stands in front of the owner until it is deleted.
	EXPECT_TRUE( pConnection->BRemoveNetFilter( pOuter ) );
	// A second removal finds nothing and reports false.
	EXPECT_FALSE( pConnection->BRemoveNetFilter( pOuter ) );
	EXPECT_EQ( pConnection->GetNetFilter(), pInner );
	// Removal hands the filter back to the caller, who must delete it. Deleting it gives the
	// connection the callback the filter had replaced, here pInner.
	delete pOuter;
	EXPECT_EQ( pConnection->GetConnectionCallback(), pInner );

	// Deleting the connection deletes the rest (the sanitizers see a leak otherwise).
	CNet::RemoveAndDeleteConnection( pConnection->GetHConnection() );
}
