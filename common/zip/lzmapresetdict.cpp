// Raw LZMA1 streams (no end marker unless asked) with a preset dictionary, over liblzma.

#include "common/zip/containerbuffer.h"

#include <algorithm>

#include "common/zip/zipcodecmemory.h"

namespace
{
// 2 x 2^i or 3 x 2^i for i from 11 to 30, the smallest that holds the size; larger sizes stay.
uint32_t RoundDictionarySize( uint32_t unSize )
{
	// The candidates rise strictly, since 3 x 2^i lies below the next 2 x 2^(i+1), so the first
	// that fits is the smallest. 5000 passes 4096 and gives 6144; 98304 is 3 x 2^15 and stays. At
	// i = 30 the larger one, 3221225472, still fits 32 bits.
	for ( int i = 11; i <= 30; ++i )
	{
		if ( unSize <= ( 2u << i ) )
			return 2u << i;
		if ( unSize <= ( 3u << i ) )
			return 3u << i;
	}
	return unSize;
}

// The tail of the dictionary the window can hold: what either side may reference.
void SetPresetDictionary( lzma_options_lzma *pOptions, const void *pDict, size_t cubDict )
{
	if ( !pDict || cubDict == 0 )
		return;
	// dict_size must be set before this runs. With a window of 4096 and a dictionary of 10000
	// bytes, the last 4096 are used, from offset 5904. The pointer is borrowed, so the dictionary
	// must outlive the coding call.
	const size_t cubUsed = std::min< size_t >( cubDict, pOptions->dict_size );
	pOptions->preset_dict = static_cast< const uint8_t * >( pDict ) + ( cubDict - cubUsed );
	pOptions->preset_dict_size = uint32_t( cubUsed );
}

int LzmaResultFromRet( lzma_ret ret )
{
	switch ( ret )
	{
	case LZMA_OK:
	case LZMA_STREAM_END: return k_ELzmaOK;
	case LZMA_MEM_ERROR: return k_ELzmaErrorMemory;
	// From the one-shot calls this means that the output did not fit.
	case LZMA_BUF_ERROR: return k_ELzmaErrorOutputEOF;
	case LZMA_DATA_ERROR: return k_ELzmaErrorData;
	default: return k_ELzmaErrorParam;
	}
}
} // namespace

int LzmaEncodeWithPresetDictionary( uint8_t *pDest, size_t *pcubDest, const uint8_t *pSrc, size_t cubSrc, const void *pDict, size_t cubDict,
									const LzmaEncoderProps_t &props, uint8_t *pPropsEncoded, size_t *pcubProps, bool bWriteEndMark,
									const lzma_allocator *pAlloc )
{
	// *pcubDest goes in as the capacity and comes back as the bytes written; it is cleared first,
	// so early failures report 0.
	const size_t cubDest = *pcubDest;
	*pcubDest = 0;
	if ( !pAlloc )
		pAlloc = LzmaEncoderAllocator();
	if ( !pcubProps || *pcubProps < k_cubLzmaProps )
		return k_ELzmaErrorParam;
	lzma_options_lzma options;
	if ( lzma_lzma_preset( &options, uint32_t( std::clamp( props.m_nLevel, 1, 9 ) ) ) )
		return k_ELzmaErrorParam;
	// Set before the properties are encoded, because they carry this size and the decoder must
	// pick the same dictionary tail from it.
	options.dict_size = RoundDictionarySize( std::max< uint32_t >( props.m_unDictSize, LZMA_DICT_SIZE_MIN ) );
	// Fixed whatever the level; together they give the properties byte ( 2 x 5 + 0 ) x 9 + 3 = 93.
	options.lc = 3;
	options.lp = 0;
	options.pb = 2;
	options.ext_flags = bWriteEndMark ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
	SetPresetDictionary( &options, pDict, cubDict );
	const lzma_filter filters[ 2 ] = { { LZMA_FILTER_LZMA1EXT, &options }, { LZMA_VLI_UNKNOWN, nullptr } };
	if ( lzma_properties_encode( &filters[ 0 ], pPropsEncoded ) != LZMA_OK )
		return k_ELzmaErrorParam;
	*pcubProps = k_cubLzmaProps;

	size_t cubOut = 0;
	const lzma_ret ret = lzma_raw_buffer_encode( filters, pAlloc, pSrc, cubSrc, pDest, &cubOut, cubDest );
	*pcubDest = cubOut;
	return LzmaResultFromRet( ret );
}

int LzmaDecodeWithPresetDictionary( uint8_t *pDest, size_t *pcubDest, const uint8_t *pSrc, size_t *pcubSrc, const void *pDict, size_t cubDict,
									const uint8_t *pProps, size_t cubProps, const lzma_allocator *pAlloc )
{
	const size_t cubDest = *pcubDest;
	const size_t cubSrc = *pcubSrc;
	*pcubDest = 0;
	*pcubSrc = 0;
	if ( !pAlloc )
		pAlloc = LzmaDecoderAllocator();
	// The range coder of an LZMA1 stream begins with five bytes, so anything shorter is cut off.
	if ( cubSrc < 5 )
		return k_ELzmaErrorInputEOF;
	lzma_filter filters[ 2 ] = { { LZMA_FILTER_LZMA1EXT, nullptr }, { LZMA_VLI_UNKNOWN, nullptr } };
	// Allocates the options through pAlloc. They must go back to the same allocator, and every
	// path after a successful decode of the properties reaches that free.
	const lzma_ret retProps = lzma_properties_decode( &filters[ 0 ], pAlloc, pProps, cubProps );
	if ( retProps != LZMA_OK )
		return LzmaResultFromRet( retProps == LZMA_MEM_ERROR ? LZMA_MEM_ERROR : LZMA_OPTIONS_ERROR );
	auto *pOptions = static_cast< lzma_options_lzma * >( filters[ 0 ].options );
	// The capacity doubles as the exact decoded size, so the caller has to know that size
	// beforehand.
	lzma_set_ext_size( *pOptions, cubDest );
	pOptions->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM; // streams with an end marker decode too
	SetPresetDictionary( pOptions, pDict, cubDict );

	size_t ulIn = 0, ulOut = 0;
	const lzma_ret ret = lzma_raw_buffer_decode( filters, pAlloc, pSrc, &ulIn, cubSrc, pDest, &ulOut, cubDest );
	pAlloc->free( pAlloc->opaque, pOptions );
	*pcubDest = ulOut;
	*pcubSrc = ulIn;
	// The one-shot decoder reports a stream that ran out before its size as a data error.
	if ( ret == LZMA_DATA_ERROR && ulIn == cubSrc && ulOut < cubDest )
		return k_ELzmaErrorInputEOF;
	// A data error with input left over, or with the output already full, stays a data error.
	return LzmaResultFromRet( ret );
}
