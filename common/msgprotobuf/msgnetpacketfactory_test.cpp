// The packet factory: which packet a received message becomes, and the line a rejected one logs.
#include "common/msgprotobuf/msgnetpacketfactory.h"

#include <gtest/gtest.h>

#include <string>

#include "common/logging/testsupport/recordinglog.h"
#include "common/msgprotobuf/protobufarena.h"
#include "common/netpacket_legacy_struct/msgnetpacket.h"
#include "common/netpacket_legacy_struct/testsupport/testpackets.h"

namespace
{
// Marks a table row whose expected result is a null packet.
constexpr int k_nRejected = -1;

// Filler byte i holds 0xA0 + i, so a value in the log tells its offset. An 8-byte prefix grown to
// 17 bytes continues with A8 at offset 8, and the logged dump ends with AF at offset 15. A prefix
// longer than the total is cut.
std::string PacketOfSize( const std::string &strPrefix, size_t cubTotal )
{
	std::string str = strPrefix;
	for ( size_t i = str.size(); i < cubTotal; ++i )
		str += static_cast< char >( 0xA0 + i );
	return str.substr( 0, cubTotal );
}

// A protobuf prefix with the header length n, filled to cubTotal bytes.
std::string ProtoBufPrefix( uint32_t eMsg, uint32_t n, size_t cubTotal )
{
	// The flag is part of the logged number: 1303 with bit 31 set reads as 2147484951.
	std::string str = LittleEndian32( eMsg | k_EMsgProtoBufFlag ) + LittleEndian32( n );
	str.resize( cubTotal, '\0' );
	return str.substr( 0, cubTotal );
}
} // namespace

// Runs each row through the factory and checks the format, the logged text and the reference
// counts together.
TEST( MsgNetPacketFactory, FormatAndRejectionTable )
{
	// Both levels are numerically above the 4 and 2 that the reject line is logged with.
	CScopedSpewGroupLevels levels( k_ESpewNetwork, 5, 5 );
	// The message is 20 bytes: a 4-byte EMsg, then the two job IDs of 8 bytes, which is why 01 and
	// 02 appear 8 bytes apart in the expected dumps.
	const std::string strStruct = StructMessageBytes( 1303, 1, 2 );
	CMsgProtoBufHeader hdr;
	hdr.set_jobid_source( 5 );
	struct Case_t
	{
		const char *pchName;
		std::string strBytes;
		bool bClientStructHeader;
		int nFormat;       // EMsgFormatType, or k_nRejected
		const char *pchLog; // the logged line, "" for none
	};
	// The rows sit on both sides of the limits: 20 and 19 bytes for struct, 36 and 35 for client
	// struct, 8 and 7 for the protobuf prefix, 17 and 16 for the long log line, 5 and 4 for
	// logging at all.
	const Case_t rgCases[] = {
		{ "struct 20 bytes", strStruct, false, k_EMsgFormatTypeStruct, "" },
		{ "struct 19 bytes", strStruct.substr( 0, 19 ), false, k_nRejected,
			"Bad packet received: EMsg would be 1303, next 12 bytes: 01 00 00 00 00 00 00 00 02 00 00 00\n" },
		{ "struct 16 bytes", strStruct.substr( 0, 16 ), false, k_nRejected, "Bad packet received: EMsg would be 1303\n" },
		{ "struct 5 bytes", strStruct.substr( 0, 5 ), false, k_nRejected, "Bad packet received: EMsg would be 1303\n" },
		{ "struct 4 bytes", strStruct.substr( 0, 4 ), false, k_nRejected, "" },
		{ "client 36 bytes", ClientStructMessageBytes( 9805, 1, 2, 3, 4 ), true, k_EMsgFormatTypeClientStruct, "" },
		{ "client 35 bytes", ClientStructMessageBytes( 9805, 1, 2, 3, 4 ).substr( 0, 35 ), true, k_nRejected,
			"Bad packet received: EMsg would be 9805, next 12 bytes: 01 02 03 01 00 00 00 00 00 00 00 02\n" },
		{ "client 20 bytes is no struct message", strStruct, true, k_nRejected,
			"Bad packet received: EMsg would be 1303, next 12 bytes: 01 00 00 00 00 00 00 00 02 00 00 00\n" },
		{ "protobuf n = size - 8", ProtoBufMessageBytes( 1303, hdr ), false, k_EMsgFormatTypeProtocolBuffer, "" },
		{ "protobuf n = size - 7", ProtoBufPrefix( 1303, 5, 12 ), false, k_nRejected, "Bad packet received: EMsg would be 2147484951\n" },
		{ "protobuf 8 bytes n 0", ProtoBufPrefix( 1303, 0, 8 ), true, k_EMsgFormatTypeProtocolBuffer, "" },
		{ "protobuf n too large at 8 bytes", ProtoBufPrefix( 1303, 1, 8 ), false, k_nRejected, "Bad packet received: EMsg would be 2147484951\n" },
		{ "protobuf n too large at 16 bytes", ProtoBufPrefix( 1303, 9, 16 ), false, k_nRejected,
			"Bad packet received: EMsg would be 2147484951\n" },
		{ "protobuf n too large at 17 bytes", PacketOfSize( ProtoBufPrefix( 1303, 10, 8 ), 17 ), false, k_nRejected,
			"Bad packet received: EMsg would be 2147484951, next 12 bytes: 0A 00 00 00 A8 A9 AA AB AC AD AE AF\n" },
		{ "protobuf flag on 7 bytes", PacketOfSize( LittleEndian32( 1303 | k_EMsgProtoBufFlag ), 7 ), false, k_nRejected,
			"Bad packet received: EMsg would be 2147484951\n" },
		{ "protobuf flag on 4 bytes", LittleEndian32( 1303 | k_EMsgProtoBufFlag ), false, k_nRejected, "" },
		{ "empty", "", false, k_nRejected, "" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pchName );
		// A new recording for each row keeps an earlier row's line out of the comparison below.
		CScopedRecordingLog log;
		CReceivedNetPacket received( c.strBytes );
		IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), c.bClientStructHeader );
		EXPECT_EQ( log.GroupText( k_ESpewNetwork ), c.pchLog );
		for ( const RecordedEvent_t &event : log.Instance().Events() )
		{
			EXPECT_EQ( event.m_nConsoleLevel, 4 );
			EXPECT_EQ( event.m_nLogFileLevel, 2 );
			EXPECT_EQ( event.m_param.m_unFlags & ( k_unLogWatchFlagKestrelID | k_unLogWatchFlagAddress ), 0u ) << "an empty log-watch context";
		}
		if ( c.nFormat == k_nRejected )
		{
			EXPECT_EQ( pPacket, nullptr );
			// The one reference left is the test's own, so a rejected packet was not retained.
			EXPECT_EQ( received.Get()->GetRefCount(), 1 );
			continue;
		}
		// The lines below dereference the pointer, so a null has to end the test here.
		ASSERT_NE( pPacket, nullptr );
		EXPECT_EQ( pPacket->GetEMsgFormatType(), c.nFormat );
		// One reference belongs to the test and one to the new view.
		EXPECT_EQ( received.Get()->GetRefCount(), 2 );
		EXPECT_FALSE( pPacket->BHasInvalidHeader() );
		EXPECT_EQ( pPacket->CubData(), c.strBytes.size() );
		// Zero means the factory handed over exactly one reference; the next check shows that the
		// view gave its hold on the network packet back.
		EXPECT_EQ( pPacket->Release(), 0 );
		EXPECT_EQ( received.Get()->GetRefCount(), 1 );
	}
	// The protobuf rows leave a header arena current in its slot, and dropping it keeps it out of
	// later tests.
	ResetProtobufArenasForTesting();
}

// The factory tests a client struct header by length alone, so a bad canary still yields a packet;
// the view reports it while its fields stay readable.
TEST( MsgNetPacketFactory, ClientHeaderWithAWrongCanaryIsKeptAndMarked )
{
	CReceivedNetPacket received( ClientStructMessageBytes( 9805, 11, 12, 13, 14, 0xEE ) );
	IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), true );
	ASSERT_NE( pPacket, nullptr );
	EXPECT_TRUE( pPacket->BHasInvalidHeader() );
	EXPECT_EQ( pPacket->GetEMsg(), 9805u );
	EXPECT_EQ( pPacket->GetTargetJobID().ToUint64(), 11u );
	EXPECT_EQ( pPacket->GetSourceJobID().ToUint64(), 12u );
	EXPECT_EQ( pPacket->GetKestrelID(), 13u );
	EXPECT_EQ( pPacket->GetSessionID(), 14 );
	pPacket->Release();
}
