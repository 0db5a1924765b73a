// posix_spawn with a pipe for standard output; the reader kills a program that says too much.

#include "raro1/childprogram_internal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "raro1/utlvector.h"

extern char **environ;

namespace ChildProgramInternal
{
ERunResult RunProgram( const char *pszProgram, const char *const *argv, bool bDiscardStderr, size_t cubMaxOutput,
					   CUtlString *pOutput, int *pnExitStatus )
{
	*pnExitStatus = -1;
	int rgfdPipe[ 2 ] = { -1, -1 };
	// Close-on-exec keeps both pipe ends out of programs spawned at the same time by other
	// threads; the copy that dup2 puts on standard output does not carry the flag.
	if ( pOutput && pipe2( rgfdPipe, O_CLOEXEC ) != 0 )
		return k_ERunNotStarted;

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init( &actions );
	if ( pOutput )
		posix_spawn_file_actions_adddup2( &actions, rgfdPipe[ 1 ], STDOUT_FILENO );
	else
		posix_spawn_file_actions_addopen( &actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0 );
	if ( bDiscardStderr )
		posix_spawn_file_actions_addopen( &actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0 );

	pid_t pid = 0;
	int nSpawnErr = posix_spawn( &pid, pszProgram, &actions, nullptr, const_cast< char *const * >( argv ), environ );
	posix_spawn_file_actions_destroy( &actions );
	// The parent's write end must go before reading starts. While it stayed open, read would never
	// report the end of the output.
	if ( pOutput )
		FileIOInternal::CloseDescriptor( rgfdPipe[ 1 ] );
	if ( nSpawnErr != 0 )
	{
		if ( pOutput )
			FileIOInternal::CloseDescriptor( rgfdPipe[ 0 ] );
		// posix_spawn returns its error instead of setting errno, and it is stored after the
		// close, which could change errno.
		errno = nSpawnErr;
		return k_ERunNotStarted;
	}

	bool bTooLong = false;
	if ( pOutput )
	{
		CUtlVector< char > output;
		char rgchChunk[ 4096 ];
		for ( ;; )
		{
			ssize_t n = read( rgfdPipe[ 0 ], rgchChunk, sizeof( rgchChunk ) );
			if ( n < 0 && errno == EINTR )
				continue;
			if ( n <= 0 )
				break;
			// Exactly cubMaxOutput bytes are still accepted. The chunk that would pass the bound
			// is dropped, and pOutput receives what came before it.
			if ( size_t( output.Count() ) + size_t( n ) > cubMaxOutput )
			{
				// Only our own child, by its pid: a program that never stops talking cannot hold us.
				bTooLong = true;
				kill( pid, SIGKILL );
				break;
			}
			output.AppendMultiple( int( n ), rgchChunk );
		}
		FileIOInternal::CloseDescriptor( rgfdPipe[ 0 ] );
		pOutput->SetDirect( output.Base() ? output.Base() : "", size_t( output.Count() ) );
	}

	// The child is collected after a kill as well, so it does not stay behind as a zombie.
	int nStatus = 0;
	pid_t waited;
	do
		waited = waitpid( pid, &nStatus, 0 );
	while ( waited < 0 && errno == EINTR );
	if ( waited != pid )
		return k_ERunLost;
	if ( bTooLong )
		return k_ERunOutputTooLong;
	*pnExitStatus = WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : -1;
	return k_ERunOk;
}

bool BIsTrustedProgram( const char *pszProgram )
{
	struct stat st;
	// The null test comes first because the next one reads the first character.
	if ( !pszProgram || pszProgram[ 0 ] != '/' || stat( pszProgram, &st ) != 0 )
		return false;
	return S_ISREG( st.st_mode ) && ( st.st_uid == getuid() || st.st_uid == 0 ) && !( st.st_mode & ( S_IWGRP | S_IWOTH ) );
}
} // namespace ChildProgramInternal
