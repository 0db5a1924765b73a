// CZipReader extraction to disk: files and links at a path, entries under a directory or a root, and
// the name and link-target checks that keep extraction inside its root.

#include "common/zip/zipreader.h"

#include <cctype>
#include <cstring>
#include <unistd.h>

#include "common/zip/replacebeside.h"
#include "common/zip/ziparchive.h"
#include "raro1/fileio_path.h"
#include "raro1/filewriter.h"
#include "raro1/symlink.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "zuza0/dbg.h"

namespace
{
constexpr int k_cchEntryName = 4096;
constexpr int k_cchMaxSymlinkTargetOnDisk = 4095;
constexpr int k_cchFullPath = 16384;
constexpr int k_nOldVersionsKept = 10;
// Files from this size on get their blocks reserved before the first write; never more than the
// entry's bytes can decode to (deflate expands at most 1032 times), so a stated size that lies cannot
// take much more disk than the data could fill.
constexpr uint64_t k_cubReserveSpaceMin = 1 << 20;
constexpr uint64_t k_nDeflateMaxExpansion = 1032;

struct FileSink_t
{
	CFileWriter *m_pFile;
};

size_t WriteToFile( void *pContext, uint64_t ulOutOffset, const void *pData, size_t cub )
{
	CFileWriter *pFile = static_cast< FileSink_t * >( pContext )->m_pFile;
	AssertMsg( ulOutOffset == pFile->GetBytesWritten(), "file_ofs == pFile->GetBytesWritten()" );
	if ( ulOutOffset != pFile->GetBytesWritten() || cub > UINT32_MAX )
		return 0;
	return pFile->Write( pData, uint32_t( cub ) ) ? cub : 0;
}

bool BIsControlChar( char c )
{
	return ( unsigned char )c < 0x20 || c == 0x7F;
}
} // namespace

bool CZipReader::BWriteFile( int iEntry, const char *pszRoot, const char *pszRelPath, std::optional< mode_t > nFileMode ) const
{
	ZipEntryInfo_t info;
	CFileBeside file;
	if ( !BGetEntryInfo( iEntry, &info ) )
		return false;
	if ( !( nFileMode ? file.BOpenWithMode( pszRoot, pszRelPath, *nFileMode ) : file.BOpen( pszRoot, pszRelPath, false ) ) )
		return false;
	CFileWriter &writer = file.Writer();
	// Best effort: a file system that reserves nothing is written the same way.
	if ( info.m_cubUncompressed >= k_cubReserveSpaceMin && info.m_cubUncompressed <= info.m_cubCompressed * k_nDeflateMaxExpansion )
		writer.BReserveSpace( info.m_cubUncompressed );
	FileSink_t sink = { &writer };
	const bool bOK = m_pArchive->BExtractToCallback( uint32_t( iEntry ), WriteToFile, &sink, 0 );
	writer.BSetModificationTime( info.m_nModificationTime );
	// A lying size, cut-short data or a bad CRC-32 leaves what was there.
	return bOK && file.BCommit();
}

bool CZipReader::BWriteSymlink( int iEntry, const char *pszRoot, const char *pszRelPath, bool bTargetInsideRoot ) const
{
	char szTarget[ k_cchMaxSymlinkTargetOnDisk + 1 ];
	const int cchTarget = GetSymlinkTarget( iEntry, szTarget, sizeof( szTarget ) );
	if ( cchTarget <= 0 || cchTarget > k_cchMaxSymlinkTargetOnDisk || ( bTargetInsideRoot && !BIsLinkTargetInsideRoot( pszRelPath, szTarget ) ) )
		return false;
	const int fdDir = OpenDirectoryBeneath( pszRoot, pszRelPath, false );
	if ( fdDir < 0 )
		return false;
	const bool bOK = BReplaceWithSymlinkAt( fdDir, Q_UnqualifiedFileName( pszRelPath ), szTarget );
	close( fdDir );
	return bOK;
}

bool CZipReader::BExtractEntryToFile( int iEntry, const char *pszPath ) const
{
	ZipEntryInfo_t info;
	char szDir[ k_cchFullPath ];
	if ( !pszPath || !BGetEntryInfo( iEntry, &info ) || !BMakeDirectoryOf( pszPath, szDir, sizeof( szDir ) ) )
		return false;
	// Confined to its own directory, the write follows no link at the path and replaces what is there.
	const char *pszName = Q_UnqualifiedFileName( pszPath );
	return info.m_bIsSymlink ? BWriteSymlink( iEntry, szDir, pszName, false ) : BWriteFile( iEntry, szDir, pszName, std::nullopt );
}

bool CZipReader::BIsSafeRelativeEntryPath( const char *pszRelPath )
{
	if ( !pszRelPath || !pszRelPath[ 0 ] || pszRelPath[ 0 ] == '/' )
		return false;
	if ( isalpha( ( unsigned char )pszRelPath[ 0 ] ) && pszRelPath[ 1 ] == ':' )
		return false;
	for ( const char *pch = pszRelPath; *pch; ++pch )
	{
		if ( *pch == '\\' || BIsControlChar( *pch ) )
			return false;
	}
	for ( const char *pszComponent = pszRelPath;; )
	{
		const char *pszEnd = strchrnul( pszComponent, '/' );
		const size_t cch = size_t( pszEnd - pszComponent );
		if ( cch == 0 || ( cch == 1 && pszComponent[ 0 ] == '.' ) || ( cch == 2 && pszComponent[ 0 ] == '.' && pszComponent[ 1 ] == '.' ) )
			return false;
		if ( !*pszEnd )
			return true;
		pszComponent = pszEnd + 1;
	}
}

bool CZipReader::BIsLinkTargetInsideRoot( const char *pszLinkRelPath, const char *pszTarget )
{
	if ( !pszLinkRelPath || !pszTarget || !pszTarget[ 0 ] || pszTarget[ 0 ] == '/' )
		return false;
	int nDepth = 0; // of the link's directory below the root
	for ( const char *pch = pszLinkRelPath; *pch; ++pch )
		nDepth += *pch == '/';
	for ( const char *pch = pszTarget; *pch; ++pch )
	{
		if ( *pch == '\\' || BIsControlChar( *pch ) )
			return false;
	}
	// ".." only before the first name: after a name that is itself a link, ".." would climb from
	// wherever that link points, which no lexical count can follow.
	bool bSeenName = false;
	for ( const char *pszComponent = pszTarget;; )
	{
		const char *pszEnd = strchrnul( pszComponent, '/' );
		const size_t cch = size_t( pszEnd - pszComponent );
		const bool bDot = cch == 1 && pszComponent[ 0 ] == '.';
		const bool bDotDot = cch == 2 && pszComponent[ 0 ] == '.' && pszComponent[ 1 ] == '.';
		if ( bDotDot && ( bSeenName || --nDepth < 0 ) )
			return false;
		if ( cch && !bDot && !bDotDot )
			bSeenName = true;
		if ( !*pszEnd )
			return true;
		pszComponent = pszEnd + 1;
	}
}

bool CZipReader::BExtractEntryUnderRoot( int iEntry, const char *pszRoot, const char *pszRelPath, std::optional< mode_t > nFileMode ) const
{
	ZipEntryInfo_t info;
	if ( !pszRoot || !pszRoot[ 0 ] || !BIsSafeRelativeEntryPath( pszRelPath ) || !BGetEntryInfo( iEntry, &info ) )
		return false;

	if ( info.m_bIsDirectory && !info.m_bIsSymlink )
	{
		const int fdDir = OpenDirectoryBeneath( pszRoot, pszRelPath, true );
		if ( fdDir < 0 )
			return false;
		close( fdDir );
		return true;
	}

	if ( info.m_bIsSymlink )
		return BWriteSymlink( iEntry, pszRoot, pszRelPath, true );
	return BWriteFile( iEntry, pszRoot, pszRelPath, nFileMode );
}

bool CZipReader::BExtractEntryToDirectory( int iEntry, const char *pszDir, bool bKeepOldVersions, bool bJunkPaths ) const
{
	ZipEntryInfo_t info;
	char szName[ k_cchEntryName ];
	if ( !BGetEntryInfo( iEntry, &info ) )
		return false;
	const int cchName = GetEntryName( iEntry, szName, sizeof( szName ) );
	if ( cchName < 1 || cchName >= int( sizeof( szName ) ) || int( strlen( szName ) ) != cchName )
		return false; // too long, or a NUL inside the stored name
	const bool bDirectory = info.m_bIsDirectory && !info.m_bIsSymlink;
	if ( bDirectory && bJunkPaths )
		return true;

	Q_StripTrailingSlash( szName );
	if ( !Q_RemoveDotSlashes( szName, '/' ) )
		return false;
	const char *pszName = szName;
	if ( !bDirectory && bJunkPaths )
		pszName = Q_UnqualifiedFileName( szName );
	if ( isalpha( ( unsigned char )pszName[ 0 ] ) && pszName[ 1 ] == ':' )
		pszName += 2;
	while ( *pszName == '/' || *pszName == '\\' )
		++pszName;
	if ( !*pszName )
		return false;

	const char *pszRoot = ( pszDir && pszDir[ 0 ] ) ? pszDir : ".";
	if ( !BIsValidDirectory( pszRoot ) )
		return false;
	const size_t cchRoot = strlen( pszRoot );
	const bool bEndsInSlash = pszRoot[ cchRoot - 1 ] == '/' || pszRoot[ cchRoot - 1 ] == '\\';
	char szFull[ k_cchFullPath ];
	if ( Q_snprintf( szFull, sizeof( szFull ), "%s%s%s", pszRoot, bEndsInSlash ? "" : "/", pszName ) >= int( sizeof( szFull ) ) )
		return false;
	if ( BPathContainsSymlink( szFull ) )
		return false;

	if ( !bDirectory && bKeepOldVersions && BFileExists( szFull ) )
	{
		CUtlString older, newer;
		for ( int n = k_nOldVersionsKept - 1; n >= 1; --n )
		{
			older.Format( "%s.old.%i", szFull, n );
			newer.Format( "%s.old.%i", szFull, n + 1 );
			BRenameFile( older.Get(), newer.Get() );
		}
		newer.Format( "%s.old.%i", szFull, 1 );
		BRenameFile( szFull, newer.Get() );
	}
	return BExtractEntryUnderRoot( iEntry, pszRoot, pszName );
}

bool CZipReader::BExtractAllToDirectory( const char *pszDir, bool bKeepOldVersions, bool bJunkPaths ) const
{
	bool bAll = true;
	for ( int i = 0; i < GetEntryCount(); ++i )
		bAll = BExtractEntryToDirectory( i, pszDir, bKeepOldVersions, bJunkPaths ) && bAll;
	return bAll;
}
