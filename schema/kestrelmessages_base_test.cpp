/*
 * Pins down the wire format and defaults of the generated header and address messages, byte by
 * byte. Messages are built through their setters and compared with hand-written bytes, then
 * hand-written bytes are parsed and written back to show what survives. The last test looks up the
 * schema's custom options in the generated descriptor pool. Expected strings come from Bytes and
 * Repeat; each tag in them is the field number times 8 plus the wire type, as a varint.
 */
#include "schema/kestrelmessages_base.pb.h"

#include <cstdint>
#include <functional>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace
{

// The default of the header's job and message ids, so an id that was never set reads as all ones
// and not as 0.
constexpr uint64_t k_ulAllBits = ~0ull;

// Takes ints so that values above 0x7F need no cast at the call. Zero bytes are kept, since the
// string is built by length and not from a C string.
std::string Bytes( std::initializer_list< int > bytes )
{
	std::string s;
	for ( int b : bytes )
		s.push_back( ( char )b );
	return s;
}

std::string Repeat( int b, int n )
{
	return std::string( ( size_t )n, ( char )b );
}

// 16 address bytes that are not all alike, so a byte-order slip shows.
const std::string k_sV6 = Bytes( { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01 } );

TEST( KestrelMessagesBase, NewHeaderIsEmptyAndReadsItsDefaults )
{
	CMsgProtoBufHeader hdr;
	EXPECT_EQ( 0u, hdr.ByteSizeLong() );
	EXPECT_EQ( "", hdr.SerializeAsString() );

	EXPECT_FALSE( hdr.has_jobid_source() );
	EXPECT_EQ( k_ulAllBits, hdr.jobid_source() );
	EXPECT_EQ( k_ulAllBits, hdr.jobid_target() );
	EXPECT_EQ( k_ulAllBits, hdr.messageid() );
	EXPECT_EQ( 2, hdr.eresult() );
	EXPECT_EQ( 1, hdr.transport_error() );
	EXPECT_EQ( -1, hdr.timeout_ms() );
	EXPECT_EQ( 0u, hdr.launcher_type() );
	EXPECT_EQ( 0u, hdr.realm() );
	EXPECT_EQ( CMsgProtoBufHeader_ESessionDisposition_k_ESessionDispositionNormal, hdr.session_disposition() );
	EXPECT_EQ( CMsgProtoBufHeader::IP_ADDR_NOT_SET, hdr.ip_addr_case() );
	// An absent routing sub-header reads as its class's default instance.
	EXPECT_FALSE( hdr.has_routing_gc() );
	// Compares addresses, not contents: reading an absent sub-header must hand out the shared
	// default instance and create nothing.
	EXPECT_EQ( &CMsgGCRoutingProtoBufHeader::default_instance(), &hdr.routing_gc() );
	EXPECT_EQ( 0u, hdr.routing_gc().dst_gcid_queue() );
	EXPECT_TRUE( hdr.IsInitialized() );
}

TEST( KestrelMessagesBase, SerializedBytes )
{
	struct Case
	{
		const char *pszName;
		// Run inside the loop's SCOPED_TRACE, so an expectation that fails within a builder is
		// reported with the case name.
		std::function< std::string() > build;
		std::string expected;
	};
	const Case cases[] = {
		{ "jobid_target 5",
			[] {
				CMsgProtoBufHeader hdr;
				// Tag 0x59 is 11 * 8 + 1: field 11, fixed 64 bits. The value follows low byte
				// first, hence 05 and seven zeros.
				hdr.set_jobid_target( 5 );
				return hdr.SerializeAsString();
			},
			Bytes( { 0x59, 0x05 } ) + Repeat( 0, 7 ) },
		{ "values equal to the defaults are still written",
			[] {
				CMsgProtoBufHeader hdr;
				hdr.set_eresult( 1 );
				// Set after eresult but expected before it: the output goes by field number, 10
				// (tag 0x51) before 13 (tag 0x68), not by the order of the calls.
				hdr.set_jobid_source( k_ulAllBits );
				return hdr.SerializeAsString();
			},
			Bytes( { 0x51 } ) + Repeat( 0xFF, 8 ) + Bytes( { 0x68, 0x01 } ) },
		{ "timeout_ms -1 takes ten bytes",
			[] {
				CMsgProtoBufHeader hdr;
				// A negative int32 is sign-extended to 64 bits before varint encoding. 64 bits in
				// groups of seven make nine bytes of 0xFF and a last 0x01.
				hdr.set_timeout_ms( -1 );
				return hdr.SerializeAsString();
			},
			Bytes( { 0x88, 0x02 } ) + Repeat( 0xFF, 9 ) + Bytes( { 0x01 } ) },
		{ "routing sub-header",
			[] {
				CMsgProtoBufHeader hdr;
				// The mutable accessor creates the sub-header. Bytes AA 02 are 298 = 37 * 8 + 2, a
				// length-delimited field 37; then come length 2 and the inner field 1 with value
				// 1.
				hdr.mutable_routing_gc()->set_dst_gcid_queue( 1 );
				return hdr.SerializeAsString();
			},
			Bytes( { 0xAA, 0x02, 0x02, 0x08, 0x01 } ) },
		{ "v4 address, first octet most significant",
			[] {
				CMsgIPAddress addr;
				addr.set_v4( 0x0A000001 );
				return addr.SerializeAsString();
			},
			Bytes( { 0x0D, 0x01, 0x00, 0x00, 0x0A } ) },
		{ "v6 address",
			[] {
				CMsgIPAddress addr;
				addr.set_v6( k_sV6 );
				return addr.SerializeAsString();
			},
			Bytes( { 0x12, 0x10 } ) + k_sV6 },
		{ "ip then ip_v6 keeps only ip_v6",
			[] {
				CMsgProtoBufHeader hdr;
				hdr.set_ip( 0x7F000001 );
				// Both fields belong to the ip_addr oneof, so setting the second clears the first
				// and nothing of ip reaches the output.
				hdr.set_ip_v6( k_sV6 );
				EXPECT_FALSE( hdr.has_ip() );
				EXPECT_EQ( CMsgProtoBufHeader::kIpV6, hdr.ip_addr_case() );
				return hdr.SerializeAsString();
			},
			Bytes( { 0xEA, 0x01, 0x10 } ) + k_sV6 },
		{ "repeated fields go unpacked",
			[] {
				CMsgProtoBufHeader hdr;
				hdr.add_forward_to_sysid( 1 );
				// Each element carries its own tag, D8 01 (field 27, varint), so two elements take
				// six bytes.
				hdr.add_forward_to_sysid( 2 );
				return hdr.SerializeAsString();
			},
			Bytes( { 0xD8, 0x01, 0x01, 0xD8, 0x01, 0x02 } ) },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( c.expected, c.build() );
	}
}

TEST( KestrelMessagesBase, ParsingKeepsWhatTheSchemaDoesNotDeclare )
{
	const std::string jobidTarget5 = Bytes( { 0x59, 0x05 } ) + Repeat( 0, 7 );
	struct Case
	{
		const char *pszName;
		std::string input;
		std::string reserialized;
	};
	// Inputs differ from the expected output where parsing normalises: unknown data moves behind
	// the known fields, and the packed form of field 27 (tag DA 01) is accepted but written back
	// unpacked.
	const Case cases[] = {
		// An undeclared enumeration value stays out of the field and is written after the declared ones.
		{ "session_disposition 7", Bytes( { 0xB0, 0x02, 0x07 } ) + jobidTarget5, jobidTarget5 + Bytes( { 0xB0, 0x02, 0x07 } ) },
		{ "field 99", jobidTarget5 + Bytes( { 0x98, 0x06, 0x2A } ), jobidTarget5 + Bytes( { 0x98, 0x06, 0x2A } ) },
		{ "packed forward_to_sysid", Bytes( { 0xDA, 0x01, 0x02, 0x01, 0x02 } ), Bytes( { 0xD8, 0x01, 0x01, 0xD8, 0x01, 0x02 } ) },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CMsgProtoBufHeader hdr;
		ASSERT_TRUE( hdr.ParseFromString( c.input ) );
		EXPECT_EQ( c.reserialized, hdr.SerializeAsString() );

		CMsgProtoBufHeader copy;
		copy.set_seq_num( 9 ); // cleared by the copy
		copy.CopyFrom( hdr );
		EXPECT_EQ( c.reserialized, copy.SerializeAsString() );

		// CopyFrom clears its target before merging, so a self-copy has to be recognised or the
		// message would come out empty.
		hdr.CopyFrom( hdr );
		EXPECT_EQ( c.reserialized, hdr.SerializeAsString() );
	}

	CMsgProtoBufHeader hdr;
	ASSERT_TRUE( hdr.ParseFromString( Bytes( { 0xB0, 0x02, 0x07 } ) ) );
	EXPECT_FALSE( hdr.has_session_disposition() );
	EXPECT_EQ( CMsgProtoBufHeader_ESessionDisposition_k_ESessionDispositionNormal, hdr.session_disposition() );

	// Parsing clears the message first, so the undeclared value kept from the previous input does
	// not carry over.
	ASSERT_TRUE( hdr.ParseFromString( Bytes( { 0xDA, 0x01, 0x02, 0x01, 0x02 } ) ) );
	ASSERT_EQ( 2, hdr.forward_to_sysid_size() );
	EXPECT_EQ( 1u, hdr.forward_to_sysid( 0 ) );
	EXPECT_EQ( 2u, hdr.forward_to_sysid( 1 ) );

	// A length running past the end fails the parse.
	EXPECT_FALSE( hdr.ParseFromString( Bytes( { 0x62, 0x05, 'a' } ) ) );
}

TEST( KestrelMessagesBase, OptionExtensionsAreRegistered )
{
	struct Case
	{
		const google::protobuf::Descriptor *pExtendee;
		int nNumber;
		const char *pszName;
		google::protobuf::FieldDescriptor::CppType eType;
		int nDefault; // bool as 0 or 1
	};
	const Case cases[] = {
		{ google::protobuf::MessageOptions::descriptor(), 50000, "msgpool_soft_limit", google::protobuf::FieldDescriptor::CPPTYPE_INT32, 32 },
		{ google::protobuf::MessageOptions::descriptor(), 50001, "msgpool_hard_limit", google::protobuf::FieldDescriptor::CPPTYPE_INT32, 384 },
		{ google::protobuf::FieldOptions::descriptor(), 50020, "php_output_always_number", google::protobuf::FieldDescriptor::CPPTYPE_BOOL, 0 },
		{ google::protobuf::FieldOptions::descriptor(), 50024, "allow_field_named_kestrel_id", google::protobuf::FieldDescriptor::CPPTYPE_BOOL, 0 },
	};
	// Holds the descriptors of the generated code linked into the program, which is where the
	// schema's extensions register.
	const google::protobuf::DescriptorPool *pPool = google::protobuf::DescriptorPool::generated_pool();
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Extension numbers are unique only per extended message, so the lookup needs both the
		// extendee and the number.
		const google::protobuf::FieldDescriptor *pField = pPool->FindExtensionByNumber( c.pExtendee, c.nNumber );
		ASSERT_NE( nullptr, pField );
		EXPECT_EQ( c.pszName, pField->name() );
		EXPECT_EQ( "kestrelmessages_base.proto", pField->file()->name() );
		EXPECT_FALSE( pField->is_repeated() );
		// ASSERT, because reading a default through the accessor of another type is a fatal error
		// in protobuf.
		ASSERT_EQ( c.eType, pField->cpp_type() );
		if ( c.eType == google::protobuf::FieldDescriptor::CPPTYPE_INT32 )
			EXPECT_EQ( c.nDefault, pField->default_value_int32() );
		else
			EXPECT_EQ( c.nDefault != 0, pField->default_value_bool() );
	}
	// Options that were never set read as the extension's declared default through the typed
	// identifiers too.
	EXPECT_EQ( 32, google::protobuf::MessageOptions().GetExtension( msgpool_soft_limit ) );
	EXPECT_EQ( 384, google::protobuf::MessageOptions().GetExtension( msgpool_hard_limit ) );
}

} // namespace
