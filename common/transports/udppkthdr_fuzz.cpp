// One datagram through the header check and, when it passes, through a UDP host whose sends are
// captured instead of sent. The datagram is copied into a block of exactly its size, so a read past it
// is reported by the sanitizer; the only thing the host may send is a 44-byte challenge reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/net/testsupport/testtransport.h"
#include "common/runtime/completionportmanager.h"
#include "common/transports/udphost.h"
#include "common/transports/udppkthdr.h"
#include "raro1/testsupport/quietfuzz.h"
#include "stat.h"

namespace
{
long CheckedSend( int, const void *pubPkt, size_t cubPkt, int, const void *, uint32_t )
{
	if ( cubPkt != k_cubUDPChallengeReply || ReadUDPPktHdr( pubPkt ).m_EUDPPktType != k_EUDPPktTypeChallengeReply )
		abort();
	return long( cubPkt );
}

CNullConnectionCallback g_Callback; // refuses every incoming connection
CUDPHost *g_pHost = nullptr;

// Before the globals go: the host closes its socket, which completes its posted receives, and those
// are freed while the manager still runs.
void ShutdownHost()
{
	delete g_pHost;
	g_pHost = nullptr;
	while ( CUDPSocket::BProcessIOCPRecvs( nullptr ) )
	{
	}
	g_CompletionPortManager.Stop();
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "udppkthdr_fuzz" );
	g_CompletionPortManager.Start( 1 );
	CUDPSocket::SetSendFuncForTesting( CheckedSend );
	CIPAndPort adrBind;
	adrBind.BSetFromString( "127.0.0.1", nullptr );
	g_pHost = new CUDPHost;
	if ( !g_pHost->BInit( &g_Callback, adrBind, k_uNetFlagFindAvailPort, nullptr, nullptr ) )
		abort();
	atexit( ShutdownHost );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize > 4096 )
		return 0;
	const std::vector< uint8_t > vecPkt( pData, pData + nSize );
	// A second passes with every datagram, so the challenge secret changes every eleventh one.
	CSTime::AdvanceServerTimeCur( 1000000 );
	CIPAndPort adrFrom;
	adrFrom.BSetFromString( "127.0.0.1", nullptr );
	adrFrom.m_usPort = 27000;
	if ( BIsValidUDPPacket( vecPkt.data(), uint32_t( vecPkt.size() ) ) )
		g_pHost->UDPRecvPacket( g_pHost->GetSocket(), adrFrom, vecPkt.data(), uint32_t( vecPkt.size() ), 0 );
	return 0;
}
