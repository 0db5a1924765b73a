// The file-system object over stdio: the backend primitives (32 KiB-buffered streams, a caseless
// retry for reads, stat through GetPathInfo, finds through CDirIterator) and the one process-wide
// object g_FileSystem_Stdio, built before main. One thread at a time.
#pragma once

#include "filesystem/basefilesystem.h"

class CFileSystem_Stdio : public CBaseFileSystem
{
public:
	CFileSystem_Stdio() = default;
	~CFileSystem_Stdio();

	bool ReservedQueryA() override { return true; }
	bool ReservedQueryB( int *pnValue, bool *pbValue ) override;
	void ReservedHookC( void * ) override {}
	void *ReservedQueryD() override { return nullptr; }
	bool ReservedQueryE() override { return true; }
	void *ReservedQueryG() override { return nullptr; }
	void *ReservedQueryH() override { return nullptr; }
	void Validate( CValidator &validator, const char *pchName ) override;

	FILE *FS_fopen( const char *pszPath, const char *pszMode ) override;
	int FS_fclose( FILE *pStream ) override;
	int FS_fseek( FILE *pStream, int32_t nOffset, int nOrigin ) override;
	int64_t FS_ftell( FILE *pStream ) override;
	int FS_feof( FILE *pStream ) override;
	size_t FS_fread( void *pBuffer, size_t cub, FILE *pStream ) override;
	size_t FS_fwrite( const void *pData, size_t cub, FILE *pStream ) override;
	int FS_vfprintf( FILE *pStream, const char *pszFormat, va_list args ) override;
	int FS_ferror( FILE *pStream ) override;
	int FS_fflush( FILE *pStream ) override;
	char *FS_fgets( char *pBuffer, int cchBuffer, FILE *pStream ) override;
	int FS_chmod( const char *pszPath, int nMode ) override;
	FileFindBackendHandle_t FS_FindFirstFile( const char *pszPattern, FileFindRecord_t *pRecord ) override;
	bool FS_FindNextFile( FileFindBackendHandle_t hFind, FileFindRecord_t *pRecord ) override;
	bool FS_FindClose( FileFindBackendHandle_t hFind ) override;
	// Sizes of 2 GiB and more are reported as 2147483647: such files exist, only their size is cut.
	bool FS_stat( const char *pszPath, FileStatRecord_t *pRecord ) override;

private:
	bool m_bMounted = false;
};

extern CFileSystem_Stdio g_FileSystem_Stdio;
