// The names of the completion-record kinds.
#include "common/transports/completionrecordnames.h"

// Maps a record's type value to its name by plain indexing, so the order of the table is the
// mapping: 3 gives "Recv", while -1 and 18 fall back to entry 0.
const char *CompletionRecordTypeName( int32_t type )
{
	static const char *const s_rgpchNames[] = { "[Invalid]", "Accept", "Connect", "Recv", "RecvMsg", "RecvMsgDirect", "Send", "FileRead", "FileWrite",
		"WSASendTo", "SQL", "TransmitFile", "RecvFile", "JobIOCPWork", "UnbufferedSend", "PostRecv", "SocketFail", "SocketAlreadyClosed" };
	if ( type < 0 || type >= int32_t( sizeof( s_rgpchNames ) / sizeof( s_rgpchNames[ 0 ] ) ) )
		return s_rgpchNames[ 0 ];
	return s_rgpchNames[ type ];
}
