// Struct and client struct packets over received packets, struct messages, and the registry's
// answers and descriptions for them.
#include "common/netpacket_legacy_struct/structnetpacket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/kestrelid/kestrelid.h"
#include "common/netpacket_legacy_struct/msgbase.h"
#include "common/netpacket_legacy_struct/msgpacketinfo.h"
#include "common/netpacket_legacy_struct/testsupport/testpackets.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Creates the packet through the wrapper, because its last Release has to give the block back to
// the global allocator. The caller gets one reference and must release it.
template < class T >
IMsgNetPacket *MakePacket( CNetPacket *pNetPacket )
{
	return RefCountPvWrapper< T >::Create( __FILE__, __LINE__, pNetPacket );
}

// All sixteen bytes of the two ids differ, so a read at a shifted offset or a mix-up of target and
// source cannot give the expected value.
constexpr uint64_t k_ulTarget = 0x1122334455667788ull;
constexpr uint64_t k_ulSource = 0x99AABBCCDDEEFF00ull;
} // namespace

TEST( StructNetPacket, FieldsAreEditedInPlaceAtAnOddAddress )
{
	// The transport's buffer holds the message one byte in, and the packet borrows it (no transport
	// reference), so the header is read and written where it lies.
	std::string strBuffer = "-" + StructMessageBytes( k_EMsgChannelEncryptRequest, k_ulTarget, k_ulSource, "body" );
	// The new packet starts with no reference, so the one taken by the struct packet is the first
	// and the borrowed bytes stay where they are.
	CNetPacket *pNetPacket = CNet::AllocNetPacket();
	uint8_t *pubMessage = reinterpret_cast< uint8_t * >( strBuffer.data() ) + 1;
	pNetPacket->Init( 5, pubMessage, static_cast< uint32_t >( strBuffer.size() - 1 ), nullptr, false );
	pNetPacket->SetTraceTag( 77 );

	IMsgNetPacket *pPacket = MakePacket< CStructNetPacket >( pNetPacket );
	// An ASSERT, since the later checks look for the edits in strBuffer itself and would mean
	// nothing if the bytes had moved.
	ASSERT_EQ( pPacket->PubData(), pubMessage );
	EXPECT_EQ( pPacket->GetEMsgFormatType(), k_EMsgFormatTypeStruct );
	EXPECT_EQ( pPacket->GetEMsg(), static_cast< uint32_t >( k_EMsgChannelEncryptRequest ) );
	EXPECT_EQ( pPacket->GetTargetJobID().ToUint64(), k_ulTarget );
	EXPECT_EQ( pPacket->GetSourceJobID().ToUint64(), k_ulSource );
	// 20 header bytes plus the 4 of "body"; the leading "-" is not part of the message.
	EXPECT_EQ( pPacket->CubData(), 24u );
	EXPECT_EQ( pPacket->GetHConnection(), 5u );
	EXPECT_EQ( pPacket->GetTraceTag(), 77u );
	EXPECT_EQ( pPacket->GetTimeoutMS(), -1 );
	EXPECT_EQ( pPacket->GetTargetJobName(), nullptr );
	EXPECT_FALSE( pPacket->BHasInvalidHeader() );

	pPacket->SetTargetJobID( JobID_t( 0x0102030405060708ull ) );
	pPacket->SetSourceJobID( JobID_t( 42 ) );
	pPacket->SetTraceTag( 78 );
	pPacket->SetHConnection( 6 );
	// Target job id at header offset 4, plus one for the leading "-", gives 5; the source job id
	// at 12 gives 13 in the same way.
	EXPECT_EQ( strBuffer.substr( 5, 8 ), LittleEndian64( 0x0102030405060708ull ) );
	EXPECT_EQ( strBuffer.substr( 13, 8 ), LittleEndian64( 42 ) );
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( pPacket->PubData() ), pPacket->CubData() ),
		StructMessageBytes( k_EMsgChannelEncryptRequest, 0x0102030405060708ull, 42, "body" ) );
	// Trace tag and connection are not in the message bytes compared above, so they are checked on
	// the CNetPacket they are forwarded to.
	EXPECT_EQ( pNetPacket->GetTraceTag(), 78u );
	EXPECT_EQ( pNetPacket->GetHConnection(), 6u );

	// Destroys the struct packet, whose destructor drops the only reference on pNetPacket. The
	// count can still be read afterwards because the packet is freed only after a delay; the clock
	// is then moved on by that delay so that FreeDeletedPackets can reclaim it.
	pPacket->Release();
	EXPECT_EQ( pNetPacket->GetRefCount(), 0 );
	CSTime::AdvanceServerTimeCur( static_cast< int32_t >( k_cMicroSecNetPacketDeleteDelay ) );
	FreeDeletedPackets();
}

TEST( StructNetPacket, ClientHeaderFieldsAndTheCanary )
{
	const CKestrelID id( 22202, 1, EUniverse( 1 ), k_EAccountTypeIndividual );
	// 0xEE differs from the right canary in one bit. Apart from BHasInvalidHeader, both rounds
	// expect the same answers, which fixes the rule that a bad canary marks the packet but does
	// not stop its fields from being read or set.
	for ( const uint8_t ubCanary : { k_ubClientStructMsgHdrCanary, uint8_t( 0xEE ) } )
	{
		SCOPED_TRACE( ubCanary );
		CReceivedNetPacket received(
			ClientStructMessageBytes( k_EMsgClientHello, k_ulTarget, k_ulSource, id.ConvertToUint64(), -3, ubCanary, "xyz" ) );
		// Set on the CNetPacket to show that the client format does not forward the tag, unlike
		// CStructNetPacket.
		received.Get()->SetTraceTag( 5 );
		IMsgNetPacket *pPacket = MakePacket< CClientStructNetPacket >( received.Get() );
		EXPECT_EQ( pPacket->BHasInvalidHeader(), ubCanary != k_ubClientStructMsgHdrCanary );
		EXPECT_EQ( pPacket->GetEMsgFormatType(), k_EMsgFormatTypeClientStruct );
		EXPECT_EQ( pPacket->GetEMsg(), static_cast< uint32_t >( k_EMsgClientHello ) );
		EXPECT_EQ( pPacket->GetTargetJobID().ToUint64(), k_ulTarget );
		EXPECT_EQ( pPacket->GetSourceJobID().ToUint64(), k_ulSource );
		EXPECT_EQ( pPacket->GetKestrelID(), id.ConvertToUint64() );
		// A negative session checks that the four bytes at 32 come back as a signed number.
		EXPECT_EQ( pPacket->GetSessionID(), -3 );
		EXPECT_EQ( pPacket->GetTraceTag(), 0u ) << "the client format has no trace tag";

		pPacket->SetTargetJobID( JobID_t( 1 ) );
		pPacket->SetSourceJobID( JobID_t( 2 ) );
		pPacket->SetKestrelID( 3 );
		pPacket->SetSessionID( 4 );
		// The whole message is compared, so a setter that wrote outside its own field would be
		// caught. The fields lie close together: target at 7 to 14, source at 15 to 22, canary at
		// 23. Small values written over wide ones also show that all eight bytes of an id are
		// replaced.
		EXPECT_EQ( std::string( reinterpret_cast< const char * >( pPacket->PubData() ), pPacket->CubData() ),
			ClientStructMessageBytes( k_EMsgClientHello, 1, 2, 3, 4, ubCanary, "xyz" ) );
		pPacket->Release();
	}
}

// The kept reference moves borrowed bytes into the packet's own block before the header is read, so
// the transport may reuse its buffer.
TEST( StructNetPacket, HeaderIsReadAfterTheReferenceCopiesBorrowedBytes )
{
	// This helper holds a reference of its own, so the one taken by the struct packet is the
	// second and triggers the move.
	CReceivedNetPacket received( StructMessageBytes( k_EMsgChannelEncryptRequest, k_ulTarget, k_ulSource ) );
	IMsgNetPacket *pPacket = MakePacket< CStructNetPacket >( received.Get() );
	EXPECT_NE( pPacket->PubData(), reinterpret_cast< uint8_t * >( received.TransportBytes().data() ) );
	// The same length keeps the string's buffer in place, so the old bytes really are overwritten.
	// A header still pointing there would answer 0xFFFFFFFF as its EMsg.
	received.TransportBytes().assign( received.TransportBytes().size(), '\xFF' );
	EXPECT_EQ( pPacket->GetEMsg(), static_cast< uint32_t >( k_EMsgChannelEncryptRequest ) );
	EXPECT_EQ( pPacket->GetTargetJobID().ToUint64(), k_ulTarget );
	pPacket->Release();
}

TEST( StructNetPacket, LastReleaseFreesInPlaceOnceAndDropsThePacketReference )
{
	CReceivedNetPacket received( StructMessageBytes( k_EMsgChannelEncryptRequest, 1, 2 ), true );
	const int64_t cBlocksBefore = g_pMemAllocKestrel()->GetBlocksAllocated();
	IMsgNetPacket *pPacket = MakePacket< CStructNetPacket >( received.Get() );
	// The one new block is the struct packet itself. The message bytes must therefore not be
	// copied into another block here, unlike in the test above.
	EXPECT_EQ( g_pMemAllocKestrel()->GetBlocksAllocated(), cBlocksBefore + 1 );
	EXPECT_EQ( received.Get()->GetRefCount(), 2 );
	pPacket->AddRef();
	// Two references exist at this point: the first Release returns 1 and must leave the block
	// alone, the second returns 0 and frees it.
	EXPECT_EQ( pPacket->Release(), 1 );
	EXPECT_EQ( g_pMemAllocKestrel()->GetBlocksAllocated(), cBlocksBefore + 1 );
	EXPECT_EQ( pPacket->Release(), 0 );
	EXPECT_EQ( g_pMemAllocKestrel()->GetBlocksAllocated(), cBlocksBefore );
	// Back to the helper's own reference, so the destructor gave up exactly the one that the
	// constructor took.
	EXPECT_EQ( received.Get()->GetRefCount(), 1 );
}

// Asking a struct packet for a field its format lacks reports the question and answers the default;
// the client format reports only its three getters and ignores the setters silently.
TEST( StructNetPacket, MissingFieldsReportAndAnswerTheirDefault )
{
	CReceivedNetPacket structReceived( StructMessageBytes( k_EMsgChannelEncryptRequest, 1, 2 ) );
	CReceivedNetPacket clientReceived( ClientStructMessageBytes( k_EMsgClientHello, 1, 2, 3, 4 ) );
	IMsgNetPacket *pStruct = MakePacket< CStructNetPacket >( structReceived.Get() );
	IMsgNetPacket *pClient = MakePacket< CClientStructNetPacket >( clientReceived.Get() );
	// Taken before any case runs, to be compared with the bytes once all the setters have been
	// called.
	const std::string strBefore = std::string( reinterpret_cast< const char * >( pStruct->PubData() ), pStruct->CubData() );
	CMsgGCRoutingProtoBufHeader routing;
	// A value other than the default, so a setter that stored it could be told from one that
	// ignores it.
	routing.set_dst_gc_dir_index( 3 );
	CIPAddress adrSet;
	adrSet.m_unIPv4 = 0x0A000001;

	struct Case_t
	{
		IMsgNetPacket *pPacket;
		const char *pchAssert; // null: no report
		std::function< void( IMsgNetPacket * ) > fn;
	};
	// Getter rows check the default answer inside their function, and setter rows only make the
	// call. The rows with a null text cover questions that must stay silent, among them the client
	// format's empty setters and two struct getters that simply answer a default.
	const Case_t rgCases[] = {
		{ pStruct, "CStructNetPacket->GetKestrelID() not valid.", []( IMsgNetPacket *p ) { EXPECT_EQ( p->GetKestrelID(), 0u ); } },
		{ pStruct, "CStructNetPacket->SetKestrelID() not valid.", []( IMsgNetPacket *p ) { p->SetKestrelID( 9 ); } },
		{ pStruct, "CStructNetPacket->GetSessionID() not valid.", []( IMsgNetPacket *p ) { EXPECT_EQ( p->GetSessionID(), 0 ); } },
		{ pStruct, "CStructNetPacket->SetSessionID() not valid.", []( IMsgNetPacket *p ) { p->SetSessionID( 9 ); } },
		{ pStruct, "CStructNetPacket->GetHdrIP() not valid.",
			[]( IMsgNetPacket *p ) {
				// A default-constructed address is of the IPv4 type with value 0, not an address
				// without a type.
				const CIPAddress adr = p->GetHdrIP();
				EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
				EXPECT_EQ( adr.m_unIPv4, 0u );
			} },
		{ pStruct, "CStructNetPacket->SetHdrIP() not valid.", [ & ]( IMsgNetPacket *p ) { p->SetHdrIP( adrSet ); } },
		{ pStruct, "CStructNetPacket->GetRealm() not valid.", []( IMsgNetPacket *p ) { EXPECT_EQ( p->GetRealm(), 0u ); } },
		{ pStruct, "CStructNetPacket->SetRealm() not valid.", []( IMsgNetPacket *p ) { p->SetRealm( 9 ); } },
		{ pStruct, "CStructNetPacket->GetGCRouting() not valid.", []( IMsgNetPacket *p ) { EXPECT_EQ( p->GetGCRouting().ByteSizeLong(), 0u ); } },
		{ pStruct, "CStructNetPacket->SetGCRouting() not valid.", [ & ]( IMsgNetPacket *p ) { p->SetGCRouting( routing ); } },
		{ pClient, "CClientStructNetPacket->GetHdrIP() not valid.", []( IMsgNetPacket *p ) { EXPECT_EQ( p->GetHdrIP().m_unIPv4, 0u ); } },
		{ pClient, "CClientStructNetPacket->GetRealm() not valid.", []( IMsgNetPacket *p ) { EXPECT_EQ( p->GetRealm(), 0u ); } },
		{ pClient, "CClientStructNetPacket->GetGCRouting() not valid.", []( IMsgNetPacket *p ) { EXPECT_FALSE( p->GetGCRouting().has_dst_gc_dir_index() ); } },
		{ pClient, nullptr, [ & ]( IMsgNetPacket *p ) { p->SetHdrIP( adrSet ); } },
		{ pClient, nullptr, []( IMsgNetPacket *p ) { p->SetRealm( 9 ); } },
		{ pClient, nullptr, [ & ]( IMsgNetPacket *p ) { p->SetGCRouting( routing ); } },
		{ pClient, nullptr, []( IMsgNetPacket *p ) { p->SetTraceTag( 9 ); } },
		{ pStruct, nullptr, []( IMsgNetPacket *p ) { EXPECT_EQ( p->GetSourceSysID(), k_KestrelSysIDDefault ); } },
		{ pStruct, nullptr, []( IMsgNetPacket *p ) { EXPECT_FALSE( p->BIsClientSessionExcluded( 0 ) ); } },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pchAssert ? c.pchAssert : "silent" );
		// Created anew for each row and before the call, so reports from one row are not counted
		// in the next.
		CAssertCapture asserts;
		c.fn( c.pPacket );
		if ( c.pchAssert )
		{
			// Exactly one report, with the row's text and the path of the source file that raised
			// it. Moving one of these methods to another file would therefore fail the path check
			// even with its text unchanged.
			EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
			EXPECT_EQ( asserts.CountOf( c.pchAssert ), 1 ) << asserts.All();
			EXPECT_EQ( asserts.CountOf( "common/netpacket_legacy_struct/structnetpacket.cpp" ), 1 ) << asserts.All();
		}
		else
		{
			EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
		}
	}
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( pStruct->PubData() ), pStruct->CubData() ), strBefore ) << "no setter changed the bytes";
	// The client packet is not compared byte by byte; its account id, 3 from the start, must have
	// survived the ignored setters.
	EXPECT_EQ( pClient->GetKestrelID(), 3u );
	pStruct->Release();
	pClient->Release();
}

TEST( StructNetPacket, NamesAndDescriptionsComeFromTheRegistry )
{
	// A service-method EMsg takes the look-up by job name, but a struct packet has no job name.
	// The answer must then fall back to the record of the EMsg itself, which the pointer
	// comparison below confirms.
	CReceivedNetPacket received( StructMessageBytes( k_EMsgServiceMethod, 7, 8 ) );
	IMsgNetPacket *pPacket = MakePacket< CStructNetPacket >( received.Get() );
	EXPECT_STREQ( PchMsgNameFromNetPacket( pPacket ), "k_EMsgServiceMethod" );
	EXPECT_EQ( GMessageList().GetMessageInfo( pPacket ), GMessageList().GetMessageInfo( static_cast< uint32_t >( k_EMsgServiceMethod ) ) );
	pPacket->Release();

	StructMsgHdr_t hdr;
	// 7 is the target and 8 the source, while the text prints the source first, so swapped fields
	// would show.
	memcpy( hdr.m_rgubBytes, StructMessageBytes( k_EMsgChannelEncryptRequest, 7, 8 ).data(), sizeof( hdr ) );
	EXPECT_STREQ( DescribeStructMsgHdr( hdr ), "msg k_EMsgChannelEncryptRequest, job source 8, job target 7" );
	// An EMsg without a registry record: the description still prints the job ids and puts
	// "Unknown" where the name goes.
	hdr.SetEMsg( 0x7FFFFFF0 );
	EXPECT_STREQ( DescribeStructMsgHdr( hdr ), "msg Unknown, job source 8, job target 7" );

	const CKestrelID id( 22202, 1, EUniverse( 1 ), k_EAccountTypeIndividual );
	ClientStructMsgHdr_t clientHdr;
	memcpy( clientHdr.m_rgubBytes, ClientStructMessageBytes( k_EMsgClientHello, 7, 8, id.ConvertToUint64(), 1 ).data(), sizeof( clientHdr ) );
	EXPECT_STREQ( DescribeClientStructMsgHdr( clientHdr ), "client msg k_EMsgClientHello, job source 8, job target 7, KestrelID [U:1:22202]" );

	DeprecatedClientMsgHdr_t deprecatedHdr;
	// 4 bytes of EMsg, 4 that are never read ("abcd") and 8 of account id make up the 16-byte
	// header, so the id must be found at offset 8.
	const std::string strDeprecated = LittleEndian32( k_EMsgClientHello ) + "abcd" + LittleEndian64( id.ConvertToUint64() );
	memcpy( deprecatedHdr.m_rgubBytes, strDeprecated.data(), sizeof( deprecatedHdr ) );
	EXPECT_STREQ( DescribeDeprecatedClientMsgHdr( deprecatedHdr ), "deprecated client msg k_EMsgClientHello, KestrelID [U:1:22202]" );
}

TEST( StructMessage, BuiltForSendingOwnsItsBytes )
{
	GMessageList(); // built on first use: not part of the count
	const int64_t cBlocksBefore = g_pMemAllocKestrel()->GetBlocksAllocated();
	{
		// 20 header bytes and 8 of body structure are in use at once, giving 28; the 4 reserved
		// bytes make the block 32 long but do not count in CubPkt.
		CStructMsgBase msg( 8, k_EMsgChannelEncryptResponse, 4 );
		EXPECT_TRUE( msg.BOwnsPkt() );
		EXPECT_EQ( msg.CubPkt(), 28u );
		EXPECT_EQ( msg.GetEMsg(), static_cast< uint32_t >( k_EMsgChannelEncryptResponse ) );
		EXPECT_EQ( msg.Hdr().GetTargetJobID(), k_GIDNil );
		EXPECT_EQ( msg.Hdr().GetSourceJobID(), k_GIDNil );
		// Only the first half of the 8-byte body is written. The other half must still be zero
		// from the constructor, which is the LittleEndian32( 0 ) in the expected bytes.
		MsgHeaderBytes::Write< uint32_t >( msg.PubBody(), 1 );
		// 28 + 10 = 38 is more than the 32 allocated, so the block is reallocated to 38. It may
		// move, so pointers taken from PubBody or PubPkt before this call must not be used after
		// it.
		msg.AddVariableLenData( "0123456789", 10 ); // past the reserve: the block grows
		EXPECT_EQ( msg.CubPkt(), 38u );
		EXPECT_EQ( msg.CubVarData(), 10u );
		// Checks that header and body came through the reallocation. The two ~0ull are k_GIDNil,
		// the job ids of a message that belongs to no job.
		EXPECT_EQ( std::string( reinterpret_cast< const char * >( msg.PubPkt() ), msg.CubPkt() ),
			StructMessageBytes( k_EMsgChannelEncryptResponse, ~0ull, ~0ull, LittleEndian32( 1 ) + LittleEndian32( 0 ) + "0123456789" ) );
		EXPECT_STREQ( PchMsgNameFromStructMsg( msg ), "k_EMsgChannelEncryptResponse" );

		CClientStructMsgBase clientMsg( 0, k_EMsgClientHello );
		EXPECT_EQ( clientMsg.Hdr().GetCanary(), k_ubClientStructMsgHdrCanary );
		EXPECT_EQ( clientMsg.CubPkt(), 36u );
	}
	// Both messages went out of scope with the block above, so each must have freed its buffer by
	// now, including the one that was reallocated.
	EXPECT_EQ( g_pMemAllocKestrel()->GetBlocksAllocated(), cBlocksBefore );
}

TEST( StructMessage, ReceivedViewChecksItsSizeAndOwnsNothing )
{
	struct Case_t
	{
		std::string strBytes;
		const char *pchAssert; // null: big enough
	};
	// With an 8-byte body the view needs 20 + 8 = 28 bytes. The first row has 32, leaving 4 of
	// variable data; the second has 27, one too few, and is reported with its EMsg. The third is
	// shorter than the 4-byte EMsg word, so its report cannot name a number.
	const Case_t rgCases[] = {
		{ StructMessageBytes( k_EMsgChannelEncryptRequest, 1, 2, "12345678tail" ), nullptr },
		{ StructMessageBytes( k_EMsgChannelEncryptRequest, 1, 2, "1234567" ), "CMsgBase_t : packet too small (EMsg 1303)" },
		{ std::string( "\x01\x02\x03", 3 ), "CMsgBase_t : packet too small" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.strBytes.size() );
		// A struct packet needs 20 bytes; the shorter message is swapped in under it afterwards (only the
		// view reads the bytes then).
		CReceivedNetPacket received( c.strBytes + std::string( c.strBytes.size() < 20 ? 20 - c.strBytes.size() : 0, '\0' ) );
		IMsgNetPacket *pPacket = MakePacket< CStructNetPacket >( received.Get() );
		if ( c.strBytes.size() < 20 )
		{
			// Comes from the global allocator and is handed to the packet, which owns it from then
			// on; the test does not free it.
			uint8_t *pub = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( c.strBytes.size(), __FILE__, __LINE__ ) );
			memcpy( pub, c.strBytes.data(), c.strBytes.size() );
			received.Get()->SetOwnedData( pub, static_cast< uint32_t >( c.strBytes.size() ) );
		}
		{
			CAssertCapture asserts;
			// Reads data, size and connection through pPacket, so it sees the swapped-in short
			// message and not the padded one the packet was built on.
			CStructMsgBase msg( 8, pPacket );
			EXPECT_FALSE( msg.BOwnsPkt() );
			EXPECT_EQ( msg.PubPkt(), pPacket->PubData() ) << "a view of the packet's bytes, which the packet frees";
			EXPECT_EQ( msg.GetHConnection(), 9u );
			EXPECT_EQ( msg.BPacketTooSmall(), c.pchAssert != nullptr );
			if ( c.pchAssert )
			{
				EXPECT_EQ( asserts.Count(), 1 );
				EXPECT_NE( asserts.All().find( c.pchAssert ), std::string::npos ) << asserts.All();
				// The accessors test the too-small mark before doing any arithmetic. For the
				// 27-byte message, 27 - 20 - 8 would wrap to 4294967295 as an unsigned size, so
				// the answer has to be an explicit 0.
				EXPECT_EQ( msg.PubBody(), nullptr );
				EXPECT_EQ( msg.CubVarData(), 0u );
			}
			else
			{
				EXPECT_EQ( asserts.Count(), 0 );
				// The body starts at byte 20 and the variable data at 28, so the 32-byte message
				// leaves 32 - 20 - 8 = 4 bytes, "tail".
				EXPECT_EQ( std::string( reinterpret_cast< const char * >( msg.PubBody() ), 8 ), "12345678" );
				EXPECT_EQ( std::string( reinterpret_cast< const char * >( msg.PubVarData() ), msg.CubVarData() ), "tail" );
			}
		}
		// Released only after the view's scope has ended, because the view points into bytes that
		// this packet keeps alive.
		pPacket->Release();
	}
}
