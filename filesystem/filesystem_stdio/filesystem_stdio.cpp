/*
 * Puts stdio behind the FS_ calls of the base file system. Opens go through OpenBuffered, which
 * picks the opening method by mode and sizes the stream buffer; a read, chmod or stat that misses
 * the exact name is tried again under the name found on disk in another letter case. A find is a
 * heap-allocated CDirIterator whose pointer travels as the backend handle, from FS_FindFirstFile
 * through FS_FindNextFile to the delete in FS_FindClose.
 */
#include "filesystem/filesystem_stdio/filesystem_stdio.h"

#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include "filesystem/basefilesystem_internal.h"
#include "raro1/diriterator.h"
#include "raro1/dirtree.h"
#include "raro1/fileio_path.h"
#include "raro1/fileopenregular.h"
#include "strata/strtools.h"
#include "zuza0/validator.h"

namespace
{
constexpr size_t k_cubStreamBuffer = 32768;
constexpr int k_cchCaselessPath = 4096;

// Any '+' counts as writing, so "rb+" takes the fopen path in OpenBuffered while "rb" goes through
// the regular-file check.
bool BWrites( const char *pszMode )
{
	return strchr( pszMode, 'w' ) || strchr( pszMode, 'a' ) || strchr( pszMode, '+' );
}

// A read opens only a regular file by its own name: a pipe at the name would hold the caller in the
// open, and a link planted there would be read through.
FILE *OpenBuffered( const char *pszPath, const char *pszMode )
{
	ERegularFileOpen eOpen;
	struct stat st;
	// eOpen and st are required outputs of the regular-file open; their contents are not used
	// here, as the null stream already tells of failure.
	FILE *pStream = BWrites( pszMode ) ? fopen( pszPath, pszMode ) : OpenRegularFileStream( pszPath, false, &eOpen, &st );
	// setvbuf has to come before the first transfer on the stream, so the buffer is set here,
	// before a caller sees it.
	if ( pStream )
		setvbuf( pStream, nullptr, _IOFBF, k_cubStreamBuffer );
	return pStream;
}

// Bit 1 marks a directory and bit 2 the iterator's extra attribute, so a directory that has both
// reports 3. The name is bounded by the size of the record's array.
void FillFindRecord( const CDirIterator &iterator, FileFindRecord_t *pRecord )
{
	pRecord->m_nAttributes = ( iterator.BCurrentIsDir() ? 1u : 0u ) | ( iterator.BCurrentExtraAttribute() ? 2u : 0u );
	Q_strncpy( pRecord->m_szName, iterator.CurrentFileName(), sizeof( pRecord->m_szName ) );
}
} // namespace

// Once this destructor ends, virtual calls from the base class no longer reach the FS_ overrides
// here, so the handles that need FS_fclose and FS_FindClose must be gone by then.
CFileSystem_Stdio::~CFileSystem_Stdio()
{
	FS_ASSERT_TEXT( !m_bMounted, "!m_bMounted" );
	// A pack entry closes its handle through the backend, and so does a find its listing, so both go
	// while the backend is here.
	CloseAllFinds();
	ClearSearchPaths();
}

// Either pointer may be null; the answer is fixed at 0 and true, whatever the object's state.
bool CFileSystem_Stdio::ReservedQueryB( int *pnValue, bool *pbValue )
{
	if ( pnValue )
		*pnValue = 0;
	if ( pbValue )
		*pbValue = true;
	return true;
}

void CFileSystem_Stdio::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CFileSystem_Stdio", this, pchName );
	CBaseFileSystem::Validate( validator, "CBaseFileSystem" );
	validator.Pop();
}

// ---------------------------------------------------------------------------------------------
// Streams

FILE *CFileSystem_Stdio::FS_fopen( const char *pszPath, const char *pszMode )
{
	FS_ASSERT_TEXT( !strchr( pszPath, '\n' ) && !strchr( pszPath, '\r' ), "!strchr(filename, '\\n') && !strchr(filename, '\\r')" );
	FILE *pStream = OpenBuffered( pszPath, pszMode );
	if ( pStream )
		return pStream;
	// Another letter case on disk is accepted for reading only: a write must not pick a different file.
	if ( strchr( pszMode, 'w' ) || strchr( pszMode, '+' ) )
		return nullptr;
	// Reached after the exact name failed to open, so an exact match wins over a name that differs
	// in letter case.
	char szFound[ k_cchCaselessPath ];
	if ( !BFindFileCaseInsensitive( pszPath, szFound, sizeof( szFound ) ) )
		return nullptr;
	return OpenBuffered( szFound, pszMode );
}

int CFileSystem_Stdio::FS_fclose( FILE *pStream )
{
	return fclose( pStream );
}

// The offset is 32 bits wide, so one call moves at most 2147483647 bytes forward.
int CFileSystem_Stdio::FS_fseek( FILE *pStream, int32_t nOffset, int nOrigin )
{
	return fseek( pStream, nOffset, nOrigin );
}

int64_t CFileSystem_Stdio::FS_ftell( FILE *pStream )
{
	return ftell( pStream );
}

int CFileSystem_Stdio::FS_feof( FILE *pStream )
{
	return feof( pStream );
}

size_t CFileSystem_Stdio::FS_fread( void *pBuffer, size_t cub, FILE *pStream )
{
	// An empty transfer may come with a null buffer, which stdio must not be given.
	return cub ? fread( pBuffer, 1, cub, pStream ) : 0;
}

// With an element size of 1 the result is a byte count, so a short write returns the bytes taken.
// Zero bytes return 0 without touching the stream, as in FS_fread.
size_t CFileSystem_Stdio::FS_fwrite( const void *pData, size_t cub, FILE *pStream )
{
	return cub ? fwrite( pData, 1, cub, pStream ) : 0;
}

int CFileSystem_Stdio::FS_vfprintf( FILE *pStream, const char *pszFormat, va_list args )
{
	// vfprintf leaves the list it is given indeterminate. Working on a copy lets the caller go on
	// using args, and the copy needs its own va_end.
	va_list copy;
	va_copy( copy, args );
	const int len = vfprintf( pStream, pszFormat, copy );
	va_end( copy );
	return len;
}

int CFileSystem_Stdio::FS_ferror( FILE *pStream )
{
	return ferror( pStream );
}

int CFileSystem_Stdio::FS_fflush( FILE *pStream )
{
	return fflush( pStream );
}

char *CFileSystem_Stdio::FS_fgets( char *pBuffer, int cchBuffer, FILE *pStream )
{
	return fgets( pBuffer, cchBuffer, pStream );
}

// ---------------------------------------------------------------------------------------------
// Paths

int CFileSystem_Stdio::FS_chmod( const char *pszPath, int nMode )
{
	if ( !pszPath )
		return -1;
	// The name as given is tried first; the directory search is paid for after a failure. If no
	// other spelling is found, the -1 of this first call is returned.
	const int nResult = chmod( pszPath, ( mode_t )nMode );
	if ( nResult != -1 )
		return nResult;
	char szFound[ k_cchCaselessPath ];
	if ( BFindFileCaseInsensitive( pszPath, szFound, sizeof( szFound ) ) )
		return chmod( szFound, ( mode_t )nMode );
	return nResult;
}

bool CFileSystem_Stdio::FS_stat( const char *pszPath, FileStatRecord_t *pRecord )
{
	if ( !pszPath )
		return false;
	PathInfo_t info;
	// GetPathInfo returns 0 on success. On failure info is filled again from the name found on
	// disk, and pRecord stays untouched unless one of the two calls succeeds.
	if ( GetPathInfo( pszPath, &info ) != 0 )
	{
		char szFound[ k_cchCaselessPath ];
		if ( !BFindFileCaseInsensitive( pszPath, szFound, sizeof( szFound ) ) || GetPathInfo( szFound, &info ) != 0 )
			return false;
	}
	// The clamp comes before the cast: 3221225472 bytes cast directly to int32_t would come out as
	// -1073741824.
	pRecord->m_nSize = info.m_cubSize > INT32_MAX ? INT32_MAX : ( int32_t )info.m_cubSize;
	pRecord->m_nAttributes = ( ( info.m_unFlags & k_unPathInfoDirectory ) ? FILESTAT_ATTRIBUTE_DIRECTORY : 0 ) |
							 ( ( info.m_unFlags & k_unPathInfoReadOnly ) ? FILESTAT_ATTRIBUTE_READONLY : 0 );
	pRecord->m_nModificationTime = info.m_nModificationTime;
	return true;
}

// ---------------------------------------------------------------------------------------------
// Finds

FileFindBackendHandle_t CFileSystem_Stdio::FS_FindFirstFile( const char *pszPattern, FileFindRecord_t *pRecord )
{
	// The iterator belongs to the returned handle until FS_FindClose deletes it. The first entry
	// is fetched here, so a pattern that matches nothing fails at once and leaves the caller no
	// handle to close.
	CDirIterator *pIterator = new CDirIterator;
	if ( !pIterator->BOpen( pszPattern ) || !pIterator->BIsValid() || !pIterator->BNextFile() )
	{
		delete pIterator;
		return FILESYSTEM_INVALID_BACKEND_FIND;
	}
	FillFindRecord( *pIterator, pRecord );
	return ( FileFindBackendHandle_t )pIterator;
}

bool CFileSystem_Stdio::FS_FindNextFile( FileFindBackendHandle_t hFind, FileFindRecord_t *pRecord )
{
	if ( hFind == 0 || hFind == FILESYSTEM_INVALID_BACKEND_FIND )
		return false;
	CDirIterator *pIterator = reinterpret_cast< CDirIterator * >( hFind );
	// The end of the listing does not free the iterator; the handle still has to go to
	// FS_FindClose.
	if ( !pIterator->BNextFile() )
		return false;
	FillFindRecord( *pIterator, pRecord );
	return true;
}

bool CFileSystem_Stdio::FS_FindClose( FileFindBackendHandle_t hFind )
{
	// Both 0 and the invalid marker are turned away before the cast, since neither is the address
	// of an iterator. Any other value is deleted, so a handle may be closed once.
	if ( hFind == 0 || hFind == FILESYSTEM_INVALID_BACKEND_FIND )
		return false;
	delete reinterpret_cast< CDirIterator * >( hFind );
	return true;
}
