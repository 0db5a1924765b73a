// Sends of protobuf messages through the network core, over the in-process memory transport.
#include "common/msgprotobuf/protobufmsg.h"

#include <gtest/gtest.h>

#include <string>

#include "common/net/testsupport/memorytransport.h"
#include "common/netpacket_legacy_struct/testsupport/testpackets.h"

TEST( ProtoBufMsgNetSend, ConnectionGetsTheMessageAsItSerializes )
{
	CMemoryNetCore core;
	CMemoryTCPPair pair( core );
	CMemoryNetConnection *pClient = pair.m_pClient;
	CMemoryNetConnection *pHost = pair.m_pHost;

	MessageInfo_t *pInfo = GMessageList().GetMessageInfo( static_cast< uint32_t >( k_EMsgClientHello ) );
	const uint64_t cSentBefore = pInfo->cSent;
	CProtoBufMsg< void > msg( k_EMsgClientHello );
	msg.Hdr().set_jobid_source( 12 );
	msg.Hdr().set_target_job_name( "Hello.World#1" );
	msg.SetReplacementBody( "payload", 7 );
	std::string strSerialized;
	msg.BSerializeToString( &strSerialized );

	EXPECT_TRUE( msg.BAsyncSend( pClient->GetHConnection() ) );
	const uint32_t cubSerialized = msg.CubSerialized();
	EXPECT_TRUE( msg.BAsyncSend( pClient->GetHConnection(), cubSerialized ) );
	EXPECT_EQ( pInfo->cSent - cSentBefore, 1u ) << "the form with the caller's size is not counted";

	// The transport below frames each message; the core hands it the serialized bytes, one send each.
	EXPECT_EQ( pClient->m_vecSentSizes, ( std::vector< uint32_t >{ cubSerialized, cubSerialized } ) );
	EXPECT_EQ( pHost->m_strInbox, strSerialized + strSerialized );

	EXPECT_FALSE( msg.BAsyncSend( 0x7FFFFFF0 ) ) << "an unknown connection";
}
