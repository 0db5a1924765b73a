// Descriptor primitives, the errno mapping and the updater's platform stubs.

#include "raro1/fileio_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"

EFileIOError FileIOErrorFromErrno()
{
	return FileIOErrorFromErrnoValue( errno );
}

EFileIOError FileIOErrorFromErrnoValue( int nErrno )
{
	switch ( nErrno )
	{
	case 0: return k_EFileIOErrorNone;
	case ENOENT: return k_EFileIOErrorFileNotFound;
	case EACCES: return k_EFileIOErrorAccessDenied;
	case ENOSPC: return k_EFileIOErrorDiskFull;
	case EBADFD: return k_EFileIOErrorInvalidHandle;
	default: return k_EFileIOErrorUnknown;
	}
}

int PosixFileClose( int fd )
{
	return FileIOInternal::CloseDescriptor( fd );
}

namespace
{
// The loop of every read and write: moves up to len bytes by step( offset, count ), a read or write
// system call of at most cubMaxCall bytes at that offset of the caller's buffer, retrying EINTR. It
// ends at len; at a zero return (the end of the file for a read; for a write, which must never move
// nothing, EIO); at a would-block after progress when bStopWhenDry; or at an error, answered as its
// errno. *pDone gets the bytes moved in every case.
template < class Step >
int TransferLoop( int32_t len, bool bWrite, bool bStopWhenDry, uint64_t cubMaxCall, int32_t *pDone, Step step )
{
	int32_t done = 0;
	int nErr = 0;
	while ( done < len )
	{
		ssize_t ret = step( done, size_t( std::min< uint64_t >( uint64_t( len - done ), cubMaxCall ) ) );
		if ( ret < 0 )
		{
			if ( errno == EINTR )
				continue;
			if ( bStopWhenDry && ( errno == EAGAIN || errno == EWOULDBLOCK ) && done > 0 )
				break;
			nErr = errno;
			break;
		}
		if ( ret == 0 )
		{
			if ( !bWrite )
				break;
			Assert( ret != 0 );
			nErr = EIO;
			break;
		}
		done += int32_t( ret );
	}
	*pDone = done;
	return nErr;
}

// Splits a 64-bit transfer into 32-bit ones, piece( offset, count, pMoved ), and stops after a short
// piece (the end of the file, or a non-blocking descriptor ran dry). *pDone gets the bytes moved.
template < class Piece >
int TransferPieces( uint64_t len, uint64_t *pDone, Piece piece )
{
	uint64_t done = 0;
	int nErr = 0;
	while ( done < len )
	{
		const int32_t cubPiece = int32_t( std::min( len - done, k_cubFileIOMaxChunk ) );
		int32_t moved = 0;
		if ( ( nErr = piece( done, cubPiece, &moved ) ) != 0 )
			break;
		done += uint64_t( moved );
		if ( moved < cubPiece )
			break;
	}
	*pDone = done;
	return nErr;
}

// A read's answer: the count goes out on failure too; a caller that asks for no count wants every byte.
template < class N >
int EndRead( int nErr, N done, N len, N *pRead )
{
	if ( pRead )
		*pRead = done;
	if ( nErr != 0 || pRead )
		return nErr;
	if ( done < len )
	{
		errno = EIO;
		return EIO;
	}
	return 0;
}

// A positional transfer for the completion-port manager: the whole length at once (a would-block is
// an error), then the completion record filled and handed to the enqueue hook.
template < class Step >
int TransferAt( int fd, int32_t len, bool bWrite, int32_t *pDone, FioAsyncCompletion_t *pCompletion, Step step )
{
	FioAsyncEnqueueFunc_t pfnEnqueue = g_pFioAsyncEnqueue.load( std::memory_order_acquire );
	if ( !pfnEnqueue || !pCompletion )
		return EINVAL;
	int32_t done = 0;
	if ( int nErr = TransferLoop( len, bWrite, false, UINT64_MAX, &done, step ) )
		return nErr;
	pCompletion->m_bDone = true;
	pCompletion->m_nError = 0;
	pCompletion->m_cubTransferred = done;
	pfnEnqueue( fd, pCompletion );
	if ( pDone )
		*pDone = done;
	return 0;
}
} // namespace

int PosixFileRead( int fd, void *pBuf, int32_t len, int32_t *pRead )
{
	char *pch = static_cast< char * >( pBuf );
	int32_t done = 0;
	const int nErr = TransferLoop( len, false, true, k_cubFileIOMaxChunk, &done,
								   [ & ]( int32_t off, size_t cub ) { return read( fd, pch + off, cub ); } );
	return EndRead( nErr, done, len, pRead );
}

int PosixFileRead64( int fd, void *pBuf, uint64_t len, uint64_t *pRead )
{
	char *pch = static_cast< char * >( pBuf );
	uint64_t done = 0;
	const int nErr = TransferPieces( len, &done, [ & ]( uint64_t off, int32_t cub, int32_t *pGot ) {
		return PosixFileRead( fd, pch + off, cub, pGot );
	} );
	return EndRead( nErr, done, len, pRead );
}

int PosixFileWrite( int fd, const void *pData, int32_t len, int32_t *pWritten )
{
	const char *pch = static_cast< const char * >( pData );
	int32_t done = 0;
	const int nErr = TransferLoop( len, true, true, k_cubFileIOMaxChunk, &done,
								   [ & ]( int32_t off, size_t cub ) { return write( fd, pch + off, cub ); } );
	if ( pWritten )
		*pWritten = done;
	return nErr;
}

int PosixFileWrite64( int fd, const void *pData, uint64_t len, uint64_t *pWritten )
{
	const char *pch = static_cast< const char * >( pData );
	uint64_t done = 0;
	const int nErr = TransferPieces( len, &done, [ & ]( uint64_t off, int32_t cub, int32_t *pWrote ) {
		return PosixFileWrite( fd, pch + off, cub, pWrote );
	} );
	// A failed write reports nothing written: the caller cannot tell which bytes reached the file.
	if ( pWritten )
		*pWritten = nErr != 0 ? 0 : done;
	return nErr;
}

int PosixFileReadAt( int fd, int64_t offset, void *pBuf, int32_t len, int32_t *pRead, FioAsyncCompletion_t *pCompletion )
{
	char *pch = static_cast< char * >( pBuf );
	return TransferAt( fd, len, false, pRead, pCompletion,
					   [ & ]( int32_t off, size_t cub ) { return pread( fd, pch + off, cub, offset + off ); } );
}

int PosixFileWriteAt( int fd, int64_t offset, const void *pData, int32_t len, int32_t *pWritten,
					  FioAsyncCompletion_t *pCompletion )
{
	const char *pch = static_cast< const char * >( pData );
	return TransferAt( fd, len, true, pWritten, pCompletion,
					   [ & ]( int32_t off, size_t cub ) { return pwrite( fd, pch + off, cub, offset + off ); } );
}

int PosixFileGetAsyncResult( const FioAsyncCompletion_t *pCompletion, int32_t *pBytes )
{
	if ( !pCompletion || !pCompletion->m_bDone )
		return EINVAL;
	if ( pBytes )
		*pBytes = pCompletion->m_cubTransferred;
	return pCompletion->m_nError;
}

int PosixFileSeek( int fd, int64_t offset, int whence, uint64_t *pPos )
{
	if ( whence < 0 || whence > 2 )
		return EINVAL;
	off_t pos = lseek( fd, off_t( offset ), whence );
	if ( pos < 0 )
		return errno;
	if ( pPos )
		*pPos = uint64_t( pos );
	return 0;
}

int PosixFileGetSize( int fd, uint64_t *pSize )
{
	struct stat st;
	if ( fstat( fd, &st ) != 0 )
		return errno;
	if ( pSize )
		*pSize = uint64_t( st.st_size );
	return 0;
}

int PosixFileSetEndOfFile( int fd )
{
	off_t pos = lseek( fd, 0, SEEK_CUR );
	if ( pos < 0 )
		return errno;
	return ftruncate( fd, pos ) == 0 ? 0 : errno;
}

int PosixFileSetSize( int fd, uint64_t size, bool bPreallocate )
{
	if ( size > 0 && bPreallocate && fallocate( fd, 0, 0, off_t( size ) ) != 0 )
		return errno;
	return ftruncate( fd, off_t( size ) ) == 0 ? 0 : errno;
}

int PosixFileDataSync( int fd )
{
	int nRet;
	do
		nRet = fdatasync( fd );
	while ( nRet != 0 && errno == EINTR );
	return nRet == 0 ? 0 : errno;
}

int PosixFileGetIdentity( int fd, uint64_t *pDevice, uint64_t *pInode )
{
	struct stat st;
	if ( fstat( fd, &st ) != 0 )
		return errno;
	if ( pDevice )
		*pDevice = uint64_t( st.st_dev );
	if ( pInode )
		*pInode = uint64_t( st.st_ino );
	return 0;
}

int PosixFileMap( int fd, int64_t offset, void *pAddressHint, uint64_t len, uint32_t protection, uint32_t /*reserved*/,
				  int32_t *pMapHandle, void **ppMapping )
{
	void *pMapping = mmap( pAddressHint, size_t( len ), Plat_MemoryProtectionToPosix( int( protection ) ), MAP_PRIVATE, fd,
						   off_t( offset ) );
	if ( pMapping == MAP_FAILED )
		return errno;
	if ( pMapHandle )
		*pMapHandle = 0;
	if ( ppMapping )
		*ppMapping = pMapping;
	return 0;
}

int PosixFileUnmap( int32_t /*reserved*/, void *pAddress, uint64_t len )
{
	return munmap( pAddress, size_t( len ) ) == 0 ? 0 : errno;
}

int PosixFileFlushMapping( void *pAddress, uint64_t len )
{
	return msync( pAddress, size_t( len ), MS_SYNC ) == 0 ? 0 : errno;
}

bool BPlatformPathBusy( void * /*pContext*/, const char * /*pszPath*/ )
{
	return false;
}

bool PlatformNoteStalePath( void * /*pContext*/, const char * /*pszPath*/ )
{
	return false;
}
