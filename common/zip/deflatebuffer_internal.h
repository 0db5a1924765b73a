// Shared by the deflate helpers of this folder: the in-memory inflater, raw deflate into a buffer and
// the gzip header parser.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"

class CUtlBuffer;

constexpr int k_nWindowBitsRaw = -15;
constexpr int k_nWindowBitsZlib = 15;
constexpr uint32_t k_cubGzipHeader = 10;
constexpr uint32_t k_cubGzipTrailer = 8;
// Deflate, no flags, no time, no extra flags, operating system unknown.
inline constexpr uint8_t k_rgubGzipHeader[ k_cubGzipHeader ] = { 0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF };

// Inflates pData into bufOut (raw or zlib by nWindowBits), producing at most cubMaxOut bytes: 1 done,
// 25 more output than the limit, 53 corrupt or truncated, 2 any other failure, 8 null data.
EResult InflateToBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut, int nWindowBits );
// Deflates at nLevel (already checked) with the stream framing of nWindowBits; 1 or 2.
EResult DeflateToBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, int nLevel, int nWindowBits );
// The offset of a gzip member's deflate data; false when the header does not parse or leaves no room
// for the 8-byte trailer.
bool BParseGzipHeader( const uint8_t *pub, uint32_t cub, uint32_t *pOffsetData );
