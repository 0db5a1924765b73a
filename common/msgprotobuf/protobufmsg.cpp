/*
 * Builds, parses, measures and sends messages made of an 8-byte prefix, a protobuf header and a
 * protobuf body. A message either owns a fresh header for sending or borrows the header of a
 * received packet, which it keeps referenced for that long. Sending runs in a fixed order:
 * measure, which stores the header length and the cached sizes, then write from those sizes, then
 * pass the bytes to a connection or handler. Reply deadlines go into the header before that. The
 * registry functions at the end look up a message's record for names and statistics.
 */
#include "common/msgprotobuf/protobufmsg.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "common/jobs/jobmgr.h"
#include "common/logging/logger.h"
#include "common/msgprotobuf/msgprotobuf_internal.h"
#include "common/msgprotobuf/protobufnetpacket.h"
#include "common/net/netpacket.h"
#include "common/netpacket_legacy_struct/msgpacketinfo.h"
#include "raro1/convar.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "zuza0/qprof.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_local.h"

namespace
{
constexpr uint64_t k_unProtobufConVarFlags = 0x400000004ull;

ConVar nCallerDeadlineHopLatencyMS( "@nCallerDeadlineHopLatencyMS", "10", k_unProtobufConVarFlags,
	"When we send a message expecting a reply from a job with a deadline, set the timeout on the message to [current time remaining in this job] "
	"- N ms.  A negative value prevents propagating caller deadlines down the chain" );
ConVar bLogMessageToProtobufClass( "@bLogMessageToProtobufClass", "1", k_unProtobufConVarFlags,
	"We we first discover the protobuf class used for a particular EMsg, log it" );

// This counts message bytes; the block is 4 bytes longer, for the use count in front.
constexpr uint32_t k_cubSendScratch = 2048;
// Every 21st use of a thread's scratch buffer wipes it, so old message bytes do not linger.
constexpr uint32_t k_cSendScratchUsesBeforeWipe = 20;

// A block of a 32-bit use count and the data bytes; made on a thread's first use, never freed.
CThreadLocalBase &SendScratchSlot()
{
	static CThreadLocalBase s_slot;
	return s_slot;
}

uint8_t *GetSendScratchBlock()
{
	uint8_t *pubBlock = static_cast< uint8_t * >( SendScratchSlot().Get() );
	if ( !pubBlock )
	{
		pubBlock = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( sizeof( uint32_t ) + k_cubSendScratch, __FILE__, __LINE__ ) );
		memset( pubBlock, 0, sizeof( uint32_t ) + k_cubSendScratch );
		SendScratchSlot().Set( pubBlock );
	}
	return pubBlock;
}

const char *BodyTypeName( const google::protobuf::Message *pMsg )
{
	return pMsg ? pMsg->GetDescriptor()->full_name().c_str() : "(null)";
}

// Set by the first message measured with a zero timeout, so the assertion fires once per process.
std::atomic< bool > s_bReportedZeroTimeout{ false };
} // namespace

// A thread that has not used its scratch buffer gets null and a count of 0; asking does not create
// the block.
const uint8_t *GetSendScratchBufferForTesting( uint32_t *pcUses )
{
	const uint8_t *pubBlock = static_cast< const uint8_t * >( SendScratchSlot().Get() );
	*pcUses = pubBlock ? MsgHeaderBytes::Read< uint32_t >( pubBlock ) : 0;
	return pubBlock ? pubBlock + sizeof( uint32_t ) : nullptr;
}

// ------------------------------------------------------------------------------------------------
// Construction

CProtoBufMsgBase::CProtoBufMsgBase() = default;

CProtoBufMsgBase::CProtoBufMsgBase( EMsg eMsg, int )
{
	InitForSending( static_cast< uint32_t >( eMsg ) );
}

CProtoBufMsgBase::CProtoBufMsgBase( EMsg eMsg, CKestrelID kestrelID, int32_t nSessionID )
{
	InitForSending( static_cast< uint32_t >( eMsg ) );
	m_pProtoBufHdr->set_kestrelid( kestrelID.ConvertToUint64() );
	m_pProtoBufHdr->set_client_sessionid( nSessionID );
}

// Builds the reply to a request: the request's source job becomes the target, so the answer finds
// the job that asked. A zero session or Kestrel ID is left unset, while the message ID and
// sequence number are copied by presence, so an explicit 0 is carried over.
CProtoBufMsgBase::CProtoBufMsgBase( EMsg eMsg, const CProtoBufMsgBase &msgRequest )
{
	InitForSending( static_cast< uint32_t >( eMsg ) );
	m_hConnection = msgRequest.m_hConnection;
	const CMsgProtoBufHeader &hdrRequest = msgRequest.ConstHdr();
	m_pProtoBufHdr->set_jobid_target( hdrRequest.jobid_source() );
	if ( hdrRequest.client_sessionid() != 0 )
		m_pProtoBufHdr->set_client_sessionid( hdrRequest.client_sessionid() );
	if ( hdrRequest.kestrelid() != 0 )
		m_pProtoBufHdr->set_kestrelid( hdrRequest.kestrelid() );
	if ( hdrRequest.has_messageid() )
		m_pProtoBufHdr->set_messageid( hdrRequest.messageid() );
	if ( hdrRequest.has_seq_num() )
		m_pProtoBufHdr->set_seq_num( hdrRequest.seq_num() );
}

// Overwrites the header pointer without freeing it, so it must run on a message that has no
// header, as in the constructors. The header length stays 0 until the message is measured.
void CProtoBufMsgBase::InitForSending( uint32_t eMsg )
{
	m_pProtoBufHdr = new CMsgProtoBufHeader;
	m_bOwnsHeader = true;
	m_ProtoBufMsgHeader.m_EMsgFlagged = eMsg | k_EMsgProtoBufFlag;
	m_ProtoBufMsgHeader.m_cubProtoBufExtHdr = 0;
}

CProtoBufMsgBase::~CProtoBufMsgBase()
{
	// A body made on an arena is freed with the arena and must not be deleted here.
	if ( m_pProtoBufBody && !m_pArena )
		delete m_pProtoBufBody;
	m_pProtoBufBody = nullptr;
	DropHeaderAndPacket();
}

// ------------------------------------------------------------------------------------------------
// Initialisation from a received packet

void CProtoBufMsgBase::InternalInitFromPacket( IMsgNetPacket *pPacket )
{
	// Both callers drop the old header and packet first, because these pointers are overwritten.
	m_pNetPacket = pPacket;
	m_bInvalid = false;
	pPacket->AddRef();

	if ( pPacket->GetEMsgFormatType() == k_EMsgFormatTypeProtocolBuffer && pPacket->CubData() >= sizeof( ProtoBufMsgHeader_t ) )
	{
		m_hConnection = pPacket->GetCNetPacket()->GetHConnection();
		memcpy( &m_ProtoBufMsgHeader, pPacket->PubData(), sizeof( m_ProtoBufMsgHeader ) );
		// The header belongs to the packet, and the reference taken above keeps it alive. Edits
		// through this message therefore change the packet's header too.
		m_pProtoBufHdr = static_cast< CProtoBufNetPacket * >( pPacket )->GetProtoBufHdr();
		m_bOwnsHeader = false;
		// The sum is taken in 64 bits: a claimed length of 0xFFFFFFFC plus 8 would wrap to 4 in 32
		// bits and pass.
		if ( pPacket->CubData() < static_cast< uint64_t >( m_ProtoBufMsgHeader.m_cubProtoBufExtHdr ) + sizeof( ProtoBufMsgHeader_t ) )
		{
			m_bInvalid = true;
			return;
		}
	}
	else
	{
		if ( pPacket->GetEMsgFormatType() != k_EMsgFormatTypeProtocolBuffer )
			AssertMsg( false, "pNetPacket->GetEMsgFormatType() == k_EMsgFormatTypeProtocolBuffer" );
		else
			AssertMsg( false, "(size_t) pNetPacket->CubData() >= sizeof( ProtoBufMsgHeader_t )" );
		// The message is marked invalid but still gets an empty header, so the accessors have an
		// object to read.
		m_bInvalid = true;
		m_ProtoBufMsgHeader.m_EMsgFlagged = k_EMsgProtoBufFlag;
		m_ProtoBufMsgHeader.m_cubProtoBufExtHdr = 0;
		if ( m_pArena )
		{
			m_pProtoBufHdr = google::protobuf::Arena::CreateMessage< CMsgProtoBufHeader >( m_pArena );
			m_bOwnsHeader = false;
		}
		else
		{
			m_pProtoBufHdr = new CMsgProtoBufHeader;
			m_bOwnsHeader = true;
		}
		return;
	}

	// InitHeaderFromPacket detaches the body before coming here, which is how it skips the parse.
	if ( m_pProtoBufBody )
	{
		const uint32_t cubHeader = m_ProtoBufMsgHeader.m_cubProtoBufExtHdr;
		const int64_t cubBody = static_cast< int64_t >( pPacket->CubData() ) - static_cast< int64_t >( sizeof( ProtoBufMsgHeader_t ) ) - cubHeader;
		if ( cubBody < 0 )
		{
			m_bInvalid = true;
			AssertMsg( false, "Missing ProtoBuf body %s in message: %s(%d)", BodyTypeName( m_pProtoBufBody ), PchMsgNameFromEMsg( GetEMsg() ),
				static_cast< int >( GetEMsg() ) );
			return;
		}
		// In a 100-byte packet with a 20-byte header, the body starts at offset 28 and is 72 bytes
		// long.
		const uint8_t *pubBody = pPacket->PubData() + sizeof( ProtoBufMsgHeader_t ) + cubHeader;
		m_pProtoBufBody->Clear();
		// A partial parse accepts a body that lacks required fields, so IsInitialized has to test
		// for them separately.
		if ( !m_pProtoBufBody->ParsePartialFromArray( pubBody, static_cast< int >( cubBody ) ) || !m_pProtoBufBody->IsInitialized() )
		{
			m_bInvalid = true;
			AssertMsg( false, "Failed parsing ProtoBuf body %s out of message: %s(%d)", BodyTypeName( m_pProtoBufBody ),
				PchMsgNameFromEMsg( GetEMsg() ), static_cast< int >( GetEMsg() ) );
			return;
		}
	}

	LearnBodyClass( pPacket );
}

// The first job a message type starts teaches the registry the type's body class.
void CProtoBufMsgBase::LearnBodyClass( IMsgNetPacket *pPacket )
{
	// The record is written without a lock, so this is limited to the main thread, and to the
	// packet that started the current job.
	if ( !ThreadInMainThread() || !g_pJobCur || g_pJobCur->GetStartingNetPacket() != pPacket )
		return;
	// Records are the registry's and only reached read-only through the job type.
	MessageInfo_t *pMsgInfo = const_cast< MessageInfo_t * >( g_pJobCur->GetCreationMessageInfo() );
	if ( !pMsgInfo )
		return;
	// The top four bits of the number select the kind; 0x10000005 gives 1 and is skipped.
	const uint32_t unKind = pMsgInfo->eMsg >> 28;
	if ( unKind == 1 || unKind == 2 )
		return;

	const google::protobuf::Message *pPrototype = GetBodyPrototype();
	if ( !pMsgInfo->pBodyPrototype )
	{
		// A null prototype leaves the record empty, so a later message can still fill it.
		pMsgInfo->pBodyPrototype = pPrototype;
		if ( pPrototype && bLogMessageToProtobufClass.GetInt() != 0 )
		{
			LogEventNoContext( __FILE__, __LINE__, k_ESpewNetwork, SPEW_MESSAGE, 4, 1, "MessageToProtobufClass: Message '%s' uses protobuf msgclass '%s'\n",
				pMsgInfo->pchMsgName, BodyTypeName( pPrototype ) );
		}
	}
	else if ( pPrototype && pPrototype != pMsgInfo->pBodyPrototype )
	{
		// A mismatch is reported, and the prototype registered first stays in place.
		AssertMsg( false, "Job %s being started by message %s, but prototype is not the same as the previously-registered one %s?", g_pJobCur->GetName(),
			BodyTypeName( pPrototype ), BodyTypeName( pMsgInfo->pBodyPrototype ) );
	}
}

// Deletes the header if this message owns it and otherwise forgets it, since a borrowed one
// belongs to the packet released next. Clearing the pointers makes a second call harmless.
void CProtoBufMsgBase::DropHeaderAndPacket()
{
	if ( m_bOwnsHeader )
		delete m_pProtoBufHdr;
	m_pProtoBufHdr = nullptr;
	m_bOwnsHeader = false;
	if ( m_pNetPacket )
		m_pNetPacket->Release();
	m_pNetPacket = nullptr;
}

// Takes the body out before the rest is dropped, so that a message object used for many packets
// can keep one body allocation. The caller has to put it back or free it.
google::protobuf::Message *CProtoBufMsgBase::DetachBodyAndRelease()
{
	google::protobuf::Message *pBody = m_pProtoBufBody;
	m_pProtoBufBody = nullptr;
	DropHeaderAndPacket();
	return pBody;
}

// Attaches the body before reading the packet, so the body is parsed too. The previous packet is
// released before the new one is referenced, so the caller needs its own reference on pPacket.
bool CProtoBufMsgBase::InitFromPacket( IMsgNetPacket *pPacket )
{
	CQProfScope scope( "CProtoBufMsg::InitFromPacket( IMsgNetPacket )", k_nBudgetGroupNetworkMsg );
	google::protobuf::Message *pBody = DetachBodyAndRelease();
	if ( pBody )
	{
		pBody->Clear();
		m_pProtoBufBody = pBody;
	}
	else
	{
		AllocProtoBufBody();
	}
	InternalInitFromPacket( pPacket );
	return !m_bInvalid;
}

// Reads the header alone: the body is attached after the packet has been read, and stays empty.
// The raw body bytes remain available through PubBody and CubBody.
bool CProtoBufMsgBase::InitHeaderFromPacket( IMsgNetPacket *pPacket )
{
	CQProfScope scope( "CProtoBufMsg::InitHeaderFromPacket( IMsgNetPacket )", k_nBudgetGroupNetworkMsg );
	google::protobuf::Message *pBody = DetachBodyAndRelease();
	InternalInitFromPacket( pPacket );
	if ( pBody )
	{
		pBody->Clear();
		m_pProtoBufBody = pBody;
	}
	else
	{
		AllocProtoBufBody();
	}
	return !m_bInvalid;
}

void CProtoBufMsgBase::AllocProtoBufBody()
{
	if ( m_pProtoBufBody )
	{
		AssertMsg( false, "!m_pProtoBufBody" );
		if ( !m_pArena )
			delete m_pProtoBufBody;
	}
	// A null arena makes New allocate on the heap, and the destructor then deletes the body.
	// Without a prototype the message has no body object.
	m_pProtoBufBody = m_pBodyPrototype ? m_pBodyPrototype->New( m_pArena ) : nullptr;
}

void CProtoBufMsgBase::ReleaseHeaderAndPacket()
{
	if ( m_pProtoBufBody )
		AssertMsg( false, "m_pProtoBufBody == NULL" );
	DropHeaderAndPacket();
}

const google::protobuf::Message *CProtoBufMsgBase::GetBodyPrototype() const
{
	// The generated factory returns one shared instance per compiled message type, which lets
	// LearnBodyClass compare prototypes by pointer.
	if ( m_pProtoBufBody )
		return google::protobuf::MessageFactory::generated_factory()->GetPrototype( m_pProtoBufBody->GetDescriptor() );
	return m_pBodyPrototype;
}

// Points into the packet without copying, so the result is good while this message holds the
// packet. A message built for sending has no packet and gives null.
const uint8_t *CProtoBufMsgBase::PubBody()
{
	if ( !m_pNetPacket || m_bInvalid )
		return nullptr;
	return m_pNetPacket->PubData() + sizeof( ProtoBufMsgHeader_t ) + m_ProtoBufMsgHeader.m_cubProtoBufExtHdr;
}

uint32_t CProtoBufMsgBase::CubBody()
{
	// Messages whose header length exceeds the packet were marked invalid at initialisation, so
	// the subtraction below does not wrap. CubSerializedWithRawBody overwrites that length with
	// the newly measured one.
	if ( !m_pNetPacket || m_bInvalid )
		return 0;
	return m_pNetPacket->CubData() - sizeof( ProtoBufMsgHeader_t ) - m_ProtoBufMsgHeader.m_cubProtoBufExtHdr;
}

// ------------------------------------------------------------------------------------------------
// Serialization

uint32_t CProtoBufMsgBase::CubSerializedWithRawBody( uint32_t cubRawBody )
{
	// The exchange runs after the zero test, so messages with another timeout do not use up the
	// single report.
	if ( m_pProtoBufHdr->timeout_ms() == 0 && !s_bReportedZeroTimeout.exchange( true ) )
	{
		AssertMsg( false, "Sending msg of type '%s' with timeout=0.  Receiver won't have any time to service it!", "??" );
	}
	// ByteSizeLong also stores the sizes that WritePrefixHeaderAndBody reads back. Measure after
	// the last edit to the header or body, or the write will use stale sizes.
	const uint32_t cubHeader = static_cast< uint32_t >( m_pProtoBufHdr->ByteSizeLong() );
	m_ProtoBufMsgHeader.m_cubProtoBufExtHdr = cubHeader;
	const uint32_t cubBody = m_pProtoBufBody ? static_cast< uint32_t >( m_pProtoBufBody->ByteSizeLong() ) : 0;
	// A 30-byte header with 100 raw bytes and no protobuf body gives 8 + 30 + 100 = 138.
	return static_cast< uint32_t >( sizeof( ProtoBufMsgHeader_t ) ) + cubHeader + cubRawBody + cubBody;
}

uint32_t CProtoBufMsgBase::CubSerialized()
{
	return CubSerializedWithRawBody( 0 );
}

uint32_t CProtoBufMsgBase::WritePrefixHeaderAndBody( uint8_t *pBuffer, uint32_t cubBuffer, uint32_t cubRawBody, const char *pchRawBodyCheck )
{
	CQProfScope scope( "CProtoBufMsgBase::SerializeWriteBytes", k_nBudgetGroupNetworkMsg );
	if ( !pBuffer )
	{
		AssertMsg( false, "pBuffer" );
		return 0;
	}
	// Everything is measured before anything is written: a short buffer gets no bytes at all.
	const uint64_t cubMsg = sizeof( ProtoBufMsgHeader_t ) + static_cast< uint64_t >( m_pProtoBufHdr->GetCachedSize() ) +
		( m_pProtoBufBody ? static_cast< uint64_t >( m_pProtoBufBody->GetCachedSize() ) : 0 );
	if ( cubMsg > cubBuffer )
	{
		AssertMsg( false, "pEnd <= pubMsgBytes + cubBuffer" );
		return 0;
	}
	// The raw body is not written here, but room for it is required; pchRawBodyCheck supplies the
	// assertion text.
	if ( cubMsg + cubRawBody > cubBuffer )
	{
		AssertMsg( false, "%s", pchRawBodyCheck );
		return 0;
	}
	// The length in this prefix comes from the last measurement, the same one that cached the
	// sizes used below.
	memcpy( pBuffer, &m_ProtoBufMsgHeader, sizeof( m_ProtoBufMsgHeader ) );
	uint8_t *pEnd = m_pProtoBufHdr->SerializeWithCachedSizesToArray( pBuffer + sizeof( ProtoBufMsgHeader_t ) );
	if ( m_pProtoBufBody )
		pEnd = m_pProtoBufBody->SerializeWithCachedSizesToArray( pEnd );
	// Raw body bytes are not part of the result: with an 8-byte prefix, a 30-byte header and 100
	// raw bytes to follow, it returns 38, the offset where they belong.
	return static_cast< uint32_t >( pEnd - pBuffer );
}

uint32_t CProtoBufMsgBase::SerializeWriteBytes( uint8_t *pBuffer, uint32_t cubBuffer )
{
	return WritePrefixHeaderAndBody( pBuffer, cubBuffer, 0, "" );
}

// Returns the number of bytes written, not a flag. Earlier contents of the string are replaced.
uint32_t CProtoBufMsgBase::BSerializeToString( std::string *pstrOut )
{
	const uint32_t cubMsg = CubSerialized();
	pstrOut->assign( cubMsg, '\0' );
	return SerializeWriteBytes( reinterpret_cast< uint8_t * >( pstrOut->data() ), cubMsg );
}

// ------------------------------------------------------------------------------------------------
// Sending

namespace
{
// cubSerialized has to come from CubSerialized, called after the last edit, because it sizes the
// buffer and the write relies on the sizes cached by that call.
bool BSendInBuffer( CProtoBufMsgBase &msg, HConnection hConnection, uint32_t cubSerialized, bool bCount )
{
	CUtlBuffer buf;
	buf.EnsureCapacity( static_cast< int >( cubSerialized ) );
	const uint32_t cubWritten = msg.SerializeWriteBytes( buf.Base(), cubSerialized );
	// The bytes were written straight through Base(), so the put position has to be moved past
	// them by hand.
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, static_cast< int >( cubWritten ) );
	if ( bCount )
		GMessageList().AccumulateSendStats( msg, cubSerialized );
	// The message type is already in the serialized prefix, so no separate EMsg is given.
	return CNet::BAsyncSend( k_EMsgInvalid, hConnection, buf );
}
} // namespace

bool CProtoBufMsgBase::BAsyncSend( HConnection hConnection )
{
	return BSendInBuffer( *this, hConnection, CubSerialized(), true );
}

// Uses a size the caller measured and adds nothing to the send statistics, unlike the overload
// that measures for itself.
bool CProtoBufMsgBase::BAsyncSend( HConnection hConnection, uint32_t cubSerialized )
{
	return BSendInBuffer( *this, hConnection, cubSerialized, false );
}

bool CProtoBufMsgBase::BAsyncSend( IProtoBufSendHandler &handler )
{
	return BAsyncSendInternal( handler, false );
}

bool CProtoBufMsgBase::BAsyncSendDatagram( IProtoBufSendHandler &handler )
{
	return BAsyncSendInternal( handler, true );
}

bool CProtoBufMsgBase::BAsyncSendDatagram( HConnection hConnection )
{
	CProtoBufHConnectionSendHandler handler( hConnection );
	return BAsyncSendInternal( handler, true );
}

// Serializes into the thread's scratch block, or into a heap block above 2048 bytes, then counts
// and sends. The buffer is freed or reused after the handler returns, so a handler must not keep
// the pointer.
bool CProtoBufMsgBase::BAsyncSendInternal( IProtoBufSendHandler &handler, bool bDatagram )
{
	CQProfScope scope( "CProtoBufMsg::BAsyncSendInternal", k_nBudgetGroupNetworkMsg );
	const uint32_t cubMsg = CubSerialized();
	const bool bScratch = cubMsg <= k_cubSendScratch;
	uint8_t *pubScratchBlock = nullptr;
	uint32_t cUsesBefore = 0;
	uint8_t *pubData;
	if ( bScratch )
	{
		pubScratchBlock = GetSendScratchBlock();
		cUsesBefore = MsgHeaderBytes::Read< uint32_t >( pubScratchBlock );
		// The use is counted before the send, and the old value is kept to decide on the wipe
		// afterwards.
		MsgHeaderBytes::Write< uint32_t >( pubScratchBlock, cUsesBefore + 1 );
		pubData = pubScratchBlock + sizeof( uint32_t );
	}
	else
	{
		pubData = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubMsg, __FILE__, __LINE__ ) );
	}

	SerializeWriteBytes( pubData, cubMsg );
	GMessageList().AccumulateSendStats( *this, cubMsg );
	const bool bResult =
		bDatagram ? handler.BAsyncSendDatagram( k_EMsgInvalid, pubData, cubMsg ) : handler.BAsyncSend( k_EMsgInvalid, pubData, cubMsg );

	// Uses that find a count of 0 to 19 leave the buffer alone; the 21st finds 20, wipes it and
	// restarts the count.
	if ( bScratch && cUsesBefore > k_cSendScratchUsesBeforeWipe - 1 )
	{
		// The whole buffer is cleared, not just cubMsg bytes, because an earlier and longer
		// message may have left data further on.
		memset( pubData, 0, k_cubSendScratch );
		MsgHeaderBytes::Write< uint32_t >( pubScratchBlock, 0 );
	}
	else
	{
		// The wipe has to come before the free below, while the buffer still belongs to this call.
		if ( m_bWipeAfterSend )
			memset( pubData, 0, cubMsg );
		if ( !bScratch )
			g_pMemAllocKestrel()->Free( pubData );
	}
	return bResult;
}

bool CProtoBufHConnectionSendHandler::BAsyncSend( EMsg eMsg, const uint8_t *pubData, uint32_t cubData )
{
	return CNet::BAsyncSend( eMsg, m_hConnection, pubData, cubData );
}

bool CProtoBufHConnectionSendHandler::BAsyncSendDatagram( EMsg, const uint8_t *pubData, uint32_t cubData )
{
	return CNet::BAsyncSendDatagram( m_hConnection, pubData, cubData );
}

// ------------------------------------------------------------------------------------------------
// Reply deadlines

bool CProtoBufMsgBase::ExpectingReply( CJob &job )
{
	CQProfScope scope( "CProtoBufMsgBase::ExpectingReply", k_nBudgetGroupNetworkMsg );
	job.GetJobMgr().PreDispatchHook();
	Hdr().set_jobid_source( job.GetJobID().ToUint64() );
	// False tells the caller that no reply should be awaited. The source job ID has already been
	// set by then, and the timeout becomes 0.
	if ( job.m_bAborted )
	{
		Hdr().set_timeout_ms( 0 );
		return false;
	}

	const int nHopLatencyMS = nCallerDeadlineHopLatencyMS.GetInt();
	// The deadline is passed on if it has not triggered, the job gives no reason to outlive it,
	// and the hop latency is not negative. Otherwise the message goes out without a timeout.
	if ( job.BHasCallerDeadline() && !job.BCallerDeadlineTriggered() && !job.GetNoAbortOnCallerDeadlineReason() && nHopLatencyMS >= 0 )
	{
		const int64_t msRemaining = job.GetMicrosecsUntilCallerDeadline() / 1000;
		// With 250900 microseconds left and a latency of 10, the remainder is cut to 250 ms and
		// the timeout becomes 240. With 10 ms or less left, the result is not positive and no
		// timeout can be given.
		const int64_t msTimeout = msRemaining - nHopLatencyMS;
		if ( msTimeout > 0 )
		{
			Hdr().set_timeout_ms( static_cast< int32_t >( msTimeout ) );
			return true;
		}

		const MessageInfo_t *pMsgInfo = GMessageList().GetMessageInfo( *this );
		const char *pchReason = job.GetNoAbortOnCallerDeadlineReason();
		if ( !pchReason )
		{
			char szReason[ 256 ];
			if ( pMsgInfo )
				Q_snprintf( szReason, sizeof( szReason ), "Not enough time to send '%s' and get reply", pMsgInfo->pchMsgName );
			else
				Q_snprintf( szReason, sizeof( szReason ), "Not enough time to send msg %d and get reply", static_cast< int >( GetEMsg() ) );
			job.LogAbort( szReason );
			Hdr().set_timeout_ms( 0 );
			return false;
		}
		if ( pMsgInfo )
		{
			LogEventNoContext( __FILE__, __LINE__, k_ESpewJob, SPEW_MESSAGE, 4, 1,
				"Only %dms remaining until caller deadline.  Sending message '%s' anyway (%s)\n", static_cast< int >( msRemaining ), pMsgInfo->pchMsgName,
				pchReason );
		}
		else
		{
			LogEventNoContext( __FILE__, __LINE__, k_ESpewJob, SPEW_MESSAGE, 4, 1,
				"Only %dms remaining until caller deadline.  Sending msg %d anyway (%s)\n", static_cast< int >( msRemaining ),
				static_cast< int >( GetEMsg() ), pchReason );
		}
	}
	// Clearing also removes a timeout left in the header by an earlier call on the same message.
	Hdr().clear_timeout_ms();
	return true;
}

// Deadline and abort handling need the job object, which is at hand if the ID is that of the
// current job. For another ID the source job is filled in and the answer is true.
bool CProtoBufMsgBase::ExpectingReply( JobID_t jobID )
{
	if ( g_pJobCur && g_pJobCur->GetJobID() == jobID )
		return ExpectingReply( *g_pJobCur );
	Hdr().set_jobid_source( jobID.ToUint64() );
	return true;
}

// ------------------------------------------------------------------------------------------------
// Header accessors

void CProtoBufMsgBase::GetHdrIP( CIPAddress *pOut ) const
{
	*pOut = HdrIPFromProtoBufHeader( ConstHdr(), "ConstHdr().ip_v6().length() == 16" );
}

// Gives 0 for an unset address and for IPv6, which has no 32-bit form. The two assertions tell a
// 16-byte IPv6 address from one of the wrong length.
uint32_t CProtoBufMsgBase::GetHdrIPv4() const
{
	switch ( ConstHdr().ip_addr_case() )
	{
	case CMsgProtoBufHeader::kIp:
		return ConstHdr().ip();
	case CMsgProtoBufHeader::kIpV6:
		if ( ConstHdr().ip_v6().length() == 16 )
			AssertMsg( false, "CIPAndPort::GetIPv4 called on IPv6 address" );
		else
			AssertMsg( false, "ConstHdr().ip_v6().length() == 16" );
		return 0;
	default:
		return 0;
	}
}

void CProtoBufMsgBase::SetHdrIP( const CIPAddress &adr )
{
	SetHdrIPInProtoBufHeader( Hdr(), adr );
}

// Copies who the client is, leaving job IDs and session alone. The first group of fields
// overwrites the target even with defaults; the spoofing flag and token fields are written if set
// in the source, so the target may keep its own.
void CProtoBufMsgBase::CopyClientInfoFrom( const CProtoBufMsgBase &msgSource )
{
	const CMsgProtoBufHeader &src = msgSource.ConstHdr();
	CMsgProtoBufHeader &dst = Hdr();
	dst.set_kestrelid( src.kestrelid() );
	dst.set_auth_account_flags( src.auth_account_flags() );
	dst.set_is_from_external_source( src.is_from_external_source() );
	CIPAddress adr;
	msgSource.GetHdrIP( &adr );
	// Going through CIPAddress carries IPv4 and IPv6 by the same path.
	SetHdrIP( adr );
	dst.set_realm( src.realm() );
	if ( src.admin_spoofing_user() )
		dst.set_admin_spoofing_user( true );
	if ( src.token_source() != 0 )
		dst.set_token_source( src.token_source() );
	if ( src.token_id() != 0 )
		dst.set_token_id( src.token_id() );
}

// An index outside the list, negative ones included, gives the default system ID and does not
// reach the repeated field's accessor.
KestrelSysID_t CProtoBufMsgBase::GetForwardToSysID( int i ) const
{
	if ( i < 0 || i >= ConstHdr().forward_to_sysid_size() )
		return k_KestrelSysIDDefault;
	return SysIDFromProtoBufValue( ConstHdr().forward_to_sysid( i ) );
}

bool CProtoBufMsgBase::BIsClientSessionExcluded( int32_t nSessionID ) const
{
	for ( int32_t nExcluded : ConstHdr().exclude_client_sessionids() )
	{
		if ( nExcluded == nSessionID )
			return true;
	}
	return false;
}

// The struct header has no room for the protobuf flag's meaning, so the mask leaves the plain
// message number. InitFromClientStructHdr is the reverse and puts the flag back.
void CProtoBufMsgBase::WriteToClientStructHdr( ClientStructMsgHdr_t *pHdr ) const
{
	pHdr->SetEMsg( m_ProtoBufMsgHeader.m_EMsgFlagged & k_EMsgMask );
	pHdr->SetTargetJobID( JobID_t( ConstHdr().jobid_target() ) );
	pHdr->SetSourceJobID( JobID_t( ConstHdr().jobid_source() ) );
	pHdr->SetKestrelID( ConstHdr().kestrelid() );
	pHdr->SetSessionID( ConstHdr().client_sessionid() );
}

void CProtoBufMsgBase::InitFromClientStructHdr( HConnection hConnection, const ClientStructMsgHdr_t &hdr )
{
	// An existing header is kept and updated, so fields that the struct layout does not carry
	// retain their values.
	if ( !m_pProtoBufHdr )
	{
		m_pProtoBufHdr = new CMsgProtoBufHeader;
		m_bOwnsHeader = true;
	}
	m_hConnection = hConnection;
	m_ProtoBufMsgHeader.m_EMsgFlagged = hdr.GetEMsg() | k_EMsgProtoBufFlag;
	m_pProtoBufHdr->set_kestrelid( hdr.GetKestrelID() );
	m_pProtoBufHdr->set_client_sessionid( hdr.GetSessionID() );
	m_pProtoBufHdr->set_jobid_source( hdr.GetSourceJobID().ToUint64() );
	m_pProtoBufHdr->set_jobid_target( hdr.GetTargetJobID().ToUint64() );
}

// ------------------------------------------------------------------------------------------------
// The registry's answers for messages

MessageInfo_t *CMessageList::GetMessageInfo( const CProtoBufMsgBase &msg ) const
{
	// The target job name takes part in the lookup, so two messages with the same EMsg can resolve
	// to different records.
	return FindMessageInfoByJobNameRule( *this, msg.GetEMsg(), msg.ConstHdr().target_job_name().c_str() );
}

void CMessageList::AccumulateSendStats( const CProtoBufMsgBase &msg, uint32_t cubMsg )
{
	AccumulateSendStats( GetMessageInfo( msg ), cubMsg );
}

const char *PchMsgNameFromProtoBufMsg( const CProtoBufMsgBase &msg )
{
	const MessageInfo_t *pMsgInfo = GMessageList().GetMessageInfo( msg );
	return pMsgInfo ? pMsgInfo->pchMsgName : "Unknown";
}

// Leaves out fields that are zero or invalid: an unregistered message 1303 with app ID 7 and
// nothing else set reads "emsg=1303 appid=7".
CUtlString DescribeProtoBufMsg( const CProtoBufMsgBase &msg )
{
	CUtlString sOut;
	const MessageInfo_t *pMsgInfo = GMessageList().GetMessageInfo( msg );
	if ( pMsgInfo )
		sOut.Format( "%s (emsg=%d)", pMsgInfo->pchMsgName, static_cast< int >( msg.GetEMsg() ) );
	else
		sOut.Format( "emsg=%d", static_cast< int >( msg.GetEMsg() ) );
	const uint64_t ulKestrelID = msg.ConstHdr().kestrelid();
	if ( ulKestrelID != 0 )
		sOut.AppendFormat( " kestrelid=%s (%llu)", CKestrelID::Render( ulKestrelID ), static_cast< unsigned long long >( ulKestrelID ) );
	CIPAddress adr;
	msg.GetHdrIP( &adr );
	if ( adr.IsValid() )
	{
		char szAddress[ 48 ];
		adr.ToString( szAddress, sizeof( szAddress ), nullptr );
		sOut.AppendFormat( " ip=%s", szAddress );
	}
	if ( msg.ConstHdr().routing_appid() != 0 )
		sOut.AppendFormat( " appid=%u", msg.ConstHdr().routing_appid() );
	return sOut;
}

CLogWatchContext BuildLogWatchContextForMsg( const CProtoBufMsgBase &msg )
{
	CLogWatchContext context;
	context.m_ulKestrelID = msg.ConstHdr().kestrelid();
	CIPAddress adr;
	msg.GetHdrIP( &adr );
	// Without a valid address in the header, the context keeps the address it was constructed
	// with.
	if ( adr.IsValid() )
		static_cast< CIPAddress & >( context.m_adr ) = adr;
	return context;
}
