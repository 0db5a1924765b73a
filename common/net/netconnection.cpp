// The connection base class: set-up and destruction, the send and receive paths every transport
// shares, the channel-filter chain and the validator walk.
#include "common/net/netconnection.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdarg>

#include "common/logging/logger.h"
#include "common/net/netfilter.h"
#include "common/net/netpacket.h"
#include "common/net/tcpstreamparser.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

namespace
{
// Goes up in BInit when the TLS attachment is made and down in the destructor when it is freed, so
// each attachment counts once.
std::atomic< int32_t > s_cSSLConnections{ 0 };
// Datagrams over TLS are reported once per process for each send form.
std::atomic< bool > s_bReportedDatagramSSL{ false };
std::atomic< bool > s_bReportedDatagramSSLSwap{ false };

// Sends above this many bytes are logged (and sent).
constexpr int32_t k_cubSuspiciouslyLargeSend = 0xA00000;
} // namespace

// The receive time starts at the moment of creation, so a connection that has heard nothing yet
// does not look idle since time zero. Both scheduled functions are only bound to their methods
// here.
CNetConnection::CNetConnection()
	: m_usecLastRecv( CSTime::LServerTimeCur() ),
	  m_schedShutdownRetry( this, &CNetConnection::AsyncDisconnect ),
	  m_schedDelayedClose( this, &CNetConnection::CloseAndNotify )
{
	// The override is still -1 here, so this takes the action of the global simulated state as it
	// is at creation.
	m_eFakeStateAction = CNet::GetFakeLocalSystemStateAction( m_eFakeLocalSystemState );
}

CNetConnection::~CNetConnection()
{
	if ( m_iRecvThrottleGroup != -1 )
		CNet::ReleaseRecvThrottleGroup( m_iRecvThrottleGroup );
	m_iRecvThrottleGroup = -1;

	// Head first: each filter gives back the callback it replaced, down to the owner's.
	while ( CNetFilter *pNetFilter = m_pNetFilter )
	{
		// The head moves on before the delete, so m_pNetFilter does not point at a filter that is
		// being destroyed.
		m_pNetFilter = pNetFilter->GetNextFilter();
		delete pNetFilter;
	}

	if ( SSLNetConnectionData_t *pSSLData = m_pSSLConnectionData )
	{
		// Cleared before anything is released, so code reached from the releases below sees a
		// connection without TLS data.
		m_pSSLConnectionData = nullptr;
		s_cSSLConnections.fetch_sub( 1, std::memory_order_acq_rel );
		if ( pSSLData->m_pSSLConnection )
		{
			// A run still queued may outlive us: it must not call back here.
			pSSLData->m_pSSLConnection->ClearConnectionCallback( this );
			pSSLData->m_pSSLConnection->Release();
		}
		pSSLData->m_bufSSLRecv.Purge();
		if ( CUtlLinkedList< CNetPacket * > *pList = pSSLData->m_pListQueuedSSLRecvsPostHandshake )
		{
			// Packets are still here when the connection goes before its queue was delivered. Each
			// holds the reference taken in HandleReceivedPacket, which is given back now.
			for ( int i = pList->Head(); i != pList->InvalidIndex(); i = pList->Next( i ) )
				pList->Element( i )->Release();
			delete pList;
		}
		delete pSSLData;
	}
}

// Separate from the constructor because it calls GetConnectionType and OnQOSLevelChanged, and
// virtual calls from a base constructor do not reach the derived transport. The plain fields are
// filled first, since those calls and the filter attached at the end may read them.
bool CNetConnection::BInit( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback, uint32_t uNetFlags,
	INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback, ISSLConnection *pSSLConnection )
{
	Assert( pConnectionCallback );
	m_hConnection = hConnection;
	m_EConnectionState = k_EConnectionStateUnconnected;
	m_EConnectionMode = eMode;
	m_uNetFlags = uNetFlags;
	// Must be stored before AddNetFilter below: a filter puts itself in front of the callback it
	// finds and gives that one back when it is destroyed.
	m_pConnectionCallback = pConnectionCallback;
	m_pKeyCallback = pKeyCallback;
	m_pStreamParser = pStreamParser;

	if ( uNetFlags & k_uNetFlagSSL )
	{
		s_cSSLConnections.fetch_add( 1, std::memory_order_acq_rel );
		m_pSSLConnectionData = new SSLNetConnectionData_t;
		m_pSSLConnectionData->m_pSSLCallback = pSSLCallback;
		m_pSSLConnectionData->m_pSSLConnection = pSSLConnection;
		AssertMsg( pSSLCallback, "Must pass a INetSSLConnectionCallback if using SSL" );
		AssertMsg( !( uNetFlags & k_uNetFlagEncrypted ),
			"Cannot use netfilter based encryption with SSL, setup SSL based encryption in your INetSSLConnectionCallback" );
	}

	// Announces the starting level to the transport, with 0 standing for the old level because
	// there was none before.
	OnQOSLevelChanged( m_nQOSLevel, 0 );

	if ( uNetFlags & ( k_uNetFlagRawStream | k_uNetFlagRawStreamSend ) )
	{
		AssertMsg( GetConnectionType() == k_EConnectionTypeTCP, "Raw stream mode only supported for TCP connections" );
		AssertMsg( !( uNetFlags & k_uNetFlagEncrypted ), "Cannot use encryption with raw stream connection" );
	}

	if ( uNetFlags & k_uNetFlagEncrypted )
	{
		// The connect paths refuse such a connection before it gets here when no maker is installed.
		CNet::NetFilterFactoryFunc_t pfnFactory = CNet::GetNetFilterFactory();
		AssertMsg( pfnFactory, "no channel-encryption filter installed" );
		if ( pfnFactory )
			AddNetFilter( pfnFactory() );
	}
	return true;
}

int32_t CNetConnection::GetSSLConnectionCount()
{
	return s_cSSLConnections.load( std::memory_order_acquire );
}

bool CNetConnection::GetConnectPingResults( CUtlVector< ConnectPingResults_t > & )
{
	// Reaching this base version is a caller's error: a transport that supports the query
	// overrides it.
	Assert( false );
	return false;
}

bool CNetConnection::SetRecvBufferSize( int32_t )
{
	Assert( false );
	return false;
}

int32_t CNetConnection::GetRecvBufferSize()
{
	// RecvPlaintext asks for this size whenever it cuts framed messages out of TLS data, so a
	// transport that carries those has to override it. The value below only gives callers
	// something usable after the assertion.
	Assert( false );
	return 1024;
}

// Answers whether a send may start now, not whether earlier sends have finished. A simulated reset
// refuses here, while a simulated hold passes and is dealt with in PreSendChecks. With no filters
// the loop is skipped and the answer is true.
bool CNetConnection::BAreSendsCompleted() const
{
	if ( m_EConnectionState != k_EConnectionStateConnected || m_eFakeStateAction == k_nFakeStateActionReset || m_bSSLHandshakePending )
		return false;
	for ( const CNetFilter *pNetFilter = m_pNetFilter; pNetFilter; pNetFilter = pNetFilter->GetNextFilter() )
	{
		if ( !pNetFilter->BHandshakeComplete() )
			return false;
	}
	return true;
}

void CNetConnection::SetQOSLevel( int32_t nLevel )
{
	// Called before the new level is stored, since m_nQOSLevel supplies the old one: going from 2
	// to 3 passes (3, 2). In the reverse order both arguments would be 3. Setting the level
	// already in force still makes the call.
	OnQOSLevelChanged( nLevel, m_nQOSLevel );
	m_nQOSLevel = nLevel;
}

bool CNetConnection::SetResetOnClose()
{
	if ( m_hSocket == INVALID_SOCKET )
		return false;
	// Lingering switched on with a time of 0 makes close drop unsent data and reset a TCP
	// connection instead of ending it in the normal way.
	const linger lingerReset = { 1, 0 };
	return setsockopt( m_hSocket, SOL_SOCKET, SO_LINGER, &lingerReset, sizeof( lingerReset ) ) == 0;
}

ISSLConnection *CNetConnection::GetSSLConnection()
{
	Assert( m_pSSLConnectionData != NULL );
	// Can be null without an assertion too, when the TLS attachment exists but the transport has
	// not yet attached a connection to it.
	return m_pSSLConnectionData ? m_pSSLConnectionData->m_pSSLConnection : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Sending

namespace
{
// Tells the shared path which public method was called. Only Swap is treated differently: it hands
// over the buffer itself and has its own once-only report. Unbuffered takes the same route as
// Copy.
enum class ESendForm
{
	Copy,
	Swap,
	Unbuffered,
};

// The checks of the send path before the bytes go anywhere: the answer for a send that goes no
// further (refused, failed, or swallowed by a hold), or -1 when the send goes on.
int PreSendChecks( CNetConnection &connection, int32_t cubData, bool bAsDatagram )
{
	if ( !connection.BAreSendsCompleted() )
		return 0;
	// Also catches unbuffered sends of 2 GiB and more, whose unsigned size turns negative in the
	// conversion: 0x80000000 arrives as -2147483648.
	if ( cubData < 0 )
	{
		AssertMsg( false, "cubData >= 0" );
		return 0;
	}
	// A held connection pretends: the owner sees success, nothing leaves.
	if ( connection.GetConnectionType() != k_EConnectionTypeUDP && connection.GetFakeStateAction() == k_nFakeStateActionHold )
		return 1;
	// A raw stream has no message boundaries, so the message size limits do not apply to it.
	if ( connection.GetNetFlags() & ( k_uNetFlagRawStream | k_uNetFlagRawStreamSend ) )
		return -1;

	const int32_t cubLimit = bAsDatagram ? ( int32_t )k_nMaxDatagramSize : ( int32_t )k_cubMaxMsgDataSize;
	char szAddress[ 64 ];
	connection.GetRemoteAddress().ToString( szAddress, sizeof( szAddress ), false );
	// The limit itself is still allowed; one byte more fails.
	if ( cubData > cubLimit )
	{
		AssertMsg( false, "CNetConnection::BAsyncSend: data size of %d bytes exceeds max of %d, failing send to ip %s", cubData, cubLimit, szAddress );
		return 0;
	}
	// The threshold 0xA00000 is 10 MiB, 10485760 bytes, and a send of exactly that size is not
	// logged.
	if ( cubData > k_cubSuspiciouslyLargeSend )
	{
		CLogWatchContext context;
		context.m_adr = connection.GetRemoteAddress();
		// A warning passes every group level: the line is always written.
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_WARNING, 2, 1, &context,
			"CNetConnection::BAsyncSend: suspiciously large traffic of %d bytes - passing traffic anyway\n", cubData );
	}
	return -1;
}
} // namespace

// The send path shared by the three send forms. For the swap form pubData is the buffer's memory.
static bool BSendThroughConnection( CNetConnection &connection, CNetFilter *pHeadFilter, CNetConnection::SSLNetConnectionData_t *pSSLData,
	const void *pubData, int32_t cubData, bool bAsDatagram, ESendForm eForm, CUtlBuffer *pBuf )
{
	const int nEarly = PreSendChecks( connection, cubData, bAsDatagram );
	// 0 becomes false and 1 becomes true; only -1 lets the bytes go on.
	if ( nEarly >= 0 )
		return nEarly == 1;

	// WebSocket connections take this route even with TLS data, so the TLS connection is not used
	// for them here. Otherwise this is the route without TLS.
	if ( !pSSLData || connection.GetConnectionType() == k_EConnectionTypeWebSocket )
	{
		// Only the head of the chain is called; passing the data on from there is the filter's
		// task. Without filters the transport gets the bytes, and the final false tells it to add
		// the frame header itself.
		if ( pHeadFilter )
			return pHeadFilter->BFilterOutgoing( pubData, ( uint32_t )cubData, bAsDatagram );
		return connection.BInternalAsyncSend( pubData, ( uint32_t )cubData, bAsDatagram, false );
	}

	if ( bAsDatagram )
	{
		std::atomic< bool > &bReported = eForm == ESendForm::Swap ? s_bReportedDatagramSSLSwap : s_bReportedDatagramSSL;
		// exchange returns the previous value, so among several threads just one sees false and
		// makes the report. Later sends are refused silently.
		if ( !bReported.exchange( true ) )
			AssertMsg( false, "Can't use datagrams with SSL connections, SSL requires reliability." );
		return false;
	}
	ISSLConnection *pSSLConnection = pSSLData->m_pSSLConnection;
	// The attachment may exist before its connection does, hence the null check. Nothing more is
	// accepted once TLS has failed, closed or been asked to shut down.
	if ( !pSSLConnection || pSSLConnection->GetRunSSLResult() != k_EResultOK || pSSLConnection->BShutdownRequested() || pSSLConnection->BSSLClosed() )
		return false;

	// TLS data does not pass through the transport's own framing, so the header is built here. Raw
	// streams go out without one.
	if ( connection.GetConnectionType() == k_EConnectionTypeTCP && !( connection.GetNetFlags() & ( k_uNetFlagRawStream | k_uNetFlagRawStreamSend ) ) )
	{
		uint8_t rgubHeader[ k_cubTCPFrameHeader ];
		const uint32_t unLength = ( uint32_t )cubData;
		const uint32_t unMagic = k_unTCPFrameMagic;
		// Writes the length into bytes 0 to 3 and the magic into bytes 4 to 7, lowest byte first
		// whatever the machine's own order. A length of 300, which is 0x12C, becomes 2C 01 00 00.
		for ( int i = 0; i < 4; ++i )
		{
			rgubHeader[ i ] = uint8_t( unLength >> ( 8 * i ) );
			rgubHeader[ 4 + i ] = uint8_t( unMagic >> ( 8 * i ) );
		}
		// Header and payload are two sends in a row. Another send between them on the same
		// connection would make the receiver take its bytes for payload.
		if ( !pSSLConnection->BAsyncSend( rgubHeader, sizeof( rgubHeader ) ) )
			return false;
	}
	if ( eForm == ESendForm::Swap )
		return pSSLConnection->BAsyncSend( *pBuf );
	return pSSLConnection->BAsyncSend( pubData, ( uint32_t )cubData );
}

bool CNetConnection::BAsyncSend( const void *pubData, int32_t cubData, bool bAsDatagram )
{
	return BSendThroughConnection( *this, m_pNetFilter, m_pSSLConnectionData, pubData, cubData, bAsDatagram, ESendForm::Copy, nullptr );
}

bool CNetConnection::BAsyncSend( CUtlBuffer &buf, bool bAsDatagram )
{
	// The message runs from the buffer's base to its put position. After a refusal the contents
	// are left alone, so the caller still has them.
	const bool bSent = BSendThroughConnection( *this, m_pNetFilter, m_pSSLConnectionData, buf.Base(), buf.TellPut(), bAsDatagram, ESendForm::Swap, &buf );
	// TLS took the contents over; a transport copied what it sends. Either way they are not the caller's.
	if ( bSent )
		buf.Purge();
	return bSent;
}

bool CNetConnection::BAsyncUnbufferedSend( const void *pubData, uint32_t cubData, IUnbufferedSendCallback *pCompletion )
{
	const bool bSent = BSendThroughConnection( *this, m_pNetFilter, m_pSSLConnectionData, pubData, ( int32_t )cubData, false, ESendForm::Unbuffered, nullptr );
	// The completion is reported inside this call, for refused sends as well. Afterwards only the
	// local bSent is read, so the method does not rely on the connection surviving the callback.
	if ( pCompletion )
		pCompletion->OnUnbufferedSendCompleted( m_hConnection, bSent ? k_EResultOK : k_EResultIOFailure, pubData );
	return bSent;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void CNetConnection::DeliverBorrowed( const uint8_t *pubData, uint32_t cubData )
{
	CNetPacket *pPacket = CNet::AllocNetPacket();
	pPacket->Init( m_hConnection, pubData, cubData, nullptr, true );
	m_pConnectionCallback->RecvPkt( pPacket );
	// Gives up this method's own reference; an owner that called AddRef keeps the packet. The
	// pointer is a local, so this works even if the owner deleted the connection in RecvPkt.
	pPacket->Release();
}

void CNetConnection::DispatchRecvPacket( const uint8_t *pubData, uint32_t cubData )
{
	DeliverBorrowed( pubData, cubData );
}

bool CNetConnection::OnStreamMessage( const uint8_t *pubMsg, uint32_t cubMsg )
{
	// Copied first because the owner may delete this connection during the delivery, after which
	// no member may be read. The static check below then compares the saved handle with the bare
	// pointer.
	const HConnection hConnection = m_hConnection;
	DeliverBorrowed( pubMsg, cubMsg );
	return BStillRegistered( hConnection, this );
}

void CNetConnection::HandleReceivedPacket( CNetPacket *pPacket, bool bPlaintext )
{
	// Both a simulated hold and a simulated reset drop incoming data here, without telling the
	// owner.
	if ( m_eFakeStateAction > k_nFakeStateActionNone )
		return;
	if ( !m_pSSLConnectionData )
	{
		m_pConnectionCallback->RecvPkt( pPacket );
		return;
	}
	// Encrypted bytes go to the TLS connection, which returns the decrypted data through
	// RecvPlaintext. Before a TLS connection is attached they are dropped.
	if ( !bPlaintext )
	{
		if ( m_pSSLConnectionData->m_pSSLConnection )
			m_pSSLConnectionData->m_pSSLConnection->RecvPkt( pPacket );
		return;
	}
	// The owner has not been told of the connection while the handshake runs, so plaintext waits
	// in arrival order.
	if ( m_bSSLHandshakePending )
	{
		// A reference to the pointer, so that the list made on first use is stored in the
		// attachment and not in a local copy.
		CUtlLinkedList< CNetPacket * > *&pList = m_pSSLConnectionData->m_pListQueuedSSLRecvsPostHandshake;
		if ( !pList )
			pList = new CUtlLinkedList< CNetPacket * >;
		// The list needs its own reference, because the caller's may be gone once this call
		// returns.
		pPacket->AddRef();
		pList->AddAtTail( pPacket );
		return;
	}
	m_pConnectionCallback->RecvPkt( pPacket );
}

void CNetConnection::RecvPlaintext( const void *pubData, uint32_t cubData )
{
	if ( m_eFakeStateAction > k_nFakeStateActionNone )
		return;
	Assert( m_pSSLConnectionData );
	if ( !m_pSSLConnectionData )
		return;
	// Decrypted bytes can stop in the middle of a message. The parser keeps the unfinished part in
	// m_bufSSLRecv until the next call, and complete messages come back through OnStreamMessage. A
	// false result leads to an orderly disconnect.
	if ( !( m_uNetFlags & k_uNetFlagRawStream ) && GetConnectionType() != k_EConnectionTypeUDP )
	{
		IStreamParser &parser = m_pStreamParser ? *m_pStreamParser : CKestrel3StreamParser::Get();
		if ( !BHandleTCPMessageData( static_cast< const uint8_t * >( pubData ), cubData, m_pSSLConnectionData->m_bufSSLRecv, parser, *this,
				 GetRecvBufferSize() ) )
			CNet::AsyncDisconnect( m_hConnection );
		return;
	}
	// Raw streams and UDP have no frames to put together, so each piece goes to the owner as one
	// packet.
	DeliverBorrowed( static_cast< const uint8_t * >( pubData ), cubData );
}

// ---------------------------------------------------------------------------------------------
// Channel filters

void CNetConnection::AddNetFilter( CNetFilter *pNetFilter )
{
	Assert( pNetFilter );
	if ( !pNetFilter )
		return;
	// New filters go to the front: adding A and then B gives the chain B, A, and outgoing data
	// meets B first. The destructor also starts at the head, so callbacks are restored in the
	// reverse order of attachment.
	pNetFilter->Attach( this );
	pNetFilter->SetNextFilter( m_pNetFilter );
	m_pNetFilter = pNetFilter;
}

bool CNetConnection::BRemoveNetFilter( CNetFilter *pNetFilter )
{
	Assert( pNetFilter );
	Assert( m_pNetFilter );
	// Trails one step behind the loop; it stays null while the head is examined, and then the head
	// pointer itself has to be changed.
	CNetFilter *pPrevious = nullptr;
	for ( CNetFilter *pFilter = m_pNetFilter; pFilter; pPrevious = pFilter, pFilter = pFilter->GetNextFilter() )
	{
		if ( pFilter != pNetFilter )
			continue;
		if ( pPrevious )
			pPrevious->SetNextFilter( pFilter->GetNextFilter() );
		else
			m_pNetFilter = pFilter->GetNextFilter();
		// Cuts the filter off from the chain. The destructor deletes only what is still linked, so
		// from here on the filter belongs to the caller.
		pFilter->SetNextFilter( nullptr );
		return true;
	}
	return false;
}

bool CNetConnection::BRunFilterWakeUps()
{
	bool bAny = false;
	// The non-short-circuit |= makes sure every filter is woken, even after one has answered true.
	// A filter has to stay linked during its wake-up: BRemoveNetFilter clears its next pointer,
	// and the walk would end there.
	for ( CNetFilter *pNetFilter = m_pNetFilter; pNetFilter; pNetFilter = pNetFilter->GetNextFilter() )
		bAny |= pNetFilter->BOnWakeUp();
	return bAny;
}

// ---------------------------------------------------------------------------------------------

void CNetConnection::Validate( CValidator &validator, const char *pchName )
{
	// Claims the memory the destructor would free, so a new owned allocation belongs in both
	// places. Push and Pop must stay paired, so do not return early in between.
	validator.Push( "CNetConnection", this, pchName );
	if ( SSLNetConnectionData_t *pSSLData = m_pSSLConnectionData )
	{
		validator.ClaimMemory( pSSLData );
		// Memory supplied from outside does not belong to the buffer and is left for its owner to
		// claim.
		if ( pSSLData->m_bufSSLRecv.Base() && !pSSLData->m_bufSSLRecv.IsExternallyAllocated() )
			validator.ClaimMemory( pSSLData->m_bufSSLRecv.Base() );
		if ( pSSLData->m_pSSLConnection )
			pSSLData->m_pSSLConnection->Validate( validator, "m_pSSLConnection" );
		if ( CUtlLinkedList< CNetPacket * > *pList = pSSLData->m_pListQueuedSSLRecvsPostHandshake )
		{
			validator.ClaimMemory( pList );
			pList->Validate( validator, "m_pListQueuedSSLRecvsPostHandshake" );
			for ( int i = pList->Head(); i != pList->InvalidIndex(); i = pList->Next( i ) )
			{
				CNetPacket *pPacket = pList->Element( i );
				// A packet queued twice is reported once for the repeat and skipped, so its memory
				// is not claimed a second time.
				if ( validator.IsClaimed( pPacket ) )
				{
					validator.ReportDoubleClaim( "m_pListQueuedSSLRecvsPostHandshake" );
					continue;
				}
				validator.ClaimMemory( pPacket );
				// Borrowed bytes belong to someone else, so only data the packet owns is claimed.
				if ( pPacket->BOwnsData() )
					validator.ClaimMemory( pPacket->PubData() );
			}
		}
	}
	for ( CNetFilter *pNetFilter = m_pNetFilter; pNetFilter; pNetFilter = pNetFilter->GetNextFilter() )
		validator.ClaimMemory( pNetFilter );
	// A socket the connection merely uses is not claimed.
	if ( m_bOwnsSocket && m_hSocket != INVALID_SOCKET )
		validator.ClaimSocket( m_hSocket );
	validator.Pop();
}
