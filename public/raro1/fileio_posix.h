// The lowest layer of file access: one open routine that turns access, creation and I/O flag words
// into open flags and takes advisory non-blocking flock locks, descriptor primitives that answer 0 or
// an errno value (never spew), a small handle layer over a caller's descriptor, and the errno ->
// EFileIOError mapping. Paths are made absolute and normalised first (CPathString). Any thread.
#pragma once

#include <cstdint>

#include "raro1/fileio_hooks.h"

// File I/O error codes; their printable names live with the enumeration-name tables.
enum EFileIOError : int32_t
{
	k_EFileIOErrorNone = 0,
	k_EFileIOErrorUnknown = 1,
	k_EFileIOErrorFileNotFound = 2,
	k_EFileIOErrorDiskFull = 3,
	k_EFileIOErrorTimeout = 4,
	k_EFileIOErrorAccessDenied = 5,
	k_EFileIOErrorInvalidHandle = 6,
	k_EFileIOErrorSeekFailed = 7,
	k_EFileIOErrorCanceled = 8,
	k_EFileIOErrorReadFailed = 9,
	k_EFileIOErrorWriteFailed = 10,
	k_EFileIOErrorEndOfFile = 11,
	k_EFileIOErrorDeviceNotFound = 12,
	k_EFileIOErrorDeviceCorrupt = 13,
	k_EFileIOErrorDeviceError = 14,
	k_EFileIOErrorFileLocked = 15,
	k_EFileIOErrorOutOfResources = 16,
};

EFileIOError FileIOErrorFromErrno();                 // the calling thread's errno
EFileIOError FileIOErrorFromErrnoValue( int nErrno );

// ---------------------------------------------------------------------------------------------
// PosixFileOpen flag words

// Access: read alone is read-only; write without read-write is write-only even with read; read-write
// wins over write.
constexpr uint32_t k_nFileAccessRead = 1;
constexpr uint32_t k_nFileAccessWrite = 2;
constexpr uint32_t k_nFileAccessReadWrite = 4;
constexpr uint32_t k_nFileAccessAppend = 8;

// Creation (any other value is refused with EINVAL).
constexpr uint32_t k_nFileOpenExisting = 0;
constexpr uint32_t k_nFileCreateIfMissing = 1;
constexpr uint32_t k_nFileCreateNew = 2;    // fails with EEXIST when an entry is there
constexpr uint32_t k_nFileCreateAlways = 3; // create or truncate

// I/O hints.
constexpr uint32_t k_nFileIONoReuse = 0x2;      // posix_fadvise NOREUSE after the open
constexpr uint32_t k_nFileIONoAccessTime = 0x4; // O_NOATIME, retried without it on EPERM
constexpr uint32_t k_nFileIOSequential = 0x8;   // posix_fadvise SEQUENTIAL after the open
constexpr uint32_t k_nFileIODeleteOnOpen = 0x20; // unlink the path once it is open

// Opens pszPath; returns 0 or an errno value, *pFd the descriptor or -1 on every failure. New files get
// mode 0666 (umask applies); the descriptor is close-on-exec. Locks are non-blocking flock locks:
// bShared takes LOCK_SH when the access reads (a non-reading open says so on standard error and takes
// none), otherwise LOCK_EX when it writes; a conflicting lock fails at once (EWOULDBLOCK) and the
// descriptor is closed. A non-empty *ppBeneathDir (ppBeneathDir and the text may be null) confines the
// open to that directory: the path must lie under it and is opened with OpenBeneathDirectory
// (raro1/openbeneath.h), so neither ".." nor any symbolic link below the directory is followed; a path
// outside it gives EXDEV, a link on the way ELOOP.
int PosixFileOpen( const char *pszPath, uint32_t access, bool bShared, uint32_t creation, uint32_t ioFlags, int *pFd,
				   const char **ppBeneathDir );

// ---------------------------------------------------------------------------------------------
// Descriptor primitives: 0 or an errno value. Transfers are split into system calls of at most
// k_cubFileIOMaxChunk bytes; EINTR is retried.

constexpr uint64_t k_cubFileIOMaxChunk = 0x40000000; // 1 GiB

int PosixFileClose( int fd ); // finalize hook, then close
// Reads until len bytes or end of file. With pRead any count succeeds; without it a short read is EIO.
int PosixFileRead( int fd, void *pBuf, int32_t len, int32_t *pRead );
int PosixFileRead64( int fd, void *pBuf, uint64_t len, uint64_t *pRead );
// Writes all bytes; EAGAIN after progress ends the call as success with the count so far.
int PosixFileWrite( int fd, const void *pData, int32_t len, int32_t *pWritten );
// Every byte or false: a short write (a full pipe on a non-blocking descriptor) counts as failure.
inline bool BPosixFileWriteAll( int fd, const void *pData, int32_t len )
{
	int32_t written = 0;
	return PosixFileWrite( fd, pData, len, &written ) == 0 && written == len;
}
int PosixFileWrite64( int fd, const void *pData, uint64_t len, uint64_t *pWritten );
// Positional transfers for the completion-port manager: EINVAL without an enqueue hook; on success the
// completion record is filled (done, 0, bytes) and handed to the hook before *pRead/*pWritten is set.
int PosixFileReadAt( int fd, int64_t offset, void *pBuf, int32_t len, int32_t *pRead, FioAsyncCompletion_t *pCompletion );
int PosixFileWriteAt( int fd, int64_t offset, const void *pData, int32_t len, int32_t *pWritten,
					  FioAsyncCompletion_t *pCompletion );
// EINVAL while the record is not done; otherwise *pBytes = bytes and the record's error.
int PosixFileGetAsyncResult( const FioAsyncCompletion_t *pCompletion, int32_t *pBytes );
int PosixFileSeek( int fd, int64_t offset, int whence, uint64_t *pPos ); // whence 0-2; pPos optional
int PosixFileGetSize( int fd, uint64_t *pSize );
int PosixFileSetEndOfFile( int fd ); // truncate at the current offset
int PosixFileSetSize( int fd, uint64_t size, bool bPreallocate );
int PosixFileDataSync( int fd );
int PosixFileGetIdentity( int fd, uint64_t *pDevice, uint64_t *pInode );
// Private mapping; *pMapHandle = 0 on success.
int PosixFileMap( int fd, int64_t offset, void *pAddressHint, uint64_t len, uint32_t protection, uint32_t reserved,
				  int32_t *pMapHandle, void **ppMapping );
int PosixFileUnmap( int32_t reserved, void *pAddress, uint64_t len );
int PosixFileFlushMapping( void *pAddress, uint64_t len ); // msync MS_SYNC

// ---------------------------------------------------------------------------------------------
// Handle layer over a descriptor the caller holds (-1 when closed); answers bools.

bool PosixHandleOpenReadWrite( int *pFd, const char *pszPath ); // read-write, shared lock, create when missing
bool PosixHandleOpenTruncate( int *pFd, const char *pszPath );  // read-write, shared lock, create or truncate
// True when len bytes were read, or always when pRead is given.
bool PosixHandleRead( int *pFd, void *pBuf, uint32_t len, uint32_t *pRead );
bool PosixHandleWrite( int *pFd, const void *pData, uint32_t len );
bool PosixHandleSeek( int *pFd, int64_t offset, int whence, uint64_t *pPos );
bool PosixHandleClose( int *pFd ); // finalize hook, close, -1 stored
int PosixHandleDataSync( int *pFd ); // -1 when no file is open, else 0 or an errno value

// ---------------------------------------------------------------------------------------------
// Updater platform hooks: no file is ever reported busy on this platform.
bool BPlatformPathBusy( void *pContext, const char *pszPath );     // false
bool PlatformNoteStalePath( void *pContext, const char *pszPath ); // does nothing, false
