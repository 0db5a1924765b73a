// The static message-information table: one row per message type the registry knows, in the order
// the registry registers them. Rows are constant data; nothing changes them at run time.
#pragma once

#include <cstdint>

namespace google::protobuf
{
class Message;
}

// Flag bits of a row.
constexpr uint32_t k_nMsgFlagRoutableByJobName = 0x1; // a target job name may pick the job type
constexpr uint32_t k_nMsgFlagStandard = 0x2;          // every kind but the non-standard ones
constexpr uint32_t k_nMsgFlagHasServiceType = 0x4;    // nServiceType names the handling service
constexpr uint32_t k_nMsgFlagsAnyOf2B = 0x2B;         // what BMessageHasAnyOfFlags2B tests

struct MsgInfo_t
{
	uint32_t eMsg;                 // an EMsg enumerator
	uint32_t nFlags;               // k_nMsgFlag... bits
	int32_t nServiceType;          // -1 when the row has none
	int32_t nSendToClientSessions; // bit mask of client sessions; -1 for all
	const char *pchMsgName;        // the enumerator's name
	const google::protobuf::Message *pBodyPrototype; // the body class's default instance, or null
};

// The table's address and its row count.
void GetEMsgInfoTable( const MsgInfo_t **ppMsgInfo, int *pcMsgInfo );
