// Receive blocks kept warm for fast raw streams. A stream read in blocks of the full raw size takes a
// block that an earlier delivery's consumer has finished with, instead of a fresh one from the
// allocator whose pages are faulted in and cold in the cache at every read. A block always has one
// owner: the reader, the packet carrying its bytes, or this cache once it is given back; whoever holds
// one may also free it to the global allocator like any other block. A block keeps whatever it held
// (the next read overwrites what it delivers; nothing beyond a delivery's size is ever read). At most
// k_cMaxCachedRecvBlocks wait here; they are freed once no read has taken one for a quarter second of
// frame time. Take and give back from any thread; the frees run on the network core's frame. Under
// AddressSanitizer a cached block is poisoned, so a late reader of a block already given back is reported.
#pragma once

#include <cstdint>

constexpr uint32_t k_cubRecvBlock = 131072;
// 6 MiB: more than the ciphertext a TLS run (at most 5 MiB of output) hands back at once.
constexpr int k_cMaxCachedRecvBlocks = 48;

// A block of k_cubRecvBlock bytes from the global allocator: a cached one when there is one.
uint8_t *TakeRecvBlock();
// Takes over pub, a block of k_cubRecvBlock bytes from the global allocator (kept, or freed when
// the cache is full).
void GiveBackRecvBlock( uint8_t *pub );
// Frees the cached blocks when no block was taken since the last look a quarter second of frame
// time ago; the network core's host frame function calls it.
void FreeIdleRecvBlocks();
// Frees every cached block (at shutdown, and for tests).
void FreeAllRecvBlocks();
// Blocks waiting in the cache now.
int GetCachedRecvBlockCount();
