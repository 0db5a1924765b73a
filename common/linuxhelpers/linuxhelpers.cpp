// The shell command runner: popen for line output, system with temporary files for both outputs.
#include "common/linuxhelpers/linuxhelpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace LinuxHelpers
{
const char k_szSystemEnvPrefix[] = "LD_LIBRARY_PATH=\"${SYSTEM_LD_LIBRARY_PATH-${LD_LIBRARY_PATH}}\" PATH=\"${SYSTEM_PATH-${PATH}}\" ";

namespace
{
// The two-output form's whole command text must fit this; cutting a longer one could end it inside a
// quoted word and run a different command.
constexpr size_t k_cchMaxCommandText = 8191;

// The exit status of a wait status, or -1 (after the message) when the command did not exit normally.
int ExitStatusOrReport( int nStatus, const char *pchFunction, const char *pchCommand )
{
	if ( nStatus == -1 )
	{
		SpewError( "%s: failed to run command: %s\n", pchFunction, pchCommand );
		return -1;
	}
	if ( nStatus & 0x7f )
	{
		SpewError( "%s: command exited unexpectedly: %s\n", pchFunction, pchCommand );
		return -1;
	}
	return ( nStatus >> 8 ) & 0xff;
}

// Splits a byte stream into the lines the callback receives.
class CLineSplitter
{
public:
	explicit CLineSplitter( const OutputCallback_t &fnOutput ) : m_fnOutput( fnOutput ) {}

	void Put( int ch )
	{
		if ( ch == '\b' )
		{
			// Progress output rewrites its line with backspaces: the text before the first of a run
			// is a finished state worth reporting.
			if ( m_chPrevious != '\b' )
				m_fnOutput( m_sbLine.Get() );
			if ( m_sbLine.Length() > 0 )
				m_sbLine.Truncate( m_sbLine.Length() - 1 );
		}
		else if ( ch == '\n' || ch == '\r' )
		{
			m_fnOutput( m_sbLine.Get() );
			m_sbLine.Clear();
		}
		else if ( ch != '\0' )
		{
			m_sbLine.AppendChar( char( ch ) );
		}
		m_chPrevious = ch;
	}

	void Finish()
	{
		if ( m_sbLine.Length() > 0 )
			m_fnOutput( m_sbLine.Get() );
	}

private:
	const OutputCallback_t &m_fnOutput;
	CUtlStringBuilder m_sbLine;
	int m_chPrevious = -1;
};

// A file made by mkstemp, closed and removed when this goes away.
class CTempFile
{
public:
	explicit CTempFile( const char *pchTemplate )
	{
		Q_strncpy( m_szPath, pchTemplate, sizeof( m_szPath ) );
		m_fd = mkstemp( m_szPath );
	}
	~CTempFile()
	{
		if ( m_fd < 0 )
			return;
		close( m_fd );
		unlink( m_szPath );
	}
	CTempFile( const CTempFile & ) = delete;
	CTempFile &operator=( const CTempFile & ) = delete;

	int Descriptor() const { return m_fd; }
	const char *Path() const { return m_szPath; }

private:
	char m_szPath[ 4096 ];
	int m_fd = -1;
};

// The whole file, up to its first NUL. False after a message when it could not be read.
bool BReadBack( const CTempFile &file, CUtlString &strOut )
{
	const off_t cubSize = lseek( file.Descriptor(), 0, SEEK_END );
	if ( cubSize < 0 )
	{
		SpewError( "%s: lseek %s: %s\n", "operator()", file.Path(), strerror( errno ) );
		return false;
	}
	if ( lseek( file.Descriptor(), 0, SEEK_SET ) < 0 )
	{
		SpewError( "%s: lseek start failed: %s\n", "operator()", strerror( errno ) );
		return false;
	}
	CUtlVector< char > vecBuffer;
	vecBuffer.AppendMultiple( int( cubSize ) + 1 );
	size_t cubRead = 0;
	bool bOk = true;
	while ( cubRead < size_t( cubSize ) )
	{
		const ssize_t n = read( file.Descriptor(), vecBuffer.Base() + cubRead, size_t( cubSize ) - cubRead );
		if ( n < 0 && errno == EINTR )
			continue;
		if ( n < 0 )
		{
			SpewError( "%s: read failed: %s\n", "operator()", strerror( errno ) );
			bOk = false;
			break;
		}
		if ( n == 0 )
			break;
		cubRead += size_t( n );
	}
	strOut.SetValue( vecBuffer.Base() );
	return bOk;
}
} // namespace

int RunCommand( const char *pchCommand, const OutputCallback_t &fnOutput, bool bFoldStderr, bool bAddSystemEnvPrefix )
{
	Assert( pchCommand );
	if ( !pchCommand )
		return -1;
	const char *pchPrefix = "";
	if ( bAddSystemEnvPrefix )
	{
		if ( Q_AfterPrefixCaseless( pchCommand, k_szSystemEnvPrefix ) )
			SpewWarning( "Command line is already escaped: %s", pchCommand );
		else
			pchPrefix = k_szSystemEnvPrefix;
	}
	const CUtlString strText =
		CUtlString::FromFormat( "%s %s %s %s", pchPrefix, pchCommand, bFoldStderr ? "2>&1" : "2>/dev/null", fnOutput ? "" : ">/dev/null" );
	SpewMsg( "RunCommand: %s\n", strText.Get() );

	if ( !fnOutput )
		return ExitStatusOrReport( system( strText.Get() ), "RunCommand", pchCommand );

	FILE *pPipe = popen( strText.Get(), "r" );
	if ( !pPipe )
	{
		SpewError( "%s: failed to run command: %s\n", "RunCommand", pchCommand );
		return -1;
	}
	CLineSplitter splitter( fnOutput );
	for ( int ch; ( ch = fgetc( pPipe ) ) != EOF; )
		splitter.Put( ch );
	splitter.Finish();
	const int nStatus = pclose( pPipe );
	// pclose's own failure (-1) has its low bits set, so it reads as an unexpected end.
	if ( nStatus & 0x7f )
	{
		SpewError( "%s: command exited unexpectedly: %s\n", "RunCommand", pchCommand );
		return -1;
	}
	return ( nStatus >> 8 ) & 0xff;
}

int RunCommandGetOutput( const char *pchCommand, CUtlString &strOutput, bool bFoldStderr, bool bAddSystemEnvPrefix )
{
	strOutput.Clear();
	const OutputCallback_t fnAppend = [ &strOutput ]( const char *pchLine ) {
		if ( *pchLine )
			strOutput += pchLine;
	};
	return RunCommand( pchCommand, fnAppend, bFoldStderr, bAddSystemEnvPrefix );
}

uint8_t RunCommandGetOutput( const char *pchCommand, CUtlString &strStdout, CUtlString &strStderr, bool bFoldStderr, bool bAddSystemEnvPrefix )
{
	Assert( pchCommand );
	if ( !pchCommand )
		return 255;
	static const char k_szStdoutTemplate[] = "/tmp/cmd-stdout.XXXXXX";
	static const char k_szStderrTemplate[] = "/tmp/cmd-stderr.XXXXXX";
	CTempFile stdoutFile( k_szStdoutTemplate );
	if ( stdoutFile.Descriptor() < 0 )
	{
		SpewError( "%s: mkstemp %s: errno %s\n", "RunCommandGetOutput", k_szStdoutTemplate, strerror( errno ) );
		return 255;
	}
	CTempFile stderrFile( k_szStderrTemplate );
	if ( stderrFile.Descriptor() < 0 )
	{
		SpewError( "%s: mkstemp %s: errno %s\n", "RunCommandGetOutput", k_szStderrTemplate, strerror( errno ) );
		return 255;
	}

	const CUtlString strStderrRedirect = bFoldStderr ? CUtlString( "2>&1" ) : CUtlString::FromFormat( "2>%s", stderrFile.Path() );
	const CUtlString strText = CUtlString::FromFormat( "%s %s >%s %s", bAddSystemEnvPrefix ? k_szSystemEnvPrefix : "", pchCommand,
		stdoutFile.Path(), strStderrRedirect.Get() );
	if ( strText.Length() > k_cchMaxCommandText )
	{
		SpewError( "%s: command too long: %s\n", "RunCommandGetOutput", pchCommand );
		return 255;
	}

	const int nExit = ExitStatusOrReport( system( strText.Get() ), "RunCommandGetOutput", pchCommand );
	if ( nExit < 0 )
		return 255;
	if ( !BReadBack( stdoutFile, strStdout ) || !BReadBack( stderrFile, strStderr ) )
		return 255;
	return uint8_t( nExit );
}
} // namespace LinuxHelpers
