// The names of the completion-record kinds the transports post and log ("Accept", "Connect", "Recv",
// ..., "SocketAlreadyClosed"), by the record's type value. No state; any thread.
#pragma once

#include <cstdint>

// "[Invalid]" for a value without a name.
const char *CompletionRecordTypeName( int32_t type );
