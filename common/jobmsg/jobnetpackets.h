// The messages a job holds: one reference each, the starting message first (its place stays, null,
// once released). Only the message layer sees this type; the job keeps a pointer to it.
#pragma once

#include "common/netpacket_legacy_struct/msgnetpacket.h"
#include "raro1/refcount.h"
#include "raro1/utlvector.h"

class CJobNetPackets
{
public:
	CUtlVector< CSmartPtr< IMsgNetPacket > > m_vecNetPackets;
};
