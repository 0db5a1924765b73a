// DecompressBuffer: recognises gzip, zlib, a single-entry zip and the LZMA and zstd containers by their
// first bytes and hands the data to the matching decoder.

#include "common/zip/deflatebuffer.h"
#include "common/zip/deflatebuffer_internal.h"

#include <climits>
#include <cstring>

#include "common/zip/containerbuffer.h"
#include "common/zip/ziparchive.h"
#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "raro1/utlbuffer.h"

namespace
{
constexpr uint32_t k_cubSmallestSingleEntryZip = 98; // local header, central header, end record, 1-byte names

// The bytes' CRC-32 against the expected one: 1 or 53.
EResult CheckCRC( const CUtlBuffer &buf, int nStart, uint32_t unCRC )
{
	// Only the bytes from nStart on are hashed, since whatever lies before them was in the
	// caller's buffer already. With nothing appended the CRC is 0, so an empty entry has to record
	// 0.
	const uint32_t unActual = ZipCRC32( 0, buf.Base() + nStart, size_t( buf.TellPut() - nStart ) );
	return unActual == unCRC ? k_EResultOK : k_EResultDataCorruption;
}

// A local header at the start that describes its entry completely: no data descriptor, no encryption.
bool BFastPathApplies( const uint8_t *pub, uint32_t cub )
{
	// The size test comes first because the fixed 30-byte header is read without further checks.
	if ( cub < k_cubSmallestSingleEntryZip || ZipLE32( pub ) != k_unZipLocalHeaderSig || ZipLE16( pub + 4 ) > 20 )
		return false;
	// Any flag outside the mask sends the entry to the archive reader. Flags 0x0808, for instance,
	// leave 0x0008, the data descriptor bit, which means that the local header may not hold the
	// CRC and the sizes.
	if ( ZipLE16( pub + 6 ) & ~uint16_t( 0x2 | 0x4 | 0x800 ) )
		return false;
	const uint16_t usMethod = ZipLE16( pub + 8 );
	const uint64_t ulData = uint64_t( k_cubZipLocalHeader ) + ZipLE16( pub + 26 ) + ZipLE16( pub + 28 );
	// ulData <= cub must be tested before the subtraction, which would otherwise wrap. Together
	// the two tests place the compressed bytes wholly inside the input, and the fast decoder
	// relies on that.
	return ( usMethod == 0 || usMethod == 8 ) && ulData <= cub && ZipLE32( pub + 18 ) <= cub - ulData;
}

// Call only after BFastPathApplies returned true: the header's lengths are used here without being
// checked against the input again.
EResult DecodeSingleEntryZipFast( const uint8_t *pub, CUtlBuffer &bufOut, uint32_t cubMaxOut )
{
	const uint32_t unCRC = ZipLE32( pub + 14 );
	const uint32_t cubCompressed = ZipLE32( pub + 18 );
	const uint32_t cubUncompressed = ZipLE32( pub + 22 );
	const uint8_t *pubData = pub + k_cubZipLocalHeader + ZipLE16( pub + 26 ) + ZipLE16( pub + 28 );
	if ( cubUncompressed > cubMaxOut )
		return k_EResultLimitExceeded;
	// Put positions are ints, so the new end must not pass INT_MAX.
	if ( cubUncompressed > uint32_t( INT_MAX - bufOut.TellPut() ) )
		return k_EResultFail;
	const int nStart = bufOut.TellPut();
	if ( cubUncompressed > 0 )
	{
		if ( ZipLE16( pub + 8 ) == 8 )
		{
			// The output must have exactly the recorded length; a stream that ends early fails
			// here, before the CRC is looked at.
			if ( !BZipReservePut( bufOut, cubUncompressed ) ||
				 InflateToBuffer( pubData, cubCompressed, bufOut, cubUncompressed, k_nWindowBitsRaw ) != k_EResultOK ||
				 uint32_t( bufOut.TellPut() - nStart ) != cubUncompressed )
				return k_EResultFail;
		}
		else
		{
			// cubCompressed is the length proved to lie inside the input. Requiring equality is
			// what keeps the copy, which uses the uncompressed size, within it.
			if ( cubCompressed != cubUncompressed || !BZipReservePut( bufOut, cubUncompressed ) )
				return k_EResultFail;
			bufOut.Put( pubData, int( cubUncompressed ) );
		}
	}
	// On a mismatch the decoded bytes stay appended; the put position is not moved back.
	return CheckCRC( bufOut, nStart, unCRC );
}

EResult DecodeSingleEntryZipArchive( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut )
{
	CZipArchive archive; // closed on every return
	ZipEntryStat_t stat;
	// Only entry 0 is looked at; any further entries are ignored.
	if ( !archive.BOpenFromMemory( pData, cubData, k_unZipFlagDoNotSortNames ) || !archive.BGetEntryStat( 0, &stat ) )
		return k_EResultFail;
	if ( stat.m_cubUncompressed > cubMaxOut )
		return k_EResultLimitExceeded;
	const int nStart = bufOut.TellPut();
	size_t cubOut = 0;
	if ( !BZipReservePut( bufOut, stat.m_cubUncompressed ) ||
		 !archive.BExtractToMemory( 0, bufOut.PeekPut(), size_t( bufOut.Size() - nStart ), k_unZipFlagSkipCRC, &cubOut ) )
		return k_EResultFail;
	// Extraction wrote straight into the buffer's memory, so the put position has to be moved by
	// hand. CheckCRC takes its length from that position.
	bufOut.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, int( cubOut ) );
	return CheckCRC( bufOut, nStart, stat.m_unCRC32 );
}

EResult DecodeSingleEntryZip( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut )
{
	const auto *pub = static_cast< const uint8_t * >( pData );
	if ( BFastPathApplies( pub, cubData ) )
		return DecodeSingleEntryZipFast( pub, bufOut, cubMaxOut );
	return DecodeSingleEntryZipArchive( pData, cubData, bufOut, cubMaxOut );
}

EResult Sniff( const uint8_t *pub, uint32_t cub, CUtlBuffer &bufOut, uint32_t cubMaxOut, EZipFormat *peFormat )
{
	*peFormat = k_EZipFormatUnknown;
	// Two bytes are the least that can be told apart; the branches that look further test the
	// length themselves.
	if ( !pub || cub < 2 )
		return k_EResultFail;
	if ( pub[ 0 ] == 0x1F && pub[ 1 ] == 0x8B )
	{
		*peFormat = k_EZipFormatDeflateGzip;
		// The format is stored before decoding, so the caller learns it even when the decoder
		// fails.
		return DecompressGzipBuffer( pub, cub, bufOut, cubMaxOut );
	}
	if ( pub[ 0 ] == 'Q' )
	{
		if ( pub[ 1 ] == 'Z' )
		{
			*peFormat = k_EZipFormatLZMA;
			return DecompressLZMABuffer( pub, cub, bufOut, cubMaxOut );
		}
		// Protects the read of pub[ 2 ] below. "QZ" needed no such test, as it was settled by two
		// bytes.
		if ( cub == 2 )
			return k_EResultFail;
		if ( pub[ 1 ] == 'S' && pub[ 2 ] == 'Z' )
		{
			*peFormat = k_EZipFormatZstd;
			return DecompressZstdBuffer( pub, cub, bufOut, cubMaxOut );
		}
	}
	else if ( cub != 2 && cub != 3 && pub[ 0 ] == 'P' )
	{
		if ( pub[ 1 ] != 'K' || pub[ 2 ] != 3 || pub[ 3 ] != 4 )
			return k_EResultFail;
		*peFormat = k_EZipFormatDeflateZip;
		return DecodeSingleEntryZip( pub, cub, bufOut, cubMaxOut );
	}
	// The zlib header rule: the first two bytes, read as a big-endian number, are a multiple of
	// 31, and the low nibble 8 means deflate. 0x78 0x9C is 30876 = 31 * 996. A 'Q' or 'P' that got
	// this far fails on its low nibble.
	if ( ( pub[ 0 ] * 256 + pub[ 1 ] ) % 31 == 0 && ( pub[ 0 ] & 0x0F ) == 8 )
	{
		*peFormat = k_EZipFormatDeflateZlib;
		return DecompressZlib( pub, cub, bufOut, cubMaxOut );
	}
	return k_EResultFail;
}
} // namespace

EResult DecompressBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut, EZipFormat *peFormat )
{
	EZipFormat eFormat;
	const EResult eResult = Sniff( static_cast< const uint8_t * >( pData ), cubData, bufOut, cubMaxOut, &eFormat );
	if ( peFormat )
		*peFormat = eFormat;
	return eResult;
}

bool BDecompressBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut )
{
	return DecompressBuffer( pData, cubData, bufOut, INT_MAX, nullptr ) == k_EResultOK;
}

// Lends the caller's memory to a buffer for the decoding. *pcubOut is written only on success.
bool BDecompressBufferToMemory( const void *pData, uint32_t cubData, CUtlMemory< uint8_t > &memOut, uint32_t *pcubOut )
{
	CUtlBuffer buf;
	buf.MoveFromMemory( memOut );
	// Output starts at byte 0, over whatever the memory held.
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, 0 );
	const bool bOK = BDecompressBuffer( pData, cubData, buf );
	int cubOut = 0;
	// Runs on failure too, because the caller's memory would otherwise stay with the local buffer.
	buf.MoveToMemory( memOut, &cubOut );
	if ( bOK && pcubOut )
		*pcubOut = uint32_t( cubOut );
	return bOK;
}

bool BDecompressBufferToFixedMemory( const void *pData, uint32_t cubData, void *pOut, int cubOut, uint32_t *pcubOut )
{
	CUtlBuffer buf( pOut, cubOut, 0 );
	const bool bOK = BDecompressBuffer( pData, cubData, buf );
	if ( bOK && pcubOut )
		*pcubOut = uint32_t( buf.TellPut() );
	return bOK;
}
