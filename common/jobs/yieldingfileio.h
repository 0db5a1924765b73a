// Blocking file-system operations in a form a job can call without blocking its thread. On a thread
// that may block, or outside a job, each runs the file function inline and answers what it answers.
// Inside a job on a thread that must not block, the operation runs on the job manager's pool while the
// job waits; its answer is then false (or empty, or 0) when the wait failed. Caller's buffers and out
// parameters are touched only on the job's thread.
#pragma once

#include <cstdint>

#include "raro1/utlstring.h"

class CUtlBuffer;

bool BYieldingLoadFileIntoBuffer( const char *pchFilename, CUtlBuffer &buf, bool bText, int nReaderFlags );
// *pError (when given) receives the EFileIOError of the save.
bool BYieldingSaveBufferToFile( CUtlBuffer &buf, const char *pchFilename, int nSaveFlags, uint32_t *pError );
bool BYieldingFileIo( bool ( *pfnOperation )( const char * ), const char *pchJobName, const char *pchArg );
bool BYieldingFileIo( bool ( *pfnOperation )( const char *, const char * ), const char *pchJobName, const char *pchArg1, const char *pchArg2 );
// Available, total and free bytes, as BGetFreeDiskSpace gives them; pTotal and pFree may be null.
bool BYieldingGetFreeDiskSpace( const char *pchPath, int64_t *pAvailable, int64_t *pTotal, int64_t *pFree );
// The bytes GetAvailableDrives wrote; on the job path the whole cubBuffer bytes are copied back.
int YieldingGetAvailableDrives( char *pchBuffer, int cubBuffer );
bool BYieldingSetFileSize( const char *pchPath, int64_t cubSize );
bool BYieldingMoveFileWithCreateDirectory( const char *pchSource, const char *pchDest, bool bSkipRename );
CUtlString YieldingGetFileSystemStableId( const char *pchPath );

bool BYieldingIsSameFilesystem( const char *pchPath1, const char *pchPath2 );
bool BYieldingIsValidDirectory( const char *pchPath );
bool BYieldingIsDirectoryWritable( const char *pchPath );
bool BYieldingFilesystemAllowsExecution( const char *pchPath );
bool BYieldingCreateDirectory( const char *pchPath );
bool BYieldingCreateDirRecursive( const char *pchPath );
bool BYieldingRemoveDirectoryRecursive( const char *pchPath );
bool BYieldingFileExists( const char *pchPath );
bool BYieldingIsFixedDisk( const char *pchPath );
bool BYieldingUnlinkFile( const char *pchPath );
bool BYieldingRemoveDirectory( const char *pchPath );
