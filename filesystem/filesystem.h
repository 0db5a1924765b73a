// The file-system interfaces: relative names resolved over ordered search paths tagged with path IDs,
// and handles for reading and writing. One thread at a time; never destroyed through an interface.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "raro1/interface.h" // ModuleHandle_t

class CValidator;

// An open file; null means none.
typedef void *FileHandle_t;
// Index of a directory find in progress; -1 means none.
typedef int32_t FileFindHandle_t;
constexpr FileFindHandle_t FILESYSTEM_INVALID_FIND_HANDLE = -1;
// An interned path: directory symbol in the low 16 bits, file symbol in the high 16 bits.
typedef uint32_t FileNameHandle_t;

// Where AddSearchPath puts a directory; any other value counts as the head.
enum SearchPathAdd_t : int
{
	PATH_ADD_TO_HEAD = 0,
	PATH_ADD_TO_TAIL = 1,
};

// Seek origins of Seek.
constexpr int FILESYSTEM_SEEK_HEAD = 0;
constexpr int FILESYSTEM_SEEK_CURRENT = 1;
constexpr int FILESYSTEM_SEEK_TAIL = 2;

// Receives every warning the object shows, after it went to standard output.
typedef void ( *FileSystemWarningFunc_t )( const char *pchWarning );
// Access log function: (file name, access text): the open mode, or "" for a stat or a file time.
typedef void ( *FileSystemLoggingFunc_t )( const char *pchFileName, const char *pchAccessType );

struct FileSystemStatistics_t
{
	uint64_t nReads = 0;        // through Read
	uint64_t nWrites = 0;       // through Write
	uint64_t nBytesRead = 0;
	uint64_t nBytesWritten = 0;
	uint64_t nReserved = 0;     // never counted
};

// The handle operations and the by-name questions; load and save helpers need only these.
class IBaseFileSystem
{
public:
	virtual int Read( void *pOutput, int size, FileHandle_t file ) = 0;
	virtual int Write( const void *pInput, int size, FileHandle_t file ) = 0;
	// Mode text as for fopen. Without 'r', or with '+', the file is opened for writing under the
	// write path of the path ID; otherwise it is looked up over the search paths.
	virtual FileHandle_t Open( const char *pFileName, const char *pOptions, const char *pathID = nullptr ) = 0;
	virtual void Close( FileHandle_t file ) = 0;
	virtual void Seek( FileHandle_t file, int pos, int seekType ) = 0;
	virtual unsigned int Tell( FileHandle_t file ) = 0;
	// The length measured when the file was opened; writes do not change it. At most 2147483647.
	virtual unsigned int Size( FileHandle_t file ) = 0;
	// -1 when no qualifying entry holds the name; at most 2147483647.
	virtual int Size( const char *pFileName, const char *pPathID = nullptr ) = 0;
	virtual void Flush( FileHandle_t file ) = 0;
	virtual bool PrimeFileCache( const char *pFileName, const char *pPathID = nullptr ) = 0;
	virtual bool FileExists( const char *pFileName, const char *pPathID = nullptr ) = 0;
	virtual bool IsFileWritable( const char *pFileName, const char *pPathID = nullptr ) = 0;
	virtual bool SetFileWritable( const char *pFileName, bool writable, const char *pPathID = nullptr ) = 0;
	virtual int64_t GetFileTime( const char *pFileName, const char *pPathID = nullptr ) = 0;

protected:
	~IBaseFileSystem() = default;
};

class IAppSystem
{
public:
	virtual void *QueryInterface( const char *pInterfaceName ) = 0;
	virtual int Init() = 0; // 1 done, 0 failed
	virtual void Shutdown() = 0;

protected:
	~IAppSystem() = default;
};

class IFileSystem : public IBaseFileSystem, public IAppSystem
{
public:
	virtual void ClearSearchPaths() = 0;
	virtual void AddSearchPath( const char *pPath, const char *pathID, SearchPathAdd_t addType = PATH_ADD_TO_TAIL ) = 0;
	virtual bool DropSearchPath( const char *pPath, const char *pathID = nullptr ) = 0;
	virtual void DeleteFile( const char *pRelativePath, const char *pathID = nullptr ) = 0;
	virtual void RenameFile( const char *pOldPath, const char *pNewPath, const char *pathID = nullptr ) = 0;
	virtual bool CreateDirectoryPath( const char *pPath, const char *pathID = nullptr ) = 0;
	virtual bool IsDirectory( const char *pFileName, const char *pathID = nullptr ) = 0;
	virtual void FormatFileTime( char *pOut, int maxChars, int64_t fileTime ) = 0;
	virtual bool IsOk( FileHandle_t file ) = 0;
	virtual bool EndOfFile( FileHandle_t file ) = 0;
	__attribute__( ( format( printf, 3, 4 ) ) ) virtual int FPrintf( FileHandle_t file, const char *pFormat, ... ) = 0;
	virtual ModuleHandle_t LoadModule( const char *pFileName, const char *pPathID = nullptr ) = 0;
	virtual void UnloadModule( ModuleHandle_t hModule ) = 0;
	virtual const char *FindFirst( const char *pWildCard, FileFindHandle_t *pHandle ) = 0;
	virtual const char *FindNext( FileFindHandle_t handle ) = 0;
	virtual bool FindEntryIsDirectory( FileFindHandle_t handle ) = 0;
	virtual void FindClose( FileFindHandle_t handle ) = 0;
	virtual const char *ResolveToFullPath( const char *pFileName, char *pFullPath, int fullPathBufferSize ) = 0;
	virtual bool MakePathRelative( const char *pFullPath, char *pRelative, int maxLen ) = 0;
	virtual bool GetWorkingDirectory( char *pOut, int maxLen ) = 0;
	virtual void ReportOpenFiles() = 0;
	virtual void ReportSearchPaths() = 0;
	virtual void SetWarningCallback( FileSystemWarningFunc_t pfnWarning ) = 0;
	virtual void SetWarningLevel( int level ) = 0;
	virtual void AddLogFunc( FileSystemLoggingFunc_t logFunc ) = 0;
	virtual void RemoveLogFunc( FileSystemLoggingFunc_t logFunc ) = 0;
	virtual FileSystemStatistics_t *GetStatistics() = 0;
	virtual bool ReservedQueryA() = 0;
	virtual bool ReservedQueryB( int *pnValue, bool *pbValue ) = 0;
	virtual void ReservedHookC( void *pArgument ) = 0;
	virtual void *ReservedQueryD() = 0;
	virtual bool ReservedQueryE() = 0;
	virtual void ReservedHookF( void *pArgument ) = 0;
	virtual FileNameHandle_t InternFileName( const char *pFileName ) = 0;
	virtual bool GetFileNameFromHandle( const FileNameHandle_t &handle, char *pBuf, int bufLen ) = 0;
	virtual bool IsHandleOk( FileHandle_t file ) = 0;
	virtual void RemoveSearchPaths( const char *pathID ) = 0;
	virtual void *ReservedQueryG() = 0;
	virtual void *ReservedQueryH() = 0;
	virtual const char *FindFirstInPathID( const char *pWildCard, const char *pPathID, FileFindHandle_t *pHandle ) = 0;
	virtual void SetPathIDOnlyWhenNamed( const char *pPathID, bool bOnlyWhenNamed ) = 0;
	virtual bool AddAppendedPack( const char *pFilePath, const char *pPathID ) = 0;
	// Capacity in bytes; the label is a wide text.
	virtual bool DescribeFileType( const char *pFullPath, wchar_t *pOut, int cubOut ) = 0;
	virtual void *ReservedQueryI() = 0;
	int Init() override = 0;
	void Shutdown() override = 0;
	virtual void Validate( CValidator &validator, const char *pchName ) = 0;

protected:
	~IFileSystem() = default;
};

// The process-wide object (filesystem_stdio). Both point at it; everything uses g_pFileSystem.
extern IFileSystem *g_pFileSystemStdio;
extern IFileSystem *g_pFileSystem;
