// Descriptor primitives, the errno mapping and the updater's platform stubs.

#include "raro1/fileio_posix.h"

#include <algorithm>
#include <cerrno>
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

int PosixFileRead( int fd, void *pBuf, int32_t len, int32_t *pRead )
{
	char *pch = static_cast< char * >( pBuf );
	int32_t done = 0;
	while ( done < len )
	{
		size_t cub = std::min< uint64_t >( uint64_t( len - done ), k_cubFileIOMaxChunk );
		ssize_t n = read( fd, pch + done, cub );
		if ( n < 0 )
		{
			if ( errno == EINTR )
				continue;
			if ( ( errno == EAGAIN || errno == EWOULDBLOCK ) && done > 0 )
				break;
			int nErr = errno;
			if ( pRead )
				*pRead = done;
			return nErr;
		}
		if ( n == 0 )
			break;
		done += int32_t( n );
	}
	if ( pRead )
	{
		*pRead = done;
		return 0;
	}
	if ( done < len )
	{
		errno = EIO;
		return EIO;
	}
	return 0;
}

int PosixFileRead64( int fd, void *pBuf, uint64_t len, uint64_t *pRead )
{
	char *pch = static_cast< char * >( pBuf );
	uint64_t done = 0;
	while ( done < len )
	{
		int32_t piece = int32_t( std::min( len - done, k_cubFileIOMaxChunk ) );
		int32_t got = 0;
		if ( int nErr = PosixFileRead( fd, pch + done, piece, &got ) )
		{
			if ( pRead )
				*pRead = done;
			return nErr;
		}
		done += uint64_t( got );
		if ( got < piece )
			break; // end of file, or a non-blocking descriptor ran dry
	}
	if ( pRead )
	{
		*pRead = done;
		return 0;
	}
	if ( done < len )
	{
		errno = EIO;
		return EIO;
	}
	return 0;
}

int PosixFileWrite( int fd, const void *pData, int32_t len, int32_t *pWritten )
{
	const char *pch = static_cast< const char * >( pData );
	int32_t done = 0;
	while ( done < len )
	{
		size_t cub = std::min< uint64_t >( uint64_t( len - done ), k_cubFileIOMaxChunk );
		ssize_t ret = write( fd, pch + done, cub );
		if ( ret < 0 )
		{
			if ( errno == EINTR )
				continue;
			if ( ( errno == EAGAIN || errno == EWOULDBLOCK ) && done > 0 )
				break;
			int nErr = errno;
			if ( pWritten )
				*pWritten = done;
			return nErr;
		}
		if ( ret == 0 )
		{
			Assert( ret != 0 );
			if ( pWritten )
				*pWritten = done;
			return EIO;
		}
		done += int32_t( ret );
	}
	if ( pWritten )
		*pWritten = done;
	return 0;
}

int PosixFileWrite64( int fd, const void *pData, uint64_t len, uint64_t *pWritten )
{
	const char *pch = static_cast< const char * >( pData );
	uint64_t done = 0;
	while ( done < len )
	{
		int32_t piece = int32_t( std::min( len - done, k_cubFileIOMaxChunk ) );
		int32_t wrote = 0;
		if ( int nErr = PosixFileWrite( fd, pch + done, piece, &wrote ) )
		{
			if ( pWritten )
				*pWritten = 0;
			return nErr;
		}
		done += uint64_t( wrote );
		if ( wrote < piece )
			break; // EAGAIN after progress
	}
	if ( pWritten )
		*pWritten = done;
	return 0;
}

int PosixFileReadAt( int fd, int64_t offset, void *pBuf, int32_t len, int32_t *pRead, FioAsyncCompletion_t *pCompletion )
{
	FioAsyncEnqueueFunc_t pfnEnqueue = g_pFioAsyncEnqueue.load( std::memory_order_acquire );
	if ( !pfnEnqueue || !pCompletion )
		return EINVAL;
	char *pch = static_cast< char * >( pBuf );
	int32_t done = 0;
	while ( done < len )
	{
		ssize_t n = pread( fd, pch + done, size_t( len - done ), offset + done );
		if ( n < 0 )
		{
			if ( errno == EINTR )
				continue;
			return errno;
		}
		if ( n == 0 )
			break;
		done += int32_t( n );
	}
	pCompletion->m_bDone = true;
	pCompletion->m_nError = 0;
	pCompletion->m_cubTransferred = done;
	pfnEnqueue( fd, pCompletion );
	if ( pRead )
		*pRead = done;
	return 0;
}

int PosixFileWriteAt( int fd, int64_t offset, const void *pData, int32_t len, int32_t *pWritten,
					  FioAsyncCompletion_t *pCompletion )
{
	FioAsyncEnqueueFunc_t pfnEnqueue = g_pFioAsyncEnqueue.load( std::memory_order_acquire );
	if ( !pfnEnqueue || !pCompletion )
		return EINVAL;
	const char *pch = static_cast< const char * >( pData );
	int32_t done = 0;
	while ( done < len )
	{
		ssize_t ret = pwrite( fd, pch + done, size_t( len - done ), offset + done );
		if ( ret < 0 )
		{
			if ( errno == EINTR )
				continue;
			return errno;
		}
		if ( ret == 0 )
		{
			Assert( ret != 0 );
			return EIO;
		}
		done += int32_t( ret );
	}
	pCompletion->m_bDone = true;
	pCompletion->m_nError = 0;
	pCompletion->m_cubTransferred = done;
	pfnEnqueue( fd, pCompletion );
	if ( pWritten )
		*pWritten = done;
	return 0;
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
