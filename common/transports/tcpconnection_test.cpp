// The TCP transport against sockets of the test on loopback addresses, in both I/O modes: what goes on
// the wire, how received bytes become messages, connect and close, and the send paths.
#include "common/transports/tcpconnection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/net/netpacket.h"
#include "common/net/nettransport.h"
#include "common/net/recvblockcache.h"
#include "common/net/tcpstreamparser.h"
#include "common/transports/tcpstats.h"
#include "common/transports/testsupport/tcptestsupport.h"
#include "common/transports/wsasendthread.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/convar.h"
#include "raro1/utlstring.h"
#include "raro1/testsupport/assertcapture.h"
#include "strata/debugstatssystem.h"
#include "zuza0/memalloc.h"

using namespace tcptest;

namespace
{
// A connection of the test's own whose socket and state the test sets.
class CAdoptingTCPConnection : public CTCPConnection
{
public:
	// Sets the socket and the state directly, so that CloseSocket can be tested without a connect.
	// With bOwns false, closing the connection must leave the descriptor open, and the test has to
	// close it itself.
	void Adopt( int hSocket, bool bOwns )
	{
		m_hSocket = hSocket;
		m_bOwnsSocket = bOwns;
		// Without the connected state the connection would look as if it had nothing to shut down,
		// whatever socket it holds.
		m_EConnectionState = k_EConnectionStateConnected;
	}
};

// F_GETFD reads the descriptor's flags and changes nothing; it fails with EBADF once the number is
// closed. The answer is about the number alone: if another open has taken it again meanwhile, it
// reads as open.
bool BSocketOpen( int fd )
{
	return fcntl( fd, F_GETFD ) != -1;
}

// Returns -1 for a counter that is not registered, which differs from a registered one at 0.
// Callers that subtract two readings need the counter to exist at the first: -1 before and 5 after
// would give 6.
int64_t StatValue( const char *pchName )
{
	DebugStatNode_t *pNode = DebugStatsSystem()->FindStat( pchName );
	return pNode ? pNode->m_nCounter.load() : -1;
}
} // namespace

// Sends one payload for each case and compares the peer's bytes with what Frame builds, or with
// the bare payload for the raw flags. An empty framed message still puts its 8-byte header on the
// wire, so a send of 0 bytes is visible to the peer and completes like the others.
TEST( TCPConnectionWire, FramedSendsCarryTheHeaderRawAndEmptyOnesAsGiven )
{
	struct Case
	{
		const char *pchName;
		uint32_t uNetFlags;
		size_t cubPayload;
		// Tells which bytes are expected on the wire; the flags in uNetFlags are what makes the
		// connection act that way.
		bool bFramed;
	};
	const Case cases[] = {
		{ "framed", 0, 1000, true },
		{ "framed, empty", 0, 0, true },
		{ "framed, one large message", 0, 300000, true },
		{ "raw stream", k_uNetFlagRawStream, 1000, false },
		{ "raw on send", k_uNetFlagRawStreamSend, 1000, false },
	};
	CCore core;
	CListener listener;
	for ( uint32_t uMode : k_rguModes )
	{
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( std::string( ModeName( uMode ) ) + ": " + c.pchName );
			// A new connection for each case, since the flags are given at the connect; the mode
			// bit and the case's flags are combined.
			CClient client( core, listener, uMode | c.uNetFlags );
			ASSERT_TRUE( client.BConnected() );
			COwner &owner = client.m_owner;
			const std::string strPayload = Pattern( c.cubPayload );
			ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, client.m_hConnection, strPayload.data(), uint32_t( strPayload.size() ) ) );
			// For 1000 payload bytes the framed case expects 1008 on the wire, the raw cases
			// exactly 1000.
			const std::string strExpected = c.bFramed ? Frame( strPayload ) : strPayload;
			const std::string strWire = PeerRead( core, client.m_fdPeer, strExpected.size() );
			EXPECT_EQ( strWire.size(), strExpected.size() );
			// Compared with == inside EXPECT_TRUE, so that a mismatch does not print up to 300000
			// bytes of pattern; the size check above it gives the readable part of the failure.
			EXPECT_TRUE( strWire == strExpected );
			// The owner hears of the completed send with the payload size.
			EXPECT_TRUE( core.StepUntil( [ & ] { return !owner.m_vecSendsCompleted.empty(); } ) );
			// The size reported is the payload's, without the 8 header bytes: 1000 for the framed
			// case of 1008 wire bytes, and 0 for the empty one.
			EXPECT_EQ( owner.m_vecSendsCompleted, std::vector< uint32_t >{ uint32_t( c.cubPayload ) } );
			// Once the completion was delivered nothing may still count as outstanding, or the
			// backlog limits would work with a sum that only grows.
			EXPECT_EQ( CTCPConnection::GetOutstandingSends( client.m_hConnection ), 0 );
		}
	}
}

// Cuts frames at places that do not match message borders and expects the same messages out. Both
// directions matter: one message spread over many reads, and several messages in one read.
TEST( TCPConnectionReceive, MessagesAreCutOutOfAnyChunking )
{
	struct Case
	{
		const char *pchName;
		std::vector< std::string > vecChunks; // written one at a time, the core stepping in between
		std::vector< std::string > vecExpected;
	};
	const std::string strLarge = Pattern( 65536, 7 );
	std::vector< std::string > vecSmallReads;
	const std::string strLargeFrame = Frame( strLarge );
	// 65536 bytes and the 8-byte header make 65544, cut into 15 chunks of 4099 and a last one of
	// 4059. The odd size keeps the cuts off round buffer borders.
	for ( size_t i = 0; i < strLargeFrame.size(); i += 4099 )
		vecSmallReads.push_back( strLargeFrame.substr( i, 4099 ) );
	// The frame is 11 bytes long. Reads of 3, 2 and 6 bytes split the header itself twice, and the
	// third read holds the header's last 3 bytes together with the whole payload.
	const std::string strFrameHi = Frame( "hi!" );
	const Case cases[] = {
		{ "a header in reads of 3, 2 and 3", { strFrameHi.substr( 0, 3 ), strFrameHi.substr( 3, 2 ), strFrameHi.substr( 5 ) }, { "hi!" } },
		{ "65536 bytes from many reads", vecSmallReads, { strLarge } },
		{ "two messages in one read", { Frame( "first" ) + Frame( "second" ) }, { "first", "second" } },
		{ "an empty message between two", { Frame( "a" ) + Frame( "" ) + Frame( "b" ) }, { "a", "", "b" } },
	};
	CCore core;
	CListener listener;
	for ( uint32_t uMode : k_rguModes )
	{
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( std::string( ModeName( uMode ) ) + ": " + c.pchName );
			CClient client( core, listener, uMode );
			ASSERT_TRUE( client.BConnected() );
			COwner &owner = client.m_owner;
			for ( const std::string &strChunk : c.vecChunks )
			{
				ASSERT_TRUE( BPeerSend( core, client.m_fdPeer, strChunk ) );
				// Lets the connection read each chunk before the next is written. Written back to
				// back, the chunks could merge in the socket buffer, and the split under test
				// would not take place.
				core.StepFor( 5 );
			}
			EXPECT_TRUE( core.StepUntil( [ & ] { return owner.m_vecMessages.size() >= c.vecExpected.size(); } ) );
			// Runs on after the expected count is reached, so that a surplus message would turn up
			// and fail the comparison below.
			core.StepFor( 20 );
			EXPECT_TRUE( owner.m_vecMessages == c.vecExpected );
			// An empty message must not be taken for the end of the stream, nor a split header for
			// a broken one.
			EXPECT_EQ( owner.CountPrefix( "OnDisconnect" ), 0 );
		}
	}
}

// Sends a frame one byte above the limit: 20971616 + 1 = 20971617. The polling mode checks the
// length as soon as it has the header and disconnects, while the completion-port mode delivers the
// message whole. The test pins this difference between the modes down, so a change that makes them
// alike has to change it too.
TEST( TCPConnectionReceive, OverlongFrameDisconnectsWhenPollingAndIsDeliveredOtherwise )
{
	CCore core;
	CListener listener;
	const std::string strPayload = Pattern( k_cubMaxMsgNetworkSize + 1 );
	for ( uint32_t uMode : k_rguModes )
	{
		SCOPED_TRACE( ModeName( uMode ) );
		// The flag tells the modes apart: set, the connection is polled by frames; clear, its I/O
		// goes through the completion port.
		const bool bPolling = uMode & k_uNetFlagNoIOCP;
		CClient client( core, listener, uMode );
		ASSERT_TRUE( client.BConnected() );
		COwner &owner = client.m_owner;
		// The connect has already recorded its events. Without clearing them the wait below would
		// end at once, and the exact comparison in the polling branch would fail.
		owner.m_vecEvents.clear();
		CAssertCapture asserts;
		// The payload is only sent where it is read.
		ASSERT_TRUE( BPeerSend( core, client.m_fdPeer, bPolling ? Frame( strPayload ).substr( 0, 8 ) : Frame( strPayload ) ) );
		EXPECT_TRUE( core.StepUntil( [ & ] { return owner.m_vecEvents.size() > 0; } ) );
		if ( bPolling )
		{
			// The whole event list is compared, so neither a message nor a second disconnect may
			// stand beside the one expected.
			EXPECT_EQ( owner.m_vecEvents, std::vector< std::string >{ "OnDisconnect(11)" } );
			EXPECT_EQ( asserts.CountOf( "CTCPConnection: message size 20971617 exceeds max size of 20971616, received from 127.0.0.1" ), 1 ) << asserts.All();
		}
		else
		{
			// An assertion that stops the test, since the next line indexes the first message.
			ASSERT_EQ( owner.m_vecMessages.size(), 1u ) << ::testing::PrintToString( owner.m_vecEvents );
			EXPECT_TRUE( owner.m_vecMessages[ 0 ] == strPayload );
		}
	}
}

// The bytes sent before the close must still arrive, followed by exactly one disconnect. The
// stream is raw, so the text needs no header and is collected as it comes.
TEST( TCPConnectionReceive, PeerCloseIsReportedOnce )
{
	CCore core;
	CListener listener;
	for ( uint32_t uMode : k_rguModes )
	{
		SCOPED_TRACE( ModeName( uMode ) );
		CClient client( core, listener, uMode | k_uNetFlagRawStream );
		ASSERT_TRUE( client.BConnected() );
		COwner &owner = client.m_owner;
		ASSERT_TRUE( BPeerSend( core, client.m_fdPeer, "last words" ) );
		close( client.m_fdPeer );
		// The number is dropped together with the descriptor, because the system may give it to
		// the next socket that is opened.
		client.m_fdPeer = -1;
		EXPECT_TRUE( core.StepUntil( [ & ] { return owner.BHas( "OnDisconnect(38)" ); } ) );
		// The extra steps give a second report of the same close time to appear; stopping at the
		// first would leave the count below without meaning.
		core.StepFor( 50 );
		EXPECT_EQ( owner.m_strStream, "last words" );
		EXPECT_EQ( owner.Count( "OnDisconnect(38)" ), 1 );
		// Counts disconnects of every code: together with the line above it rules out a second one
		// under another code.
		EXPECT_EQ( owner.CountPrefix( "OnDisconnect" ), 1 );
	}
}

// Deletes a connection while its read is posted. The read still comes back later, and must then be
// recognised as belonging to nobody: the counter of records already closed rises, the receive
// state is freed and the owner hears nothing. Runs without k_uNetFlagNoIOCP, as this is about
// reads in flight on the completion port.
TEST( TCPConnectionReceive, DestroyedWithReadInFlightDeliversNothing )
{
	CCore core;
	CListener listener;
	for ( uint32_t uFlags : { 0u, k_uNetFlagRawStream } )
	{
		SCOPED_TRACE( uFlags ? "raw" : "framed" );
		CClient client( core, listener, uFlags );
		ASSERT_TRUE( client.BConnected() );
		COwner &owner = client.m_owner;
		owner.m_vecEvents.clear();
		// Read before the connection is deleted, for the read may come back at any moment after
		// that. The counter is shared by the process, so only its rise means something.
		const int64_t cAlreadyClosed = TCPStatValue( g_TCPStats.m_cRecordsAlreadyClosed );
		// The one receive state belongs to the read now waiting for data. Without it the test
		// would pass without a read in flight.
		ASSERT_EQ( CTCPConnection::GetRecvStateCount(), 1 );
		EXPECT_TRUE( CNet::RemoveAndDeleteConnection( client.m_hConnection ) );
		// The result is ignored on purpose: the other end may be closed already, and then the send
		// may fail, which is as good for this test.
		BPeerSend( core, client.m_fdPeer, Frame( "too late" ) );
		EXPECT_TRUE( core.StepUntil( [ & ] { return TCPStatValue( g_TCPStats.m_cRecordsAlreadyClosed ) > cAlreadyClosed; } ) );
		// The receive state has to outlive the connection until its read has come back; once that
		// has happened it must be gone, not leaked.
		EXPECT_EQ( CTCPConnection::GetRecvStateCount(), 0 );
		EXPECT_TRUE( owner.m_vecEvents.empty() );
	}
}

namespace
{
// Serves two ends: the exchange in the hook lets just the first post be held, and the test waits
// for it to turn true to know that a worker is inside the hook. Atomic, as the hook runs on a
// worker and the test reads it on the main thread.
std::atomic< bool > s_bPostHeld{ false };

// Holds the first read being posted (its receive state seen active) until its socket is closed, at
// most 1 s.
void HoldPostUntilTheSocketCloses( int hSocket )
{
	// The exchange returns the old value, so of several posts, even at the same time, exactly one
	// goes on to wait.
	if ( s_bPostHeld.exchange( true ) )
		return;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 1 );
	// A close that waits for this post cannot finish while the post is held here, so the deadline
	// is what lets both go on. A close that did not wait would end the loop early, and the post
	// would then run into a closed socket, which is what the test looks for.
	while ( BSocketOpen( hSocket ) && std::chrono::steady_clock::now() < deadline )
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
}
} // namespace

// The first read of a connection is posted on a worker while the main thread may close the socket
// (through the send thread): the close waits for a read that saw the connection active, which then
// ends with the close, never queued on a closed socket.
TEST( TCPConnectionReceive, CloseWhileTheFirstReadIsPostedWaitsForIt )
{
	CCore core;
	CListener listener;
	// Cleared before the hook is installed and the connection made, or a run after an earlier one
	// would find the hold already used up.
	s_bPostHeld = false;
	CTCPConnection::SetPostRecvHookForTesting( HoldPostUntilTheSocketCloses );
	// A failing ASSERT returns from the test at once, so the hook is removed by a destructor. The
	// object is declared before the client and is therefore destroyed after it.
	struct CHookRemover
	{
		~CHookRemover() { CTCPConnection::SetPostRecvHookForTesting( nullptr ); }
	} hookRemover;
	CClient client( core, listener, 0 );
	ASSERT_TRUE( client.BConnected() );
	// From here on the worker has seen the connection active and stands in the hook, so the close
	// below meets a post half done, not one that has not begun.
	ASSERT_TRUE( core.StepUntil( [] { return s_bPostHeld.load(); } ) );
	CAssertCapture asserts;
	const int64_t cAlreadyClosed = TCPStatValue( g_TCPStats.m_cRecordsAlreadyClosed );
	CNet::CloseConnectionSocket( client.m_hConnection );
	EXPECT_TRUE( core.StepUntil( [ & ] { return TCPStatValue( g_TCPStats.m_cRecordsAlreadyClosed ) > cAlreadyClosed; } ) );
	EXPECT_EQ( asserts.CountOf( "Async I/O on closed handle" ), 0 ) << asserts.All();
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	// A close asked for by the owner is not reported back to it as a disconnect. The two counts
	// are added, as both must be 0.
	EXPECT_EQ( client.m_owner.CountPrefix( "OnDisconnect" ) + client.m_owner.CountPrefix( "RecvPkt" ), 0 ) << "the owner closed it";
}

namespace
{
std::atomic< bool > s_bBurstHeld{ false };
// Written by the main thread before each connect and read by the hook on a worker, hence atomic.
std::atomic< int > s_cubBurstWaitedFor{ 0 };

// Holds the first read being posted until the test's burst lies in its socket whole (at most 10 s),
// so that one readiness finds all of it.
void HoldPostUntilTheBurstArrived( int hSocket )
{
	// One hold for each case: the test clears the flag before every connect, and the later posts
	// of the same connection pass straight through.
	if ( s_bBurstHeld.exchange( true ) )
		return;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
	int cubQueued = 0;
	// FIONREAD gives the number of bytes that lie unread in the socket and takes none out. A
	// failing ioctl counts as not arrived yet, so the loop then ends by the deadline.
	while ( ( ioctl( hSocket, FIONREAD, &cubQueued ) != 0 || cubQueued < s_cubBurstWaitedFor.load() ) && std::chrono::steady_clock::now() < deadline )
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
}
} // namespace

// A raw stream whose peer sent several read buffers' worth at once: the reads of one readiness fill
// buffers that grow with the stream and go on in fewer messages than buffers of the receive size,
// every byte in its place; a close behind the bytes comes after all of them, once.
TEST( TCPConnectionReceive, BurstOfSeveralBuffersArrivesWholeInFewerMessages )
{
	constexpr int32_t k_cubRecvSize = 4096;
	struct Case
	{
		const char *pchName;
		size_t cubBurst;
		bool bCloseBehind;
	};
	// With 4096 bytes as the receive size the bursts are 28672, 20580 and 12388 bytes. The first
	// ends exactly on a buffer border, where a reader must not take a full buffer as a sign of
	// more; the others leave 100 bytes for a last, partly filled one.
	const Case cases[] = {
		{ "buffers filled exactly", 7 * k_cubRecvSize, false },
		{ "last buffer partly filled", 5 * k_cubRecvSize + 100, false },
		{ "peer closed behind the bytes", 3 * k_cubRecvSize + 100, true },
	};
	CCore core;
	CListener listener;
	CTCPConnection::SetPostRecvHookForTesting( HoldPostUntilTheBurstArrived );
	struct CHookRemover
	{
		~CHookRemover() { CTCPConnection::SetPostRecvHookForTesting( nullptr ); }
	} hookRemover;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// Both values have to be set before the connect, because the hook may run as soon as the
		// connection posts its first read.
		s_bBurstHeld = false;
		s_cubBurstWaitedFor = int( c.cubBurst );
		COwner owner;
		const CIPAndPort adr = listener.Address();
		// Connected by hand and not through CClient, so that the receive size can be set right
		// after the handle is returned, before the first read is posted with another size.
		const HConnection hConnection = CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adr, k_uNetFlagRawStream, nullptr, nullptr, nullptr,
			k_ENetQOSLevelMedium, -1 );
		ASSERT_NE( hConnection, 0u );
		ASSERT_TRUE( CNet::SetRecvBufferSize( hConnection, k_cubRecvSize ) );
		const int fdPeer = listener.Accept( core );
		ASSERT_GE( fdPeer, 0 );
		ASSERT_TRUE( core.StepUntil( [ & ] { return owner.BHas( "OnConnectCompleted" ); } ) );
		// The size also serves as the pattern's second argument, which tells the cases' bursts
		// apart.
		const std::string strBurst = Pattern( c.cubBurst, uint32_t( c.cubBurst ) );
		ASSERT_TRUE( BPeerSend( core, fdPeer, strBurst ) );
		// Ends the peer's sending direction behind the bytes already written, while fdPeer itself
		// stays open until the end of the case.
		if ( c.bCloseBehind )
			shutdown( fdPeer, SHUT_WR );
		// Where the peer closed behind the bytes, having them all is not enough: the disconnect
		// has to be seen too, before its place among the events is checked.
		EXPECT_TRUE( core.StepUntil( [ & ] { return owner.m_strStream.size() >= strBurst.size() && ( !c.bCloseBehind || owner.BHas( "OnDisconnect(38)" ) ); } ) );
		core.StepFor( 20 );
		EXPECT_TRUE( owner.m_strStream == strBurst ) << owner.m_strStream.size() << " bytes";
		const int cMessages = owner.CountPrefix( "RecvPkt" );
		EXPECT_GT( cMessages, 0 );
		// The right side is the burst divided by 4096, rounded up: 7, 6 and 4 for the three cases.
		// So 12388 bytes must come in at most 3 deliveries, which buffers that stayed at 4096
		// bytes could not manage.
		EXPECT_LT( size_t( cMessages ), ( c.cubBurst + k_cubRecvSize - 1 ) / k_cubRecvSize ) << ::testing::PrintToString( owner.m_vecEvents );
		EXPECT_EQ( owner.CountPrefix( "OnDisconnect" ), c.bCloseBehind ? 1 : 0 );
		if ( c.bCloseBehind )
		{
			EXPECT_EQ( owner.m_vecEvents.back(), "OnDisconnect(38)" ) << "the bytes first";
		}
		// After a disconnect the handle may lead to no connection any more, so it is looked up
		// before it is deleted.
		if ( CNet::InternalGetNetConnection( hConnection ) )
			CNet::RemoveAndDeleteConnection( hConnection );
		close( fdPeer );
	}
}

namespace
{
// Counts the payload bytes that reach it; a keeping owner also takes a reference to every packet and
// holds it until the test releases them.
class CKeepingOwner final : public COwner
{
public:
	// Whether packets are kept is fixed for the owner's whole life, so no packet can be kept under
	// one rule and released under another.
	explicit CKeepingOwner( bool bKeep ) : m_bKeep( bKeep ) {}
	// Gives back the references also when a failing ASSERT leaves the test early.
	~CKeepingOwner() { ReleaseKept(); }
	// Does not call the base class, so the base's record of messages stays empty. This matters for
	// the memory measurement: a copy of the payload in the record would count as live bytes.
	void RecvPkt( CNetPacket *pPacket ) override
	{
		m_cubReceived += pPacket->CubData();
		if ( !m_bKeep )
			return;
		// The reference is what lets the packet and its bytes be used after this call returns;
		// each one taken here is given back in ReleaseKept.
		pPacket->AddRef();
		m_vecKept.push_back( pPacket );
	}
	// Joins the kept packets in the order they arrived. For framed and raw streams alike that must
	// give the payloads without headers, so one comparison serves all cases.
	std::string KeptBytes() const
	{
		std::string str;
		for ( const CNetPacket *pPacket : m_vecKept )
			str.append( reinterpret_cast< const char * >( pPacket->PubData() ), pPacket->CubData() );
		return str;
	}
	void ReleaseKept()
	{
		for ( CNetPacket *pPacket : m_vecKept )
			pPacket->Release();
		// Emptied after the releases, so that the destructor, running after an explicit call, does
		// not release the same packets again.
		m_vecKept.clear();
	}

	const bool m_bKeep;
	size_t m_cubReceived = 0;
	std::vector< CNetPacket * > m_vecKept;
};
} // namespace

// Released packets wait 150 ms of frame time before they are freed. The received bytes must not wait
// with them when the owner kept nothing (a fast download would hold, and keep faulting in, everything
// of the last 150 ms), yet a packet the owner did keep must keep its bytes.
TEST( TCPConnectionReceive, DeliveredBytesAreFreedAtOnceUnlessTheOwnerKeepsThePacket )
{
	struct Case
	{
		const char *pchName;
		uint32_t uFlags;
	};
	const Case cases[] = {
		{ "completion port, raw", k_uNetFlagRawStream },
		{ "completion port, framed", 0 },
		{ "polling, framed", k_uNetFlagNoIOCP },
	};
	// 128 messages of 65536 bytes are 8388608 bytes of payload, large against the read buffers and
	// whatever else the transfer allocates.
	constexpr size_t k_cubMessage = 65536;
	constexpr size_t k_cMessages = 128;
	std::string strPayloads;
	std::string strWire;
	for ( size_t i = 0; i < k_cMessages; ++i )
	{
		// Each message has its own pattern argument, so messages delivered in the wrong order or
		// twice would not compare equal.
		const std::string strPayload = Pattern( k_cubMessage, uint32_t( i + 1 ) );
		strPayloads += strPayload;
		strWire += Frame( strPayload );
	}
	CCore core;
	CListener listener;
	for ( const Case &c : cases )
	{
		for ( const bool bKeep : { false, true } )
		{
			SCOPED_TRACE( std::string( c.pchName ) + ( bKeep ? ", kept" : ", not kept" ) );
			const bool bRaw = c.uFlags & k_uNetFlagRawStream;
			// The raw stream sends the payloads alone, the framed one adds 8 bytes to each
			// message, 1024 in all. The bytes the owner counts are the same 8388608 for both.
			const std::string &strSent = bRaw ? strPayloads : strWire;
			CKeepingOwner owner( bKeep );
			const Connected_t connected = Connect( core, listener, owner, c.uFlags );
			ASSERT_TRUE( owner.BHas( "OnConnectCompleted" ) );
			// Makes the peer's socket blocking. The sender calls send once for the whole stream;
			// on a non-blocking socket that call would take what fits into the buffer and return.
			fcntl( connected.m_fdPeer, F_SETFL, fcntl( connected.m_fdPeer, F_GETFL ) & ~O_NONBLOCK );
			// Receive blocks cached from the last case are live already and would serve this one's reads.
			FreeAllRecvBlocks();
			// Everything the test itself needs, the payload strings above all, is allocated before
			// this reading and so drops out of the difference.
			const int64_t cubLiveBefore = g_pMemAllocKestrel()->GetLogicalBytesAllocated();
			// Sent from a thread of its own: the blocking send waits until the connection reads,
			// and the connection is driven by the main thread in the loop below. On one thread the
			// two would wait for each other.
			std::thread sender( [ & ] { send( connected.m_fdPeer, strSent.data(), strSent.size(), MSG_NOSIGNAL ); } );
			// Frames without moving the frame clock: no released packet comes due meanwhile.
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 30 );
			while ( owner.m_cubReceived < strPayloads.size() && std::chrono::steady_clock::now() < deadline )
			{
				core.m_Manager.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
				core.m_Manager.BRun( k_EFrameTypeRunOnce, nullptr );
				std::this_thread::sleep_for( std::chrono::microseconds( 100 ) );
			}
			// The thread uses strSent and the peer's descriptor, so it must have ended before
			// either goes away.
			sender.join();
			// Blocks back in the receive-block cache are free for the next reads, not held with packets
			// (the cache's own bound is tested with it).
			FreeAllRecvBlocks();
			const int64_t cubLiveGrowth = g_pMemAllocKestrel()->GetLogicalBytesAllocated() - cubLiveBefore;
			EXPECT_EQ( owner.m_cubReceived, strPayloads.size() );
			// Shows that released packets are still waiting to be freed. Without this the small
			// growth below could come from packets freed early, and the test would say nothing
			// about the bytes.
			EXPECT_GT( GetDeletedPacketQueueCount(), 0 );
			if ( bKeep )
			{
				// A raw stream's read buffer that was live before the transfer may have travelled on
				// with the last bytes: growth can fall short of the payload by up to one read buffer.
				constexpr int64_t k_cubLargestReadBuffer = 128 * 1024;
				// 8388608 - 131072 = 8257536 bytes at least must still be live, as the owner holds
				// a reference to each packet.
				EXPECT_GE( cubLiveGrowth, int64_t( strPayloads.size() ) - k_cubLargestReadBuffer );
				EXPECT_TRUE( owner.KeptBytes() == strPayloads );
			}
			else
			{
				// Less than a quarter of the payload, 2097152 bytes, may still be live. The room
				// covers the waiting packets themselves and small allocations, while holding the
				// received bytes would exceed it four times over.
				EXPECT_LT( cubLiveGrowth, int64_t( strPayloads.size() / 4 ) );
			}
			owner.ReleaseKept();
			CNet::RemoveAndDeleteConnection( connected.m_hConnection );
			close( connected.m_fdPeer );
			core.StepFor( 5 );
		}
	}
}

namespace
{
// Records where each delivery's bytes were.
class CBlockRecordingOwner final : public COwner
{
public:
	// Notes the address before the base class stores a copy of the bytes. The addresses are later
	// only compared with each other, not read through, since the memory may be in use again by
	// then.
	void RecvPkt( CNetPacket *pPacket ) override
	{
		m_vecData.push_back( pPacket->PubData() );
		COwner::RecvPkt( pPacket );
	}
	std::vector< const uint8_t * > m_vecData;
};
} // namespace

// A fast raw stream reads into receive blocks that come back warm once their bytes were delivered,
// still holding those bytes. A later, shorter read into such a block delivers its own bytes only,
// never a remnant of the block's earlier delivery, whichever way it travels (the whole block, or a
// copy of a few bytes).
TEST( TCPConnectionReceive, ReusedReceiveBlocksDeliverOnlyTheirOwnReadsBytes )
{
	// Starts with an empty cache, so that the cached blocks counted further down come from this
	// test's own deliveries.
	FreeAllRecvBlocks();
	CCore core;
	CListener listener;
	CBlockRecordingOwner owner;
	const Connected_t connected = Connect( core, listener, owner, k_uNetFlagRawStream );
	ASSERT_TRUE( owner.BHas( "OnConnectCompleted" ) );
	// Blocking, for the same reason as in the test above: one send call has to carry the whole 4
	// MiB burst.
	fcntl( connected.m_fdPeer, F_SETFL, fcntl( connected.m_fdPeer, F_GETFL ) & ~O_NONBLOCK );

	// A burst that grows the reads to full blocks, then pieces of decreasing size, each alone.
	std::string strExpected = Pattern( 4 << 20, 1 );
	{
		// The thread reads strExpected, so the string must not change until the join; the pieces
		// are appended to it only after that.
		std::thread sender( [ & ] { send( connected.m_fdPeer, strExpected.data(), strExpected.size(), MSG_NOSIGNAL ); } );
		EXPECT_TRUE( core.StepUntil( [ & ] { return owner.m_strStream.size() >= strExpected.size(); }, 30000 ) );
		sender.join();
	}
	EXPECT_GT( GetCachedRecvBlockCount(), 0 ) << "delivered blocks come back";
	// Each piece is shorter than the one before. Whatever an earlier delivery left in the block
	// lies behind the new bytes, so a delivery of wrong length would show it.
	for ( const size_t cubPiece : { size_t( 100000 ), size_t( 70000 ), size_t( 1000 ), size_t( 1 ) } )
	{
		SCOPED_TRACE( cubPiece );
		const std::string strPiece = Pattern( cubPiece, uint32_t( cubPiece ) );
		// Appended before the wait, so that the whole stream so far is compared each time, not
		// just the last piece.
		strExpected += strPiece;
		ASSERT_EQ( send( connected.m_fdPeer, strPiece.data(), strPiece.size(), MSG_NOSIGNAL ), ssize_t( strPiece.size() ) );
		EXPECT_TRUE( core.StepUntil( [ & ] { return owner.m_strStream.size() >= strExpected.size(); } ) );
		// Steps on, so that bytes delivered beyond the end of the piece would be counted below.
		core.StepFor( 5 );
		ASSERT_EQ( owner.m_strStream.size(), strExpected.size() ) << "no byte more than was sent";
		EXPECT_TRUE( owner.m_strStream == strExpected );
	}
	// The stream did go through reused blocks.
	std::vector< const uint8_t * > vecData = owner.m_vecData;
	// Sorting brings equal addresses together, and adjacent_find then returns the end only if
	// every delivery had an address of its own. At least one repeated address is needed to know
	// that reuse was tested at all.
	std::sort( vecData.begin(), vecData.end() );
	EXPECT_NE( std::adjacent_find( vecData.begin(), vecData.end() ), vecData.end() ) << "no block was delivered twice";

	CNet::RemoveAndDeleteConnection( connected.m_hConnection );
	close( connected.m_fdPeer );
	core.StepFor( 5 );
}

// Checks the size of single reads on a throttled connection. The raw stream hands on each read as
// it came, so the length of a recorded message is the length of a read.
TEST( TCPConnectionReceive, ThrottledPollingReadsAreCappedByTheGroupRate )
{
	struct Case
	{
		int32_t nBytesPerSecond;
		uint32_t cubCap;
	};
	// The pair 200000 and 200001 fixes the border: the lower rate still has the cap of 2048, one
	// byte per second more already gives 8192. The last rate shows that the cap stays at 8192 for
	// much faster groups.
	const Case cases[] = { { 50000, 512 }, { 200000, 2048 }, { 200001, 8192 }, { 10000000, 8192 } };
	CCore core;
	CListener listener;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nBytesPerSecond );
		CClient client( core, listener, k_uNetFlagNoIOCP | k_uNetFlagRawStream );
		ASSERT_TRUE( client.BConnected() );
		COwner &owner = client.m_owner;
		const int32_t iGroup = CNet::CreateRecvThrottleGroup( c.nBytesPerSecond );
		ASSERT_TRUE( CNet::BSetConnectionRecvThrottleGroup( client.m_hConnection, iGroup ) );
		// 20000 bytes are more than twice the largest cap, so there is enough data for the first
		// read to be stopped by the cap and not by the end of the data.
		ASSERT_TRUE( BPeerSend( core, client.m_fdPeer, Pattern( 20000 ) ) );
		EXPECT_TRUE( core.StepUntil( [ & ] { return !owner.m_vecMessages.empty(); } ) );
		for ( const std::string &str : owner.m_vecMessages )
			EXPECT_LE( str.size(), c.cubCap );
		// The first read must reach the cap exactly; the upper bound alone would also hold for
		// reads that are much too small.
		EXPECT_EQ( owner.m_vecMessages[ 0 ].size(), c.cubCap );
		// The group was made for this case only, and the next case makes another with its own
		// rate.
		CNet::ReleaseRecvThrottleGroup( iGroup );
	}
}

// Connects with a given local address and checks the form in which it is kept. An IPv6 socket
// cannot be bound to a plain IPv4 address, so for an IPv6 remote the local address turns into its
// mapped form.
TEST( TCPConnectionConnect, LocalAddresses )
{
	CCore core;
	CListener listener;
	struct Case
	{
		const char *pchName;
		const char *pchRemote;
		const char *pchLocal;
		uint16_t usLocalPort;
		bool bMapped;  // the local address is kept in its IPv4-mapped form, k_uNetFlagAllowIPv6 added
		bool bAsserts; // the non-ephemeral port is reported
	};
	for ( uint32_t uMode : k_rguModes )
	{
		// A port that is free now (each mode its own: a closed one lingers).
		uint16_t usFreePort;
		{
			// The listener is there only to be given a port. It closes at the end of this block,
			// so the number is free for the connection's own bind.
			CListener portSource;
			usFreePort = portSource.m_usPort;
		}
		const Case cases[] = {
			{ "IPv6 remote, IPv4 local address", "::ffff:127.0.0.1", "127.0.0.1", 0, true, false },
			{ "a local port given", "127.0.0.1", "127.0.0.1", usFreePort, false, true },
		};
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( std::string( ModeName( uMode ) ) + ": " + c.pchName );
			COwner owner;
			const CIPAndPort adrRemote = Endpoint( c.pchRemote, listener.m_usPort );
			const CIPAndPort adrLocal = Endpoint( c.pchLocal, c.usLocalPort );
			// Created before the connect, because the complaint about the fixed port is raised
			// inside AsyncConnect.
			CAssertCapture asserts;
			const HConnection h =
				CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adrRemote, uMode, nullptr, nullptr, &adrLocal, k_ENetQOSLevelMedium, -1 );
			ASSERT_NE( h, 0u );
			const CIPAndPort &adrKept = CTCPConnection::InternalGetTCPConnection( h )->GetLocalAddress();
			EXPECT_EQ( adrKept.GetType(), c.bMapped ? k_EIPTypeV6 : k_EIPTypeV4 );
			EXPECT_TRUE( adrKept.BIsLoopback() );
			EXPECT_EQ( ( CNet::GetConnectionFlags( h ) & k_uNetFlagAllowIPv6 ) != 0, c.bMapped );
			const std::string strAssert = "Tried to initiate an outbound connection to 127.0.0.1:" + std::to_string( listener.m_usPort ) +
				", bound to local address 127.0.0.1:" + std::to_string( c.usLocalPort ) + ".  An ephemeral local port should be used";
			// Without a local port the text is built with port 0 and must not appear.
			EXPECT_EQ( asserts.CountOf( strAssert ), c.bAsserts ? 1 : 0 ) << asserts.All();
			// Either way the connect goes on.
			const int fdPeer = listener.Accept( core );
			EXPECT_GE( fdPeer, 0 );
			EXPECT_TRUE( core.StepUntil( [ & ] { return owner.BHas( "OnConnectCompleted" ); } ) );
			if ( c.usLocalPort )
			{
				// A given port must really be used: the complaint is only a notice and does not
				// make the connection fall back to an ephemeral port.
				EXPECT_EQ( CNet::GetLocalAddress( h ).m_usPort, c.usLocalPort );
			}
			CNet::RemoveAndDeleteConnection( h );
			close( fdPeer );
		}
	}
}

// The last argument of AsyncConnect chooses a simulated outcome; -1 in the other tests asks for
// none. A hold returns a valid handle that stays connecting, a reset returns 0 at once and leaves
// no connection behind.
TEST( TCPConnectionConnect, SimulatedHoldAndReset )
{
	CCore core;
	CListener listener;
	for ( uint32_t uMode : k_rguModes )
	{
		SCOPED_TRACE( ModeName( uMode ) );
		COwner owner;
		const CIPAndPort adrRemote = listener.Address();
		const HConnection hHeld = CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adrRemote, uMode, nullptr, nullptr, nullptr, k_ENetQOSLevelMedium,
			k_nFakeStateActionHold );
		ASSERT_NE( hHeld, 0u );
		EXPECT_EQ( CNet::InternalGetNetConnection( hHeld )->GetConnectionState(), k_EConnectionStateConnecting );
		// The listener waits for a while and gets nothing: -1 stands for no connection accepted.
		EXPECT_EQ( listener.Accept( core, 200 ), -1 ) << "a held connect never reaches the peer";
		EXPECT_TRUE( owner.m_vecEvents.empty() ) << "nor does it complete";
		EXPECT_EQ( CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adrRemote, uMode, nullptr, nullptr, nullptr, k_ENetQOSLevelMedium,
					   k_nFakeStateActionReset ),
			0u );
		// Just the held connection is counted, so the reset one was not left in the table.
		EXPECT_EQ( CTCPConnection::GetConnectionCount(), 1 );
		CNet::RemoveAndDeleteConnection( hHeld );
	}
}

TEST( TCPConnectionConnect, RefusedPortFailsWithTheSocketsError )
{
	CCore core;
	// Bound and not listening: a connect is refused.
	const int fdBound = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	// The port in sin is still 0 here, so the system chooses a free one, and getsockname reads it
	// back for the remote address.
	ASSERT_EQ( bind( fdBound, reinterpret_cast< sockaddr * >( &sin ), sizeof( sin ) ), 0 );
	socklen_t cub = sizeof( sin );
	getsockname( fdBound, reinterpret_cast< sockaddr * >( &sin ), &cub );
	const CIPAndPort adrRemote = Endpoint( "127.0.0.1", ntohs( sin.sin_port ) );
	for ( uint32_t uMode : k_rguModes )
	{
		SCOPED_TRACE( ModeName( uMode ) );
		COwner owner;
		const HConnection h = CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adrRemote, uMode, nullptr, nullptr, nullptr, k_ENetQOSLevelMedium, -1 );
		ASSERT_NE( h, 0u );
		// Waits for any event, not for the expected one, so a wrong outcome is shown by the
		// comparison below and does not end in a timeout.
		EXPECT_TRUE( core.StepUntil( [ & ] { return !owner.m_vecEvents.empty(); } ) );
		// Both modes name the socket's error, so that an owner can say the connect was refused.
		EXPECT_EQ( owner.m_vecEvents, std::vector< std::string >{ "OnConnectFailed(35," + std::to_string( ECONNREFUSED ) + ")" } );
		CNet::RemoveAndDeleteConnection( h );
	}
	// Held open over both modes, as the bound socket keeps the port from being taken by a listener
	// that would accept the connect.
	close( fdBound );
}

TEST( TCPConnectionConnect, SocketOptionsOfAConnectedSocket )
{
	CCore core;
	CListener listener;
	for ( uint32_t uMode : k_rguModes )
	{
		SCOPED_TRACE( ModeName( uMode ) );
		CClient client( core, listener, uMode );
		ASSERT_TRUE( client.BConnected() );
		// The options are read from the connection's own descriptor, which stays the connection's
		// to close.
		const int fd = CNet::InternalGetNetConnection( client.m_hConnection )->GetSocket();
		int nValue = 0;
		socklen_t cub = sizeof( nValue );
		ASSERT_EQ( getsockopt( fd, IPPROTO_TCP, TCP_NODELAY, &nValue, &cub ), 0 );
		// TCP_NODELAY set means that small writes go out at once and do not wait for the
		// acknowledgement of earlier ones.
		EXPECT_EQ( nValue, 1 );
		unsigned unTimeout = 0;
		// getsockopt writes the length it returned into cub, so it is set again before the next
		// call.
		cub = sizeof( unTimeout );
		ASSERT_EQ( getsockopt( fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unTimeout, &cub ), 0 );
		// TCP_USER_TIMEOUT counts in milliseconds: sent data that stays unacknowledged for 8
		// seconds ends the connection.
		EXPECT_EQ( unTimeout, 8000u );
	}
}

TEST( TCPConnectionModule, GlobalInitTwiceRegistersOneFrameFunction )
{
	CCore core;
	CTCPConnection::GlobalInit( 0, &core.m_Manager );
	int cFunctions = 0;
	const CUtlVector< CBaseFrameFunction * > &vec = core.m_Manager.GetFrameFunctions( k_EFrameTypeRunUntilCompleted );
	// A slot of the vector may be null, so it is tested before its name is read. The function is
	// found by name because the test has no pointer to it.
	for ( int i = 0; i < vec.Count(); ++i )
		cFunctions += vec[ i ] && strcmp( vec[ i ]->GetName(), "CTCPConnection::BFrameFuncRunConnections" ) == 0;
	EXPECT_EQ( cFunctions, 1 );
	EXPECT_EQ( CNet::GetTransport( k_EConnectionTypeTCP )->GetConnectionCount(), 0 );
}

// Creates two connections under one handle. The second takes over the entry in both lookups, the
// transport's and CNet's, and the count stays at 1.
TEST( TCPConnectionModule, CreateConnectionReplacesAnEntryUnderTheSameHandle )
{
	CCore core;
	COwner owner;
	const HConnection h = CNet::GetNextConnectionHandle( k_EConnectionTypeTCP );
	CTCPConnection *pFirst = CTCPConnection::CreateConnection( h, k_EConnectionModeClient, &owner, 0, nullptr, &CKestrel3StreamParser::Get(), nullptr );
	CTCPConnection *pSecond = CTCPConnection::CreateConnection( h, k_EConnectionModeClient, &owner, 0, nullptr, &CKestrel3StreamParser::Get(), nullptr );
	EXPECT_EQ( CTCPConnection::InternalGetTCPConnection( h ), pSecond );
	EXPECT_EQ( CTCPConnection::GetConnectionCount(), 1 );
	EXPECT_EQ( CNet::InternalGetNetConnection( h ), pSecond );
	// Replacing the entry does not delete the object that was in it. No handle leads to it now, so
	// the test deletes it through its own pointer.
	delete pFirst;
}

// Whether the connection closes its socket or merely forgets it depends on ownership, but seen
// from the connection the result is the same: no socket and the unconnected state. A graceful
// shutdown after that returns false and changes nothing.
TEST( TCPConnectionModule, CloseSocketAndGracefulShutdownCases )
{
	CCore core;
	COwner owner;
	struct Case
	{
		const char *pchName;
		bool bSocket;
		bool bOwns;
		bool bStaysOpen;
	};
	const Case cases[] = {
		{ "no socket", false, false, false },
		{ "a socket it does not own is forgotten", true, false, true },
		{ "its own socket is closed", true, true, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// Lives on the stack and is set up by BInit, not by CreateConnection, so that the test
		// alone decides when it ends.
		CAdoptingTCPConnection connection;
		connection.BInit( CNet::GetNextConnectionHandle( k_EConnectionTypeTCP ), k_EConnectionModeClient, &owner, 0, nullptr, nullptr, nullptr, nullptr );
		const int fd = c.bSocket ? socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 ) : -1;
		if ( c.bSocket )
			connection.Adopt( fd, c.bOwns );
		connection.CloseSocket();
		EXPECT_EQ( connection.GetSocket(), INVALID_SOCKET );
		EXPECT_EQ( connection.GetConnectionState(), k_EConnectionStateUnconnected );
		EXPECT_FALSE( connection.BGracefulShutdown() ) << "unconnected";
		EXPECT_EQ( connection.GetConnectionState(), k_EConnectionStateUnconnected );
		if ( c.bSocket )
		{
			// The descriptor is closed by the send thread, not inside CloseSocket, so its state
			// may be checked only after that thread has done its work.
			CTCPConnection::WaitForSendThread( 1000 );
			EXPECT_EQ( BSocketOpen( fd ), c.bStaysOpen );
			// The connection did not own this socket, so it is still the test's to close.
			if ( c.bStaysOpen )
				close( fd );
		}
	}
}

// With no send thread (the system refused it under a limit on processes) a connection's own socket is
// closed at once instead of waiting in a queue no thread takes from, and a connect in completion-port
// mode, whose every write would need the thread, is refused; once the thread can be made a connect
// takes it.
TEST( TCPConnectionModule, WithoutASendThreadASocketClosesAtOnceAndACompletionPortConnectIsRefused )
{
	CCore core;
	CListener listener;
	COwner owner;
	// A precondition: if a send thread were running already, refusing to create threads would
	// change nothing for the two calls under test.
	ASSERT_FALSE( GetTCPSendThread().BRunning() );
	CAssertCapture asserts;
	CAdoptingTCPConnection connection;
	connection.BInit( CNet::GetNextConnectionHandle( k_EConnectionTypeTCP ), k_EConnectionModeClient, &owner, 0, nullptr, nullptr, nullptr, nullptr );
	const int fd = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	ASSERT_GE( fd, 0 );
	connection.Adopt( fd, true );
	const CIPAndPort adrRemote = listener.Address();
	ThreadRefuseCreationForTesting( EAGAIN );
	connection.CloseSocket();
	// Looked at right after the close, with no wait for the send thread as in the test above: here
	// the close must have happened inside the call.
	const bool bOpenAfterClose = BSocketOpen( fd );
	const HConnection hRefused =
		CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adrRemote, 0, nullptr, nullptr, nullptr, k_ENetQOSLevelMedium, -1 );
	// Lifted before the checks, so the refusal covers just the close and the connect, and the
	// client at the end can start the thread.
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_FALSE( bOpenAfterClose );
	EXPECT_EQ( hRefused, 0u );
	// The refused connect must not leave a half-made connection in the table.
	EXPECT_EQ( CTCPConnection::GetConnectionCount(), 0 );
	EXPECT_FALSE( GetTCPSendThread().BRunning() );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();

	CClient client( core, listener, 0 );
	EXPECT_TRUE( client.BConnected() );
	EXPECT_TRUE( GetTCPSendThread().BRunning() );
}

// Despite the name the choice goes by address, not by owner: the three connections share one
// owner, and those accepted on the first listener go while the one on the second stays.
TEST( TCPConnectionModule, DestroyAllForOwnerRemovesTheMatchingConnections )
{
	CCore core;
	COwner owner;
	CListener listenerA;
	CListener listenerB;
	const CIPAndPort adrA = listenerA.Address();
	const CIPAndPort adrB = listenerB.Address();
	std::vector< int > vecClients;
	std::vector< HConnection > vecA, vecB;
	// The first listener comes twice, so that more than one connection has to be found and removed
	// for the same address.
	for ( CListener *pListener : { &listenerA, &listenerA, &listenerB } )
	{
		const int fdClient = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		const CIPAndPort adr = pListener->Address();
		sockaddr_storage ss = {};
		const size_t cub = adr.ToSockadr( &ss, sizeof( ss ) );
		// This blocking connect returns before Accept is called, since the system completes it
		// into the listener's queue. A single thread can therefore play both ends.
		ASSERT_EQ( connect( fdClient, reinterpret_cast< sockaddr * >( &ss ), socklen_t( cub ) ), 0 );
		vecClients.push_back( fdClient );
		const int fdAccepted = pListener->Accept( core );
		ASSERT_GE( fdAccepted, 0 );
		// The accepted socket is joined to the completion port before it is handed over with flags
		// 0, the mode whose reads come back through that port.
		g_CompletionPortManager.AssociateHandle( fdAccepted );
		CIPAndPort adrRemote;
		// The name of the client's socket is the remote address as the accepted side sees it.
		adrRemote.BSetFromSocketName( fdClient );
		const HConnection h = CNet::CreateIncomingConnection( k_EConnectionTypeTCP, fdAccepted, &owner, nullptr, nullptr, &adrRemote, 0,
			&CKestrel3StreamParser::Get(), 0 );
		ASSERT_NE( h, 0u );
		( pListener == &listenerA ? vecA : vecB ).push_back( h );
	}
	EXPECT_EQ( owner.Count( "OnIncomingConnectionEstablished" ), 3 );
	CTCPConnection::DestroyAllForOwner( adrA );
	for ( HConnection h : vecA )
		EXPECT_EQ( CTCPConnection::InternalGetTCPConnection( h ), nullptr );
	EXPECT_NE( CTCPConnection::InternalGetTCPConnection( vecB[ 0 ] ), nullptr );
	EXPECT_EQ( CTCPConnection::GetConnectionCount(), 1 );
	( void )adrB;
	for ( int fd : vecClients )
		close( fd );
}

// A polling send writes at once on the calling thread and keeps what the socket did not take. If
// the rest were resumed from a wrong offset, bytes would be missing or doubled in the pattern at
// the peer.
TEST( TCPConnectionSend, PollingWriteTakenPartlyResumesFromTheSameByte )
{
	CCore core;
	CListener listener;
	CClient client( core, listener, k_uNetFlagNoIOCP | k_uNetFlagRawStream );
	ASSERT_TRUE( client.BConnected() );
	COwner &owner = client.m_owner;
	// 8 MiB are meant to be more than the socket buffers of both ends take while nobody reads.
	const std::string strPayload = Pattern( 8 * 1024 * 1024, 3 );
	ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, client.m_hConnection, strPayload.data(), uint32_t( strPayload.size() ) ) );
	// The slow reader has not read yet: the socket took only part of it.
	CTCPConnection *pConnection = CTCPConnection::InternalGetTCPConnection( client.m_hConnection );
	EXPECT_EQ( pConnection->GetQueuedSendBufferCount(), 1 );
	EXPECT_GT( pConnection->GetBytesSent(), 0 );
	EXPECT_LT( pConnection->GetBytesSent(), int64_t( strPayload.size() ) );
	// A send counts in full until it is complete: the outstanding bytes are the whole 8388608
	// although a part has already been written.
	EXPECT_EQ( pConnection->GetOutstandingSendBytes(), int32_t( strPayload.size() ) );
	const std::string strWire = PeerRead( core, client.m_fdPeer, strPayload.size() );
	EXPECT_TRUE( strWire == strPayload );
	EXPECT_TRUE( core.StepUntil( [ & ] { return owner.m_vecSendsCompleted.size() == 1; } ) );
	EXPECT_EQ( pConnection->GetQueuedSendBufferCount(), 0 );
	EXPECT_EQ( pConnection->GetOutstandingSendBytes(), 0 );
}

namespace
{
class CRecordingSendCompletion : public IUnbufferedSendCallback
{
public:
	// Keeps the pointer beside the result, so that the test can see that the callback names the
	// very buffer that was passed in.
	void OnUnbufferedSendCompleted( uint32_t, EResult eResult, const void *pubData ) override
	{
		m_vecResults.push_back( eResult );
		m_vecData.push_back( pubData );
	}
	std::vector< EResult > m_vecResults;
	std::vector< const void * > m_vecData;
};
} // namespace

TEST( TCPConnectionSend, UnbufferedSends )
{
	CCore core;
	CListener listener;
	for ( uint32_t uMode : k_rguModes )
	{
		SCOPED_TRACE( ModeName( uMode ) );
		const bool bPolling = uMode & k_uNetFlagNoIOCP;
		CClient client( core, listener, uMode );
		ASSERT_TRUE( client.BConnected() );
		// Static, because the send takes no copy: the bytes have to stay valid until the callback
		// has come.
		static const char s_rgchData[] = "unbuffered";
		CRecordingSendCompletion completion;
		CAssertCapture asserts;
		// The length is 10, without the string's closing zero, and the callback object must
		// outlive the send.
		const bool bSent = CNet::BAsyncUnbufferedSend( k_EMsgClientHello, client.m_hConnection, s_rgchData, 10, &completion );
		if ( bPolling )
		{
			EXPECT_FALSE( bSent );
			// The refusal comes with its callback inside the call itself, as no step of the core
			// lies in between. A caller that frees its data in the callback thus needs no second
			// way for the failure.
			EXPECT_EQ( completion.m_vecResults, std::vector< EResult >{ k_EResultIOFailure } );
			EXPECT_EQ( asserts.CountOf( "CTCPConnection::BAsyncUnbufferedSend not implemented without IOCP!" ), 1 );
		}
		else
		{
			EXPECT_TRUE( bSent );
			// The 8 header bytes and the 10 of the payload: an unbuffered send is framed like any
			// other.
			EXPECT_TRUE( PeerRead( core, client.m_fdPeer, 18 ) == Frame( "unbuffered" ) );
			EXPECT_TRUE( core.StepUntil( [ & ] { return !completion.m_vecResults.empty(); } ) );
			EXPECT_EQ( completion.m_vecResults, std::vector< EResult >{ k_EResultOK } );
			EXPECT_EQ( completion.m_vecData, std::vector< const void * >{ s_rgchData } );
		}
		// After the orderly shutdown nothing more is sent.
		EXPECT_TRUE( CNet::BGracefulShutdown( client.m_hConnection ) );
		EXPECT_FALSE( CNet::BAsyncSend( k_EMsgClientHello, client.m_hConnection, "x", 1 ) );
		bool bEnd = false;
		// With a count of 0 the helper reads to the end of the stream and reports through bEnd
		// whether the end was seen.
		PeerRead( core, client.m_fdPeer, 0, &bEnd );
		EXPECT_TRUE( bEnd );
	}
}

// Closing with megabytes still queued must not cut them off: the peer gets all of them and then
// the end of the stream. Deleting the connection is held to this as well, though no connection
// object is left to watch over the rest.
TEST( TCPConnectionSend, CloseOrShutdownAfterALargeWriteComesBehindEveryByte )
{
	CCore core;
	CListener listener;
	const std::string strPayload = Pattern( 8 * 1024 * 1024, 5 );
	struct Case
	{
		const char *pchName;
		uint32_t uMode;
		bool bDestroy; // else the orderly shutdown
	};
	const Case cases[] = {
		{ "completion port, destroyed", 0, true },
		{ "completion port, orderly shutdown", 0, false },
		{ "polling, orderly shutdown", k_uNetFlagNoIOCP, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CClient client( core, listener, c.uMode | k_uNetFlagRawStream );
		ASSERT_TRUE( client.BConnected() );
		ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, client.m_hConnection, strPayload.data(), uint32_t( strPayload.size() ) ) );
		// The peer has not read yet: most of the bytes still wait on our side.
		if ( c.bDestroy )
			EXPECT_TRUE( CNet::RemoveAndDeleteConnection( client.m_hConnection ) );
		else
			EXPECT_TRUE( CNet::BGracefulShutdown( client.m_hConnection ) );
		bool bEnd = false;
		const std::string strWire = PeerRead( core, client.m_fdPeer, 0, &bEnd );
		EXPECT_TRUE( bEnd );
		EXPECT_EQ( strWire.size(), strPayload.size() );
		EXPECT_TRUE( strWire == strPayload );
		// The owner asked for the end itself, so it is not told of a disconnect.
		EXPECT_EQ( client.m_owner.CountPrefix( "OnDisconnect" ), 0 );
	}
}

// The limit needs two things: more bytes outstanding than the console variable allows, and a total
// above the gate. With 1000 allowed and 2000 outstanding the first holds in each case, so the gate
// alone decides: 2000 stays below 1000000 and exceeds 1000.
TEST( TCPConnectionSend, BacklogLimitFiresOnlyAboveTheGate )
{
	CCore core;
	CListener listener;
	ConVar *pBytesAllowed = static_cast< ConVar * >( ConCommandBase::FindCommandBase( "@net_backlog_bytes_allowed" ) );
	ASSERT_NE( pBytesAllowed, nullptr );
	pBytesAllowed->SetValue( 1000 );
	struct Case
	{
		const char *pchName;
		int64_t cubGate;
		bool bFires;
	};
	// The first two connections stay below the gate; the others exceed it.
	const Case cases[] = {
		{ "at the 1 GiB gate", 0, false },
		{ "below a lowered gate", 1000000, false },
		{ "above the gate", 1000, true },
		{ "above the gate again", 1000, true },
	};
	int cFired = 0;
	// The report appears once in the life of the process, so an earlier firing would otherwise
	// have used it up.
	CTCPConnection::ResetBacklogAssertionForTesting();
	CAssertCapture asserts;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CTCPConnection::SetBacklogGateForTesting( c.cubGate );
		CClient client( core, listener, k_uNetFlagRawStream );
		ASSERT_TRUE( client.BConnected() );
		COwner &owner = client.m_owner;
		const std::string strPayload = Pattern( 2000 );
		// Sends stay outstanding until the main thread handles their completions: no step in between.
		ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, client.m_hConnection, strPayload.data(), 2000 ) );
		// Moves the server clock on without running a frame, so time passes for the limit while
		// the first send stays outstanding.
		CSTime::AdvanceServerTimeCur( 1000 );
		const bool bSent = CNet::BAsyncSend( k_EMsgClientHello, client.m_hConnection, strPayload.data(), 2000 );
		EXPECT_EQ( bSent, !c.bFires );
		if ( c.bFires )
		{
			++cFired;
			// Tried again to see that a connection over the limit keeps refusing, and that the
			// repeated refusal adds no second disconnect.
			EXPECT_FALSE( CNet::BAsyncSend( k_EMsgClientHello, client.m_hConnection, strPayload.data(), 2000 ) );
			EXPECT_TRUE( core.StepUntil( [ & ] { return owner.BHas( "OnDisconnect(25)" ); } ) );
			EXPECT_EQ( owner.CountPrefix( "OnDisconnect" ), 1 );
		}
		// Lets all outstanding sends finish, so that the next case does not start with bytes left
		// from this one.
		core.StepUntil( [] { return CTCPConnection::GetOutstandingSendsAllConnections() == 0; } );
	}
	EXPECT_EQ( cFired, 2 );
	// The limit fired on two connections, but the report was written for the first of them only.
	EXPECT_EQ( asserts.CountOf( "Outstanding sends has reached" ), 1 ) << "once per process";
	// The gate and the console variable are shared by the whole process; left as they are, they
	// would reach into the tests that follow.
	CTCPConnection::SetBacklogGateForTesting( 0 );
	pBytesAllowed->SetValue( 60000000 );
}

// Compares the counters before and after, since they go on counting across connections and tests.
// The stream is raw, so exactly the payload is counted, and 5 bytes out against 7 in would show
// the two directions swapped.
TEST( TCPConnectionStats, TransferIsCountedInTheDebugStats )
{
	CCore core;
	CListener listener;
	for ( uint32_t uMode : k_rguModes )
	{
		SCOPED_TRACE( ModeName( uMode ) );
		CClient client( core, listener, uMode | k_uNetFlagRawStream );
		ASSERT_TRUE( client.BConnected() );
		COwner &owner = client.m_owner;
		const int64_t cubSentBefore = StatValue( "client/TCPConnection/SentBytes" );
		const int64_t cubRecvBefore = StatValue( "client/TCPConnection/RecvBytes" );
		ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, client.m_hConnection, "12345", 5 ) );
		EXPECT_EQ( PeerRead( core, client.m_fdPeer, 5 ), "12345" );
		ASSERT_TRUE( BPeerSend( core, client.m_fdPeer, "1234567" ) );
		EXPECT_TRUE( core.StepUntil( [ & ] { return owner.m_strStream.size() == 7; } ) );
		EXPECT_EQ( StatValue( "client/TCPConnection/SentBytes" ) - cubSentBefore, 5 );
		EXPECT_EQ( StatValue( "client/TCPConnection/RecvBytes" ) - cubRecvBefore, 7 );
	}
}

TEST( TCPConnectionDiagnostics, OutstandingSendsTableDumpAndOwnerCleanUp )
{
	CCore core;
	CListener listener;
	CClient quiet( core, listener, k_uNetFlagRawStream );
	CClient busy( core, listener, k_uNetFlagRawStream );
	ASSERT_TRUE( quiet.BConnected() && busy.BConnected() );
	int32_t cSends = -1;
	int64_t cubBytes = -1;
	CIPAndPort adrRemote;
	// With nothing outstanding the search returns handle 0 and still writes its results: both
	// started at -1 and must now be 0.
	EXPECT_EQ( CTCPConnection::CalcConnectionWithMostOutstandingSendBytes( &cSends, &cubBytes, &adrRemote ), 0u );
	EXPECT_EQ( cSends, 0 );
	EXPECT_EQ( cubBytes, 0 );
	// Sends stay outstanding until the main thread handles their completions: no step in between.
	const std::string strPayload = Pattern( 3000 );
	ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, busy.m_hConnection, strPayload.data(), 3000 ) );
	// One connection has the most bytes, 3000 in one send, the other the most sends, two with 2000
	// bytes together. The two searches must therefore give different answers.
	ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, quiet.m_hConnection, strPayload.data(), 1000 ) );
	ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, quiet.m_hConnection, strPayload.data(), 1000 ) );
	EXPECT_EQ( CTCPConnection::CalcConnectionWithMostOutstandingSendBytes( &cSends, &cubBytes, &adrRemote ), busy.m_hConnection );
	EXPECT_EQ( cSends, 1 );
	EXPECT_EQ( cubBytes, 3000 );
	EXPECT_EQ( CTCPConnection::CalcConnectionWithMostOutstandingSends( &cSends, &cubBytes, &adrRemote ), quiet.m_hConnection );
	EXPECT_EQ( cSends, 2 );
	EXPECT_EQ( cubBytes, 2000 );
	EXPECT_TRUE( adrRemote.CompareAdr( listener.Address(), false ) );

	// The levels are raised so that the dump's lines reach the log at all; the scoped objects put
	// them back at the end of the test.
	CScopedSpewGroupLevels consoleLevels( k_ESpewConsole, 2, 2 );
	CScopedSpewGroupLevels networkLevels( k_ESpewNetwork, 2, 2 );
	{
		CScopedRecordingLog log;
		// The last argument limits the lines: of two connections one is printed, and the notice
		// says that the table was cut.
		CTCPConnection::DumpConnections( true, true, 1 );
		const std::string strConsole = log.GroupText( k_ESpewConsole );
		// The heading has to be found at position 0, so nothing may be printed before it.
		EXPECT_EQ( strConsole.find( "LB hCon  Socket  Flags  Local address    Remote address   Mode    State         Last recv (ms)  Sends pending\n" ), 0u );
		EXPECT_NE( strConsole.find( "client  connected" ), std::string::npos ) << strConsole;
		EXPECT_EQ( log.GroupText( k_ESpewNetwork ), "Stopping rendering after 1 connections.  (2 total connections exist.)\n" );
	}
	{
		CScopedRecordingLog log;
		CTCPConnection::DumpConnections( true, true, 10 );
		EXPECT_NE( log.GroupText( k_ESpewConsole ).find( "/(3000 bytes).\n" ), std::string::npos );
		EXPECT_EQ( log.GroupText( k_ESpewNetwork ), "2 total TCP connections exist.\n" );
	}

	CUtlStringBuilder builder;
	EXPECT_TRUE( CTCPConnection::BAllIntraProcessMessagesReceived( builder ) );
	EXPECT_STREQ( builder.Get(), "" );

	// The owner of one connection goes away: later notices reach nobody.
	CTCPConnection::ClearConnectionCallback( &busy.m_owner );
	// The test asks only that the old owner is gone from the connection, as something else may
	// stand in its place to take the calls.
	EXPECT_NE( CNet::InternalGetNetConnection( busy.m_hConnection )->GetConnectionCallback(), &busy.m_owner );
	EXPECT_EQ( CNet::InternalGetNetConnection( quiet.m_hConnection )->GetConnectionCallback(), &quiet.m_owner );
	// Closing the peer would normally bring a disconnect notice, so together with the send still
	// outstanding there are two kinds of notice that must not reach the old owner.
	close( busy.m_fdPeer );
	busy.m_fdPeer = -1;
	EXPECT_TRUE( core.StepUntil( [] { return CTCPConnection::GetOutstandingSendsAllConnections() == 0; } ) );
	core.StepFor( 50 );
	EXPECT_TRUE( busy.m_owner.m_vecSendsCompleted.empty() );
	EXPECT_EQ( busy.m_owner.CountPrefix( "OnDisconnect" ), 0 );
	// The other connection's owner is untouched by the clean-up and hears of both its sends, each
	// with its own size.
	EXPECT_EQ( quiet.m_owner.m_vecSendsCompleted, ( std::vector< uint32_t >{ 1000, 1000 } ) );
}

// File transfers are refused for every handle, but at two different places, which the assert text
// tells apart: a TCP handle gets as far as the transfer function's own message, while any other
// handle fails the check of the connection type.
TEST( TCPConnectionModule, FileTransfersReachTheConnectionAndAreRefused )
{
	CCore core;
	CListener listener;
	CClient client( core, listener, k_rguModes[ 0 ] );
	ASSERT_TRUE( client.BConnected() );
	struct Case
	{
		const char *pchName;
		// Both functions take just the handle, so one pointer type lets a single loop cover them.
		bool ( *pfnTransfer )( HConnection );
		HConnection hConnection;
		const char *pchAssert;
	};
	const Case cases[] = {
		{ "transmit on a connected TCP connection", CNet::BTransmitFile, client.m_hConnection, "BTransmitFile called" },
		{ "receive on a connected TCP connection", CNet::BReceiveFile, client.m_hConnection, "BReceiveFile called" },
		{ "transmit on a handle of no connection", CNet::BTransmitFile, 0, "k_EConnectionTypeTCP == GetConnectionType( hConnection )" },
		{ "receive on a UDP handle", CNet::BReceiveFile, CNet::GetNextConnectionHandle( k_EConnectionTypeUDP ),
			"k_EConnectionTypeTCP == GetConnectionType( hConnection )" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// A new capture for each case, so that the count of 1 belongs to this call alone.
		CAssertCapture asserts;
		EXPECT_FALSE( c.pfnTransfer( c.hConnection ) );
		EXPECT_EQ( asserts.CountOf( c.pchAssert ), 1 );
	}
	EXPECT_TRUE( client.BConnected() ) << "a refused transfer leaves the connection as it was";
}
