// Extraction of CZipArchive entries: stored bytes copied, deflate decoded raw, delivered into caller
// memory or through a write callback, the length and the CRC-32 compared at the end. Deflate whose
// stated size fits in memory is decoded in one call (the compressed bytes read whole first when they
// come from a file); larger entries stream (ISA-L where the build has it, zlib otherwise) in windows of
// the callback's write size.

#include "common/zip/ziparchive.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/zip/streaminflate.h"
#include "common/zip/wholeinflate.h"
#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "zuza0/memalloc.h"

namespace
{
constexpr size_t k_cubReadChunk = 256 << 10;
// What a callback receives at a time from the streaming decoder: file writes of this size or larger
// keep the system-call count low without holding much.
constexpr size_t k_cubInflateWindow = 256 << 10;
// Entries up to this size (and compressed bytes up to it) are decoded whole into the archive's
// scratch for a callback; beyond it a file's worth of memory is not worth the faster decoder.
constexpr uint64_t k_cubWholeInflateMax = 16 << 20;
// A whole entry goes to a callback in pieces of this size, each summed while still in the cache.
constexpr size_t k_cubDeliverPiece = 1 << 20;
} // namespace

// Where extracted bytes go: caller memory (written in place) or a write callback.
struct CZipArchive::Output_t
{
	uint8_t *m_pubFlat = nullptr;
	size_t m_cubFlat = 0;
	ZipWriteFunc_t m_pfnWrite = nullptr;
	void *m_pContext = nullptr;
	uint64_t m_cubDone = 0;
	uint32_t m_unCRC = 0;

	// Bytes at pub (already at the flat position for in-place output) become the next output.
	bool BDeliver( const uint8_t *pub, size_t cub )
	{
		if ( m_pubFlat )
		{
			if ( cub > m_cubFlat - m_cubDone )
				return false;
			if ( pub != m_pubFlat + m_cubDone )
				memcpy( m_pubFlat + m_cubDone, pub, cub );
		}
		else if ( m_pfnWrite( m_pContext, m_cubDone, pub, cub ) != cub )
		{
			return false;
		}
		m_unCRC = ZipCRC32( m_unCRC, pub, cub );
		m_cubDone += cub;
		return true;
	}
};

bool CZipArchive::BExtract( uint32_t iEntry, uint32_t unFlags, Output_t &out ) const
{
	const uint8_t *p = CentralHeader( iEntry );
	if ( !p )
		return false;
	const uint16_t usFlags = ZipLE16( p + 8 );
	const uint16_t usMethod = ZipLE16( p + 10 );
	const uint64_t cubCompressed = ZipLE32( p + 20 );
	const uint64_t cubUncompressed = ZipLE32( p + 24 );
	if ( cubCompressed == 0 )
		return true;
	const bool bRaw = ( unFlags & k_unZipFlagCompressedData ) != 0;
	if ( usFlags & ( 0x1 | 0x20 ) )
		return false;
	if ( !bRaw && usMethod != 0 && usMethod != 8 )
		return false;

	ZipEntryDataOffsets_t offsets;
	if ( !BGetEntryDataOffsets( iEntry, &offsets ) )
		return false;

	const uint64_t cubExpected = bRaw ? cubCompressed : cubUncompressed;
	bool bOK;
	if ( bRaw || usMethod == 0 )
		bOK = BCopyStored( offsets.m_ulDataStart, cubCompressed, out );
	else if ( BFitsWholeInflate( cubCompressed, cubExpected, out ) )
		bOK = BInflateWhole( offsets.m_ulDataStart, cubCompressed, cubExpected, out );
	else
		bOK = BInflate( offsets.m_ulDataStart, cubCompressed, cubExpected, out );
	if ( !bOK || out.m_cubDone != cubExpected )
		return false;
	if ( !bRaw && !( unFlags & k_unZipFlagSkipCRC ) && out.m_unCRC != ZipLE32( p + 16 ) )
		return false;
	return true;
}

bool CZipArchive::BCopyStored( uint64_t ulData, uint64_t cubData, Output_t &out ) const
{
	if ( !m_pfnRead )
		return out.BDeliver( m_pubMemory + ulData, size_t( cubData ) );

	CUtlMemory< uint8_t > chunk( 0, int( std::min< uint64_t >( cubData, k_cubReadChunk ) ) );
	for ( uint64_t ulDone = 0; ulDone < cubData; )
	{
		const size_t cub = size_t( std::min< uint64_t >( cubData - ulDone, k_cubReadChunk ) );
		// Caller memory takes the bytes straight from the file.
		uint8_t *pubDest = chunk.Base();
		if ( out.m_pubFlat )
		{
			if ( cub > out.m_cubFlat - out.m_cubDone )
				return false;
			pubDest = out.m_pubFlat + out.m_cubDone;
		}
		if ( m_pfnRead( m_pReadContext, ulData + ulDone, pubDest, cub ) != cub || !out.BDeliver( pubDest, cub ) )
			return false;
		ulDone += cub;
	}
	return true;
}

bool CZipArchive::BFitsWholeInflate( uint64_t cubData, uint64_t cubExpected, const Output_t &out ) const
{
	if ( out.m_pubFlat )
	{
		// The caller's memory holds the output; a file's compressed bytes need room of their own.
		return cubExpected <= out.m_cubFlat && ( !m_pfnRead || cubData <= k_cubWholeInflateMax );
	}
	return cubExpected <= k_cubWholeInflateMax && cubData <= k_cubWholeInflateMax;
}

bool CZipArchive::BInflateWhole( uint64_t ulData, uint64_t cubData, uint64_t cubExpected, Output_t &out ) const
{
	// Scratch: the decoded entry (callback output only), then the compressed bytes (file archives only).
	const size_t cubOutScratch = out.m_pubFlat ? 0 : size_t( cubExpected );
	const size_t cubScratch = cubOutScratch + ( m_pfnRead ? size_t( cubData ) : 0 );
	if ( cubScratch > size_t( m_InflateScratch.Count() ) )
	{
		m_InflateScratch.Purge(); // nothing in it is kept, so nothing is copied
		m_InflateScratch.EnsureCapacity( int( cubScratch ) );
	}
	const uint8_t *pubIn = m_pubMemory ? m_pubMemory + ulData : nullptr;
	if ( m_pfnRead )
	{
		uint8_t *pubRead = m_InflateScratch.Base() + cubOutScratch;
		if ( m_pfnRead( m_pReadContext, ulData, pubRead, size_t( cubData ) ) != cubData )
			return false;
		pubIn = pubRead;
	}
	uint8_t *pubOut = out.m_pubFlat ? out.m_pubFlat + out.m_cubDone : m_InflateScratch.Base();
	if ( WholeBufferInflate( pubIn, size_t( cubData ), pubOut, size_t( cubExpected ) ) != k_EWholeInflateOK )
		return false;
	for ( size_t ulDone = 0; ulDone < cubExpected; )
	{
		const size_t cub = std::min< size_t >( size_t( cubExpected ) - ulDone, k_cubDeliverPiece );
		if ( !out.BDeliver( pubOut + ulDone, cub ) )
			return false;
		ulDone += cub;
	}
	return true;
}

bool CZipArchive::BInflate( uint64_t ulData, uint64_t cubData, uint64_t cubExpected, Output_t &out ) const
{
	CRawInflateStream *pStream = NewRawInflateStream();
	if ( !pStream )
		return false;

	CUtlMemory< uint8_t > input( 0, m_pfnRead ? int( std::min< uint64_t >( cubData, k_cubReadChunk ) ) : 0 );
	CUtlMemory< uint8_t > window( 0, out.m_pubFlat ? 0 : int( k_cubInflateWindow ) );
	uint64_t ulRead = 0;
	const uint8_t *pubIn = nullptr;
	size_t cubIn = 0;
	size_t cubWindowUsed = 0;
	uint8_t ubSpare;
	bool bOK = false;
	for ( ;; )
	{
		if ( cubIn == 0 && ulRead < cubData )
		{
			const size_t cub = size_t( std::min< uint64_t >( cubData - ulRead, m_pfnRead ? k_cubReadChunk : UINT_MAX ) );
			if ( m_pfnRead )
			{
				if ( m_pfnRead( m_pReadContext, ulData + ulRead, input.Base(), cub ) != cub )
					break;
				pubIn = input.Base();
			}
			else
			{
				pubIn = m_pubMemory + ulData + ulRead;
			}
			cubIn = cub;
			ulRead += cub;
		}

		// Caller memory is written in place up to the expected size; one spare byte then tells a
		// stream that still has output from one that only has its end to give.
		uint8_t *pubOut;
		size_t cubRoom;
		if ( out.m_pubFlat )
		{
			const uint64_t cubLeft = std::min< uint64_t >( cubExpected, out.m_cubFlat ) - out.m_cubDone;
			pubOut = cubLeft ? out.m_pubFlat + out.m_cubDone : &ubSpare;
			cubRoom = cubLeft ? size_t( std::min< uint64_t >( cubLeft, UINT_MAX ) ) : 1;
		}
		else
		{
			pubOut = window.Base() + cubWindowUsed;
			cubRoom = k_cubInflateWindow - cubWindowUsed;
		}
		uint8_t *pubOutEnd = pubOut;
		size_t cubRoomLeft = cubRoom;
		const ERawInflateResult eResult = pStream->Decode( &pubIn, &cubIn, &pubOutEnd, &cubRoomLeft );
		const size_t cubProduced = cubRoom - cubRoomLeft;
		// There is always room and input while any is left, so a stall means the entry is cut short.
		if ( eResult == k_ERawInflateBadData || eResult == k_ERawInflateStalled )
			break;

		if ( out.m_pubFlat )
		{
			if ( pubOut == &ubSpare ? cubProduced != 0 : !out.BDeliver( pubOut, cubProduced ) )
				break;
		}
		else
		{
			cubWindowUsed += cubProduced;
			// More than the entry declares never reaches the callback.
			if ( cubWindowUsed > cubExpected - out.m_cubDone )
				break;
			if ( cubWindowUsed == k_cubInflateWindow || ( eResult == k_ERawInflateEnd && cubWindowUsed ) )
			{
				if ( !out.BDeliver( window.Base(), cubWindowUsed ) )
					break;
				cubWindowUsed = 0;
			}
		}
		if ( eResult == k_ERawInflateEnd )
		{
			bOK = true;
			break;
		}
	}
	ZipDelete( pStream );
	return bOK;
}

bool CZipArchive::BExtractToMemory( uint32_t iEntry, void *pBuf, size_t cubBuf, uint32_t unFlags, size_t *pcubOut ) const
{
	if ( pcubOut )
		*pcubOut = 0;
	const uint8_t *p = CentralHeader( iEntry );
	if ( !p )
		return false;
	const uint64_t cubNeeded = ZipLE32( p + ( ( unFlags & k_unZipFlagCompressedData ) ? 20 : 24 ) );
	if ( cubBuf < cubNeeded || ( !pBuf && cubNeeded ) )
		return false;
	Output_t out;
	out.m_pubFlat = static_cast< uint8_t * >( pBuf );
	out.m_cubFlat = cubBuf;
	static uint8_t s_ubEmpty;
	if ( !out.m_pubFlat )
		out.m_pubFlat = &s_ubEmpty; // an empty entry into no memory
	const bool bOK = BExtract( iEntry, unFlags, out );
	if ( pcubOut )
		*pcubOut = size_t( out.m_cubDone );
	return bOK;
}

void *CZipArchive::ExtractToHeap( uint32_t iEntry, size_t *pcubOut, uint32_t unFlags ) const
{
	if ( pcubOut )
		*pcubOut = 0;
	const uint8_t *p = CentralHeader( iEntry );
	if ( !p )
		return nullptr;
	const size_t cub = ZipLE32( p + ( ( unFlags & k_unZipFlagCompressedData ) ? 20 : 24 ) );
	void *pBlock = g_pMemAllocKestrel()->AllocOrNull( cub ? cub : 1 );
	if ( !pBlock )
		return nullptr;
	size_t cubOut = 0;
	if ( !BExtractToMemory( iEntry, pBlock, cub, unFlags, &cubOut ) )
	{
		g_pMemAllocKestrel()->Free( pBlock );
		return nullptr;
	}
	if ( pcubOut )
		*pcubOut = cubOut;
	return pBlock;
}

bool CZipArchive::BExtractToCallback( uint32_t iEntry, ZipWriteFunc_t pfnWrite, void *pContext, uint32_t unFlags ) const
{
	if ( !pfnWrite )
		return false;
	Output_t out;
	out.m_pfnWrite = pfnWrite;
	out.m_pContext = pContext;
	return BExtract( iEntry, unFlags, out );
}
