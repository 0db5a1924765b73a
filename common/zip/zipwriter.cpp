// CZipWriterBase: entry names, times and the extended timestamp, and the kinds of entry it adds.

#include "common/zip/zipwriter.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/zip/deflatebuffer_internal.h"
#include "common/zip/ziparchive.h"
#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "raro1/fileio_path.h"
#include "raro1/filereader.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"

namespace
{
constexpr int64_t k_nDOSTimeMin = 86400;      // a day inside the 32-bit range at either end, so
constexpr int64_t k_nDOSTimeMax = 2147397248; // local time cannot leave it
constexpr uint16_t k_usExtendedTimestampId = 0x5455;
// Two bytes of ID, two of length, one flag byte and a four-byte time.
constexpr uint16_t k_cubExtendedTimestamp = 9;
constexpr uint32_t k_unSymlinkAttributes = 0xA1ED0000; // symbolic link, 0755, in the high 16 bits
constexpr uint32_t k_cubFileChunk = 32768;
constexpr uint64_t k_cubMaxEntry = 0xFFFFFFFF;

// The name with every '\\' made '/'.
CUtlString ZipEntryName( const char *pszName )
{
	CUtlString name( pszName );
	// Replacing single bytes cannot split a UTF-8 character, since 0x5C does not occur inside a
	// multi-byte sequence. The loop also accepts a null pointer from Access().
	for ( char *pch = name.Access(); pch && *pch; ++pch )
	{
		if ( *pch == '\\' )
			*pch = '/';
	}
	return name;
}

// The UTF-8 flag unless the name is not UTF-8, which is reported.
int UTF8FlagFor( const char *pszName )
{
	if ( Q_IsValidUTF8( pszName ) )
		return int( k_unZipFlagUTF8Name );
	AssertMsg( false, "non-UTF8 entry path passed to CZipWriterBase" );
	return 0;
}

// Output function of the CDeflateStream in BAddFileFromDisk, with the CUtlBuffer as its context.
// Room is reserved before the Put, and false goes back to the compressor when that fails.
bool AppendToBuffer( void *pContext, const uint8_t *pub, size_t cub )
{
	auto *pBuf = static_cast< CUtlBuffer * >( pContext );
	if ( !BZipReservePut( *pBuf, cub ) )
		return false;
	pBuf->Put( pub, int( cub ) );
	return true;
}
} // namespace

CZipWriterBase::~CZipWriterBase()
{
	// The derived destructor runs before this one, so CZipWriterFile and CZipWriterBuffer have to
	// clear m_pZip in theirs.
	AssertMsg( m_pZip == nullptr, "m_pZip == NULL" );
}

bool CZipWriterBase::BAddEntry( const char *pszName, const void *pData, uint32_t cubData, int nLevelAndFlags, uint64_t cubUncompressed,
								uint32_t unCRC, int64_t nTime, uint32_t unExternalAttributes )
{
	if ( !m_pZip )
		return false;
	uint8_t rgubTimestamp[ k_cubExtendedTimestamp ];
	ZipPutLE16( rgubTimestamp, k_usExtendedTimestampId );
	// The length leaves out the block's own four header bytes: 9 - 4 = 5. For nTime 1600000000
	// (0x5F5E1000) the finished block is 55 54 05 00 01 00 10 5e 5f.
	ZipPutLE16( rgubTimestamp + 2, k_cubExtendedTimestamp - 4 );
	rgubTimestamp[ 4 ] = 1; // modification time present
	ZipPutLE32( rgubTimestamp + 5, uint32_t( int32_t( nTime ) ) );
	// A time of 0 becomes 86400 and 2147483647 becomes 2147397248, but just for the DOS fields;
	// the timestamp above is built from the unclamped nTime.
	const int64_t nDOSTime = std::clamp( nTime, k_nDOSTimeMin, k_nDOSTimeMax );
	return m_pZip->BAddMemoryWithAttributes( pszName, pData, cubData, nullptr, 0, nLevelAndFlags, cubUncompressed, unCRC, &nDOSTime,
											 unExternalAttributes, rgubTimestamp, sizeof( rgubTimestamp ), rgubTimestamp,
											 sizeof( rgubTimestamp ) );
}

bool CZipWriterBase::BAddBuffer( const char *pszName, const void *pData, uint32_t cubData, int nCompressionLevel )
{
	if ( !m_pZip || !pszName )
		return false;
	const CUtlString name = ZipEntryName( pszName );
	// Level and flags share one word, so a negative level must be replaced before the OR: -1 has
	// every bit set and would turn on all the flags.
	int nLevelAndFlags = nCompressionLevel < 0 ? k_nZipDefaultLevel : nCompressionLevel;
	nLevelAndFlags |= UTF8FlagFor( name.Get() );
	return BAddEntry( name.Get(), pData, cubData, nLevelAndFlags, 0, 0, EntryTime( int64_t( time( nullptr ) ) ), 0 );
}

bool CZipWriterBase::BAddBufferWithTime( const char *pszName, const void *pData, uint32_t cubData, int nLevelAndFlags, uint64_t cubUncompressed,
										 uint32_t unCRC, int64_t timeModified, uint32_t unExternalAttributes )
{
	// Neither ZipEntryName nor EntryTime is applied, so '\\' is not replaced and a fixed time set
	// on the writer has no effect here.
	return BAddEntry( pszName, pData, cubData, nLevelAndFlags, cubUncompressed, unCRC, timeModified, unExternalAttributes );
}

bool CZipWriterBase::BAddPrecompressed( const char *pszName, const void *pCompressed, uint32_t cubCompressed, uint64_t cubUncompressed,
										uint32_t unCRC )
{
	if ( !m_pZip || !pszName )
		return false;
	const CUtlString name = ZipEntryName( pszName );
	// No level goes into the word because the data is already deflate. Size and CRC must come from
	// the caller, as they describe the uncompressed bytes.
	const int nFlags = int( k_unZipFlagPrecompressed ) | UTF8FlagFor( name.Get() );
	return BAddEntry( name.Get(), pCompressed, cubCompressed, nFlags, cubUncompressed, unCRC, EntryTime( int64_t( time( nullptr ) ) ), 0 );
}

bool CZipWriterBase::BAddDirectory( const char *pszName )
{
	if ( !m_pZip || !pszName )
		return false;
	CUtlString name = ZipEntryName( pszName );
	const size_t cchName = name.Length();
	// Refusing an empty name also keeps the index cchName - 1 below in range.
	if ( cchName == 0 || cchName > k_cchZipMaxName )
		return false;
	if ( name.Get()[ cchName - 1 ] != '/' )
		name += '/';
	return BAddEntry( name.Get(), nullptr, 0, int( k_unZipFlagUTF8Name ), 0, 0, EntryTime( int64_t( time( nullptr ) ) ), 0 );
}

bool CZipWriterBase::BAddSymlink( const char *pszName, const char *pszTarget )
{
	if ( !m_pZip || !pszName || !pszTarget )
		return false;
	const CUtlString name = ZipEntryName( pszName );
	const size_t cchName = name.Length();
	const size_t cchTarget = strlen( pszTarget );
	// The bound on the target makes the cast to uint32_t below lossless.
	if ( cchName == 0 || cchName > k_cchZipMaxName || cchTarget > k_cubMaxEntry )
		return false;
	return BAddEntry( name.Get(), pszTarget, uint32_t( cchTarget ), int( k_unZipFlagUTF8Name ), 0, 0, EntryTime( int64_t( time( nullptr ) ) ),
					  k_unSymlinkAttributes );
}

bool CZipWriterBase::BAddFileFromDisk( const char *pszName, const char *pszPath, int nCompressionLevel )
{
	AssertMsg( nCompressionLevel >= -1 && nCompressionLevel <= 9, "nCompressionLevel >= -1 && nCompressionLevel <= 9" );
	// Level 10 is refused here although BAddBuffer passes it on.
	if ( !m_pZip || !pszName || !pszPath || nCompressionLevel < -1 || nCompressionLevel > 9 )
		return false;

	CFileReader reader( false, k_cubFileChunk );
	if ( !reader.BOpenFile( pszPath ) || !reader.Seek( 0, SEEK_END ) )
		return false;
	// This size serves an early refusal and the first buffer capacity; the size stored with the
	// entry is counted while reading.
	const uint64_t cubFile = reader.Tell();
	if ( cubFile >= k_cubMaxEntry || !reader.Seek( 0, SEEK_SET ) )
		return false;

	CUtlBuffer compressed;
	// A first guess of one sixteenth of the worst case; AppendToBuffer asks for more room as
	// output arrives. The whole file is compressed into this buffer before BAddEntry is called, so
	// a read error or an oversized file leaves the archive untouched.
	compressed.EnsureCapacity( int( std::min< uint64_t >( ZipDeflateBound( cubFile ) / 16, INT_MAX ) ) );
	CDeflateStream deflater;
	if ( !deflater.BInit( nCompressionLevel < 0 ? k_nZipDefaultLevel : nCompressionLevel, AppendToBuffer, &compressed ) )
		return false;
	CUtlMemory< uint8_t > chunk( 0, int( k_cubFileChunk ) );
	uint64_t cubTotal = 0;
	uint32_t unCRC = 0;
	// The read that returns 0 bytes is fed too, as the final block, so the stream is ended once
	// even for an empty file. With full reads, 70000 bytes arrive as 32768, 32768, 4464 and 0.
	for ( ;; )
	{
		uint32_t cubRead = 0;
		if ( !reader.Read( chunk.Base(), k_cubFileChunk, &cubRead ) )
			return false;
		// Checked again because the file may have grown since its size was taken.
		cubTotal += cubRead;
		if ( cubTotal >= k_cubMaxEntry )
			return false;
		unCRC = ZipCRC32( unCRC, chunk.Base(), cubRead );
		if ( !deflater.BFeed( chunk.Base(), cubRead, cubRead == 0 ) )
			return false;
		if ( cubRead == 0 )
			break;
	}
	const int64_t nTime = EntryTime( GetFileModificationTime( pszPath ) );
	const CUtlString name = ZipEntryName( pszName );
	const int nFlags = int( k_unZipFlagPrecompressed ) | UTF8FlagFor( name.Get() );
	return BAddEntry( name.Get(), compressed.Base(), uint32_t( compressed.TellPut() ), nFlags, cubTotal, unCRC, nTime, 0 );
}
