// Test helper: runs a check in a forked child that strace follows, and answers the system calls of a
// chosen set that the child made while the check ran, descriptors shown with what they are open on.
// A test can so show which calls code made (an owner given on a descriptor, never by path), not only
// what came of them. Where strace is missing or cannot attach, the answer says why, for a skip.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct SyscallTrace_t
{
	std::string m_strNotTraced;            // why the child could not be traced here; empty when it was
	bool m_bCheckOK = false;               // the check answered true
	std::vector< std::string > m_vecCalls; // "name(arguments) = result", in order
};

namespace SyscallTraceInternal
{
inline void SleepMicroseconds( long nMicroseconds )
{
	const timespec ts = { 0, nMicroseconds * 1000 };
	nanosleep( &ts, nullptr );
}

inline std::string ReadFile( const std::string &strPath )
{
	std::ifstream in( strPath );
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// strace's "<pid> name(...) = result" lines of the set, without the pid and without the marker.
inline std::vector< std::string > CallsOf( const std::string &strTrace )
{
	std::vector< std::string > vecCalls;
	std::istringstream in( strTrace );
	for ( std::string strLine; std::getline( in, strLine ); )
	{
		const size_t ichCall = strLine.find_first_not_of( "0123456789 " );
		if ( ichCall == std::string::npos || strLine.compare( ichCall, 8, "getppid(" ) == 0 )
			continue;
		vecCalls.push_back( strLine.substr( ichCall ) );
	}
	return vecCalls;
}
} // namespace SyscallTraceInternal

// pszSet: strace's -e trace= set (names, %classes or /regex), getppid excepted, which marks the start.
// vecOptions: more strace options, such as an -e inject= that slows a call down. fnMeanwhile runs in
// this process while the check runs (it may plant something at a name the check is about to use).
template < typename Fn, typename FnMeanwhile >
SyscallTrace_t TraceSyscallsInChild( const char *pszSet, const std::vector< std::string > &vecOptions, Fn fn, FnMeanwhile fnMeanwhile )
{
	SyscallTrace_t trace;
	const char *pszTmp = getenv( "TMPDIR" );
	std::string strOut = std::string( pszTmp && *pszTmp ? pszTmp : "/tmp" ) + "/kestrel-strace-XXXXXX";
	const int fdOut = mkstemp( strOut.data() );
	int fdsGo[ 2 ];
	if ( fdOut < 0 || pipe2( fdsGo, O_CLOEXEC ) != 0 )
	{
		trace.m_strNotTraced = "no scratch file or pipe";
		if ( fdOut >= 0 )
		{
			close( fdOut );
			unlink( strOut.c_str() );
		}
		return trace;
	}
	close( fdOut );
	fflush( nullptr );
	// The child marks that it waits with getppid until it is told to go: once strace reports a marker,
	// it follows the child, and every call of the check is seen.
	const pid_t pidChild = fork();
	if ( pidChild == 0 )
	{
		close( fdsGo[ 1 ] );
		for ( ;; )
		{
			syscall( SYS_getppid );
			pollfd pfd = { fdsGo[ 0 ], POLLIN, 0 };
			if ( poll( &pfd, 1, 5 ) > 0 )
				break;
		}
		_exit( fn() ? 0 : 1 );
	}
	close( fdsGo[ 0 ] );
	const std::string strSet = std::string( "trace=" ) + pszSet + ",getppid";
	const std::string strPid = std::to_string( pidChild );
	std::vector< const char * > vecArgs = { "strace", "-qq", "-f", "-y", "-e", "signal=none", "-e", strSet.c_str(), "-o", strOut.c_str(), "-p",
		strPid.c_str() };
	for ( const std::string &strOption : vecOptions )
		vecArgs.push_back( strOption.c_str() );
	vecArgs.push_back( nullptr );
	const pid_t pidStrace = pidChild > 0 ? fork() : -1;
	if ( pidStrace == 0 )
	{
		execvp( "strace", const_cast< char *const * >( vecArgs.data() ) );
		_exit( 127 );
	}

	bool bTraced = false;
	int nStraceStatus = 0;
	bool bStraceEnded = pidStrace < 0;
	for ( int nWait = 0; pidStrace > 0 && !bTraced && nWait < 30000; ++nWait )
	{
		bTraced = SyscallTraceInternal::ReadFile( strOut ).find( "getppid(" ) != std::string::npos;
		if ( !bTraced && waitpid( pidStrace, &nStraceStatus, WNOHANG ) == pidStrace )
		{
			bStraceEnded = true;
			break;
		}
		if ( !bTraced )
			SyscallTraceInternal::SleepMicroseconds( 1000 );
	}
	if ( !bTraced && pidChild > 0 )
		kill( pidChild, SIGKILL );
	// Closing the pipe lets the child go.
	close( fdsGo[ 1 ] );
	if ( bTraced )
		fnMeanwhile();
	int nChildStatus = 0;
	if ( pidChild > 0 )
		waitpid( pidChild, &nChildStatus, 0 );
	if ( !bStraceEnded )
		waitpid( pidStrace, &nStraceStatus, 0 );

	if ( !bTraced )
		trace.m_strNotTraced = bStraceEnded && WIFEXITED( nStraceStatus ) && WEXITSTATUS( nStraceStatus ) == 127
								   ? "strace is not installed"
								   : "strace could not follow a child here";
	else
	{
		trace.m_bCheckOK = WIFEXITED( nChildStatus ) && WEXITSTATUS( nChildStatus ) == 0;
		trace.m_vecCalls = SyscallTraceInternal::CallsOf( SyscallTraceInternal::ReadFile( strOut ) );
	}
	unlink( strOut.c_str() );
	return trace;
}

template < typename Fn >
SyscallTrace_t TraceSyscallsInChild( const char *pszSet, Fn fn )
{
	return TraceSyscallsInChild( pszSet, {}, fn, [] {} );
}

// What the first descriptor of a traced call is open on ("fchown(3</a/b>, ...)" gives "/a/b"); empty
// when the call names none.
inline std::string FirstDescriptorPath( const std::string &strCall )
{
	const size_t ichOpen = strCall.find( '<' );
	const size_t ichClose = ichOpen == std::string::npos ? ichOpen : strCall.find( '>', ichOpen );
	return ichClose == std::string::npos ? std::string() : strCall.substr( ichOpen + 1, ichClose - ichOpen - 1 );
}
