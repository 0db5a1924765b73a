// Facts about the machine: word size, physical memory, C library version and host names.
#include "zuza0/platform.h"

#include "zuza0/platform_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gnu/libc-version.h>
#include <mutex>
#include <netdb.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{
// Answers questions about the machine from /proc/meminfo, uname, the C library and the resolver.
// Memory figures are read afresh on each call, through one line reader and one key lookup that the
// ForTesting forms share with the public ones. Word size and host names are kept in function
// statics after they are first determined, so later changes to the host name may go unseen.
constexpr const char *k_pchMemInfoPath = "/proc/meminfo";
constexpr uint64_t k_nMaxTotalPhysicalMemoryMB = 131072;

// The kB value of the first line that starts with pchKey (caseless), or 0 when absent.
uint64_t ReadMemInfoKB( const char *pchPath, const char *pchKey )
{
	FILE *pFile = fopen( pchPath, "r" );
	if ( !pFile )
		return 0;
	const size_t cchKey = strlen( pchKey );
	char szLine[ 256 ];
	uint64_t nKB = 0;
	while ( PlatReadLine( pFile, szLine, sizeof( szLine ) ) )
	{
		if ( strncasecmp( szLine, pchKey, cchKey ) == 0 )
		{
			nKB = strtoull( szLine + cchKey, nullptr, 10 ); // skips the leading white space
			break;
		}
	}
	fclose( pFile );
	return nKB;
}
}

bool PlatReadLine( FILE *pFile, char *pchBuf, size_t cchBuf )
{
	if ( !fgets( pchBuf, static_cast< int >( cchBuf ), pFile ) )
		return false;
	const size_t cch = strlen( pchBuf );
	// No newline at the end means the line was cut or is the file's last. Dropping the rest keeps
	// the tail of a long line from being matched as a key of its own; at end of file the loop
	// stops at once.
	if ( cch > 0 && pchBuf[ cch - 1 ] != '\n' )
	{
		int ch;
		while ( ( ch = fgetc( pFile ) ) != EOF && ch != '\n' )
		{
		}
	}
	return true;
}

bool Plat_Is64BitOS()
{
	// 0 unknown, 1 no, 2 yes. Racing first callers compute the same answer.
	static std::atomic< int > s_nIs64Bit{ 0 };
	int nIs64Bit = s_nIs64Bit.load( std::memory_order_relaxed );
	if ( nIs64Bit == 0 )
	{
		utsname name;
		bool b64 = false;
		// Prefix compares, caseless. A failed uname counts as not 64-bit, and that answer is kept
		// too.
		if ( uname( &name ) == 0 )
			b64 = strncasecmp( name.machine, "x86_64", 6 ) == 0 || strncasecmp( name.machine, "aarch64", 7 ) == 0;
		nIs64Bit = b64 ? 2 : 1;
		s_nIs64Bit.store( nIs64Bit, std::memory_order_relaxed );
	}
	return nIs64Bit == 2;
}

uint64_t Plat_GetTotalPhysicalMemoryMBForTesting( const char *pchMemInfoPath )
{
	// The cap applies after the division: 268435456 kB gives 262144 MB, answered as 131072. A
	// missing file or key gives 0.
	return std::min( ReadMemInfoKB( pchMemInfoPath, "MemTotal:" ) / 1024, k_nMaxTotalPhysicalMemoryMB );
}

uint64_t Plat_GetFreePhysicalMemoryMBForTesting( const char *pchMemInfoPath )
{
	return ReadMemInfoKB( pchMemInfoPath, "MemFree:" ) / 1024;
}

uint64_t Plat_GetTotalPhysicalMemoryMB()
{
	return Plat_GetTotalPhysicalMemoryMBForTesting( k_pchMemInfoPath );
}

uint64_t Plat_GetFreePhysicalMemoryMB()
{
	return Plat_GetFreePhysicalMemoryMBForTesting( k_pchMemInfoPath );
}

const char *Plat_GetLibcVersion()
{
	return gnu_get_libc_version();
}

bool Plat_GetFullHostName( char *pchBuf, size_t cchBuf )
{
	static std::mutex s_mutex;
	static char s_szFullHostName[ 256 ];

	std::lock_guard< std::mutex > lock( s_mutex );
	// An empty buffer marks the name as not yet known, so a failed gethostname is retried on the
	// next call. The lock is held through the lookup, so other callers wait for the resolver.
	if ( s_szFullHostName[ 0 ] == '\0' )
	{
		if ( gethostname( s_szFullHostName, sizeof( s_szFullHostName ) ) != 0 )
		{
			s_szFullHostName[ 0 ] = '\0';
			return false;
		}
		// gethostname need not terminate a name it had to truncate.
		s_szFullHostName[ sizeof( s_szFullHostName ) - 1 ] = '\0';

		// The reentrant lookup: the plain one returns static data that other threads may overwrite.
		hostent host;
		hostent *pHost = nullptr;
		char rgchWork[ 8192 ];
		int nError = 0;
		if ( gethostbyname_r( s_szFullHostName, &host, rgchWork, sizeof( rgchWork ), &pHost, &nError ) != 0 || !pHost || !pHost->h_name )
			return false; // the plain name stays cached and is answered from now on
		// h_name may point into rgchWork, which dies with this call, hence the copy.
		Plat_strncpy( s_szFullHostName, pHost->h_name, sizeof( s_szFullHostName ) );
	}
	Plat_strncpy( pchBuf, s_szFullHostName, cchBuf );
	return true;
}

// Cuts the name at its first dot, so "box.lan" gives "box". The pointer is to a static buffer
// written once: callers may keep it but must not free it. A failure is kept as "unknown" and not
// retried.
const char *Plat_GetShortHostName()
{
	static char s_szShortHostName[ 256 ];
	static std::once_flag s_once;
	std::call_once( s_once, [] {
		if ( gethostname( s_szShortHostName, sizeof( s_szShortHostName ) ) != 0 )
		{
			Plat_strncpy( s_szShortHostName, "unknown", sizeof( s_szShortHostName ) );
			return;
		}
		s_szShortHostName[ sizeof( s_szShortHostName ) - 1 ] = '\0';
		if ( char *pchDot = strchr( s_szShortHostName, '.' ) )
			*pchDot = '\0';
	} );
	return s_szShortHostName;
}

const char *Plat_GetApplicationId()
{
	return "com.zorvik.Kestrel";
}
