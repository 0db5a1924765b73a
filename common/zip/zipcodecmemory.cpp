// The codecs' allocation hooks over the global allocator.

#include "common/zip/zipcodecmemory.h"

#include "zuza0/memalloc.h"

namespace
{
// Element counts times sizes that do not fit a size_t are refused rather than wrapped. A codec that
// runs out of memory reports it as its own failure, so the process goes on.
void *AllocElements( size_t nElements, size_t cubElement, size_t cubMax )
{
	if ( cubElement && nElements > cubMax / cubElement )
		return nullptr;
	return g_pMemAllocKestrel()->AllocOrNull( nElements * cubElement );
}

void *ZStreamAlloc( void *, uInt nItems, uInt cubItem )
{
	return AllocElements( nItems, cubItem, SIZE_MAX );
}

void ZStreamFree( void *, void *pBlock )
{
	g_pMemAllocKestrel()->Free( pBlock );
}

void *LzmaEncoderAlloc( void *, size_t nElements, size_t cubElement )
{
	return AllocElements( nElements, cubElement, SIZE_MAX );
}

void *LzmaDecoderAlloc( void *, size_t nElements, size_t cubElement )
{
	return AllocElements( nElements, cubElement, k_cubLzmaDecoderMaxAllocation );
}

void LzmaFree( void *, void *pBlock )
{
	if ( pBlock )
		g_pMemAllocKestrel()->Free( pBlock );
}

const lzma_allocator s_EncoderAllocator = { LzmaEncoderAlloc, LzmaFree, nullptr };
const lzma_allocator s_DecoderAllocator = { LzmaDecoderAlloc, LzmaFree, nullptr };
} // namespace

void ZipSetZStreamAllocator( z_stream *pStream )
{
	pStream->zalloc = ZStreamAlloc;
	pStream->zfree = ZStreamFree;
	pStream->opaque = nullptr;
}

const lzma_allocator *LzmaEncoderAllocator()
{
	return &s_EncoderAllocator;
}

const lzma_allocator *LzmaDecoderAllocator()
{
	return &s_DecoderAllocator;
}
