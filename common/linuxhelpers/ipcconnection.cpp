// lsof's field output (-F upnR) read line by line.
#include "common/linuxhelpers/ipcconnection.h"

#include <unistd.h>

#include <atomic>

#include "common/linuxhelpers/platformfacts.h"
#include "common/linuxhelpers/programsearch.h"
#include "raro1/childprogram_internal.h"
#include "raro1/fileio_path.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
const char k_szFunction[] = "GetIPCConnectionDetails";
constexpr size_t k_cubMaxLsofOutput = 4 * 1024 * 1024;

// Each of the parse assertions is reported once per process.
std::atomic< bool > s_bAssertedAddress{ false };
std::atomic< bool > s_bAssertedEmptyAddress{ false };
std::atomic< bool > s_bAssertedPort{ false };

// Tries four fixed places in order, then PATH. An empty result means lsof was found nowhere, after
// one warning; the caller must not run it.
CUtlString FindLsof()
{
	for ( EOutsidePath ePath : { k_EOutsidePathLsofUsrSbin, k_EOutsidePathLsofUsrBin, k_EOutsidePathLsofSbin, k_EOutsidePathLsofBin } )
	{
		if ( BIsFileExecutable( OutsidePath( ePath ) ) )
			return CUtlString( OutsidePath( ePath ) );
	}
	CUtlString strFound = FindProgramInPath( "lsof" );
	if ( strFound.IsEmpty() )
		SpewWarning( "Warning: %s: lsof is required to run kestrel and it may not be available - please install", k_szFunction );
	return strFound;
}

// What the lines of one process set say.
struct LsofProcess_t
{
	int m_nPid = 0;
	int m_nParentPid = 0;
	// No real user has -1, so a name line that comes before a user line counts as another user's.
	int m_nUid = -1;
};

// lsof names a process first and its connections after it, so the p, R and u values are kept from
// line to line and applied to each n line that follows.
class CLsofReader
{
public:
	CLsofReader( uint16_t usPort, int *pnPid ) : m_usPort( usPort ), m_pnPid( pnPid ) {}

	// False when reading must stop.
	bool BReadLine( const char *pchLine )
	{
		SpewMsg( "%s: %s", k_szFunction, pchLine );
		// A letter with no value is skipped and does not make the result true.
		if ( strlen( pchLine ) < 2 )
			return true;
		const char *pchValue = pchLine + 1;
		switch ( pchLine[ 0 ] )
		{
		case 'p':
			m_process.m_nPid = Q_atoi( pchValue );
			break;
		case 'R':
			m_process.m_nParentPid = Q_atoi( pchValue );
			break;
		case 'u':
			m_process.m_nUid = Q_atoi( pchValue );
			break;
		case 'n':
			if ( !BReadName( pchLine ) )
			{
				m_bResult = false;
				return false;
			}
			break;
		default:
			break;
		}
		// A line of two or more characters that does not stop the reading counts as output, so
		// "f3" alone yields true.
		m_bResult = true;
		return true;
	}

	bool BResult() const { return m_bResult; }

private:
	// "local->remote"; false for an entry of another user.
	bool BReadName( const char *pchLine )
	{
		CUtlVector< CUtlString > vecEnds;
		const char *rgpchArrow[] = { "->" };
		const char *rgpchScratch[ 1 ];
		Q_SplitString( pchLine + 1, rgpchArrow, rgpchScratch, 1, vecEnds );
		// A name without an arrow, such as "localhost:5000", gives one part; it is reported and
		// reading goes on.
		if ( vecEnds.Count() != 2 )
		{
			SpewWarning( "Warning: %s: unexpected number of address fields", k_szFunction );
			// The port test comes first so that the once-only flag is not spent on a case that
			// does not assert.
			if ( m_nLastPort < 1 && !s_bAssertedAddress.exchange( true ) )
				AssertMsg( false, "lsof reported an unexpected address: %s", pchLine );
			return true;
		}
		CUtlVector< CUtlString > vecLocal;
		const char *rgpchColon[] = { ":" };
		Q_SplitString( vecEnds[ 0 ].Get(), rgpchColon, rgpchScratch, 1, vecLocal );
		if ( vecLocal.Count() == 0 )
		{
			SpewWarning( "Error: %s: empty address field", k_szFunction );
			if ( m_nLastPort < 1 && !s_bAssertedEmptyAddress.exchange( true ) )
				AssertMsg( false, "lsof reported an empty address field" );
			return true;
		}
		// The last piece is the port, for IPv6 too: "[::1]:80" ends in 80. A service name such as
		// "http" parses to 0.
		m_nLastPort = Q_atoi( vecLocal[ vecLocal.Count() - 1 ].Get() );
		if ( m_nLastPort < 1 )
		{
			if ( !s_bAssertedPort.exchange( true ) )
				AssertMsg( false, "Failed to parse lsof source port" );
			return true;
		}
		if ( m_process.m_nUid != int( getuid() ) )
			return false;
		// Our own entry reads local 5000 to remote 80 and fails this test for port 80; the other
		// end's entry reads 80 to 5000 and passes.
		if ( m_nLastPort == m_usPort )
		{
			if ( m_process.m_nParentPid != int( getpid() ) )
			{
				if ( m_pnPid )
					*m_pnPid = m_process.m_nPid;
			}
			else
			{
				// The caller's pid is left alone, so it stays 0 unless an earlier entry set it.
				AssertMsg( false, "Detected leaked fd" );
			}
		}
		return true;
	}

	const uint16_t m_usPort;
	int *const m_pnPid;
	LsofProcess_t m_process;
	int m_nLastPort = 0;
	bool m_bResult = false;
};
} // namespace

bool GetIPCConnectionDetails( const CIPAndPort &addrRemote, int *pnPid )
{
	// Set before the address check so that the failure returns below leave 0, not the caller's old
	// value.
	if ( pnPid )
		*pnPid = 0;
	if ( !addrRemote.IsValid() || addrRemote.GetPort() == 0 )
	{
		SpewWarning( "Error: %s: invalid address", k_szFunction );
		return false;
	}

	// Without lsof in the list or on PATH nothing runs (a bare name would be looked up in the working
	// directory).
	const CUtlString strProgram = FindLsof();
	char szAddress[ 256 ];
	addrRemote.ToString( szAddress, sizeof( szAddress ), false );
	const CUtlString strTarget = CUtlString::FromFormat( "TCP@%s", szAddress );
	SpewMsg( "%s: %s", k_szFunction,
		CUtlString::FromFormat( "%s -P -F upnR -i %s", strProgram.IsEmpty() ? "lsof" : strProgram.Get(), strTarget.Get() ).Get() );

	// The array borrows from strProgram and strTarget, which must live until the run ends; the
	// null closes the list. -P keeps ports as numbers, which BReadName needs.
	const char *rgpchArgv[] = { strProgram.Get(), "-P", "-F", "upnR", "-i", strTarget.Get(), nullptr };
	CUtlString strOutput;
	int nExitStatus = -1;
	const ChildProgramInternal::ERunResult eResult = strProgram.IsEmpty()
		? ChildProgramInternal::k_ERunNotStarted
		: ChildProgramInternal::RunProgram( strProgram.Get(), rgpchArgv, false, k_cubMaxLsofOutput, &strOutput, &nExitStatus );
	if ( eResult == ChildProgramInternal::k_ERunNotStarted )
	{
		SpewWarning( "Error: %s: popen failed", k_szFunction );
		return false;
	}

	CLsofReader reader( addrRemote.GetPort(), pnPid );
	CUtlVector< CUtlString > vecLines;
	const char *rgpchNewline[] = { "\n" };
	const char *rgpchScratch[ 1 ];
	Q_SplitString( strOutput.Get(), rgpchNewline, rgpchScratch, 1, vecLines );
	for ( int i = 0; i < vecLines.Count(); ++i )
	{
		if ( !reader.BReadLine( vecLines[ i ].Get() ) )
			break;
	}

	// Failure of the command is only reported: one good entry followed by exit status 2 still
	// returns true and the pid.
	if ( eResult != ChildProgramInternal::k_ERunOk || nExitStatus < 0 )
		SpewWarning( "%s: command exited unexpectedly\n", k_szFunction );
	else if ( nExitStatus != 0 )
		SpewWarning( "%s: command failed: %d\n", k_szFunction, nExitStatus );
	return reader.BResult();
}
