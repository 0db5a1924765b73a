// The WebSocket decoder over arbitrary bytes: the stream is fed whole to one connection and in pieces
// (sizes taken from the input's first bytes) to another; both must deliver the same messages and send
// the same frames (pongs and the close status). The connections run over in-memory pairs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/net/testsupport/memorytransport.h"
#include "common/transports/websocketconnection.h"
#include "raro1/testsupport/quietfuzz.h"
#include "zuza0/dbg.h"

namespace
{
CMemoryNetCore *g_pCore = nullptr;

struct Run_t
{
	std::vector< std::string > m_vecMessages;
	std::string m_strSent;
};

Run_t Decode( const uint8_t *pubStream, size_t cubStream, const uint8_t *pubChunks, size_t cChunks )
{
	CRecordingOwner peer;
	CRecordingOwner underlying;
	CRecordingOwner owner;
	CIPAndPort adr;
	adr.BSetFromString( "127.0.0.1", nullptr );
	adr.m_usPort = 27015;
	CMemoryNetTransport::Pair_t pair = g_pCore->m_tcp.Connect( &peer, &underlying, k_uNetFlagRawStream, nullptr, nullptr, adr );
	pair.m_pClient->SetState( k_EConnectionStateConnected );
	const HConnection hClient = pair.m_pClient->GetHConnection();
	const HConnection hWebSocket = CWebSocketConnection::BUpgradeHTTPClientConnection( pair.m_pHost->GetHConnection(), &owner, nullptr, 0, nullptr );
	CWebSocketConnection *pWebSocket = CWebSocketConnection::InternalGetWebSocketConnection( hWebSocket );
	CWebSocketConnection::BCompleteServerUpgrade( hWebSocket, "key" );
	pair.m_pClient->m_strInbox.clear();

	size_t iChunk = 0;
	size_t iPos = 0;
	while ( iPos < cubStream )
	{
		size_t cub = cubStream - iPos;
		if ( cChunks )
			cub = std::min< size_t >( cub, 1 + pubChunks[ iChunk++ % cChunks ] % 37 );
		pWebSocket->DecodePktAndDispatch( pubStream + iPos, uint32_t( cub ) );
		iPos += cub;
	}
	Run_t run{ owner.m_vecMessages, pair.m_pClient->m_strInbox };
	// The WebSocket's underlying connection goes with it through the network pool.
	pWebSocket->SetConnectionCallback( nullptr );
	pWebSocket->RemoveFromTableAndDelete();
	CNet::DestroyConnection( hClient );
	CMemoryNetCore::BDispatchNetworkWork();
	// Released packets wait out their deletion delay.
	CSTime::AdvanceServerTimeCur( ( int32_t )k_cMicroSecNetPacketDeleteDelay );
	FreeDeletedPackets();
	return run;
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "websocketframe_fuzz" );
	CWebSocketConnection::RegisterTransport();
	g_pCore = new CMemoryNetCore;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pubData, size_t cubData )
{
	if ( cubData < 1 )
		return 0;
	// First byte: how many chunk-size bytes follow; the rest is the stream.
	const size_t cChunks = std::min< size_t >( pubData[ 0 ] % 8, cubData - 1 );
	const uint8_t *pubChunks = pubData + 1;
	const uint8_t *pubStream = pubChunks + cChunks;
	const size_t cubStream = cubData - 1 - cChunks;

	const Run_t whole = Decode( pubStream, cubStream, nullptr, 0 );
	const Run_t pieces = Decode( pubStream, cubStream, pubChunks, cChunks );
	if ( whole.m_vecMessages != pieces.m_vecMessages )
		__builtin_trap();
	// Masking keys are random only on our sends; the host side sends unmasked, so the bytes compare.
	if ( whole.m_strSent != pieces.m_strSent )
		__builtin_trap();
	return 0;
}
