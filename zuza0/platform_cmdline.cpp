// The raw argument vector as the C runtime handed it to the process, and the switch matching that
// the platform core uses before any command-line object exists.
#include "zuza0/platform.h"

#include <cstring>
#include <unistd.h>

namespace
{
std::atomic< int > s_argc{ 0 };
std::atomic< char ** > s_argv{ nullptr };

// The C runtime calls the initialisation array with (argc, argv, envp). Priority 101 sorts the entry
// ahead of every ordinary static constructor, so their switch tests already see the arguments.
void SaveCommandLine( int argc, char **argv, char ** )
{
	s_argv.store( argv, std::memory_order_relaxed );
	s_argc.store( argc, std::memory_order_relaxed );
}

__attribute__( ( section( ".init_array.00101" ), used ) ) void ( *const s_pfnSaveCommandLine )( int, char **, char ** ) = &SaveCommandLine;

// Index of the first argv element (from 1 on) that matches the switch, or -1.
int FindCommandLineParm( const char *pchSwitch, int *pArgc, char ***pArgv )
{
	const int argc = s_argc.load( std::memory_order_relaxed );
	char **argv = s_argv.load( std::memory_order_relaxed );
	*pArgc = argc;
	*pArgv = argv;
	if ( !pchSwitch || !*pchSwitch || !argv )
		return -1;
	const size_t cchSwitch = strlen( pchSwitch );
	const bool bSwitchEndsInEquals = pchSwitch[ cchSwitch - 1 ] == '=';
	for ( int i = 1; i < argc; ++i )
	{
		const char *pchArg = argv[ i ];
		if ( !pchArg || strncmp( pchArg, pchSwitch, cchSwitch ) != 0 )
			continue;
		const char chNext = pchArg[ cchSwitch ];
		if ( bSwitchEndsInEquals || chNext == '\0' || chNext == '=' )
			return i;
	}
	return -1;
}
}

char **Plat_GetCommandLineArgs( int *pArgc )
{
	if ( pArgc )
		*pArgc = s_argc.load( std::memory_order_relaxed );
	return s_argv.load( std::memory_order_relaxed );
}

void Plat_SetCommandLineForTesting( int argc, char **argv )
{
	SaveCommandLine( argc, argv, nullptr );
}

bool Plat_HasCommandLineParm( const char *pchSwitch )
{
	int argc;
	char **argv;
	return FindCommandLineParm( pchSwitch, &argc, &argv ) >= 0;
}

const char *Plat_GetCommandLineParmValue( const char *pchSwitch )
{
	int argc;
	char **argv;
	const int i = FindCommandLineParm( pchSwitch, &argc, &argv );
	if ( i < 0 )
		return nullptr;
	const size_t cchSwitch = strlen( pchSwitch );
	const char *pchArg = argv[ i ];
	if ( pchSwitch[ cchSwitch - 1 ] == '=' )
		return pchArg + cchSwitch;
	if ( pchArg[ cchSwitch ] == '=' )
		return pchArg + cchSwitch + 1;
	return i + 1 < argc ? argv[ i + 1 ] : nullptr;
}

bool Plat_GetExecutablePath64( char *pchBuf, uint64_t cchBuf )
{
	if ( !pchBuf || cchBuf == 0 )
		return false;
	const ssize_t cch = readlink( "/proc/self/exe", pchBuf, cchBuf - 1 );
	if ( cch < 0 )
	{
		pchBuf[ 0 ] = '\0';
		return false;
	}
	pchBuf[ cch ] = '\0';
	return true;
}

bool Plat_GetExecutablePath( char *pchBuf, uint32_t cchBuf )
{
	return Plat_GetExecutablePath64( pchBuf, cchBuf );
}
