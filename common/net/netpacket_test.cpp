// Received packets: copy on the second reference, delayed and ordered deletion, the leak report.
#include "common/net/netpacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/net/recvblockcache.h"
#include "raro1/testsupport/assertcapture.h"
#include "schema/enums_clientserver.pb.h"
#include "stat.h"
#include "zuza0/memalloc.h"

namespace
{
// Runs the deletion queue dry so every test starts and ends with no packet waiting.
void DrainDeletedPackets()
{
	CSTime::AdvanceServerTimeCur( ( int32_t )k_cMicroSecNetPacketDeleteDelay );
	FreeDeletedPackets();
}

uint8_t *OwnedCopy( const char *pch, uint32_t cub )
{
	uint8_t *pub = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ ) );
	memcpy( pub, pch, cub );
	return pub;
}
} // namespace

TEST( NetPacket, SecondReferenceCopiesOnlyBorrowedBytes )
{
	DrainDeletedPackets();
	const int32_t cBefore = CNet::GetNetPacketCount();
	for ( const bool bOwned : { false, true } )
	{
		SCOPED_TRACE( bOwned ? "owned" : "borrowed" );
		char rgchTransport[] = "ciphertext as received";
		const uint32_t cub = sizeof( rgchTransport );
		uint8_t *pubInit = bOwned ? OwnedCopy( rgchTransport, cub ) : reinterpret_cast< uint8_t * >( rgchTransport );

		CNetPacket *pPacket = CNet::AllocNetPacket();
		EXPECT_EQ( pPacket->GetRefCount(), 0 );
		EXPECT_EQ( pPacket->GetTraceTag(), 0u );
		pPacket->Init( 7, pubInit, cub, bOwned ? pubInit : nullptr, true );
		EXPECT_EQ( pPacket->PubData(), pubInit );

		// The owner keeps the packet past the callback.
		pPacket->AddRef();
		EXPECT_EQ( pPacket->GetRefCount(), 2 );
		EXPECT_TRUE( pPacket->BOwnsData() );
		EXPECT_EQ( pPacket->PubData() == pubInit, bOwned ) << "owned data is never copied, borrowed data always";

		// The transport reuses its buffer; the packet's bytes stay as received.
		memset( rgchTransport, 'x', cub - 1 );
		EXPECT_STREQ( reinterpret_cast< const char * >( pPacket->PubData() ), "ciphertext as received" );
		EXPECT_EQ( pPacket->GetHConnection(), 7u );
		EXPECT_EQ( pPacket->CubData(), cub );

		pPacket->Release();
		pPacket->Release();
	}
	DrainDeletedPackets();
	EXPECT_EQ( CNet::GetNetPacketCount(), cBefore );
}

TEST( NetPacket, AllocWithBytesOwnsACopyAndSetOwnedDataReplacesIt )
{
	DrainDeletedPackets();
	const char rgch[] = "abc";
	CNetPacket *pPacket = CNet::AllocNetPacket( rgch, sizeof( rgch ) );
	EXPECT_EQ( pPacket->GetRefCount(), 1 );
	EXPECT_EQ( pPacket->GetHConnection(), 0u );
	EXPECT_NE( pPacket->PubData(), reinterpret_cast< const uint8_t * >( rgch ) );
	EXPECT_STREQ( reinterpret_cast< const char * >( pPacket->PubData() ), "abc" );

	uint8_t *pubNew = OwnedCopy( "plaintext", 9 );
	pPacket->SetOwnedData( pubNew, 9 );
	EXPECT_EQ( pPacket->PubData(), pubNew );
	EXPECT_EQ( pPacket->CubData(), 9u );
	// Setting the block it already owns keeps it (ASan reports a double free otherwise).
	pPacket->SetOwnedData( pubNew, 4 );
	EXPECT_EQ( pPacket->CubData(), 4u );

	{
		CAssertCapture asserts;
		std::string strBig( k_cubMaxExpectedMsgDataSize + 1, 'z' );
		CNetPacket *pBig = CNet::AllocNetPacket( strBig.data(), ( uint32_t )strBig.size() );
		EXPECT_EQ( asserts.CountOf( "cubData <= k_cubMaxExpectedMsgDataSize" ), 1 );
		EXPECT_EQ( pBig->CubData(), strBig.size() ) << "carried anyway";
		pBig->Release();
	}
	pPacket->Release();
	DrainDeletedPackets();
}

// The holder of a packet's only reference may let its bytes go before the packet's delayed deletion;
// a packet someone else holds, or whose bytes are borrowed, keeps them.
TEST( NetPacket, OnlyTheSoleHolderDropsTheBytesAndAReceiveBlockGoesBackToTheCache )
{
	DrainDeletedPackets();
	FreeAllRecvBlocks();
	struct Case
	{
		const char *pchName;
		bool bOwned;
		bool bRecvBlock;
		int cRefs;
		bool bDropped;
	};
	const Case cases[] = {
		{ "borrowed", false, false, 1, false },
		{ "owned, shared", true, false, 2, false },
		{ "receive block, shared", true, true, 2, false },
		{ "owned, sole holder", true, false, 1, true },
		{ "receive block, sole holder", true, true, 1, true },
	};
	const char rgchBytes[] = "received bytes";
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		uint8_t *pubOwned = nullptr;
		if ( c.bRecvBlock )
		{
			pubOwned = TakeRecvBlock();
			memcpy( pubOwned, rgchBytes, sizeof( rgchBytes ) );
		}
		else if ( c.bOwned )
		{
			pubOwned = OwnedCopy( rgchBytes, sizeof( rgchBytes ) );
		}
		CNetPacket *pPacket = CNet::AllocNetPacket();
		pPacket->Init( 3, pubOwned ? pubOwned : reinterpret_cast< const uint8_t * >( rgchBytes ), sizeof( rgchBytes ), pubOwned, true );
		if ( c.bRecvBlock )
			pPacket->MarkOwnedDataAsRecvBlock();
		for ( int i = 1; i < c.cRefs; ++i )
			pPacket->AddRef();

		EXPECT_EQ( pPacket->BDropUnsharedData(), c.bDropped );
		EXPECT_EQ( pPacket->CubData(), c.bDropped ? 0u : sizeof( rgchBytes ) );
		EXPECT_EQ( pPacket->BOwnsData(), c.bOwned && !c.bDropped );
		if ( !c.bDropped )
		{
			EXPECT_STREQ( reinterpret_cast< const char * >( pPacket->PubData() ), rgchBytes );
		}
		EXPECT_EQ( GetCachedRecvBlockCount(), c.bRecvBlock && c.bDropped ? 1 : 0 );

		for ( int i = 0; i < c.cRefs; ++i )
			pPacket->Release();
		DrainDeletedPackets();
		// A receive block a packet still held at its deletion goes back then.
		EXPECT_EQ( GetCachedRecvBlockCount(), c.bRecvBlock ? 1 : 0 );
		FreeAllRecvBlocks();
	}

	// Replaced bytes: the receive block goes back, the replacement is an ordinary block (freed, not
	// cached, with the packet).
	uint8_t *pubBlock = TakeRecvBlock();
	CNetPacket *pPacket = CNet::AllocNetPacket();
	pPacket->Init( 3, pubBlock, 10, pubBlock, true );
	pPacket->MarkOwnedDataAsRecvBlock();
	pPacket->SetOwnedData( pubBlock, 5 );
	EXPECT_EQ( GetCachedRecvBlockCount(), 0 ) << "the block it already owns stays";
	pPacket->SetOwnedData( OwnedCopy( rgchBytes, sizeof( rgchBytes ) ), sizeof( rgchBytes ) );
	EXPECT_EQ( GetCachedRecvBlockCount(), 1 );
	pPacket->Release();
	DrainDeletedPackets();
	EXPECT_EQ( GetCachedRecvBlockCount(), 1 );
	FreeAllRecvBlocks();
}

TEST( NetPacket, FreedAfter150MillisecondsOfFrameTimeInReleaseOrder )
{
	DrainDeletedPackets();
	const int32_t cBefore = CNet::GetNetPacketCount();
	const char rgch[] = "x";

	// Released at T, T + 5 and T + 10.
	const int64_t lT = CSTime::LServerTimeCur();
	for ( int i = 0; i < 3; ++i )
	{
		CNet::AllocNetPacket( rgch, 1 )->Release();
		CSTime::AdvanceServerTimeCur( 5 );
	}
	EXPECT_EQ( CNet::GetNetPacketCount(), cBefore + 3 );

	struct Step
	{
		int64_t lOffset; // from T
		int cLeft;
	};
	const Step steps[] = {
		{ 0, 3 }, // a packet is never freed in the frame it was released in
		{ 149999, 3 },
		{ 150000, 2 },
		{ 150009, 1 },
		{ 150010, 0 },
	};
	for ( const Step &step : steps )
	{
		SCOPED_TRACE( step.lOffset );
		CSTime::SetServerTimeCur( ( uint64_t )( lT + step.lOffset ) );
		FreeDeletedPackets();
		EXPECT_EQ( GetDeletedPacketQueueCount(), step.cLeft );
		EXPECT_EQ( CNet::GetNetPacketCount(), cBefore + step.cLeft );
	}
}

TEST( NetPacket, YoungHeadHoldsBackOlderEntriesBehindIt )
{
	// A clock set back makes a later release look older; the walk still stops at the head.
	DrainDeletedPackets();
	const int64_t lT = CSTime::LServerTimeCur();
	const char rgch[] = "y";
	CNet::AllocNetPacket( rgch, 1 )->Release();
	CSTime::SetServerTimeCur( ( uint64_t )( lT - 200000 ) );
	CNet::AllocNetPacket( rgch, 1 )->Release();
	CSTime::SetServerTimeCur( ( uint64_t )( lT + 100000 ) );
	FreeDeletedPackets();
	EXPECT_EQ( GetDeletedPacketQueueCount(), 2 );
	CSTime::SetServerTimeCur( ( uint64_t )( lT + 150000 ) );
	FreeDeletedPackets();
	EXPECT_EQ( GetDeletedPacketQueueCount(), 0 );
}

TEST( NetPacket, LeakReportNamesTheMessageAndSizeButNotTheBytes )
{
	struct Case
	{
		uint32_t unFirstWord; // 0: a 3-byte packet
		const char *pchExpected;
	};
	const Case cases[] = {
		{ ( uint32_t )k_EMsgClientHello, "CNetPacket::ReallyRelease() [k_EMsgClientHello] [24]" },
		{ ( uint32_t )k_EMsgClientHello | 0x80000000u, "CNetPacket::ReallyRelease() [k_EMsgClientHello] [24]" },
		{ 0, "CNetPacket::ReallyRelease() [3] - null" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchExpected );
		uint8_t rgub[ 24 ];
		memset( rgub, 0xAB, sizeof( rgub ) );
		memcpy( rgub, &c.unFirstWord, 4 );
		const int32_t cBefore = CNet::GetNetPacketCount();
		CNetPacket *pPacket = CNet::AllocNetPacket( rgub, c.unFirstWord ? sizeof( rgub ) : 3 );
		CAssertCapture asserts;
		pPacket->ReallyRelease();
		EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
		EXPECT_EQ( asserts.CountOf( c.pchExpected ), 1 ) << asserts.All();
		EXPECT_EQ( asserts.CountOf( "abab" ) + asserts.CountOf( "ABAB" ), 0 ) << "payload bytes must not be reported";
		EXPECT_EQ( CNet::GetNetPacketCount(), cBefore ) << "freed anyway";
	}
}
