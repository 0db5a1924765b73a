// Pack files: the numbered zip packs of a directory, the pack lump of a map file and a pack appended to
// another file. Each becomes a search-path entry whose directory (zip central directory or "PK64"
// records) is held in memory; entries are stored uncompressed, so an open entry is a slice of the
// pack's stream. A compressed zip entry is reported and reads as its compressed bytes.
#include <cstring>

#include "filesystem/basefilesystem.h"
#include "filesystem/basefilesystem_internal.h"
#include "raro1/utlmemory.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"

namespace
{
constexpr int k_cchAppendedPath = 4096;

constexpr uint32_t k_unZipEndSignature = 0x06054B50;
constexpr uint32_t k_unZipCentralSignature = 0x02014B50;
constexpr uint32_t k_unZipLocalSignature = 0x04034B50;
constexpr int k_cubZipEndRecord = 22;
constexpr int k_cubZipCentralHeader = 46;
constexpr int k_cubZipLocalHeader = 30;
// The end record is searched from the pack's end in blocks of this size.
constexpr int k_cubEndScanBlock = 64 * 1024;

constexpr int k_cubPK64Header = 20;
constexpr int k_cubPK64Record = 128;
constexpr int k_cubPK64NameField = 112;
constexpr int64_t k_cPK64RecordsMax = 32768;

constexpr int k_cubMapHeader = 1036;
constexpr int32_t k_nMapVersion = 19;
constexpr int k_iMapPackLump = 40;
constexpr int k_cubMapLump = 16;
constexpr int k_cubMapLumpsStart = 8;

constexpr int k_cubAppendedTrailer = 24;

uint16_t ReadLE16( const uint8_t *p )
{
	return ( uint16_t )( p[ 0 ] | ( p[ 1 ] << 8 ) );
}

uint32_t ReadLE32( const uint8_t *p )
{
	return ( uint32_t )p[ 0 ] | ( ( uint32_t )p[ 1 ] << 8 ) | ( ( uint32_t )p[ 2 ] << 16 ) | ( ( uint32_t )p[ 3 ] << 24 );
}

uint64_t ReadLE64( const uint8_t *p )
{
	return ( uint64_t )ReadLE32( p ) | ( ( uint64_t )ReadLE32( p + 4 ) << 32 );
}

// Pack offsets are 32-bit in the handle records; wider values wrap as they always have. Sums are
// made unsigned, so offsets read from a damaged pack cannot overflow.
int32_t To32( uint64_t n )
{
	return ( int32_t )( uint32_t )n;
}

// One central-directory entry between the two passes over the zip directory.
struct ZipEntry_t
{
	unsigned short m_Name;
	uint32_t m_unLocalHeaderOffset;
	int32_t m_nLength;
};
} // namespace

// ---------------------------------------------------------------------------------------------
// Pack entries

CBaseFileSystem::CSearchPath &CBaseFileSystem::InsertPackSearchPath( int iAt, FILE *pStream, int64_t nPackTime )
{
	const int i = m_SearchPaths.InsertAt( iAt );
	CSearchPath &pack = m_SearchPaths[ i ];
	pack.m_pOwner = this;
	pack.m_bIsPackFile = true;
	pack.m_nPackTime = nPackTime;
	CFileHandle *pHandle = new CFileHandle;
	pHandle->m_pStream = pStream;
	pack.m_hPackFile = pHandle;
	return pack;
}

bool CBaseFileSystem::FinishPackSearchPath( int iPath, int64_t nBase, int64_t nLength )
{
	CSearchPath &pack = m_SearchPaths[ iPath ];
	if ( !LoadPackDirectory( pack, nBase, nLength ) )
	{
		DestroySearchPath( iPath, false );
		return false;
	}
	m_PackFileHandles.Append( static_cast< CFileHandle * >( pack.m_hPackFile )->m_pStream );
	return true;
}

void CBaseFileSystem::DetachHandlesFromStream( FILE *pStream, FileHandle_t hKeep )
{
	for ( CFileHandle *pHandle : m_OpenedFileHandles )
	{
		if ( pHandle != hKeep && pHandle->m_pStream == pStream )
			pHandle->m_pStream = nullptr;
	}
}

// The length of a stream, which is left at its start.
static int64_t StreamLength( CBaseFileSystem &fs, FILE *pStream )
{
	fs.FS_fseek( pStream, 0, SEEK_END );
	const int64_t nLength = fs.FS_ftell( pStream );
	fs.FS_fseek( pStream, 0, SEEK_SET );
	return nLength < 0 ? 0 : nLength;
}

void CBaseFileSystem::AddZipPacks( const char *pszDirectory, SearchPathAdd_t addType )
{
	auto buildPath = [ pszDirectory ]( char ( &szPath )[ k_cchFullPath ], int iPack ) {
		char szName[ k_cchFullPath ];
		Q_snprintf( szName, sizeof( szName ), "zip%i.zip", iPack );
		Q_snprintf( szPath, sizeof( szPath ), "%s%s", pszDirectory, szName );
		Q_FixSlashes( szPath, '/' );
	};

	char szPath[ k_cchFullPath ];
	FileStatRecord_t stat;
	int cPacks = 0;
	for ( ;; ++cPacks )
	{
		buildPath( szPath, cPacks );
		if ( !FS_stat( szPath, &stat ) )
			break;
	}

	const unsigned short dirSymbol = g_PathIDTable.AddString( pszDirectory );
	int iHead = 0;
	for ( int iPack = cPacks - 1; iPack >= 0; --iPack )
	{
		buildPath( szPath, iPack );
		if ( !FS_stat( szPath, &stat ) )
		{
			FS_ASSERT_TEXT( false, "0" );
			continue;
		}
		FILE *pStream = OpenStreamLogged( szPath, "rb" );
		if ( !pStream )
			continue;
		// The pack's own time: looking its name up over the search paths could find another
		// directory's pack, or none while packs are added at the head before their directory.
		const int iAt = addType == PATH_ADD_TO_TAIL ? m_SearchPaths.Count() : iHead;
		CSearchPath &pack = InsertPackSearchPath( iAt, pStream, stat.m_nModificationTime );
		pack.m_pPathIDInfo = FindOrAddPathIDInfo( 0xFFFF, -1 );
		pack.m_Path = dirSymbol;
		pack.m_pszPath = g_PathIDTable.String( dirSymbol );
		if ( FinishPackSearchPath( iAt, 0, StreamLength( *this, pStream ) ) && addType != PATH_ADD_TO_TAIL )
			++iHead;
	}
}

void CBaseFileSystem::RemoveMapSearchPaths()
{
	for ( int i = m_SearchPaths.Count() - 1; i >= 0; --i )
	{
		if ( m_SearchPaths[ i ].m_bFromMapFile )
			DestroySearchPath( i, false );
	}
}

void CBaseFileSystem::AddMapPack( const char *pszPath, const char *pszPathID, SearchPathAdd_t addType )
{
	RemoveMapSearchPaths();

	char szPath[ k_cchFullPath ];
	Q_strncpy( szPath, pszPath, sizeof( szPath ) );
	Q_FixSlashes( szPath, '/' );
	char szFullPath[ k_cchFullPath ];
	if ( Q_IsAbsolutePath( szPath ) )
		Q_strncpy( szFullPath, szPath, sizeof( szFullPath ) );
	else if ( !ResolveToFullPath( szPath, szFullPath, sizeof( szFullPath ) ) )
		return;

	FILE *pStream = OpenStreamLogged( szFullPath, "rb" );
	if ( !pStream )
	{
		Warning( -1, "Couldn't open .bsp %s for embedded pack file check\n", szFullPath );
		return;
	}
	uint8_t rgubHeader[ k_cubMapHeader ] = {};
	const size_t cubHeader = FS_fread( rgubHeader, sizeof( rgubHeader ), pStream );
	++m_Statistics.nReads;
	m_Statistics.nBytesRead += cubHeader;
	const uint8_t *pLump = rgubHeader + k_cubMapLumpsStart + k_iMapPackLump * k_cubMapLump;
	const uint32_t unLumpOffset = ReadLE32( pLump );
	const int32_t nLumpLength = ( int32_t )ReadLE32( pLump + 4 );
	if ( cubHeader != sizeof( rgubHeader ) || memcmp( rgubHeader, "QBSP", 4 ) != 0 || ( int32_t )ReadLE32( rgubHeader + 4 ) != k_nMapVersion ||
		 nLumpLength <= 16 )
	{
		CloseStreamLogged( pStream );
		return;
	}
	FS_fseek( pStream, To32( unLumpOffset ), SEEK_SET );

	FileStatRecord_t stat;
	const int64_t nPackTime = FS_stat( szFullPath, &stat ) ? stat.m_nModificationTime : 0;
	const int iAt = addType == PATH_ADD_TO_TAIL ? m_SearchPaths.Count() : 0;
	CSearchPath &pack = InsertPackSearchPath( iAt, pStream, nPackTime );
	pack.m_bFromMapFile = true;
	pack.m_Path = g_PathIDTable.AddString( szPath );
	pack.m_pszPath = g_PathIDTable.String( pack.m_Path );
	pack.m_pPathIDInfo = FindOrAddPathIDInfo( g_PathIDTable.AddString( pszPathID ), -1 );
	FinishPackSearchPath( iAt, unLumpOffset, nLumpLength );
}

bool CBaseFileSystem::AddAppendedPack( const char *pFilePath, const char *pPathID )
{
	if ( !pFilePath )
		return false;
	char szFullPath[ k_cchAppendedPath ];
	Q_snprintf( szFullPath, sizeof( szFullPath ), "%s%s", "", pFilePath );
	Q_FixSlashes( szFullPath, '/' );
	FileStatRecord_t stat;
	if ( !FS_stat( szFullPath, &stat ) )
		return false;
	FILE *pStream = OpenStreamLogged( szFullPath, "rb" );
	if ( !pStream )
		return false;

	const int iAt = m_SearchPaths.Count();
	CSearchPath &pack = InsertPackSearchPath( iAt, pStream, stat.m_nModificationTime );
	pack.m_Path = g_PathIDTable.AddString( "" );
	pack.m_pszPath = g_PathIDTable.String( pack.m_Path );
	pack.m_pPathIDInfo = FindOrAddPathIDInfo( g_PathIDTable.AddString( pPathID ), -1 );

	uint8_t rgubTrailer[ k_cubAppendedTrailer ] = {};
	const bool bTrailerRead = FS_fseek( pStream, -k_cubAppendedTrailer, SEEK_END ) == 0 &&
							  FS_fread( rgubTrailer, sizeof( rgubTrailer ), pStream ) == sizeof( rgubTrailer );
	if ( !bTrailerRead || memcmp( rgubTrailer, "PACKAPPE", 8 ) != 0 )
	{
		DestroySearchPath( iAt, false );
		return false;
	}
	const uint32_t unBase = ReadLE32( rgubTrailer + 8 );
	return FinishPackSearchPath( iAt, unBase, StreamLength( *this, pStream ) );
}

// ---------------------------------------------------------------------------------------------
// Pack directories

bool CBaseFileSystem::LoadPackDirectory( CSearchPath &pack, int64_t nBase, int64_t nLength )
{
	FS_ASSERT_TEXT( pack.m_bIsPackFile, "packfile.m_bIsPackFile" );
	FS_ASSERT_TEXT( pack.m_hPackFile, "packfile.m_hPackFile" );
	if ( !pack.m_bIsPackFile || !pack.m_hPackFile )
		return false;
	FileHandle_t hPack = pack.m_hPackFile;
	CFileHandle *pPackHandle = static_cast< CFileHandle * >( hPack );
	FILE *pStream = pPackHandle->m_pStream;

	uint8_t rgubHeader[ k_cubPK64Header ] = {};
	FS_fseek( pStream, To32( ( uint64_t )pPackHandle->m_nStartOffset + ( uint64_t )nBase ), SEEK_SET );
	FS_fread( rgubHeader, sizeof( rgubHeader ), pStream );
	if ( memcmp( rgubHeader, "PK64", 4 ) == 0 )
		return LoadPK64Directory( pack, nBase );

	// The end record nearest the pack's end. Only bytes that exist are searched: the length of an
	// appended pack counts the bytes before its start as well.
	const int64_t nFileLength = StreamLength( *this, pStream );
	int64_t nAvailable = nFileLength - ( pPackHandle->m_nStartOffset + nBase );
	if ( nAvailable > nLength )
		nAvailable = nLength;
	int64_t nEndRecord = -1;
	if ( nAvailable >= k_cubZipEndRecord )
	{
		CUtlMemory< uint8_t > block( 0, k_cubEndScanBlock );
		int64_t nTop = nAvailable - k_cubZipEndRecord; // highest position still to test
		while ( nTop >= 0 && nEndRecord < 0 )
		{
			// The block holds the four signature bytes of every position from nLow to nTop.
			const int64_t nEnd = nTop + 4;
			const int64_t nLow = nEnd - k_cubEndScanBlock > 0 ? nEnd - k_cubEndScanBlock : 0;
			Seek( hPack, To32( ( uint64_t )( nBase + nLow ) ), FILESYSTEM_SEEK_HEAD );
			const int cubRead = Read( block.Base(), ( int )( nEnd - nLow ), hPack );
			for ( int64_t n = nTop; n >= nLow; --n )
			{
				if ( n - nLow + 4 <= cubRead && ReadLE32( block.Base() + ( n - nLow ) ) == k_unZipEndSignature )
				{
					nEndRecord = n;
					break;
				}
			}
			nTop = nLow - 1;
		}
	}
	if ( nEndRecord < 0 )
	{
		FS_ASSERT_TEXT( false, "foundEndOfCentralDirRecord" );
		return false;
	}

	uint8_t rgubEnd[ k_cubZipEndRecord ] = {};
	Seek( hPack, To32( ( uint64_t )( nBase + nEndRecord ) ), FILESYSTEM_SEEK_HEAD );
	Read( rgubEnd, sizeof( rgubEnd ), hPack );
	const int cEntries = ReadLE16( rgubEnd + 10 );
	const uint32_t unCentralDirectory = ReadLE32( rgubEnd + 16 );
	if ( cEntries == 0 )
		return false;

	CUtlVector< ZipEntry_t > entries;
	entries.EnsureCapacity( cEntries );
	Seek( hPack, To32( ( uint64_t )nBase + unCentralDirectory ), FILESYSTEM_SEEK_HEAD );
	for ( int i = 0; i < cEntries; ++i )
	{
		uint8_t rgubCentral[ k_cubZipCentralHeader ] = {};
		if ( Read( rgubCentral, sizeof( rgubCentral ), hPack ) != k_cubZipCentralHeader )
		{
			// The rest of the directory lies past the pack's end: nothing more can be read from it.
			FS_ASSERT_TEXT( false, "fileHeader.signature == 0x02014b50" );
			break;
		}
		FS_ASSERT_TEXT( ReadLE32( rgubCentral ) == k_unZipCentralSignature, "fileHeader.signature == 0x02014b50" );
		FS_ASSERT_TEXT( ReadLE16( rgubCentral + 10 ) == 0, "fileHeader.compressionMethod == 0" );
		const int cchName = ReadLE16( rgubCentral + 28 );
		const int cubExtra = ReadLE16( rgubCentral + 30 );
		const int cubComment = ReadLE16( rgubCentral + 32 );
		char szName[ k_cchPackEntryNameMax + 1 ] = {};
		const int cchKept = cchName < k_cchPackEntryNameMax ? cchName : k_cchPackEntryNameMax;
		const int cchRead = Read( szName, cchKept, hPack );
		szName[ cchRead > 0 ? cchRead : 0 ] = '\0';
		Q_strlower( szName );
		// The part of a long name beyond what is kept is skipped with the extra field and the comment,
		// so the next header is read from its own place.
		Seek( hPack, ( cchName - cchKept ) + cubExtra + cubComment, FILESYSTEM_SEEK_CURRENT );
		entries.Append( { g_PathIDTable.AddString( szName ), ReadLE32( rgubCentral + 42 ), ( int32_t )ReadLE32( rgubCentral + 20 ) } );
	}

	for ( const ZipEntry_t &zipEntry : entries )
	{
		uint8_t rgubLocal[ k_cubZipLocalHeader ] = {};
		Seek( hPack, To32( ( uint64_t )nBase + zipEntry.m_unLocalHeaderOffset ), FILESYSTEM_SEEK_HEAD );
		Read( rgubLocal, sizeof( rgubLocal ), hPack );
		FS_ASSERT_TEXT( ReadLE32( rgubLocal ) == k_unZipLocalSignature, "localFileHeader.signature == 0x04034b50" );
		Seek( hPack, ReadLE16( rgubLocal + 26 ) + ReadLE16( rgubLocal + 28 ), FILESYSTEM_SEEK_CURRENT );
		CPackFileEntry entry;
		entry.m_Name = zipEntry.m_Name;
		entry.m_nOffset = ( int32_t )Tell( hPack );
		entry.m_nLength = zipEntry.m_nLength;
		// Of several entries with one name the last in directory order is kept, as zip tools extract.
		pack.m_PackFiles.Insert( entry, true );
	}
	pack.m_nPackEntries = entries.Count();
	return true;
}

bool CBaseFileSystem::LoadPK64Directory( CSearchPath &pack, int64_t nBase )
{
	CFileHandle *pPackHandle = static_cast< CFileHandle * >( pack.m_hPackFile );
	FILE *pStream = pPackHandle->m_pStream;
	uint8_t rgubHeader[ k_cubPK64Header ] = {};
	FS_fseek( pStream, To32( ( uint64_t )pPackHandle->m_nStartOffset + ( uint64_t )nBase ), SEEK_SET );
	FS_fread( rgubHeader, sizeof( rgubHeader ), pStream );
	if ( memcmp( rgubHeader, "PK64", 4 ) != 0 )
	{
		Warning( -1, "%s is not a packfile", pack.GetPathString() );
		return false;
	}
	const uint64_t ulDirectoryOffset = ReadLE64( rgubHeader + 4 );
	const int64_t cRecords = ( int64_t )ReadLE64( rgubHeader + 12 ) / k_cubPK64Record;
	if ( cRecords > k_cPK64RecordsMax )
	{
		Warning( -1, "%s has %i files", pack.GetPathString(), ( int )cRecords );
		return false;
	}
	if ( cRecords <= 0 )
		return false;

	CUtlMemory< uint8_t > records( 0, ( int )cRecords * k_cubPK64Record );
	FS_fseek( pStream, To32( ( uint64_t )pPackHandle->m_nStartOffset + ( uint64_t )nBase + ulDirectoryOffset ), SEEK_SET );
	// Records past the end of the pack were never read: they are no entries.
	const int cRecordsRead = Read( records.Base(), records.Count(), pack.m_hPackFile ) / k_cubPK64Record;
	if ( cRecordsRead <= 0 )
		return false;
	for ( int i = 0; i < cRecordsRead; ++i )
	{
		const uint8_t *pRecord = records.Base() + i * k_cubPK64Record;
		char szName[ k_cubPK64NameField ];
		memcpy( szName, pRecord, sizeof( szName ) );
		szName[ k_cubPK64NameField - 1 ] = '\0';
		Q_strlower( szName );
		Q_FixSlashes( szName, '/' );
		CPackFileEntry entry;
		entry.m_Name = g_PathIDTable.AddString( szName );
		entry.m_nOffset = To32( ( uint64_t )nBase + ReadLE64( pRecord + 112 ) );
		entry.m_nLength = To32( ReadLE64( pRecord + 120 ) );
		pack.m_PackFiles.Insert( entry, true );
	}
	pack.m_nPackEntries = cRecordsRead;
	return true;
}
