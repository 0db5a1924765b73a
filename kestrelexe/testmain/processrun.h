// Process tests of the install tree: a scratch directory with a copy of the built install tree as
// "inst" (or at another path below it) and an empty "home", and a runner that starts a program there
// with HOME and USER set, collecting its standard output, its exit status and its peak resident
// memory; or starts it and leaves it running (several at once), its output readable while it runs and
// its end awaited for a bounded time.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "raro1/testsupport/filetext.h"

// "USER=<name>" for a start of an install's bootstrapper: the account the start ends as. Per-user named
// semaphores (the registry's lock among them) are keyed by USER and used only by the user who made
// them, so a start naming another account makes its sets under that account's keys, and that
// account's own starts then fail on them with EACCES. A root start leaves root for the owner of the
// install folder; any other start stays this process's user. An account without a name is named by
// its number, which is no account's name.
inline std::string StartUserVariable( const std::string &strInst )
{
	uid_t uid = geteuid();
	struct stat st;
	if ( uid == 0 && stat( strInst.c_str(), &st ) == 0 )
		uid = st.st_uid;
	struct passwd pw;
	struct passwd *pAccount = nullptr;
	char rgchBuf[ 16384 ];
	if ( getpwuid_r( uid, &pw, rgchBuf, sizeof( rgchBuf ), &pAccount ) != 0 )
		pAccount = nullptr;
	return "USER=" + ( pAccount ? std::string( pAccount->pw_name ) : std::to_string( uid ) );
}

struct ProcessResult_t
{
	std::string m_strStdout;
	int m_nStatus = -1; // the exit status, or -1 when the process did not exit normally
	uint64_t m_cubPeakRSS = 0; // the most memory it held resident at once, as the kernel counted it
};

class CInstallCopy
{
public:
	// The install tree at strInstName below the scratch directory (any bytes but a NUL and a single
	// quote; a '/' makes the folders on the way).
	explicit CInstallCopy( const std::string &strInstName = "inst" ) : m_strInstName( strInstName )
	{
		char szTemplate[] = "/tmp/kestrelexe_process_XXXXXX";
		m_strRoot = mkdtemp( szTemplate );
		const std::string strCommand = "mkdir -p -- \"$(dirname -- '" + Inst() + "')\" && cp -a '" KESTREL_INSTALL_DIR "' '" + Inst()
									   + "' && mkdir '" + Home() + "'";
		m_bReady = strInstName.find( '\'' ) == std::string::npos && std::system( strCommand.c_str() ) == 0;
	}
	~CInstallCopy() { std::system( ( "rm -rf '" + m_strRoot + "'" ).c_str() ); }
	CInstallCopy( const CInstallCopy & ) = delete;
	CInstallCopy &operator=( const CInstallCopy & ) = delete;

	bool BReady() const { return m_bReady; }
	std::string Root() const { return m_strRoot; }
	std::string Inst() const { return m_strRoot + "/" + m_strInstName; }
	std::string Home() const { return m_strRoot + "/home"; }

	// A program started and not yet waited for: its standard output is collected as it comes. Going
	// away unwaited, it kills the process with what it started (its own process group) and reaps it.
	class CStarted
	{
	public:
		CStarted( pid_t pid, int fdOutput ) : m_pid( pid ), m_fdOutput( fdOutput )
		{
			m_Reader = std::thread( [ this ] {
				char rgchBuf[ 4096 ];
				ssize_t cubRead;
				while ( ( cubRead = read( m_fdOutput, rgchBuf, sizeof( rgchBuf ) ) ) > 0 )
				{
					std::lock_guard< std::mutex > lock( m_Mutex );
					m_strOutput.append( rgchBuf, size_t( cubRead ) );
				}
			} );
		}
		~CStarted()
		{
			if ( !m_bWaited && m_pid > 0 )
				kill( -m_pid, SIGKILL );
			Wait();
		}
		CStarted( const CStarted & ) = delete;
		CStarted &operator=( const CStarted & ) = delete;

		pid_t Pid() const { return m_pid; }
		std::string Output() const
		{
			std::lock_guard< std::mutex > lock( m_Mutex );
			return m_strOutput;
		}
		// Waits, at most cSeconds, until the output so far holds the text.
		bool BWaitForOutput( const std::string &strText, int cSeconds = 60 ) const
		{
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( cSeconds );
			while ( Output().find( strText ) == std::string::npos )
			{
				if ( std::chrono::steady_clock::now() > deadline )
					return false;
				std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
			}
			return true;
		}
		// Waits, at most cSeconds, until the process has ended (Wait then collects it at once).
		bool BEndsWithin( int cSeconds ) const
		{
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( cSeconds );
			for ( ;; )
			{
				siginfo_t info = {};
				if ( m_bWaited || m_pid <= 0 || ( waitid( P_PID, id_t( m_pid ), &info, WEXITED | WNOHANG | WNOWAIT ) == 0 && info.si_pid == m_pid ) )
					return true;
				if ( std::chrono::steady_clock::now() > deadline )
					return false;
				std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
			}
		}
		// Waits for the end (once; later calls answer the same).
		ProcessResult_t Wait()
		{
			if ( !m_bWaited )
			{
				m_bWaited = true;
				int nWait = 0;
				struct rusage usage = {};
				if ( m_pid > 0 && wait4( m_pid, &nWait, 0, &usage ) == m_pid )
				{
					m_Result.m_cubPeakRSS = uint64_t( usage.ru_maxrss ) * 1024;
					if ( WIFEXITED( nWait ) )
						m_Result.m_nStatus = WEXITSTATUS( nWait );
				}
				// What the process left to others (the wrapper's child) still writes until they end.
				if ( m_Reader.joinable() )
					m_Reader.join();
				if ( m_fdOutput >= 0 )
					close( m_fdOutput );
				m_Result.m_strStdout = Output();
			}
			return m_Result;
		}

	private:
		pid_t m_pid;
		int m_fdOutput;
		std::thread m_Reader;
		mutable std::mutex m_Mutex;
		std::string m_strOutput;
		bool m_bWaited = false;
		ProcessResult_t m_Result;
	};

	// Starts the program with the arguments, HOME, a minimal PATH and USER naming the account the start
	// ends as (StartUserVariable), standard input empty and standard error into <root>/stderr. The extra
	// variables replace those of the same name: a start through a program that changes its user must
	// name that user.
	std::unique_ptr< CStarted > Start( const std::string &strProgram, const std::vector< std::string > &vecArgs,
		const std::vector< std::string > &vecExtraEnv = {} ) const
	{
		std::vector< std::string > vecArgv = { strProgram };
		vecArgv.insert( vecArgv.end(), vecArgs.begin(), vecArgs.end() );
		std::vector< std::string > vecEnv;
		for ( const std::string &strDefault : { "HOME=" + Home(), std::string( "PATH=/usr/bin:/bin" ), StartUserVariable( Inst() ) } )
		{
			const std::string strName = strDefault.substr( 0, strDefault.find( '=' ) + 1 );
			if ( std::none_of( vecExtraEnv.begin(), vecExtraEnv.end(), [ & ]( const std::string &str ) { return str.rfind( strName, 0 ) == 0; } ) )
				vecEnv.push_back( strDefault );
		}
		vecEnv.insert( vecEnv.end(), vecExtraEnv.begin(), vecExtraEnv.end() );
		std::vector< char * > vecArgvPtrs, vecEnvPtrs;
		for ( std::string &str : vecArgv )
			vecArgvPtrs.push_back( str.data() );
		vecArgvPtrs.push_back( nullptr );
		for ( std::string &str : vecEnv )
			vecEnvPtrs.push_back( str.data() );
		vecEnvPtrs.push_back( nullptr );
		const std::string strStderr = m_strRoot + "/stderr";

		// Close-on-exec: a program started meanwhile from another thread holds neither end.
		int rgPipe[ 2 ];
		if ( pipe2( rgPipe, O_CLOEXEC ) != 0 )
			return std::make_unique< CStarted >( -1, -1 );
		const pid_t pid = fork();
		if ( pid == 0 )
		{
			setpgid( 0, 0 );
			const int fdNull = open( "/dev/null", O_RDONLY );
			const int fdErr = open( strStderr.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644 );
			dup2( fdNull, 0 );
			dup2( rgPipe[ 1 ], 1 );
			dup2( fdErr, 2 );
			execve( vecArgvPtrs[ 0 ], vecArgvPtrs.data(), vecEnvPtrs.data() );
			_exit( 127 );
		}
		close( rgPipe[ 1 ] );
		return std::make_unique< CStarted >( pid, rgPipe[ 0 ] );
	}

	// Start, then the end waited for.
	ProcessResult_t Run( const std::string &strProgram, const std::vector< std::string > &vecArgs,
		const std::vector< std::string > &vecExtraEnv = {} ) const
	{
		return Start( strProgram, vecArgs, vecExtraEnv )->Wait();
	}

private:
	std::string m_strRoot;
	std::string m_strInstName;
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
