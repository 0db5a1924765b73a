// Process tests of the install tree: a scratch directory with a copy of the built install tree as
// "inst" and an empty "home", and a runner that starts a program there with HOME set, collecting its
// standard output, its exit status and its peak resident memory.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "raro1/testsupport/filetext.h"

struct ProcessResult_t
{
	std::string m_strStdout;
	int m_nStatus = -1; // the exit status, or -1 when the process did not exit normally
	uint64_t m_cubPeakRSS = 0; // the most memory it held resident at once, as the kernel counted it
};

class CInstallCopy
{
public:
	CInstallCopy()
	{
		char szTemplate[] = "/tmp/kestrelexe_process_XXXXXX";
		m_strRoot = mkdtemp( szTemplate );
		const std::string strCommand = "cp -a '" KESTREL_INSTALL_DIR "' '" + Inst() + "' && mkdir '" + Home() + "'";
		m_bReady = std::system( strCommand.c_str() ) == 0;
	}
	~CInstallCopy() { std::system( ( "rm -rf '" + m_strRoot + "'" ).c_str() ); }
	CInstallCopy( const CInstallCopy & ) = delete;
	CInstallCopy &operator=( const CInstallCopy & ) = delete;

	bool BReady() const { return m_bReady; }
	std::string Root() const { return m_strRoot; }
	std::string Inst() const { return m_strRoot + "/inst"; }
	std::string Home() const { return m_strRoot + "/home"; }

	// Runs the program with the arguments, HOME and a minimal PATH (plus the extra variables), standard
	// input empty and standard error into <root>/stderr.
	ProcessResult_t Run( const std::string &strProgram, const std::vector< std::string > &vecArgs,
		const std::vector< std::string > &vecExtraEnv = {} ) const
	{
		std::vector< std::string > vecArgv = { strProgram };
		vecArgv.insert( vecArgv.end(), vecArgs.begin(), vecArgs.end() );
		std::vector< std::string > vecEnv = { "HOME=" + Home(), "PATH=/usr/bin:/bin" };
		vecEnv.insert( vecEnv.end(), vecExtraEnv.begin(), vecExtraEnv.end() );
		std::vector< char * > vecArgvPtrs, vecEnvPtrs;
		for ( std::string &str : vecArgv )
			vecArgvPtrs.push_back( str.data() );
		vecArgvPtrs.push_back( nullptr );
		for ( std::string &str : vecEnv )
			vecEnvPtrs.push_back( str.data() );
		vecEnvPtrs.push_back( nullptr );
		const std::string strStderr = m_strRoot + "/stderr";

		ProcessResult_t result;
		int rgPipe[ 2 ];
		if ( pipe( rgPipe ) != 0 )
			return result;
		const pid_t pid = fork();
		if ( pid == 0 )
		{
			const int fdNull = open( "/dev/null", O_RDONLY );
			const int fdErr = open( strStderr.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644 );
			dup2( fdNull, 0 );
			dup2( rgPipe[ 1 ], 1 );
			dup2( fdErr, 2 );
			close( rgPipe[ 0 ] );
			execve( vecArgvPtrs[ 0 ], vecArgvPtrs.data(), vecEnvPtrs.data() );
			_exit( 127 );
		}
		close( rgPipe[ 1 ] );
		char rgchBuf[ 4096 ];
		ssize_t cubRead;
		while ( ( cubRead = read( rgPipe[ 0 ], rgchBuf, sizeof( rgchBuf ) ) ) > 0 )
			result.m_strStdout.append( rgchBuf, size_t( cubRead ) );
		close( rgPipe[ 0 ] );
		int nWait = 0;
		struct rusage usage = {};
		if ( pid > 0 && wait4( pid, &nWait, 0, &usage ) == pid )
		{
			result.m_cubPeakRSS = uint64_t( usage.ru_maxrss ) * 1024;
			if ( WIFEXITED( nWait ) )
				result.m_nStatus = WEXITSTATUS( nWait );
		}
		return result;
	}

private:
	std::string m_strRoot;
	bool m_bReady = false;
};

inline std::vector< std::string > SplitLines( const std::string &strText )
{
	std::vector< std::string > vecLines;
	size_t nStart = 0;
	while ( nStart < strText.size() )
	{
		size_t nEnd = strText.find( '\n', nStart );
		if ( nEnd == std::string::npos )
			nEnd = strText.size();
		vecLines.push_back( strText.substr( nStart, nEnd - nStart ) );
		nStart = nEnd + 1;
	}
	return vecLines;
}
