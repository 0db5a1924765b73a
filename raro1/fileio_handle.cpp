// The bool handle layer over a descriptor held by the caller.

#include "raro1/fileio_posix.h"

// Wraps the PosixFile calls so that success becomes a bool, while the data sync passes its int
// through. The caller owns the descriptor, and -1 in it means closed.
bool PosixHandleOpenReadWrite( int *pFd, const char *pszPath )
{
	const char *pszNoBeneath = nullptr;
	return PosixFileOpen( pszPath, k_nFileAccessReadWrite, true, k_nFileCreateIfMissing, 0, pFd, &pszNoBeneath ) == 0;
}

bool PosixHandleOpenTruncate( int *pFd, const char *pszPath )
{
	const char *pszNoBeneath = nullptr;
	return PosixFileOpen( pszPath, k_nFileAccessReadWrite, true, k_nFileCreateAlways, 0, pFd, &pszNoBeneath ) == 0;
}

bool PosixHandleRead( int *pFd, void *pBuf, uint32_t len, uint32_t *pRead )
{
	uint64_t got = 0;
	if ( PosixFileRead64( *pFd, pBuf, len, &got ) != 0 )
		return false;
	// A short read counts as success only when the caller can see it: 60 of 100 bytes gives true
	// with 60 in *pRead, but false when pRead is null.
	if ( pRead )
	{
		*pRead = uint32_t( got );
		return true;
	}
	return got == len;
}

bool PosixHandleWrite( int *pFd, const void *pData, uint32_t len )
{
	uint64_t wrote = 0;
	return PosixFileWrite64( *pFd, pData, len, &wrote ) == 0 && wrote == len;
}

bool PosixHandleSeek( int *pFd, int64_t offset, int whence, uint64_t *pPos )
{
	if ( whence < 0 || whence > 2 )
		return false;
	return PosixFileSeek( *pFd, offset, whence, pPos ) == 0;
}

bool PosixHandleClose( int *pFd )
{
	if ( *pFd == -1 )
		return false;
	// The descriptor becomes -1 even if the close fails, so a second call cannot close a number
	// since reused.
	int nErr = PosixFileClose( *pFd );
	*pFd = -1;
	return nErr == 0;
}

int PosixHandleDataSync( int *pFd )
{
	if ( *pFd == -1 )
		return -1;
	return PosixFileDataSync( *pFd );
}
