/*
 * Finds the registry record that belongs to a message and turns struct headers into one-line text.
 * For a packet, its EMsg and target job name go through a single rule, and the record that comes
 * out feeds both the send statistics and the message name. The three describers skip that rule:
 * they name the message from its EMsg alone and print into a temporary buffer that the caller does
 * not free.
 */
#include "common/netpacket_legacy_struct/msgpacketinfo.h"

#include "common/kestrelid/kestrelid.h"
#include "common/netpacket_legacy_struct/msgnetpacket.h"
#include "common/string_misc/string_misc.h"
#include "strata/strtools.h"

MessageInfo_t *FindMessageInfoByJobNameRule( const CMessageList &messageList, uint32_t eMsg, const char *pchTargetJobName )
{
	// Stays null for an EMsg outside the service-method cases and for a name without a record, so
	// both reach the same fallback at the end. Struct packets pass a null name here.
	MessageInfo_t *pMsgInfo = nullptr;
	switch ( eMsg )
	{
	case k_EMsgServiceMethod:
	case k_EMsgServiceMethodCallFromClient:
	case k_EMsgServiceMethodSendToClient:
	case k_EMsgServiceMethodCallFromClientNonAuthed:
		pMsgInfo = messageList.FindMessageInfoByRequestJobName( pchTargetJobName );
		break;
	case k_EMsgServiceMethodResponse:
	case k_EMsgClientServiceCallResponse:
		pMsgInfo = messageList.FindMessageInfoByResponseJobName( pchTargetJobName );
		break;
	default:
		break;
	}
	return pMsgInfo ? pMsgInfo : messageList.GetMessageInfo( eMsg );
}

MessageInfo_t *CMessageList::GetMessageInfo( IMsgNetPacket *pPacket ) const
{
	return FindMessageInfoByJobNameRule( *this, pPacket->GetEMsg(), pPacket->GetTargetJobName() );
}

void CMessageList::AccumulateSendStats( IMsgNetPacket *pPacket )
{
	// CubData first brings a protobuf packet's edited header into its bytes, so the size counted
	// is that of the message as it now stands.
	AccumulateSendStats( GetMessageInfo( pPacket ), pPacket->CubData() );
}

const char *PchMsgNameFromNetPacket( IMsgNetPacket *pPacket )
{
	const MessageInfo_t *pMsgInfo = GMessageList().GetMessageInfo( pPacket );
	return pMsgInfo ? pMsgInfo->pchMsgName : "Unknown";
}

const char *DescribeStructMsgHdr( const StructMsgHdr_t &hdr )
{
	char *pchBuf = GetTempTextBuffer();
	// The casts make the arguments match %llu whatever type uint64_t is on the platform. A header
	// without jobs prints k_GIDNil, all bits set, as 18446744073709551615.
	Q_snprintf( pchBuf, GetTempTextBufferSize(), "msg %s, job source %llu, job target %llu", PchMsgNameFromEMsg( static_cast< EMsg >( hdr.GetEMsg() ) ),
		static_cast< unsigned long long >( hdr.GetSourceJobID().ToUint64() ), static_cast< unsigned long long >( hdr.GetTargetJobID().ToUint64() ) );
	return pchBuf;
}

const char *DescribeClientStructMsgHdr( const ClientStructMsgHdr_t &hdr )
{
	char *pchBuf = GetTempTextBuffer();
	Q_snprintf( pchBuf, GetTempTextBufferSize(), "client msg %s, job source %llu, job target %llu, KestrelID %s",
		PchMsgNameFromEMsg( static_cast< EMsg >( hdr.GetEMsg() ) ), static_cast< unsigned long long >( hdr.GetSourceJobID().ToUint64() ),
		static_cast< unsigned long long >( hdr.GetTargetJobID().ToUint64() ), CKestrelID::Render( hdr.GetKestrelID() ) );
	return pchBuf;
}

const char *DescribeDeprecatedClientMsgHdr( const DeprecatedClientMsgHdr_t &hdr )
{
	char *pchBuf = GetTempTextBuffer();
	Q_snprintf( pchBuf, GetTempTextBufferSize(), "deprecated client msg %s, KestrelID %s", PchMsgNameFromEMsg( static_cast< EMsg >( hdr.GetEMsg() ) ),
		CKestrelID::Render( hdr.GetKestrelID() ) );
	return pchBuf;
}
