// Raw deflate decoded as a stream, input and output in pieces of any size: for zip entries too large
// to decode in one call. ISA-L's decoder where the build has it (several times zlib's speed on
// machine code), zlib's otherwise; both give the same bytes and fail on the same damage, except that
// ISA-L takes Huffman code sets that are incomplete or over-subscribed, which zlib refuses (the
// caller's size and CRC-32 checks still hold either way). No preset dictionary (zip entries have
// none). One stream per thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum ERawInflateResult
{
	k_ERawInflateProgress = 0, // consumed input or produced output; call again
	k_ERawInflateEnd = 1,	   // the final block is decoded and all of its output delivered
	k_ERawInflateStalled = 2,  // no progress: the input given is used up (or there was no room)
	k_ERawInflateBadData = 3,  // corrupt
};

class CRawInflateStream
{
public:
	virtual ~CRawInflateStream() = default;
	// Decodes from *ppubIn (*pcubIn bytes) into *ppubOut (room for *pcubOut bytes), advancing the
	// pointers and lowering the counts by what was used. Input and output pieces up to 4 GiB - 1.
	virtual ERawInflateResult Decode( const uint8_t **ppubIn, size_t *pcubIn, uint8_t **ppubOut, size_t *pcubOut ) = 0;
};

// A new stream of the fastest decoder the build has, from the global allocator (ZipDelete frees it);
// null when it cannot be made.
CRawInflateStream *NewRawInflateStream();
