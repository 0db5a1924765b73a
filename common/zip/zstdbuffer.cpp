// The zstd buffer container: "QSZa" (plain) and "QSZd" (dictionary) writers and readers.

#include "common/zip/containerbuffer.h"

#include <climits>
#include <zstd.h>
#include <zstd_errors.h>

#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "raro1/utlbuffer.h"
#include "zuza0/dbg.h"

namespace
{
// Writes and reads a framed zstd container: 4 magic bytes, a CRC-32 of the uncompressed data, the
// zstd frame, the same CRC again, a 64-bit uncompressed size and "zsq". The four public functions
// are thin wrappers that pass a dictionary flag to one shared compressor and one shared
// decompressor. That flag picks both the fourth magic byte and the zstd call, so data must be read
// by the same kind of function that wrote it. Both directions work in place at the put position of
// bufOut and advance it once zstd has succeeded.
constexpr uint32_t k_cubZstdTrailer = 15; // CRC-32, 64-bit size, "zsq"

EResult CompressZstd( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut, int nLevel, bool bDict )
{
	const uint64_t cubBound = ZSTD_compressBound( cubData );
	// The sum is done in 64 bits so it cannot wrap; the worst-case size is tested before anything
	// is written.
	if ( uint64_t( bufOut.TellPut() ) + cubBound > uint64_t( INT_MAX - 21 ) )
		return k_EResultLimitExceeded;
	// A null pointer is accepted with zero length, which yields a container holding an empty
	// frame.
	if ( !pData && cubData )
		return k_EResultFail;
	const uint32_t unCRC = ZipCRC32( 0, pData, cubData );
	const uint8_t rgubMagic[ 4 ] = { 'Q', 'S', 'Z', uint8_t( bDict ? 'd' : 'a' ) };
	bufOut.Put( rgubMagic, sizeof( rgubMagic ) );
	ZipPutLE32( bufOut, unCRC );
	if ( !BZipReservePut( bufOut, cubBound ) )
		return k_EResultFail;

	// Taken only after the reservation, since growing the buffer may move its memory. Failures
	// from here on leave the 8 header bytes in bufOut.
	void *pOut = bufOut.PeekPut();
	size_t cubFrame;
	if ( bDict )
	{
		ZSTD_CCtx *pCtx = ZSTD_createCCtx();
		if ( !pCtx )
			return k_EResultFail;
		ZSTD_CCtx_setParameter( pCtx, ZSTD_c_compressionLevel, nLevel );
		ZSTD_CDict *pCDict = ZSTD_createCDict( pDict, cubDict, nLevel );
		// A failed dictionary load becomes size_t( -1 ), which ZSTD_isError reports as an error,
		// so both contexts are still freed before the common check below.
		cubFrame = pCDict ? ZSTD_compress_usingCDict( pCtx, pOut, size_t( cubBound ), pData, cubData, pCDict ) : size_t( -1 );
		ZSTD_freeCDict( pCDict );
		ZSTD_freeCCtx( pCtx );
	}
	else
	{
		cubFrame = ZSTD_compress( pOut, size_t( cubBound ), pData, cubData, nLevel );
	}
	AssertMsg( ZSTD_isError( cubFrame ) || uint64_t( bufOut.TellPut() ) + cubFrame + 4 + 8 + 3 <= uint64_t( INT_MAX ),
			   "(uint64)bufferCompressed.TellPut() + cbDataOut + 4 + 8 + 3 <= (uint64)INT_MAX" );
	if ( ZSTD_isError( cubFrame ) || uint64_t( bufOut.TellPut() ) + cubFrame + k_cubZstdTrailer > uint64_t( INT_MAX ) )
		return k_EResultFail;

	// zstd wrote straight into the reserved memory, so the put position must skip the frame before
	// the trailer is appended.
	bufOut.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, int( cubFrame ) );
	ZipPutLE32( bufOut, unCRC );
	ZipPutLE64( bufOut, cubData );
	bufOut.Put( "zsq", 3 );
	return k_EResultOK;
}

EResult ResultFromZstdError( size_t nError, bool bDict )
{
	switch ( ZSTD_getErrorCode( nError ) )
	{
	case ZSTD_error_corruption_detected:
	case ZSTD_error_checksum_wrong:
	case ZSTD_error_literals_headerWrong:
	case ZSTD_error_dictionary_corrupted:
	case ZSTD_error_dictionary_wrong:
	case ZSTD_error_srcSize_wrong: return k_EResultDataCorruption;
	// The output space equals the size stored in the trailer, so a plain frame that needs more
	// contradicts its own container.
	case ZSTD_error_dstSize_tooSmall: return bDict ? k_EResultFail : k_EResultDataCorruption;
	default: return k_EResultFail;
	}
}

EResult DecompressZstd( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut,
						bool bDict )
{
	const auto *pub = static_cast< const uint8_t * >( pData );
	if ( !pub || cubData < k_cubZstdContainerMin )
		return k_EResultFail;
	if ( pub[ 0 ] != 'Q' || pub[ 1 ] != 'S' || pub[ 2 ] != 'Z' || pub[ cubData - 3 ] != 'z' || pub[ cubData - 2 ] != 's' ||
		 pub[ cubData - 1 ] != 'q' )
		return k_EResultDataCorruption;
	// A container of the other kind is a plain failure, not corruption.
	if ( pub[ 3 ] != ( bDict ? 'd' : 'a' ) )
		return k_EResultFail;
	// Trailer fields are found from the end: with cubData 100, the CRC starts at 85, the size at
	// 89 and "zsq" at 97.
	const uint32_t cubOut = uint32_t( ZipLE64( pub + cubData - 11 ) );
	const uint32_t unCRC = ZipLE32( pub + cubData - 15 );
	EResult eResult;
	if ( !BReserveDecodedSize( bufOut, cubOut, cubMaxOut, unCRC, &eResult ) )
		return eResult;

	void *pOut = bufOut.PeekPut();
	const size_t cubFrame = cubData - k_cubZstdContainerMin;
	size_t cubProduced;
	if ( bDict )
	{
		ZSTD_DCtx *pCtx = ZSTD_createDCtx();
		if ( !pCtx )
			return k_EResultFail;
		cubProduced = ZSTD_decompress_usingDict( pCtx, pOut, cubOut, pub + 8, cubFrame, pDict, cubDict );
		ZSTD_freeDCtx( pCtx );
	}
	else
	{
		cubProduced = ZSTD_decompress( pOut, cubOut, pub + 8, cubFrame );
	}
	if ( ZSTD_isError( cubProduced ) )
		return ResultFromZstdError( cubProduced, bDict );
	// A frame may decode without error yet give fewer bytes than the trailer declares.
	if ( cubProduced != cubOut )
		return k_EResultDataCorruption;
	// The position moves before the CRC test, so on a mismatch the decoded bytes stay in bufOut
	// and callers must check the result.
	bufOut.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, int( cubOut ) );
	return ZipCRC32( 0, pOut, cubOut ) == unCRC ? k_EResultOK : k_EResultDataCorruption;
}
} // namespace

EResult CompressZstdBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, int nLevel )
{
	return CompressZstd( nullptr, 0, pData, cubData, bufOut, nLevel, false );
}

EResult CompressZstdBufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
										  int nLevel )
{
	return CompressZstd( pDict, cubDict, pData, cubData, bufOut, nLevel, true );
}

EResult DecompressZstdBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut )
{
	return DecompressZstd( nullptr, 0, pData, cubData, bufOut, cubMaxOut, false );
}

EResult DecompressZstdBufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
											uint32_t cubMaxOut )
{
	return DecompressZstd( pDict, cubDict, pData, cubData, bufOut, cubMaxOut, true );
}
