// One-call helpers over whole buffers in memory: raw deflate, zlib streams, single gzip members and
// single-entry zip archives, their conversions, and DecompressBuffer, which recognises the format of
// unknown compressed bytes (gzip, zlib, single-entry zip, the LZMA and zstd containers) and decodes it.
// Results append to a CUtlBuffer and are EResult codes (1 OK, 2 failure, 8 invalid parameter, 25 limit
// exceeded, 53 corrupted); cubMaxOut limits the uncompressed size. No shared state: any thread.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "raro1/utlmemory.h"

class CUtlBuffer;

// The formats DecompressBuffer reports (it recognises 0, 2, 3, 4, 5 and 7); names in enum_names.
enum EZipFormat : int32_t
{
	k_EZipFormatUnknown = 0,
	k_EZipFormatDeflateRaw = 1,
	k_EZipFormatDeflateGzip = 2,
	k_EZipFormatDeflateZlib = 3,
	k_EZipFormatDeflateZip = 4,
	k_EZipFormatLZMA = 5,
	k_EZipFormatLZMADict = 6,
	k_EZipFormatZstd = 7,
	k_EZipFormatZstdDict = 8,
};

// Levels 0..9 (as unsigned, so a negative level is invalid: 8).
EResult CompressDeflateRaw( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t nLevel );
EResult CompressZlib( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t nLevel );
EResult CompressGzipBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t nLevel );
// A single-entry zip (entry "z", deflated at level 6); the zip's start inside bufOut, or null with the
// put position restored. *pcubOut (optional) receives the put position afterwards, 0 on failure.
uint8_t *ZipToBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t *pcubOut );
// Rewraps without recoding: one gzip member as a single-entry zip (pszName, "z" when empty; cut to
// 255 bytes), and a zip's first (deflated) entry as a gzip member.
bool ConvertGzipToZip( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, const char *pszName );
bool ConvertZipToGzip( const void *pData, uint32_t cubData, CUtlBuffer &bufOut );

EResult DecompressDeflateRaw( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut );
EResult DecompressZlib( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut );
EResult DecompressGzipBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut );
// True for more than 10 bytes that start 1F 8B 08 with a header that parses; out pointers optional.
bool BGetGzipInfo( const void *pData, uint32_t cubData, uint32_t *pOffsetData, uint32_t *pcubUncompressed, uint32_t *punCRC );

// *peFormat (optional) receives the recognised format, 0 when none.
EResult DecompressBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut, EZipFormat *peFormat );
// Without a limit; true for result 1.
bool BDecompressBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut );
// The caller's block becomes the output (its allocation reused, contents from 0) and is handed back.
bool BDecompressBufferToMemory( const void *pData, uint32_t cubData, CUtlMemory< uint8_t > &memOut, uint32_t *pcubOut );
// Into caller memory that never grows: output that does not fit fails.
bool BDecompressBufferToFixedMemory( const void *pData, uint32_t cubData, void *pOut, int cubOut, uint32_t *pcubOut );
