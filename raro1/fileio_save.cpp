// Whole-buffer saves: in place, and durable replacement through an exclusive temporary.

#include "raro1/fileio_save.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "raro1/fileio_path.h"
#include "raro1/filereplace.h"
#include "raro1/pathstring.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

using FileIOInternal::CloseDescriptor;

namespace
{
// NAME_MAX is 255 on every file system this runs on; the suffix takes at most 15 bytes.
constexpr size_t k_cchMaxTemporaryComponent = 200;
constexpr char k_szTemporarySuffix[] = ".tmp";

std::atomic< uint32_t ( * )() > s_pfnTemporaryNameRandomForTesting{ nullptr };

// 0 with *pun filled, or the errno of the failed draw.
int TemporaryNameRandom( uint32_t *pun )
{
	if ( uint32_t ( *pfn )() = s_pfnTemporaryNameRandomForTesting.load() )
	{
		*pun = pfn();
		return 0;
	}
	return FileIOInternal::DrawRandomForName( pun );
}

// Writes buf to the open fd; false after printing why, errno set.
bool BWriteBuffer( int fd, const CUtlBuffer &buf, const char *pszPath )
{
	const unsigned char *pData = buf.Base();
	size_t cubLeft = buf.TellPut() > 0 ? size_t( buf.TellPut() ) : 0;
	while ( cubLeft > 0 )
	{
		ssize_t n = write( fd, pData, cubLeft );
		if ( n < 0 && errno == EINTR )
			continue;
		if ( n <= 0 )
		{
			int nErr = n < 0 ? errno : EIO;
			fprintf( stderr, "write %s failed, errno = %d\n", pszPath, nErr );
			errno = nErr;
			return false;
		}
		pData += n;
		cubLeft -= size_t( n );
	}
	return true;
}

// Takes the exclusive lock without waiting; false after printing why, errno set.
bool BLockExclusive( int fd, const char *pszPath )
{
	if ( flock( fd, LOCK_EX | LOCK_NB ) == 0 )
		return true;
	const int nErr = errno;
	fprintf( stderr, "flock LOCK_EX %s failed, errno = %d\n", pszPath, nErr );
	errno = nErr;
	return false;
}

// Writes buf to the open fd as the save flags ask; false after printing why. Closes fd in every case.
bool WriteAndClose( int fd, const CUtlBuffer &buf, const char *pszPath, uint32_t flags )
{
	if ( !BWriteBuffer( fd, buf, pszPath ) )
	{
		FileIOInternal::CloseKeepingErrno( fd );
		return false;
	}
	if ( ( flags & k_EFileIOFlushImmediately ) && fdatasync( fd ) != 0 )
	{
		int nErr = errno;
		fprintf( stderr, "fsync %s failed, errno = %d\n", pszPath, nErr );
		CloseDescriptor( fd );
		errno = nErr;
		return false;
	}
	CloseDescriptor( fd ); // also drops the lock
	return true;
}

// Opens (creating the directories above it), locks when asked, truncates, writes. 0 or an errno value.
int SaveToPath( const CUtlBuffer &buf, const char *pszAbsolute, uint32_t flags, mode_t nMode )
{
	BCreateDirectoryForFile( pszAbsolute );

	// Truncation waits until the lock is held, so a refused lock never empties another writer's file.
	int nFlags = O_WRONLY | O_CREAT | O_CLOEXEC;
	if ( !( flags & k_EFileIOLockExclusive ) )
		nFlags |= O_TRUNC;
	int fd = open( pszAbsolute, nFlags, nMode );
	if ( fd < 0 )
		return errno;

	if ( flags & k_EFileIOLockExclusive )
	{
		if ( !BLockExclusive( fd, pszAbsolute ) || ftruncate( fd, 0 ) != 0 )
		{
			int nErr = errno;
			CloseDescriptor( fd );
			return nErr;
		}
	}
	if ( !WriteAndClose( fd, buf, pszAbsolute, flags ) )
		return errno ? errno : EIO;
	return 0;
}
} // namespace

int FileIOInternal::FormatTemporaryBeside( const char *pszPath, char *pszOut, size_t cchOut )
{
	uint32_t unRandom;
	if ( const int nErr = TemporaryNameRandom( &unRandom ) )
	{
		if ( cchOut > 0 )
			pszOut[ 0 ] = '\0';
		return nErr;
	}
	const char *pszSlash = strrchr( pszPath, '/' );
	const size_t cchDir = pszSlash ? size_t( pszSlash - pszPath ) + 1 : 0;
	const size_t cchComponent = std::min( strlen( pszPath + cchDir ), k_cchMaxTemporaryComponent );
	Q_snprintf( pszOut, cchOut, "%.*s%.*s.%u%s", int( cchDir ), pszPath, int( cchComponent ), pszPath + cchDir, unRandom,
		k_szTemporarySuffix );
	return 0;
}

bool BIsTemporaryBesideName( const char *pszName )
{
	// Read from the end: the suffix, the number as %u writes it (no sign, no leading zero, at most
	// UINT32_MAX), the dot, and a component that the cut above could have left.
	const size_t cchName = pszName ? strlen( pszName ) : 0;
	const size_t cchSuffix = sizeof( k_szTemporarySuffix ) - 1;
	if ( cchName <= cchSuffix || strchr( pszName, '/' ) || strcmp( pszName + cchName - cchSuffix, k_szTemporarySuffix ) != 0 )
		return false;
	const char *pszDigitsEnd = pszName + cchName - cchSuffix;
	const char *pszDigits = pszDigitsEnd;
	while ( pszDigits > pszName && pszDigits[ -1 ] >= '0' && pszDigits[ -1 ] <= '9' )
		--pszDigits;
	const size_t cchDigits = size_t( pszDigitsEnd - pszDigits );
	const size_t cchComponent = pszDigits > pszName ? size_t( pszDigits - pszName ) - 1 : 0;
	if ( cchDigits == 0 || cchDigits > 10 || cchComponent == 0 || cchComponent > k_cchMaxTemporaryComponent || pszDigits[ -1 ] != '.' )
		return false;
	if ( cchDigits > 1 && pszDigits[ 0 ] == '0' )
		return false;
	return cchDigits < 10 || strncmp( pszDigits, "4294967295", 10 ) <= 0;
}

void SetTemporaryNameRandomForTesting( uint32_t ( *pfnRandom )() )
{
	s_pfnTemporaryNameRandomForTesting.store( pfnRandom );
}

bool BSaveBufferToFile( const CUtlBuffer &buf, const char *pszPath, uint32_t flags, uint32_t nNewFileMode )
{
	CPathString path( pszPath, nullptr );
	return SaveToPath( buf, path.GetAbsolutePath(), flags, ( mode_t )nNewFileMode ) == 0;
}

int SyncParentDirectory( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	const char *pszAbsolute = path.GetAbsolutePath();
	return FileIOInternal::SyncDirectoryOf( AT_FDCWD, pszAbsolute[ 0 ] ? pszAbsolute : "/" );
}

int SyncParentDirectoryAt( int dirFd, const char *pszName )
{
	return FileIOInternal::SyncDirectoryOf( dirFd, pszName );
}

namespace
{

// BSaveBufferToFileWithTemporary, the new file given the owner and bits of owner.
bool BSaveWithTemporary( const CUtlBuffer &buf, const char *pszPath, uint32_t flags, const ReplacementOwner_t &owner )
{
	if ( !pszPath || !pszPath[ 0 ] || buf.Size() == 0 )
	{
		errno = EINVAL;
		return false;
	}
	if ( !( flags & k_EFileIOFlushImmediately ) )
	{
		AssertMsg( false, "BSaveBufferToFileWithTemporary() without k_EFileIOFlushImmediately will result in data loss" );
		errno = EINVAL;
		return false;
	}

	CPathString path( pszPath, nullptr );
	const char *pszAbsolute = path.GetAbsolutePath();
	if ( !pszAbsolute[ 0 ] )
	{
		errno = ENAMETOOLONG;
		return false;
	}

	// The temporary is created exclusively and never through a symbolic link, so an entry planted
	// under its name is neither followed nor overwritten; a taken name just draws another.
	BCreateDirectoryForFile( pszAbsolute );
	CFileReplacement replacement;
	const int nErr = replacement.Create( AT_FDCWD, pszAbsolute, owner );
	if ( nErr == EEXIST )
		AssertMsg( false, "BSaveBufferToFileWithTemporary() failed to find unused file temp name" );
	if ( nErr != 0 )
	{
		errno = nErr;
		return false;
	}
	const CUtlString strTemp( replacement.TemporaryName() );
	// Both leave their errno; removing the temporary keeps it.
	if ( ( ( flags & k_EFileIOLockExclusive ) && !BLockExclusive( replacement.Fd(), strTemp.Get() ) ) ||
		 !BWriteBuffer( replacement.Fd(), buf, strTemp.Get() ) )
		return false;
	if ( const int nErrFinish = replacement.Finish() )
	{
		fprintf( stderr, "fsync %s failed, errno = %d\n", strTemp.Get(), nErrFinish );
		errno = nErrFinish;
		return false;
	}
	// The rename itself must reach the disk too, or a crash can bring back the old file.
	if ( const int nErrCommit = replacement.Commit( true ) )
	{
		errno = nErrCommit;
		return false;
	}
	return true;
}

} // namespace

bool BSaveBufferToFileWithTemporary( const CUtlBuffer &buf, const char *pszPath, uint32_t flags )
{
	return BSaveWithTemporary( buf, pszPath, flags, ReplacementOwner_t::NewFile( FileIOInternal::k_nNewFileMode ) );
}

bool BSaveBufferToFileWithTemporaryExactMode( const CUtlBuffer &buf, const char *pszPath, uint32_t flags, uint32_t nMode )
{
	return BSaveWithTemporary( buf, pszPath, flags, ReplacementOwner_t::ExactMode( mode_t( nMode ) ) );
}

bool BSaveBuffersToFile( const CUtlVector< CUtlBuffer * > &bufs, const char *pszPath, uint32_t flags )
{
	CPathString path( pszPath, nullptr );
	BCreateDirectoryForFile( path.GetAbsolutePath() );
	FILE *pFile = fopen( path.GetAbsolutePath(), "w+e" );
	if ( !pFile )
		return false;
	for ( int i = 0; i < bufs.Count(); ++i )
	{
		const CUtlBuffer *pBuf = bufs[ i ];
		if ( pBuf && pBuf->TellPut() > 0 )
			fwrite( pBuf->Base(), 1, size_t( pBuf->TellPut() ), pFile );
	}
	if ( flags & k_EFileIOFlushImmediately )
	{
		fflush( pFile );
		fdatasync( fileno( pFile ) );
	}
	FioAsyncFinalizeBeforeClose( fileno( pFile ) );
	fclose( pFile );
	return true;
}
