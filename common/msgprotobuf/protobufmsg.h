// Protobuf messages: CProtoBufMsgBase is one message, the 8-byte prefix, a CMsgProtoBufHeader and a
// body that is itself a protobuf message. It is built for sending (with a header of its own) or from a
// received IMsgNetPacket, whose parsed header it then borrows and whose bytes it parses the body
// from. CProtoBufMsg<void> never parses its body: it forwards the packet's body bytes, or a
// replacement body the caller sets, unchanged. Also serialization, the sends (through a send handler
// or straight to a connection), the reply deadline a job carries down to the message it sends, and the
// registry's answers for messages. A message is used by one thread at a time.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "common/jobs/job.h"
#include "common/kestrelid/kestrelid.h"
#include "common/msg/messagelist.h"
#include "common/netpacket_legacy_struct/msgnetpacket.h"
#include "schema/kestrelmessages_base.pb.h"

struct CLogWatchContext;
class CUtlString;

class CProtoBufMsgBase
{
public:
	// Where a serialized message goes. The layer counts its own sends, so it always passes EMsg 0.
	class IProtoBufSendHandler
	{
	public:
		virtual bool BAsyncSend( EMsg eMsg, const uint8_t *pubData, uint32_t cubData ) = 0;
		virtual bool BAsyncSendDatagram( EMsg eMsg, const uint8_t *pubData, uint32_t cubData ) = 0;

	protected:
		~IProtoBufSendHandler() = default;
	};

	// Empty: no header, body or packet until an initialisation.
	CProtoBufMsgBase();
	// For sending: a header of its own; n is not used.
	CProtoBufMsgBase( EMsg eMsg, int n );
	CProtoBufMsgBase( EMsg eMsg, CKestrelID kestrelID, int32_t nSessionID );
	// A reply: it goes to the request's source job on the request's connection, for the same session,
	// account and message id.
	CProtoBufMsgBase( EMsg eMsg, const CProtoBufMsgBase &msgRequest );
	virtual ~CProtoBufMsgBase();
	CProtoBufMsgBase( const CProtoBufMsgBase & ) = delete;
	CProtoBufMsgBase &operator=( const CProtoBufMsgBase & ) = delete;

	// Re-initialise from a packet (one reference held until the next initialisation or the end),
	// parsing the body, or leaving it empty. False when the message came out invalid.
	virtual bool InitFromPacket( IMsgNetPacket *pPacket );
	virtual bool InitHeaderFromPacket( IMsgNetPacket *pPacket );
	// The whole serialized size; caches the sizes SerializeWriteBytes uses, so it must come first.
	virtual uint32_t CubSerialized();
	// Writes the message and returns the bytes written. A buffer shorter than the message is reported
	// and nothing is written (0).
	virtual uint32_t SerializeWriteBytes( uint8_t *pBuffer, uint32_t cubBuffer );
	// The received body bytes; null and 0 without a packet or for an invalid message.
	virtual const uint8_t *PubBody();
	virtual uint32_t CubBody();

	EMsg GetEMsg() const { return static_cast< EMsg >( m_ProtoBufMsgHeader.m_EMsgFlagged & k_EMsgMask ); }
	bool BIsValid() const { return !m_bInvalid; }
	const CMsgProtoBufHeader &ConstHdr() const { return *m_pProtoBufHdr; }
	CMsgProtoBufHeader &Hdr() { return *m_pProtoBufHdr; }
	HConnection GetHConnection() const { return m_hConnection; }
	IMsgNetPacket *GetNetPacket() const { return m_pNetPacket; }
	google::protobuf::Message *GetProtoBufBody() const { return m_pProtoBufBody; }
	// The default instance of the body's type: the body's own, else the one the message was made for.
	const google::protobuf::Message *GetBodyPrototype() const;
	// Sends overwrite the serialized bytes with zeros once the transport has them.
	void SetWipeAfterSend( bool bWipe ) { m_bWipeAfterSend = bWipe; }

	// Resizes the string to the serialized size and writes the message into it; the bytes written.
	uint32_t BSerializeToString( std::string *pstrOut );

	// Sends: each serializes first and answers the transport's result.
	bool BAsyncSend( HConnection hConnection );
	// With the size from the caller's own CubSerialized; not counted in the statistics.
	bool BAsyncSend( HConnection hConnection, uint32_t cubSerialized );
	bool BAsyncSend( IProtoBufSendHandler &handler );
	bool BAsyncSendDatagram( IProtoBufSendHandler &handler );
	bool BAsyncSendDatagram( HConnection hConnection );

	// Stamps the message with the job as its source and carries the job's caller deadline, less the hop
	// latency, down as timeout_ms. False: do not send (the job is, or has just been, aborted).
	bool ExpectingReply( CJob &job );
	bool ExpectingReply( JobID_t jobID );

	void GetHdrIP( CIPAddress *pOut ) const;
	// The ip number; 0 (after a report) for an IPv6 address, 0 when none is set.
	uint32_t GetHdrIPv4() const;
	void SetHdrIP( const CIPAddress &adr );
	void CopyClientInfoFrom( const CProtoBufMsgBase &msgSource );
	KestrelSysID_t GetForwardToSysID( int i ) const;
	bool BIsClientSessionExcluded( int32_t nSessionID ) const;
	// The fields both headers have, into a client struct header (its other bytes untouched), and back.
	void WriteToClientStructHdr( ClientStructMsgHdr_t *pHdr ) const;
	void InitFromClientStructHdr( HConnection hConnection, const ClientStructMsgHdr_t &hdr );

protected:
	void InternalInitFromPacket( IMsgNetPacket *pPacket );
	void AllocProtoBufBody();
	void ReleaseHeaderAndPacket();
	bool BAsyncSendInternal( IProtoBufSendHandler &handler, bool bDatagram );
	// CubSerialized with rawBody bytes after the body object.
	uint32_t CubSerializedWithRawBody( uint32_t cubRawBody );
	// The prefix, the header and the body object, when cubBuffer holds them and cubRawBody more; else a
	// report and 0.
	uint32_t WritePrefixHeaderAndBody( uint8_t *pBuffer, uint32_t cubBuffer, uint32_t cubRawBody, const char *pchRawBodyCheck );

	const google::protobuf::Message *m_pBodyPrototype = nullptr;
	IMsgNetPacket *m_pNetPacket = nullptr;
	bool m_bOwnsHeader = false;
	bool m_bInvalid = false;
	bool m_bWipeAfterSend = false;
	HConnection m_hConnection = 0;
	ProtoBufMsgHeader_t m_ProtoBufMsgHeader = {};
	CMsgProtoBufHeader *m_pProtoBufHdr = nullptr;
	google::protobuf::Message *m_pProtoBufBody = nullptr;
	google::protobuf::Arena *m_pArena = nullptr;

private:
	void InitForSending( uint32_t eMsg );
	// Drops an owned header and the packet's reference.
	void DropHeaderAndPacket();
	// Takes the body out, then drops the header and the packet.
	google::protobuf::Message *DetachBodyAndRelease();
	void LearnBodyClass( IMsgNetPacket *pPacket );
};

// A message with a body of the protobuf type TMsg, parsed from received packets.
template < class TMsg >
class CProtoBufMsg : public CProtoBufMsgBase
{
public:
	explicit CProtoBufMsg( EMsg eMsg ) : CProtoBufMsgBase( eMsg, 0 )
	{
		m_pBodyPrototype = &TMsg::default_instance();
		AllocProtoBufBody();
	}
	explicit CProtoBufMsg( IMsgNetPacket *pPacket )
	{
		m_pBodyPrototype = &TMsg::default_instance();
		InitFromPacket( pPacket );
	}
	TMsg &Body() { return *static_cast< TMsg * >( m_pProtoBufBody ); }
	const TMsg &Body() const { return *static_cast< const TMsg * >( m_pProtoBufBody ); }
};

// The raw-body message: the packet's body bytes, a replacement body, or none.
template <>
class CProtoBufMsg< void > : public CProtoBufMsgBase
{
public:
	explicit CProtoBufMsg( IMsgNetPacket *pPacket );
	explicit CProtoBufMsg( EMsg eMsg );
	CProtoBufMsg( EMsg eMsg, const CProtoBufMsgBase &msgRequest );
	// Message id 0; n is not used.
	explicit CProtoBufMsg( int n );
	~CProtoBufMsg() override;

	bool InitFromPacket( IMsgNetPacket *pPacket ) override;
	bool InitHeaderFromPacket( IMsgNetPacket *pPacket ) override;
	uint32_t CubSerialized() override;
	uint32_t SerializeWriteBytes( uint8_t *pBuffer, uint32_t cubBuffer ) override;
	const uint8_t *PubBody() override;
	uint32_t CubBody() override;

	// Null or empty removes the replacement body; either way the packet's body is no longer used.
	void SetReplacementBody( const google::protobuf::Message *pBody );
	void SetReplacementBody( const void *pData, int cubData );

private:
	void ClearRawBodyState();
	void FreeReplacementBody();
	uint32_t CubReplacementBody() const;
	const uint8_t *PubReplacementBody() const;
	// The packet's body bytes after its prefix and header, as last read (0 after a report when short).
	uint32_t CubPacketBody();

	uint8_t *m_ReplacementBody = nullptr; // a 32-bit count, then that many bytes
	bool m_bBodyFromPacket = false;
	bool m_bHasBody = false;
	uint32_t m_cubPacketHeader = 0;
};

// The registry's name for a message ("Unknown" when none), a one-line description, and the log-watch
// context of its account and address.
CUtlString DescribeProtoBufMsg( const CProtoBufMsgBase &msg );
CLogWatchContext BuildLogWatchContextForMsg( const CProtoBufMsgBase &msg );

// Sends through the network core on one connection.
class CProtoBufHConnectionSendHandler : public CProtoBufMsgBase::IProtoBufSendHandler
{
public:
	explicit CProtoBufHConnectionSendHandler( HConnection hConnection ) : m_hConnection( hConnection ) {}
	bool BAsyncSend( EMsg eMsg, const uint8_t *pubData, uint32_t cubData ) override;
	bool BAsyncSendDatagram( EMsg eMsg, const uint8_t *pubData, uint32_t cubData ) override;

private:
	HConnection m_hConnection;
};

// The calling thread's send scratch buffer: its 2048 data bytes (null before the first use) and how
// many uses since its last wipe.
const uint8_t *GetSendScratchBufferForTesting( uint32_t *pcUses );
