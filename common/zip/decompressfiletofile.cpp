// DecompressFileToFile: the format from the file's first bytes, then gzip and zlib through the
// streaming inflater into a temporary beside the destination, zip through CZipReader; and
// InflateStreamFileToFile itself.

#include "common/zip/decompressfiletofile.h"
#include "common/zip/decompressfiletofile_internal.h"

#include <algorithm>
#include <cstdio>
#include <zlib.h>

#include "common/zip/containerbuffer.h"
#include "common/zip/deflatebuffer_internal.h"
#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "common/zip/zipreader.h"
#include "raro1/fileio_path.h"
#include "raro1/filereader.h"
#include "raro1/filewriter.h"
#include "raro1/pathstring.h"
#include "raro1/utlmemory.h"
#include "strata/strtools_path.h"
#include "zuza0/dbg.h"

namespace
{
// Has to hold a complete gzip header, whose optional fields make its length variable.
constexpr uint32_t k_cubSniff = 131072;
constexpr uint32_t k_cubInflateBuffer = 32768;

enum class EFileFormat
{
	Unknown,
	Gzip,
	Zlib,
	Zip,
	LZMA,
};

// Checked in this order, each with the least it needs to be told apart.
EFileFormat SniffFormat( const uint8_t *pub, uint32_t cub, uint32_t *pulGzipData )
{
	// Also yields the offset of the deflate data behind the header. A gzip file that fails here
	// becomes Unknown, as 0x1F matches none of the later tests.
	if ( cub >= 11 && pub[ 0 ] == 0x1F && pub[ 1 ] == 0x8B && pub[ 2 ] == 8 && BParseGzipHeader( pub, cub, pulGzipData ) )
		return EFileFormat::Gzip;
	// Only "QZa" is accepted; "QZd" and the zstd magics are Unknown here.
	if ( cub >= k_cubLZMAContainerMin && pub[ 0 ] == 'Q' )
		return pub[ 1 ] == 'Z' && pub[ 2 ] == 'a' ? EFileFormat::LZMA : EFileFormat::Unknown;
	if ( cub >= 20 && pub[ 0 ] == 'P' )
		return pub[ 1 ] == 'K' && pub[ 2 ] == 3 && pub[ 3 ] == 4 ? EFileFormat::Zip : EFileFormat::Unknown;
	if ( cub >= 6 && ( pub[ 0 ] * 256 + pub[ 1 ] ) % 31 == 0 && ( pub[ 0 ] & 0xF ) == 8 )
		return EFileFormat::Zlib;
	return EFileFormat::Unknown;
}

EResult DecompressGzipFileToFile( CFileReader &reader, uint32_t ulDataOffset, const char *pszDest, CFileBeside &dest )
{
	// The deflate span ends where the trailer begins. In a file of several gzip members the first
	// stream ends inside that span, which the inflater reports as corrupted.
	if ( !reader.Seek( -int64_t( k_cubGzipTrailer ), SEEK_END ) )
		return k_EResultIOFailure;
	const uint64_t ulStreamEnd = reader.Tell();
	if ( !reader.Seek( ulDataOffset, SEEK_SET ) || !BOpenDestination( dest, pszDest ) )
		return k_EResultIOFailure;
	CFileWriter &writer = dest.Writer();
	uint32_t unCRC = 0;
	const EResult eResult = InflateStreamFileToFile( reader, writer, ulStreamEnd, &unCRC, false );
	if ( eResult != k_EResultOK )
		return eResult;
	// Success means that the inflater read exactly up to ulStreamEnd, so the reader already stands
	// on the trailer. For 5 GiB of output the size field holds 1073741824.
	uint8_t rgubTrailer[ k_cubGzipTrailer ];
	if ( !reader.Read( rgubTrailer, sizeof( rgubTrailer ), nullptr ) )
		return k_EResultIOFailure;
	// The size field holds the length modulo 2^32.
	if ( ZipLE32( rgubTrailer ) != unCRC || ZipLE32( rgubTrailer + 4 ) != uint32_t( writer.Tell() ) )
		return k_EResultDataCorruption;
	return k_EResultOK;
}

EResult DecompressZlibFileToFile( CFileReader &reader, const char *pszDest, CFileBeside &dest )
{
	if ( !reader.Seek( 0, SEEK_END ) )
		return k_EResultIOFailure;
	const uint64_t ulStreamEnd = reader.Tell();
	if ( !reader.Seek( 0, SEEK_SET ) || !BOpenDestination( dest, pszDest ) )
		return k_EResultIOFailure;
	// No CRC is requested: with the zlib header, inflate verifies the stream's own Adler-32
	// trailer. The span is therefore the whole file.
	return InflateStreamFileToFile( reader, dest.Writer(), ulStreamEnd, nullptr, true );
}

EResult DecompressZipFileToFile( CFileReader &reader, const char *pszSource, const char *pszDest )
{
	// The zip reader opens the source by its path, so this handle is given up first.
	reader.Close();
	CZipReader zip;
	if ( !zip.BOpenFromFile( pszSource, false ) || !zip.BExtractEntryToFile( 0, pszDest ) )
		return k_EResultFail;
	return k_EResultOK;
}
} // namespace

bool BOpenDestination( CFileBeside &dest, const char *pszDest )
{
	char szDir[ CPathString::k_cchMaxPath ];
	// szDir is filled by the first call, so the order matters. The temporary goes into the
	// destination's own directory.
	return BMakeDirectoryOf( pszDest, szDir, sizeof( szDir ) ) && dest.BOpen( szDir, Q_UnqualifiedFileName( pszDest ), true );
}

EResult DecompressFileToFile( const char *pszSource, const char *pszDest )
{
	if ( !pszSource || !pszDest )
		return k_EResultFail;
	CFileReader reader( false, 0 );
	// Tells a file that is there but cannot be opened from one that is missing.
	if ( !reader.BOpenFile( pszSource ) )
		return BFileExists( pszSource ) ? k_EResultIOFailure : k_EResultFileNotFound;

	uint32_t ulGzipData = 0;
	EFileFormat eFormat;
	{
		// The inner scope frees these 128 KiB before decoding starts.
		CUtlMemory< uint8_t > scratch( 0, int( k_cubSniff ) );
		uint32_t cubRead = 0;
		// cubRead limits the sniffing to what the file really held. The reader is left behind
		// those bytes, so the gzip and zlib paths seek to their own start.
		if ( !reader.Read( scratch.Base(), k_cubSniff, &cubRead ) )
			return k_EResultIOFailure;
		eFormat = SniffFormat( scratch.Base(), cubRead, &ulGzipData );
	}

	// The output takes the destination's place only once it was decoded whole and checked; the zip
	// extraction sees to that itself.
	CFileBeside dest;
	EResult eResult = k_EResultFail;
	switch ( eFormat )
	{
	case EFileFormat::Gzip: eResult = DecompressGzipFileToFile( reader, ulGzipData, pszDest, dest ); break;
	case EFileFormat::Zlib: eResult = DecompressZlibFileToFile( reader, pszDest, dest ); break;
	case EFileFormat::LZMA: eResult = DecompressLZMAFileToFile( reader, pszDest, dest ); break;
	// Returns directly because dest was never opened and there is nothing to commit.
	case EFileFormat::Zip: return DecompressZipFileToFile( reader, pszSource, pszDest );
	case EFileFormat::Unknown: return k_EResultFail;
	}
	// On any other result dest goes out of scope without a commit.
	if ( eResult == k_EResultOK && !dest.BCommit() )
		return k_EResultIOFailure;
	return eResult;
}

// Inflates the span from the reader's position to ulStreamEndPos through two 32 KiB buffers. The
// span must be exactly one stream. On success the reader stands at ulStreamEndPos and *pCRC, if
// given, has the output's CRC-32; on failure *pCRC is untouched, while part of the output may
// already be written.
EResult InflateStreamFileToFile( CFileReader &reader, CFileWriter &writer, uint64_t ulStreamEndPos, uint32_t *pCRC, bool bZlibHeader )
{
	z_stream stream = {};
	// Must come before inflateInit2, which already allocates through the stream's allocator.
	ZipSetZStreamAllocator( &stream );
	if ( inflateInit2( &stream, bZlibHeader ? k_nWindowBitsZlib : k_nWindowBitsRaw ) != Z_OK )
		return k_EResultFail;
	CUtlMemory< uint8_t > input( 0, int( k_cubInflateBuffer ) );
	CUtlMemory< uint8_t > output( 0, int( k_cubInflateBuffer ) );
	uint32_t cubOutputUsed = 0;
	uint32_t unCRC = 0;
	// The answer for the exits that set nothing, such as zlib running out of memory.
	EResult eResult = k_EResultFail;
	for ( ;; )
	{
		// Refilled only when empty, since the read overwrites the buffer from its start.
		if ( stream.avail_in == 0 && reader.Tell() < ulStreamEndPos )
		{
			// Never reads past the span, which keeps a gzip trailer out of the inflater. A span of
			// 70000 bytes is read as 32768, 32768 and 4464.
			const uint32_t cub = uint32_t( std::min< uint64_t >( k_cubInflateBuffer, ulStreamEndPos - reader.Tell() ) );
			if ( !reader.Read( input.Base(), cub, nullptr ) )
			{
				eResult = k_EResultIOFailure;
				break;
			}
			stream.next_in = input.Base();
			stream.avail_in = cub;
		}
		// Emptying a full buffer here guarantees that inflate always has room to write.
		if ( cubOutputUsed == k_cubInflateBuffer )
		{
			if ( !writer.Write( output.Base(), cubOutputUsed ) )
			{
				eResult = k_EResultIOFailure;
				break;
			}
			cubOutputUsed = 0;
		}

		const uInt cubInputOffered = stream.avail_in;
		const uInt cubRoom = k_cubInflateBuffer - cubOutputUsed;
		stream.next_out = output.Base() + cubOutputUsed;
		stream.avail_out = cubRoom;
		const int nRet = inflate( &stream, Z_NO_FLUSH );
		const uint32_t cubConsumed = cubInputOffered - stream.avail_in;
		const uint32_t cubProduced = cubRoom - stream.avail_out;
		// Hashes just the new bytes, so it must run before cubOutputUsed moves on.
		if ( pCRC )
			unCRC = ZipCRC32( unCRC, output.Base() + cubOutputUsed, cubProduced );
		cubOutputUsed += cubProduced;

		if ( nRet == Z_STREAM_END )
		{
			// Bytes after the stream's end inside its span mean the span was not one stream.
			if ( stream.avail_in != 0 || reader.Tell() < ulStreamEndPos )
				eResult = k_EResultDataCorruption;
			else if ( cubOutputUsed && !writer.Write( output.Base(), cubOutputUsed ) )
				eResult = k_EResultIOFailure;
			else
				eResult = k_EResultOK;
			break;
		}
		// A stream that asks for a preset dictionary counts as corrupted, as none can be supplied
		// here.
		if ( nRet == Z_DATA_ERROR || nRet == Z_NEED_DICT )
		{
			eResult = k_EResultDataCorruption;
			break;
		}
		// Z_BUF_ERROR only says that no progress was possible; the test below decides what that
		// means.
		if ( nRet != Z_OK && nRet != Z_BUF_ERROR )
			break;
		// A truncated stream ends up here: its last input is used up, nothing can be refilled, and
		// the next inflate call neither consumes nor produces a byte.
		if ( cubConsumed == 0 && cubProduced == 0 )
		{
			// Every byte of the span went in and the stream has not ended: it was cut short.
			if ( stream.avail_in == 0 && reader.Tell() >= ulStreamEndPos )
				eResult = k_EResultDataCorruption;
			else
				AssertMsg( false, "tinfl_decompress no progress?" );
			break;
		}
	}
	// Every way out of the loop is a break, so the inflater's state is released on failures too.
	inflateEnd( &stream );
	if ( eResult == k_EResultOK && pCRC )
		*pCRC = unCRC;
	return eResult;
}
