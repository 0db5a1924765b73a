// CRefCountedProtobufArena: one 32768-byte block holding a reference count, a protobuf arena and that
// arena's first block, so the headers and messages of many packets share one allocation; and the
// sharing policy that hands out the current arena for packet headers and for jobs until it has been
// shared often enough or its first block is nearly full. The counts are plain: the arenas, the two
// current slots and everything on the arenas belong to one thread at a time. Only the process-wide
// count of bytes held by arenas changes atomically.
#pragma once

#include <google/protobuf/arena.h>

#include <cstdint>

#include "raro1/refcount.h"

// The block an arena object and its first arena block live in.
constexpr uint32_t k_cubRefCountedProtobufArenaBlock = 32768;
// An arena stays current while its space used plus this slack fits its first block.
constexpr uint64_t k_cubProtobufArenaShareSlack = 1024;
constexpr uint64_t k_cubProtobufArenaShareLimit = 32653;

class CRefCountedProtobufArena : public CRefCounted< CRefCountServiceST >
{
public:
	// A new arena in a block of its own, with one reference for the caller.
	static CRefCountedProtobufArena *Create();

	google::protobuf::Arena &Arena() { return m_Arena; }
	// How many headers or messages were given this arena.
	int32_t m_cShares = 0;

	static void operator delete( void *pv );

private:
	CRefCountedProtobufArena();
	~CRefCountedProtobufArena() override;

	google::protobuf::Arena m_Arena;
};

// The current shared arena for the header of a protobuf packet, or for a job's messages. Borrowed:
// the caller takes its own reference.
CRefCountedProtobufArena *GetProtobufArenaForHeader();
CRefCountedProtobufArena *GetProtobufArenaForJob();

// Whether a current arena may be handed out once more.
bool BProtobufArenaHasRoomToShare( int32_t cShares, int32_t cShareLimit, uint64_t cubSpaceUsed );

// Bytes held by protobuf arenas: their objects' blocks and the further blocks they allocated.
int64_t GetProtobufArenaBytesLive();

// Drops the two current slots' references, so a test starts from fresh arenas.
void ResetProtobufArenasForTesting();
