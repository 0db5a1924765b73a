// BGetFreeDiskSpace: statvfs first, then the user's disk-free program; ChromeOS figures when managed.

#include "raro1/diskspace.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/statvfs.h>

#include "raro1/childprogram_internal.h"
#include "raro1/chromeosdisk.h"
#include "raro1/chromeosdisk_internal.h"
#include "raro1/pathstring.h"
#include "raro1/useraccount.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"

namespace
{
// Null selects the system's statvfs; only SetStatvfsForTesting stores anything else.
std::atomic< StatvfsFunc_t > s_pfnStatvfs{ nullptr };

// Decimal megabytes: a reply of 5 becomes 5000000 bytes. The 64-bit type makes the products
// 64-bit, and even INT_MAX megabytes, about 2.1e15 bytes, fits.
constexpr int64_t k_cubPerDiskFreeMegabyte = 1000000;
// Three short lines; a program that writes more is not the one we expect.
constexpr size_t k_cubMaxDiskFreeOutput = 4096;

int DoStatvfs( const char *pszPath, struct statvfs *pStat )
{
	// Loaded once, so the null test and the call see the same pointer.
	StatvfsFunc_t pfn = s_pfnStatvfs.load();
	return pfn ? pfn( pszPath, pStat ) : statvfs( pszPath, pStat );
}

bool BChromeOSManaged()
{
	return ChromeOSDiskInternal::BIsChromeOS() && BChromeOSDiskManagementEnabled();
}

int64_t ClampToInt64( uint64_t un )
{
	return un > uint64_t( std::numeric_limits< int64_t >::max() ) ? std::numeric_limits< int64_t >::max() : int64_t( un );
}

// cubOwnTotal is what the disk itself reports, used when the disk program gives no size.
bool BUseChromeOSFigures( uint64_t cubOwnTotal, bool bPrint, int64_t *pAvailable, int64_t *pTotal, int64_t *pFree )
{
	// On failure the function returns before writing, so the caller's outputs keep their values.
	uint64_t cubFree = 0, cubTotal = 0, cubExpandable = 0;
	if ( !BChromeOSGetDiskInfo( &cubFree, &cubTotal, &cubExpandable ) )
		return false;
	if ( bPrint && BChromeOSVerbose() )
		Plat_StderrPrintf( "BGetFreeDiskSpace: usable_space:%llu disk_size:%llu expandable_space:%llu\n",
						   ( unsigned long long )cubFree, ( unsigned long long )cubTotal, ( unsigned long long )cubExpandable );
	// The sum stops at the uint64_t maximum instead of wrapping; the limit is compared by
	// subtraction because the addition itself could overflow. With 10 expandable and 50 of its
	// own, the total is 60.
	if ( cubTotal == 0 )
		cubTotal = cubExpandable > std::numeric_limits< uint64_t >::max() - cubOwnTotal ? std::numeric_limits< uint64_t >::max()
																						: cubExpandable + cubOwnTotal;
	*pAvailable = ClampToInt64( cubFree );
	// There is a single usable figure here, so available and free get the same number.
	if ( pFree )
		*pFree = ClampToInt64( cubFree );
	if ( pTotal )
		*pTotal = ClampToInt64( cubTotal );
	return true;
}

// Three non-negative decimal numbers separated by white space; what follows them is not read.
bool BParseDiskFreeOutput( const char *pszText, int rgnMegabytes[ 3 ] )
{
	const char *pch = pszText;
	for ( int i = 0; i < 3; ++i )
	{
		while ( *pch == ' ' || *pch == '\t' || *pch == '\r' || *pch == '\n' )
			++pch;
		// strtoll would accept a sign, so requiring a digit first is what refuses -2. It also
		// catches missing numbers: for "1\n2\n" the third round stops at the terminator.
		if ( *pch < '0' || *pch > '9' )
			return false;
		// strtoll sets errno on overflow but does not clear it on success, so an old value would
		// look like a failure.
		errno = 0;
		char *pchEnd = nullptr;
		const long long n = strtoll( pch, &pchEnd, 10 );
		if ( errno != 0 || n > INT_MAX )
			return false;
		rgnMegabytes[ i ] = int( n );
		pch = pchEnd;
	}
	return true;
}

bool BRunDiskFreeProgram( const char *pszPath, bool bVerbose, int64_t *pAvailable, int64_t *pTotal, int64_t *pFree )
{
	const char *pszHome = GetHomeVariable();
	char szBase[ CPathString::k_cchMaxPath - 1 ];
	Q_snprintf( szBase, sizeof( szBase ), "%s/.kestrel/%s", pszHome ? pszHome : "", "root" );
	char szResolved[ PATH_MAX ];
	// Symbolic links in the base are resolved when possible; if realpath fails, the path built
	// from HOME is used as it is.
	if ( realpath( szBase, szResolved ) && strlen( szResolved ) != CPathString::k_cchMaxPath - 1 )
		Q_strncpy( szBase, szResolved, sizeof( szBase ) );
	char szProgram[ CPathString::k_cchMaxPath ];
	Q_snprintf( szProgram, sizeof( szProgram ), "%s/linuxarm64/disk-free", szBase );

	// The program runs with the caller's rights: only one the user or the system controls is run, and
	// the path reaches it as one argument that no shell ever reads.
	if ( bVerbose )
		SpewLog( "Execute: %s %s\n", szProgram, pszPath );
	CUtlString output;
	int nExitStatus = -1;
	const char *rgpszArgv[] = { szProgram, pszPath, nullptr };
	// The conditions are tested left to right, so nothing is started without HOME or before the
	// check of the program has passed. The exit status counts only after a completed run.
	if ( !pszHome || !ChildProgramInternal::BIsTrustedProgram( szProgram )
		 || ChildProgramInternal::RunProgram( szProgram, rgpszArgv, !bVerbose, k_cubMaxDiskFreeOutput, &output, &nExitStatus )
				!= ChildProgramInternal::k_ERunOk
		 || nExitStatus != 0 )
	{
		AssertMsg( false, "disk-free command failed\n" );
		return false;
	}

	int rgnMegabytes[ 3 ];
	if ( !BParseDiskFreeOutput( output.Get(), rgnMegabytes ) )
	{
		AssertMsg( false, "fscanf disk-free output failed\n" );
		return false;
	}
	if ( bVerbose )
	{
		SpewLog( "%d MB avail\n", rgnMegabytes[ 0 ] );
		SpewLog( "%d MB total space\n", rgnMegabytes[ 1 ] );
		SpewLog( "%d MB free space\n", rgnMegabytes[ 2 ] );
	}

	// When ChromeOS manages the disk, the program's total serves only as a part of the substitute
	// total; its other two figures are not used.
	if ( BChromeOSManaged() )
		return BUseChromeOSFigures( uint64_t( rgnMegabytes[ 1 ] ) * k_cubPerDiskFreeMegabyte, true, pAvailable, pTotal, pFree );
	*pAvailable = rgnMegabytes[ 0 ] * k_cubPerDiskFreeMegabyte;
	if ( pTotal )
		*pTotal = rgnMegabytes[ 1 ] * k_cubPerDiskFreeMegabyte;
	if ( pFree )
		*pFree = rgnMegabytes[ 2 ] * k_cubPerDiskFreeMegabyte;
	return true;
}
} // namespace

void SetStatvfsForTesting( StatvfsFunc_t pfn )
{
	s_pfnStatvfs.store( pfn );
}

// Clears the outputs, then asks statvfs. A failed call or one without a unit size goes on to the
// disk-free program, while a product too large for int64_t ends in false without trying it.
bool BGetFreeDiskSpace( const char *pszPath, int64_t *pAvailable, int64_t *pTotal, int64_t *pFree )
{
	if ( pTotal )
		*pTotal = 0;
	if ( pFree )
		*pFree = 0;
	if ( !pAvailable || !pszPath )
		return false;
	*pAvailable = 0;

	struct statvfs sv;
	// Zeroed so that a call which fails without filling the structure shows sizes of 0, which
	// turns the log output on below.
	memset( &sv, 0, sizeof( sv ) );
	errno = 0;
	const int nRet = DoStatvfs( pszPath, &sv );
	// Saved at once, because getenv and the logging that follow may change errno.
	const int nErrno = errno;
	bool bVerbose = getenv( "DBG_STAT" ) != nullptr;
	if ( bVerbose || ( sv.f_bsize == 0 && sv.f_frsize == 0 ) )
	{
		SpewLog( "statvfs64: ret %d errno %d\n", nRet, nErrno );
		SpewLog( "  f_bsize : %lu\n", ( unsigned long )sv.f_bsize );
		SpewLog( "  f_frsize: %lu\n", ( unsigned long )sv.f_frsize );
		SpewLog( "  f_blocks: %lu\n", ( unsigned long )sv.f_blocks );
		SpewLog( "  f_bfree : %lu\n", ( unsigned long )sv.f_bfree );
		SpewLog( "  f_bavail: %lu\n", ( unsigned long )sv.f_bavail );
		bVerbose = true;
	}

	if ( nRet == 0 )
	{
		// statvfs counts blocks in units of f_frsize; f_bsize stands in only when that is 0. A
		// unit of 4096 and 10 available blocks give 40960 bytes.
		const uint64_t unUnit = sv.f_frsize ? uint64_t( sv.f_frsize ) : uint64_t( sv.f_bsize );
		if ( unUnit == 0 )
		{
			AssertMsg( false, "statvfs64 reports success but zero free space\n" );
		}
		else
		{
			int64_t cubAvailable, cubTotal, cubFree;
			// The builtin checks the exact product against the signed 64-bit result: a unit of
			// 2^63 passes with 0 blocks and fails with 1. All three go to locals first, so an
			// overflow leaves the caller's outputs at 0.
			if ( __builtin_mul_overflow( unUnit, sv.f_bavail, &cubAvailable ) || __builtin_mul_overflow( unUnit, sv.f_blocks, &cubTotal )
				 || __builtin_mul_overflow( unUnit, sv.f_bfree, &cubFree ) )
			{
				AssertMsg( false, "Free disk space for %s would overflow", pszPath );
				return false;
			}
			if ( BChromeOSManaged() )
				return BUseChromeOSFigures( uint64_t( cubTotal ), false, pAvailable, pTotal, pFree );
			*pAvailable = cubAvailable;
			if ( pTotal )
				*pTotal = cubTotal;
			if ( pFree )
				*pFree = cubFree;
			return true;
		}
	}
	else
	{
		AssertMsg( false, "statvfs64 failed for %s, errno %d %s", pszPath, nErrno, strerror( nErrno ) );
	}
	// Reached both when statvfs failed and when it gave no unit size.
	return BRunDiskFreeProgram( pszPath, bVerbose, pAvailable, pTotal, pFree );
}
