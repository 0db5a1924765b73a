// Protobuf packets: the parsed header and its defaults, edits that mark the packet dirty, the lazy
// rebuild of the bytes, the header resets and the address choice.
#include "common/msgprotobuf/protobufnetpacket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/msgprotobuf/msgnetpacketfactory.h"
#include "common/msgprotobuf/protobufarena.h"
#include "common/netpacket_legacy_struct/msgpacketinfo.h"
#include "common/net/netpacket.h"
#include "common/netpacket_legacy_struct/testsupport/testpackets.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Every test ends by releasing its packet, so by the time TearDown resets the arenas the packet is
// already given back. A new test should keep that order.
class ProtoBufNetPacketTest : public ::testing::Test
{
protected:
	void TearDown() override { ResetProtobufArenasForTesting(); }

	// A packet over the message, made by the factory.
	CProtoBufNetPacket *Make( CReceivedNetPacket &received )
	{
		IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), false );
		EXPECT_NE( pPacket, nullptr );
		EXPECT_EQ( pPacket->GetEMsgFormatType(), k_EMsgFormatTypeProtocolBuffer );
		// The cast has no runtime check of its own. The format type expectation above is what
		// backs it.
		return static_cast< CProtoBufNetPacket * >( pPacket );
	}
};

// Reads the network packet directly and not through the protobuf packet, so it does not trigger a
// rebuild. That lets a test see the old bytes while an edit is still pending.
std::string BytesOf( const CNetPacket *pNetPacket )
{
	return std::string( reinterpret_cast< const char * >( pNetPacket->PubData() ), pNetPacket->CubData() );
}
} // namespace

TEST_F( ProtoBufNetPacketTest, UnparsableHeaderReadsTheSchemaDefaults )
{
	// Two ways for a header to fail. In the first, each byte has the varint continuation bit set,
	// so the tag never ends. The second opens field 1 as length-delimited with 5 bytes, but only 2
	// follow.
	for ( const std::string &strHeader : { std::string( "\xFF\xFF\xFF", 3 ), std::string( "\x0A\x05xy", 4 ) } )
	{
		CReceivedNetPacket received( ProtoBufMessageBytes( 1303, strHeader, "body" ) );
		CProtoBufNetPacket *pPacket = Make( received );
		EXPECT_TRUE( pPacket->BHasInvalidHeader() );
		EXPECT_EQ( pPacket->GetTargetJobID().ToUint64(), ~0ull );
		EXPECT_EQ( pPacket->GetSourceJobID().ToUint64(), ~0ull );
		EXPECT_EQ( pPacket->GetTimeoutMS(), -1 );
		ASSERT_NE( pPacket->GetTargetJobName(), nullptr );
		EXPECT_STREQ( pPacket->GetTargetJobName(), "" );
		EXPECT_FALSE( pPacket->BHasTargetJobName() );
		EXPECT_EQ( pPacket->GetEMsg(), 1303u );
		// The first word in the bytes still carries the protobuf flag, while GetEMsg returns the
		// number without it.
		EXPECT_EQ( MsgHeaderBytes::Read< uint32_t >( pPacket->PubData() ), 1303u | k_EMsgProtoBufFlag );
		// A size of 0 means that no field is set, so the values checked above are all defaults and
		// not leftovers of a partial parse.
		EXPECT_EQ( pPacket->GetProtoBufHdr()->ByteSizeLong(), 0u );
		pPacket->Release();
	}
}

TEST_F( ProtoBufNetPacketTest, GettersReadTheParsedHeader )
{
	CMsgProtoBufHeader hdr;
	hdr.set_kestrelid( 0x0110000100005678ull );
	hdr.set_client_sessionid( -7 );
	hdr.set_routing_appid( 440 );
	hdr.set_jobid_source( 11 );
	hdr.set_jobid_target( 12 );
	hdr.set_target_job_name( "Service.Method#1" );
	hdr.set_timeout_ms( 2500 );
	hdr.set_ip( 0x7F000001 );
	hdr.set_trace_tag( 99 );
	hdr.set_realm( 2 );
	hdr.add_exclude_client_sessionids( 5 );
	hdr.add_exclude_client_sessionids( 6 );
	hdr.mutable_routing_gc()->set_dst_gc_dir_index( 4 );
	hdr.set_is_zorvikds( true );
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr, "body" ) );
	CProtoBufNetPacket *pPacket = Make( received );
	EXPECT_FALSE( pPacket->BHasInvalidHeader() );
	EXPECT_EQ( pPacket->GetKestrelID(), 0x0110000100005678ull );
	EXPECT_EQ( pPacket->GetSessionID(), -7 );
	EXPECT_EQ( pPacket->GetRoutingAppID(), 440u );
	EXPECT_EQ( pPacket->GetSourceJobID().ToUint64(), 11u );
	EXPECT_EQ( pPacket->GetTargetJobID().ToUint64(), 12u );
	EXPECT_TRUE( pPacket->BHasTargetJobName() );
	EXPECT_STREQ( pPacket->GetTargetJobName(), "Service.Method#1" );
	EXPECT_EQ( pPacket->GetTimeoutMS(), 2500 );
	EXPECT_EQ( pPacket->GetHdrIP().m_unIPv4, 0x7F000001u );
	EXPECT_EQ( pPacket->GetTraceTag(), 99u );
	EXPECT_EQ( pPacket->GetRealm(), 2u );
	EXPECT_TRUE( pPacket->BIsClientSessionExcluded( 6 ) );
	EXPECT_FALSE( pPacket->BIsClientSessionExcluded( 7 ) );
	EXPECT_EQ( pPacket->GetGCRouting().dst_gc_dir_index(), 4u );
	EXPECT_TRUE( pPacket->BIsZorvikDS() );
	// The header above sets no sysid, so this reads the default.
	EXPECT_EQ( pPacket->GetSourceSysID(), k_KestrelSysIDDefault );
	EXPECT_EQ( pPacket->GetHConnection(), 9u );
	// None of the getters called so far may mark the packet dirty.
	EXPECT_FALSE( pPacket->BHeaderDirty() );

	// No job name is registered, so the service method resolves through its EMsg.
	MessageInfo_t *pInfo = GMessageList().GetMessageInfo( static_cast< uint32_t >( k_EMsgServiceMethod ) );
	EXPECT_EQ( GMessageList().GetMessageInfo( pPacket ), pInfo );
	EXPECT_STREQ( PchMsgNameFromNetPacket( pPacket ), "k_EMsgServiceMethod" );
	// The counter belongs to the global message list and may already have counted other sends, so
	// only the difference is checked.
	const uint64_t cSentBefore = pInfo->cSent;
	GMessageList().AccumulateSendStats( pPacket );
	EXPECT_EQ( pInfo->cSent, cSentBefore + 1 );
	pPacket->Release();
}

TEST_F( ProtoBufNetPacketTest, SysIDIsRearranged )
{
	// The low 16 bits move to the upper half in the same order, and the two top bytes move to the
	// lower half swapped. So 0x12345678 splits into 0x1234 and 0x5678 and gives 0x56783412, and 1
	// gives 0x00010000, which is 65536. The single-bit and single-byte cases each pin down where
	// one byte goes.
	const struct
	{
		uint32_t unSysID;
		KestrelSysID_t expected;
	} rgCases[] = { { 1, 65536 }, { 1u << 24, 1 }, { 0x00AB0000, 0xAB00 }, { 0x12345678, 0x56783412 } };
	for ( const auto &c : rgCases )
	{
		CMsgProtoBufHeader hdr;
		hdr.set_sysid( c.unSysID );
		CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr ) );
		CProtoBufNetPacket *pPacket = Make( received );
		EXPECT_EQ( pPacket->GetSourceSysID(), c.expected ) << c.unSysID;
		pPacket->Release();
	}
}

// An edit shows in the getters at once and in the bytes only when someone asks for them.
TEST_F( ProtoBufNetPacketTest, EditsReachTheBytesOnlyWhenTheyAreAskedFor )
{
	// Each way of asking gets its own packet, because the first one to run clears the dirty flag
	// and would hide whether the others rebuild.
	const std::function< void( CProtoBufNetPacket * ) > rgAsk[] = {
		[]( CProtoBufNetPacket *p ) { p->PubData(); },
		[]( CProtoBufNetPacket *p ) { p->CubData(); },
		[]( CProtoBufNetPacket *p ) { p->GetCNetPacket(); },
	};
	for ( const auto &fnAsk : rgAsk )
	{
		CMsgProtoBufHeader hdr;
		hdr.set_jobid_target( 1 );
		const std::string strOriginal = ProtoBufMessageBytes( 146, hdr, "body" );
		CReceivedNetPacket received( strOriginal );
		CProtoBufNetPacket *pPacket = Make( received );
		pPacket->SetTargetJobID( JobID_t( 2 ) );
		EXPECT_EQ( pPacket->GetTargetJobID().ToUint64(), 2u );
		EXPECT_TRUE( pPacket->BHeaderDirty() );
		EXPECT_EQ( pPacket->GetTimeoutMS(), -1 ) << "getters never rebuild";
		// The edit is already visible in the getter, yet the underlying packet still holds the
		// bytes it came with.
		EXPECT_EQ( BytesOf( received.Get() ), strOriginal );
		fnAsk( pPacket );
		EXPECT_FALSE( pPacket->BHeaderDirty() );
		// The expected bytes come from the same header with the same edit, so comparing whole
		// packets also shows that the body came through the rebuild unchanged.
		hdr.set_jobid_target( 2 );
		EXPECT_EQ( BytesOf( received.Get() ), ProtoBufMessageBytes( 146, hdr, "body" ) );
		pPacket->Release();
	}
}

TEST_F( ProtoBufNetPacketTest, TraceTagAndZorvikDSEditsAndWhatTheyLeaveDirty )
{
	CMsgProtoBufHeader hdr;
	hdr.set_trace_tag( 5 );
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr ) );
	CProtoBufNetPacket *pPacket = Make( received );

	// The field is absent and reads as false, so setting false changes nothing.
	pPacket->SetIsZorvikDS( false );
	EXPECT_FALSE( pPacket->BHeaderDirty() ) << "the same value leaves the packet clean";
	// A trace tag of 0 removes the field instead of storing a zero, which has_trace_tag shows
	// below.
	pPacket->SetTraceTag( 0 );
	EXPECT_TRUE( pPacket->BHeaderDirty() );
	EXPECT_FALSE( pPacket->GetProtoBufHdr()->has_trace_tag() );
	EXPECT_EQ( pPacket->GetTraceTag(), 0u );

	// Asking for the bytes clears the dirty flag, so the next expectation sees only the effect of
	// the edit that follows. The same step is repeated before the second SetIsZorvikDS( true ).
	pPacket->PubData();
	pPacket->SetIsZorvikDS( true );
	EXPECT_TRUE( pPacket->BHeaderDirty() );
	EXPECT_TRUE( pPacket->GetProtoBufHdr()->has_is_zorvikds() );
	pPacket->PubData();
	pPacket->SetIsZorvikDS( true );
	EXPECT_FALSE( pPacket->BHeaderDirty() );
	// Going back to false removes the field, so the header returns to its empty form.
	pPacket->SetIsZorvikDS( false );
	EXPECT_TRUE( pPacket->BHeaderDirty() );
	EXPECT_FALSE( pPacket->GetProtoBufHdr()->has_is_zorvikds() );
	// With an empty header and no body, only the fixed start of the packet is left, whose first 4
	// bytes are the flagged EMsg.
	EXPECT_EQ( pPacket->CubData(), 8u ) << "nothing left in the header";
	pPacket->Release();
}

TEST_F( ProtoBufNetPacketTest, HeaderResetsKeepTheirFields )
{
	// The numbers all differ, so a value copied into the wrong field shows up in the comparison.
	// The trace tag, the timeout and the forward list appear in none of the expected headers
	// below, so every reset has to drop them.
	CMsgProtoBufHeader full;
	full.set_kestrelid( 1 );
	full.set_jobid_source( 2 );
	full.set_jobid_target( 3 );
	full.set_target_job_name( "job" );
	full.set_client_sessionid( 4 );
	full.set_realm( 5 );
	full.set_trace_tag( 6 );
	full.set_timeout_ms( 7 );
	full.set_ip( 8 );
	full.set_wg_token( "token" );
	full.set_debug_source_string_index( 9 );
	full.set_admin_request_spoofing_kestrelid( 10 );
	full.add_forward_to_sysid( 11 );

	// The fields that survive all three resets. The expected headers below are this one plus what
	// each reset keeps in addition.
	CMsgProtoBufHeader core;
	core.set_kestrelid( 1 );
	core.set_jobid_source( 2 );
	core.set_jobid_target( 3 );
	core.set_target_job_name( "job" );

	CMsgProtoBufHeader keepSession = core;
	keepSession.set_client_sessionid( 4 );
	CMsgProtoBufHeader keepSessionAndRealm = keepSession;
	keepSessionAndRealm.set_debug_source_string_index( 9 );
	keepSessionAndRealm.set_realm( 5 );
	// Starts again from core and not from keepSession, so this reset must drop the client session
	// id.
	CMsgProtoBufHeader keepOrigin = core;
	keepOrigin.set_admin_request_spoofing_kestrelid( 10 );
	keepOrigin.set_debug_source_string_index( 9 );
	keepOrigin.set_realm( 5 );
	keepOrigin.set_wg_token( "token" );
	keepOrigin.set_ip( 8 );

	const struct
	{
		const char *pchName;
		void ( IMsgNetPacket::*pfnReset )();
		// A reference to one of the local headers above, which outlive the table.
		const CMsgProtoBufHeader &expected;
	} rgCases[] = {
		{ "session", &IMsgNetPacket::ResetHeaderKeepSession, keepSession },
		{ "session and realm", &IMsgNetPacket::ResetHeaderKeepSessionAndRealm, keepSessionAndRealm },
		{ "origin", &IMsgNetPacket::ResetHeaderKeepOrigin, keepOrigin },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchName );
		CReceivedNetPacket received( ProtoBufMessageBytes( 146, full, "body" ) );
		CProtoBufNetPacket *pPacket = Make( received );
		( pPacket->*c.pfnReset )();
		EXPECT_TRUE( pPacket->BHeaderDirty() );
		EXPECT_EQ( pPacket->GetProtoBufHdr()->DebugString(), c.expected.DebugString() );
		// Reads through the protobuf packet, since the bytes must be rebuilt here. PubData and
		// CubData may be evaluated in either order: whichever runs first rebuilds, and the other
		// finds the packet clean.
		EXPECT_EQ( std::string( reinterpret_cast< const char * >( pPacket->PubData() ), pPacket->CubData() ),
			ProtoBufMessageBytes( 146, c.expected, "body" ) );
		pPacket->Release();
	}
}

TEST_F( ProtoBufNetPacketTest, AddressChoice )
{
	CMsgProtoBufHeader hdr;
	// An IPv6 address needs 16 bytes and this one has 4, so GetHdrIP must assert and fall back to
	// the IPv4 address 0.
	hdr.set_ip_v6( std::string( "\x20\x01\x0d\xb8", 4 ) );
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr ) );
	CProtoBufNetPacket *pPacket = Make( received );
	{
		CAssertCapture asserts;
		const CIPAddress adr = pPacket->GetHdrIP();
		EXPECT_EQ( asserts.CountOf( "m_pHeader->ip_v6().length() == 16" ), 1 ) << asserts.All();
		EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
		EXPECT_EQ( adr.m_unIPv4, 0u );
	}

	CIPAddress adrV6;
	ASSERT_TRUE( adrV6.BSetFromString( "2001:db8::1", nullptr ) );
	pPacket->SetHdrIP( adrV6 );
	EXPECT_TRUE( pPacket->GetHdrIP() == adrV6 );
	CIPAddress adrV4;
	adrV4.m_unIPv4 = 0x0A000002;
	pPacket->SetHdrIP( adrV4 );
	// Both address fields belong to the oneof ip_addr, so storing the IPv4 address also drops the
	// IPv6 address set just before.
	EXPECT_EQ( pPacket->GetProtoBufHdr()->ip_addr_case(), CMsgProtoBufHeader::kIp );
	EXPECT_EQ( pPacket->GetHdrIP().m_unIPv4, 0x0A000002u );
	pPacket->Release();
}

TEST_F( ProtoBufNetPacketTest, RebuildKeepsTheBufferForTheSameSizeAndMovesTheBodyOtherwise )
{
	CMsgProtoBufHeader hdr;
	hdr.set_jobid_target( 1 );
	std::string strBody;
	// The 300 bytes run through all 256 byte values and then 0 to 43 again, so a body that is
	// shifted, cut short or treated as text does not compare equal.
	for ( int i = 0; i < 300; ++i )
		strBody += static_cast< char >( i );
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr, strBody ), true );
	CProtoBufNetPacket *pPacket = Make( received );
	const uint8_t *pubBefore = received.Get()->PubData();

	// As a varint this value would grow from 1 byte to 10 and change the header size, but a
	// fixed64 takes 8 bytes for any value.
	pPacket->SetTargetJobID( JobID_t( 0xFFFFFFFF00000000ull ) ); // a fixed64: the same size
	EXPECT_EQ( pPacket->PubData(), pubBefore );
	hdr.set_jobid_target( 0xFFFFFFFF00000000ull );
	EXPECT_EQ( BytesOf( received.Get() ), ProtoBufMessageBytes( 146, hdr, strBody ) );

	CMsgGCRoutingProtoBufHeader routing;
	routing.set_dst_gcid_queue( 123456789 );
	// Adding the routing submessage makes the header longer, so the body has to start at a later
	// offset and the old buffer no longer fits.
	pPacket->SetGCRouting( routing );
	const uint8_t *pubAfter = pPacket->PubData();
	// The old pointer is only compared here and must not be read, since the rebuild has replaced
	// the buffer.
	EXPECT_NE( pubAfter, pubBefore );
	*hdr.mutable_routing_gc() = routing;
	EXPECT_EQ( BytesOf( received.Get() ), ProtoBufMessageBytes( 146, hdr, strBody ) );
	EXPECT_TRUE( received.Get()->BOwnsData() );
	pPacket->Release();
}
