// The common send path: the per-thread scratch buffer and its wipe, the heap for larger messages,
// what the send handler receives and the count in the registry.
#include "common/msgprotobuf/protobufmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Records each send: slot, message id, the bytes and where they were.
class CRecordingSendHandler : public CProtoBufMsgBase::IProtoBufSendHandler
{
public:
	bool BAsyncSend( EMsg eMsg, const uint8_t *pubData, uint32_t cubData ) override { return Record( "send", eMsg, pubData, cubData ); }
	bool BAsyncSendDatagram( EMsg eMsg, const uint8_t *pubData, uint32_t cubData ) override { return Record( "datagram", eMsg, pubData, cubData ); }

	struct Send_t
	{
		std::string m_strSlot;
		EMsg m_eMsg;
		std::string m_strBytes;
		// Kept for comparing addresses only; the bytes behind it may be wiped or gone once the
		// send returns.
		const uint8_t *m_pubData;
	};
	std::vector< Send_t > m_vecSends;
	bool m_bResult = true;

private:
	bool Record( const char *pchSlot, EMsg eMsg, const uint8_t *pubData, uint32_t cubData )
	{
		// The bytes are copied during the call, because the sender may wipe or reuse its buffer as
		// soon as the handler returns.
		m_vecSends.push_back( { pchSlot, eMsg, std::string( reinterpret_cast< const char * >( pubData ), cubData ), pubData } );
		return m_bResult;
	}
};

// A message of exactly cubTotal serialized bytes (an empty header and a raw body).
void SizeMessage( CProtoBufMsg< void > &msg, uint32_t cubTotal )
{
	// The prefix takes 8 bytes and the empty header none, so a total of 2048 needs a body of 2040.
	// cubTotal must be at least 8, or the unsigned subtraction wraps.
	const std::string strBody( cubTotal - 8, 'b' );
	msg.SetReplacementBody( strBody.data(), static_cast< int >( strBody.size() ) );
	ASSERT_EQ( msg.CubSerialized(), cubTotal );
}
} // namespace

TEST( ProtoBufMsgSend, HandlerGetsIdZeroAndTheRegistryCountsTheSend )
{
	MessageInfo_t *pInfo = GMessageList().GetMessageInfo( static_cast< uint32_t >( k_EMsgClientHello ) );
	ASSERT_NE( pInfo, nullptr );
	// The registry entry is shared with other tests in the process, so the checks use differences
	// from these starting values.
	const uint64_t cSentBefore = pInfo->cSent;
	const uint64_t cubSentBefore = pInfo->cubSent;

	CProtoBufMsg< void > msg( k_EMsgClientHello );
	msg.Hdr().set_jobid_source( 5 );
	msg.SetReplacementBody( "hello", 5 );
	std::string strExpected;
	msg.BSerializeToString( &strExpected );

	CRecordingSendHandler handler;
	EXPECT_TRUE( msg.BAsyncSend( handler ) );
	// The second send is refused by the handler, yet the counters below still expect two sends: a
	// send counts whatever the handler returns.
	handler.m_bResult = false;
	EXPECT_FALSE( msg.BAsyncSendDatagram( handler ) );
	ASSERT_EQ( handler.m_vecSends.size(), 2u );
	EXPECT_EQ( handler.m_vecSends[ 0 ].m_strSlot, "send" );
	EXPECT_EQ( handler.m_vecSends[ 1 ].m_strSlot, "datagram" );
	for ( const auto &send : handler.m_vecSends )
	{
		// The handler is given k_EMsgInvalid and not the message's own id, which it can find only
		// in the serialized bytes.
		EXPECT_EQ( send.m_eMsg, k_EMsgInvalid );
		EXPECT_EQ( send.m_strBytes, strExpected );
	}
	EXPECT_EQ( pInfo->cSent - cSentBefore, 2u );
	EXPECT_EQ( pInfo->cubSent - cubSentBefore, 2 * strExpected.size() );
}

TEST( ProtoBufMsgSend, ScratchBufferUpToTwoKilobytesHeapAbove )
{
	CRecordingSendHandler handler;
	CProtoBufMsg< void > msg( k_EMsgClientHello );
	uint32_t cUses = 0;
	SizeMessage( msg, 2048 );
	msg.BAsyncSend( handler );
	// Asked for after the first send, so that this thread's buffer is already in use; the use
	// count comes back through the argument.
	const uint8_t *pubScratch = GetSendScratchBufferForTesting( &cUses );
	ASSERT_NE( pubScratch, nullptr );
	EXPECT_EQ( handler.m_vecSends.back().m_pubData, pubScratch );
	EXPECT_EQ( handler.m_vecSends.back().m_strBytes.size(), 2048u );
	const uint32_t cUsesAfterFirst = cUses;

	// One byte past the limit is enough to move the send to the heap.
	SizeMessage( msg, 2049 );
	msg.BAsyncSend( handler );
	EXPECT_NE( handler.m_vecSends.back().m_pubData, pubScratch );
	EXPECT_EQ( handler.m_vecSends.back().m_strBytes.size(), 2049u );
	GetSendScratchBufferForTesting( &cUses );
	EXPECT_EQ( cUses, cUsesAfterFirst ) << "a heap send leaves the scratch buffer alone";
}

// Every 21st use of a thread's scratch buffer wipes all of it; a message flagged for wiping is wiped
// after each send.
TEST( ProtoBufMsgSend, ScratchBufferIsWipedOnItsTwentyFirstUse )
{
	CRecordingSendHandler handler;
	CProtoBufMsg< void > msg( k_EMsgClientHello );
	SizeMessage( msg, 100 );
	uint32_t cUses = 0;
	GetSendScratchBufferForTesting( &cUses );
	// Earlier tests on this thread may have left any count, so the loop sends until it reads 20. A
	// count already past that point would wrap to 0 and come round again.
	while ( cUses != 20 )
	{
		msg.BAsyncSend( handler );
		GetSendScratchBufferForTesting( &cUses );
	}
	const uint8_t *pubScratch = GetSendScratchBufferForTesting( &cUses );
	// The body is still there after 20 uses, behind the 8-byte prefix, which shows that the wipe
	// has not happened early.
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( pubScratch ) + 8, 92 ), std::string( 92, 'b' ) );

	msg.BAsyncSend( handler );
	GetSendScratchBufferForTesting( &cUses );
	EXPECT_EQ( cUses, 0u );
	// All 2048 bytes are checked and not just the 100 of the last message, since larger sends may
	// have left data further back.
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( pubScratch ), 2048 ), std::string( 2048, '\0' ) );
	EXPECT_EQ( handler.m_vecSends.back().m_strBytes.size(), 100u ) << "the handler saw the message before the wipe";

	msg.SetWipeAfterSend( true );
	msg.BAsyncSend( handler );
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( pubScratch ), 100 ), std::string( 100, '\0' ) );
	GetSendScratchBufferForTesting( &cUses );
	// A wipe asked for by the message does not restart the count: this send is the first use after
	// the reset to 0.
	EXPECT_EQ( cUses, 1u );
}
