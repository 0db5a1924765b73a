// The LZMA ("QZa", "QZd") and zstd ("QSZa", "QSZd") buffer containers: one compressed stream with the
// CRC-32 and the size of the uncompressed data, so a reader can size its output, refuse data above a
// limit and prove the result intact. Writers and readers append to a CUtlBuffer at its put position
// and answer EResult codes (1 OK, 2 failure, 25 limit exceeded, 53 corrupted, 128 not supported).
// The "d" variants were compressed against a preset dictionary the reader supplies again. No shared
// state: any thread may call any function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "common/enum_names/enum_names.h"

class CUtlBuffer;

constexpr uint32_t k_cubLZMAContainerMin = 22;
constexpr uint32_t k_cubZstdContainerMin = 23;
constexpr uint32_t k_cubLzmaMaxWriterDictionary = 33554432; // 32 MiB

// Level clamped to 1..9; the window from the sizing length (input, plus the dictionary for "QZd").
EResult CompressLZMABuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, int nLevel, bool bMultithreaded );
// unCRC is the caller's CRC-32 of pData, computed here when 0.
EResult CompressLZMABufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
										  int nLevel, uint32_t unCRC );
EResult CompressZstdBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, int nLevel );
EResult CompressZstdBufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
										  int nLevel );

// cubMaxOut is the largest uncompressed size accepted.
EResult DecompressLZMABuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut );
EResult DecompressLZMABufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
											uint32_t cubMaxOut );
EResult DecompressZstdBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut );
EResult DecompressZstdBufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
											uint32_t cubMaxOut );
// "QZd" or "QSZd" to their readers; anything else 128.
EResult DecompressBufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
										uint32_t cubMaxOut );

// The window the writers choose for a sizing length: P, the smallest power of two at least that long
// within 16 KiB..32 MiB, or 3/4 of P when that still covers the length.
uint32_t LzmaWriterDictionarySize( uint64_t cubSizing );

// Raw LZMA1 coding with a preset dictionary (cubDict 0: none). Both sides hand the coder only the last
// min(cubDict, window) bytes of the dictionary, so a dictionary larger than the window still decodes.
// Results in the classic one-shot coder's numbering.
enum ELzmaResult : int
{
	k_ELzmaOK = 0,
	k_ELzmaErrorData = 1,
	k_ELzmaErrorMemory = 2,
	k_ELzmaErrorParam = 5,
	k_ELzmaErrorInputEOF = 6,
	k_ELzmaErrorOutputEOF = 7,
};
constexpr size_t k_cubLzmaProps = 5; // lc + 9 lp + 45 pb, then the uint32 window size

struct LzmaEncoderProps_t
{
	int m_nLevel;          // 1..9
	uint32_t m_unDictSize; // rounded up to 2 x 2^i or 3 x 2^i in the property bytes
};

// *pcubDest: capacity in, stream length out (7 when it does not fit). *pcubProps: at least 5 in, 5 out.
int LzmaEncodeWithPresetDictionary( uint8_t *pDest, size_t *pcubDest, const uint8_t *pSrc, size_t cubSrc, const void *pDict, size_t cubDict,
									const LzmaEncoderProps_t &props, uint8_t *pPropsEncoded, size_t *pcubProps, bool bWriteEndMark,
									const lzma_allocator *pAlloc );
// Decodes exactly *pcubDest bytes (an end marker right after them is accepted). *pcubDest and *pcubSrc
// receive the bytes produced and consumed.
int LzmaDecodeWithPresetDictionary( uint8_t *pDest, size_t *pcubDest, const uint8_t *pSrc, size_t *pcubSrc, const void *pDict, size_t cubDict,
									const uint8_t *pProps, size_t cubProps, const lzma_allocator *pAlloc );
