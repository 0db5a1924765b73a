// Protobuf messages: initialisation from packets, body bytes and parsing, serialization (including a
// buffer that is too short), replies and the header accessors.
#include "common/msgprotobuf/protobufmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/msgprotobuf/msgnetpacketfactory.h"
#include "common/msgprotobuf/protobufarena.h"
#include "common/msgprotobuf/protobufnetpacket.h"
#include "common/netpacket_legacy_struct/testsupport/testpackets.h"
#include "msgprotobuf_test.pb.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlstring.h"

namespace
{
// Feeds messages with packets built from literal bytes, then checks the bytes they write, their
// header fields and the reports raised on the way. A received case wraps its bytes in a
// CReceivedNetPacket, turns that into a packet, initialises a message from it and releases the
// test's own reference. Expected output is built separately from a header object that mirrors the
// edits made to the message. CAssertCapture matches report texts literally, so rewording one of
// those asserts breaks the case that counts it. The messages are locals of the test bodies, so
// they are gone before the fixture resets the arenas.
class ProtoBufMsgTest : public ::testing::Test
{
protected:
	void TearDown() override { ResetProtobufArenasForTesting(); }
};

// The count and the string size are compared because a refused write returns 0 after the string
// has already been resized. EXPECT is used since gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::string Serialized( CProtoBufMsgBase &msg )
{
	std::string str;
	const uint32_t cubWritten = msg.BSerializeToString( &str );
	EXPECT_EQ( cubWritten, str.size() );
	return str;
}

// A null body pointer becomes an empty string, so callers cannot tell "no body" from "zero bytes
// of body" here; cases that care check PubBody directly.
std::string BodyOf( CProtoBufMsgBase &msg )
{
	return msg.PubBody() ? std::string( reinterpret_cast< const char * >( msg.PubBody() ), msg.CubBody() ) : std::string();
}
} // namespace

TEST_F( ProtoBufMsgTest, EmptyPacketIsAValidMessageWithAnEmptyBody )
{
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, std::string() ) );
	IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), false );
	CProtoBufMsg< void > msg( pPacket );
	// The message took its own reference during initialisation, so the test can drop its reference
	// at once and still read the header and body.
	pPacket->Release();
	EXPECT_TRUE( msg.BIsValid() );
	EXPECT_EQ( msg.GetEMsg(), 146 );
	EXPECT_EQ( msg.CubBody(), 0u );
	// An empty body still has a non-null pointer. With a header length of 0 it points just past
	// the 8-byte prefix, which is also the end of the packet.
	EXPECT_EQ( msg.PubBody(), received.Get()->PubData() + 8 );
	// The field was not sent, so this is its default: all bits set, not 0, stands for no job.
	EXPECT_EQ( msg.ConstHdr().jobid_source(), ~0ull );
	EXPECT_EQ( msg.GetHConnection(), 9u );
}

TEST_F( ProtoBufMsgTest, HeaderLengthPastThePacketMakesItInvalid )
{
	// The factory would refuse this message; the packet class takes it and marks its header.
	CReceivedNetPacket received( LittleEndian32( 146 | k_EMsgProtoBufFlag ) + LittleEndian32( 30 ) + "short" );
	IMsgNetPacket *pPacket = RefCountPvWrapper< CProtoBufNetPacket >::Create( __FILE__, __LINE__, received.Get() );
	EXPECT_TRUE( pPacket->BHasInvalidHeader() );
	CProtoBufMsg< CMsgTestOptionalBody > msg( pPacket );
	pPacket->Release();
	EXPECT_FALSE( msg.BIsValid() );
	EXPECT_EQ( msg.PubBody(), nullptr );
	EXPECT_EQ( msg.CubBody(), 0u );
}

TEST_F( ProtoBufMsgTest, StructPacketGivesAnInvalidMessageWithAFreshHeader )
{
	CReceivedNetPacket received( StructMessageBytes( 1303, 1, 2 ) );
	IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), false );
	CAssertCapture asserts;
	CProtoBufMsg< void > msg( pPacket );
	pPacket->Release();
	EXPECT_EQ( asserts.CountOf( "pNetPacket->GetEMsgFormatType() == k_EMsgFormatTypeProtocolBuffer" ), 1 ) << asserts.All();
	EXPECT_FALSE( msg.BIsValid() );
	// Nothing is taken from the refused packet: the id stays 0 rather than 1303, and a header size
	// of 0 shows that no field is set. The target job then reads as its all-ones default.
	EXPECT_EQ( msg.GetEMsg(), 0 );
	EXPECT_EQ( msg.ConstHdr().ByteSizeLong(), 0u );
	EXPECT_EQ( msg.ConstHdr().jobid_target(), ~0ull );
}

TEST_F( ProtoBufMsgTest, BodyParsing )
{
	CMsgTestRequiredBody complete;
	complete.set_value( 7 );
	complete.set_text( "seven" );
	CMsgTestRequiredBody missing;
	missing.set_text( "no value" );
	CMsgProtoBufHeader hdr;
	hdr.set_jobid_source( 3 );
	struct Case_t
	{
		const char *pchName;
		std::string strBody;
		bool bValid;
	};
	// The partial serializer is needed for the second case, because its body deliberately lacks a
	// required field. In the third, both bytes have the varint continuation bit set, so the input
	// ends before the first field tag does.
	const Case_t rgCases[] = {
		{ "complete", complete.SerializePartialAsString(), true },
		{ "required field missing", missing.SerializePartialAsString(), false },
		{ "not protobuf", std::string( "\xFF\xFF", 2 ), false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pchName );
		CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr, c.strBody ) );
		IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), false );
		CAssertCapture asserts;
		CProtoBufMsg< CMsgTestRequiredBody > msg( pPacket );
		pPacket->Release();
		EXPECT_EQ( msg.BIsValid(), c.bValid );
		EXPECT_EQ( asserts.CountOf( "Failed parsing ProtoBuf body CMsgTestRequiredBody out of message: k_EMsgServiceMethod(146)" ), c.bValid ? 0 : 1 )
			<< asserts.All();
		if ( c.bValid )
		{
			EXPECT_EQ( msg.Body().value(), 7u );
			EXPECT_EQ( msg.Body().text(), "seven" );
			EXPECT_EQ( BodyOf( msg ), c.strBody );
		}
	}

	// No body bytes at all is an empty body.
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr ) );
	// The test keeps its reference to this packet until the end of the case, because the message
	// moves on to another packet and then comes back to this one.
	IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), false );
	CProtoBufMsg< CMsgTestOptionalBody > msg( pPacket );
	EXPECT_TRUE( msg.BIsValid() );
	EXPECT_FALSE( msg.Body().has_value() );
	EXPECT_EQ( msg.GetBodyPrototype(), &CMsgTestOptionalBody::default_instance() );

	// Re-initialised, the message keeps its body object and clears it.
	CMsgTestOptionalBody body;
	body.set_value( 4 );
	CReceivedNetPacket second( ProtoBufMessageBytes( 147, hdr, body.SerializeAsString() ) );
	IMsgNetPacket *pSecond = CreateIMsgNetPacket( second.Get(), false );
	EXPECT_TRUE( msg.InitFromPacket( pSecond ) );
	EXPECT_EQ( msg.GetEMsg(), 147 );
	EXPECT_EQ( msg.Body().value(), 4u );
	// The body held 4 from the second packet, so an unset value here shows that the old content
	// was cleared and not merely left unparsed.
	EXPECT_TRUE( msg.InitHeaderFromPacket( pPacket ) );
	EXPECT_FALSE( msg.Body().has_value() ) << "the header alone leaves the body empty";
	pPacket->Release();
	pSecond->Release();
}

TEST_F( ProtoBufMsgTest, ZeroTimeoutIsReportedOncePerProcess )
{
	CAssertCapture asserts;
	// Two separate messages are sized, so a count of 1 shows that the limit is not kept per
	// message. Since it holds for the whole process, a test that sizes a message with a timeout of
	// 0 before this one would use up the single report and make the count 0.
	for ( int i = 0; i < 2; ++i )
	{
		CProtoBufMsg< void > msg( k_EMsgClientHello );
		msg.Hdr().set_timeout_ms( 0 );
		msg.CubSerialized();
	}
	// The backslash keeps the two question marks and the quote after them from being read as a
	// trigraph.
	EXPECT_EQ( asserts.CountOf( "Sending msg of type '?\?' with timeout=0.  Receiver won't have any time to service it!" ), 1 ) << asserts.All();
}

// A received message goes out again as it came, whatever the header edits since.
TEST_F( ProtoBufMsgTest, RawBodyMessageSerializesThePacketBodyUnchanged )
{
	CMsgProtoBufHeader hdr;
	hdr.set_jobid_source( 3 );
	hdr.set_target_job_name( "Job.Name#1" );
	const std::string strBody = "raw body bytes \x01\x02";
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr, strBody ) );
	IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), false );
	CProtoBufMsg< void > msg( pPacket );
	EXPECT_EQ( Serialized( msg ), received.Bytes() );

	pPacket->SetTargetJobID( JobID_t( 0x1234 ) ); // the message borrows the packet's header
	msg.Hdr().set_realm( 3 );
	// The local header repeats both edits, the one made through the packet and the one made
	// through the message, so that it yields the expected bytes.
	hdr.set_jobid_target( 0x1234 );
	hdr.set_realm( 3 );
	EXPECT_EQ( Serialized( msg ), ProtoBufMessageBytes( 146, hdr, strBody ) );
	EXPECT_EQ( BodyOf( msg ), strBody );

	msg.SetReplacementBody( "other", 5 );
	EXPECT_EQ( BodyOf( msg ), "other" );
	EXPECT_EQ( Serialized( msg ), ProtoBufMessageBytes( 146, hdr, "other" ) );
	CMsgTestOptionalBody body;
	body.set_value( 9 );
	msg.SetReplacementBody( &body );
	EXPECT_EQ( Serialized( msg ), ProtoBufMessageBytes( 146, hdr, body.SerializeAsString() ) );
	// Removing the replacement does not bring the packet's body back; what remains is the prefix
	// and the header alone.
	msg.SetReplacementBody( nullptr, 0 );
	EXPECT_EQ( Serialized( msg ), ProtoBufMessageBytes( 146, hdr ) );

	// The packet still carries its body bytes, yet the message reports none. The realm and target
	// job edits survive the new initialisation because they were made in the packet's own header.
	EXPECT_TRUE( msg.InitHeaderFromPacket( pPacket ) );
	EXPECT_EQ( msg.CubBody(), 0u );
	EXPECT_EQ( Serialized( msg ), ProtoBufMessageBytes( 146, hdr ) );
	pPacket->Release();
}

// A buffer one byte short of the message is reported and left untouched, guard bytes included.
TEST_F( ProtoBufMsgTest, ShortBufferGetsNothingWritten )
{
	CMsgProtoBufHeader hdr;
	hdr.set_jobid_source( 3 );
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr, "packet body" ) );
	IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), false );

	CProtoBufMsg< CMsgTestOptionalBody > typed( k_EMsgClientHello );
	typed.Body().set_value( 300 );
	CProtoBufMsg< void > fromPacket( pPacket );
	CProtoBufMsg< void > replaced( k_EMsgClientHello );
	replaced.SetReplacementBody( "replacement", 11 );
	struct Case_t
	{
		const char *pchName;
		CProtoBufMsgBase *pMsg;
		const char *pchAssert;
	};
	// One message for each way a body is stored, since each has its own size check with its own
	// report text.
	const Case_t rgCases[] = {
		{ "body object", &typed, "pEnd <= pubMsgBytes + cubBuffer" },
		{ "packet body", &fromPacket, "cubBuffer >= cbWritten + ( m_pNetPacket->CubData() - cubSkip )" },
		{ "replacement body", &replaced, "cubBuffer >= cbWritten + m_ReplacementBody.Count()" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pchName );
		// This call also caches the sizes that both writes below rely on, so it has to come before
		// them and the message must not change in between.
		const uint32_t cubMsg = c.pMsg->CubSerialized();
		// There are 8 guard bytes on each side of the message area, which starts at offset 8. A
		// write outside it would change a 0xCC byte.
		std::vector< uint8_t > vecBuffer( cubMsg + 16, 0xCC );
		CAssertCapture asserts;
		EXPECT_EQ( c.pMsg->SerializeWriteBytes( vecBuffer.data() + 8, cubMsg - 1 ), 0u );
		EXPECT_EQ( asserts.CountOf( c.pchAssert ), 1 ) << asserts.All();
		EXPECT_EQ( vecBuffer, std::vector< uint8_t >( cubMsg + 16, 0xCC ) );

		EXPECT_EQ( c.pMsg->SerializeWriteBytes( vecBuffer.data() + 8, cubMsg ), cubMsg );
		EXPECT_EQ( vecBuffer[ 7 ], 0xCC );
		EXPECT_EQ( vecBuffer[ 8 + cubMsg ], 0xCC );
		// Still the one report from the short write: a buffer of exactly the message's size is
		// accepted silently.
		EXPECT_EQ( asserts.Count(), 1 );
	}
	pPacket->Release();
}

TEST_F( ProtoBufMsgTest, ReplyRules )
{
	CProtoBufMsgBase request( k_EMsgServiceMethod, 0 );
	request.Hdr().set_jobid_source( 77 );
	// Session and account are set to 0 explicitly, so the request has both fields. The reply must
	// still leave them out, which means that zero is treated as absent and not copied.
	request.Hdr().set_client_sessionid( 0 );
	request.Hdr().set_kestrelid( 0 );
	CProtoBufMsg< void > reply( k_EMsgServiceMethodResponse, request );
	EXPECT_EQ( reply.GetEMsg(), k_EMsgServiceMethodResponse );
	EXPECT_EQ( reply.ConstHdr().jobid_target(), 77u );
	EXPECT_FALSE( reply.ConstHdr().has_client_sessionid() );
	EXPECT_FALSE( reply.ConstHdr().has_kestrelid() );
	EXPECT_FALSE( reply.ConstHdr().has_messageid() );
	EXPECT_FALSE( reply.ConstHdr().has_seq_num() );

	// From a received request: its connection, session, account and message id go along; the target
	// is set even when the request came from no job.
	CMsgProtoBufHeader hdr;
	hdr.set_client_sessionid( 5 );
	hdr.set_kestrelid( 6 );
	hdr.set_messageid( 7 );
	hdr.set_seq_num( 8 );
	CReceivedNetPacket received( ProtoBufMessageBytes( 146, hdr ), false, 31 );
	IMsgNetPacket *pPacket = CreateIMsgNetPacket( received.Get(), false );
	CProtoBufMsg< void > receivedRequest( pPacket );
	// The header that the reply reads below belongs to the packet, which stays alive through the
	// reference held by receivedRequest.
	pPacket->Release();
	CProtoBufMsgBase reply2( k_EMsgServiceMethodResponse, receivedRequest );
	EXPECT_EQ( reply2.GetHConnection(), 31u );
	// Presence is checked apart from the value, because an unset target would read as the same
	// all-ones number.
	EXPECT_TRUE( reply2.ConstHdr().has_jobid_target() );
	EXPECT_EQ( reply2.ConstHdr().jobid_target(), ~0ull );
	EXPECT_EQ( reply2.ConstHdr().client_sessionid(), 5 );
	EXPECT_EQ( reply2.ConstHdr().kestrelid(), 6u );
	EXPECT_EQ( reply2.ConstHdr().messageid(), 7u );
	EXPECT_EQ( reply2.ConstHdr().seq_num(), 8 );
}

TEST_F( ProtoBufMsgTest, AddressAccessors )
{
	CProtoBufMsg< void > msg( k_EMsgClientHello );
	CIPAddress adrV6;
	ASSERT_TRUE( adrV6.BSetFromString( "2001:db8::5", nullptr ) );
	msg.SetHdrIP( adrV6 );
	{
		CAssertCapture asserts;
		EXPECT_EQ( msg.GetHdrIPv4(), 0u );
		EXPECT_EQ( asserts.CountOf( "CIPAndPort::GetIPv4 called on IPv6 address" ), 1 ) << asserts.All();
	}
	CIPAddress adr;
	msg.GetHdrIP( &adr );
	EXPECT_TRUE( adr == adrV6 );

	// Four bytes is not a valid IPv6 length. Both accessors report it, hence the count of 2, and
	// fall back to IPv4 address 0. The output still held the IPv6 address from above, so the type
	// check also proves that it is overwritten.
	msg.Hdr().set_ip_v6( "1234" );
	{
		CAssertCapture asserts;
		EXPECT_EQ( msg.GetHdrIPv4(), 0u );
		msg.GetHdrIP( &adr );
		EXPECT_EQ( adr.GetType(), k_EIPTypeV4 );
		EXPECT_EQ( adr.m_unIPv4, 0u );
		EXPECT_EQ( asserts.CountOf( "ConstHdr().ip_v6().length() == 16" ), 2 ) << asserts.All();
	}
	CIPAddress adrV4;
	adrV4.m_unIPv4 = 0x0A000003;
	// Setting an IPv4 address must also displace the malformed IPv6 bytes, or the read below would
	// not return 10.0.0.3.
	msg.SetHdrIP( adrV4 );
	EXPECT_EQ( msg.GetHdrIPv4(), 0x0A000003u );
}

TEST_F( ProtoBufMsgTest, ClientInfoSysIDsAndTheClientStructHeader )
{
	CProtoBufMsg< void > source( k_EMsgClientHello );
	source.Hdr().set_kestrelid( 11 );
	source.Hdr().set_auth_account_flags( 12 );
	source.Hdr().set_is_from_external_source( true );
	source.Hdr().set_ip( 0x0A000004 );
	source.Hdr().set_realm( 1 );
	source.Hdr().set_admin_spoofing_user( false );
	source.Hdr().set_token_id( 13 );
	source.Hdr().add_forward_to_sysid( 1 );
	source.Hdr().add_forward_to_sysid( 1u << 24 );
	CProtoBufMsg< void > copy( k_EMsgClientHello );
	copy.CopyClientInfoFrom( source );
	EXPECT_EQ( copy.ConstHdr().kestrelid(), 11u );
	EXPECT_EQ( copy.ConstHdr().auth_account_flags(), 12u );
	EXPECT_TRUE( copy.ConstHdr().is_from_external_source() );
	EXPECT_EQ( copy.ConstHdr().ip(), 0x0A000004u );
	EXPECT_EQ( copy.ConstHdr().realm(), 1u );
	// The source set this flag to false, and the copy has no such field at all: a false value is
	// not carried over.
	EXPECT_FALSE( copy.ConstHdr().has_admin_spoofing_user() );
	EXPECT_FALSE( copy.ConstHdr().has_token_source() );
	EXPECT_EQ( copy.ConstHdr().token_id(), 13u );

	// The stored number is rearranged, not returned as it is: bit 0 comes back as bit 16 (1 gives
	// 65536) and bit 24 as bit 0 (1 << 24 gives 1).
	EXPECT_EQ( source.GetForwardToSysID( 0 ), 65536u );
	EXPECT_EQ( source.GetForwardToSysID( 1 ), 1u );
	// Indexes on either side of the two entries give the default instead of failing. The copy
	// gives it even for index 0, since copying client info leaves the forwarding list behind.
	EXPECT_EQ( source.GetForwardToSysID( -1 ), k_KestrelSysIDDefault );
	EXPECT_EQ( source.GetForwardToSysID( 2 ), k_KestrelSysIDDefault );
	EXPECT_EQ( copy.GetForwardToSysID( 0 ), k_KestrelSysIDDefault );

	source.Hdr().set_jobid_source( 21 );
	source.Hdr().set_jobid_target( 22 );
	source.Hdr().set_client_sessionid( -2 );
	ClientStructMsgHdr_t hdr;
	// The fill makes untouched bytes recognisable. Bytes 4 to 6 are expected to keep it, which is
	// why they are put back to 0x5A in the expected header below.
	memset( &hdr, 0x5A, sizeof( hdr ) );
	source.WriteToClientStructHdr( &hdr );
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( hdr.m_rgubBytes ), sizeof( hdr ) ),
		ClientStructMessageBytes( k_EMsgClientHello, 22, 21, 11, -2, 0x5A ).replace( 4, 3, "\x5A\x5A\x5A" ) );
	// This message starts without any header, so the initialisation has to create one before the
	// accessors can be used.
	CProtoBufMsgBase back;
	back.InitFromClientStructHdr( 17, hdr );
	EXPECT_EQ( back.GetEMsg(), k_EMsgClientHello );
	EXPECT_EQ( back.GetHConnection(), 17u );
	EXPECT_EQ( back.ConstHdr().jobid_source(), 21u );
	EXPECT_EQ( back.ConstHdr().jobid_target(), 22u );
	EXPECT_EQ( back.ConstHdr().kestrelid(), 11u );
	EXPECT_EQ( back.ConstHdr().client_sessionid(), -2 );
}

TEST_F( ProtoBufMsgTest, DescriptionAndLogWatchContext )
{
	CProtoBufMsg< void > msg( k_EMsgClientHello );
	EXPECT_STREQ( DescribeProtoBufMsg( msg ).Get(), "k_EMsgClientHello (emsg=9805)" );
	EXPECT_STREQ( PchMsgNameFromProtoBufMsg( msg ), "k_EMsgClientHello" );
	const CKestrelID id( 22202, 1, EUniverse( 1 ), k_EAccountTypeIndividual );
	msg.Hdr().set_kestrelid( id.ConvertToUint64() );
	msg.Hdr().set_ip( 0x7F000001 );
	msg.Hdr().set_routing_appid( 440 );
	// The account, address and app parts appear here because their fields are now set; the first
	// description above had none of them.
	EXPECT_EQ( std::string( DescribeProtoBufMsg( msg ).Get() ),
		"k_EMsgClientHello (emsg=9805) kestrelid=[U:1:22202] (" + std::to_string( id.ConvertToUint64() ) + ") ip=127.0.0.1 appid=440" );
	const CLogWatchContext context = BuildLogWatchContextForMsg( msg );
	EXPECT_EQ( context.m_ulKestrelID, id.ConvertToUint64() );
	EXPECT_EQ( context.m_adr.m_unIPv4, 0x7F000001u );
	EXPECT_EQ( context.m_ulTransactionID, 0u );

	// An id the registry does not know. The description then drops the name and the parentheses
	// and prints only the decimal number, while the name lookup answers "Unknown".
	CProtoBufMsg< void > unknown( static_cast< EMsg >( 0x7FFFFFF0 ) );
	EXPECT_STREQ( DescribeProtoBufMsg( unknown ).Get(), "emsg=2147483632" );
	EXPECT_STREQ( PchMsgNameFromProtoBufMsg( unknown ), "Unknown" );
	EXPECT_EQ( BuildLogWatchContextForMsg( unknown ).m_adr.m_unIPv4, 0u );
}
