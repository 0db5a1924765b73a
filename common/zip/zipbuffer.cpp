// Single-entry zip archives in a buffer: ZipToBuffer and the gzip <-> zip rewrapping.

#include "common/zip/deflatebuffer.h"
#include "common/zip/deflatebuffer_internal.h"

#include <cstring>

#include "common/zip/ziparchive.h"
#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "raro1/utlbuffer.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
// Builds one-entry zip archives at the put position of a CUtlBuffer and moves deflate data between
// gzip and zip without recompressing it. Both zip writers keep one order: reserve room, put a
// local header with zero CRC-32 and sizes, append the deflate data, then let FinishSingleEntryZip
// add the directory and complete the local header. Positions are held as offsets from the buffer's
// base, since the zip may start behind data already there.
constexpr uint16_t k_usVersion20 = 20;
constexpr int k_nZipToBufferLevel = 6;
constexpr uint32_t k_cchMaxEntryName = 255;

ZipHeaderFields_t SingleEntryFields( uint16_t cchName, uint32_t unCRC, uint32_t cubCompressed, uint32_t cubUncompressed )
{
	// Both headers take their fields from here, so they agree on method and date; the fixed date
	// keeps the output independent of the clock.
	return { k_usVersion20, 0, k_usZipMethodDeflate, 0, k_usZipDOSDate1980, unCRC, cubCompressed, cubUncompressed, cchName, 0 };
}

// The local header of the one entry, its sizes and CRC-32 still zero, and the name.
void PutLocalHeader( CUtlBuffer &buf, const char *pchName, uint16_t cchName )
{
	uint8_t rgub[ k_cubZipLocalHeader ];
	ZipPutLocalHeader( rgub, SingleEntryFields( cchName, 0, 0, 0 ) );
	buf.Put( rgub, sizeof( rgub ) );
	buf.Put( pchName, cchName );
}

// Appends the central header, the name and the end record after the entry's data, and fills the
// CRC-32 and sizes into both headers. nZipStart is the zip's start (its local header) inside buf.
void FinishSingleEntryZip( CUtlBuffer &buf, int nZipStart, const char *pchName, uint16_t cchName, uint32_t unCRC, uint32_t cubCompressed,
						   uint32_t cubUncompressed )
{
	const ZipHeaderFields_t fields = SingleEntryFields( cchName, unCRC, cubCompressed, cubUncompressed );
	// Counted from the zip's own start and read before the central header is appended: name "z"
	// with 10 compressed bytes gives 30 + 1 + 10 = 41.
	const uint32_t ulCentral = uint32_t( buf.TellPut() - nZipStart );
	uint8_t rgubCentral[ k_cubZipCentralHeader ];
	ZipPutCentralHeader( rgubCentral, fields, k_usVersion20, 0, 0, 0 );
	buf.Put( rgubCentral, sizeof( rgubCentral ) );
	buf.Put( pchName, cchName );

	uint8_t rgubEnd[ k_cubZipEndRecord ];
	ZipPutEndRecord( rgubEnd, 1, k_cubZipCentralHeader + cchName, ulCentral );
	buf.Put( rgubEnd, sizeof( rgubEnd ) );
	// Base() is asked for only after the last Put, because growing the buffer can move its memory.
	ZipPutLocalHeader( buf.Base() + nZipStart, fields );
}
} // namespace

uint8_t *ZipToBuffer( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, uint32_t *pcubOut )
{
	CQProfScope scope( "ZipToBuffer", 20 );
	const int nStart = bufOut.TellPut();
	if ( pcubOut )
		*pcubOut = 0;
	// Null data is accepted when cubData is 0. The 400 spare bytes cover the headers, which take
	// 30 + 46 + 22 bytes plus the one-letter name twice, 100 in all.
	if ( ( !pData && cubData ) || !BZipReservePut( bufOut, ZipDeflateBound( cubData ) + 400 ) )
		return nullptr;
	PutLocalHeader( bufOut, "z", 1 );
	const int nData = bufOut.TellPut();
	if ( DeflateToBuffer( pData, cubData, bufOut, k_nZipToBufferLevel, k_nWindowBitsRaw ) != k_EResultOK )
	{
		// Drops the local header and any partial data, so a failure leaves the put position where
		// the caller had it.
		bufOut.SeekPut( CUtlBuffer::SEEK_FROM_START, nStart );
		return nullptr;
	}
	FinishSingleEntryZip( bufOut, nStart, "z", 1, ZipCRC32( 0, pData, cubData ), uint32_t( bufOut.TellPut() - nData ), cubData );
	if ( pcubOut )
		*pcubOut = uint32_t( bufOut.TellPut() );
	return bufOut.Base() + nStart;
}

bool ConvertGzipToZip( const void *pData, uint32_t cubData, CUtlBuffer &bufOut, const char *pszName )
{
	uint32_t ulOffset, cubUncompressed, unCRC;
	if ( !BGetGzipInfo( pData, cubData, &ulOffset, &cubUncompressed, &unCRC ) )
		return false;
	if ( !pszName || !pszName[ 0 ] )
		pszName = "z";
	size_t cchName = strlen( pszName );
	AssertMsg( cchName <= k_cchMaxEntryName, "nFilenameLen <= 255" );
	// A name of 300 bytes goes on as its first 255; the length travels with the pointer because
	// the cut name has no terminator there.
	if ( cchName > k_cchMaxEntryName )
		cchName = k_cchMaxEntryName;

	// What lies between the gzip header and its 8-byte trailer is the raw deflate stream: 100
	// bytes with a 10-byte header leave 82.
	const uint32_t cubCompressed = cubData - ulOffset - k_cubGzipTrailer;
	// Summed in 64 bits so it cannot wrap; the reservation then refuses totals beyond an int,
	// which makes the int cast below lossless.
	const uint64_t cubZip = uint64_t( k_cubZipLocalHeader ) + k_cubZipCentralHeader + k_cubZipEndRecord + 2 * cchName + cubCompressed;
	if ( !BZipReservePut( bufOut, cubZip ) )
		return false;
	const int nStart = bufOut.TellPut();
	PutLocalHeader( bufOut, pszName, uint16_t( cchName ) );
	bufOut.Put( static_cast< const uint8_t * >( pData ) + ulOffset, int( cubCompressed ) );
	FinishSingleEntryZip( bufOut, nStart, pszName, uint16_t( cchName ), unCRC, cubCompressed, cubUncompressed );
	return true;
}

bool ConvertZipToGzip( const void *pData, uint32_t cubData, CUtlBuffer &bufOut )
{
	CZipArchive archive;
	ZipEntryStat_t stat;
	// Only entry 0 is converted, and only if deflated, since gzip carries no other method. Names
	// are never looked up, so sorting them is skipped.
	if ( !archive.BOpenFromMemory( pData, cubData, k_unZipFlagDoNotSortNames ) || !archive.BGetEntryStat( 0, &stat ) ||
		 stat.m_usMethod != k_usZipMethodDeflate || !BZipReservePut( bufOut, stat.m_cubCompressed + k_cubGzipHeader + k_cubGzipTrailer ) )
		return false;
	bufOut.Put( k_rgubGzipHeader, sizeof( k_rgubGzipHeader ) );
	size_t cubRaw = 0;
	if ( !archive.BExtractToMemory( 0, bufOut.PeekPut(), size_t( stat.m_cubCompressed ), k_unZipFlagCompressedData, &cubRaw ) )
		return false;
	// The extraction wrote straight to memory at PeekPut, so the put position must be advanced by
	// hand before the trailer follows.
	bufOut.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, int( cubRaw ) );
	ZipPutLE32( bufOut, stat.m_unCRC32 );
	ZipPutLE32( bufOut, uint32_t( stat.m_cubUncompressed ) );
	return true;
}
