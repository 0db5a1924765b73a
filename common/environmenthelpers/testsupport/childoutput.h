// Test helpers for child processes that print NUL-terminated records (env -0, the environment probe,
// the fake OS programs): run one and collect its standard output, and split such output into records.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

struct ChildOutput_t
{
	std::string m_strOutput;
	int m_nExitStatus = -1; // -1 when the child did not exit normally
};

// The records of text, each ended by a NUL; a tail without one counts as a record too.
inline std::vector< std::string > SplitNulRecords( const std::string &text )
{
	std::vector< std::string > vecRecords;
	size_t nStart = 0;
	while ( nStart < text.size() )
	{
		size_t nEnd = text.find( '\0', nStart );
		if ( nEnd == std::string::npos )
			nEnd = text.size();
		vecRecords.push_back( text.substr( nStart, nEnd - nStart ) );
		nStart = nEnd + 1;
	}
	return vecRecords;
}

// Forks; the child sends its standard output into a pipe and runs fnChild (which normally execs; when
// it returns the child exits with 127). Collects everything the child writes and its exit status.
template < typename Fn >
ChildOutput_t RunChildCapturingOutput( Fn fnChild )
{
	ChildOutput_t result;
	int rgfd[ 2 ];
	if ( pipe( rgfd ) != 0 )
		return result;
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		dup2( rgfd[ 1 ], 1 );
		close( rgfd[ 0 ] );
		close( rgfd[ 1 ] );
		fnChild();
		_exit( 127 );
	}
	close( rgfd[ 1 ] );
	char rgch[ 4096 ];
	for ( ;; )
	{
		const ssize_t n = read( rgfd[ 0 ], rgch, sizeof( rgch ) );
		if ( n < 0 && errno == EINTR )
			continue;
		if ( n <= 0 )
			break;
		result.m_strOutput.append( rgch, size_t( n ) );
	}
	close( rgfd[ 0 ] );
	int nStatus = 0;
	if ( pid > 0 && waitpid( pid, &nStatus, 0 ) == pid && WIFEXITED( nStatus ) )
		result.m_nExitStatus = WEXITSTATUS( nStatus );
	return result;
}
