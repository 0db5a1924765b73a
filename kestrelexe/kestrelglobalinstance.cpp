#include "kestrelexe/kestrelglobalinstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/registry/registry.h"
#include "raro1/fileio_posix.h"
#include "raro1/homeuserscope.h"
#include "raro1/useraccount.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"

namespace
{
constexpr const char k_szDefaultEventName[] = "Zorvik_KestrelIPC_Class";
constexpr const char k_szRegistryKey[] = "Software\\Zorvik\\Kestrel";
// The launcher type the exported interface reports for this program.
constexpr uint32_t k_unClientLauncherType = 3;
constexpr size_t k_cchToken = 16;
constexpr size_t k_cubPipeChunk = 2048;
// A writer that never ends its line cannot make the instance hold more than this.
constexpr size_t k_cchMaxPending = 1048577;

CKestrelGlobalInstance *s_pKestrelGlobalInstance = nullptr;
const char *s_pchEventNameForTesting = nullptr;

// "$HOME/.kestrel/<name>". Only the directory is resolved: the file itself is never reached through a
// link, so a link planted in its place is not followed.
CUtlString DotDirPath( const char *pchName )
{
	const char *pchHome = GetHomeVariable();
	char szDir[ PATH_MAX ];
	snprintf( szDir, sizeof( szDir ), "%s/.kestrel", pchHome ? pchHome : "" );
	char szResolved[ PATH_MAX ];
	if ( realpath( szDir, szResolved ) )
		Plat_strncpy( szDir, szResolved, sizeof( szDir ) );
	return CUtlString::FromFormat( "%s/%s", szDir, pchName );
}

// Opens without following a link and keeps the descriptor only for an object of the wanted type that
// this user owns. Never blocks, so a pipe planted where a file belongs cannot hang the caller.
int OpenOwned( const char *pchPath, int nFlags, mode_t unWantedType )
{
	const int fd = open( pchPath, nFlags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC );
	if ( fd < 0 )
		return -1;
	struct stat st;
	if ( fstat( fd, &st ) != 0 || ( st.st_mode & S_IFMT ) != unWantedType || st.st_uid != geteuid() )
	{
		close( fd );
		errno = EPERM;
		return -1;
	}
	return fd;
}

// Removes whatever has the name (a link is removed, not followed) and creates a fresh file in its place.
int CreateExclusive( const char *pchPath, mode_t unMode )
{
	unlink( pchPath );
	return open( pchPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, unMode );
}

bool BIsToken( const char *pchText, size_t cchText )
{
	if ( cchText != k_cchToken )
		return false;
	for ( size_t i = 0; i < cchText; ++i )
	{
		const char ch = pchText[ i ];
		if ( !( ( ch >= '0' && ch <= '9' ) || ( ch >= 'a' && ch <= 'f' ) ) )
			return false;
	}
	return true;
}

// The token of the running instance, from its file; false when there is no valid one.
bool BReadTokenFile( char ( &szToken )[ k_cchToken + 1 ] )
{
	szToken[ 0 ] = '\0';
	const CUtlString strPath = DotDirPath( "kestrel.token" );
	const int fd = OpenOwned( strPath.Get(), O_RDONLY, S_IFREG );
	if ( fd < 0 )
		return false;
	char szRead[ k_cchToken + 2 ];
	ssize_t nRead;
	do
		nRead = read( fd, szRead, sizeof( szRead ) );
	while ( nRead < 0 && errno == EINTR );
	close( fd );
	if ( nRead < 0 || !BIsToken( szRead, size_t( nRead ) ) )
		return false;
	memcpy( szToken, szRead, k_cchToken );
	szToken[ k_cchToken ] = '\0';
	return true;
}

// Every byte is compared, so the time taken says nothing about where a guess went wrong.
bool BTokenMatches( const char *pchLine, const char *pchToken )
{
	unsigned char ubDiff = 0;
	for ( size_t i = 0; i < k_cchToken; ++i )
		ubDiff |= static_cast< unsigned char >( pchLine[ i ] ^ pchToken[ i ] );
	return ubDiff == 0;
}

// The number in the first 64 bytes of the pid file; 0 when there is none.
long ReadPidFile()
{
	const CUtlString strPath = DotDirPath( "kestrel.pid" );
	const int fd = OpenOwned( strPath.Get(), O_RDONLY, S_IFREG );
	if ( fd < 0 )
		return 0;
	char szPid[ 65 ];
	ssize_t nRead;
	do
		nRead = read( fd, szPid, 64 );
	while ( nRead < 0 && errno == EINTR );
	close( fd );
	if ( nRead <= 0 )
		return 0;
	szPid[ nRead ] = '\0';
	return strtol( szPid, nullptr, 10 );
}

// The line a second start sends: "<token> <own arguments, quoted>\n".
void BuildForwardedLine( const char *pchToken, CUtlStringBuilder &sb )
{
	sb.Append( pchToken );
	sb.AppendChar( ' ' );
	int argc = 0;
	char **argv = Plat_GetCommandLineArgs( &argc );
	for ( int i = 0; i < argc; ++i )
		Q_AppendQuotedArgument( sb, argv[ i ], false );
	if ( argc <= 1 )
		sb.Append( " -foreground" );
	sb.AppendChar( '\n' );
}

// True when the running instance's pipe took the whole line.
bool BSendToRunningInstance()
{
	char szToken[ k_cchToken + 1 ];
	if ( !BReadTokenFile( szToken ) )
		return false;
	const CUtlString strPipe = DotDirPath( "kestrel.pipe" );
	// Opening for writing without blocking fails when nobody reads the pipe.
	const int fd = OpenOwned( strPipe.Get(), O_WRONLY, S_IFIFO );
	if ( fd < 0 )
		return false;
	CUtlStringBuilder sb;
	BuildForwardedLine( szToken, sb );
	const bool bSent = !sb.HasError() && BPosixFileWriteAll( fd, sb.Get(), int32_t( sb.Length() ) );
	close( fd );
	return bSent;
}
} // namespace

bool WriteTokenFile()
{
	uint8_t rgubToken[ k_cchToken / 2 ];
	CCrypto::GenerateRandomBlock( rgubToken, sizeof( rgubToken ) );
	char szToken[ k_cchToken + 1 ];
	for ( size_t i = 0; i < sizeof( rgubToken ); ++i )
		snprintf( szToken + 2 * i, 3, "%02hhx", rgubToken[ i ] );

	const CUtlString strPath = DotDirPath( "kestrel.token" );
	// As root with the user's HOME, only as the user could: nothing through a link of the user's.
	const CHomeUserScope user( GetHomeVariable() );
	const int fd = user.BOk() ? CreateExclusive( strPath.Get(), 0400 ) : -1;
	if ( fd < 0 )
	{
		SpewWarning( "fopen %s failed: %s\n", strPath.Get(), strerror( errno ) );
		return false;
	}
	const bool bWritten = BPosixFileWriteAll( fd, szToken, int32_t( k_cchToken ) );
	// The creation mode is narrowed by the umask only; make it exact.
	fchmod( fd, 0400 );
	close( fd );
	return bWritten;
}

bool BForwardToRunningInstance()
{
	const long nPid = ReadPidFile();
	if ( nPid >= 1 && nPid <= INT_MAX && kill( pid_t( nPid ), 0 ) == 0 && BSendToRunningInstance() )
		return true;

	const CUtlString strPidPath = DotDirPath( "kestrel.pid" );
	const CHomeUserScope user( GetHomeVariable() );
	if ( !user.BOk() )
		return false;
	const int fdPid = CreateExclusive( strPidPath.Get(), 0600 );
	if ( fdPid >= 0 )
	{
		char szPid[ 32 ];
		const int cchPid = snprintf( szPid, sizeof( szPid ), "%d\n", int( getpid() ) );
		BPosixFileWriteAll( fdPid, szPid, int32_t( cchPid ) );
		close( fdPid );
	}
	const CUtlString strPipePath = DotDirPath( "kestrel.pipe" );
	unlink( strPipePath.Get() );
	mkfifo( strPipePath.Get(), 0600 );
	WriteTokenFile();
	return false;
}

CKestrelGlobalInstance::CKestrelGlobalInstance()
	: m_Event( s_pchEventNameForTesting ? s_pchEventNameForTesting : k_szDefaultEventName, false, true )
{
	OpenNamedPipe();
	AssertMsg( m_NamedPipe >= 0, "m_NamedPipe >= 0" );
	BReadTokenFile( m_szToken );
	ResetInstanceRegistryValues();
}

CKestrelGlobalInstance::~CKestrelGlobalInstance()
{
	Registry_SetDWORD( k_ERegistryRootLocalMachine, k_szRegistryKey, "KestrelPID", 0 );
	while ( !m_queueCommands.IsEmpty() )
	{
		CUtlString *pCommand = nullptr;
		m_queueCommands.RemoveAtHead( pCommand );
		delete pCommand;
	}
	if ( m_NamedPipe >= 0 )
		close( m_NamedPipe );
}

bool CKestrelGlobalInstance::OpenNamedPipe()
{
	const CUtlString strPipe = DotDirPath( "kestrel.pipe" );
	m_NamedPipe = OpenOwned( strPipe.Get(), O_RDONLY, S_IFIFO );
	return m_NamedPipe >= 0;
}

void CKestrelGlobalInstance::ResetInstanceRegistryValues()
{
	Registry_SetDWORD( k_ERegistryRootLocalMachine, k_szRegistryKey, "KestrelPID", uint32_t( getpid() ) );
	Registry_DeleteValue( k_ERegistryRootLocalMachine, k_szRegistryKey, "TempAppCmdLine" );
	Registry_DeleteValue( k_ERegistryRootLocalMachine, k_szRegistryKey, "ReLaunchCmdLine" );
	Registry_SetDWORD( k_ERegistryRootLocalMachine, k_szRegistryKey, "ClientLauncherType", k_unClientLauncherType );
	m_Event.Reset();
}

void CKestrelGlobalInstance::QueueLine( const char *pchLine, size_t cchLine )
{
	if ( !m_szToken[ 0 ] || cchLine <= k_cchToken || pchLine[ k_cchToken ] != ' ' || !BTokenMatches( pchLine, m_szToken ) )
	{
		SpewWarning( "%s: dropped a command without the instance token\n", "ReadCommandsFromPipe" );
		return;
	}
	CUtlString *pCommand = new CUtlString;
	pCommand->SetValue( "" );
	pCommand->Append( pchLine + k_cchToken + 1, cchLine - k_cchToken - 1 );
	m_queueCommands.Insert( pCommand );
}

void CKestrelGlobalInstance::ReadCommandsFromPipe()
{
	static bool s_bReportedReadFailure = false;
	if ( m_NamedPipe < 0 )
		return;
	for ( ;; )
	{
		char rgchChunk[ k_cubPipeChunk ];
		const ssize_t nRead = read( m_NamedPipe, rgchChunk, sizeof( rgchChunk ) );
		if ( nRead > 0 )
		{
			if ( m_strPending.Length() >= k_cchMaxPending )
			{
				SpewWarning( "%s: pending command too large, truncating\n", "ReadCommandsFromPipe" );
				m_strPending.Clear();
			}
			m_strPending.Append( rgchChunk, size_t( nRead ) );
			continue;
		}
		if ( nRead < 0 && errno == EINTR )
			continue;
		// 0: no writer has the pipe open; EAGAIN: writers have it open but sent nothing more. Both
		// simply mean there is nothing to read now.
		if ( nRead < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !s_bReportedReadFailure )
		{
			s_bReportedReadFailure = true;
			AssertMsg( false, "%s: read failed: %s\n", "ReadCommandsFromPipe", strerror( errno ) );
		}
		break;
	}

	const char *pchStart = m_strPending.Get();
	const char *pchEnd = pchStart + m_strPending.Length();
	const char *pchLine = pchStart;
	while ( pchLine < pchEnd )
	{
		const char *pchNewline = static_cast< const char * >( memchr( pchLine, '\n', size_t( pchEnd - pchLine ) ) );
		if ( !pchNewline )
			break;
		QueueLine( pchLine, size_t( pchNewline - pchLine ) );
		pchLine = pchNewline + 1;
	}
	if ( pchLine != pchStart )
	{
		CUtlStringBuilder strRest;
		strRest.Append( pchLine, size_t( pchEnd - pchLine ) );
		m_strPending.Swap( strRest );
	}
}

void CKestrelGlobalInstance::PollForwardedCommands()
{
	if ( m_NamedPipe >= 0 )
		ReadCommandsFromPipe();
	if ( m_queueCommands.IsEmpty() )
		return;
	CUtlString *pCommand = nullptr;
	m_queueCommands.RemoveAtHead( pCommand );
	Registry_SetString( k_ERegistryRootLocalMachine, k_szRegistryKey, "TempAppCmdLine", pCommand->Get() );
	delete pCommand;
	m_Event.Set();
}

bool CKestrelGlobalInstance::BGetForwardedCommandLine( CUtlString *pOut )
{
	AssertMsg( pOut, "pOut" );
	if ( !pOut )
		return false;
	PollForwardedCommands();
	if ( !m_Event.Check() )
		return false;
	pOut->Clear();
	Registry_GetString( k_ERegistryRootLocalMachine, k_szRegistryKey, "TempAppCmdLine", pOut );
	if ( pOut->IsEmpty() )
		return false;
	ResetInstanceRegistryValues();
	return true;
}

void CreateKestrelGlobalInstance()
{
	AssertMsg( !s_pKestrelGlobalInstance, "!s_pKestrelGlobalInstance" );
	if ( s_pKestrelGlobalInstance )
		return;
	s_pKestrelGlobalInstance = new CKestrelGlobalInstance;
}

void DestroyKestrelGlobalInstance()
{
	delete s_pKestrelGlobalInstance;
	s_pKestrelGlobalInstance = nullptr;
}

CKestrelGlobalInstance *GetKestrelGlobalInstance()
{
	return s_pKestrelGlobalInstance;
}

bool KestrelGlobalInstance_BGetForwardedCommandLine( CUtlString *pOut )
{
	CKestrelGlobalInstance *pInstance = GetKestrelGlobalInstance();
	return pInstance && pInstance->BGetForwardedCommandLine( pOut );
}

void SetKestrelGlobalInstanceEventNameForTesting( const char *pchName )
{
	s_pchEventNameForTesting = pchName;
}
