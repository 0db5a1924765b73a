// Raw deflate, zlib and gzip buffers over zlib, with the output limit of the in-memory inflater.

#include "common/zip/deflatebuffer.h"
#include "common/zip/deflatebuffer_internal.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "raro1/utlbuffer.h"

namespace
{
// Two shared functions do the zlib work for the one-call helpers: InflateToBuffer grows the output
// as it decodes, and DeflateToBuffer reserves the worst case and compresses in one call. Their
// window-bits argument selects raw deflate or a zlib stream; gzip is raw deflate with its header
// and trailer handled here. Both write straight into the buffer's free space and then move the put
// position themselves. CDeflateStream instead keeps its zlib state between calls and hands output
// to a sink, so BInit must succeed before BFeed is used.
constexpr int k_cubInflateStep = 1024;

bool BLevelAndDataValid( const void *pData, uint32_t cubData, uint32_t nLevel )
{
	return nLevel <= 9 && ( pData || cubData == 0 );
}
} // namespace

// Appends at the put position in steps. On failure the bytes decoded so far stay in bufOut with
// the put position after them.
EResult InflateToBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut, int nWindowBits )
{
	if ( !pData && cubData )
		return k_EResultInvalidParam;
	if ( cubMaxOut == 0 )
		return k_EResultLimitExceeded;
	z_stream stream = {};
	ZipSetZStreamAllocator( &stream );
	if ( inflateInit2( &stream, nWindowBits ) != Z_OK )
		return k_EResultFail;
	stream.next_in = const_cast< Bytef * >( static_cast< const Bytef * >( pData ) );
	stream.avail_in = cubData;

	// Stays the answer for each plain break below: a buffer that cannot grow, or a zlib error such
	// as Z_MEM_ERROR.
	EResult eResult = k_EResultFail;
	uint32_t cubLeft = cubMaxOut;
	for ( ;; )
	{
		int nRet;
		if ( cubLeft == 0 )
		{
			// The limit is used up: one spare byte tells more output from a stream that only ends.
			uint8_t ubSpare;
			stream.next_out = &ubSpare;
			stream.avail_out = 1;
			nRet = inflate( &stream, Z_NO_FLUSH );
			// Looked at before nRet, since the extra byte may arrive together with Z_STREAM_END.
			// With a limit of 100, a stream of 100 bytes leaves the spare byte unused and can end
			// normally, while one of 101 fills it.
			if ( stream.avail_out == 0 )
			{
				eResult = k_EResultLimitExceeded;
				break;
			}
		}
		else
		{
			if ( !bufOut.CheckPut( int( std::min< uint32_t >( cubLeft, k_cubInflateStep ) ) ) )
				break;
			// CheckPut asks for at most 1024 bytes, but all the free space is offered, up to the
			// limit: with 5000 free and 3000 left, the window is 3000.
			const uint32_t cubWindow = std::min< uint32_t >( uint32_t( bufOut.Size() - bufOut.TellPut() ), cubLeft );
			stream.next_out = static_cast< Bytef * >( bufOut.PeekPut() );
			stream.avail_out = cubWindow;
			nRet = inflate( &stream, Z_NO_FLUSH );
			const uint32_t cubProduced = cubWindow - stream.avail_out;
			bufOut.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, int( cubProduced ) );
			cubLeft -= cubProduced;
		}
		if ( nRet == Z_STREAM_END )
		{
			eResult = k_EResultOK;
			break;
		}
		// A stream cut short leaves the inflater with no input and no progress: corrupt, like bad data.
		if ( nRet == Z_DATA_ERROR || nRet == Z_NEED_DICT || ( nRet == Z_BUF_ERROR && stream.avail_in == 0 ) )
		{
			eResult = k_EResultDataCorruption;
			break;
		}
		// Z_BUF_ERROR with input remaining is no failure here; the next round offers a new window.
		if ( nRet != Z_OK && nRet != Z_BUF_ERROR )
			break;
	}
	inflateEnd( &stream );
	return eResult;
}

EResult DeflateToBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, int nLevel, int nWindowBits )
{
	z_stream stream = {};
	ZipSetZStreamAllocator( &stream );
	if ( deflateInit2( &stream, nLevel, Z_DEFLATED, nWindowBits, 8, Z_DEFAULT_STRATEGY ) != Z_OK )
		return k_EResultFail;
	// deflateBound covers the worst case for this input, so a single Z_FINISH call has room to
	// complete.
	const uLong cubBound = deflateBound( &stream, cubData );
	EResult eResult = k_EResultFail;
	if ( BZipReservePut( bufOut, cubBound ) )
	{
		stream.next_in = const_cast< Bytef * >( static_cast< const Bytef * >( pData ) );
		stream.avail_in = cubData;
		stream.next_out = static_cast< Bytef * >( bufOut.PeekPut() );
		stream.avail_out = uInt( cubBound );
		if ( deflate( &stream, Z_FINISH ) == Z_STREAM_END )
		{
			// The put position moves only on success, so a failed deflate adds nothing to the
			// buffer's contents.
			bufOut.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, int( stream.total_out ) );
			eResult = k_EResultOK;
		}
	}
	deflateEnd( &stream );
	return eResult;
}

// Walks the optional fields in their fixed order to find where the deflate data starts. The caller
// has to check the magic bytes; *pOffsetData is written only on success.
bool BParseGzipHeader( const uint8_t *pub, uint32_t cub, uint32_t *pOffsetData )
{
	if ( cub < k_cubGzipHeader )
		return false;
	const uint8_t ubFlags = pub[ 3 ];
	// These flag bits are reserved in gzip; a field they announced would have an unknown length,
	// so the data could not be located.
	if ( ubFlags & 0xE0 )
		return false;
	// 64 bits wide, so the additions below cannot wrap even when cub is near the 32-bit maximum.
	uint64_t ulPos = k_cubGzipHeader;
	if ( ubFlags & 0x04 ) // FEXTRA
	{
		if ( ulPos + 2 > cub )
			return false;
		// Skips the length field and the bytes it counts: a length of 5 moves the position from 10
		// to 17. A length that runs past the end is caught by the checks further down.
		ulPos += 2 + ZipLE16( pub + ulPos );
	}
	for ( uint8_t ubString : { uint8_t( 0x08 ), uint8_t( 0x10 ) } ) // FNAME, FCOMMENT
	{
		if ( !( ubFlags & ubString ) )
			continue;
		while ( ulPos < cub && pub[ ulPos ] )
			++ulPos;
		if ( ulPos >= cub )
			return false;
		++ulPos;
	}
	if ( ubFlags & 0x02 ) // FHCRC, not checked
		ulPos += 2;
	// Guarantees room for the trailer, which DecompressGzipBuffer relies on when it subtracts the
	// offset and trailer size from cubData.
	if ( ulPos + k_cubGzipTrailer > cub )
		return false;
	*pOffsetData = uint32_t( ulPos );
	return true;
}

EResult CompressDeflateRaw( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t nLevel )
{
	if ( !BLevelAndDataValid( pData, cubData, nLevel ) )
		return k_EResultInvalidParam;
	return DeflateToBuffer( pData, cubData, bufOut, int( nLevel ), k_nWindowBitsRaw );
}

EResult CompressZlib( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t nLevel )
{
	if ( !BLevelAndDataValid( pData, cubData, nLevel ) )
		return k_EResultInvalidParam;
	return DeflateToBuffer( pData, cubData, bufOut, int( nLevel ), k_nWindowBitsZlib );
}

EResult CompressGzipBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t nLevel )
{
	if ( !BLevelAndDataValid( pData, cubData, nLevel ) )
		return k_EResultInvalidParam;
	bufOut.Put( k_rgubGzipHeader, sizeof( k_rgubGzipHeader ) );
	const EResult eResult = DeflateToBuffer( pData, cubData, bufOut, int( nLevel ), k_nWindowBitsRaw );
	if ( eResult != k_EResultOK )
		return eResult;
	// Both trailer values describe the uncompressed data, CRC-32 first and then size, the order in
	// which BGetGzipInfo reads them back.
	ZipPutLE32( bufOut, ZipCRC32( 0, pData, cubData ) );
	ZipPutLE32( bufOut, cubData );
	return k_EResultOK;
}

EResult DecompressDeflateRaw( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut )
{
	return InflateToBuffer( pData, cubData, bufOut, cubMaxOut, k_nWindowBitsRaw );
}

// zlib compares the Adler-32 itself, and a mismatch arrives as Z_DATA_ERROR, hence as corrupted.
EResult DecompressZlib( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut )
{
	return InflateToBuffer( pData, cubData, bufOut, cubMaxOut, k_nWindowBitsZlib );
}

// Reports what the trailer claims, without decoding anything to confirm it.
bool BGetGzipInfo( const void *pData, uint32_t cubData, uint32_t *pOffsetData, uint32_t *pcubUncompressed, uint32_t *punCRC )
{
	const auto *pub = static_cast< const uint8_t * >( pData );
	uint32_t ulOffset;
	if ( !pub || cubData <= k_cubGzipHeader || pub[ 0 ] != 0x1F || pub[ 1 ] != 0x8B || pub[ 2 ] != 8 ||
		 !BParseGzipHeader( pub, cubData, &ulOffset ) )
		return false;
	if ( pOffsetData )
		*pOffsetData = ulOffset;
	if ( pcubUncompressed )
		*pcubUncompressed = ZipLE32( pub + cubData - 4 );
	if ( punCRC )
		*punCRC = ZipLE32( pub + cubData - 8 );
	return true;
}

EResult DecompressGzipBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut )
{
	uint32_t ulOffset, cubOut, unCRC;
	if ( !BGetGzipInfo( pData, cubData, &ulOffset, &cubOut, &unCRC ) )
		return k_EResultFail;
	EResult eResult;
	if ( !BReserveDecodedSize( bufOut, cubOut, cubMaxOut, unCRC, &eResult ) )
		return eResult;
	// bufOut may already hold other data, so size and CRC-32 are taken from this position on.
	const int nStart = bufOut.TellPut();
	const auto *pub = static_cast< const uint8_t * >( pData );
	eResult = InflateToBuffer( pub + ulOffset, cubData - ulOffset - k_cubGzipTrailer, bufOut, cubOut, k_nWindowBitsRaw );
	// The limit passed was the trailer's own size, so exceeding it means that the trailer and the
	// stream disagree, not that the caller's limit was reached.
	if ( eResult == k_EResultLimitExceeded )
		return k_EResultDataCorruption;
	if ( eResult != k_EResultOK )
		return eResult;
	const uint32_t cubProduced = uint32_t( bufOut.TellPut() - nStart );
	if ( cubProduced != cubOut || ZipCRC32( 0, bufOut.Base() + nStart, cubProduced ) != unCRC )
		return k_EResultDataCorruption;
	return k_EResultOK;
}

CDeflateStream::~CDeflateStream()
{
	if ( m_bInit )
		deflateEnd( &m_stream );
}

// Works once per object: a second call is refused, and m_bInit is set only after deflateInit2
// succeeded, so the destructor ends only a state that exists.
bool CDeflateStream::BInit( int nLevel, Sink_t pfnSink, void *pContext )
{
	constexpr int k_cubOutPiece = 65536;
	if ( m_bInit || !pfnSink )
		return false;
	ZipSetZStreamAllocator( &m_stream );
	if ( deflateInit2( &m_stream, nLevel, Z_DEFLATED, k_nWindowBitsRaw, 8, Z_DEFAULT_STRATEGY ) != Z_OK )
		return false;
	m_bInit = true;
	m_pfnSink = pfnSink;
	m_pContext = pContext;
	m_Out.EnsureCapacity( k_cubOutPiece );
	return true;
}

// Compresses one piece and passes on whatever output is ready; zlib may hold some back until a
// call with bFinish, which can also come with no data.
bool CDeflateStream::BFeed( const void *pData, size_t cubData, bool bFinish )
{
	if ( !m_bInit || ( !pData && cubData ) )
		return false;
	const auto *pub = static_cast< const uint8_t * >( pData );
	for ( ;; )
	{
		// zlib counts input in uInt: larger pieces go in turn, the finish only with the last.
		const size_t cubIn = std::min< size_t >( cubData, UINT_MAX );
		// On a 64-bit platform 5368709120 bytes go in as 4294967295 and then 1073741825, and only
		// the second pass is the last.
		const bool bLast = cubIn == cubData;
		m_stream.next_in = const_cast< Bytef * >( pub );
		m_stream.avail_in = uInt( cubIn );
		int nRet;
		do
		{
			// The same block is reused on each pass, so the sink must be done with the bytes when
			// it returns.
			m_stream.next_out = m_Out.Base();
			m_stream.avail_out = uInt( m_Out.NumAllocated() );
			nRet = deflate( &m_stream, bFinish && bLast ? Z_FINISH : Z_NO_FLUSH );
			// Z_BUF_ERROR is let through: it occurs when the previous pass filled the block
			// exactly and nothing was left to write.
			if ( nRet == Z_STREAM_ERROR )
				return false;
			const size_t cubProduced = size_t( m_Out.NumAllocated() ) - m_stream.avail_out;
			if ( cubProduced && !m_pfnSink( m_pContext, m_Out.Base(), cubProduced ) )
				return false;
			m_cubOut += cubProduced;
		} while ( m_stream.avail_out == 0 );
		if ( m_stream.avail_in != 0 )
			return false;
		pub += cubIn;
		cubData -= cubIn;
		if ( bLast )
			return !bFinish || nRet == Z_STREAM_END;
	}
}
