// The registry's answers for message packets and one-line descriptions of the struct headers.
#pragma once

#include "common/msg/messagelist.h"
#include "common/netpacket_legacy_struct/msgheaders.h"

// Service-method messages carry the job they are for by name: a request (or response) whose target
// job name has a record in the registry's request (or response) map gets that record; everything
// else, and a name without a record, gets the EMsg's.
MessageInfo_t *FindMessageInfoByJobNameRule( const CMessageList &messageList, uint32_t eMsg, const char *pchTargetJobName );

// In a per-thread temporary text buffer (valid through the thread's next few such calls).
const char *DescribeStructMsgHdr( const StructMsgHdr_t &hdr );
const char *DescribeClientStructMsgHdr( const ClientStructMsgHdr_t &hdr );
const char *DescribeDeprecatedClientMsgHdr( const DeprecatedClientMsgHdr_t &hdr );
