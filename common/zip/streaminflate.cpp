// The raw deflate stream over zlib, and over ISA-L when the build found it (KESTREL_ZIP_ISAL).
#include "common/zip/streaminflate.h"

#include <climits>
#include <zlib.h>

#include "common/zip/streaminflate_internal.h"
#include "common/zip/zipcodecmemory.h"

#if KESTREL_ZIP_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace
{
// Wraps each library's decoder state behind one Decode call that lends the caller's buffers for a
// single step, then writes back the advanced pointers and remaining counts. Library statuses are
// folded into four results, so a caller loops the same way over either decoder. RawInflatePaths
// lists the factories and NewRawInflateStream calls the last one listed.
class CZlibRawInflate final : public CRawInflateStream
{
public:
	bool BInit()
	{
		// Must come before inflateInit2, which allocates its state through these hooks. Negative
		// window bits mean raw deflate, with no header or trailer checksum.
		ZipSetZStreamAllocator( &m_stream );
		m_bInit = inflateInit2( &m_stream, -MAX_WBITS ) == Z_OK;
		return m_bInit;
	}
	~CZlibRawInflate() override
	{
		if ( m_bInit )
			inflateEnd( &m_stream );
	}

	ERawInflateResult Decode( const uint8_t **ppubIn, size_t *pcubIn, uint8_t **ppubOut, size_t *pcubOut ) override
	{
		// zlib counts in 32 bits: a 4 GiB piece would be cut to 0 and look like a stall.
		if ( *pcubIn > UINT_MAX || *pcubOut > UINT_MAX )
			return k_ERawInflateBadData;
		m_stream.next_in = const_cast< Bytef * >( *ppubIn );
		m_stream.avail_in = uInt( *pcubIn );
		m_stream.next_out = *ppubOut;
		m_stream.avail_out = uInt( *pcubOut );
		const int nRet = inflate( &m_stream, Z_NO_FLUSH );
		*ppubIn = m_stream.next_in;
		*pcubIn = m_stream.avail_in;
		*ppubOut = m_stream.next_out;
		*pcubOut = m_stream.avail_out;
		switch ( nRet )
		{
		case Z_OK:
			return k_ERawInflateProgress;
		case Z_STREAM_END:
			return k_ERawInflateEnd;
		case Z_BUF_ERROR:
			return k_ERawInflateStalled;
		// Also takes in Z_MEM_ERROR, as inflate may allocate its window late, so running out of
		// memory reads as bad data.
		default:
			return k_ERawInflateBadData;
		}
	}

private:
	z_stream m_stream = {};
	bool m_bInit = false;
};

CRawInflateStream *NewZlibRawInflate()
{
	CZlibRawInflate *pStream = ZipNew< CZlibRawInflate >();
	if ( !pStream->BInit() )
	{
		// The destructor skips inflateEnd here because m_bInit is still false.
		ZipDelete( pStream );
		return nullptr;
	}
	return pStream;
}

#if KESTREL_ZIP_ISAL
class CIsalRawInflate final : public CRawInflateStream
{
public:
	CIsalRawInflate()
	{
		isal_inflate_init( &m_state );
		// Set after the init call, which resets this field.
		m_state.crc_flag = ISAL_DEFLATE;
	}

	ERawInflateResult Decode( const uint8_t **ppubIn, size_t *pcubIn, uint8_t **ppubOut, size_t *pcubOut ) override
	{
		if ( *pcubIn > UINT32_MAX || *pcubOut > UINT32_MAX )
			return k_ERawInflateBadData;
		// Calls after the end leave the pointers and counts untouched.
		if ( m_state.block_state == ISAL_BLOCK_FINISH )
			return k_ERawInflateEnd;
		m_state.next_in = const_cast< uint8_t * >( *ppubIn );
		m_state.avail_in = uint32_t( *pcubIn );
		m_state.next_out = *ppubOut;
		m_state.avail_out = uint32_t( *pcubOut );
		const int nRet = isal_inflate( &m_state );
		// Compared before the counts are overwritten below; afterwards both differences would be
		// zero.
		const bool bProgress = m_state.avail_in != *pcubIn || m_state.avail_out != *pcubOut;
		*ppubIn = m_state.next_in;
		*pcubIn = m_state.avail_in;
		*ppubOut = m_state.next_out;
		*pcubOut = m_state.avail_out;
		// Any status but these is an error (a dictionary request cannot come from a raw stream).
		if ( nRet != ISAL_DECOMP_OK && nRet != ISAL_END_INPUT && nRet != ISAL_OUT_OVERFLOW )
			return k_ERawInflateBadData;
		if ( m_state.block_state == ISAL_BLOCK_FINISH )
			return k_ERawInflateEnd;
		return bProgress ? k_ERawInflateProgress : k_ERawInflateStalled;
	}

private:
	inflate_state m_state;
};

CRawInflateStream *NewIsalRawInflate()
{
	return ZipNew< CIsalRawInflate >();
}
#endif
} // namespace

int RawInflatePaths( RawInflatePath_t ( &rgPaths )[ k_cRawInflatePathsMax ] )
{
	int cPaths = 0;
	rgPaths[ cPaths++ ] = { "zlib", NewZlibRawInflate };
#if KESTREL_ZIP_ISAL
	rgPaths[ cPaths++ ] = { "ISA-L", NewIsalRawInflate };
#endif
	return cPaths;
}

CRawInflateStream *NewRawInflateStream()
{
	RawInflatePath_t rgPaths[ k_cRawInflatePathsMax ];
	// With zlib alone the count is 1 and index 0 is made; with ISA-L it is 2 and index 1.
	return rgPaths[ RawInflatePaths( rgPaths ) - 1 ].m_pfnNew();
}
