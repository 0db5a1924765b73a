// Opening and entry queries of CZipArchive: the end record, the optional ZIP64 count, the central
// directory and the sorted name index.

#include "common/zip/ziparchive.h"

#include <algorithm>
#include <cstring>

#include "common/zip/zipbytes.h"
#include "zuza0/memalloc.h"

namespace
{
// The backward search for the end record reads the archive tail in pieces of this size, through a
// stack buffer in BOpen.
constexpr uint32_t k_cubEndSearchWindow = 4096;
constexpr uint64_t k_cubEndSearchReach = 0xFFFF + k_cubZipEndRecord; // the longest comment and the record

// Leaves bytes outside 'A' to 'Z' as they are, so the bytes of UTF-8 multibyte characters compare
// exactly.
uint8_t FoldASCII( uint8_t c )
{
	return ( c >= 'A' && c <= 'Z' ) ? uint8_t( c + ( 'a' - 'A' ) ) : c;
}

// Caseless (ASCII) order, the shorter name first when one is a prefix of the other.
int CompareCaseless( const uint8_t *pA, size_t cchA, const uint8_t *pB, size_t cchB )
{
	const size_t cch = std::min( cchA, cchB );
	for ( size_t i = 0; i < cch; ++i )
	{
		// Both sides fold to lower case, which also fixes the order: '_' (0x5F) sorts before every
		// letter, since 'Z' counts as 'z' (0x7A). SortNames and the binary search in LocateEntry
		// must share this order.
		const uint8_t a = FoldASCII( pA[ i ] ), b = FoldASCII( pB[ i ] );
		if ( a != b )
			return a < b ? -1 : 1;
	}
	return cchA == cchB ? 0 : ( cchA < cchB ? -1 : 1 );
}

bool BTextEquals( const uint8_t *pA, size_t cchA, const char *pB, size_t cchB, bool bCaseSensitive )
{
	// Equal lengths are settled first, so the memcmp below can use cchA for both sides.
	if ( cchA != cchB )
		return false;
	if ( bCaseSensitive )
		return memcmp( pA, pB, cchA ) == 0;
	return CompareCaseless( pA, cchA, reinterpret_cast< const uint8_t * >( pB ), cchB ) == 0;
}

// The part after the last '/', '\\' or ':'.
void SkipPath( const uint8_t *&pName, size_t &cchName )
{
	// For "dir/a.txt" the scan stops at i = 4, leaving "a.txt" with length 5. A name without a
	// separator stays whole, and one that ends in a separator becomes empty.
	for ( size_t i = cchName; i > 0; --i )
	{
		const uint8_t c = pName[ i - 1 ];
		if ( c == '/' || c == '\\' || c == ':' )
		{
			pName += i;
			cchName -= i;
			return;
		}
	}
}
} // namespace

bool CZipArchive::BOpenFromMemory( const void *pData, size_t cubData, uint32_t unFlags )
{
	// Closing comes before the argument check, so even a refused call drops the archive that was
	// open.
	Close();
	// Null with size zero passes here, but BOpen then refuses it as shorter than an end record.
	if ( !pData && cubData )
		return false;
	m_pubMemory = static_cast< const uint8_t * >( pData );
	m_cubArchive = cubData;
	return BOpen( unFlags );
}

bool CZipArchive::BOpenWithReader( ZipReadFunc_t pfnRead, void *pContext, uint64_t cubArchive, uint32_t unFlags )
{
	Close();
	if ( !pfnRead )
		return false;
	m_pfnRead = pfnRead;
	m_pReadContext = pContext;
	m_cubArchive = cubArchive;
	return BOpen( unFlags );
}

// Returns every member to its closed state, which lets BOpen call it from any failure point after
// filling only some of them. Calling it again is harmless.
void CZipArchive::Close()
{
	m_CentralDir.Purge();
	m_cubCentralDir = 0;
	m_HeaderOffsets.Purge();
	m_SortedIndices.Purge();
	m_InflateScratch.Purge();
	m_eMode = k_EZipArchiveModeNone;
	m_cubArchive = 0;
	m_ulCentralDirOffset = 0;
	m_unEntries = 0;
	m_pubMemory = nullptr;
	m_pfnRead = nullptr;
	m_pReadContext = nullptr;
	m_pfnWrite = nullptr;
	m_pWriteContext = nullptr;
	m_cubAlignment = 0;
	// Still set only while the archive owns the block; one already handed to the caller must not
	// be freed here.
	if ( m_pubHeap )
		g_pMemAllocKestrel()->Free( m_pubHeap );
	m_pubHeap = nullptr;
	m_cubHeap = 0;
	m_cubHeapAllocated = 0;
}

// Single access path for both kinds of source. A short count is the only sign of failure or of the
// archive's end, so callers compare the result with the size they asked for.
size_t CZipArchive::Read( uint64_t ulOffset, void *pDest, size_t cub ) const
{
	if ( m_pfnRead )
		return m_pfnRead( m_pReadContext, ulOffset, pDest, cub );
	if ( ulOffset >= m_cubArchive )
		return 0;
	// The check above guarantees ulOffset < m_cubArchive, so the subtraction cannot wrap; a
	// request running past the end is cut to the bytes that remain.
	const size_t cubRead = size_t( std::min< uint64_t >( cub, m_cubArchive - ulOffset ) );
	memcpy( pDest, m_pubMemory + ulOffset, cubRead );
	return cubRead;
}

// Expects the source members to be set already. Finds the end record, checks its fields, takes the
// entry count from the ZIP64 record if needed, then loads and indexes the directory. Each failure
// goes through Close.
bool CZipArchive::BOpen( uint32_t unFlags )
{
	if ( m_cubArchive < k_cubZipEndRecord )
	{
		Close();
		return false;
	}

	// The end record, searched backwards in overlapping windows from the end of the archive.
	uint8_t rgubWindow[ k_cubEndSearchWindow ];
	// With 10,000 bytes the windows start at 5904, 1811 and 0. Each step back is 4093 bytes, so
	// neighbours share at least 3 bytes and a 4-byte signature lying across a boundary is still
	// seen whole.
	uint64_t ulWindow = m_cubArchive > k_cubEndSearchWindow ? m_cubArchive - k_cubEndSearchWindow : 0;
	int64_t nEndRecord = -1;
	for ( ;; )
	{
		const size_t cubWindow = size_t( std::min< uint64_t >( k_cubEndSearchWindow, m_cubArchive - ulWindow ) );
		if ( Read( ulWindow, rgubWindow, cubWindow ) != cubWindow )
			break;
		// The first i tested is cubWindow - 4, the last place where four bytes fit. The archive
		// holds at least 22 bytes, so no window is small enough for the subtraction to wrap. Going
		// downwards makes the match nearest the end win.
		for ( size_t i = cubWindow - 3; i-- > 0; )
		{
			if ( ZipLE32( rgubWindow + i ) == k_unZipEndRecordSig )
			{
				nEndRecord = int64_t( ulWindow + i );
				break;
			}
		}
		// Gives up once the windows cover 65,557 bytes, as an end record cannot start further from
		// the end than that.
		if ( nEndRecord >= 0 || ulWindow == 0 || m_cubArchive - ulWindow >= k_cubEndSearchReach )
			break;
		ulWindow = ulWindow > k_cubEndSearchWindow - 3 ? ulWindow - ( k_cubEndSearchWindow - 3 ) : 0;
	}

	uint8_t rgubEnd[ k_cubZipEndRecord ];
	// A signature closer than 22 bytes to the end gives a short read here, and the open fails.
	if ( nEndRecord < 0 || Read( uint64_t( nEndRecord ), rgubEnd, sizeof( rgubEnd ) ) != sizeof( rgubEnd ) ||
		 ZipLE32( rgubEnd ) != k_unZipEndRecordSig )
	{
		Close();
		return false;
	}

	const uint16_t usDisk = ZipLE16( rgubEnd + 4 );
	const uint16_t usDirDisk = ZipLE16( rgubEnd + 6 );
	const uint16_t usEntriesOnDisk = ZipLE16( rgubEnd + 8 );
	const uint16_t usEntries = ZipLE16( rgubEnd + 10 );
	const uint64_t cubDir = ZipLE32( rgubEnd + 12 );
	const uint64_t ulDirOffset = ZipLE32( rgubEnd + 16 );
	// Some archives number their single disk 1 instead of 0; both forms pass, but a mix of the two
	// does not.
	const bool bDisksMatch = ( usDisk == 0 && usDirDisk == 0 ) || ( usDisk == 1 && usDirDisk == 1 );
	// Each entry takes at least 46 directory bytes, so 3 entries need a cubDir of 138 or more.
	// Offset and size were 32-bit fields, so their 64-bit sum cannot overflow.
	if ( usEntriesOnDisk != usEntries || !bDisksMatch || cubDir < uint64_t( usEntries ) * k_cubZipCentralHeader ||
		 ulDirOffset + cubDir > m_cubArchive )
	{
		Close();
		return false;
	}
	m_unEntries = usEntries;
	m_ulCentralDirOffset = ulDirOffset;
	// 0xFFFF is the largest count the 16-bit field can hold and also the ZIP64 marker, so the real
	// number must come from the ZIP64 record. Without a valid one the open fails.
	if ( usEntries == 0xFFFF && !BReadZip64Count( uint64_t( nEndRecord ), ulDirOffset, cubDir ) )
	{
		Close();
		return false;
	}

	// Must be set before SortNames: it reads names through CentralHeader, which answers null in
	// any other mode.
	m_eMode = k_EZipArchiveModeReading;
	// An empty archive is valid; it opens with no directory loaded and no index.
	if ( m_unEntries == 0 )
		return true;
	if ( !BReadCentralDirectory( ulDirOffset, cubDir, usDisk ) )
	{
		Close();
		return false;
	}
	if ( !( unFlags & k_unZipFlagDoNotSortNames ) )
		SortNames();
	return true;
}

// The locator lies directly before the end record and gives the position of the ZIP64 end record.
// Only the entry count is taken over; the directory's size and offset must repeat the classic
// values.
bool CZipArchive::BReadZip64Count( uint64_t ulEndRecord, uint64_t ulDirOffset, uint64_t cubDir )
{
	// Room for both ZIP64 structures before the end record; this also keeps the two subtractions
	// below from wrapping.
	if ( ulEndRecord < k_cubZip64Locator + k_cubZip64EndRecord + 1 )
		return false;
	uint8_t rgubLocator[ k_cubZip64Locator ];
	if ( Read( ulEndRecord - k_cubZip64Locator, rgubLocator, sizeof( rgubLocator ) ) != sizeof( rgubLocator ) ||
		 ZipLE32( rgubLocator ) != k_unZip64LocatorSig )
		return false;
	const uint64_t ulRecord = ZipLE64( rgubLocator + 8 );
	// The 56-byte record must end no later than the locator begins.
	if ( ulRecord > ulEndRecord - ( k_cubZip64Locator + k_cubZip64EndRecord ) )
		return false;
	uint8_t rgubRecord[ k_cubZip64EndRecord ];
	if ( Read( ulRecord, rgubRecord, sizeof( rgubRecord ) ) != sizeof( rgubRecord ) || ZipLE32( rgubRecord ) != k_unZip64EndRecordSig )
		return false;
	const uint64_t ulEntriesOnDisk = ZipLE64( rgubRecord + 24 );
	const uint64_t ulEntries = ZipLE64( rgubRecord + 32 );
	const uint64_t cubDir64 = ZipLE64( rgubRecord + 40 );
	const uint64_t ulDirOffset64 = ZipLE64( rgubRecord + 48 );
	if ( cubDir64 != cubDir || ulDirOffset64 != ulDirOffset )
		return false;
	// Joining the four values with OR tests them all at once: a bit at position 32 or above in any
	// of them refuses the archive.
	if ( ( ulEntriesOnDisk | ulEntries | cubDir64 | ulDirOffset64 ) >> 32 )
		return false;
	// Dividing the directory size avoids a multiplication that depends on the count read from the
	// archive.
	if ( ulEntriesOnDisk != ulEntries || ulEntries > cubDir / k_cubZipCentralHeader )
		return false;
	m_unEntries = uint32_t( ulEntries );
	return true;
}

// Loads the whole directory and walks it once, recording where each header starts. The entry
// queries rely on the bounds checked here and do not repeat them.
bool CZipArchive::BReadCentralDirectory( uint64_t ulOffset, uint64_t cubDir, uint32_t unDisk )
{
	// The capacities and indices of the CUtlMemory blocks are passed as int below.
	if ( cubDir > uint64_t( INT_MAX ) || m_unEntries > uint32_t( INT_MAX ) )
		return false;
	m_CentralDir.EnsureCapacity( int( cubDir ) );
	if ( Read( ulOffset, m_CentralDir.Base(), size_t( cubDir ) ) != cubDir )
		return false;
	m_HeaderOffsets.EnsureCapacity( int( m_unEntries ) );

	const uint8_t *pubDir = m_CentralDir.Base();
	uint64_t ulPos = 0;
	for ( uint32_t i = 0; i < m_unEntries; ++i )
	{
		// ulPos never exceeds cubDir, because the step at the end of each round is checked first,
		// so this difference cannot wrap.
		if ( cubDir - ulPos < k_cubZipCentralHeader )
			return false;
		const uint8_t *p = pubDir + ulPos;
		if ( ZipLE32( p ) != k_unZipCentralHeaderSig )
			return false;
		const uint32_t cubCompressed = ZipLE32( p + 20 );
		const uint32_t cubUncompressed = ZipLE32( p + 24 );
		// Stored with a zero DOS time yet different sizes; a size with nothing compressed; ZIP64 sizes.
		if ( ZipLE32( p + 10 ) == 0 && cubCompressed != cubUncompressed )
			return false;
		if ( cubUncompressed != 0 && cubCompressed == 0 )
			return false;
		if ( cubCompressed == 0xFFFFFFFF || cubUncompressed == 0xFFFFFFFF )
			return false;
		// Disk 1 is accepted even where the end record says 0.
		const uint16_t usEntryDisk = ZipLE16( p + 34 );
		if ( usEntryDisk != unDisk && usEntryDisk != 1 )
			return false;
		// The local name and extra lengths are not known yet, so this is only a lower bound;
		// BGetEntryDataOffsets makes the full check.
		if ( uint64_t( ZipLE32( p + 42 ) ) + k_cubZipLocalHeader + cubCompressed > m_cubArchive )
			return false;
		// Name, extra field and comment follow the fixed part in that order. With lengths 8, 0 and
		// 4 the header takes 58 bytes, and the next one starts there.
		const uint64_t cubHeader = uint64_t( k_cubZipCentralHeader ) + ZipLE16( p + 28 ) + ZipLE16( p + 30 ) + ZipLE16( p + 32 );
		if ( cubHeader > cubDir - ulPos )
			return false;
		m_HeaderOffsets[ int( i ) ] = uint32_t( ulPos );
		ulPos += cubHeader;
	}
	// Can be less than cubDir, since bytes after the last counted header are left out.
	m_cubCentralDir = ulPos; // what an appending writer keeps
	return true;
}

// Sorts entry indices and leaves the headers in place, so entry numbers keep their directory
// order.
void CZipArchive::SortNames()
{
	m_SortedIndices.EnsureCapacity( int( m_unEntries ) );
	uint32_t *pIndices = m_SortedIndices.Base();
	for ( uint32_t i = 0; i < m_unEntries; ++i )
		pIndices[ i ] = i;
	// Stable, so among equal names the lowest index comes first, as a linear scan would find it.
	std::stable_sort( pIndices, pIndices + m_unEntries, [ this ]( uint32_t a, uint32_t b ) {
		uint32_t cchA, cchB;
		bool bUTF8;
		const char *pA = GetEntryName( a, &cchA, &bUTF8 );
		const char *pB = GetEntryName( b, &cchB, &bUTF8 );
		// Strictly less, as std::stable_sort requires; equal names must give false in both
		// directions.
		return CompareCaseless( reinterpret_cast< const uint8_t * >( pA ), cchA, reinterpret_cast< const uint8_t * >( pB ), cchB ) < 0;
	} );
}

// Gatekeeper of the entry queries: null for an index out of range or an archive not in reading
// mode. The pointer goes into m_CentralDir and is valid only while that block is kept.
const uint8_t *CZipArchive::CentralHeader( uint32_t iEntry ) const
{
	if ( m_eMode != k_EZipArchiveModeReading || iEntry >= m_unEntries )
		return nullptr;
	return m_CentralDir.Base() + m_HeaderOffsets[ int( iEntry ) ];
}

bool CZipArchive::BGetEntryStat( uint32_t iEntry, ZipEntryStat_t *pStat, bool bWithNames ) const
{
	const uint8_t *p = CentralHeader( iEntry );
	if ( !p || !pStat )
		return false;
	pStat->m_unIndex = iEntry;
	// Relative to the start of the directory, not of the archive.
	pStat->m_ulCentralDirOffset = m_HeaderOffsets[ int( iEntry ) ];
	pStat->m_usVersionMadeBy = ZipLE16( p + 4 );
	pStat->m_usVersionNeeded = ZipLE16( p + 6 );
	pStat->m_usFlags = ZipLE16( p + 8 );
	pStat->m_usMethod = ZipLE16( p + 10 );
	pStat->m_usDOSTime = ZipLE16( p + 12 );
	pStat->m_usDOSDate = ZipLE16( p + 14 );
	pStat->m_unCRC32 = ZipLE32( p + 16 );
	pStat->m_cubCompressed = ZipLE32( p + 20 );
	pStat->m_cubUncompressed = ZipLE32( p + 24 );
	pStat->m_usInternalAttributes = ZipLE16( p + 36 );
	pStat->m_unExternalAttributes = ZipLE32( p + 38 );
	pStat->m_ulLocalHeaderOffset = ZipLE32( p + 42 );
	pStat->m_szName[ 0 ] = '\0';
	pStat->m_szComment[ 0 ] = '\0';
	if ( bWithNames )
	{
		const uint16_t cchName = ZipLE16( p + 28 );
		// Leaves one byte for the terminator. The cut counts bytes, so it can split a UTF-8
		// character.
		const size_t cchNameCopy = std::min< size_t >( cchName, sizeof( pStat->m_szName ) - 1 );
		memcpy( pStat->m_szName, p + k_cubZipCentralHeader, cchNameCopy );
		pStat->m_szName[ cchNameCopy ] = '\0';
		const size_t cchCommentCopy = std::min< size_t >( ZipLE16( p + 32 ), sizeof( pStat->m_szComment ) - 1 );
		// Skips the full name length, not the shortened copy; otherwise a name over 259 bytes
		// would make the comment start too early.
		memcpy( pStat->m_szComment, p + k_cubZipCentralHeader + cchName + ZipLE16( p + 30 ), cchCommentCopy );
		pStat->m_szComment[ cchCommentCopy ] = '\0';
	}
	return true;
}

bool CZipArchive::BIsDirectory( uint32_t iEntry ) const
{
	const uint8_t *p = CentralHeader( iEntry );
	if ( !p )
		return false;
	const uint16_t cchName = ZipLE16( p + 28 );
	if ( cchName && p[ k_cubZipCentralHeader + cchName - 1 ] == '/' )
		return true;
	return ( ZipLE32( p + 38 ) & 0x10 ) != 0;
}

bool CZipArchive::BIsEncrypted( uint32_t iEntry ) const
{
	const uint8_t *p = CentralHeader( iEntry );
	return p && ( ZipLE16( p + 8 ) & 1 );
}

bool CZipArchive::BIsSymlink( uint32_t iEntry ) const
{
	const uint8_t *p = CentralHeader( iEntry );
	// The high 16 bits hold the Unix mode and its top four bits the file type: a link with mode
	// 0xA1FF has attributes 0xA1FF0000, which shift down to 0xA.
	return p && ( ZipLE32( p + 38 ) >> 28 ) == 0xA;
}

const char *CZipArchive::GetEntryName( uint32_t iEntry, uint32_t *pcchName, bool *pbUTF8 ) const
{
	const uint8_t *p = CentralHeader( iEntry );
	// Both output parameters stay unset on this path, so callers must test the pointer before
	// using them.
	if ( !p )
		return nullptr;
	*pcchName = ZipLE16( p + 28 );
	*pbUTF8 = ( ZipLE16( p + 8 ) & 0x800 ) != 0;
	return reinterpret_cast< const char * >( p + k_cubZipCentralHeader );
}

uint32_t CZipArchive::CopyEntryName( uint32_t iEntry, char *pchBuf, uint32_t cchBuf ) const
{
	uint32_t cchName;
	bool bUTF8;
	const char *pchName = GetEntryName( iEntry, &cchName, &bUTF8 );
	if ( !pchName )
	{
		if ( pchBuf && cchBuf )
			pchBuf[ 0 ] = '\0';
		return 0;
	}
	if ( pchBuf && cchBuf )
	{
		// A 10-byte name and a cchBuf of 5 copy 4 bytes and a terminator, yet the call answers 11.
		// A result above cchBuf therefore means the name was cut.
		const uint32_t cchCopy = std::min( cchName, cchBuf - 1 );
		memcpy( pchBuf, pchName, cchCopy );
		pchBuf[ cchCopy ] = '\0';
	}
	return cchName + 1;
}

const uint8_t *CZipArchive::GetEntryExtra( uint32_t iEntry, uint32_t *pcubExtra ) const
{
	const uint8_t *p = CentralHeader( iEntry );
	// *pcubExtra is not written on failure. An entry without an extra field gives a non-null
	// pointer and length 0.
	if ( !p )
		return nullptr;
	*pcubExtra = ZipLE16( p + 30 );
	return p + k_cubZipCentralHeader + ZipLE16( p + 28 );
}

bool CZipArchive::BGetEntryDataOffsets( uint32_t iEntry, ZipEntryDataOffsets_t *pOffsets ) const
{
	const uint8_t *p = CentralHeader( iEntry );
	if ( !p )
		return false;
	// The size comes from the central header because the local one may hold zero when the sizes
	// follow the data (flag bit 3).
	const uint64_t cubCompressed = ZipLE32( p + 20 );
	if ( cubCompressed == 0 )
		return true;
	const uint64_t ulLocal = ZipLE32( p + 42 );
	uint8_t rgubLocal[ k_cubZipLocalHeader ];
	if ( Read( ulLocal, rgubLocal, sizeof( rgubLocal ) ) != sizeof( rgubLocal ) || ZipLE32( rgubLocal ) != k_unZipLocalHeaderSig )
		return false;
	const uint64_t ulName = ulLocal + k_cubZipLocalHeader;
	// Uses the local header's own lengths, as its extra field may differ from the central one.
	// With the header at 100, a 5-byte name and no extra field, the name starts at 130 and the
	// data at 135.
	const uint64_t ulExtra = ulName + ZipLE16( rgubLocal + 26 );
	const uint64_t ulData = ulExtra + ZipLE16( rgubLocal + 28 );
	if ( ulData + cubCompressed > m_cubArchive )
		return false;
	if ( pOffsets )
		*pOffsets = { ulName, ulExtra, ulData, ulData + cubCompressed };
	return true;
}

// Needs a valid index in reading mode, as the header pointer is used untested; LocateEntry ensures
// both. A null pszComment leaves the comment out of the comparison.
bool CZipArchive::BNameMatches( uint32_t iEntry, const char *pszName, size_t cchName, const char *pszComment, uint32_t unFlags ) const
{
	const uint8_t *p = CentralHeader( iEntry );
	const uint8_t *pubName = p + k_cubZipCentralHeader;
	size_t cchEntry = ZipLE16( p + 28 );
	if ( pszComment )
	{
		const uint8_t *pubComment = pubName + cchEntry + ZipLE16( p + 30 );
		if ( !BTextEquals( pubComment, ZipLE16( p + 32 ), pszComment, strlen( pszComment ), unFlags & k_unZipFlagCaseSensitive ) )
			return false;
	}
	// Only the entry's name loses its path. The caller's name is compared as given, so one
	// containing a separator matches nothing under this flag.
	if ( unFlags & k_unZipFlagIgnorePath )
		SkipPath( pubName, cchEntry );
	return BTextEquals( pubName, cchEntry, pszName, cchName, unFlags & k_unZipFlagCaseSensitive );
}

int CZipArchive::LocateEntry( const char *pszName, const char *pszComment, uint32_t unFlags ) const
{
	if ( m_eMode != k_EZipArchiveModeReading || !pszName )
		return -1;
	const size_t cchName = strlen( pszName );
	// Entry name lengths are 16-bit, so a longer name cannot match.
	if ( cchName > 0xFFFF )
		return -1;

	// The index is ordered by caseless full name. An exact match may not be the first of its
	// caseless equals, and names without their paths follow another order, so those searches scan
	// linearly.
	if ( !pszComment && !( unFlags & ( k_unZipFlagCaseSensitive | k_unZipFlagIgnorePath ) ) && m_SortedIndices.NumAllocated() > 0 )
	{
		const uint32_t *pIndices = m_SortedIndices.Base();
		uint32_t lo = 0, hi = m_unEntries;
		// Finds the first name not less than the one sought. For "b" among "a", "B", "b": mid 1 is
		// not less, so hi = 1; mid 0 is less, so lo = 1, the first of the two equals.
		while ( lo < hi )
		{
			const uint32_t mid = lo + ( hi - lo ) / 2;
			uint32_t cchEntry;
			bool bUTF8;
			const char *pchEntry = GetEntryName( pIndices[ mid ], &cchEntry, &bUTF8 );
			if ( CompareCaseless( reinterpret_cast< const uint8_t * >( pchEntry ), cchEntry, reinterpret_cast< const uint8_t * >( pszName ), cchName ) < 0 )
				lo = mid + 1;
			else
				hi = mid;
		}
		// The search yields only a position, which may lie past the end or on a greater name, so
		// equality is tested here.
		if ( lo < m_unEntries && BNameMatches( pIndices[ lo ], pszName, cchName, nullptr, 0 ) )
			return int( pIndices[ lo ] );
		return -1;
	}

	// Runs in directory order, so the lowest matching index wins, as it does with the sorted
	// index.
	for ( uint32_t i = 0; i < m_unEntries; ++i )
	{
		if ( BNameMatches( i, pszName, cchName, pszComment, unFlags ) )
			return int( i );
	}
	return -1;
}
