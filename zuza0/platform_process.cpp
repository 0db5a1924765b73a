// Process services of the platform layer: random bytes, standard-error output, backtraces and
// anonymous memory mappings.
#include "zuza0/platform.h"

#include "zuza0/dbg.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
// The source and line of these assertions are the ones crash reports are matched against.
constexpr const char *k_pchPlatformPosixSource = "/data/src/zuza0/platform_posix";

// A fatal assertion ends the process; it returns only when another fatal assertion is already
// tearing the process down. Random bytes must never be handed out unfilled, so stop here as well.
[[noreturn]] void FatalRandomSourceFailure( uint32_t unLine, const char *pchExpression )
{
	KESTREL_ASSERT_BREAK_IF( AssertFailed( k_pchPlatformPosixSource, unLine | k_unAssertFatalBit, pchExpression ) );
	_exit( 1 );
}
}

void Plat_GetRandomBytes( void *pBuf, size_t cubBuf )
{
	static std::once_flag s_onceOpen;
	static int s_dev_urandom_fd = -1;
	std::call_once( s_onceOpen, [] { s_dev_urandom_fd = open( "/dev/urandom", O_RDONLY | O_CLOEXEC ); } );
	if ( s_dev_urandom_fd < 0 )
		FatalRandomSourceFailure( 841, "s_dev_urandom_fd >= 0" );
	if ( cubBuf == 0 )
		return;

	unsigned char *pubBuf = static_cast< unsigned char * >( pBuf );
	size_t cubRead = 0;
	while ( cubRead < cubBuf )
	{
		const ssize_t urandom_result = read( s_dev_urandom_fd, pubBuf + cubRead, cubBuf - cubRead );
		if ( urandom_result > 0 )
			cubRead += static_cast< size_t >( urandom_result );
		else if ( !( urandom_result < 0 && errno == EINTR ) )
			FatalRandomSourceFailure( 846, "urandom_result > 0 || ( urandom_result < 0 && errno == EINTR )" );
	}
}

void Plat_StderrPrintf( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	vfprintf( stderr, pchFormat, args );
	va_end( args );
}

void Plat_StderrPuts( const char *pchText )
{
	fputs( pchText, stderr );
}

// Entry 0 of the answer is the return address into the caller, in every build: the frames below it
// (this function, and an interceptor where a sanitizer wraps backtrace) are found and dropped.
__attribute__( ( noinline ) ) int Plat_Backtrace( int nFrames, void **ppFrames )
{
	if ( nFrames <= 0 || !ppFrames )
		return 0;
	constexpr int k_cExtraFrames = 4;
	void *rgpFrames[ 128 + k_cExtraFrames ];
	const int nWanted = std::min( nFrames, 128 );
	const int nTaken = backtrace( rgpFrames, nWanted + k_cExtraFrames );
	void *const pCallerReturn = __builtin_return_address( 0 );
	int iFirst = 0;
	while ( iFirst < nTaken && iFirst < k_cExtraFrames && rgpFrames[ iFirst ] != pCallerReturn )
		++iFirst;
	if ( iFirst == nTaken || rgpFrames[ iFirst ] != pCallerReturn )
		iFirst = std::min( nTaken, 1 ); // unexpected unwinder: drop this function's own frame
	const int nStored = std::min( nTaken - iFirst, nWanted );
	memcpy( ppFrames, rgpFrames + iFirst, sizeof( void * ) * nStored );
	return nStored;
}

int Plat_MemoryProtectionToPosix( int nProtection )
{
	return nProtection & 7;
}

void *Plat_VirtualAlloc( void *pAddressHint, size_t cubSize, int bReserveOnly, int nProtection )
{
	if ( bReserveOnly != 0 )
		return nullptr;
	void *pMem = mmap( pAddressHint, cubSize, Plat_MemoryProtectionToPosix( nProtection ), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0 );
	return pMem == MAP_FAILED ? nullptr : pMem;
}

bool Plat_VirtualProtect( void *pAddress, size_t cubSize, int nProtection )
{
	return mprotect( pAddress, cubSize, Plat_MemoryProtectionToPosix( nProtection ) ) == 0;
}

bool Plat_VirtualFree( void *pAddress, size_t cubSize, int nMode )
{
	return nMode == 1 && munmap( pAddress, cubSize ) == 0;
}
