// Allocation hooks that route the codecs' memory (zlib streams, the LZMA coders) and this folder's
// heap objects to the global allocator, and the CRC-32 every format of this folder carries (the
// project's own routine, which folds with carry-less multiplies where the CPU has them).
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>
#include <lzma.h>
#include <new>
#include <utility>
#include <zlib.h>

#include "raro1/checksum_crc.h"
#include "zuza0/memalloc.h"

// An object built in a block of the global allocator, and its end.
template < class T, class... Args > T *ZipNew( Args &&...args )
{
	return new ( g_pMemAllocKestrel()->Alloc( sizeof( T ), __FILE__, __LINE__ ) ) T( std::forward< Args >( args )... );
}

template < class T > void ZipDelete( T *pObject )
{
	if ( !pObject )
		return;
	pObject->~T();
	g_pMemAllocKestrel()->Free( pObject );
}

// zalloc, zfree and opaque of a z_stream about to be initialised.
void ZipSetZStreamAllocator( z_stream *pStream );

// The LZMA encoder's allocator (no cap) and the decoders', which refuses any single allocation above
// k_cubLzmaDecoderMaxAllocation, so a stream whose properties ask for a larger window fails to decode
// before its window exists.
constexpr size_t k_cubLzmaDecoderMaxAllocation = 0x10000000; // 256 MiB
const lzma_allocator *LzmaEncoderAllocator();
const lzma_allocator *LzmaDecoderAllocator();

// The IEEE CRC-32 of a buffer of any size, continuing unCRC (0 to start).
inline uint32_t ZipCRC32( uint32_t unCRC, const void *pData, size_t cubData )
{
	// The running form keeps the register, the inverse of the finished value passed in and out.
	CRC32_t ulRegister = ~unCRC;
	const auto *pub = static_cast< const uint8_t * >( pData );
	for ( size_t cubPiece; cubData; cubData -= cubPiece, pub += cubPiece )
	{
		cubPiece = cubData < size_t( INT_MAX ) ? cubData : size_t( INT_MAX );
		CRC32_ProcessBuffer( &ulRegister, pub, int( cubPiece ) );
	}
	return ~ulRegister;
}
