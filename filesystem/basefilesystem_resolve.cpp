// Operations that resolve a name over the search paths: opening, existence, size, time, writability,
// directory tests, deletion, renaming, directory creation and full and relative paths.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "filesystem/basefilesystem.h"
#include "filesystem/basefilesystem_internal.h"
#include "raro1/fileio_path.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "zuza0/qprof.h"

namespace
{
// Sizes the buffers for the single full path that writing, deleting, renaming and directory
// creation work on; searches over the entries use k_cchFullPath instead.
constexpr int k_cchWritePath = 4096;
} // namespace

// Joins an entry's path string and the name with no separator between them, so the path string has
// to end in one. An absolute name replaces the entry's path altogether, which makes the result the
// same for each directory entry.
void CBaseFileSystem::BuildFullPath( char *pszOut, int cchOut, const CSearchPath &searchPath, const char *pszName, bool bAbsolute ) const
{
	if ( bAbsolute )
		Q_strncpy( pszOut, pszName, ( size_t )cchOut );
	else
		Q_snprintf( pszOut, ( size_t )cchOut, "%s%s", searchPath.GetPathString(), pszName );
	Q_FixSlashes( pszOut, '/' );
}

// Returns the index of the name in this pack's tree, or -1. The name is first cut to
// k_cchPackEntryNameMax characters, so a longer one is looked up by the part that fits.
int CBaseFileSystem::FindPackEntry( CSearchPath &searchPath, const char *pszName )
{
	char szName[ k_cchPackEntryNameMax + 1 ];
	Q_strncpy( szName, pszName, sizeof( szName ) );
	const unsigned short nameSymbol = g_PathIDTable.Find( szName );
	// No symbol for the name means no pack entry can carry it, so the tree need not be searched.
	if ( nameSymbol == 0xFFFF )
		return -1;
	// Only m_Name is filled in, so the tree's ordering has to depend on that field alone for this
	// lookup to work.
	CPackFileEntry search;
	search.m_Name = nameSymbol;
	return searchPath.m_PackFiles.Find( search );
}

// Walks the entries in list order and stops at the first for which fnTry returns true; that order
// is what gives earlier entries precedence. False means either that no entry qualified or that
// each one tried declined, and callers that need to tell these apart must record it in their
// callback, as Size does.
template < typename Fn >
bool CBaseFileSystem::AnySearchPath( const SearchFilter_t &filter, Fn &&fnTry )
{
	// The stamp is a member shared by all the walks in this class, so a callback must not start
	// another walk while this one is running.
	++m_nVisitStamp;
	for ( CSearchPath &searchPath : m_SearchPaths )
	{
		// The filter is asked first, so VisitOnce is reached only by entries that may be used
		// under this path ID.
		if ( !PassesPathIDRule( searchPath, filter ) || !VisitOnce( searchPath ) )
			continue;
		if ( fnTry( searchPath ) )
			return true;
	}
	return false;
}

// Wraps an open stream in a new handle and registers it in m_OpenedFileHandles. The length is
// taken by path after the open, so a file opened with "wb" is measured once it has been truncated.
// A failed FS_stat only warns: the stream is open, so the handle is still returned.
FileHandle_t CBaseFileSystem::MakeDirectoryHandle( FILE *pStream, const char *pszFullPath )
{
	CFileHandle *pHandle = new CFileHandle;
	pHandle->m_pStream = pStream;
	FileStatRecord_t stat;
	if ( FS_stat( pszFullPath, &stat ) )
		pHandle->m_nLength = stat.m_nSize;
	else
		Warning( -1, "FS_stat on file %s which appeared to exist failed!!!\n", pszFullPath );
	m_OpenedFileHandles.Append( pHandle );
	return pHandle;
}

// Opens the name in one entry and returns null if it isn't there, which lets OpenForRead go on to
// the next. A pack entry becomes a window onto the pack's stream and ignores pszMode; a directory
// entry gets a stream of its own.
FileHandle_t CBaseFileSystem::OpenInSearchPath( CSearchPath &searchPath, const char *pszName, const char *pszMode, bool bAbsolute )
{
	if ( searchPath.m_bIsPackFile )
	{
		const int iEntry = FindPackEntry( searchPath, pszName );
		if ( iEntry < 0 || !searchPath.m_hPackFile )
			return nullptr;
		const CPackFileEntry &entry = searchPath.m_PackFiles[ iEntry ];
		// The pack has one stream for all its entries, so it is moved to this entry's first byte
		// before the handle is given out.
		Seek( searchPath.m_hPackFile, entry.m_nOffset, FILESYSTEM_SEEK_HEAD );
		CFileHandle *pHandle = new CFileHandle;
		// The stream is borrowed from the pack's handle, and m_bInPack records that. Offset and
		// length bound the window: an entry at offset 500 with length 20 covers bytes 500 to 519
		// of the pack.
		pHandle->m_pStream = static_cast< CFileHandle * >( searchPath.m_hPackFile )->m_pStream;
		pHandle->m_bInPack = true;
		pHandle->m_nStartOffset = entry.m_nOffset;
		pHandle->m_nLength = entry.m_nLength;
		pHandle->m_nPackTime = searchPath.m_nPackTime;
		m_OpenedFileHandles.Append( pHandle );
		return pHandle;
	}

	char szFullPath[ k_cchFullPath ];
	BuildFullPath( szFullPath, sizeof( szFullPath ), searchPath, pszName, bAbsolute );
	FILE *pStream = OpenStreamLogged( szFullPath, pszMode );
	if ( !pStream )
		return nullptr;
	// The access log gets the full path that was opened, while the trace below prints the name as
	// the caller gave it.
	if ( m_pAccessBatchFile )
		LogFileAccess( szFullPath );
	if ( m_bTraceToStderr )
		fprintf( stderr, "fs_debug: %s\n", pszName );
	return MakeDirectoryHandle( pStream, szFullPath );
}

// The callback leaves its result in file, so the first entry that can open the name supplies the
// handle and a walk without success leaves null.
FileHandle_t CBaseFileSystem::OpenForRead( const char *pszName, const char *pszMode, const char *pszPathID )
{
	const bool bAbsolute = Q_IsAbsolutePath( pszName );
	FileHandle_t file = nullptr;
	AnySearchPath( MakeSearchFilter( pszPathID ), [ & ]( CSearchPath &searchPath ) {
		file = OpenInSearchPath( searchPath, pszName, pszMode, bAbsolute );
		return file != nullptr;
	} );
	return file;
}

// Does not search the entries: the path ID selects one write path, and the file is opened there
// even if another entry holds a file of the same name.
FileHandle_t CBaseFileSystem::OpenForWrite( const char *pszName, const char *pszMode, const char *pszPathID )
{
	char szFullPath[ k_cchWritePath ];
	BuildWritePath( szFullPath, sizeof( szFullPath ), pszName, pszPathID );
	FILE *pStream = OpenStreamLogged( szFullPath, pszMode );
	if ( !pStream )
		return nullptr;
	return MakeDirectoryHandle( pStream, szFullPath );
}

// Produces the one path that a change to the disk applies to. An absolute name is copied as it is
// and the path ID is ignored; a relative one is appended directly to GetWritePath, so "a/b\c"
// under "/w/" becomes "/w/a/b/c".
void CBaseFileSystem::BuildWritePath( char *pszOut, int cchOut, const char *pszName, const char *pszPathID )
{
	if ( Q_IsAbsolutePath( pszName ) )
	{
		Q_strncpy( pszOut, pszName, ( size_t )cchOut );
		return;
	}
	Q_strncpy( pszOut, GetWritePath( pszPathID ), ( size_t )cchOut );
	Q_strncat( pszOut, pszName, ( size_t )cchOut, -1 );
	Q_FixSlashes( pszOut, '/' );
}

FileHandle_t CBaseFileSystem::Open( const char *pFileName, const char *pOptions, const char *pathID )
{
	CQProfScope scope( "CBaseFileSystem::Open", 0 );
	if ( !pFileName || !pOptions )
		return nullptr;
	// This buffer is declared here, not in a narrower scope, because pathID may refer to it until
	// the open is done.
	char szPathID[ k_cchPathIDPrefixBuffer ];
	ParsePathIDPrefix( &pFileName, &pathID, szPathID );
	// A mode without 'r' or with '+' can change the file, so it goes to the write path: "wb", "a"
	// and "r+b" do, while "rb" searches the entries.
	if ( !strchr( pOptions, 'r' ) || strchr( pOptions, '+' ) )
		return OpenForWrite( pFileName, pOptions, pathID );
	return OpenForRead( pFileName, pOptions, pathID );
}

// ---------------------------------------------------------------------------------------------
// Size and time

int64_t CBaseFileSystem::SizeInSearchPath( CSearchPath &searchPath, const char *pszName, bool bAbsolute )
{
	if ( searchPath.m_bIsPackFile )
	{
		const int iEntry = FindPackEntry( searchPath, pszName );
		return iEntry < 0 ? -1 : searchPath.m_PackFiles[ iEntry ].m_nLength;
	}
	char szFullPath[ k_cchFullPath ];
	BuildFullPath( szFullPath, sizeof( szFullPath ), searchPath, pszName, bAbsolute );
	FileStatRecord_t stat;
	if ( !FS_stat( szFullPath, &stat ) )
		return -1;
	Warning( 3, "---FS:  %s %s\n", "stat", szFullPath );
	CallLogFuncs( szFullPath, "" );
	return stat.m_nSize;
}

// Returns 0 for a missing name, which GetFileTime takes as the sign to try the next entry. Entries
// in a pack have no time of their own here and answer with the pack's.
int64_t CBaseFileSystem::TimeInSearchPath( CSearchPath &searchPath, const char *pszName, bool bAbsolute )
{
	if ( searchPath.m_bIsPackFile )
		return FindPackEntry( searchPath, pszName ) < 0 ? 0 : searchPath.m_nPackTime;
	char szFullPath[ k_cchFullPath ];
	BuildFullPath( szFullPath, sizeof( szFullPath ), searchPath, pszName, bAbsolute );
	FileStatRecord_t stat;
	return FS_stat( szFullPath, &stat ) ? stat.m_nModificationTime : 0;
}

int CBaseFileSystem::Size( const char *pFileName, const char *pPathID )
{
	CQProfScope scope( "CBaseFileSystem::Size", 0 );
	if ( !pFileName || !*pFileName )
	{
		Warning( -1, "FS:  Tried to Size NULL filename!\n" );
		return 0;
	}
	char szPathID[ k_cchPathIDPrefixBuffer ];
	ParsePathIDPrefix( &pFileName, &pPathID, szPathID );
	const bool bAbsolute = Q_IsAbsolutePath( pFileName );
	// Stays 0 if no entry qualifies, becomes -1 for each entry that lacks the file, and ends as
	// the size once one has it. With five.txt only in the second of two entries it goes 0, -1, 5.
	int nResult = 0;
	AnySearchPath( MakeSearchFilter( pPathID ), [ & ]( CSearchPath &searchPath ) {
		const int64_t nSize = SizeInSearchPath( searchPath, pFileName, bAbsolute );
		nResult = nSize >= 0 ? ( int )nSize : -1;
		return nSize >= 0;
	} );
	return nResult;
}

bool CBaseFileSystem::FileExists( const char *pFileName, const char *pPathID )
{
	CQProfScope scope( "CBaseFileSystem::FileExists", 0 );
	if ( !pFileName || !*pFileName )
		return false;
	char szPathID[ k_cchPathIDPrefixBuffer ];
	ParsePathIDPrefix( &pFileName, &pPathID, szPathID );
	const bool bAbsolute = Q_IsAbsolutePath( pFileName );
	// Zero counts as found, so an empty file exists.
	return AnySearchPath( MakeSearchFilter( pPathID ), [ & ]( CSearchPath &searchPath ) {
		return SizeInSearchPath( searchPath, pFileName, bAbsolute ) >= 0;
	} );
}

int64_t CBaseFileSystem::GetFileTime( const char *pFileName, const char *pPathID )
{
	CQProfScope scope( "CBaseFileSystem::GetFileTime", 0 );
	if ( !pFileName )
		return 0;
	char szPathID[ k_cchPathIDPrefixBuffer ];
	ParsePathIDPrefix( &pFileName, &pPathID, szPathID );
	const bool bAbsolute = Q_IsAbsolutePath( pFileName );
	int64_t nTime = 0;
	AnySearchPath( MakeSearchFilter( pPathID ), [ & ]( CSearchPath &searchPath ) {
		nTime = TimeInSearchPath( searchPath, pFileName, bAbsolute );
		if ( nTime == 0 )
			return false;
		// The path is rebuilt only when a log function is registered to receive it, and pack
		// entries are not reported.
		if ( !searchPath.m_bIsPackFile && m_LogFuncs.Count() > 0 )
		{
			char szPath[ k_cchFullPath ];
			if ( strchr( pFileName, ':' ) )
				Q_strncpy( szPath, pFileName, sizeof( szPath ) );
			else
				Q_snprintf( szPath, sizeof( szPath ), "%s%s", searchPath.GetPathString(), pFileName );
			Q_FixSlashes( szPath, '/' );
			Warning( 3, "---FS:  %s %s\n", "filetime", szPath );
			CallLogFuncs( szPath, "" );
		}
		return true;
	} );
	return nTime;
}

// ---------------------------------------------------------------------------------------------
// Questions and changes over the directory entries

template < typename Fn >
bool CBaseFileSystem::AnyOnDiskFullPath( const char *pFileName, const char *pPathID, Fn &&fnTry )
{
	// Shared by the writability calls: skips packs and hands fnTry the full path in each directory
	// entry until one succeeds. It has its own loop because AnySearchPath applies the path ID rule
	// in every case.
	char szPathID[ k_cchPathIDPrefixBuffer ];
	ParsePathIDPrefix( &pFileName, &pPathID, szPathID );
	const SearchFilter_t filter = MakeSearchFilter( pPathID );
	++m_nVisitStamp;
	for ( CSearchPath &searchPath : m_SearchPaths )
	{
		if ( searchPath.m_bIsPackFile )
			continue;
		// The rule counts only if a path ID was given; without one, entries reserved for named
		// searches take part as well.
		if ( filter.m_bPathIDGiven && !PassesPathIDRule( searchPath, filter ) )
			continue;
		if ( !VisitOnce( searchPath ) )
			continue;
		char szFullPath[ k_cchFullPath ];
		BuildFullPath( szFullPath, sizeof( szFullPath ), searchPath, pFileName, false );
		if ( fnTry( szFullPath ) )
			return true;
	}
	return false;
}

// True as soon as one matching entry holds a writable copy. A read-only copy in an earlier entry
// does not end the search.
bool CBaseFileSystem::IsFileWritable( const char *pFileName, const char *pPathID )
{
	if ( !pFileName )
		return false;
	return AnyOnDiskFullPath( pFileName, pPathID, [ this ]( const char *pszFullPath ) {
		FileStatRecord_t stat;
		return FS_stat( pszFullPath, &stat ) && !( stat.m_nAttributes & FILESTAT_ATTRIBUTE_READONLY );
	} );
}

bool CBaseFileSystem::SetFileWritable( const char *pFileName, bool writable, const char *pPathID )
{
	if ( !pFileName )
		return false;
	return AnyOnDiskFullPath( pFileName, pPathID, [ this, writable ]( const char *pszFullPath ) {
		// The mode is replaced as a whole, so group and other permissions are dropped: 0644
		// becomes 0400 or 0600. The first entry where the change succeeds ends the walk, and
		// copies in later entries keep their mode.
		return FS_chmod( pszFullPath, writable ? 0600 : 0400 ) == 0;
	} );
}

bool CBaseFileSystem::IsDirectory( const char *pFileName, const char *pathID )
{
	if ( !pFileName )
		return false;
	char szPathID[ k_cchPathIDPrefixBuffer ];
	ParsePathIDPrefix( &pFileName, &pathID, szPathID );
	FileStatRecord_t stat;
	// An absolute name is settled by a single stat, before the path ID is required and without any
	// entry being needed.
	if ( Q_IsAbsolutePath( pFileName ) )
		return FS_stat( pFileName, &stat ) && ( stat.m_nAttributes & FILESTAT_ATTRIBUTE_DIRECTORY );
	// A missing path ID is reported, yet the search still runs with it.
	FS_ASSERT_TEXT( pathID, "pathID" );
	const SearchFilter_t filter = MakeSearchFilter( pathID );
	++m_nVisitStamp;
	for ( CSearchPath &searchPath : m_SearchPaths )
	{
		if ( searchPath.m_bIsPackFile || !PassesPathIDRule( searchPath, filter ) || !VisitOnce( searchPath ) )
			continue;
		char szFullPath[ k_cchFullPath ];
		BuildFullPath( szFullPath, sizeof( szFullPath ), searchPath, pFileName, false );
		if ( FS_stat( szFullPath, &stat ) && ( stat.m_nAttributes & FILESTAT_ATTRIBUTE_DIRECTORY ) )
			return true;
	}
	return false;
}

// Returns the first existing match in any directory entry, be it a file or a directory. No path ID
// rule is applied, so entries reserved for named searches count too. If nothing matches, the
// caller's buffer is left unwritten.
const char *CBaseFileSystem::ResolveToFullPath( const char *pFileName, char *pFullPath, int fullPathBufferSize )
{
	if ( !pFileName || !pFullPath || fullPathBufferSize <= 0 )
		return nullptr;
	++m_nVisitStamp;
	for ( CSearchPath &searchPath : m_SearchPaths )
	{
		if ( searchPath.m_bIsPackFile || !VisitOnce( searchPath ) )
			continue;
		char szFullPath[ k_cchFullPath ];
		BuildFullPath( szFullPath, sizeof( szFullPath ), searchPath, pFileName, false );
		FileStatRecord_t stat;
		if ( FS_stat( szFullPath, &stat ) )
		{
			Q_strncpy( pFullPath, szFullPath, ( size_t )fullPathBufferSize );
			return pFullPath;
		}
	}
	return nullptr;
}

bool CBaseFileSystem::MakePathRelative( const char *pFullPath, char *pRelative, int maxLen )
{
	if ( !pRelative || maxLen <= 0 )
		return false;
	if ( !pFullPath || !*pFullPath )
	{
		pRelative[ 0 ] = '\0';
		return false;
	}
	// Copied before the search so that a path under none of the entries comes back as it was
	// given, with its separators unchanged.
	Q_strncpy( pRelative, pFullPath, ( size_t )maxLen );
	char szFullPath[ k_cchFullPath ];
	Q_strncpy( szFullPath, pFullPath, sizeof( szFullPath ) );
	Q_FixSlashes( szFullPath, '/' );
	for ( const CSearchPath &searchPath : m_SearchPaths )
	{
		if ( searchPath.m_bIsPackFile )
			continue;
		char szEntry[ k_cchFullPath ];
		Q_strncpy( szEntry, searchPath.GetPathString(), sizeof( szEntry ) );
		Q_FixSlashes( szEntry, '/' );
		const size_t cchEntry = strlen( szEntry );
		// The comparison ignores case and works on text alone, without touching the disk. With
		// entry "/g/Main/" and path "/g/main\y.txt", the fixed path is "/g/main/y.txt", its first
		// 8 characters match, and "y.txt" is returned. The first matching entry wins, even if a
		// later one is a longer match.
		if ( Q_strnicmp( szEntry, szFullPath, cchEntry ) == 0 )
		{
			Q_strncpy( pRelative, szFullPath + cchEntry, ( size_t )maxLen );
			return true;
		}
	}
	return false;
}

// Removes only the file under the write path; copies in other entries stay. Failure shows only as
// a warning, as nothing is returned.
void CBaseFileSystem::DeleteFile( const char *pRelativePath, const char *pathID )
{
	if ( !pRelativePath )
		return;
	char szFullPath[ k_cchWritePath ];
	BuildWritePath( szFullPath, sizeof( szFullPath ), pRelativePath, pathID );
	if ( unlink( szFullPath ) != 0 )
		Warning( -1, "Unable to remove %s!\n", szFullPath );
}

void CBaseFileSystem::RenameFile( const char *pOldPath, const char *pNewPath, const char *pathID )
{
	if ( !pOldPath || !pNewPath )
	{
		FS_ASSERT_TEXT( false, "pOldPath && pNewPath" );
		return;
	}
	// The old name's own "//PATHID/" prefix wins over the path ID given for both.
	char szOldPrefix[ k_cchPathIDPrefixBuffer ];
	// Held apart from pathID so that a prefix on the old name does not affect the new one.
	// RenameFile( "//A/x", "y", "B" ) moves x from A's write path to y under B's.
	const char *pOldPathId = nullptr;
	ParsePathIDPrefix( &pOldPath, &pOldPathId, szOldPrefix );
	if ( !pOldPathId )
		pOldPathId = pathID;
	FS_ASSERT_TEXT( pOldPathId, "pOldPathId" );
	char szNewPrefix[ k_cchPathIDPrefixBuffer ];
	// Has to follow the fallback above, because a prefix on the new name replaces pathID, which
	// the old name may still need.
	ParsePathIDPrefix( &pNewPath, &pathID, szNewPrefix );
	FS_ASSERT_TEXT( pathID, "pathID" );

	// Absolute names are used as given, as DeleteFile and OpenForWrite do.
	char szOldFull[ k_cchWritePath ];
	char szNewFull[ k_cchWritePath ];
	BuildWritePath( szOldFull, sizeof( szOldFull ), pOldPath, pOldPathId );
	BuildWritePath( szNewFull, sizeof( szNewFull ), pNewPath, pathID );
	// rename replaces an existing target file and cannot move a file to another file system; in
	// that case the warning is shown.
	if ( rename( szOldFull, szNewFull ) != 0 )
		Warning( -1, "Unable to rename %s to %s!\n", szOldFull, szNewFull );
}

bool CBaseFileSystem::CreateDirectoryPath( const char *pPath, const char *pathID )
{
	if ( !pPath )
		return false;
	char szFullPath[ k_cchWritePath ];
	if ( Q_IsAbsolutePath( pPath ) )
	{
		Q_strncpy( szFullPath, pPath, sizeof( szFullPath ) );
	}
	else
	{
		char szPathID[ k_cchPathIDPrefixBuffer ];
		ParsePathIDPrefix( &pPath, &pathID, szPathID );
		FS_ASSERT_TEXT( pathID, "pathID" );
		BuildWritePath( szFullPath, sizeof( szFullPath ), pPath, pathID );
	}
	// Ends the string at each slash in turn to create the parents from the top down: "/w/a/b"
	// gives "/w", then "/w/a", and the call after the loop creates the full path.
	for ( char *pSlash = strchr( szFullPath, '/' ); pSlash; pSlash = strchr( pSlash + 1, '/' ) )
	{
		if ( pSlash == szFullPath )
			continue; // nothing before the root's slash
		*pSlash = '\0';
		// The result is ignored because upper levels often exist already. A level that truly
		// cannot be made causes the last call to fail, and that one decides the return value.
		BCreateDirectory( szFullPath );
		*pSlash = '/';
	}
	return BCreateDirectory( szFullPath );
}
