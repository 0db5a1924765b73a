// The bootstrap log: opening with its one-generation rotation, and writing lines.
#include "kestrelexe/bootstraplogfile.h"

#include <ctime>

#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/markerfile.h"
#include "raro1/fileio_path.h"
#include "raro1/homeuserscope.h"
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

	// A start as root with the user's HOME sizes, rotates, makes and opens the log only as the user
	// could: a link of the user's on the way to a folder of someone else's leads to nothing written, as
	// a read-only home does, and a log made is the user's, whose own starts write it next.
	const CHomeUserScope user( szCurrent );
	if ( !user.BOk() )
		return false;

	// Only ever written by its own name: a link planted there is removed, never followed to size,
	// rotate or append to what it names. The open below refuses a link that appears meanwhile and
	// replaces it.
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
