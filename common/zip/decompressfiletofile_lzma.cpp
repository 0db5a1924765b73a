// The LZMA container ("QZa") decoded from a file: trailer first, then the raw stream through liblzma's
// decoder (which keeps its own window) into a fixed output buffer, the CRC-32 and size compared last.

#include "common/zip/decompressfiletofile_internal.h"

#include <algorithm>
#include <cstdio>
#include <lzma.h>

#include "common/zip/containerbuffer.h"
#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "raro1/filereader.h"
#include "raro1/filewriter.h"
#include "raro1/utlmemory.h"
#include "zuza0/dbg.h"

namespace
{
// Decodes one container into the temporary file in dest; putting that file in place is left to the
// caller. The trailer supplies the expected size, which InitDecoder hands to liblzma with the
// properties, and the loop then moves bytes from reader through the decoder to the writer. An
// error ends the loop with its own result code, and the totals are compared only when there was
// none.
constexpr uint32_t k_ulPropsOffset = 7;
constexpr uint32_t k_ulStreamOffset = 12;
constexpr uint32_t k_cubTrailer = 10; // CRC-32, size, "zq"
constexpr uint32_t k_cubInput = 16384;
constexpr uint32_t k_cubOutput = 65536;
constexpr uint32_t k_cubMaxWindow = 0x80000000;

// The raw decoder for the container's properties and size; LZMA_OK or why not.
lzma_ret InitDecoder( lzma_stream *pStream, const uint8_t *pubProps, uint32_t cubExpected )
{
	const lzma_allocator *pAlloc = LzmaDecoderAllocator();
	lzma_filter filters[ 2 ] = { { LZMA_FILTER_LZMA1EXT, nullptr }, { LZMA_VLI_UNKNOWN, nullptr } };
	lzma_ret ret = lzma_properties_decode( &filters[ 0 ], pAlloc, pubProps, k_cubLzmaProps );
	if ( ret != LZMA_OK )
		return ret;
	auto *pOptions = static_cast< lzma_options_lzma * >( filters[ 0 ].options );
	// dict_size comes from the file and decides how much memory the decoder asks for, so 2 GiB and
	// above is refused before lzma_raw_decoder runs.
	if ( pOptions->dict_size >= k_cubMaxWindow )
	{
		ret = LZMA_MEMLIMIT_ERROR;
	}
	else
	{
		// Knowing the size, the decoder can end after cubExpected bytes without an end marker; the
		// flag also accepts a stream that carries one.
		lzma_set_ext_size( *pOptions, cubExpected );
		pOptions->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
		pStream->allocator = pAlloc;
		ret = lzma_raw_decoder( pStream, filters );
	}
	// lzma_properties_decode allocated the options through pAlloc, so the same allocator frees
	// them, on the refused path too.
	pAlloc->free( pAlloc->opaque, pOptions );
	return ret;
}
} // namespace

EResult DecompressLZMAFileToFile( CFileReader &reader, const char *pszDest, CFileBeside &dest )
{
	uint8_t rgubProps[ k_cubLzmaProps ];
	uint8_t rgubTrailer[ k_cubTrailer ];
	if ( !reader.Seek( k_ulPropsOffset, SEEK_SET ) || !reader.Read( rgubProps, sizeof( rgubProps ), nullptr ) ||
		 !reader.Seek( -int64_t( k_cubTrailer ), SEEK_END ) )
		return k_EResultIOFailure;
	const uint64_t ulStreamEnd = reader.Tell();
	if ( !reader.Read( rgubTrailer, sizeof( rgubTrailer ), nullptr ) )
		return k_EResultIOFailure;
	// Tested before BOpenDestination, so a file without this mark fails with nothing created.
	if ( rgubTrailer[ 8 ] != 'z' || rgubTrailer[ 9 ] != 'q' )
		return k_EResultDataCorruption;
	const uint32_t unExpectedCRC = ZipLE32( rgubTrailer );
	const uint32_t cubExpected = ZipLE32( rgubTrailer + 4 );
	if ( !reader.Seek( k_ulStreamOffset, SEEK_SET ) || !BOpenDestination( dest, pszDest ) )
		return k_EResultIOFailure;
	CFileWriter &writer = dest.Writer();

	lzma_stream stream = LZMA_STREAM_INIT;
	if ( InitDecoder( &stream, rgubProps, cubExpected ) != LZMA_OK )
	{
		lzma_end( &stream );
		return k_EResultFail;
	}
	CUtlMemory< uint8_t > input( 0, int( k_cubInput ) );
	CUtlMemory< uint8_t > output( 0, int( k_cubOutput ) );
	// A 22-byte container has no stream bytes: both positions are 12, nothing is read, and the
	// first lzma_code call already gets LZMA_FINISH.
	bool bLastInput = reader.Tell() >= ulStreamEnd;
	uint32_t unCRC = 0;
	uint64_t cubWritten = 0;
	EResult eResult = k_EResultOK;
	for ( ;; )
	{
		if ( stream.avail_in == 0 && !bLastInput )
		{
			// Stops at the trailer, so its bytes never reach the decoder: 20000 stream bytes are
			// read as 16384 and then 3616.
			const uint32_t cub = uint32_t( std::min< uint64_t >( k_cubInput, ulStreamEnd - reader.Tell() ) );
			if ( !reader.Read( input.Base(), cub, nullptr ) )
			{
				eResult = k_EResultIOFailure;
				break;
			}
			stream.next_in = input.Base();
			stream.avail_in = cub;
			bLastInput = reader.Tell() >= ulStreamEnd;
		}
		const size_t cubInputOffered = stream.avail_in;
		stream.next_out = output.Base();
		stream.avail_out = k_cubOutput;
		const lzma_ret ret = lzma_code( &stream, bLastInput ? LZMA_FINISH : LZMA_RUN );
		const size_t cubConsumed = cubInputOffered - stream.avail_in;
		const size_t cubProduced = k_cubOutput - stream.avail_out;
		// Output is taken before ret is looked at, because the call that returns LZMA_STREAM_END
		// may also deliver the last bytes.
		if ( cubProduced )
		{
			unCRC = ZipCRC32( unCRC, output.Base(), cubProduced );
			if ( !writer.Write( output.Base(), uint32_t( cubProduced ) ) )
			{
				eResult = k_EResultIOFailure;
				break;
			}
			cubWritten += cubProduced;
		}
		if ( ret == LZMA_STREAM_END )
			break;
		if ( ret == LZMA_DATA_ERROR )
		{
			eResult = k_EResultDataCorruption;
			break;
		}
		// LZMA_BUF_ERROR only says that no progress was possible; the two counts below decide what
		// that means.
		if ( ret != LZMA_OK && ret != LZMA_BUF_ERROR )
		{
			eResult = k_EResultFail;
			break;
		}
		if ( cubConsumed == 0 && cubProduced == 0 )
		{
			// All of the stream went in and the decoder still wants more: it was cut short.
			if ( bLastInput && stream.avail_in == 0 )
			{
				eResult = k_EResultDataCorruption;
			}
			else
			{
				AssertMsg( false, "LzmaDec_DecodeToDic no progress?" );
				eResult = k_EResultFail;
			}
			break;
		}
	}
	// Stream bytes left after the decoder's end, in the buffer or still unread, count as
	// corruption even when CRC-32 and size match.
	const bool bAllInputUsed = stream.avail_in == 0 && reader.Tell() == ulStreamEnd;
	lzma_end( &stream );
	if ( eResult != k_EResultOK )
		return eResult;
	if ( !bAllInputUsed || unCRC != unExpectedCRC || cubWritten != cubExpected )
		return k_EResultDataCorruption;
	return k_EResultOK;
}
