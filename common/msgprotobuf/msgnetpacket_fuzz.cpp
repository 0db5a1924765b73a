// The packet factory over arbitrary bytes: byte 0 chooses the client struct header, the rest is the
// message. Each run reads every answer of the packet, edits its header once and reads the bytes,
// then serializes the message view of the packet into a buffer of exactly its size. Those bytes must
// come back through the factory as a protobuf packet whose message serializes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/msgprotobuf/msgnetpacketfactory.h"
#include "common/msgprotobuf/protobufmsg.h"
#include "common/net/netpacket.h"
#include "raro1/testsupport/quietfuzz.h"
#include "stat.h"

namespace
{
CNetPacket *OwnedPacket( const uint8_t *pub, size_t cub )
{
	uint8_t *pubOwned = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cub ? cub : 1, __FILE__, __LINE__ ) );
	if ( cub )
		memcpy( pubOwned, pub, cub );
	CNetPacket *pPacket = CNet::AllocNetPacket();
	pPacket->Init( 1, pubOwned, static_cast< uint32_t >( cub ), pubOwned, true );
	return pPacket;
}

// Every answer, folded into one number (which the edit below writes, so no read is dropped).
uint64_t ReadEveryAnswer( IMsgNetPacket *pPacket )
{
	uint64_t ulSink = 0;
	ulSink += pPacket->GetEMsgFormatType();
	ulSink += pPacket->GetHConnection();
	ulSink += pPacket->GetEMsg();
	ulSink += pPacket->GetSourceJobID().ToUint64();
	ulSink += pPacket->GetTargetJobID().ToUint64();
	ulSink += pPacket->GetKestrelID();
	ulSink += static_cast< uint32_t >( pPacket->GetSessionID() );
	ulSink += pPacket->GetRoutingAppID();
	ulSink += pPacket->GetSourceSysID();
	ulSink += static_cast< uint32_t >( pPacket->GetTimeoutMS() );
	ulSink += pPacket->GetHdrIP().GetHash();
	ulSink += pPacket->BHasTargetJobName();
	if ( const char *pchName = pPacket->GetTargetJobName() )
		ulSink += strlen( pchName );
	ulSink += pPacket->GetTraceTag();
	ulSink += pPacket->BHasInvalidHeader();
	ulSink += pPacket->GetRealm();
	ulSink += pPacket->BIsClientSessionExcluded( 1 );
	ulSink += pPacket->GetGCRouting().dst_gcid_queue();
	ulSink += pPacket->BIsZorvikDS();
	return ulSink;
}

std::vector< uint8_t > SerializeView( IMsgNetPacket *pPacket )
{
	CProtoBufMsg< void > msg( pPacket );
	std::vector< uint8_t > vecBytes( msg.CubSerialized() );
	if ( msg.SerializeWriteBytes( vecBytes.data(), static_cast< uint32_t >( vecBytes.size() ) ) != vecBytes.size() )
		abort();
	return vecBytes;
}

void DrainPackets()
{
	CSTime::AdvanceServerTimeCur( static_cast< int32_t >( k_cMicroSecNetPacketDeleteDelay ) );
	FreeDeletedPackets();
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "msgnetpacket_fuzz" );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize == 0 || nSize > 1 << 16 )
		return 0;
	const bool bClientStructHeader = pData[ 0 ] & 1;
	CNetPacket *pNetPacket = OwnedPacket( pData + 1, nSize - 1 );
	IMsgNetPacket *pPacket = CreateIMsgNetPacket( pNetPacket, bClientStructHeader );
	pNetPacket->Release();
	if ( !pPacket )
	{
		DrainPackets();
		return 0;
	}

	pPacket->SetTargetJobID( JobID_t( ReadEveryAnswer( pPacket ) ) );
	const uint8_t *pubEdited = pPacket->PubData();
	if ( pPacket->CubData() < 4 || memcmp( pubEdited, pData + 1, 4 ) != 0 )
		abort(); // the EMsg word is never rewritten
	const std::vector< uint8_t > vecFirst = SerializeView( pPacket );
	pPacket->Release();

	CNetPacket *pAgain = OwnedPacket( vecFirst.data(), vecFirst.size() );
	IMsgNetPacket *pPacketAgain = CreateIMsgNetPacket( pAgain, false );
	pAgain->Release();
	if ( !pPacketAgain || pPacketAgain->GetEMsgFormatType() != k_EMsgFormatTypeProtocolBuffer )
		abort();
	if ( SerializeView( pPacketAgain ) != vecFirst )
		abort();
	pPacketAgain->Release();
	DrainPackets();
	return 0;
}
