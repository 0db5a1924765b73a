// The channel-encryption filter on a connection of the in-memory transport: the test plays the host,
// writing the host's messages into the client's inbox and reading what the client sent; the
// reference host script checks the wrapped keys and the records.
#include "common/netfilter/netfilterencryption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/cryptokeys.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/net/netpacket.h"
#include "common/net/testsupport/memorytransport.h"
#include "common/netfilter/testsupport/channelhost.h"
#include "common/netfilter/testsupport/channelmessages.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "zuza0/memalloc.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
std::string Hex( const std::string &str )
{
	return BytesToHex( reinterpret_cast< const uint8_t * >( str.data() ), str.size() );
}

// Every two hex digits become one byte, so "6869" gives "hi". A last odd digit is dropped.
std::string FromHex( const std::string &strHex )
{
	std::string str;
	// Written as i + 1 < size() because size() - 1 would wrap round to a huge number on an empty
	// string.
	for ( size_t i = 0; i + 1 < strHex.size(); i += 2 )
		str.push_back( char( std::stoi( strHex.substr( i, 2 ), nullptr, 16 ) ) );
	return str;
}

// One client connection with the filter, its sends landing in a sink connection's inbox.
class NetFilterEncryptionTest : public ::testing::Test
{
protected:
	// The factory is process-wide and is consulted when a connection is made, so it has to be in
	// place before Connect(). TearDown() takes it out again to keep it from reaching other tests.
	void SetUp() override { InstallNetFilterEncryption(); }
	void TearDown() override { CNet::SetNetFilterFactory( nullptr ); }

	// Leaves the client connected on the transport level with the handshake still open. The ASSERT
	// macros only return from this function, so a test has to wrap the call in
	// ASSERT_NO_FATAL_FAILURE or it would go on with null pointers.
	void Connect( uint32_t uExtraFlags = 0 )
	{
		const CIPAndPort adr = ParsedEndpoint( "127.0.0.1:27017" );
		m_hClient = CNet::AsyncConnect( k_EConnectionTypeTCP, &m_Owner, &adr, k_uNetFlagEncrypted | uExtraFlags, &m_KeyCallback, nullptr, nullptr,
			k_ENetQOSLevelMedium, -1 );
		ASSERT_NE( 0u, m_hClient );
		m_pClient = m_Core.m_tcp.Find( m_hClient );
		m_pFilter = dynamic_cast< CNetFilterEncryption * >( m_pClient->GetNetFilter() );
		ASSERT_NE( nullptr, m_pFilter );
		m_pSink = CMemoryTCPPair::Connected( m_Core, &m_SinkOwner );
		// The twin is set before the connection succeeds, so whatever the filter sends from its
		// first moment lands in the sink's inbox.
		m_pClient->m_pTwin = m_pSink;
		m_pClient->OnConnectionSucceeded();
	}

	// One message from the host, handed over on its own, then the pool's completions.
	void FromHost( const std::string &strMsg )
	{
		// Assigning replaces what was in the inbox, so the filter sees exactly one message.
		// Running the pool to idle afterwards means that the key wrapping or decryption it started
		// has completed before the caller checks anything.
		m_pClient->m_strInbox = strMsg;
		m_pClient->DeliverInbox();
		m_Core.RunPoolUntilIdle();
	}

	// What the client sent, one string a send.
	std::vector< std::string > Sent()
	{
		// The sink's inbox is one run of bytes, and the recorded sizes cut it up again: sizes 292,
		// 292 and 32 give pieces starting at 0, 292 and 584. Sizes and inbox must therefore be
		// cleared together, as Handshake() does.
		std::vector< std::string > vec;
		size_t ib = 0;
		for ( uint32_t cub : m_pClient->m_vecSentSizes )
		{
			vec.push_back( m_pSink->m_strInbox.substr( ib, cub ) );
			ib += cub;
		}
		return vec;
	}

	// Request with a challenge, the response, the result: the channel is up.
	void Handshake()
	{
		// Needs a fresh Connect(). The response must be out before the result is delivered,
		// because a result that comes first fails the handshake.
		FromHost( ChannelRequest( 1, 1, PatternBytes( 16, 3 ) ) );
		ASSERT_EQ( 1u, m_pClient->m_vecSentSizes.size() );
		FromHost( ChannelResult( 1 ) );
		ASSERT_TRUE( m_pFilter->BHandshakeComplete() );
		// Forgets the response and the OnConnectCompleted event, so that a test afterwards sees
		// records and their events alone. The send and receive counters are untouched and stand at
		// 0.
		m_pClient->m_vecSentSizes.clear();
		m_pSink->m_strInbox.clear();
		m_Owner.m_vecEvents.clear();
	}

	// Returns a copy of the 32 key bytes, which stays as it is when a later request makes the
	// filter replace its key.
	std::string Key() const { return std::string( reinterpret_cast< const char * >( m_pFilter->GetSessionKeyForTesting() ), 32 ); }

	// A record of ours as the host would make it.
	std::string Record( const std::string &strPlain, uint32_t unCounter ) { return ChannelRecord( strPlain, unCounter, m_pFilter->GetSessionKeyForTesting() ); }

	// A record the client sent, as "counter:plaintext" or "FAIL".
	std::string Open( const std::string &strRecord ) { return ChannelOpen( strRecord, m_pFilter->GetSessionKeyForTesting() ); }

	// A log line of the crypto or network group, or a spew (assertions), holding the text.
	static int CountSeen( CScopedRecordingLog &log, CSpewCapture &spew, const std::string &strText )
	{
		// Spew and log hits are added up, so a text that reached both would count twice. Callers
		// that expect exactly 1 also check that the text took a single route.
		int c = spew.Count( strText );
		for ( ESpewGroup eGroup : { k_ESpewCrypto, k_ESpewNetwork } )
		{
			const std::string strLog = log.GroupText( eGroup );
			for ( size_t i = strLog.find( strText ); i != std::string::npos; i = strLog.find( strText, i + 1 ) )
				++c;
		}
		return c;
	}

	bool BShutdownRequested()
	{
		// The memory connection records its calls by name, which lets a test tell an orderly close
		// from a connection that was merely marked as failed.
		for ( const std::string &str : m_pClient->m_vecCalls )
		{
			if ( str == "BGracefulShutdown" )
				return true;
		}
		return false;
	}

	// Every level of the two groups the filter logs to is written.
	CScopedSpewGroupLevels m_CryptoLevels{ k_ESpewCrypto, 5, 5 };
	CScopedSpewGroupLevels m_NetworkLevels{ k_ESpewNetwork, 5, 5 };
	// The levels above are set before the network core is built and, as members go in reverse
	// order, are still in force while it is torn down.
	CMemoryNetCore m_Core;
	CRecordingOwner m_Owner;
	CRecordingOwner m_SinkOwner;
	CTestKeyCallback m_KeyCallback;
	HConnection m_hClient = 0;
	// These pointers are not owned here. They hold until RemoveFromTableAndDelete() is called on
	// the connection, and the next Connect() sets them anew.
	CMemoryNetConnection *m_pClient = nullptr;
	CMemoryNetConnection *m_pSink = nullptr;
	CNetFilterEncryption *m_pFilter = nullptr;
};

// Checks the filter against an independent implementation: the script unwraps both responses,
// decrypts the client's records and makes the host's records, so an error shared by both
// directions of the filter would still show.
TEST_F( NetFilterEncryptionTest, HandshakeAgainstTheHostAndRecordsBothWays )
{
	ASSERT_NO_FATAL_FAILURE( Connect() );
	const std::vector< uint8_t > vecChallenge = PatternBytes( 16, 9 );
	FromHost( ChannelRequest( 1, 1, vecChallenge ) );
	// Copied now, since the second request overwrites the filter's key.
	const std::string strKeyFirst = Key();
	// A second request is answered with a fresh key, which the records then use.
	FromHost( ChannelRequest( 1, 1 ) );
	const std::string strKeySecond = Key();
	EXPECT_EQ( "System", m_KeyCallback.m_strUsage );
	EXPECT_NE( strKeyFirst, strKeySecond );
	EXPECT_TRUE( m_Owner.m_vecEvents.empty() ) << "the owner hears of the connection only at the result";
	// The refused send must leave no trace: further down there are just five sends, and the first
	// record still carries counter 0.
	EXPECT_FALSE( CNet::BAsyncSend( EMsg( 1 ), m_hClient, "x", 1 ) ) << "no sends before the handshake";

	FromHost( ChannelResult( 1 ) );
	EXPECT_EQ( std::vector< std::string >{ "OnConnectCompleted" }, m_Owner.m_vecEvents );

	// The lengths lie on both sides of a 16-byte block. The expected sizes are 16 bytes plus the
	// padded plaintext, where a full block gets a whole block of padding: 0 gives 16 + 16 = 32, 15
	// gives 16 + 16 = 32 and 16 gives 16 + 32 = 48.
	for ( const std::string &str : { std::string(), std::string( 15, 'a' ), std::string( 16, 'b' ) } )
		ASSERT_TRUE( CNet::BAsyncSend( EMsg( 1 ), m_hClient, str.data(), ( uint32_t )str.size() ) );
	m_Core.RunPoolUntilIdle();
	const std::vector< std::string > vecSent = Sent();
	// Two handshake responses, then three records.
	ASSERT_EQ( 5u, vecSent.size() );
	// 4 bytes of message number, 16 of job ids, 4 of version, 4 of length, 256 of wrapped key, 4
	// of checksum and 4 zero bytes make 292.
	EXPECT_EQ( 292u, vecSent[ 0 ].size() );
	EXPECT_EQ( 292u, vecSent[ 1 ].size() );
	EXPECT_EQ( ( std::vector< uint32_t >{ 292, 292, 32, 32, 48 } ), m_pClient->m_vecSentSizes );

	// The host's records for us, made by the reference script under the second key.
	const std::vector< std::string > vecHostRecords =
		RunChannelHost( { "encrypt " + Hex( strKeySecond ) + " 0 " + Hex( "hello" ), "encrypt " + Hex( strKeySecond ) + " 1 -" } );
	// In the script's commands and answers "-" stands for an empty plaintext.
	ASSERT_EQ( 2u, vecHostRecords.size() );

	// The first call passes no buffer and only learns the size, the second fills a buffer of that
	// size.
	uint32_t cch = 0;
	ASSERT_TRUE( Keys2048().privateKey.GetAsPEM( nullptr, 0, &cch ) );
	std::string strPEM( cch, '\0' );
	ASSERT_TRUE( Keys2048().privateKey.GetAsPEM( strPEM.data(), cch, &cch ) );
	// Cuts the string at its first zero byte, so that no terminator ends up in the key file.
	strPEM.resize( strlen( strPEM.c_str() ) );
	CScratchFile keyFile( ".pem" ); // readable by its owner only
	WriteText( keyFile.Path(), strPEM );
	const std::vector< std::string > vecAnswers = RunChannelHost( { "unwrap " + keyFile.Path() + " " + Hex( vecSent[ 0 ] ),
		"unwrap " + keyFile.Path() + " " + Hex( vecSent[ 1 ] ), "decrypt " + Hex( strKeySecond ) + " " + Hex( vecSent[ 2 ] ),
		"decrypt " + Hex( strKeySecond ) + " " + Hex( vecSent[ 3 ] ), "decrypt " + Hex( strKeySecond ) + " " + Hex( vecSent[ 4 ] ) } );
	ASSERT_EQ( 5u, vecAnswers.size() );
	// After the header fields, among them message number 1304 and the wrapped length 256, come the
	// 32 key bytes and the 16 challenge bytes. This proves that the host recovers the very key the
	// filter holds, with its own challenge echoed.
	EXPECT_EQ( "1304 1 256 1 0 " + Hex( strKeyFirst ) + BytesToHex( vecChallenge ), vecAnswers[ 0 ] );
	// The second request had no challenge, so 16 zero bytes, 32 hex digits, take its place.
	EXPECT_EQ( "1304 1 256 1 0 " + Hex( strKeySecond ) + std::string( 32, '0' ), vecAnswers[ 1 ] );
	// The number in front is the record's counter. It starts at 0 and goes up by one a record, the
	// empty one included.
	EXPECT_EQ( "0 -", vecAnswers[ 2 ] );
	EXPECT_EQ( "1 " + Hex( std::string( 15, 'a' ) ), vecAnswers[ 3 ] );
	EXPECT_EQ( "2 " + Hex( std::string( 16, 'b' ) ), vecAnswers[ 4 ] );

	for ( const std::string &strRecordHex : vecHostRecords )
		FromHost( FromHex( strRecordHex ) );
	// An empty plaintext is still a message and reaches the owner as one.
	EXPECT_EQ( ( std::vector< std::string >{ "hello", "" } ), m_Owner.m_vecMessages );
}

// Each case runs on a new connection and must end the same way: one OnConnectFailed event, the
// failed state and an orderly shutdown.
TEST_F( NetFilterEncryptionTest, HandshakeFailuresReachTheOwner )
{
	struct Case_t
	{
		const char *m_pchName;
		std::vector< std::string > m_vecFromHost;
		// Nonzero makes the case wait this long instead of relying on a host message for the
		// failure.
		int64_t m_cMicroSecSilence;
		const char *m_pchEvent;
		// Null skips the text check.
		const char *m_pchSpew; // a log line or assertion that must appear
	};
	// The events read OnConnectFailed(result,extended). The extended value depends on the failure:
	// the host's version 2, the host's result 2, or the number of the offending message such as
	// 1306. The short request has 27 bytes, one too few for the two 4-byte fields at offsets 20
	// and 24.
	const std::vector< Case_t > vecCases = {
		{ "newer version", { ChannelRequest( 2, 1 ) }, 0, "OnConnectFailed(7,2)", "host has newer protocol version (2) than ours (1)" },
		{ "result 2", { ChannelRequest( 1, 1 ), ChannelResult( 2 ) }, 0, "OnConnectFailed(36,2)", nullptr },
		{ "another message", { ChannelStructMsg( 1306, {} ) }, 0, "OnConnectFailed(11,1306)", "invalid message (msg type/1st 4 bytes 1306)" },
		{ "no key for the universe", { ChannelRequest( 1, 3 ) }, 0, "OnConnectFailed(23,1)", "Failed to get public key for universe" },
		{ "result before the response", { ChannelResult( 1 ) }, 0, "OnConnectFailed(11,1305)", nullptr },
		{ "silent", {}, 20000000, "OnConnectFailed(16,0)", "CNetFilter: outgoing connection timed out during Encryption, closing" },
		{ "short request", { ChannelRequest( 1, 1 ).substr( 0, 27 ) }, 0, "OnConnectFailed(11,1303)", "CMsgBase_t : packet too small (EMsg 1303)" },
	};
	for ( const Case_t &c : vecCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CSpewCapture spew;
		CScopedRecordingLog log;
		ASSERT_NO_FATAL_FAILURE( Connect() );
		// The count covers the whole process and earlier tests may have raised it, so only the
		// difference is compared.
		const int64_t cTimeoutsBefore = CNetFilterEncryption::GetHandshakeTimeoutCount();
		for ( const std::string &str : c.m_vecFromHost )
			FromHost( str );
		if ( c.m_cMicroSecSilence )
		{
			// Just before the limit nothing happens.
			CMemoryNetCore::AdvanceClock( c.m_cMicroSecSilence - 1000 );
			CFrameTimeLimit limit( 1000000 );
			CNet::BFrameFuncWakeUpConnections( &limit );
			EXPECT_TRUE( m_Owner.m_vecEvents.empty() );
			// 19999000 microseconds have passed without an event, and these 1000 bring the silence
			// to exactly 20000000, where the time-out fires.
			CMemoryNetCore::AdvanceClock( 1000 );
			CNet::BFrameFuncWakeUpConnections( &limit );
			EXPECT_EQ( cTimeoutsBefore + 1, CNetFilterEncryption::GetHandshakeTimeoutCount() );
		}
		m_Core.RunPoolUntilIdle();
		// Comparing the whole list also shows that OnConnectCompleted was never reported.
		EXPECT_EQ( std::vector< std::string >{ c.m_pchEvent }, m_Owner.m_vecEvents );
		EXPECT_EQ( CNetFilter::k_EHandshakeStateFailed, m_pFilter->GetHandshakeState() );
		EXPECT_TRUE( BShutdownRequested() ) << "a connected connection is closed in order";
		if ( c.m_pchSpew )
		{
			EXPECT_EQ( 1, CountSeen( log, spew, c.m_pchSpew ) );
		}
		// A failed handshake reports nothing more.
		FromHost( ChannelResult( 1 ) );
		// The late result would have completed a healthy handshake, so an unchanged count shows
		// that the failed state is final.
		EXPECT_EQ( 1u, m_Owner.m_vecEvents.size() );
		// The owner outlives the connection, and its events would otherwise leak into the next
		// case.
		m_Owner.m_vecEvents.clear();
		m_pClient->RemoveFromTableAndDelete();
		m_pSink->RemoveFromTableAndDelete();
	}
}

// Feeds records one at a time and checks that delivery stops for good at the first one that is out
// of turn, damaged or too short.
TEST_F( NetFilterEncryptionTest, TheFirstBadRecordEndsTheChannel )
{
	struct Case_t
	{
		const char *m_pchName;
		std::vector< uint32_t > m_vecCounters; // records 'a', 'b', ... with these counters
		// A value of -2 flips nothing and cuts the record to 31 bytes instead, one less than the
		// 32 bytes of the smallest record.
		int m_iFlip;                            // the record whose byte 20 is flipped, or -1
		std::vector< std::string > m_vecDelivered;
	};
	// Good records behind the bad one must not get through either. In "swapped", 'b' with counter
	// 2 breaks the channel, and 'c' is dropped although it carries the awaited counter 1. In
	// "replayed", the same happens to 'd' with counter 2.
	const std::vector< Case_t > vecCases = {
		{ "in order", { 0, 1, 2 }, -1, { "a", "b", "c" } },
		{ "replayed", { 0, 1, 1, 2 }, -1, { "a", "b" } },
		{ "swapped", { 0, 2, 1 }, -1, { "a" } },
		{ "flipped byte", { 0, 1, 2 }, 1, { "a" } },
		{ "31 bytes", { 0 }, -2, {} },
	};
	for ( const Case_t &c : vecCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CSpewCapture spew;
		CScopedRecordingLog log;
		ASSERT_NO_FATAL_FAILURE( Connect() );
		ASSERT_NO_FATAL_FAILURE( Handshake() );
		for ( size_t i = 0; i < c.m_vecCounters.size(); ++i )
		{
			std::string strRecord = Record( std::string( 1, char( 'a' + i ) ), c.m_vecCounters[ i ] );
			if ( c.m_iFlip == int( i ) )
				strRecord[ 20 ] ^= 1;
			if ( c.m_iFlip == -2 )
				strRecord.resize( 31 );
			FromHost( strRecord );
		}
		EXPECT_EQ( c.m_vecDelivered, m_Owner.m_vecMessages );
		// Fewer messages delivered than records fed means that the case holds a bad record.
		const bool bBad = c.m_vecDelivered.size() < c.m_vecCounters.size();
		EXPECT_EQ( bBad, m_pFilter->BBroken() );
		EXPECT_EQ( bBad, BShutdownRequested() );
		// One line at most, even when more records follow the bad one.
		EXPECT_EQ( bBad ? 1 : 0, CountSeen( log, spew, "CNetFilterEncryption: failed to decrypt incoming data from 127.0.0.1:27017\n" ) ) << log.GroupText( k_ESpewCrypto );
		m_Owner.m_vecMessages.clear();
		m_pClient->RemoveFromTableAndDelete();
		m_pSink->RemoveFromTableAndDelete();
	}
}

// Counters have 24 bits: after 16777215, which is 2^24 - 1, comes 0. Both directions start two
// records before that point, so three records cross it.
TEST_F( NetFilterEncryptionTest, CountersCrossTheWrapBothWays )
{
	ASSERT_NO_FATAL_FAILURE( Connect() );
	ASSERT_NO_FATAL_FAILURE( Handshake() );
	m_pFilter->SetSendCounterForTesting( 16777214 );
	m_pFilter->GetRecvSequenceForTesting().SetExpectedForTesting( 16777214 );
	for ( const char *pch : { "x", "y", "z" } )
		ASSERT_TRUE( CNet::BAsyncSend( EMsg( 1 ), m_hClient, pch, 1 ) );
	m_Core.RunPoolUntilIdle();
	std::vector< std::string > vecOpened;
	for ( const std::string &str : Sent() )
		vecOpened.push_back( Open( str ) );
	// The third record carries 0 rather than 16777216.
	EXPECT_EQ( ( std::vector< std::string >{ "16777214:x", "16777215:y", "0:z" } ), vecOpened );

	FromHost( Record( "p", 16777214 ) );
	FromHost( Record( "q", 16777215 ) );
	FromHost( Record( "r", 16777216 ) );
	// The counter 16777216 given for "r" has 24 zero low bits, so it matches the 0 the receiver
	// expects after the wrap.
	EXPECT_EQ( ( std::vector< std::string >{ "p", "q", "r" } ), m_Owner.m_vecMessages );
	EXPECT_FALSE( m_pFilter->BBroken() );
}

TEST_F( NetFilterEncryptionTest, TheDisconnectArrivesAfterQueuedRecords )
{
	ASSERT_NO_FATAL_FAILURE( Connect() );
	ASSERT_NO_FATAL_FAILURE( Handshake() );
	for ( const char *pch : { "one", "two" } )
	{
		// The second letter picks the counter: "one" gets 0 and "two" gets 1. DeliverInbox() is
		// called directly because FromHost() would also run the pool, and then no record would be
		// waiting when the disconnect comes.
		m_pClient->m_strInbox = Record( pch, pch[ 1 ] == 'n' ? 0 : 1 );
		m_pClient->DeliverInbox();
	}
	// Before the pool has handed any decryption back.
	m_pFilter->OnDisconnect( m_hClient, k_EResultRemoteDisconnect );
	m_Core.RunPoolUntilIdle();
	// RecvPkt shows the message size, 3 for both. Had the disconnect skipped the queue, it would
	// stand first and the owner would get data on a closed connection.
	EXPECT_EQ( ( std::vector< std::string >{ "RecvPkt(3)", "RecvPkt(3)", "OnDisconnect(38)" } ), m_Owner.m_vecEvents );
}

TEST_F( NetFilterEncryptionTest, PollingModeHoldsRecordsBehindABlockedTransport )
{
	// This flag selects polling mode, the mode in which records are held back while the transport
	// is blocked.
	ASSERT_NO_FATAL_FAILURE( Connect( k_uNetFlagNoIOCP ) );
	ASSERT_NO_FATAL_FAILURE( Handshake() );
	EXPECT_FALSE( m_pFilter->BPollSends() ) << "nothing held";
	m_pClient->m_bSendBlocked = true;
	for ( const char *pch : { "1", "2", "3" } )
		ASSERT_TRUE( CNet::BAsyncSend( EMsg( 1 ), m_hClient, pch, 1 ) );
	m_Core.RunPoolUntilIdle();
	// The pool has finished encrypting, so the records are ready and held by the filter, not stuck
	// in the work queue.
	EXPECT_TRUE( m_pClient->m_vecSentSizes.empty() );
	EXPECT_EQ( 3, m_pFilter->GetPendingSendCount() );
	EXPECT_FALSE( m_pFilter->BPollSends() ) << "still blocked";

	m_pClient->m_bSendBlocked = false;
	// One call sends everything that is held and returns true because it sent something. The two
	// calls above returned false, with nothing held and with the transport blocked.
	EXPECT_TRUE( m_pFilter->BPollSends() );
	EXPECT_EQ( 0, m_pFilter->GetPendingSendCount() );
	std::vector< std::string > vecOpened;
	for ( const std::string &str : Sent() )
		vecOpened.push_back( Open( str ) );
	// Holding must keep the order: the host expects consecutive counters, and a record out of turn
	// would end the channel.
	EXPECT_EQ( ( std::vector< std::string >{ "0:1", "1:2", "2:3" } ), vecOpened );

	// An unblocked transport takes the next record straight away.
	ASSERT_TRUE( CNet::BAsyncSend( EMsg( 1 ), m_hClient, "4", 1 ) );
	m_Core.RunPoolUntilIdle();
	// Three records from the poll plus this one, sent with no further BPollSends().
	EXPECT_EQ( 4u, m_pClient->m_vecSentSizes.size() );

	// Records still held when the connection goes are freed with it.
	m_pClient->m_bSendBlocked = true;
	ASSERT_TRUE( CNet::BAsyncSend( EMsg( 1 ), m_hClient, "5", 1 ) );
	m_Core.RunPoolUntilIdle();
	EXPECT_EQ( 1, m_pFilter->GetPendingSendCount() );
	m_pClient->RemoveFromTableAndDelete();
}

TEST_F( NetFilterEncryptionTest, AReceivedPacketStaysAsItsHolderHandedItOn )
{
	// A transport may keep its reference to what it delivered and read it again on the main thread
	// while the pool decrypts the record.
	struct Case_t
	{
		const char *m_pchName;
		bool m_bOwnedBlock; // a block the packet owns (a receive block), else borrowed bytes
	};
	const std::vector< Case_t > vecCases = { { "borrowed bytes", false }, { "owned block", true } };
	for ( const Case_t &c : vecCases )
	{
		SCOPED_TRACE( c.m_pchName );
		ASSERT_NO_FATAL_FAILURE( Connect() );
		ASSERT_NO_FATAL_FAILURE( Handshake() );
		const std::string strPlain( 3000, 'm' );
		const std::string strRecord = Record( strPlain, 0 );
		// The test keeps its own reference until the Release() below, and so plays the transport
		// that still reads the packet.
		CNetPacket *pPacket = CNet::AllocNetPacket();
		if ( c.m_bOwnedBlock )
		{
			// The packet takes this block over, so the test does not free it.
			uint8_t *pubBlock = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( strRecord.size(), __FILE__, __LINE__ ) );
			memcpy( pubBlock, strRecord.data(), strRecord.size() );
			pPacket->Init( m_hClient, pubBlock, ( uint32_t )strRecord.size(), pubBlock, true );
		}
		else
		{
			// With no block to own, the packet points straight into strRecord, which therefore has
			// to outlive it.
			pPacket->Init( m_hClient, reinterpret_cast< const uint8_t * >( strRecord.data() ), ( uint32_t )strRecord.size(), nullptr, true );
		}
		// Bypasses the inbox so that the test holds the very packet the filter gets.
		m_pClient->HandleReceivedPacket( pPacket, false );
		auto held = [ pPacket ] { return std::string( reinterpret_cast< const char * >( pPacket->PubData() ), pPacket->CubData() ); };
		bool bUnchanged = true;
		// Compares at least once, then goes on for as long as the pool has work, so a rewrite is
		// caught while the worker is decrypting. The first difference ends the loop.
		do
			bUnchanged = held() == strRecord;
		while ( bUnchanged && CNet::GetWorkThreadPool()->BHasPendingWork() );
		m_Core.RunPoolUntilIdle();
		// The second comparison catches a change made after the loop's last look.
		EXPECT_TRUE( bUnchanged && held() == strRecord ) << "the holder's packet was rewritten";
		// The plaintext still arrives whole, so it was decrypted into memory other than the held
		// packet's.
		EXPECT_EQ( std::vector< std::string >{ strPlain }, m_Owner.m_vecMessages );
		pPacket->Release();
		m_Owner.m_vecMessages.clear();
		m_pClient->RemoveFromTableAndDelete();
		m_pSink->RemoveFromTableAndDelete();
	}
}

// With a log instance the line is written if either level is high enough: 3/2 is one short on
// both, 4/0 passes by the console and 0/3 by the file. Without one, 0/3 writes nothing.
TEST_F( NetFilterEncryptionTest, TheDecryptFailureLineFollowsTheCryptoGroupsLevels )
{
	struct Case_t
	{
		int32_t m_nConsoleLevel;
		int32_t m_nLogFileLevel;
		bool m_bWritten;
	};
	// The line is console level 4, log-file level 3.
	const std::vector< Case_t > vecCases = {
		{ 3, 2, false },
		{ 0, 0, false },
		{ 4, 0, true },
		{ 0, 3, true },
		{ 4, 3, true },
	};
	const std::string strLine = "CNetFilterEncryption: failed to decrypt incoming data from 127.0.0.1:27017\n";
	for ( const Case_t &c : vecCases )
	{
		// Through a log instance, and straight to the platform spew without one.
		for ( const bool bLogInstance : { true, false } )
		{
			SCOPED_TRACE( std::to_string( c.m_nConsoleLevel ) + "/" + std::to_string( c.m_nLogFileLevel ) + ( bLogInstance ? " logged" : " spewed" ) );
			// Replaces the fixture's 5/5 for this pass, under which the line would always be
			// written.
			CScopedSpewGroupLevels levels( k_ESpewCrypto, c.m_nConsoleLevel, c.m_nLogFileLevel );
			CSpewCapture spew;
			// Engaged in the logged pass only. An empty optional leaves the process without this
			// log instance, which selects the direct path.
			std::optional< CScopedRecordingLog > log;
			if ( bLogInstance )
				log.emplace();
			ASSERT_NO_FATAL_FAILURE( Connect() );
			ASSERT_NO_FATAL_FAILURE( Handshake() );
			std::string strRecord = Record( "x", 0 );
			strRecord[ 20 ] ^= 1;
			FromHost( strRecord );
			// The channel breaks whatever the levels are. Without this check a missing line could
			// also mean that the record was accepted.
			ASSERT_TRUE( m_pFilter->BBroken() );
			if ( bLogInstance )
			{
				// The console and the file each test the group's level themselves: the line carries both.
				log->GroupText( k_ESpewCrypto ); // writes out the queue
				int cWritten = 0;
				for ( const RecordedEvent_t &event : log->Instance().Events() )
				{
					// Other lines may reach the log as well, such as those of the handshake, and
					// must not be counted.
					if ( event.m_strText != strLine )
						continue;
					++cWritten;
					EXPECT_EQ( 4, event.m_nConsoleLevel );
					EXPECT_EQ( 3, event.m_nLogFileLevel );
				}
				EXPECT_EQ( c.m_bWritten ? 1 : 0, cWritten );
			}
			else
			{
				// The direct path writes by the console level alone.
				EXPECT_EQ( c.m_nConsoleLevel >= 4 ? 1 : 0, spew.Count( strLine ) );
			}
			m_pClient->RemoveFromTableAndDelete();
			m_pSink->RemoveFromTableAndDelete();
		}
	}
}

TEST_F( NetFilterEncryptionTest, WithoutTheFilterAnEncryptedConnectionIsRefused )
{
	// Undoes SetUp(), so the encrypted flag finds no factory.
	CNet::SetNetFilterFactory( nullptr );
	CAssertCapture asserts;
	const CIPAndPort adr = ParsedEndpoint( "127.0.0.1:27017" );
	EXPECT_EQ( 0u, CNet::AsyncConnect( k_EConnectionTypeTCP, &m_Owner, &adr, k_uNetFlagEncrypted, &m_KeyCallback, nullptr, nullptr,
						k_ENetQOSLevelMedium, -1 ) );
	EXPECT_EQ( 1, asserts.CountOf( "no channel-encryption filter installed" ) );
	// The refusal leaves no half-made connection in the table, and nothing goes out unencrypted in
	// its place.
	EXPECT_EQ( 0, CNet::GetConnectionCount( k_EConnectionTypeTCP ) );
}

} // namespace
