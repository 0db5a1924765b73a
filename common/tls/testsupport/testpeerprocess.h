// Test helper: an outside peer program (openssl s_server or s_client, a python3 script) started by the
// test with its standard input held open and its output captured, and stopped by its pid. Peers listen
// or connect on 127.0.0.1 only, at ports chosen when they run. One thread at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

class CTestPeerProcess
{
public:
	CTestPeerProcess() = default;
	~CTestPeerProcess() { Stop(); }
	CTestPeerProcess( const CTestPeerProcess & ) = delete;
	CTestPeerProcess &operator=( const CTestPeerProcess & ) = delete;

	// Runs argv[0] (a full path) with standard input a pipe we keep open, and standard output and
	// error captured together.
	bool BStart( const std::vector< std::string > &vecArgs )
	{
		int rgfdIn[ 2 ];
		int rgfdOut[ 2 ];
		if ( pipe2( rgfdIn, O_CLOEXEC ) != 0 )
			return false;
		if ( pipe2( rgfdOut, O_CLOEXEC ) != 0 )
		{
			close( rgfdIn[ 0 ] );
			close( rgfdIn[ 1 ] );
			return false;
		}
		std::vector< char * > vecArgv;
		for ( const std::string &strArg : vecArgs )
			vecArgv.push_back( const_cast< char * >( strArg.c_str() ) );
		vecArgv.push_back( nullptr );
		fflush( nullptr );
		m_pid = fork();
		if ( m_pid == 0 )
		{
			dup2( rgfdIn[ 0 ], 0 );
			dup2( rgfdOut[ 1 ], 1 );
			dup2( rgfdOut[ 1 ], 2 );
			execv( vecArgv[ 0 ], vecArgv.data() );
			_exit( 127 );
		}
		close( rgfdIn[ 0 ] );
		close( rgfdOut[ 1 ] );
		m_fdIn = rgfdIn[ 1 ];
		m_fdOut = rgfdOut[ 0 ];
		if ( m_pid < 0 )
		{
			Stop();
			return false;
		}
		return true;
	}

	// Waits for a line that starts with the prefix and returns the rest of it; empty after the time-out
	// or when the program ended first.
	std::string WaitForLine( const std::string &strPrefix, int msTimeout = 10000 )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( msTimeout );
		for ( ;; )
		{
			size_t iLineStart = 0;
			while ( iLineStart < m_strOutput.size() )
			{
				const size_t iLineEnd = m_strOutput.find( '\n', iLineStart );
				if ( iLineEnd == std::string::npos )
					break;
				if ( iLineStart >= m_iSearchFrom && m_strOutput.compare( iLineStart, strPrefix.size(), strPrefix ) == 0 )
				{
					m_iSearchFrom = iLineEnd + 1;
					return m_strOutput.substr( iLineStart + strPrefix.size(), iLineEnd - iLineStart - strPrefix.size() );
				}
				iLineStart = iLineEnd + 1;
			}
			const auto now = std::chrono::steady_clock::now();
			if ( now >= deadline || !BReadOutput( ( int )std::chrono::duration_cast< std::chrono::milliseconds >( deadline - now ).count() ) )
				return std::string();
		}
	}

	// The port of an openssl s_server ("ACCEPT 127.0.0.1:<port>"); 0 when it did not start listening.
	int WaitForAcceptPort() { return atoi( WaitForLine( "ACCEPT 127.0.0.1:" ).c_str() ); }

	// Reads what is there within the time; false at the end of the output.
	bool BReadOutput( int msWait )
	{
		if ( m_fdOut < 0 )
			return false;
		pollfd pfd = { m_fdOut, POLLIN, 0 };
		if ( poll( &pfd, 1, msWait ) <= 0 )
			return true;
		char rgch[ 4096 ];
		const ssize_t cch = read( m_fdOut, rgch, sizeof( rgch ) );
		if ( cch <= 0 )
		{
			close( m_fdOut );
			m_fdOut = -1;
			return false;
		}
		m_strOutput.append( rgch, ( size_t )cch );
		return true;
	}

	const std::string &Output() const { return m_strOutput; }
	// Reads everything that arrives within the time.
	const std::string &OutputAfter( int msWait )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( msWait );
		while ( std::chrono::steady_clock::now() < deadline && BReadOutput( 10 ) )
		{
		}
		return m_strOutput;
	}
	int Pid() const { return m_pid; }

	// The exit status once it ended within the time, else -1 (the program keeps running).
	int WaitForExit( int msTimeout )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( msTimeout );
		while ( m_pid > 0 )
		{
			int nStatus = 0;
			if ( waitpid( m_pid, &nStatus, WNOHANG ) == m_pid )
			{
				m_pid = -1;
				while ( BReadOutput( 0 ) && m_fdOut >= 0 )
				{
				}
				return WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : -1;
			}
			if ( std::chrono::steady_clock::now() >= deadline )
				return -1;
			BReadOutput( 10 );
		}
		return -1;
	}

	// Writes the text to the program's standard input (a control line for a scripted peer); false
	// when not all of it went.
	bool BWriteInput( const std::string &strText )
	{
		size_t cchWritten = 0;
		while ( m_fdIn >= 0 && cchWritten < strText.size() )
		{
			const ssize_t cch = write( m_fdIn, strText.data() + cchWritten, strText.size() - cchWritten );
			if ( cch <= 0 )
				return false;
			cchWritten += ( size_t )cch;
		}
		return cchWritten == strText.size();
	}

	// Ends the program's standard input (many peers then finish and exit).
	void CloseInput()
	{
		if ( m_fdIn >= 0 )
			close( m_fdIn );
		m_fdIn = -1;
	}

	void Stop()
	{
		if ( m_fdIn >= 0 )
			close( m_fdIn );
		m_fdIn = -1;
		if ( m_pid > 0 )
		{
			kill( m_pid, SIGTERM );
			int nStatus = 0;
			waitpid( m_pid, &nStatus, 0 );
			m_pid = -1;
		}
		if ( m_fdOut >= 0 )
			close( m_fdOut );
		m_fdOut = -1;
	}

private:
	int m_pid = -1;
	int m_fdIn = -1;
	int m_fdOut = -1;
	std::string m_strOutput;
	size_t m_iSearchFrom = 0;
};
