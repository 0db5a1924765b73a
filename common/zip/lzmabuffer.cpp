// The LZMA buffer container: "QZa" (plain) and "QZd" (preset dictionary) writers and readers.

#include "common/zip/containerbuffer.h"

#include <algorithm>
#include <climits>

#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "raro1/utlbuffer.h"
#include "zuza0/dbg.h"

namespace
{
// The window search starts here; with the three-quarter step the smallest dictionary returned is
// 12288.
constexpr uint32_t k_cubLzmaMinWriterWindow = 16384;
constexpr uint32_t k_cubLzmaTrailer = 10; // CRC-32, size, "zq"

// Writes magic (3 bytes), CRC-32 (4), LZMA properties (5), the stream, then the trailer. The
// encoder works directly in the reserved room of bufOut, and the put position moves past its
// output only after it has succeeded. The CRC is stored as given.
EResult CompressLZMA( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut, int nLevel, uint32_t unCRC,
					  char chKind )
{
	// Room for input that does not shrink: 1000 bytes reserve 1000 + 250 + 4096 = 5346. The sum is
	// taken in 64 bits so that a large cubData cannot wrap, and checked against INT_MAX because
	// buffer positions are int.
	const uint64_t cubRoom = uint64_t( cubData ) + cubData / 4 + 4096;
	if ( cubRoom > INT_MAX || uint64_t( bufOut.TellPut() ) + k_cubLZMAContainerMin + cubRoom > INT_MAX )
		return k_EResultLimitExceeded;
	if ( !pData && cubData )
		return k_EResultFail;

	LzmaEncoderProps_t props;
	props.m_nLevel = std::clamp( nLevel, 1, 9 );
	// The preset dictionary counts towards the window, so that matches late in the data can still
	// reach back to its start, up to the largest window allowed.
	props.m_unDictSize = LzmaWriterDictionarySize( uint64_t( cubData ) + ( chKind == 'd' ? cubDict : 0 ) );
	const uint8_t rgubMagic[ 3 ] = { 'Q', 'Z', uint8_t( chKind ) };
	bufOut.Put( rgubMagic, sizeof( rgubMagic ) );
	ZipPutLE32( bufOut, unCRC );
	if ( !BZipReservePut( bufOut, cubRoom + k_cubLzmaProps ) )
		return k_EResultFail;

	uint8_t *pubOut = static_cast< uint8_t * >( bufOut.PeekPut() );
	size_t cubProps = k_cubLzmaProps;
	size_t cubStream = size_t( cubRoom );
	// No end marker is asked for; the reader stops by the size in the trailer.
	const int nResult = LzmaEncodeWithPresetDictionary( pubOut + k_cubLzmaProps, &cubStream, static_cast< const uint8_t * >( pData ), cubData,
														pDict, chKind == 'd' ? cubDict : 0, props, pubOut, &cubProps, false,
														LzmaEncoderAllocator() );
	AssertMsg( cubProps == k_cubLzmaProps, "cbPropsOut == LZMA_PROPS_SIZE" );
	if ( nResult != k_ELzmaOK || cubProps != k_cubLzmaProps ||
		 uint64_t( bufOut.TellPut() ) + k_cubLzmaProps + cubStream + k_cubLzmaTrailer > INT_MAX )
		return k_EResultFail;

	bufOut.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, int( k_cubLzmaProps + cubStream ) );
	ZipPutLE32( bufOut, unCRC );
	ZipPutLE32( bufOut, cubData );
	bufOut.Put( "zq", 2 );
	return k_EResultOK;
}

// Checks run from the cheapest on: length, magic at both ends, kind, stated size, then the decode
// and its CRC. An intact container of the other kind is a plain failure, not corruption.
EResult DecompressLZMA( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut,
						char chKind )
{
	const auto *pub = static_cast< const uint8_t * >( pData );
	if ( !pub || cubData < k_cubLZMAContainerMin )
		return k_EResultFail;
	if ( pub[ 0 ] != 'Q' || pub[ 1 ] != 'Z' || pub[ cubData - 2 ] != 'z' || pub[ cubData - 1 ] != 'q' )
		return k_EResultDataCorruption;
	if ( pub[ 2 ] != chKind )
		return k_EResultFail;
	// Counted from the end: "zq" at 2, the size at 6, the CRC-32 at 10.
	const uint32_t cubOut = ZipLE32( pub + cubData - 6 );
	const uint32_t unCRC = ZipLE32( pub + cubData - 10 );
	EResult eResult;
	if ( !BReserveDecodedSize( bufOut, cubOut, cubMaxOut, unCRC, &eResult ) )
		return eResult;

	uint8_t *pubOut = static_cast< uint8_t * >( bufOut.PeekPut() );
	size_t cubProduced = cubOut;
	size_t cubStream = cubData - k_cubLZMAContainerMin;
	// Properties start at 7, after magic and CRC, and the stream at 12. cubProduced goes in as the
	// exact size expected, so a stream that yields less is caught below.
	const int nResult = LzmaDecodeWithPresetDictionary( pubOut, &cubProduced, pub + 12, &cubStream, pDict, chKind == 'd' ? cubDict : 0, pub + 7,
														k_cubLzmaProps, LzmaDecoderAllocator() );
	if ( nResult == k_ELzmaErrorData || nResult == k_ELzmaErrorInputEOF )
		return k_EResultDataCorruption;
	if ( nResult != k_ELzmaOK )
		return k_EResultFail;
	if ( cubProduced != cubOut )
		return k_EResultDataCorruption;
	// The bytes are kept even if the CRC then differs, so callers must go by the result and not by
	// what the buffer holds.
	bufOut.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, int( cubOut ) );
	return ZipCRC32( 0, pubOut, cubOut ) == unCRC ? k_EResultOK : k_EResultDataCorruption;
}
} // namespace

// The smallest power of two from 16384 that holds the size, or three quarters of it if that is
// enough. 70000 stops at 131072 and returns 98304; 100000 does not fit in 98304 and returns
// 131072.
uint32_t LzmaWriterDictionarySize( uint64_t cubSizing )
{
	uint32_t unPower = k_cubLzmaMinWriterWindow;
	while ( unPower < cubSizing && unPower < k_cubLzmaMaxWriterDictionary )
		unPower <<= 1;
	const uint32_t unThreeQuarters = unPower / 4 * 3;
	return unThreeQuarters >= cubSizing ? unThreeQuarters : unPower;
}

EResult CompressLZMABuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, int nLevel, bool /*bMultithreaded*/ )
{
	return CompressLZMA( nullptr, 0, pData, cubData, bufOut, nLevel, pData ? ZipCRC32( 0, pData, cubData ) : 0, 'a' );
}

EResult CompressLZMABufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
										  int nLevel, uint32_t unCRC )
{
	// 0 stands for "not known" and is computed here. Any other value is stored without a check,
	// and a wrong one makes the reader report corruption.
	if ( unCRC == 0 && pData )
		unCRC = ZipCRC32( 0, pData, cubData );
	return CompressLZMA( pDict, cubDict, pData, cubData, bufOut, nLevel, unCRC, 'd' );
}

EResult DecompressLZMABuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t cubMaxOut )
{
	return DecompressLZMA( nullptr, 0, pData, cubData, bufOut, cubMaxOut, 'a' );
}

EResult DecompressLZMABufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
											uint32_t cubMaxOut )
{
	return DecompressLZMA( pDict, cubDict, pData, cubData, bufOut, cubMaxOut, 'd' );
}

EResult DecompressBufferWithDictionary( const void *pDict, uint32_t cubDict, const void *pData, uint32_t cubData, CUtlBuffer &bufOut,
										uint32_t cubMaxOut )
{
	// Only the two dictionary kinds are dispatched, by 3 or 4 magic bytes. Null data, shorter
	// input and the plain "QZa" are answered with k_EResultNotSupported.
	const auto *pub = static_cast< const uint8_t * >( pData );
	if ( pub && cubData >= 3 && pub[ 0 ] == 'Q' && pub[ 1 ] == 'Z' && pub[ 2 ] == 'd' )
		return DecompressLZMABufferWithDictionary( pDict, cubDict, pData, cubData, bufOut, cubMaxOut );
	if ( pub && cubData >= 4 && pub[ 0 ] == 'Q' && pub[ 1 ] == 'S' && pub[ 2 ] == 'Z' && pub[ 3 ] == 'd' )
		return DecompressZstdBufferWithDictionary( pDict, cubDict, pData, cubData, bufOut, cubMaxOut );
	return k_EResultNotSupported;
}
