// The header layouts are fixed by the wire; these checks keep them so wherever the header is included.
#include "common/netpacket_legacy_struct/msgheaders.h"

#include <cstddef>

static_assert( offsetof( StructMsgHdr_t, m_rgubBytes ) == 0 );
static_assert( offsetof( ClientStructMsgHdr_t, m_rgubBytes ) == 0 );
static_assert( offsetof( ProtoBufMsgHeader_t, m_cubProtoBufExtHdr ) == 4 );
