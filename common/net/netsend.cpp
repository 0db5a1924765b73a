// The network core's send operations: each counts the message and the running job's sends, then
// hands the bytes to the connection's send path.
#include "common/jobs/job.h"
#include "common/msg/messagelist.h"
#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/nettransport.h"
#include "raro1/utlbuffer.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"

namespace
{
// Frees the sent block through the global allocator, whatever the send's result.
class CUnbufferedSendCallbackDeleteOnComplete : public IUnbufferedSendCallback
{
public:
	// The block must come from this same allocator. The interface hands the data over as const, so
	// the cast is needed to free it.
	void OnUnbufferedSendCompleted( uint32_t, EResult, const void *pubData ) override
	{
		g_pMemAllocKestrel()->Free( const_cast< void * >( pubData ), __FILE__, __LINE__ );
	}
};

// It holds no data, so one static instance can serve any number of sends at once; callers get its
// address and must not delete it.
CUnbufferedSendCallbackDeleteOnComplete s_CallbackDeleteOnCompletion;

void CountJobSend()
{
	if ( g_pJobCur )
	{
		++g_pJobCur->m_cNetSends;
		// The check comes after the increment, so it sees a count that includes this send.
		g_pJobCur->CheckInsaneNetSends();
	}
}

void CountSend( EMsg eMsg, uint32_t cubData )
{
	GMessageList().AccumulateSendStats( eMsg, cubData );
	CountJobSend();
}
} // namespace

IUnbufferedSendCallback *CNet::CallbackDeleteOnCompletion()
{
	return &s_CallbackDeleteOnCompletion;
}

bool CNet::BAsyncSend( EMsg eMsg, HConnection hConnection, const void *pubData, uint32_t cubData )
{
	CQProfScope scope( "CNet::BAsyncSend", k_nBudgetGroupNetwork );
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	// Counting follows the lookup: a send to an unknown handle is not counted, but one that the
	// connection then refuses is.
	CountSend( eMsg, cubData );
	return pNetConnection->BAsyncSend( pubData, ( int32_t )cubData, false );
}

bool CNet::BAsyncSend( EMsg eMsg, HConnection hConnection, CUtlBuffer &buf )
{
	CQProfScope scope( "CNet::BAsyncSend (swap)", k_nBudgetGroupNetwork );
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	// The buffer goes on as a non-const reference, so its size is read before the connection can
	// change it.
	CountSend( eMsg, ( uint32_t )buf.TellPut() );
	return pNetConnection->BAsyncSend( buf, false );
}

bool CNet::BAsyncUnbufferedSend( EMsg eMsg, HConnection hConnection, const void *pubData, uint32_t cubData, IUnbufferedSendCallback *pCallback )
{
	// With an unknown handle the callback runs inside this call, before false is returned. If it
	// is the one from CallbackDeleteOnCompletion, the block is already freed by then, so the
	// caller must not touch or free it again.
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
	{
		// The caller's block is done with at once.
		if ( pCallback )
			pCallback->OnUnbufferedSendCompleted( hConnection, k_EResultIOFailure, pubData );
		return false;
	}
	CountSend( eMsg, cubData );
	return pNetConnection->BAsyncUnbufferedSend( pubData, cubData, pCallback );
}

bool CNet::BAsyncSendWebSocketText( HConnection hConnection, const char *pchText )
{
	AssertMsg( k_EConnectionTypeWebSocket == GetConnectionType( hConnection ), "k_EConnectionTypeWebSocket == GetConnectionType( hConnection )" );
	if ( GetConnectionType( hConnection ) != k_EConnectionTypeWebSocket )
		return false;
	// The result is also false when no WebSocket transport is registered. This function adds
	// nothing to the message or job counts.
	INetTransport *pWebSocket = GetTransport( k_EConnectionTypeWebSocket );
	return pWebSocket && pWebSocket->BAsyncSendWebSocketText( hConnection, pchText );
}

namespace
{
// Both file transfers belong to TCP connections alone.
bool ForwardFileTransferToTCP( HConnection hConnection, bool ( INetTransport::*pfnTransfer )( HConnection ) )
{
	const bool bTCP = CNet::GetConnectionType( hConnection ) == k_EConnectionTypeTCP;
	AssertMsg( bTCP, "k_EConnectionTypeTCP == GetConnectionType( hConnection )" );
	// For any other connection type pTCP stays null, and the && below gives false without a call.
	INetTransport *pTCP = bTCP ? CNet::GetTransport( k_EConnectionTypeTCP ) : nullptr;
	// A call through a pointer to member still dispatches virtually, so the transport's override
	// runs, or else the base version, which answers false.
	return pTCP && ( pTCP->*pfnTransfer )( hConnection );
}
} // namespace

bool CNet::BTransmitFile( HConnection hConnection )
{
	return ForwardFileTransferToTCP( hConnection, &INetTransport::BTransmitFile );
}

bool CNet::BReceiveFile( HConnection hConnection )
{
	return ForwardFileTransferToTCP( hConnection, &INetTransport::BReceiveFile );
}

bool CNet::BAsyncSendDatagram( HConnection hConnection, const void *pubData, uint32_t cubData )
{
	const bool bUDP = GetConnectionType( hConnection ) == k_EConnectionTypeUDP;
	AssertMsg( bUDP, "k_EConnectionTypeUDP == GetConnectionType( hConnection )" );
	CNetConnection *pNetConnection = bUDP ? InternalGetNetConnection( hConnection ) : nullptr;
	if ( !pNetConnection )
		return false;
	// A datagram comes without an EMsg, so only the job's count grows, not the per-message
	// statistics.
	CountJobSend();
	return pNetConnection->BAsyncSend( pubData, ( int32_t )cubData, true );
}
