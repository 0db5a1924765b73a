/*
 * Holds the object's common plumbing: teardown, records of opened streams, warnings and access
 * logging, small path and time helpers, and the walk that reports heap memory to a validator. An
 * access passes through TraceAccess, which offers it to Warning at level 3 and then hands it to
 * the registered log functions whatever the warning level is. The helpers for times, the working
 * directory and file types touch no member state. The path-ID table is global, so its symbols
 * outlive any single file-system object.
 */
#include "filesystem/basefilesystem.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>

#include "filesystem/basefilesystem_internal.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "zuza0/validator.h"

CUtlSymbolTable g_PathIDTable( 0, 32, true, 256 );

void ResetPathIDTableForTesting()
{
	// Rebuilding in place keeps the table's address, so code that refers to the global needs no
	// update. The constructor arguments have to match the definition above, or the table would
	// change its behaviour after a reset.
	g_PathIDTable.~CUtlSymbolTable();
	new ( &g_PathIDTable ) CUtlSymbolTable( 0, 32, true, 256 );
}

// ---------------------------------------------------------------------------------------------
// Opened-file records

CBaseFileSystem::COpenedFile::COpenedFile( const COpenedFile &src ) : m_pStream( src.m_pStream ), m_pszName( Q_strndup( src.m_pszName, -1 ) ) {}

// Frees the name only. Each copy duplicated its own text, so no two records free the same block,
// while the stream pointer is shared and is not closed here.
CBaseFileSystem::COpenedFile::~COpenedFile()
{
	delete[] m_pszName;
}

void CBaseFileSystem::COpenedFile::SetName( const char *pszName )
{
	// The old text goes before the new one is copied, so pszName must not point into this record's
	// current name, for example a pointer obtained from GetName.
	delete[] m_pszName;
	m_pszName = Q_strndup( pszName, -1 );
}

// ---------------------------------------------------------------------------------------------
// Construction

CBaseFileSystem::CBaseFileSystem() : m_FileNames( 0, 32, false, 256 ) {}

CBaseFileSystem::~CBaseFileSystem()
{
	// The vector holds plain pointers, so the objects must be deleted before Purge drops the list.
	for ( CPathIDInfo *pInfo : m_PathIDInfos )
		delete pInfo;
	m_PathIDInfos.Purge();
	// Handles still open are forgotten, not closed: their streams may belong to packs already gone.
	for ( CFileHandle *pHandle : m_OpenedFileHandles )
		delete pHandle;
	m_OpenedFileHandles.Purge();
	m_OpenedFiles.Purge();
	for ( int i = m_SearchPaths.Count() - 1; i >= 0; --i )
		DestroySearchPath( i, false );
	m_SearchPaths.Purge();
}

// ---------------------------------------------------------------------------------------------
// Warnings, log functions, statistics

void CBaseFileSystem::Warning( int nLevel, const char *pszFormat, ... )
{
	// A message passes when nLevel is at or below the current level: at the default of 1, a level
	// 1 message prints and TraceAccess's level 3 trace does not.
	if ( m_nWarningLevel < nLevel )
		return;
	char szText[ 4096 ];
	va_list args;
	va_start( args, pszFormat );
	Q_vsnprintf( szText, sizeof( szText ), pszFormat, args );
	va_end( args );
	puts( szText );
	// The text lives in this call's stack buffer, so a callback that wants to keep it must copy
	// it.
	if ( m_pfnWarningCallback )
		m_pfnWarningCallback( szText );
}

void CBaseFileSystem::SetWarningCallback( FileSystemWarningFunc_t pfnWarning )
{
	m_pfnWarningCallback = pfnWarning;
}

void CBaseFileSystem::SetWarningLevel( int level )
{
	m_nWarningLevel = level;
}

void CBaseFileSystem::AddLogFunc( FileSystemLoggingFunc_t logFunc )
{
	FS_ASSERT_TEXT( !m_LogFuncs.IsValidIndex( m_LogFuncs.Find( logFunc ) ), "!m_LogFuncs.IsValidIndex(m_LogFuncs.Find(logFunc))" );
	m_LogFuncs.Append( logFunc );
}

void CBaseFileSystem::RemoveLogFunc( FileSystemLoggingFunc_t logFunc )
{
	const int i = m_LogFuncs.Find( logFunc );
	if ( i >= 0 )
		m_LogFuncs.Remove( i );
}

void CBaseFileSystem::CallLogFuncs( const char *pszFileName, const char *pszAccess )
{
	// A log function must not unregister itself from inside this loop: the entries behind it would
	// move and one would miss the call.
	for ( int i = 0; i < m_LogFuncs.Count(); ++i )
		m_LogFuncs[ i ]( pszFileName, pszAccess );
}

void CBaseFileSystem::TraceAccess( const char *pszAccess, const char *pszFileName )
{
	Warning( 3, "---FS:  %s %s\n", pszAccess, pszFileName );
	CallLogFuncs( pszFileName, pszAccess );
}

FileSystemStatistics_t *CBaseFileSystem::GetStatistics()
{
	return &m_Statistics;
}

// ---------------------------------------------------------------------------------------------
// Small stand-alone operations

void CBaseFileSystem::FormatFileTime( char *pOut, int maxChars, int64_t fileTime )
{
	// out[maxChars - 1] would lie before the buffer.
	if ( !pOut || maxChars <= 0 )
		return;
	char szTime[ 32 ] = "";
	const time_t t = ( time_t )fileTime;
	if ( !ctime_r( &t, szTime ) )
		szTime[ 0 ] = '\0';
	// ctime_r's text ends in a newline, which is kept if it fits. strncpy leaves no terminator
	// when the text fills the buffer, hence the explicit one below.
	strncpy( pOut, szTime, ( size_t )maxChars );
	pOut[ maxChars - 1 ] = '\0';
}

bool CBaseFileSystem::GetWorkingDirectory( char *pOut, int maxLen )
{
	if ( !pOut || maxLen <= 0 || !getcwd( pOut, ( size_t )maxLen ) )
		return false;
	Q_FixSlashes( pOut, '/' );
	const size_t len = strlen( pOut );
	// At the file-system root this leaves an empty string, and the call still succeeds.
	if ( len > 0 && pOut[ len - 1 ] == '/' )
		pOut[ len - 1 ] = '\0';
	return true;
}

bool CBaseFileSystem::DescribeFileType( const char *pFullPath, wchar_t *pOut, int cubOut )
{
	if ( !pFullPath || !pOut )
		return false;
	// cubOut counts bytes, while the limits below count characters: with a 4-byte wchar_t, 16
	// bytes hold 4 characters.
	const int cchOut = cubOut / ( int )sizeof( wchar_t );
	// From the terminator back to the second character: the first is never part of an extension.
	for ( const char *p = pFullPath + strlen( pFullPath ); p > pFullPath; --p )
	{
		if ( *p == '/' )
			return false;
		if ( *p != '.' )
			continue;
		if ( p[ -1 ] == '/' )
			return false; // a hidden file, not an extension
		const char *pszExtension = p + 1;
		const int n = ( int )strlen( pszExtension );
		if ( n == 7 )
		{
			static const wchar_t s_wszApplication[] = L"Application";
			if ( strcmp( pszExtension, "desktop" ) != 0 || cchOut < ( int )( sizeof( s_wszApplication ) / sizeof( wchar_t ) ) )
				return false;
			memcpy( pOut, s_wszApplication, sizeof( s_wszApplication ) );
			return true;
		}
		// Room for the terminator is included, so an extension has at most four characters. "txt"
		// needs 3 + 1 = 4 and fits a 4-character buffer as "TXT"; "html" needs 5.
		if ( n + 1 > ( cchOut < 5 ? cchOut : 5 ) )
			return false;
		for ( int i = 0; i <= n; ++i )
			pOut[ i ] = ( wchar_t )toupper( ( unsigned char )pszExtension[ i ] );
		return true;
	}
	return false;
}

void *CBaseFileSystem::QueryInterface( const char * )
{
	return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Validation

void CBaseFileSystem::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CBaseFileSystem", this, pchName );
	m_LogFuncs.Validate( validator, "m_LogFuncs" );
	m_PackFileHandles.Validate( validator, "m_PackFileHandles" );
	m_FindData.Validate( validator, "m_FindData" );
	for ( const FindData_t &find : m_FindData )
	{
		find.wildCardString.Validate( validator, "m_FindData[ iFind ].wildCardString" );
		find.m_VisitedSearchPaths.Validate( validator, "m_FindData[ iFind ].m_VisitedSearchPaths" );
		find.m_VisitedFiles.Validate( validator, "m_FindData[ iFind ].m_VisitedFiles" );
	}
	m_SearchPaths.Validate( validator, "m_SearchPaths" );
	for ( const CSearchPath &searchPath : m_SearchPaths )
	{
		// Entries of one directory share a visit stamp, so only the owning entry claims it and the
		// block is counted once.
		validator.ClaimMemory( searchPath.m_hPackFile );
		if ( searchPath.m_bOwnsVisitStamp )
			validator.ClaimMemory( searchPath.m_pVisitStamp );
		searchPath.m_PackFiles.Validate( validator, "m_SearchPaths[ iPath ].m_PackFiles" );
	}
	m_PathIDInfos.Validate( validator, "m_PathIDInfos" );
	for ( const CPathIDInfo *pInfo : m_PathIDInfos )
		validator.ClaimMemory( pInfo );
	m_OpenedFiles.Validate( validator, "m_OpenedFiles" );
	for ( const COpenedFile &opened : m_OpenedFiles )
		validator.ClaimMemory( opened.m_pszName );
	m_OpenedFileHandles.Validate( validator, "m_OpenedFileHandles" );
	for ( const CFileHandle *pHandle : m_OpenedFileHandles )
		validator.ClaimMemory( pHandle );
	m_FileNames.Validate( validator, "m_FileNames" );
	validator.Pop();
}
