// Whole-buffer raw inflate over libdeflate, its memory from the global allocator as every codec of
// this folder.
#include "common/zip/wholeinflate.h"

#include <libdeflate.h>

#include "zuza0/memalloc.h"

namespace
{
void *DecoderAlloc( size_t cub )
{
	return g_pMemAllocKestrel()->AllocOrNull( cub );
}

void DecoderFree( void *pBlock )
{
	if ( pBlock )
		g_pMemAllocKestrel()->Free( pBlock );
}

// The allocator is process-wide in the library and may only change while no decoder exists: it is set
// once, before the first decoder of the process is made.
libdeflate_decompressor *NewDecoder()
{
	static const bool s_bAllocatorSet = [] {
		libdeflate_set_memory_allocator( DecoderAlloc, DecoderFree );
		return true;
	}();
	(void)s_bAllocatorSet;
	return libdeflate_alloc_decompressor();
}
} // namespace

EWholeInflateResult WholeBufferInflate( const void *pIn, size_t cubIn, void *pOut, size_t cubOut )
{
	libdeflate_decompressor *pDecoder = NewDecoder();
	if ( !pDecoder )
		return k_EWholeInflateNoMemory;
	// No actual-size pointer: the library then insists on exactly cubOut bytes.
	static unsigned char s_ubNoOutput;
	const libdeflate_result eResult = libdeflate_deflate_decompress( pDecoder, pIn, cubIn, pOut ? pOut : &s_ubNoOutput, cubOut, nullptr );
	libdeflate_free_decompressor( pDecoder );
	switch ( eResult )
	{
	case LIBDEFLATE_SUCCESS:
		return k_EWholeInflateOK;
	case LIBDEFLATE_SHORT_OUTPUT:
		return k_EWholeInflateShort;
	case LIBDEFLATE_INSUFFICIENT_SPACE:
		return k_EWholeInflateTooLong;
	default:
		return k_EWholeInflateBadData;
	}
}
