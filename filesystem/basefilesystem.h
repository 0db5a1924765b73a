// The file-system object without its backend (the FS_ primitives): search paths, handles, name
// resolution, warnings and access logs. No lock: the visit stamps make every search single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>

#include "filesystem/filesystem.h"
#include "raro1/utldict.h"
#include "raro1/utlrbtree.h"
#include "raro1/utlsymbol.h"
#include "raro1/utlvector.h"

// Names of search paths, path IDs and pack entries; caseless. Symbols are never removed.
extern CUtlSymbolTable g_PathIDTable;
// Empties g_PathIDTable. Only while no file-system object holds a symbol or text of it: a fuzz target
// that builds a fresh object per input would otherwise fill the table's 65,535 symbols.
void ResetPathIDTableForTesting();

// What FS_stat reports. Sizes of 2 GiB and more read as 2147483647.
struct FileStatRecord_t
{
	int32_t m_nSize = 0;
	uint8_t m_nAttributes = 0; // FILESTAT_ATTRIBUTE_*
	int64_t m_nModificationTime = 0;
};
constexpr uint8_t FILESTAT_ATTRIBUTE_DIRECTORY = 0x1;
constexpr uint8_t FILESTAT_ATTRIBUTE_READONLY = 0x2;

// What the backend find primitives report about one directory entry.
struct FileFindRecord_t
{
	uint32_t m_nAttributes = 0; // bit 0 directory, bit 1 the iterator's extra attribute
	char m_szName[ 256 ] = {};
};
// Opaque backend find handle; -1 (and 0) are no find.
typedef intptr_t FileFindBackendHandle_t;
constexpr FileFindBackendHandle_t FILESYSTEM_INVALID_BACKEND_FIND = -1;

class CBaseFileSystem : public IFileSystem
{
public:
	// One open: a plain stream, or a slice [m_nStartOffset, m_nStartOffset + m_nLength) of a pack's
	// shared stream (every handle of a pack moves the same position).
	struct CFileHandle
	{
		FILE *m_pStream = nullptr;
		bool m_bInPack = false;
		int32_t m_nStartOffset = 0;
		int32_t m_nLength = 0;
		int64_t m_nPackTime = 0;
	};

	// An open backend stream with the path it was opened with (a heap copy, or null).
	class COpenedFile
	{
	public:
		COpenedFile() = default;
		COpenedFile( const COpenedFile &src );
		COpenedFile &operator=( const COpenedFile & ) = delete;
		~COpenedFile();
		bool operator==( const COpenedFile &other ) const { return m_pStream == other.m_pStream; }
		void SetName( const char *pszName );
		const char *GetName() const { return m_pszName ? m_pszName : "???"; }

		FILE *m_pStream = nullptr;
		char *m_pszName = nullptr;
	};

	// One entry of a pack's directory.
	struct CPackFileEntry
	{
		unsigned short m_Name = 0; // g_PathIDTable symbol, lower-cased, '/' separators
		int32_t m_nOffset = 0;     // absolute, in the pack's stream
		int32_t m_nLength = 0;
	};
	struct CPackFileLess
	{
		bool operator()( const CPackFileEntry &lhs, const CPackFileEntry &rhs ) const { return lhs.m_Name < rhs.m_Name; }
	};

	// One find in progress: the search path being listed, its backend listing, and what the find has
	// already listed and answered, so a directory under several path IDs and a name in several
	// directories come once.
	struct FindData_t
	{
		FileFindRecord_t m_Found;
		int32_t m_nSearchPathIndex = 0;
		CUtlVector< char > wildCardString;
		FileFindBackendHandle_t m_hBackendFind = FILESYSTEM_INVALID_BACKEND_FIND;
		CUtlVector< int32_t * > m_VisitedSearchPaths;
		unsigned short m_FilterPathID = 0xFFFF;
		CUtlDict< int, int > m_VisitedFiles; // caseless
	};

	// The search rule of one path ID.
	class CPathIDInfo
	{
	public:
		bool m_bOnlyWhenNamed = false;
		unsigned short m_PathID = 0xFFFF;
		const char *m_pszPathID = "";
	};

	// One search-path entry: a directory ("dir/", '/' separators) or a pack file.
	class CSearchPath
	{
	public:
		CSearchPath() : m_PackFiles( 0, 32 ) {}
		~CSearchPath();
		CSearchPath( const CSearchPath & ) = delete;
		CSearchPath &operator=( const CSearchPath & ) = delete;

		const char *GetPathString() const { return m_pszPath; }
		const char *GetPathIDString() const { return m_pPathIDInfo ? m_pPathIDInfo->m_pszPathID : ""; }
		unsigned short GetPathIDSymbol() const { return m_pPathIDInfo ? m_pPathIDInfo->m_PathID : 0xFFFF; }

		bool m_bFromMapFile = false;
		bool m_bIsPackFile = false;
		int64_t m_nPackTime = 0;
		FileHandle_t m_hPackFile = nullptr;
		int32_t m_nPackEntries = 0;
		CUtlRBTree< CPackFileEntry, int, CPackFileLess > m_PackFiles;
		CBaseFileSystem *m_pOwner = nullptr;
		int32_t *m_pVisitStamp = nullptr; // shared by every entry of one directory
		bool m_bOwnsVisitStamp = false;
		CPathIDInfo *m_pPathIDInfo = nullptr;
		unsigned short m_Path = 0;
		const char *m_pszPath = "";
	};

	CBaseFileSystem();
	~CBaseFileSystem();
	CBaseFileSystem( const CBaseFileSystem & ) = delete;
	CBaseFileSystem &operator=( const CBaseFileSystem & ) = delete;

	// IAppSystem (Init and Shutdown sit with IFileSystem's operations)
	void *QueryInterface( const char *pInterfaceName ) override;

	// IBaseFileSystem
	int Read( void *pOutput, int size, FileHandle_t file ) override;
	int Write( const void *pInput, int size, FileHandle_t file ) override;
	FileHandle_t Open( const char *pFileName, const char *pOptions, const char *pathID = nullptr ) override;
	void Close( FileHandle_t file ) override;
	void Seek( FileHandle_t file, int pos, int seekType ) override;
	unsigned int Tell( FileHandle_t file ) override;
	unsigned int Size( FileHandle_t file ) override;
	int Size( const char *pFileName, const char *pPathID = nullptr ) override;
	void Flush( FileHandle_t file ) override;
	bool PrimeFileCache( const char *pFileName, const char *pPathID = nullptr ) override;
	bool FileExists( const char *pFileName, const char *pPathID = nullptr ) override;
	bool IsFileWritable( const char *pFileName, const char *pPathID = nullptr ) override;
	bool SetFileWritable( const char *pFileName, bool writable, const char *pPathID = nullptr ) override;
	int64_t GetFileTime( const char *pFileName, const char *pPathID = nullptr ) override;

	// IFileSystem
	void ClearSearchPaths() override;
	void AddSearchPath( const char *pPath, const char *pathID, SearchPathAdd_t addType = PATH_ADD_TO_TAIL ) override;
	bool DropSearchPath( const char *pPath, const char *pathID = nullptr ) override;
	void DeleteFile( const char *pRelativePath, const char *pathID = nullptr ) override;
	void RenameFile( const char *pOldPath, const char *pNewPath, const char *pathID = nullptr ) override;
	bool CreateDirectoryPath( const char *pPath, const char *pathID = nullptr ) override;
	bool IsDirectory( const char *pFileName, const char *pathID = nullptr ) override;
	void FormatFileTime( char *pOut, int maxChars, int64_t fileTime ) override;
	bool IsOk( FileHandle_t file ) override;
	bool EndOfFile( FileHandle_t file ) override;
	__attribute__( ( format( printf, 3, 4 ) ) ) int FPrintf( FileHandle_t file, const char *pFormat, ... ) override;
	ModuleHandle_t LoadModule( const char *pFileName, const char *pPathID = nullptr ) override;
	void UnloadModule( ModuleHandle_t hModule ) override;
	const char *FindFirst( const char *pWildCard, FileFindHandle_t *pHandle ) override;
	const char *FindNext( FileFindHandle_t handle ) override;
	bool FindEntryIsDirectory( FileFindHandle_t handle ) override;
	void FindClose( FileFindHandle_t handle ) override;
	const char *ResolveToFullPath( const char *pFileName, char *pFullPath, int fullPathBufferSize ) override;
	bool MakePathRelative( const char *pFullPath, char *pRelative, int maxLen ) override;
	bool GetWorkingDirectory( char *pOut, int maxLen ) override;
	void ReportOpenFiles() override;
	void ReportSearchPaths() override;
	void SetWarningCallback( FileSystemWarningFunc_t pfnWarning ) override;
	void SetWarningLevel( int level ) override;
	void AddLogFunc( FileSystemLoggingFunc_t logFunc ) override;
	void RemoveLogFunc( FileSystemLoggingFunc_t logFunc ) override;
	FileSystemStatistics_t *GetStatistics() override;
	bool ReservedQueryA() override = 0;
	bool ReservedQueryB( int *pnValue, bool *pbValue ) override = 0;
	void ReservedHookC( void *pArgument ) override = 0;
	void *ReservedQueryD() override = 0;
	bool ReservedQueryE() override = 0;
	void ReservedHookF( void * ) override {}
	FileNameHandle_t InternFileName( const char *pFileName ) override;
	bool GetFileNameFromHandle( const FileNameHandle_t &handle, char *pBuf, int bufLen ) override;
	bool IsHandleOk( FileHandle_t file ) override;
	void RemoveSearchPaths( const char *pathID ) override;
	void *ReservedQueryG() override = 0;
	void *ReservedQueryH() override = 0;
	const char *FindFirstInPathID( const char *pWildCard, const char *pPathID, FileFindHandle_t *pHandle ) override;
	void SetPathIDOnlyWhenNamed( const char *pPathID, bool bOnlyWhenNamed ) override;
	bool AddAppendedPack( const char *pFilePath, const char *pPathID ) override;
	bool DescribeFileType( const char *pFullPath, wchar_t *pOut, int cubOut ) override;
	void *ReservedQueryI() override { return nullptr; }
	int Init() override;
	void Shutdown() override;
	void Validate( CValidator &validator, const char *pchName ) override;

	// Backend primitives.
	virtual FILE *FS_fopen( const char *pszPath, const char *pszMode ) = 0;
	virtual int FS_fclose( FILE *pStream ) = 0;
	virtual int FS_fseek( FILE *pStream, int32_t nOffset, int nOrigin ) = 0;
	virtual int64_t FS_ftell( FILE *pStream ) = 0;
	virtual int FS_feof( FILE *pStream ) = 0;
	virtual size_t FS_fread( void *pBuffer, size_t cub, FILE *pStream ) = 0;
	virtual size_t FS_fwrite( const void *pData, size_t cub, FILE *pStream ) = 0;
	virtual int FS_vfprintf( FILE *pStream, const char *pszFormat, va_list args ) = 0;
	virtual int FS_ferror( FILE *pStream ) = 0;
	virtual int FS_fflush( FILE *pStream ) = 0;
	virtual char *FS_fgets( char *pBuffer, int cchBuffer, FILE *pStream ) = 0;
	virtual int FS_chmod( const char *pszPath, int nMode ) = 0;
	virtual FileFindBackendHandle_t FS_FindFirstFile( const char *pszPattern, FileFindRecord_t *pRecord ) = 0;
	virtual bool FS_FindNextFile( FileFindBackendHandle_t hFind, FileFindRecord_t *pRecord ) = 0;
	virtual bool FS_FindClose( FileFindBackendHandle_t hFind ) = 0;
	virtual bool FS_stat( const char *pszPath, FileStatRecord_t *pRecord ) = 0;

	// Shown on standard output (and to the callback) when the warning level is at least nLevel; text
	// beyond 4095 characters is cut.
	void Warning( int nLevel, const char *pszFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );
	// A level-3 trace of the access, then every log function with (name, access text).
	void TraceAccess( const char *pszAccess, const char *pszFileName );
	// The directory that writes of a path ID land in; "./" with no search path at all.
	const char *GetWritePath( const char *pszPathID );
	// Strips a "//PATHID/" prefix from *ppszName into pszBuffer (4096 bytes) and points *ppszPathID
	// at it; "//*/" means no path ID. A prefix together with a path ID warns and changes nothing.
	void ParsePathIDPrefix( const char **ppszName, const char **ppszPathID, char *pszBuffer );
	CPathIDInfo *CreatePathIDInfo( unsigned short pathID, int nOnlyWhenNamed );
	CPathIDInfo *FindOrAddPathIDInfo( unsigned short pathID, int nOnlyWhenNamed );
	CSearchPath *FindFirstPlainPath( const char *pszPathID );
	// Records one open in the batch file of "-fs_log"; nothing while it is off.
	void LogFileAccess( const char *pszFullPath );
	void ReportUnclosedFiles();

	// Packs (see basefilesystem_packs.cpp). AddZipPacks adds "zip0.zip", "zip1.zip" ... of a directory
	// ("dir/" form) at the tail or the head; AddMapPack the pack lump of a map file; both leave nothing
	// behind when a pack cannot be read.
	void AddZipPacks( const char *pszDirectory, SearchPathAdd_t addType );
	void AddMapPack( const char *pszPath, const char *pszPathID, SearchPathAdd_t addType );
	void RemoveMapSearchPaths();
	// Reads the directory of the pack that starts nBase bytes into the pack handle's stream and spans
	// nLength bytes: a "PK64" directory or a zip central directory.
	bool LoadPackDirectory( CSearchPath &pack, int64_t nBase, int64_t nLength );
	bool LoadPK64Directory( CSearchPath &pack, int64_t nBase );

	// Finds (see basefilesystem_find.cpp).
	bool FindNextEntry( FindData_t &find );
	bool MarkSearchPathVisited( FindData_t &find, CSearchPath &searchPath );
	// Ends every find still open; the backend must still be there to close their listings.
	void CloseAllFinds();

	// Test seams: the search-path list in order, and a handle onto a slice of a stream the caller keeps
	// (the stream is listed as a pack stream, so Close leaves it open; ClearSearchPaths forgets it).
	const CUtlVector< CSearchPath > &SearchPathsForTesting() const { return m_SearchPaths; }
	int FindCountForTesting() const { return m_FindData.Count(); }
	FileHandle_t CreatePackHandleForTesting( FILE *pStream, int32_t nStartOffset, int32_t nLength );
	bool IsAccessBatchFileOpenForTesting() const { return m_pAccessBatchFile != nullptr; }

protected:
	FILE *OpenStreamLogged( const char *pszPath, const char *pszMode );
	void CloseStreamLogged( FILE *pStream );
	void TraceRead( uint64_t cub, FILE *pStream );
	void TraceWrite( uint64_t cub, FILE *pStream );
	int FindOpenedFile( FILE *pStream ) const;

	// Which entries a search considers: with a path ID, those tagged with it (none when the table has
	// never seen it); without, those whose path ID is not only-when-named.
	struct SearchFilter_t
	{
		bool m_bPathIDGiven = false;
		bool m_bPathIDKnown = false;
		unsigned short m_PathID = 0xFFFF;
	};
	SearchFilter_t MakeSearchFilter( const char *pszPathID ) const;
	bool PassesPathIDRule( const CSearchPath &searchPath, const SearchFilter_t &filter ) const;
	bool VisitOnce( CSearchPath &searchPath ) const;
	// Whether fnTry( entry ) holds for some entry the filter lets through, tried in search order, an entry
	// shared by several paths once.
	template < typename Fn >
	bool AnySearchPath( const SearchFilter_t &filter, Fn &&fnTry );
	FileHandle_t OpenInSearchPath( CSearchPath &searchPath, const char *pszName, const char *pszMode, bool bAbsolute );
	FileHandle_t OpenForRead( const char *pszName, const char *pszMode, const char *pszPathID );
	FileHandle_t OpenForWrite( const char *pszName, const char *pszMode, const char *pszPathID );
	// The write path of the path ID followed by the name ('/' separators); an absolute name as given.
	void BuildWritePath( char *pszOut, int cchOut, const char *pszName, const char *pszPathID );
	FileHandle_t MakeDirectoryHandle( FILE *pStream, const char *pszFullPath );
	int FindPackEntry( CSearchPath &searchPath, const char *pszName );
	int64_t SizeInSearchPath( CSearchPath &searchPath, const char *pszName, bool bAbsolute );
	int64_t TimeInSearchPath( CSearchPath &searchPath, const char *pszName, bool bAbsolute );
	void BuildFullPath( char *pszOut, int cchOut, const CSearchPath &searchPath, const char *pszName, bool bAbsolute ) const;
	// Whether fnTry( full path ) holds in some on-disk entry for the name: with a path ID, the entries tagged
	// with it; without, every on-disk entry, only-when-named ones too. Used by the writability calls.
	template < typename Fn >
	bool AnyOnDiskFullPath( const char *pFileName, const char *pPathID, Fn &&fnTry );
	void DestroySearchPath( int iPath, bool bFastRemove );
	// A new pack entry at iAt (the tail when iAt is the count) with its own handle on pStream; the
	// caller fills in the path and the path ID.
	CSearchPath &InsertPackSearchPath( int iAt, FILE *pStream, int64_t nPackTime );
	// Reads the pack's directory; on failure destroys the entry (closing its stream once).
	bool FinishPackSearchPath( int iPath, int64_t nBase, int64_t nLength );
	// Handles opened inside a pack whose stream is about to close lose the stream, so they report
	// misuse instead of reading freed memory.
	void DetachHandlesFromStream( FILE *pStream, FileHandle_t hKeep );
	bool QualifiesForFind( FindData_t &find, CSearchPath &searchPath );
	FileFindBackendHandle_t ListSearchPathForFind( FindData_t &find, const CSearchPath &searchPath );
	void FreeFindData( FindData_t &find );
	void CallLogFuncs( const char *pszFileName, const char *pszAccess );
	void WriteAccessBatchLine( const char *pszFormat, ... ) __attribute__( ( format( printf, 2, 3 ) ) );

	CUtlVector< FileSystemLoggingFunc_t > m_LogFuncs;
	CUtlVector< FILE * > m_PackFileHandles;
	CUtlVector< FindData_t > m_FindData;
	CUtlVector< CSearchPath > m_SearchPaths;
	CUtlVector< CPathIDInfo * > m_PathIDInfos;
	FILE *m_pAccessBatchFile = nullptr;
	bool m_bTraceToStderr = false;
	FileSystemStatistics_t m_Statistics;
	CUtlVector< COpenedFile > m_OpenedFiles;
	CUtlVector< CFileHandle * > m_OpenedFileHandles;
	int32_t m_nVisitStamp = 0;
	int32_t m_nWarningLevel = 1;
	FileSystemWarningFunc_t m_pfnWarningCallback = nullptr;
	CUtlSymbolTable m_FileNames;
};
