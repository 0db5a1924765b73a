// A protobuf message sent through the network core over a real TCP connection: the peer receives it in
// the transport's framing, the payload being exactly the message's serialized bytes.
#include "common/msgprotobuf/protobufmsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/tls/testsupport/testpeerprocess.h"
#include "common/transports/testsupport/tcptestsupport.h"

namespace
{
// Walks the bytes as unsigned char so that values from 0x80 up still index the digit table within
// 0 to 15; 0xA7 becomes "a7".
std::string HexBytes( const std::string &strBytes )
{
	static const char k_rgchDigits[] = "0123456789abcdef";
	std::string strHex;
	for ( unsigned char ch : strBytes )
	{
		strHex += k_rgchDigits[ ch >> 4 ];
		strHex += k_rgchDigits[ ch & 0xF ];
	}
	return strHex;
}
} // namespace

TEST( ProtoBufMsgTCPSend, PeerReceivesTheSerializedMessageInTheTransportsFraming )
{
	for ( uint32_t uMode : tcptest::k_rguModes )
	{
		SCOPED_TRACE( tcptest::ModeName( uMode ) );
		tcptest::CCore core;
		CTestPeerProcess peer;
		ASSERT_TRUE( peer.BStart( { KESTREL_PYTHON3, KESTREL_TRANSPORTS_TESTDATA "/qt01sink.py" } ) );
		// The peer picks its own port and prints it. Text without a number makes atoi return 0,
		// which the next assertion catches.
		const int nPort = atoi( peer.WaitForLine( "PORT " ).c_str() );
		ASSERT_GT( nPort, 0 ) << peer.Output();

		tcptest::COwner owner;
		const CIPAndPort adrRemote = tcptest::Endpoint( "127.0.0.1", static_cast< uint16_t >( nPort ) );
		const HConnection hConnection = CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adrRemote, uMode, nullptr, nullptr, nullptr,
			k_ENetQOSLevelMedium, -1 );
		ASSERT_NE( hConnection, 0u );
		ASSERT_TRUE( core.StepUntil( [ & ] { return owner.BHas( "OnConnectCompleted" ); } ) ) << ::testing::PrintToString( owner.m_vecEvents );

		CProtoBufMsg< void > msg( k_EMsgClientHello );
		msg.Hdr().set_jobid_source( 12 );
		msg.Hdr().set_target_job_name( "Hello.World#1" );
		msg.SetReplacementBody( "payload", 7 );
		// The expected bytes come from the same message object, before it is sent, so header and
		// body are both compared.
		std::string strSerialized;
		ASSERT_TRUE( msg.BSerializeToString( &strSerialized ) );
		ASSERT_TRUE( msg.BAsyncSend( hConnection ) );

		// Each round both steps the core, which moves the send along, and collects the peer's
		// output. The leading newline matches FRAME only at the start of a line.
		ASSERT_TRUE( core.StepUntil( [ & ] {
			peer.BReadOutput( 1 );
			return peer.Output().find( "\nFRAME " ) != std::string::npos;
		} ) ) << peer.Output();
		// The peer reports the payload length, the frame's magic and the payload in hex, separated
		// by single spaces.
		EXPECT_EQ( peer.WaitForLine( "FRAME " ), std::to_string( strSerialized.size() ) + " QT01 " + HexBytes( strSerialized ) );
		CNet::RemoveAndDeleteConnection( hConnection );
	}
}
