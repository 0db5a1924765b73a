// Response bytes from a peer may be anything, cut into any pieces: a GET (or HEAD) over the in-memory
// transport reads them, then the peer closes. The request must end exactly once, a body limit must
// hold for what is kept, and a streamed body must add up to the total its handler is told.
// Input: a flags byte, a byte that seeds the piece sizes, then the response bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httpredirecthandler.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/testhttp/fakehttptransport.h"
#include "common/httpclientmgr/httpclientmgr.h"
#include "common/metrics/metrics.h"
#include "common/net/net.h"
#include "common/net/netpacket.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/scheduledfunction.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/quietfuzz.h"
#include "stat.h"
#include "zuza0/platform.h"

namespace
{
enum : uint8_t
{
	k_fHead = 1,
	k_fStreamed = 2,
	k_fRange = 4,
	k_fBodyLimit = 8,
	k_fOneByteAtATime = 16,
};
constexpr uint32_t k_cubFuzzBodyLimit = 1000;

class CCountingStreamHandler final : public IHTTPStreamingResponseHandler
{
public:
	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnHeadersReceived( CHTTPRequestHandle *, KeyValues * ) override { ++m_cHeaders; }
	void OnStreamingDataReceived( CHTTPRequestHandle *, CUtlBuffer &bufData ) override { m_cubData += ( uint64_t )bufData.TellPut(); }
	void OnStreamingComplete( CHTTPRequestHandle *, uint32_t cubTotal ) override
	{
		++m_cCompletes;
		m_cubTotal = cubTotal;
	}

	int m_cRefs = 1;
	int m_cHeaders = 0;
	int m_cCompletes = 0;
	uint64_t m_cubData = 0;
	uint32_t m_cubTotal = 0;
};

// A redirect answer ends the request here: following it would look its target up.
class CNoRedirects final : public IHTTPRedirectHandler
{
public:
	bool BShouldFollowRedirect( CHTTPRequestHandle *, const char *, CUtlString &, KeyValues * ) override { return false; }
	void Validate( CValidator &, const char * ) override {}
};

// The network core over the in-memory transport, and one client, for the whole run.
struct FuzzEnv_t
{
	FuzzEnv_t() : m_ClientMgr( &m_FrameFunctionMgr, GetNullMetricsFactory )
	{
		SetFrameClock();
		CNet::Init( 0, &m_FrameFunctionMgr );
		m_FrameFunctionMgr.Register( &GetScheduledFunctionMgr().GetFrameFunction() );
		m_pTransport = new CFakeHTTPTransport;
		m_pClient = new CHTTPClient( &m_ClientMgr, "Fuzz", 60, nullptr, 1, 3, nullptr, nullptr, 0 );
		// Small buffers: fresh large blocks for every input would cost more than the parsing, and
		// the buffers' growth is exercised.
		m_pClient->m_cubConnectionRecvBufferSize = 1024;
		m_pClient->m_cubRequestBufferInitialSize = 1024;
		m_pClient->m_cubRequestBufferGrowSize = 1024;
	}
	void SetFrameClock() { CSTime::SetServerTimeCur( ( uint64_t )( Plat_USTime() + m_cMicroSecAhead ) ); }
	// Received packets are freed some time after their last use: the clock moves on by that much
	// after each input, so none is left behind when the run ends.
	void FreePackets()
	{
		m_cMicroSecAhead += k_cMicroSecNetPacketDeleteDelay;
		SetFrameClock();
		FreeDeletedPackets();
	}
	void RunFrames( int cFrames )
	{
		for ( int i = 0; i < cFrames; ++i )
		{
			SetFrameClock();
			m_FrameFunctionMgr.BRun( k_EFrameTypeRunOnce, nullptr );
			m_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
			m_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompletedLowPri, nullptr );
		}
	}

	CFrameFunctionMgr m_FrameFunctionMgr;
	CHTTPClientMgr m_ClientMgr;
	CFakeHTTPTransport *m_pTransport;
	CHTTPClient *m_pClient;
	int64_t m_cMicroSecAhead = 1000000;
};

FuzzEnv_t &Env()
{
	static FuzzEnv_t *s_pEnv = new FuzzEnv_t;
	return *s_pEnv;
}

// Piece sizes from 1 byte to 4 KiB, in a sequence the seed picks.
uint32_t NextPieceSize( uint32_t &uState )
{
	uState = uState * 1103515245u + 12345u;
	const uint32_t uShift = ( uState >> 16 ) % 13;
	return 1 + ( ( uState >> 8 ) & ( ( 1u << uShift ) - 1 ) );
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char ***pppszArgv )
{
	QuietFuzzRun( ( *pppszArgv )[ 0 ] );
	Env();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	if ( cubData < 2 )
		return 0;
	const uint8_t fFlags = pData[ 0 ];
	uint32_t uState = pData[ 1 ];
	const std::string strResponse( reinterpret_cast< const char * >( pData + 2 ), cubData - 2 );
	FuzzEnv_t &env = Env();

	CHTTPClientRequest *pRequest = new CHTTPClientRequest( ( fFlags & k_fHead ) ? k_EHTTPMethodHEAD : k_EHTTPMethodGET, "example.test", "/f", false );
	if ( fFlags & k_fRange )
		pRequest->m_pkvRequestHeaders->FindKey( "Range", true )->SetString( "bytes=0-99" );
	if ( fFlags & k_fBodyLimit )
		pRequest->SetMaxResponseBodySize( k_cubFuzzBodyLimit );
	CNoRedirects *pNoRedirects = new CNoRedirects;
	pRequest->SetRedirectHandler( pNoRedirects );
	pNoRedirects->Release();
	CCountingStreamHandler handler;
	if ( fFlags & k_fStreamed )
		pRequest->SetStreamingResponseHandler( &handler );
	CIPAndPort adrServer;
	adrServer.BSetFromString( "127.0.0.1", nullptr );
	adrServer.m_usPort = 80;
	pRequest->m_ipAndPortServer = adrServer;
	pRequest->m_ipAndPortConnect = adrServer;
	pRequest->FinalizeRequest();
	CHTTPRequestHandle *pHandle = new CHTTPRequestHandle( pRequest, env.m_pClient, nullptr );
	env.m_pClient->SendRequestForHandle( pHandle, false );

	// Every input starts on a connection of its own: the one before closed at its end.
	const size_t iFirstMade = env.m_pTransport->MadeCount() - 1;
	CFakeTCPConnection *pConnection = env.m_pTransport->Made( iFirstMade );
	if ( !pConnection )
		abort();
	const HConnection hConnection = pConnection->GetHConnection();
	pConnection->CompleteConnect();
	pConnection->CompleteSends( pConnection->m_cubQueued );
	for ( size_t i = 0; i < strResponse.size(); )
	{
		if ( env.m_pTransport->Find( hConnection ) != pConnection )
			break;
		const size_t cubPiece = ( fFlags & k_fOneByteAtATime ) ? 1 : std::min< size_t >( NextPieceSize( uState ), strResponse.size() - i );
		pConnection->Deliver( strResponse.substr( i, cubPiece ) );
		i += cubPiece;
	}
	env.RunFrames( 1 );
	// The peer closes whatever is left open, a kept-alive connection too. The owner hears it at once,
	// as the network core would tell it after a round through its pool.
	for ( size_t i = iFirstMade; i < env.m_pTransport->MadeCount(); ++i )
	{
		if ( CFakeTCPConnection *pOpen = env.m_pTransport->Made( i ) )
		{
			if ( IConnectionCallback *pCallback = pOpen->GetConnectionCallback() )
				pCallback->OnDisconnect( pOpen->GetHConnection(), k_EResultRemoteDisconnect );
		}
	}
	// A request left hanging fails the run.
	const double flGiveUp = Plat_FloatTime() + 5.0;
	while ( !pHandle->BFinished() && Plat_FloatTime() < flGiveUp )
		env.RunFrames( 1 );
	if ( !pHandle->BFinished() )
		abort();
	if ( pHandle->m_bSuccessful && !( fFlags & k_fStreamed ) && ( fFlags & k_fBodyLimit )
		 && !pHandle->m_pResponse->m_pkvResponseHeaders->FindKey( "Content-Encoding" )
		 && ( uint32_t )pHandle->m_pResponse->GetBodyBuffer()->TellPut() > k_cubFuzzBodyLimit )
		abort();
	if ( ( fFlags & k_fStreamed ) && pHandle->m_bSuccessful && handler.m_cCompletes == 1 && handler.m_cubTotal != handler.m_cubData )
		abort();
	if ( handler.m_cCompletes > 1 || handler.m_cHeaders > 1 )
		abort();
	pRequest->ClearStreamingResponseHandler();
	pHandle->Release();
	pRequest->Release();
	env.FreePackets();
	return 0;
}
