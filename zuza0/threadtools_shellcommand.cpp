// Shell commands launched in a child whose end nobody waits for: a SIGCHLD handler reaps the
// finished ones among them. Every word of the line is single-quoted, so the shell expands nothing in it.
#include "zuza0/threadtools_process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace
{
constexpr size_t k_cubMaxLine = 2048;

// The children this launcher started and nobody has collected yet: only these are reaped, so the
// exit status of any other child stays for whoever waits for it. Slots hold a pid or 0 and are
// claimed and released with atomic operations, which a signal handler may use.
constexpr int k_cLaunchedSlots = 1024;
std::atomic< pid_t > s_rgLaunched[ k_cLaunchedSlots ];

// Turns one slot holding nFrom into nTo; false when no slot holds nFrom.
bool BReplaceSlot( pid_t nFrom, pid_t nTo )
{
	for ( std::atomic< pid_t > &slot : s_rgLaunched )
	{
		pid_t nExpected = nFrom;
		if ( slot.compare_exchange_strong( nExpected, nTo ) )
			return true;
	}
	return false;
}

void ReapLaunchedChildren()
{
	for ( std::atomic< pid_t > &slot : s_rgLaunched )
	{
		pid_t pid = slot.load();
		// A child collected elsewhere meanwhile answers -1 (no such child) and frees its slot too.
		if ( pid > 0 && waitpid( pid, nullptr, WNOHANG ) != 0 )
			slot.compare_exchange_strong( pid, 0 );
	}
}

void ReapFinishedChildren( int )
{
	const int nSavedErrno = errno;
	ReapLaunchedChildren();
	errno = nSavedErrno;
}

void InstallReaper()
{
	static std::once_flag s_once;
	std::call_once( s_once, [] {
		struct sigaction action;
		memset( &action, 0, sizeof( action ) );
		action.sa_handler = &ReapFinishedChildren;
		action.sa_flags = SA_NOCLDSTOP;
		sigemptyset( &action.sa_mask );
		sigaction( SIGCHLD, &action, nullptr );
	} );
}

// Builds the line in a fixed buffer; false once it would not fit with its terminator.
class CShellLine
{
public:
	bool AppendRaw( const char *pch, size_t cch )
	{
		if ( cch >= k_cubMaxLine - m_cch )
		{
			m_bOverflow = true;
			return false;
		}
		memcpy( m_rgchLine + m_cch, pch, cch );
		m_cch += cch;
		m_rgchLine[ m_cch ] = '\0';
		return true;
	}

	// One word in single quotes; a quote inside it closes the quoting, adds an escaped quote and reopens.
	void AppendQuotedWord( const char *pchWord, size_t cchWord )
	{
		if ( m_cch > 0 )
			AppendRaw( " ", 1 );
		AppendRaw( "'", 1 );
		for ( size_t i = 0; i < cchWord; ++i )
		{
			if ( pchWord[ i ] == '\'' )
				AppendRaw( "'\\''", 4 );
			else
				AppendRaw( &pchWord[ i ], 1 );
		}
		AppendRaw( "'", 1 );
	}

	// Words are separated by blanks and tabs; empty words are dropped.
	void AppendQuotedWords( const char *pchText )
	{
		const char *pch = pchText;
		while ( *pch )
		{
			while ( *pch == ' ' || *pch == '\t' )
				++pch;
			const char *pchStart = pch;
			while ( *pch && *pch != ' ' && *pch != '\t' )
				++pch;
			if ( pch > pchStart )
				AppendQuotedWord( pchStart, static_cast< size_t >( pch - pchStart ) );
		}
	}

	bool IsValid() const { return !m_bOverflow; }
	const char *Get() const { return m_rgchLine; }

private:
	char m_rgchLine[ k_cubMaxLine ] = {};
	size_t m_cch = 0;
	bool m_bOverflow = false;
};
} // namespace

int ThreadLaunchShellCommand( const char *pchCommand, const char *pchArguments, const char *pchWorkingDirectory, const char *pchPrefix )
{
	if ( !pchCommand )
		return 0;
	if ( pchWorkingDirectory )
	{
		struct stat st;
		if ( stat( pchWorkingDirectory, &st ) != 0 || !S_ISDIR( st.st_mode ) )
			return 0;
	}

	InstallReaper();

	const bool bPrefix = pchPrefix && pchPrefix[ 0 ];
	const bool bArguments = pchArguments && pchArguments[ 0 ];
	if ( ( bPrefix && strlen( pchPrefix ) + 1 >= k_cubMaxLine ) || strlen( pchCommand ) >= k_cubMaxLine
		|| ( bArguments && strlen( pchArguments ) >= k_cubMaxLine ) )
		return 0;

	CShellLine line;
	if ( bPrefix )
		line.AppendQuotedWords( pchPrefix );
	line.AppendQuotedWord( pchCommand, strlen( pchCommand ) );
	if ( bArguments )
		line.AppendQuotedWords( pchArguments );
	if ( !line.IsValid() )
		return 0;

	// Every launched child needs a slot, or it would stay a zombie: the slot is taken (with the
	// placeholder -1) before the fork, and a full table first collects the children that ended.
	constexpr pid_t k_nPlaceholder = -1;
	if ( !BReplaceSlot( 0, k_nPlaceholder ) )
	{
		ReapLaunchedChildren();
		if ( !BReplaceSlot( 0, k_nPlaceholder ) )
			return 0;
	}
	const pid_t pid = fork();
	if ( pid < 0 )
	{
		BReplaceSlot( k_nPlaceholder, 0 );
		return 0;
	}
	if ( pid > 0 )
	{
		// A child that ended before its pid was stored signalled too early to be collected then.
		BReplaceSlot( k_nPlaceholder, pid );
		ReapLaunchedChildren();
		return pid;
	}
	if ( pchWorkingDirectory && chdir( pchWorkingDirectory ) != 0 )
		_exit( -1 );
	const int nStatus = system( line.Get() );
	_exit( ( nStatus == -1 || !WIFEXITED( nStatus ) ) ? -1 : WEXITSTATUS( nStatus ) );
}

int ThreadLaunchShellCommand( const char *pchCommand, const char *pchArguments, const char *pchWorkingDirectory, const char *pchPrefix,
	const std::function< void( int nExitCode ) > &fnCompleted )
{
	const std::function< void( int nExitCode ) > fnKept( fnCompleted );
	return ThreadLaunchShellCommand( pchCommand, pchArguments, pchWorkingDirectory, pchPrefix );
}

int ThreadLaunchShellCommand( const char *pchCommand, const char *pchArguments, const char *pchWorkingDirectory, const char *pchPrefix,
	std::function< void( int nExitCode ) > &&fnCompleted )
{
	const std::function< void( int nExitCode ) > fnKept( std::move( fnCompleted ) );
	return ThreadLaunchShellCommand( pchCommand, pchArguments, pchWorkingDirectory, pchPrefix );
}
