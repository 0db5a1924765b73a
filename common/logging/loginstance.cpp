// The file side of a log instance: naming, rotation and retention, opening with retries, writing,
// tear-off, rename and close. Rendering of events lives in logrender.cpp.
#include "common/logging/loginstance.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "common/logging/logger.h"
#include "common/logging/logger_internal.h"
#include "raro1/convar.h"
#include "raro1/diriterator.h"
#include "raro1/fileio_path.h"
#include "rtime.h"
#include "strata/random.h"
#include "strata/strtools.h"
#include "zuza0/qprof.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

namespace
{
constexpr int k_cchWriteBuffer = 1024;
// A full prefix plus the longest suffix: a dot, ten stamp characters and ".txt" make 15, and the
// terminator 16.
constexpr int k_cchPath = CLogInstance::k_cchPrefixMax + 32;
constexpr int k_msOpenRetryPauseMax = 250;

std::atomic< int > s_msOpenRetryPauseMax{ k_msOpenRetryPauseMax };
std::atomic< bool > s_bReportedUnparsedName{ false };
std::atomic< bool > s_bReportedNoCleanupLimit{ false };
std::atomic< bool > s_bReportedTearOffCloseFailure{ false };

const char k_szLogStarted[] = "Log started.\n";
const char k_szLogStopped[] = "Log stopped.\n";

// The directory part of a prefix ("." when it has none) and its last component.
void SplitPrefix( const char *pchPrefix, char *pchDir, int cchDir, const char **ppchName )
{
	const char *pchSlash = strrchr( pchPrefix, '/' );
	if ( !pchSlash )
	{
		Q_strncpy( pchDir, ".", cchDir );
		*ppchName = pchPrefix;
		return;
	}
	// For "plogs/name" the part is 5 characters long and 6 are passed as the size, to leave room
	// for the terminator. For "/name" the part would be empty, so the root itself is copied
	// instead.
	const int cchPart = static_cast< int >( pchSlash - pchPrefix );
	Q_strncpy( pchDir, cchPart == 0 ? "/" : pchPrefix, std::min( cchDir, cchPart == 0 ? 2 : cchPart + 1 ) );
	*ppchName = pchSlash + 1;
}

// Pads the stamp with spaces to ten characters, so 1000 gives "x.      1000.txt". The %u of the
// rotation's scan skips those spaces, and pruning calls this again to get the same name back from
// the number.
void TornOffName( char *pchOut, int cchOut, const char *pchPrefix, uint32_t unStamp )
{
	Q_snprintf( pchOut, cchOut, "%s.%10u.txt", pchPrefix, unStamp );
}
} // namespace

void CLogInstance::SetOpenRetryPauseMaxForTesting( int msMax ) { s_msOpenRetryPauseMax.store( msMax ); }

CLogInstance::CLogInstance( bool bMain, bool bPersistent, int cDaysKeepPersistentLogFiles, int nLogLevel )
	: m_bMain( bMain ), m_bPersistent( bPersistent ), m_cSecsKeep( cDaysKeepPersistentLogFiles * 86400 ), m_nLogLevel( nLogLevel )
{
	if ( bPersistent )
		LoggerAssert( cDaysKeepPersistentLogFiles > 0, "cDaysKeepPersistentLogFiles > 0" );
	LoggerAssert( m_ThreadLocalSpewReentrancyGuardInstance.Get() == nullptr, "0 == m_ThreadLocalSpewReentrancyGuardInstance.Get()" );
	m_LogEventPrev.m_rtime = CRTime::RTime32TimeCur();
}

CLogInstance::~CLogInstance()
{
	// The owner closes first; a file still open here is closed without the closing line.
	if ( m_pFile )
		fclose( m_pFile );
}

void CLogInstance::SetPrefix( const char *pchPrefix ) { Q_strncpy( m_rgchPrefixFileName, pchPrefix ? pchPrefix : "", sizeof( m_rgchPrefixFileName ) ); }

bool CLogInstance::BOpenLogFile( bool bRetry )
{
	LoggerAssert( ThreadInMainThread(), "ThreadInMainThread()" );
	LoggerAssert( m_pFile == nullptr, "NULL == m_pFile" );
	LoggerAssert( m_rgchPrefixFileName[ 0 ] != 0, "0 != m_rgchPrefixFileName[0]" );
	// The loop below overwrites the member, so the suffix has to be added to this copy. Otherwise
	// the third retry would try "x-1-2-3" and not "x-3".
	char rgchBase[ k_cchPrefixMax + 1 ];
	Q_strncpy( rgchBase, m_rgchPrefixFileName, sizeof( rgchBase ) );
	if ( BOpenAttempt() )
		return true;
	if ( !bRetry )
		return false;
	for ( int n = 1; n <= k_nOpenRetries; ++n )
	{
		// Sleeps on the main thread: at the default maximum, 48 pauses of up to 250 ms can add up
		// to 12 seconds.
		ThreadSleep( static_cast< uint32_t >( RandomInt( 0, s_msOpenRetryPauseMax.load() ) ) );
		Q_snprintf( m_rgchPrefixFileName, sizeof( m_rgchPrefixFileName ), "%s-%d", rgchBase, n );
		if ( BOpenAttempt() )
			return true;
	}
	return false;
}

bool CLogInstance::BOpenAttempt()
{
	// Rotation has to come first, because opening with "w" empties an existing current file. When
	// the leftover cannot be renamed, the attempt ends here and its text stays intact.
	if ( !BRotateLogFiles() )
		return false;
	// Cleared before the open, so that after a failure the main log doesn't report the name of a
	// file it no longer writes.
	if ( m_bMain )
		m_sCurrentFilename.Clear();
	char rgchPath[ k_cchPath ];
	Q_snprintf( rgchPath, sizeof( rgchPath ), "%s.current.txt", m_rgchPrefixFileName );
	m_pFile = fopen( rgchPath, "w" );
	m_bOpened = m_pFile != nullptr;
	m_cubFile = 0;
	if ( !m_pFile )
		return false;
	// Keeps the descriptor from staying open in programs that this process starts with exec.
	fcntl( fileno( m_pFile ), F_SETFD, FD_CLOEXEC );
	if ( m_bMain )
		m_sCurrentFilename = rgchPath;
	WriteRaw( k_szLogStarted, sizeof( k_szLogStarted ) - 1 );
	// WriteRaw doesn't count what it writes, so the 13 bytes of the opening line are added here by
	// hand.
	m_cubFile += sizeof( k_szLogStarted ) - 1;
	m_cubTotal += sizeof( k_szLogStarted ) - 1;
	m_bFileAtLineStart = true;
	return true;
}

// Makes one pass over the directory, tearing off the current file, collecting stamps and deleting
// expired persistent logs, then prunes ordinary logs by count. Only a failed rename of the current
// file returns false; a failed deletion goes unreported.
bool CLogInstance::BRotateLogFiles()
{
	LoggerAssert( ThreadInMainThread(), "ThreadInMainThread()" );
	char rgchDir[ k_cchPath ];
	const char *pchName = nullptr;
	SplitPrefix( m_rgchPrefixFileName, rgchDir, sizeof( rgchDir ), &pchName );

	char rgchPattern[ k_cchPath ];
	Q_snprintf( rgchPattern, sizeof( rgchPattern ), "%s.*.txt", pchName );
	char rgchCurrent[ k_cchPath ];
	Q_snprintf( rgchCurrent, sizeof( rgchCurrent ), "%s.current.txt", pchName );
	// The scan pattern "<name>.%u.txt", with any '%' of the name doubled.
	char rgchScan[ 2 * k_cchPath ];
	{
		int i = 0;
		// Each step adds at most two characters, so stopping 16 short of the end leaves room for
		// ".%u.txt" and its terminator. A name "a%b" becomes "a%%b.%u.txt", which sscanf matches
		// literally.
		for ( const char *pch = pchName; *pch && i < ( int )sizeof( rgchScan ) - 16; ++pch )
		{
			rgchScan[ i++ ] = *pch;
			if ( *pch == '%' )
				rgchScan[ i++ ] = '%';
		}
		Q_strncpy( rgchScan + i, ".%u.txt", sizeof( rgchScan ) - i );
	}

	const RTime32 rtimeNow = CRTime::RTime32TimeCur();
	const RTime32 rtimeMidnight = CRTime::RTime32BeginningOfDay( rtimeNow );
	std::vector< uint32_t > vecStamps;
	CDirIterator it( rgchDir, rgchPattern );
	while ( it.BNextFile() )
	{
		const char *pchEntry = it.CurrentFileName();
		char rgchEntryPath[ 2 * k_cchPath ];
		Q_snprintf( rgchEntryPath, sizeof( rgchEntryPath ), "%s/%s", rgchDir, pchEntry );
		if ( Q_stricmp( pchEntry, rgchCurrent ) == 0 )
		{
			// Two tear-offs within one second would share a name; the later one takes the next free
			// second rather than replacing the earlier file.
			uint32_t unStamp = rtimeNow;
			char rgchTornOff[ k_cchPath ];
			TornOffName( rgchTornOff, sizeof( rgchTornOff ), m_rgchPrefixFileName, unStamp );
			while ( BFileExists( rgchTornOff ) )
				TornOffName( rgchTornOff, sizeof( rgchTornOff ), m_rgchPrefixFileName, ++unStamp );
			if ( rename( rgchEntryPath, rgchTornOff ) != 0 )
				return false;
			m_sPreviousFilename = rgchTornOff;
			// The file just torn off counts towards the limit as well, so the 99 files kept
			// include it.
			vecStamps.push_back( unStamp );
			continue;
		}
		unsigned int unStamp = 0;
		// A name without a number in the stamp's place, such as "x.notes.txt", is reported once
		// per process and left on disk.
		if ( sscanf( pchEntry, rgchScan, &unStamp ) != 1 )
		{
			if ( !s_bReportedUnparsedName.exchange( true ) )
				LoggerAssert( false, "Failed to find time in logfile name" );
			continue;
		}
		// The stamps gathered here matter only to the pruning of ordinary logs below; a persistent
		// log without a day limit deletes nothing.
		if ( !m_bPersistent || m_cSecsKeep == 0 )
		{
			vecStamps.push_back( unStamp );
		}
		else if ( static_cast< int64_t >( unStamp ) + m_cSecsKeep < static_cast< int64_t >( rtimeMidnight ) )
		{
			// The age is measured from the start of today, not from now. With two days to keep, on
			// the 10th a file from 23:00 on the 7th goes and one from 01:00 on the 8th stays. The
			// sum is taken in 64 bits so that a late stamp can't wrap.
			LogEvent( __FILE__, __LINE__, k_ESpewSystem, SPEW_WARNING, 2, 1, nullptr,
				"Persistent logfile %s is past the keep until date - cleaning up\n", pchEntry );
			UnlinkFile( rgchEntryPath );
		}
	}

	if ( !m_bPersistent )
	{
		// Oldest first, by signed difference, so the order survives a wrap of the 32-bit clock:
		// 0xFFFFFFFF sorts before 5, as the difference is -6. This holds while the stamps lie
		// within 2^31 seconds of each other.
		std::sort( vecStamps.begin(), vecStamps.end(),
			[]( uint32_t a, uint32_t b ) { return static_cast< int32_t >( a - b ) < 0; } );
		// With 120 files the 21 oldest go. The comparison comes first because an unsigned
		// subtraction would wrap when there are fewer than 99.
		const size_t cExcess = vecStamps.size() > k_cTornOffFilesKept ? vecStamps.size() - k_cTornOffFilesKept : 0;
		for ( size_t i = 0; i < cExcess; ++i )
		{
			char rgchOld[ k_cchPath ];
			TornOffName( rgchOld, sizeof( rgchOld ), m_rgchPrefixFileName, vecStamps[ i ] );
			remove( rgchOld );
		}
	}
	else if ( m_cSecsKeep == 0 && !s_bReportedNoCleanupLimit.exchange( true ) )
	{
		LoggerAssert( false, "Persistent Logfiles created which have no cleanup limit specified!" );
	}
	return true;
}

void CLogInstance::Write( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	WriteV( pchFormat, args );
	va_end( args );
}

void CLogInstance::WriteV( const char *pchFormat, va_list args )
{
	LoggerAssert( ThreadInMainThread(), "ThreadInMainThread()" );
	WriteToLog( pchFormat, args );
	// Checked after the write, so a line is not split between two files and a file can end a
	// little above the limit. WriteToLog and WriteString skip this check.
	if ( m_cubFile >= k_cubTearOffSize && enable_log_tear_off.GetInt() != 0 )
		BTearOffLogFile();
}

void CLogInstance::WriteToLog( const char *pchFormat, va_list args )
{
	CQProfScope scope( "CLogInstance::WriteToLog", k_nBudgetGroupLogger );
	if ( !m_pFile )
		return;
	// Compares the format and not the rendered text, so "%s" given "\n" is still written.
	if ( m_bFileAtLineStart && pchFormat && strcmp( pchFormat, "\n" ) == 0 )
		return;
	char rgchLine[ k_cchWriteBuffer ];
	int cch = Q_vsnprintf( rgchLine, sizeof( rgchLine ), pchFormat, args );
	if ( cch <= 0 )
		return;
	// A line of exactly 1023 characters is treated like a longer one: 1019 characters stay,
	// "...\n" fills positions 1019 to 1022, and the terminator that WriteRaw asserts goes to 1023.
	if ( cch >= k_cchWriteBuffer - 1 )
	{
		cch = k_cchWriteBuffer - 1;
		memcpy( rgchLine + cch - 4, "...\n", 4 );
		rgchLine[ cch ] = 0;
	}
	WriteRaw( rgchLine, cch );
	m_cubFile += cch;
	m_cubTotal += cch;
}

void CLogInstance::WriteRaw( const char *pchText, int cch )
{
	LoggerAssert( cch > 0 && pchText[ cch ] == 0 && pchText[ cch - 1 ] != 0, "pchText[cch] == 0 && pchText[cch - 1] != 0" );
	if ( !m_pFile || cch <= 0 )
		return;
	// The text is passed as one item of cch bytes, so a result of 1 means that all of it was
	// accepted.
	const size_t ret = fwrite( pchText, static_cast< size_t >( cch ), 1, m_pFile );
	LoggerAssert( ret == 1, "1 == ret" );
}

void CLogInstance::WriteString( const char *pchText )
{
	if ( !m_pFile || !pchText || !*pchText )
		return;
	const int cch = static_cast< int >( strlen( pchText ) );
	WriteRaw( pchText, cch );
	m_cubFile += cch;
	m_cubTotal += cch;
}

bool CLogInstance::BCloseInternal()
{
	if ( !m_pFile )
		return true;
	WriteString( k_szLogStopped );
	// Flushing separately shows a write error while the file can still be kept; m_pFile stays set,
	// and later writes go on into the same file.
	if ( fflush( m_pFile ) != 0 )
		return false;
	fclose( m_pFile );
	m_pFile = nullptr;
	// Only the count for this file restarts; m_cubTotal runs on across tear-offs and renames.
	m_cubFile = 0;
	return true;
}

void CLogInstance::CloseLogFile()
{
	LoggerAssert( ThreadInMainThread(), "ThreadInMainThread()" );
	BCloseInternal();
}

bool CLogInstance::BCloseLogFile() { return BCloseInternal(); }

void CLogInstance::Shutdown()
{
	LoggerAssert( ThreadInMainThread(), "ThreadInMainThread()" );
	BCloseInternal();
}

bool CLogInstance::BTearOffLogFile()
{
	LoggerAssert( ThreadInMainThread(), "ThreadInMainThread()" );
	if ( !BCloseInternal() )
	{
		if ( !s_bReportedTearOffCloseFailure.exchange( true ) )
			AssertMsgFailed( __FILE__, __LINE__, "Failed to close logfile with prefix %s during BTearOffLogFile call!", m_rgchPrefixFileName );
		return false;
	}
	// The closed file still has its "current" name, and the rotation inside the open moves it
	// away. If the open fails, the instance has no file and later writes are dropped.
	return BOpenLogFile( false );
}

bool CLogInstance::BRenameLogFile( const char *pchNewPrefix )
{
	LoggerAssert( ThreadInMainThread(), "ThreadInMainThread()" );
	if ( !BCloseInternal() )
	{
		// The failed close left the old file open, so this line still reaches it.
		WriteString( "Close before rename failed. Log will keep its old name\n" );
		return false;
	}
	// Only the prefix changes; the old file keeps its "<old prefix>.current.txt" name on disk
	// until an open under that prefix rotates it.
	SetPrefix( pchNewPrefix );
	return BOpenLogFile( false );
}

bool CLogInstance::BFlush()
{
	if ( !ThreadInMainThread() )
	{
		LoggerAssert( false, "ThreadInMainThread()" );
		return false;
	}
	return BFlushAnyThread();
}

// Having no file counts as success.
bool CLogInstance::BFlushAnyThread() { return !m_pFile || fflush( m_pFile ) == 0; }

void CLogInstance::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CLogInstance", this, pchName );
	validator.Push( "CLogEvent", &m_LogEventPrev, "m_LogEventPrev" );
	if ( m_LogEventPrev.m_pchFormat )
		validator.ClaimArrayMemory( m_LogEventPrev.m_pchFormat, true );
	if ( m_LogEventPrev.m_bufferVarArgs.Base() )
		validator.ClaimMemory( m_LogEventPrev.m_bufferVarArgs.Base() );
	validator.Pop();
	for ( const CUtlString *pString : { &m_sCurrentFilename, &m_sPreviousFilename } )
		if ( !pString->IsEmpty() )
			validator.ClaimMemory( pString->Get() );
	validator.Pop();
}
