// The shared protobuf arenas: how long one stays current, and the count of bytes they hold.
#include "common/msgprotobuf/protobufarena.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/msgprotobuf/msgnetpacketfactory.h"
#include "common/netpacket_legacy_struct/msgnetpacket.h"
#include "common/netpacket_legacy_struct/testsupport/testpackets.h"

namespace
{
class ProtobufArenaTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ResetProtobufArenasForTesting();
		ASSERT_EQ( GetProtobufArenaBytesLive(), 0 );
	}
	void TearDown() override
	{
		ResetProtobufArenasForTesting();
		EXPECT_EQ( GetProtobufArenaBytesLive(), 0 ) << "every arena was freed with its last holder";
	}
};
} // namespace

TEST_F( ProtobufArenaTest, RoomToShareBoundaries )
{
	EXPECT_TRUE( BProtobufArenaHasRoomToShare( 0, 128, 0 ) );
	EXPECT_TRUE( BProtobufArenaHasRoomToShare( 127, 128, 31629 ) );
	EXPECT_FALSE( BProtobufArenaHasRoomToShare( 127, 128, 31630 ) );
	EXPECT_FALSE( BProtobufArenaHasRoomToShare( 128, 128, 0 ) );
}

// The headers of 128 small packets share one arena; the 129th packet's header starts a new one.
TEST_F( ProtobufArenaTest, HeaderArenaIsSharedByOneHundredAndTwentyEightPackets )
{
	CMsgProtoBufHeader hdr;
	hdr.set_jobid_source( 1 );
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr ) );
	std::vector< IMsgNetPacket * > vecPackets;
	for ( int i = 0; i < 128; ++i )
		vecPackets.push_back( CreateIMsgNetPacket( received.Get(), false ) );
	EXPECT_EQ( GetProtobufArenaBytesLive(), k_cubRefCountedProtobufArenaBlock ) << "one arena, no further block";

	vecPackets.push_back( CreateIMsgNetPacket( received.Get(), false ) );
	EXPECT_EQ( GetProtobufArenaBytesLive(), 2 * k_cubRefCountedProtobufArenaBlock );

	// The first arena lives on in its 128 packets after the slot let it go.
	for ( int i = 0; i < 128; ++i )
		vecPackets[ i ]->Release();
	EXPECT_EQ( GetProtobufArenaBytesLive(), k_cubRefCountedProtobufArenaBlock );
	vecPackets.back()->Release();
}

TEST_F( ProtobufArenaTest, NearlyFullArenaIsReplacedAndFurtherBlocksAreCounted )
{
	CRefCountedProtobufArena *pFirst = GetProtobufArenaForJob();
	pFirst->AddRef();
	EXPECT_EQ( GetProtobufArenaForJob(), pFirst );
	EXPECT_EQ( pFirst->m_cShares, 2 );

	// Beyond the first block: a further block from the hook, counted while the arena lives.
	google::protobuf::Arena::CreateArray< uint8_t >( &pFirst->Arena(), 40000 );
	EXPECT_GT( pFirst->Arena().SpaceUsed(), 31629u );
	EXPECT_GE( GetProtobufArenaBytesLive(), int64_t( k_cubRefCountedProtobufArenaBlock ) + 40000 );

	CRefCountedProtobufArena *pSecond = GetProtobufArenaForJob();
	EXPECT_NE( pSecond, pFirst );
	EXPECT_EQ( pSecond->m_cShares, 1 );
	pFirst->Release();
	EXPECT_EQ( GetProtobufArenaBytesLive(), k_cubRefCountedProtobufArenaBlock );
}
