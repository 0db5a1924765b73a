// Wildcard finds across the directories of a path ID, merged as one directory (a name found in several
// answers once, from the first in search order; packs are not listed), and the pool that turns a path
// into a 32-bit handle and back. A find's names stay valid until the next call on that find; finds are
// closed in the reverse order of starting them, since closing one moves the last into its place.
#include <cstring>

#include "filesystem/basefilesystem.h"
#include "filesystem/basefilesystem_internal.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "zuza0/qprof.h"

namespace
{
constexpr int k_cchInternName = 4096;
} // namespace

// Returns true when the directory was already listed. Identity is the stamp pointer, not the path
// text, so one directory added under two path IDs counts as one.
bool CBaseFileSystem::MarkSearchPathVisited( FindData_t &find, CSearchPath &searchPath )
{
	if ( find.m_VisitedSearchPaths.HasElement( searchPath.m_pVisitStamp ) )
		return true;
	find.m_VisitedSearchPaths.Append( searchPath.m_pVisitStamp );
	return false;
}

bool CBaseFileSystem::QualifiesForFind( FindData_t &find, CSearchPath &searchPath )
{
	if ( searchPath.m_bIsPackFile )
		return false;
	if ( find.m_FilterPathID == 0xFFFF )
	{
		if ( searchPath.m_pPathIDInfo && searchPath.m_pPathIDInfo->m_bOnlyWhenNamed )
			return false;
	}
	else if ( searchPath.GetPathIDSymbol() != find.m_FilterPathID )
	{
		return false;
	}
	// Marking comes last on purpose: an entry turned away by the filter must not use up its
	// directory. If a directory is listed first under an only-when-named ID and again under an
	// ordinary one, an unnamed find skips the first entry and still lists the second.
	return !MarkSearchPathVisited( find, searchPath );
}

FileFindBackendHandle_t CBaseFileSystem::ListSearchPathForFind( FindData_t &find, const CSearchPath &searchPath )
{
	char szPath[ k_cchFullPath ];
	Q_snprintf( szPath, sizeof( szPath ), "%s%s", searchPath.GetPathString(), find.wildCardString.Base() );
	Q_FixSlashes( szPath, '/' );
	return FS_FindFirstFile( szPath, &find.m_Found );
}

// Releases what the find holds but leaves its slot in m_FindData; the caller removes that.
// Resetting the backend handle keeps a second call from closing the listing twice.
void CBaseFileSystem::FreeFindData( FindData_t &find )
{
	if ( find.m_hBackendFind != FILESYSTEM_INVALID_BACKEND_FIND )
		FS_FindClose( find.m_hBackendFind );
	find.m_hBackendFind = FILESYSTEM_INVALID_BACKEND_FIND;
	find.wildCardString.Purge();
	find.m_VisitedSearchPaths.Purge();
	find.m_VisitedFiles.Purge();
}

const char *CBaseFileSystem::FindFirst( const char *pWildCard, FileFindHandle_t *pHandle )
{
	return FindFirstInPathID( pWildCard, nullptr, pHandle );
}

const char *CBaseFileSystem::FindFirstInPathID( const char *pWildCard, const char *pPathID, FileFindHandle_t *pHandle )
{
	CQProfScope scope( "CBaseFileSystem::FindFirst", 0 );
	FS_ASSERT_TEXT( pWildCard, "pWildCard" );
	FS_ASSERT_TEXT( pHandle, "pHandle" );
	if ( !pWildCard || !pHandle )
		return nullptr;

	// The slot's index is the handle given to the caller.
	const int iFind = m_FindData.InsertAt( m_FindData.Count() );
	FS_ASSERT_TEXT( iFind >= 0, "pFindData" );
	if ( iFind < 0 )
	{
		*pHandle = FILESYSTEM_INVALID_FIND_HANDLE;
		return nullptr;
	}
	FindData_t &find = m_FindData[ iFind ];
	// AddString also accepts an ID not seen before; its new symbol matches no search path, so the
	// find comes back empty. Without a path ID the filter stays 0xFFFF, which QualifiesForFind
	// takes as no filter.
	if ( pPathID )
		find.m_FilterPathID = g_PathIDTable.AddString( pPathID );
	// The terminator is copied too, because ListSearchPathForFind reads the vector as a C string:
	// "*.txt" takes 6 characters.
	const int cchWildCard = ( int )strlen( pWildCard ) + 1;
	find.wildCardString.CopyFrom( pWildCard, cchWildCard );
	Q_FixSlashes( find.wildCardString.Base(), '/' );

	for ( find.m_nSearchPathIndex = 0; find.m_nSearchPathIndex < m_SearchPaths.Count(); ++find.m_nSearchPathIndex )
	{
		CSearchPath &searchPath = m_SearchPaths[ find.m_nSearchPathIndex ];
		if ( !QualifiesForFind( find, searchPath ) )
			continue;
		find.m_hBackendFind = ListSearchPathForFind( find, searchPath );
		if ( find.m_hBackendFind != FILESYSTEM_INVALID_BACKEND_FIND )
		{
			// The first name needs no duplicate check, as nothing has been answered yet, but it
			// must be recorded so FindNext can skip it in later directories.
			find.m_VisitedFiles.Insert( find.m_Found.m_szName, 0 );
			*pHandle = iFind;
			return find.m_Found.m_szName;
		}
	}

	FreeFindData( find );
	m_FindData.Remove( iFind );
	*pHandle = FILESYSTEM_INVALID_FIND_HANDLE;
	return nullptr;
}

bool CBaseFileSystem::FindNextEntry( FindData_t &find )
{
	// A find that ran out has no listing, and its index stays past the last search path.
	if ( FS_FindNextFile( find.m_hBackendFind, &find.m_Found ) )
		return true;
	// The index moves on before the search resumes, so the directory just finished is passed over.
	// Opening the next listing already fills m_Found with its first entry, which is why the loop
	// can return at once.
	++find.m_nSearchPathIndex;
	if ( find.m_hBackendFind != FILESYSTEM_INVALID_BACKEND_FIND )
		FS_FindClose( find.m_hBackendFind );
	find.m_hBackendFind = FILESYSTEM_INVALID_BACKEND_FIND;
	for ( ; find.m_nSearchPathIndex < m_SearchPaths.Count(); ++find.m_nSearchPathIndex )
	{
		CSearchPath &searchPath = m_SearchPaths[ find.m_nSearchPathIndex ];
		if ( !QualifiesForFind( find, searchPath ) )
			continue;
		find.m_hBackendFind = ListSearchPathForFind( find, searchPath );
		if ( find.m_hBackendFind != FILESYSTEM_INVALID_BACKEND_FIND )
			return true;
	}
	return false;
}

const char *CBaseFileSystem::FindNext( FileFindHandle_t handle )
{
	CQProfScope scope( "CBaseFileSystem::FindNext", 0 );
	if ( !m_FindData.IsValidIndex( handle ) )
		return nullptr;
	FindData_t &find = m_FindData[ handle ];
	// Names already answered are skipped without regard to case: after "a.txt" from one directory,
	// "A.TXT" from a later one is dropped. Running out returns null but keeps the slot until
	// FindClose.
	while ( FindNextEntry( find ) )
	{
		if ( find.m_VisitedFiles.Find( find.m_Found.m_szName ) != find.m_VisitedFiles.InvalidIndex() )
			continue;
		find.m_VisitedFiles.Insert( find.m_Found.m_szName, 0 );
		return find.m_Found.m_szName;
	}
	return nullptr;
}

bool CBaseFileSystem::FindEntryIsDirectory( FileFindHandle_t handle )
{
	if ( !m_FindData.IsValidIndex( handle ) )
		return false;
	// Describes the entry fetched last, so ask before calling FindNext again.
	return ( m_FindData[ handle ].m_Found.m_nAttributes & 1u ) != 0;
}

void CBaseFileSystem::FindClose( FileFindHandle_t handle )
{
	if ( !m_FindData.IsValidIndex( handle ) )
		return;
	FreeFindData( m_FindData[ handle ] );
	// With finds 0, 1 and 2 open, closing 0 puts find 2 in slot 0, and handle 2 is no longer
	// valid.
	m_FindData.FastRemove( handle );
}

void CBaseFileSystem::CloseAllFinds()
{
	// Going from the last slot down means no open find changes its index during the loop.
	for ( int i = m_FindData.Count() - 1; i >= 0; --i )
		FindClose( i );
}

// ---------------------------------------------------------------------------------------------
// The file-name pool

FileNameHandle_t CBaseFileSystem::InternFileName( const char *pFileName )
{
	if ( !pFileName || !*pFileName )
		return 0;
	char szName[ k_cchInternName ];
	// Slashes and case are normalised before the lookup, so spellings that differ only in these
	// share one handle.
	Q_strncpy( szName, pFileName, sizeof( szName ) );
	Q_FixSlashes( szName, '/' );
	Q_strlower( szName );
	char szDirectory[ k_cchInternName ];
	Q_ExtractFilePath( szName, szDirectory, sizeof( szDirectory ) );
	const unsigned short directorySymbol = m_FileNames.AddString( szDirectory );
	const unsigned short fileSymbol = m_FileNames.AddString( szName + strlen( szDirectory ) );
	// The directory symbol fills the low 16 bits and the file symbol the high 16: symbols 3 and 7
	// give 7 * 65536 + 3 = 458755.
	return ( FileNameHandle_t )directorySymbol | ( ( FileNameHandle_t )fileSymbol << 16 );
}

bool CBaseFileSystem::GetFileNameFromHandle( const FileNameHandle_t &handle, char *pBuf, int bufLen )
{
	if ( !pBuf || bufLen <= 0 )
		return false;
	pBuf[ 0 ] = '\0';
	// The file part was cut exactly where the directory text ended, so joining both restores the
	// name without adding a separator. The result is the normalised spelling, and the handle must
	// come from this object, since its symbols belong to m_FileNames.
	Q_strncpy( pBuf, m_FileNames.String( ( unsigned short )( handle & 0xFFFF ) ), ( size_t )bufLen );
	Q_strncat( pBuf, m_FileNames.String( ( unsigned short )( handle >> 16 ) ), ( size_t )bufLen, -1 );
	return true;
}
