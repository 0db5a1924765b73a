// Writing CZipArchive: the inits (write function, heap block, appending to an archive read before),
// entries from memory or copied from another archive, and the directory with its end records.

#include "common/zip/ziparchive.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/zip/deflatebuffer_internal.h"
#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "zuza0/memalloc.h"

namespace
{
// Largest offset or size that fits the 32-bit header fields. ZIP64 records are written here for
// the entry count alone, so nothing may be placed past this.
constexpr uint64_t k_cubArchiveMax = 0xFFFFFFFF;
constexpr uint32_t k_cubHeadersOfEntry = k_cubZipLocalHeader + k_cubZipCentralHeader; // 76
// The three versions are the "version needed to extract", ten times the ZIP version: 20 stands for
// 2.0 and 45 for 4.5.
constexpr uint16_t k_usVersionDeflate = 20;
constexpr uint16_t k_usVersionStored = 0;
constexpr uint16_t k_usVersionZip64 = 45;
// Made on Unix (host 3), zip 2.0: extractors then take an entry's file type and mode from the high
// 16 bits of its external attributes.
constexpr uint16_t k_usVersionMadeBy = ( 3 << 8 ) | 20;
// The type and mode an entry gets when it is given none: what this system's reader assumes for such
// entries (0755), so every extractor gives the same result.
constexpr uint32_t k_unUnixRegularDefault = 0100755;
constexpr uint32_t k_unUnixDirectoryDefault = 0040755;
constexpr uint16_t k_usMethodStored = 0;
constexpr uint16_t k_usFlagUTF8 = 0x800;
// General purpose flag bit 3: the CRC-32 and sizes follow the data in a descriptor, and the local
// header may hold zeros for them.
constexpr uint16_t k_usFlagDescriptor = 0x8;
constexpr uint32_t k_unDescriptorSig = 0x08074b50;
constexpr size_t k_cubZeroChunk = 4096;
constexpr size_t k_cubCopyChunk = 65536;
// Must not be zero: HeapWrite doubles its way up from this size.
constexpr size_t k_cubMinHeap = 64;

// Local time in DOS fields. Before 1980 the fields cannot hold the year (it would wrap into the
// 2090s), so such times become 1980-01-01 00:00; an extra field can still carry the exact time.
void ToDOSTime( int64_t nTime, uint16_t *pusTime, uint16_t *pusDate )
{
	// DOS time has two-second steps, so an odd second rounds down: 13:45:31 packs to 15 + 45 * 32
	// + 13 * 2048 = 28079 and reads back as 13:45:30.
	const time_t t = time_t( nTime );
	struct tm tmLocal;
	// tm_year counts from 1900, so 80 is 1980. A time that localtime_r cannot convert gets the
	// same fallback as one that is too early.
	if ( !localtime_r( &t, &tmLocal ) || tmLocal.tm_year < 80 )
	{
		*pusTime = 0;
		*pusDate = k_usZipDOSDate1980;
		return;
	}
	*pusTime = uint16_t( tmLocal.tm_sec / 2 + tmLocal.tm_min * 32 + tmLocal.tm_hour * 2048 );
	*pusDate = uint16_t( tmLocal.tm_mday + ( tmLocal.tm_mon + 1 ) * 32 + ( tmLocal.tm_year - 80 ) * 512 );
}

// Carries the write position from one WriteDeflated call to the next, since the deflater hands
// over bytes without an offset.
struct DeflateSink_t
{
	ZipWriteFunc_t m_pfnWrite;
	void *m_pContext;
	uint64_t m_ulOffset;
};

// Passes a piece of compressed output to the archive's write function at the running offset. The
// limit is tested before the write, and the offset moves on only after a full write.
bool WriteDeflated( void *pContext, const uint8_t *pub, size_t cub )
{
	auto *pSink = static_cast< DeflateSink_t * >( pContext );
	if ( pSink->m_ulOffset + cub > k_cubArchiveMax || pSink->m_pfnWrite( pSink->m_pContext, pSink->m_ulOffset, pub, cub ) != cub )
		return false;
	pSink->m_ulOffset += cub;
	return true;
}
} // namespace

// Fills the fixed 30 bytes of a local header. The name and extra field that follow it are the
// caller's to write; only their lengths are recorded here.
void ZipPutLocalHeader( uint8_t *pub, const ZipHeaderFields_t &fields )
{
	ZipPutLE32( pub, k_unZipLocalHeaderSig );
	ZipPutLE16( pub + 4, fields.m_usVersionNeeded );
	ZipPutLE16( pub + 6, fields.m_usFlags );
	ZipPutLE16( pub + 8, fields.m_usMethod );
	ZipPutLE16( pub + 10, fields.m_usDOSTime );
	ZipPutLE16( pub + 12, fields.m_usDOSDate );
	ZipPutLE32( pub + 14, fields.m_unCRC32 );
	ZipPutLE32( pub + 18, fields.m_cubCompressed );
	ZipPutLE32( pub + 22, fields.m_cubUncompressed );
	ZipPutLE16( pub + 26, fields.m_cchName );
	ZipPutLE16( pub + 28, fields.m_cubExtra );
}

// Builds the fixed 46 bytes by reusing the local header layout. Fields not set here, such as the
// disk number and internal attributes, stay zero from the memset.
void ZipPutCentralHeader( uint8_t *pub, const ZipHeaderFields_t &fields, uint16_t usVersionMadeBy, uint16_t cubComment,
						  uint32_t unExternalAttributes, uint32_t ulLocalHeader )
{
	// The shared fields sit two bytes further on than in the local header.
	uint8_t rgubLocal[ k_cubZipLocalHeader ];
	ZipPutLocalHeader( rgubLocal, fields );
	memset( pub, 0, k_cubZipCentralHeader );
	ZipPutLE32( pub, k_unZipCentralHeaderSig );
	ZipPutLE16( pub + 4, usVersionMadeBy );
	// Moves 26 bytes from offset 4 to offset 6: the compressed size goes from 18 to 20, where the
	// readers look for it. The copy ends at 32, just where the comment length begins.
	memcpy( pub + 6, rgubLocal + 4, k_cubZipLocalHeader - 4 );
	ZipPutLE16( pub + 32, cubComment );
	ZipPutLE32( pub + 38, unExternalAttributes );
	ZipPutLE32( pub + 42, ulLocalHeader );
}

// The count appears twice, for this disk and for the whole archive, which are the same in a
// single-file archive. The comment length stays zero, so the record has to be the last thing in
// the archive.
void ZipPutEndRecord( uint8_t *pub, uint16_t usEntries, uint32_t cubCentralDir, uint32_t ulCentralDir )
{
	memset( pub, 0, k_cubZipEndRecord );
	ZipPutLE32( pub, k_unZipEndRecordSig );
	ZipPutLE16( pub + 8, usEntries );
	ZipPutLE16( pub + 10, usEntries );
	ZipPutLE32( pub + 12, cubCentralDir );
	ZipPutLE32( pub + 16, ulCentralDir );
}

// Write function for archives built in memory; pContext is the archive itself. It accepts offsets
// in any order, because a local header is written after the data behind it. On failure it returns
// 0 and leaves the recorded sizes as they were.
size_t CZipArchive::HeapWrite( void *pContext, uint64_t ulOffset, const void *pData, size_t cub )
{
	auto *pArchive = static_cast< CZipArchive * >( pContext );
	// Compares by subtraction, so the sum of offset and length cannot wrap before it is checked.
	if ( ulOffset > k_cubArchiveMax || cub > k_cubArchiveMax - ulOffset )
		return 0;
	const size_t ulEnd = size_t( ulOffset + cub );
	if ( ulEnd > pArchive->m_cubHeapAllocated )
	{
		// Doubling keeps repeated small writes from reallocating each time: with 64 bytes
		// allocated, a write ending at 200 grows the block to 256.
		size_t cubNew = std::max( pArchive->m_cubHeapAllocated, k_cubMinHeap );
		while ( cubNew < ulEnd )
			cubNew *= 2;
		void *pNew = pArchive->m_pubHeap ? g_pMemAllocKestrel()->Realloc( pArchive->m_pubHeap, cubNew ) : g_pMemAllocKestrel()->AllocOrNull( cubNew );
		if ( !pNew )
			return 0;
		pArchive->m_pubHeap = static_cast< uint8_t * >( pNew );
		pArchive->m_cubHeapAllocated = cubNew;
	}
	// A write beyond the current end leaves a gap whose memory is uninitialized. This happens for
	// each new entry, whose name is written before the 30 header bytes in front of it.
	if ( ulOffset > pArchive->m_cubHeap )
		memset( pArchive->m_pubHeap + pArchive->m_cubHeap, 0, size_t( ulOffset ) - pArchive->m_cubHeap );
	if ( cub )
		memcpy( pArchive->m_pubHeap + ulOffset, pData, cub );
	// Going back to fill in a header must not shorten the archive.
	pArchive->m_cubHeap = std::max( pArchive->m_cubHeap, ulEnd );
	return cub;
}

// Starts an empty directory, with the first entry going after cubExisting bytes that are already
// in place; header offsets count those bytes too.
bool CZipArchive::BInitWriter( ZipWriteFunc_t pfnWrite, void *pContext, uint64_t cubExisting, uint32_t cubAlignment )
{
	// The mask test lets through zero and powers of two: 64 & 63 is 0, while 48 & 47 is 32 and is
	// refused. AlignmentPadding relies on this.
	if ( !pfnWrite || m_eMode != k_EZipArchiveModeNone || ( cubAlignment & ( cubAlignment - 1 ) ) || cubExisting > k_cubArchiveMax )
		return false;
	m_pfnWrite = pfnWrite;
	m_pWriteContext = pContext;
	m_cubAlignment = cubAlignment;
	m_cubArchive = cubExisting;
	m_unEntries = 0;
	m_cubCentralDir = 0;
	m_eMode = k_EZipArchiveModeWriting;
	return true;
}

// The reserved bytes at the start are zeroed and left for the caller to fill; entries begin after
// them.
bool CZipArchive::BInitHeapWriter( size_t cubReserveAtStart, size_t cubInitialAllocation )
{
	if ( m_eMode != k_EZipArchiveModeNone || cubReserveAtStart > k_cubArchiveMax )
		return false;
	const size_t cubAllocation = std::max( { cubInitialAllocation, cubReserveAtStart, k_cubMinHeap } );
	m_pubHeap = static_cast< uint8_t * >( g_pMemAllocKestrel()->AllocOrNull( cubAllocation ) );
	if ( !m_pubHeap )
		return false;
	m_cubHeapAllocated = cubAllocation;
	memset( m_pubHeap, 0, cubReserveAtStart );
	m_cubHeap = cubReserveAtStart;
	// The write context is this object's address, so the archive must stay where it is while it is
	// being written.
	return BInitWriter( HeapWrite, this, cubReserveAtStart );
}

// Turns an archive opened for reading into one that can be appended to. Entry count and central
// directory are kept, and new entries start where the old directory began, overwriting it;
// BFinalize writes the whole directory again behind them. For an archive read through a function,
// pfnWrite must reach that same storage, because the existing entries are not copied. For one in
// memory, pfnWrite and pContext are ignored.
bool CZipArchive::BInitWriterFromReader( ZipWriteFunc_t pfnWrite, void *pContext )
{
	if ( m_eMode != k_EZipArchiveModeReading || m_unEntries >= k_unZipMaxEntries || m_cubArchive + k_cubHeadersOfEntry > k_cubArchiveMax )
		return false;
	if ( m_pfnRead )
	{
		if ( !pfnWrite )
			return false;
		m_pfnWrite = pfnWrite;
		m_pWriteContext = pContext;
	}
	else
	{
		// The caller's bytes stay as they are: the entries before the old directory move into a heap block.
		const size_t cubKeep = size_t( m_ulCentralDirOffset );
		m_pubHeap = static_cast< uint8_t * >( g_pMemAllocKestrel()->AllocOrNull( std::max( cubKeep, k_cubMinHeap ) ) );
		if ( !m_pubHeap )
			return false;
		memcpy( m_pubHeap, m_pubMemory, cubKeep );
		m_cubHeap = cubKeep;
		m_cubHeapAllocated = std::max( cubKeep, k_cubMinHeap );
		m_pfnWrite = HeapWrite;
		m_pWriteContext = this;
	}
	m_pubMemory = nullptr;
	m_pfnRead = nullptr;
	m_pReadContext = nullptr;
	// The add methods do not extend these lookup tables, so they would no longer match the
	// directory.
	m_HeaderOffsets.Purge();
	m_SortedIndices.Purge();
	m_cubArchive = m_ulCentralDirOffset;
	m_cubAlignment = 0;
	m_eMode = k_EZipArchiveModeWriting;
	return true;
}

// Bytes needed to bring the next local header to a multiple of the alignment. With alignment 64
// and 100 bytes written, 64 - 36 gives 28, and the header lands at 128. At 128 the difference is
// 64, which the outer mask turns into 0.
uint64_t CZipArchive::AlignmentPadding() const
{
	return m_cubAlignment ? ( m_cubAlignment - ( m_cubArchive & ( m_cubAlignment - 1 ) ) ) & ( m_cubAlignment - 1 ) : 0;
}

// Padding is written out rather than skipped, since the range may still hold bytes of an old
// directory or a failed entry. A length of zero succeeds without calling the write function.
bool CZipArchive::BWriteZeros( uint64_t ulOffset, uint64_t cub )
{
	static const uint8_t s_rgubZeros[ k_cubZeroChunk ] = {};
	while ( cub )
	{
		const size_t cubChunk = size_t( std::min< uint64_t >( cub, k_cubZeroChunk ) );
		if ( m_pfnWrite( m_pWriteContext, ulOffset, s_rgubZeros, cubChunk ) != cubChunk )
			return false;
		ulOffset += cubChunk;
		cub -= cubChunk;
	}
	return true;
}

// Level 0 writes the bytes unchanged, which also serves data that is already deflated; other
// levels compress while writing. *pcubWritten is set on success only, and the archive's own size
// is left to the caller.
bool CZipArchive::BWriteEntryData( uint64_t ulOffset, const void *pData, size_t cubData, int nLevel, uint64_t *pcubWritten )
{
	if ( nLevel == 0 )
	{
		if ( cubData && ( ulOffset + cubData > k_cubArchiveMax || m_pfnWrite( m_pWriteContext, ulOffset, pData, cubData ) != cubData ) )
			return false;
		*pcubWritten = cubData;
		return true;
	}
	// The size limit is enforced piece by piece in WriteDeflated, as the compressed length is not
	// known beforehand.
	DeflateSink_t sink = { m_pfnWrite, m_pWriteContext, ulOffset };
	CDeflateStream deflater;
	if ( !deflater.BInit( std::min( nLevel, 9 ), WriteDeflated, &sink ) || !deflater.BFeed( pData, cubData, true ) )
		return false;
	*pcubWritten = deflater.GetCompressedSize();
	return true;
}

// Appends one directory record in the order the format demands: fixed part, name, extra field,
// comment. m_cubCentralDir moves on last, so a refusal leaves the directory intact. The caller
// updates m_unEntries and m_cubArchive.
bool CZipArchive::BAppendCentralHeader( const uint8_t *pubHeader, uint32_t cubFixed, const void *pName, uint16_t cchName, const void *pExtra,
										uint16_t cubExtra, const void *pComment, uint16_t cubComment )
{
	const uint64_t cubHeader = uint64_t( cubFixed ) + cchName + cubExtra + cubComment;
	const uint64_t cubNeeded = m_cubCentralDir + cubHeader;
	// The directory is held in a CUtlMemory, whose sizes are int, hence the second and tighter
	// limit.
	if ( cubNeeded > k_cubArchiveMax || cubNeeded > uint64_t( INT_MAX ) )
		return false;
	if ( cubNeeded > uint64_t( m_CentralDir.NumAllocated() ) )
		m_CentralDir.Grow( int( cubNeeded - uint64_t( m_CentralDir.NumAllocated() ) ) );
	// Taken after Grow, which may move the block.
	uint8_t *p = m_CentralDir.Base() + m_cubCentralDir;
	memcpy( p, pubHeader, cubFixed );
	p += cubFixed;
	for ( const auto &[ pPart, cubPart ] : { std::pair< const void *, uint16_t >{ pName, cchName }, { pExtra, cubExtra }, { pComment, cubComment } } )
	{
		// An absent part may come as a null pointer with length 0, which must not reach memcpy.
		if ( cubPart )
			memcpy( p, pPart, cubPart );
		p += cubPart;
	}
	m_cubCentralDir = cubNeeded;
	return true;
}

bool CZipArchive::BAddMemory( const char *pszName, const void *pData, size_t cubData, int nLevelAndFlags )
{
	return BAddMemoryWithAttributes( pszName, pData, cubData, nullptr, 0, nLevelAndFlags, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0 );
}

// cubUncompressed and unCRC are for precompressed data, whose original size and checksum cannot be
// had without decoding it.
bool CZipArchive::BAddMemoryEx( const char *pszName, const void *pData, size_t cubData, const void *pComment, uint16_t cubComment,
								int nLevelAndFlags, uint64_t cubUncompressed, uint32_t unCRC )
{
	return BAddMemoryWithAttributes( pszName, pData, cubData, pComment, cubComment, nLevelAndFlags, cubUncompressed, unCRC, nullptr, 0, nullptr,
									 0, nullptr, 0 );
}

// Writes name, local extra field and data first and the local header last, when the compressed
// size is known, so the write function must accept an earlier offset. m_cubArchive and m_unEntries
// change only once everything has succeeded; after a failure the next entry starts at the same
// place and overwrites what was left.
bool CZipArchive::BAddMemoryWithAttributes( const char *pszName, const void *pData, size_t cubData, const void *pComment, uint16_t cubComment,
											int nLevelAndFlags, uint64_t cubUncompressed, uint32_t unCRC, const int64_t *pnTime,
											uint32_t unExternalAttributes, const void *pLocalExtra, uint16_t cubLocalExtra,
											const void *pCentralExtra, uint16_t cubCentralExtra )
{
	// A negative value selects the default level with no flags. Otherwise the low bits hold the
	// level and the rest the flags.
	const uint32_t unLevelAndFlags = nLevelAndFlags < 0 ? uint32_t( k_nZipDefaultLevel ) : uint32_t( nLevelAndFlags );
	const int nLevel = int( unLevelAndFlags & k_unZipLevelMask );
	const bool bPrecompressed = ( unLevelAndFlags & k_unZipFlagPrecompressed ) != 0;
	if ( m_eMode != k_EZipArchiveModeWriting || !pszName || ( !pData && cubData ) || ( !pComment && cubComment ) ||
		 ( !pLocalExtra && cubLocalExtra ) || ( !pCentralExtra && cubCentralExtra ) || m_unEntries >= k_unZipMaxEntries ||
		 nLevel > k_nZipMaxLevel || cubData > k_cubArchiveMax || cubUncompressed > k_cubArchiveMax || ( !bPrecompressed && cubUncompressed ) )
		return false;

	// Names must be relative with forward slashes: a leading slash, a backslash or a colon is
	// refused. An empty name passes, which is why the length is tested before the last character
	// is looked at.
	const size_t cchName = strlen( pszName );
	if ( pszName[ 0 ] == '/' || strchr( pszName, '\\' ) || strchr( pszName, ':' ) || cchName > k_cchZipMaxName )
		return false;
	// A trailing slash marks a directory, which may carry no data.
	if ( cchName && pszName[ cchName - 1 ] == '/' )
	{
		if ( cubData || cubUncompressed )
			return false;
		unExternalAttributes |= k_unZipAttributeDirectory;
	}

	// The high 16 bits hold the Unix mode. A regular file's 0100755 is 0x81ED and becomes
	// 0x81ED0000; a mode given by the caller is left alone.
	if ( ( unExternalAttributes >> 16 ) == 0 )
		unExternalAttributes |= ( ( unExternalAttributes & k_unZipAttributeDirectory ) ? k_unUnixDirectoryDefault : k_unUnixRegularDefault ) << 16;

	// An early test, before anything is written, of what is known so far. The end of the data is
	// checked again after compression.
	const uint64_t cubPadding = AlignmentPadding();
	if ( m_cubArchive + cubPadding + k_cubHeadersOfEntry + cchName + cubComment > k_cubArchiveMax )
		return false;

	uint16_t usTime, usDate;
	ToDOSTime( pnTime ? *pnTime : int64_t( time( nullptr ) ), &usTime, &usDate );

	// The alignment applies to the local header, not to the data. With 100 bytes written,
	// alignment 64, a five-character name and no extra field, the header goes to 128, the name to
	// 158 and the data to 163.
	const uint64_t ulLocal = m_cubArchive + cubPadding;
	const uint64_t ulName = ulLocal + k_cubZipLocalHeader;
	const uint64_t ulData = ulName + cchName + cubLocalExtra;
	if ( !BWriteZeros( m_cubArchive, cubPadding ) ||
		 ( cchName && m_pfnWrite( m_pWriteContext, ulName, pszName, cchName ) != cchName ) ||
		 ( cubLocalExtra && m_pfnWrite( m_pWriteContext, ulName + cchName, pLocalExtra, cubLocalExtra ) != cubLocalExtra ) )
		return false;

	uint16_t usMethod;
	uint64_t cubCompressed = 0;
	if ( bPrecompressed )
	{
		// The bytes are copied as they are, yet marked as deflate; the caller's CRC-32 and
		// uncompressed size go into the headers unchecked.
		usMethod = k_usZipMethodDeflate;
		if ( !BWriteEntryData( ulData, pData, cubData, 0, &cubCompressed ) )
			return false;
	}
	else
	{
		unCRC = ZipCRC32( 0, pData, cubData );
		cubUncompressed = cubData;
		// Tiny data only grow when deflated.
		const bool bStore = nLevel == 0 || cubData <= 3;
		usMethod = bStore ? k_usMethodStored : k_usZipMethodDeflate;
		if ( !BWriteEntryData( ulData, pData, cubData, bStore ? 0 : nLevel, &cubCompressed ) )
			return false;
	}
	const uint64_t ulEnd = ulData + cubCompressed;
	if ( ulEnd > k_cubArchiveMax || cubCompressed > k_cubArchiveMax )
		return false;

	ZipHeaderFields_t fields;
	fields.m_usVersionNeeded = usMethod == k_usZipMethodDeflate ? k_usVersionDeflate : k_usVersionStored;
	fields.m_usFlags = ( unLevelAndFlags & k_unZipFlagUTF8Name ) ? k_usFlagUTF8 : 0;
	fields.m_usMethod = usMethod;
	fields.m_usDOSTime = usTime;
	fields.m_usDOSDate = usDate;
	fields.m_unCRC32 = unCRC;
	fields.m_cubCompressed = uint32_t( cubCompressed );
	fields.m_cubUncompressed = uint32_t( cubUncompressed );
	fields.m_cchName = uint16_t( cchName );
	fields.m_cubExtra = cubLocalExtra;
	uint8_t rgubLocal[ k_cubZipLocalHeader ];
	ZipPutLocalHeader( rgubLocal, fields );
	if ( m_pfnWrite( m_pWriteContext, ulLocal, rgubLocal, sizeof( rgubLocal ) ) != sizeof( rgubLocal ) )
		return false;

	// The two headers differ in their extra fields, so the length is replaced before the shared
	// fields are used again.
	fields.m_cubExtra = cubCentralExtra;
	uint8_t rgubCentral[ k_cubZipCentralHeader ];
	ZipPutCentralHeader( rgubCentral, fields, k_usVersionMadeBy, cubComment, unExternalAttributes, uint32_t( ulLocal ) );
	if ( !BAppendCentralHeader( rgubCentral, sizeof( rgubCentral ), pszName, uint16_t( cchName ), pCentralExtra, cubCentralExtra, pComment,
								cubComment ) )
		return false;
	m_cubArchive = ulEnd;
	++m_unEntries;
	return true;
}

// Copies an entry without decoding it: local header, name, extra field, data and any descriptor go
// over as one span, and the directory record is repeated with a new offset. Name, times and CRC-32
// thus stay as in the source.
bool CZipArchive::BAddFromReader( const CZipArchive &source, uint32_t iSourceEntry )
{
	const uint8_t *pCentral = source.CentralHeader( iSourceEntry );
	if ( m_eMode != k_EZipArchiveModeWriting || !pCentral || m_unEntries >= k_unZipMaxEntries )
		return false;
	const uint64_t ulSourceLocal = ZipLE32( pCentral + 42 );
	// Taken from the directory, because the local header may have zero here when a descriptor
	// follows the data.
	const uint64_t cubCompressed = ZipLE32( pCentral + 20 );
	uint8_t rgubLocal[ k_cubZipLocalHeader ];
	if ( source.Read( ulSourceLocal, rgubLocal, sizeof( rgubLocal ) ) != sizeof( rgubLocal ) || ZipLE32( rgubLocal ) != k_unZipLocalHeaderSig )
		return false;
	// Name and extra lengths come from the local header, whose extra field may differ from the
	// directory's. A five-byte name, no extra field and 100 compressed bytes give 30 + 5 + 100 =
	// 135.
	uint64_t cubSpan = uint64_t( k_cubZipLocalHeader ) + ZipLE16( rgubLocal + 26 ) + ZipLE16( rgubLocal + 28 ) + cubCompressed;
	if ( ZipLE16( pCentral + 8 ) & k_usFlagDescriptor )
	{
		// CRC-32 and sizes after the data, with or without their own signature.
		uint8_t rgubSig[ 4 ];
		if ( source.Read( ulSourceLocal + cubSpan, rgubSig, sizeof( rgubSig ) ) != sizeof( rgubSig ) )
			return false;
		// Three 32-bit values make 12 bytes, and the optional signature makes 16.
		cubSpan += ZipLE32( rgubSig ) == k_unDescriptorSig ? 16 : 12;
	}
	const uint16_t cchName = ZipLE16( pCentral + 28 );
	const uint64_t cubCentral = uint64_t( k_cubZipCentralHeader ) + cchName + ZipLE16( pCentral + 30 ) + ZipLE16( pCentral + 32 );
	const uint64_t cubPadding = AlignmentPadding();
	const uint64_t ulLocal = m_cubArchive + cubPadding;
	// The padding write stands last, so nothing is written when the span runs past the source or
	// the result would be too large.
	if ( ulSourceLocal + cubSpan > source.m_cubArchive || ulLocal + cubSpan + cubCentral > k_cubArchiveMax || !BWriteZeros( m_cubArchive, cubPadding ) )
		return false;

	CUtlMemory< uint8_t > chunk( 0, int( std::min< uint64_t >( cubSpan, k_cubCopyChunk ) ) );
	for ( uint64_t ulDone = 0; ulDone < cubSpan; )
	{
		const size_t cub = size_t( std::min< uint64_t >( cubSpan - ulDone, k_cubCopyChunk ) );
		if ( source.Read( ulSourceLocal + ulDone, chunk.Base(), cub ) != cub || m_pfnWrite( m_pWriteContext, ulLocal + ulDone, chunk.Base(), cub ) != cub )
			return false;
		ulDone += cub;
	}

	uint8_t rgubCentral[ k_cubZipCentralHeader ];
	memcpy( rgubCentral, pCentral, sizeof( rgubCentral ) );
	// The local header's offset is the one field that depends on the archive the entry is in.
	ZipPutLE32( rgubCentral + 42, uint32_t( ulLocal ) );
	const uint8_t *pubRest = pCentral + k_cubZipCentralHeader;
	if ( !BAppendCentralHeader( rgubCentral, sizeof( rgubCentral ), pubRest, cchName, pubRest + cchName, ZipLE16( pCentral + 30 ),
								pubRest + cchName + ZipLE16( pCentral + 30 ), ZipLE16( pCentral + 32 ) ) )
		return false;
	m_cubArchive = ulLocal + cubSpan;
	++m_unEntries;
	return true;
}

// Writes the directory after the last entry, then the ZIP64 pair if needed, then the end record.
// Size and mode change only at the end, so after a failed write the archive is still in writing
// mode with its entries recorded. No entries can be added once it succeeds.
bool CZipArchive::BFinalize()
{
	if ( m_eMode != k_EZipArchiveModeWriting || m_unEntries > k_unZipMaxEntries )
		return false;
	// At exactly 0xFFFF the classic count means "see the ZIP64 record", so that record must be there.
	const bool bZip64 = m_unEntries == k_unZipMaxEntries;
	const uint64_t cubTail = uint64_t( k_cubZipEndRecord ) + ( bZip64 ? k_cubZip64EndRecord + k_cubZip64Locator : 0 );
	if ( m_cubArchive + m_cubCentralDir + cubTail > k_cubArchiveMax )
		return false;
	const uint64_t ulDir = m_cubArchive;
	// An archive without entries has no directory and consists of the end record, after any bytes
	// that were there before.
	if ( m_unEntries && m_pfnWrite( m_pWriteContext, ulDir, m_CentralDir.Base(), size_t( m_cubCentralDir ) ) != m_cubCentralDir )
		return false;
	uint64_t ulPos = ulDir + m_cubCentralDir;

	if ( bZip64 )
	{
		uint8_t rgubRecord[ k_cubZip64EndRecord + k_cubZip64Locator ] = {};
		ZipPutLE32( rgubRecord, k_unZip64EndRecordSig );
		ZipPutLE32( rgubRecord + 4, k_cubZip64EndRecord - 12 ); // the size after this field
		ZipPutLE16( rgubRecord + 12, k_usVersionZip64 );
		ZipPutLE16( rgubRecord + 14, k_usVersionZip64 );
		// These four fields are 64 bits wide. The low halves suffice because of the size check
		// above, and the zeroed record supplies the high ones.
		ZipPutLE32( rgubRecord + 24, m_unEntries );
		ZipPutLE32( rgubRecord + 32, m_unEntries );
		ZipPutLE32( rgubRecord + 40, uint32_t( m_cubCentralDir ) );
		ZipPutLE32( rgubRecord + 48, uint32_t( ulDir ) );
		uint8_t *pubLocator = rgubRecord + k_cubZip64EndRecord;
		ZipPutLE32( pubLocator, k_unZip64LocatorSig );
		// ulPos still points at the ZIP64 record here, which is what the locator must give; it
		// moves on after the write.
		ZipPutLE32( pubLocator + 8, uint32_t( ulPos ) );
		ZipPutLE32( pubLocator + 16, 1 ); // disks
		if ( m_pfnWrite( m_pWriteContext, ulPos, rgubRecord, sizeof( rgubRecord ) ) != sizeof( rgubRecord ) )
			return false;
		ulPos += sizeof( rgubRecord );
	}

	uint8_t rgubEnd[ k_cubZipEndRecord ];
	ZipPutEndRecord( rgubEnd, uint16_t( m_unEntries ), uint32_t( m_cubCentralDir ), uint32_t( ulDir ) );
	if ( m_pfnWrite( m_pWriteContext, ulPos, rgubEnd, sizeof( rgubEnd ) ) != sizeof( rgubEnd ) )
		return false;
	m_cubArchive = ulPos + sizeof( rgubEnd );
	m_eMode = k_EZipArchiveModeFinalized;
	return true;
}

// Hands the finished block to the caller, who then owns it and must free it through the same
// allocator. It finalizes first unless BFinalize has already run, and it refuses archives that
// write through a caller's function. A second call fails, as the block is gone.
bool CZipArchive::BFinalizeHeap( void **ppBuf, size_t *pcub )
{
	if ( !ppBuf || !pcub || !m_pubHeap || m_pfnWrite != HeapWrite )
		return false;
	if ( m_eMode != k_EZipArchiveModeFinalized && !BFinalize() )
		return false;
	*ppBuf = m_pubHeap;
	*pcub = size_t( m_cubArchive ); // not what a failed entry may have left beyond the end record
	m_pubHeap = nullptr;
	m_cubHeap = 0;
	m_cubHeapAllocated = 0;
	return true;
}
