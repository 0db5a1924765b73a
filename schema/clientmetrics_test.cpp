// The bootstrap metrics schema: its registered descriptor and the wire form of a request record.
#include "schema/clientmetrics.pb.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace
{
TEST( ClientMetricsSchema, RegisteredDescriptorHasItsFiveMessages )
{
	const google::protobuf::FileDescriptor *pFile =
		google::protobuf::DescriptorPool::generated_pool()->FindFileByName( "clientmetrics.proto" );
	ASSERT_NE( nullptr, pFile );
	// The size check needs a serialisable message, so the descriptor is copied into a
	// FileDescriptorProto first.
	google::protobuf::FileDescriptorProto proto;
	pFile->CopyTo( &proto );
	// The size the client's own copy of the schema registers; any change of a name, number, type or
	// option shows here.
	EXPECT_EQ( 1062u, proto.SerializeAsString().size() );
	EXPECT_TRUE( proto.package().empty() );
	EXPECT_FALSE( proto.options().has_optimize_for() );
	EXPECT_FALSE( proto.options().cc_generic_services() );
	ASSERT_EQ( 5, pFile->message_type_count() );
	const char *rgpchNames[] = { "CClientMetrics_ClientBootstrap_RequestInfo", "CClientMetrics_ClientBootstrap_Summary",
		"CClientMetrics_ContentDownloadResponse_Counts", "CClientMetrics_ContentDownloadResponse_HostCounts",
		"CClientMetrics_ContentDownloadResponse_Hosts" };
	for ( int i = 0; i < 5; ++i )
		EXPECT_EQ( rgpchNames[ i ], pFile->message_type( i )->full_name() );
	// Number 5 is a gap in Summary's fields, and the lookup returns null for an undeclared number.
	EXPECT_EQ( nullptr, CClientMetrics_ClientBootstrap_Summary::descriptor()->FindFieldByNumber( 5 ) );
}

TEST( ClientMetricsSchema, SummaryWireForm )
{
	CClientMetrics_ClientBootstrap_Summary summary;
	summary.set_launcher_type( 3 );
	summary.set_beta_name( "b" );
	summary.set_total_time_ms( 300 );
	CClientMetrics_ClientBootstrap_RequestInfo *pRequest = summary.add_manifest_requests();
	pRequest->set_original_hostname( "h" );
	pRequest->set_success( true );
	pRequest->set_status_code( 200 );
	pRequest->set_bytes_received( 1ull << 32 );
	// Set explicitly to 0: the field tracks presence, so it is still written, as the bytes 50 00.
	summary.add_package_requests()->set_num_retries( 0 );

	// A tag is the field number times 8 plus the wire type: 0x28 is field 5 as a varint, 0x48 is
	// field 9. 2^32 takes four 0x80 bytes and then 0x10, since 16 shifted left by 28 gives 2^32.
	const std::string strRequest = std::string( "\x0a\x01h" ) + "\x28\x01" + "\x30\xc8\x01" + std::string( "\x48\x80\x80\x80\x80\x10", 6 );
	// 300 becomes ac 02, low seven bits first: 44 with the high bit set, then 2 times 128. The
	// request is 14 bytes, so its length fits in one byte. "b" is a separate literal because \x01b
	// would read as one hex escape, and the explicit length 4 keeps the final zero byte.
	const std::string strExpected = std::string( "\x08\x03" ) + "\x1a\x01" "b" + "\x30\xac\x02" + "\x3a" + char( strRequest.size() ) + strRequest
		+ std::string( "\x42\x02\x50\x00", 4 );
	EXPECT_EQ( strExpected, summary.SerializeAsString() );

	CClientMetrics_ClientBootstrap_Summary parsed;
	ASSERT_TRUE( parsed.ParseFromString( strExpected ) );
	ASSERT_EQ( 1, parsed.manifest_requests_size() );
	EXPECT_EQ( 1ull << 32, parsed.manifest_requests( 0 ).bytes_received() );
	EXPECT_EQ( 1, parsed.package_requests_size() );
}
} // namespace
