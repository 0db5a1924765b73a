// Path-level file operations: questions about a path and changes to the file tree (create, delete,
// rename, copy, touch, size). Every path is made absolute against the current working directory and
// normalised first (CPathString) unless noted. Answers are bools (or -1 / 0 / 512 where noted) and
// nothing spews except the standard-error lines of the save routines. Any thread; no shared state.
#pragma once

#include <cstdint>

class CUtlString;

// Filled by GetPathInfo; zeroed before the query.
struct PathInfo_t
{
	uint32_t m_unFlags = 0; // k_unPathInfoReadOnly, k_unPathInfoDirectory
	int64_t m_nChangeTime = 0;
	int64_t m_nAccessTime = 0;
	int64_t m_nModificationTime = 0;
	int64_t m_cubSize = 0;
};
constexpr uint32_t k_unPathInfoReadOnly = 0x1;   // none of the write bits 0222
constexpr uint32_t k_unPathInfoDirectory = 0x10;

// Queries
bool BFileExists( const char *pszPath );        // lstat: a dangling symbolic link exists
bool BIsValidDirectory( const char *pszPath );  // stat finds a directory
bool BIsFileReadOnly( const char *pszPath );
bool BIsFileExecutable( const char *pszPath );  // not a directory, some execute bit set
int64_t GetFileSize( const char *pszPath );     // regular files only, else -1
int64_t GetFileModificationTime( const char *pszPath ); // seconds, 0 when stat fails
int64_t GetFileChangeTime( const char *pszPath );       // seconds, 0 when stat fails
uint32_t GetFileSystemBlockSize( const char *pszPath ); // path used as given; 512 when stat fails
bool BIsSameFile( const char *pszPathA, const char *pszPathB );
int GetPathInfo( const char *pszPath, PathInfo_t *pInfo ); // 0 or the errno of stat

// Changes
bool BSetFileWritable( const char *pszPath ); // adds the owner-write bit when missing
bool BSetFileReadOnly( const char *pszPath ); // removes the owner-write bit when present
bool BSetFileTime( const char *pszPath, int64_t t ); // access and modification time
// Sets both times to now when the entry exists, else creates it (and its directories) empty.
bool BTouchFile( const char *pszPath );
// Creates and removes a random probe file in the directory; false when it is no directory.
bool BIsDirectoryWritable( const char *pszDir );
// mkdir 0777 (umask applies); true only when a directory is at the path afterwards.
bool BCreateDirectory( const char *pszPath );
// The same with the mode a new directory gets (umask applies); an existing one keeps its mode.
bool BCreateDirectoryWithMode( const char *pszPath, uint32_t nMode );
// Creates every missing level; true only when a directory is at the path afterwards.
bool CreateDirRecursive( const char *pszPath );
// The same with the mode every new level gets.
bool CreateDirRecursiveWithMode( const char *pszPath, uint32_t nMode );
bool BCreateDirectoryForFile( const char *pszPath ); // the directories above the last component
bool UnlinkFile( const char *pszPath );
// True when the path is gone afterwards (a missing path included); retries once after making the
// entry writable.
bool BDeleteFile( const char *pszPath );
bool BRemoveDirectory( const char *pszPath );
bool BRenameFile( const char *pszFrom, const char *pszTo );
bool BCreateHardLink( const char *pszFrom, const char *pszTo );
// Copies data, permission bits and modification time. A copy that cannot be completed (including a
// source that shrinks while it is copied) answers false and leaves no new file. Without bFailIfExists
// a regular file at the destination is replaced (CFileReplacement) by a copy that keeps its owner and
// permission bits, as an overwrite in place did (where this process may not give it that owner, a
// set-id bit stays only with the owner or group it belongs to: see ReplacementOwner_t::Of), so a
// failed copy leaves it as it was. Only where the
// directory refuses the temporary for permission or a read-only mount (EACCES, EPERM, EROFS) is the
// file overwritten in place instead, and a write in place that fails leaves what it wrote; any other
// reason (a full file system, no descriptor left) answers false with the file untouched. A copy of a
// file onto itself, by whatever name or link, answers true and changes nothing. A link at the
// destination is written through, to its target even when that does not exist yet; a FIFO or device
// node there is written into. pProgress, when given, is increased atomically by every transferred piece.
bool BCopyFile( const char *pszSrc, const char *pszDst, bool bFailIfExists, int64_t *pProgress );
bool BCopyFile( const char *pszSrc, const char *pszDst, bool bFailIfExists );
// The path itself when free, else the first free "name (n).ext" for n = 1..499.
bool BMakeUniqueFileName( CUtlString &out, const char *pszPath );
// Opens (creating directories when needed) and sets the size, preallocating when it grows.
bool BSetFileSize( const char *pszPath, uint64_t size );

// Adds cub to the source size BCopyFile expects, so the copy meets end of file early.
void SetCopyFileExtraSourceBytesForTesting( int64_t cub );
