// Shared by the deflate helpers of this folder: the in-memory inflater, raw deflate into a buffer and
// the gzip header parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zlib.h>

#include "common/enum_names/enum_names.h"
#include "raro1/utlmemory.h"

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

// The most raw deflate can take for cubData bytes at any level, stored blocks included.
inline uint64_t ZipDeflateBound( uint64_t cubData )
{
	const uint64_t cubByRatio = 128 + cubData * 110 / 100;
	const uint64_t cubByBlocks = 128 + cubData + ( cubData / 31744 + 1 ) * 5;
	return cubByRatio > cubByBlocks ? cubByRatio : cubByBlocks;
}

// Raw deflate of input that arrives in pieces, each filled piece of output handed to a sink, so
// neither side has to be whole in memory.
class CDeflateStream
{
public:
	// Answers false when the sink cannot take the bytes.
	typedef bool ( *Sink_t )( void *pContext, const uint8_t *pub, size_t cub );

	CDeflateStream() = default;
	~CDeflateStream();
	CDeflateStream( const CDeflateStream & ) = delete;
	CDeflateStream &operator=( const CDeflateStream & ) = delete;

	// nLevel 0 (stored blocks) to 9.
	bool BInit( int nLevel, Sink_t pfnSink, void *pContext );
	// Compresses the bytes; bFinish ends the stream after them. False on a compressor or sink failure.
	bool BFeed( const void *pData, size_t cubData, bool bFinish );
	uint64_t GetCompressedSize() const { return m_cubOut; }

private:
	z_stream m_stream = {};
	bool m_bInit = false;
	Sink_t m_pfnSink = nullptr;
	void *m_pContext = nullptr;
	uint64_t m_cubOut = 0;
	CUtlMemory< uint8_t > m_Out;
};
