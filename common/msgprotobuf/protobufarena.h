// CRefCountedProtobufArena: one 32768-byte block holding a reference count, a protobuf arena and that
// arena's first block, so the headers and messages of many packets share one allocation. Its count
// is plain: the arena and everything on it belong to one thread at a time.
#pragma once
