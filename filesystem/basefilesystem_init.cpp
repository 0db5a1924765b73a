// Init and Shutdown of the object, with the "-fs_log" access batch file: every file opened from a
// directory becomes a mkdir line and a copy line of a batch script that copies the files into
// "fs_target" with the same layout.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "filesystem/basefilesystem.h"
#include "filesystem/basefilesystem_internal.h"
#include "strata/commandline.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"

namespace
{
CCommandLineOption s_optFsLog( "-fs_log", "Log file system accesses" );
CCommandLineOption s_optFsTarget( "-fs_target", "Set target syntax" );
CCommandLineOption s_optFsLogBins( "-fs_logbins", "Log the binaries we load during operation" );

constexpr int k_cchBatchPath = 512;
constexpr int k_cchBatchLine = 1024;

// The batch file quotes paths but cannot escape them: a path with one of these characters would end
// its quotes, expand a variable or start another command, so it is never written.
bool BIsBatchSafePath( const char *pszPath )
{
	return strpbrk( pszPath, "\"%&|<>^\r\n" ) == nullptr;
}

const char k_szExclamationLine[] = "echo !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\"\n";
static_assert( sizeof( k_szExclamationLine ) - 1 == 5 + 69 + 2, "echo, a blank, 69 '!', a quote and a line feed" );

// The program files "-fs_logbins" copies: each line is a source under %binsrc% and a target directory
// under %fs_target%.
const char *const k_rgszBinsLines[] = {
	"copy \"%binsrc%\\*.exe\" \"%fs_target%\"\n",
	"copy \"%binsrc%\\*.dat\" \"%fs_target%\"\n",
	"mkdir \"%fs_target%\\bin\"\n",
	"copy \"%binsrc%\\bin\\*.asi\" \"%fs_target%\\bin\"\n",
	"copy \"%binsrc%\\bin\\*.dll\" \"%fs_target%\\bin\"\n",
	"mkdir \"%fs_target%\\fonts\"\n",
	"copy \"%binsrc%\\fonts\\*.ttf\" \"%fs_target%\\fonts\"\n",
};
} // namespace

void CBaseFileSystem::WriteAccessBatchLine( const char *pszFormat, ... )
{
	va_list args;
	va_start( args, pszFormat );
	vfprintf( m_pAccessBatchFile, pszFormat, args );
	va_end( args );
}

int CBaseFileSystem::Init()
{
	if ( getenv( "fs_debug" ) )
		m_bTraceToStderr = true;

	KestrelStdLib::ICommandLine *pCommandLine = CommandLine();
	const char *pszLogPath = pCommandLine ? pCommandLine->ParmValue( s_optFsLog, nullptr ) : nullptr;
	if ( pszLogPath )
	{
		m_pAccessBatchFile = fopen( pszLogPath, "w" );
		if ( !m_pAccessBatchFile )
			return 0;
		WriteAccessBatchLine( "@echo off\n" );
		WriteAccessBatchLine( "setlocal\n" );
		const char *pszTarget = pCommandLine->ParmValue( s_optFsTarget, nullptr );
		if ( pszTarget && BIsBatchSafePath( pszTarget ) )
			WriteAccessBatchLine( "set fs_target=\"%s\"\n", pszTarget );
		WriteAccessBatchLine( "if \"%%fs_target%%\" == \"\" goto error\n" );
		WriteAccessBatchLine( "@echo on\n" );
	}
	return 1;
}

void CBaseFileSystem::Shutdown()
{
	if ( m_pAccessBatchFile )
	{
		KestrelStdLib::ICommandLine *pCommandLine = CommandLine();
		if ( pCommandLine && pCommandLine->FindParm( s_optFsLogBins ) > 0 )
		{
			char szCwd[ k_cchBatchPath ];
			if ( !getcwd( szCwd, sizeof( szCwd ) ) || !BIsBatchSafePath( szCwd ) )
				Q_strncpy( szCwd, ".", sizeof( szCwd ) );
			WriteAccessBatchLine( "set binsrc=\"%s\"\n", szCwd );
			WriteAccessBatchLine( "mkdir \"%%fs_target%%\"\n" );
			for ( const char *pszLine : k_rgszBinsLines )
				WriteAccessBatchLine( "%s", pszLine );
		}
		WriteAccessBatchLine( "goto done\n" );
		WriteAccessBatchLine( ":error\n" );
		WriteAccessBatchLine( "%s", k_szExclamationLine );
		WriteAccessBatchLine( "echo ERROR: must set fs_target=targetpath (ie. \"set fs_target=u:\\destdir\")!\n" );
		WriteAccessBatchLine( "%s", k_szExclamationLine );
		WriteAccessBatchLine( ":done\n" );
		fclose( m_pAccessBatchFile );
		m_pAccessBatchFile = nullptr;
	}
	ClearSearchPaths();
	ReportUnclosedFiles();
}

void CBaseFileSystem::LogFileAccess( const char *pszFullPath )
{
	if ( !m_pAccessBatchFile || !pszFullPath )
		return;
	char szCwd[ k_cchBatchPath ];
	if ( !getcwd( szCwd, sizeof( szCwd ) - 1 ) )
		Q_strncpy( szCwd, ".", sizeof( szCwd ) );
	Q_strcat( szCwd, "\\", sizeof( szCwd ) );
	const size_t cchCwd = strlen( szCwd );
	if ( Q_strnicmp( pszFullPath, szCwd, cchCwd ) != 0 )
	{
		FS_ASSERT_TEXT( false, "0" );
		return;
	}
	if ( !BIsBatchSafePath( pszFullPath ) )
		return;

	char szTarget[ k_cchBatchPath ];
	Q_snprintf( szTarget, sizeof( szTarget ), "%%fs_target%%\\%s", pszFullPath + cchCwd );
	char szCopy[ k_cchBatchLine ];
	Q_snprintf( szCopy, sizeof( szCopy ), "copy \"%s\" \"%s\"\n", pszFullPath, szTarget );
	char szTargetDir[ k_cchBatchPath ];
	Q_strncpy( szTargetDir, szTarget, sizeof( szTargetDir ) );
	Q_StripFilename( szTargetDir );
	WriteAccessBatchLine( "mkdir \"%s\"\n", szTargetDir );
	WriteAccessBatchLine( "%s", szCopy );
}
