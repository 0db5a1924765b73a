// The bootstrap log: opening with its one-generation rotation, and writing lines.
#include "kestrelexe/bootstraplogfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/clientdirectories/homeowner.h"
#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/markerfile.h"
#include "raro1/fileio_path.h"
#include "raro1/utlstring.h"
#include "rtime.h"
#include "strata/strtools.h"

CBootstrapLogFile::CBootstrapLogFile() : CFileWriter( false )
{
	Q_strncpy( m_szName, "bootstrap_log", sizeof( m_szName ) );
}

bool CBootstrapLogFile::BOpen()
{
	return BOpenIn( GetLoggingDir() );
}

bool CBootstrapLogFile::BOpenIn( const char *pchDir )
{
	if ( BIsOpen() )
		return true;

	char szCurrent[ 4096 ];
	char szPrevious[ 4096 ];
	Q_snprintf( szCurrent, sizeof( szCurrent ), "%s/%s.txt", pchDir, m_szName );
	Q_snprintf( szPrevious, sizeof( szPrevious ), "%s/%s.previous.txt", pchDir, m_szName );

	// Only ever written by its own name: a link planted there (met by a start as root with the user's
	// HOME too) is removed, never followed to size, rotate or append to what it names. The open below
	// refuses a link that appears meanwhile and replaces it.
	BClearWrongEntryAt( szCurrent );

	// Rotation happens only here: a log that grows past the size while the process runs waits for the
	// next start.
	if ( ::GetFileSize( szCurrent ) >= int64_t( m_unRotationSize ) )
	{
		BDeleteFile( szPrevious );
		BRenameFile( szCurrent, szPrevious );
	}

	// The file writer would create missing directories; the logging directory is made when it is first
	// computed, so a missing one means the log is not wanted there.
	if ( !BIsValidDirectory( pchDir ) )
		return false;
	// A start as root with the user's HOME makes a missing log (a rotated one's successor too) the
	// user's before a line goes in, or the user's own starts could never write it.
	uid_t uid;
	gid_t gid;
	if ( BHomeOwnerFor( szCurrent, &uid, &gid ) )
	{
		const int fd = OpenHomeEntry( szCurrent, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 );
		if ( fd < 0 && errno != EEXIST )
			return false;
		if ( fd >= 0 )
			close( fd );
	}
	if ( !BOpenFile( szCurrent, true, true, pchDir ) || !BIsOpen() )
		return false;
	Write( "\r\n\r\n", 4 );
	return BIsOpen();
}

void CBootstrapLogFile::Log( const char *pchText )
{
	if ( !m_bEnabled || m_unRotationSize == 0 )
		return;

	m_Mutex.Lock();
	if ( BIsOpen() )
	{
		// Rendered from the clock directly: the process-wide cached time and its texts belong to the
		// main thread, and lines come from the updater thread too.
		const char *pchTime = CRTime::RTime32ToString( RTime32( time( nullptr ) ) );
		CUtlStringBuilder line;
		line.Format( "[%s] %s", pchTime, pchText ? pchText : "" );
		size_t cchLine = line.Length();
		while ( cchLine > 0 && ( line.Get()[ cchLine - 1 ] == '\r' || line.Get()[ cchLine - 1 ] == '\n' ) )
			--cchLine;
		line.Truncate( cchLine );
		line.Append( "\r\n" );
		Write( line.Get(), uint32_t( line.Length() ) );
	}
	m_Mutex.Unlock();
}
