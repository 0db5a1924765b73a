// CZipReader: opening, entry names and information, lookups, buffer extraction and link targets.

#include "common/zip/zipreader.h"

#include <cstring>
#include <cstdio>
#include <ctime>

#include "common/zip/ziparchive.h"
#include "common/zip/zipbytes.h"
#include "common/zip/zipcodecmemory.h"
#include "raro1/filereader.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools_number.h"
#include "strata/strtools_unicode.h"

namespace
{
// Opens a zip from memory or a file and answers questions about its entries by index, leaving
// parsing and decompression to CZipArchive. For a file, the archive pulls its bytes through
// ReadFromFile, with the CFileReader as context, so that reader must outlive the archive. The
// queries check for an open archive and a negative index before the index is cast to unsigned.
// What they return is translated on the way: names to UTF-8, DOS or extra-field times to seconds
// since 1970, and external attributes to Unix modes.
constexpr int k_cchFindName = 4096;
constexpr uint64_t k_cubMaxSymlinkTarget = 65536;
constexpr int64_t k_nFileTimeUnixEpoch = 116444736000000000LL; // 100 ns units from 1601 to 1970

// Reads for a file archive, seeking only when the reader is elsewhere.
size_t ReadFromFile( void *pContext, uint64_t ulOffset, void *pDest, size_t cub )
{
	auto *pReader = static_cast< CFileReader * >( pContext );
	AssertMsg( cub <= ( size_t )INT_MAX, "n <= (size_t)INT_MAX" );
	if ( cub > ( size_t )INT_MAX )
		return 0;
	// Consecutive reads find the reader already in place and skip the seek. Failures are reported
	// as 0 bytes, and a short read as the count really read.
	if ( pReader->Tell() != ulOffset && !pReader->Seek( int64_t( ulOffset ), SEEK_SET ) )
		return 0;
	uint32_t cubRead = 0;
	if ( !pReader->Read( pDest, uint32_t( cub ), &cubRead ) )
		return 0;
	return cubRead;
}

// The first time the extra field yields: extended timestamp, Unix fields or the NTFS modification time.
bool BTimeFromExtraField( const uint8_t *pubExtra, uint32_t cubExtra, int64_t *pnTime )
{
	uint32_t ulPos = 0;
	// ulPos never passes cubExtra, because each block's length is checked before it is stepped
	// over; without that the unsigned subtraction would wrap.
	while ( cubExtra - ulPos >= 4 )
	{
		const uint16_t usId = ZipLE16( pubExtra + ulPos );
		const uint16_t cubBlock = ZipLE16( pubExtra + ulPos + 2 );
		const uint8_t *pubData = pubExtra + ulPos + 4;
		if ( cubBlock > cubExtra - ulPos - 4 )
			return false;
		// Bit 0 of the leading flags byte says a modification time follows. It is read as signed,
		// so 0xFFFFFFFF means one second before 1970.
		if ( usId == 0x5455 && cubBlock >= 5 && ( pubData[ 0 ] & 1 ) )
		{
			*pnTime = int32_t( ZipLE32( pubData + 1 ) );
			return true;
		}
		// These blocks store the access time first, hence the modification time at offset 4.
		if ( ( usId == 0x5855 || usId == 0x000d ) && cubBlock >= 8 )
		{
			*pnTime = int32_t( ZipLE32( pubData + 4 ) );
			return true;
		}
		// 32 bytes are the least that can hold the time: 4 reserved, 4 for an attribute's tag and
		// size, and 24 for its three times.
		if ( usId == 0x000a && cubBlock >= 32 )
		{
			for ( uint32_t ulAttr = 4; cubBlock - ulAttr >= 4; )
			{
				const uint16_t usTag = ZipLE16( pubData + ulAttr );
				const uint16_t cubAttr = ZipLE16( pubData + ulAttr + 2 );
				if ( cubAttr > cubBlock - ulAttr - 4 )
					break;
				// The modification time is the first of the three. A value of 116444736010000000
				// is 10000000 units past the Unix epoch and yields 1.
				if ( usTag == 1 && cubAttr == 24 )
				{
					*pnTime = ( int64_t( ZipLE64( pubData + ulAttr + 4 ) ) - k_nFileTimeUnixEpoch ) / 10000000;
					return true;
				}
				ulAttr += 4 + cubAttr;
			}
		}
		ulPos += 4 + cubBlock;
	}
	return false;
}
} // namespace

bool CZipReader::BOpenFromMemory( const void *pData, size_t cubData, bool bSortNames )
{
	Close();
	m_pArchive = ZipNew< CZipArchive >();
	if ( !m_pArchive->BOpenFromMemory( pData, cubData, bSortNames ? 0 : k_unZipFlagDoNotSortNames ) )
	{
		// Back to the closed state, so later queries fail cleanly instead of reaching a
		// half-opened archive.
		Close();
		return false;
	}
	return true;
}

bool CZipReader::BOpenFromFile( const char *pszPath, bool bSortNames )
{
	Close();
	m_pFileReader = ZipNew< CFileReader >( false, 0u );
	// Seeking to the end makes Tell() give the archive's size, which BOpenWithReader needs.
	if ( !m_pFileReader->BOpenFile( pszPath ) || !m_pFileReader->Seek( 0, SEEK_END ) )
	{
		Close();
		return false;
	}
	const uint64_t cubArchive = m_pFileReader->Tell();
	m_pArchive = ZipNew< CZipArchive >();
	if ( !m_pArchive->BOpenWithReader( ReadFromFile, m_pFileReader, cubArchive, bSortNames ? 0 : k_unZipFlagDoNotSortNames ) )
	{
		Close();
		return false;
	}
	return true;
}

void CZipReader::Close()
{
	// The archive goes first because it holds the file reader as its read context. Nulling both
	// pointers lets Close run again, as it does on reopening and in the destructor.
	ZipDelete( m_pArchive );
	m_pArchive = nullptr;
	ZipDelete( m_pFileReader );
	m_pFileReader = nullptr;
}

int CZipReader::GetEntryCount() const
{
	return m_pArchive ? int( m_pArchive->GetEntryCount() ) : 0;
}

int CZipReader::GetEntryName( int iEntry, char *pchBuf, int cchBuf ) const
{
	if ( cchBuf < 0 )
		cchBuf = 0;
	uint32_t cchName;
	bool bUTF8;
	const char *pchName = ( m_pArchive && iEntry >= 0 ) ? m_pArchive->GetEntryName( uint32_t( iEntry ), &cchName, &bUTF8 ) : nullptr;
	if ( !pchName )
		return 0;

	// The bytes are copied unchanged if flagged as UTF-8, pure ASCII, or valid UTF-8 despite a
	// missing flag. So an unflagged C3 A9 stays as it is, while a lone 82 is converted from code
	// page 437.
	bool bCopy = bUTF8;
	if ( !bCopy )
	{
		bCopy = true;
		for ( uint32_t i = 0; i < cchName && bCopy; ++i )
			bCopy = ( uint8_t )pchName[ i ] < 0x80;
	}
	if ( !bCopy )
	{
		// The check takes no length, so it needs a terminated copy.
		CUtlMemory< char > name( 0, int( cchName ) + 1 );
		memcpy( name.Base(), pchName, cchName );
		name[ int( cchName ) ] = '\0';
		bCopy = Q_IsValidUTF8( name.Base() );
	}
	const int nName = int( cchName );
	if ( bCopy )
	{
		if ( !pchBuf )
			return nName + 1;
		if ( nName < cchBuf )
		{
			memcpy( pchBuf, pchName, cchName );
			pchBuf[ nName ] = '\0';
			return nName;
		}
		// A cut name still returns the full size needed: "a.txt" with cchBuf 5 leaves "a.tx" and
		// returns 6, while cchBuf 6 holds it all and returns 5.
		if ( cchBuf > 0 )
		{
			memcpy( pchBuf, pchName, size_t( cchBuf - 1 ) );
			pchBuf[ cchBuf - 1 ] = '\0';
		}
		return nName + 1;
	}

	// Code page 437, the names' encoding before the UTF-8 flag.
	if ( pchBuf && cchBuf > 0 )
	{
		const int cubConverted = Q_CP437ToUTF8( pchName, nName, pchBuf, cchBuf );
		// A code page 437 character can take three bytes in UTF-8, so a result this close to the
		// buffer's end may have been cut. With cchBuf 10, a result of 6 is taken at once, but 7 is
		// measured first.
		if ( cubConverted < cchBuf - 3 )
			return cubConverted - 1;
	}
	const int cubNeeded = Q_CP437ToUTF8( pchName, nName, nullptr, 0 );
	if ( pchBuf && cchBuf > 0 && cubNeeded <= cchBuf )
	{
		Q_CP437ToUTF8( pchName, nName, pchBuf, cchBuf );
		return cubNeeded - 1;
	}
	return cubNeeded;
}

bool CZipReader::BGetEntryInfo( int iEntry, ZipEntryInfo_t *pInfo ) const
{
	ZipEntryStat_t stat;
	if ( !m_pArchive || iEntry < 0 || !pInfo || !m_pArchive->BGetEntryStat( uint32_t( iEntry ), &stat ) )
		return false;

	struct tm tmDOS = {};
	// DOS time packs hours, minutes and two-second steps: 0x6D4B is 13:42:22. The date 0x0021 is
	// day 1, month 1, year 0, which becomes tm_mon 0 and tm_year 80.
	tmDOS.tm_sec = 2 * ( stat.m_usDOSTime & 0x1F );
	tmDOS.tm_min = ( stat.m_usDOSTime >> 5 ) & 0x3F;
	tmDOS.tm_hour = stat.m_usDOSTime >> 11;
	tmDOS.tm_mday = stat.m_usDOSDate & 0x1F;
	tmDOS.tm_mon = ( ( stat.m_usDOSDate >> 5 ) & 0xF ) - 1;
	tmDOS.tm_year = ( stat.m_usDOSDate >> 9 ) + 80;
	if ( m_nTimeZoneOffset == INT_MIN )
	{
		// Lets mktime decide whether daylight saving applied on that date.
		tmDOS.tm_isdst = -1;
		pInfo->m_nModificationTime = int64_t( mktime( &tmDOS ) );
	}
	else
	{
		// The fields are read as if UTC, then shifted: 12:00 with an offset of 3600 is 11:00 UTC.
		pInfo->m_nModificationTime = int64_t( timegm( &tmDOS ) ) - m_nTimeZoneOffset;
	}
	uint32_t cubExtra = 0;
	const uint8_t *pubExtra = m_pArchive->GetEntryExtra( uint32_t( iEntry ), &cubExtra );
	int64_t nExtraTime;
	// Extra-field times are already UTC, so they replace the DOS time without any zone shift.
	if ( pubExtra && BTimeFromExtraField( pubExtra, cubExtra, &nExtraTime ) )
		pInfo->m_nModificationTime = nExtraTime;

	pInfo->m_cubUncompressed = stat.m_cubUncompressed;
	pInfo->m_cubCompressed = stat.m_cubCompressed;
	pInfo->m_unCRC32 = stat.m_unCRC32;
	// The upper 16 bits hold the Unix mode, and zero there means none was recorded. The mask drops
	// the file type and the setuid, setgid and sticky bits: 0100644 becomes 0644.
	pInfo->m_usMode = ( stat.m_unExternalAttributes >> 16 ) ? uint16_t( ( stat.m_unExternalAttributes >> 16 ) & 0x1FF ) : 0755;
	pInfo->m_ubDOSAttributes = uint8_t( stat.m_unExternalAttributes );
	pInfo->m_bIsDirectory = m_pArchive->BIsDirectory( uint32_t( iEntry ) );
	// The top four bits are the Unix file type; 0120000, a symbolic link, is 0xA000.
	pInfo->m_bIsSymlink = ( stat.m_unExternalAttributes >> 28 ) == 0xA;
	pInfo->m_bIsCompressed = stat.m_usMethod != 0;
	return true;
}

int CZipReader::FindEntry( const char *pszName, bool bIgnorePath, bool bCaseSensitive ) const
{
	if ( !m_pArchive || !pszName )
		return -1;
	char szName[ k_cchFindName ];
	int i = 0;
	for ( ; pszName[ i ] && i < k_cchFindName - 1; ++i )
		szName[ i ] = pszName[ i ] == '\\' ? '/' : pszName[ i ];
	szName[ i ] = '\0';
	const uint32_t unFlags = ( bIgnorePath ? k_unZipFlagIgnorePath : 0 ) | ( bCaseSensitive ? k_unZipFlagCaseSensitive : 0 );
	return m_pArchive->LocateEntry( szName, nullptr, unFlags );
}

namespace
{
// Entry data into buf from its start; the put position ends at the size.
bool BExtractInto( const CZipArchive *pArchive, int iEntry, CUtlBuffer &buf, int cubMax, bool bRaw )
{
	// Cleared before any check, so a failed call does not leave earlier content looking like a
	// result.
	buf.Clear();
	ZipEntryStat_t stat;
	if ( !pArchive || iEntry < 0 || cubMax < 0 || !pArchive->BGetEntryStat( uint32_t( iEntry ), &stat ) )
		return false;
	if ( pArchive->BIsDirectory( uint32_t( iEntry ) ) || pArchive->BIsSymlink( uint32_t( iEntry ) ) )
		return false;
	const uint64_t cub = bRaw ? stat.m_cubCompressed : stat.m_cubUncompressed;
	// The limit applies to the bytes written, compressed size for raw extraction, and being an int
	// it also makes the casts below lossless.
	if ( cub > uint64_t( cubMax ) )
		return false;
	buf.EnsureCapacity( int( cub ) );
	size_t cubOut = 0;
	if ( !pArchive->BExtractToMemory( uint32_t( iEntry ), buf.Base(), size_t( buf.Size() ), bRaw ? k_unZipFlagCompressedData : 0, &cubOut ) )
		return false;
	// The capacity may exceed the entry and the data was written behind the buffer's back, so the
	// put position comes from cubOut.
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, int( cubOut ) );
	return true;
}
} // namespace

bool CZipReader::BExtractEntryToBuffer( int iEntry, CUtlBuffer &buf, int cubMax ) const
{
	return BExtractInto( m_pArchive, iEntry, buf, cubMax, false );
}

bool CZipReader::BExtractEntryRawToBuffer( int iEntry, CUtlBuffer &buf, int cubMax ) const
{
	return BExtractInto( m_pArchive, iEntry, buf, cubMax, true );
}

bool CZipReader::BGetEntryDataOffset( int iEntry, uint64_t *pOffset ) const
{
	ZipEntryDataOffsets_t offsets = {};
	if ( !m_pArchive || iEntry < 0 || !m_pArchive->BGetEntryDataOffsets( uint32_t( iEntry ), &offsets ) )
		return false;
	if ( pOffset )
		*pOffset = offsets.m_ulDataStart;
	return true;
}

int CZipReader::GetSymlinkTarget( int iEntry, char *pchBuf, int cchBuf ) const
{
	if ( pchBuf && cchBuf > 0 )
		pchBuf[ 0 ] = '\0';
	ZipEntryStat_t stat;
	if ( !m_pArchive || iEntry < 0 || !m_pArchive->BIsSymlink( uint32_t( iEntry ) ) ||
		 !m_pArchive->BGetEntryStat( uint32_t( iEntry ), &stat ) || stat.m_cubUncompressed > k_cubMaxSymlinkTarget )
		return 0;
	const int cchTarget = int( stat.m_cubUncompressed );
	// A 10-byte target needs cchBuf 11; with 10 the call returns 11 and the buffer keeps its empty
	// string.
	if ( !pchBuf || cchTarget >= cchBuf )
		return cchTarget + 1;
	if ( !m_pArchive->BExtractToMemory( uint32_t( iEntry ), pchBuf, size_t( cchBuf - 1 ), 0 ) )
	{
		// A failed extraction may have written part of the target, which must not be read as a
		// link.
		pchBuf[ 0 ] = '\0';
		return 0;
	}
	pchBuf[ cchTarget ] = '\0';
	return cchTarget;
}
