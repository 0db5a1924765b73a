// Sends of protobuf messages through the network core, over the in-process memory transport.
#include "common/msgprotobuf/protobufmsg.h"

#include <gtest/gtest.h>

#include <string>

#include "common/net/testsupport/memorytransport.h"
#include "common/netpacket_legacy_struct/testsupport/testpackets.h"
#include "raro1/testsupport/ipaddresstext.h"

namespace
{
// A connected TCP connection (the address only labels it; nothing leaves the process). The memory
// transport hands what one side sends to its twin's inbox.
CMemoryNetConnection *MakeConnected( CMemoryNetCore &core, IConnectionCallback *pOwner )
{
	CNetConnection *pConnection =
		CNet::CreateConnection( k_EConnectionTypeTCP, k_EConnectionModeClient, pOwner, 0, nullptr, &CKestrel3StreamParser::Get(), nullptr );
	CMemoryNetConnection *pMemory = core.m_tcp.Find( pConnection->GetHConnection() );
	pMemory->SetRemoteAddress( ParsedEndpoint( "127.0.0.1:27015" ) );
	pMemory->OpenSocket();
	pMemory->SetState( k_EConnectionStateConnected );
	return pMemory;
}
} // namespace

TEST( ProtoBufMsgNetSend, ConnectionGetsTheMessageAsItSerializes )
{
	CMemoryNetCore core;
	CRecordingOwner clientOwner;
	CRecordingOwner hostOwner;
	CMemoryNetConnection *pClient = MakeConnected( core, &clientOwner );
	CMemoryNetConnection *pHost = MakeConnected( core, &hostOwner );
	pClient->m_pTwin = pHost;
	pHost->m_pTwin = pClient;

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
