// Rendering of one queued event by a log instance: listeners first, then routing by the event's and
// the group's levels to the file, the console hook and the assertion hook, with runs of identical
// events collapsed and a prefix (time, group, address, account, transaction) at each line start.
#include <cstring>

#include "common/kestrelid/kestrelid.h"
#include "common/logging/logevent.h"
#include "common/logging/logger.h"
#include "common/logging/logger_internal.h"
#include "common/logging/loginstance.h"
#include "rtime.h"
#include "strata/strtools.h"
#include "zuza0/qprof.h"
#include "zuza0/threadtools_id.h"

namespace
{
constexpr int k_cchMessage = 4096;
constexpr int k_cchLine = k_cchMessage + 256;
constexpr int k_cchGroupColumn = 9;
// From the sixth repeat on a run is collapsed: the sixth is written as "...", later ones dropped.
constexpr int k_cRepeatsWritten = 5;

// Appends formatted text at *pcch, never past cchOut - 1.
void AppendF( char *pchOut, int cchOut, int *pcch, const char *pchFormat, ... ) __attribute__( ( format( printf, 4, 5 ) ) );
void AppendF( char *pchOut, int cchOut, int *pcch, const char *pchFormat, ... )
{
	if ( *pcch >= cchOut - 1 )
		return;
	va_list args;
	va_start( args, pchFormat );
	*pcch += Q_vsnprintf( pchOut + *pcch, static_cast< size_t >( cchOut - *pcch ), pchFormat, args );
	va_end( args );
}
} // namespace

void CLogger::GeneratePrefixFromLogWatchParam( char *pchOut, int cchOut, const char *pchMsg, const CLogEvent &event, bool bWithTimeStamp,
	bool *pbEndsWithNewline )
{
	CQProfScope scope( "CLogger::GeneratePrefixFromLogWatchParam", k_nBudgetGroupLogger );
	if ( !pchOut || cchOut <= 0 )
	{
		LoggerAssert( false, "pchMsg" );
		return;
	}
	if ( !pchMsg )
		pchMsg = "";
	const size_t cchMsg = strlen( pchMsg );
	if ( pbEndsWithNewline )
		*pbEndsWithNewline = cchMsg > 0 && pchMsg[ cchMsg - 1 ] == '\n';
	if ( strcmp( pchMsg, "\n" ) == 0 )
	{
		Q_strncpy( pchOut, pchMsg, cchOut );
		return;
	}

	pchOut[ 0 ] = 0;
	int cch = 0;
	if ( bWithTimeStamp )
	{
		char rgchTime[ 128 ];
		CRTime::RTime32Strftime( rgchTime, event.m_rtime, "%Y-%m-%d %H:%M:%S", true );
		AppendF( pchOut, cchOut, &cch, "%s ", rgchTime );
	}
	// Short names are padded to a column; a negative width left-justifies, so longer names are
	// followed by one space for each character past the column, at least one.
	const char *pchGroup = GetSpewGroupName( event.m_eGroup );
	const int cchGroup = static_cast< int >( strlen( pchGroup ) );
	const int nWidth = cchGroup == k_cchGroupColumn ? 1 : k_cchGroupColumn - cchGroup;
	AppendF( pchOut, cchOut, &cch, "[%s]%-*s", pchGroup, nWidth, " " );
	if ( LoggerInternal::BIsWatchableAddress( event.m_adr ) )
	{
		char rgchAdr[ 48 ];
		event.m_adr.ToString( rgchAdr, sizeof( rgchAdr ), true );
		AppendF( pchOut, cchOut, &cch, "[IP:%s] ", rgchAdr );
	}
	if ( static_cast< uint32_t >( event.m_ulKestrelID ) != 0 )
		AppendF( pchOut, cchOut, &cch, "[ID:%s] ", CKestrelID::Render( event.m_ulKestrelID ) );
	if ( event.m_ulTransactionID != UINT64_MAX )
		AppendF( pchOut, cchOut, &cch, "[TXN:%llu] ", static_cast< unsigned long long >( event.m_ulTransactionID ) );
	if ( cch < cchOut - 1 )
		Q_strncpy( pchOut + cch, pchMsg, static_cast< size_t >( cchOut - cch ) );
}

void CLogInstance::EmitEventNow( const CLogEvent &event, bool bCrashFlush )
{
	CQProfScope scope( "CLogInstance::EmitEventNow", k_nBudgetGroupLogger );
	if ( !ThreadInMainThread() )
	{
		LoggerAssert( false, "ThreadInMainThread()" );
		return;
	}

	char rgchMsg[ k_cchMessage ];
	bool bFormatted = false;
	auto formatOnce = [ & ]
	{
		if ( !bFormatted )
			event.FormatMessage( rgchMsg, sizeof( rgchMsg ) );
		bFormatted = true;
	};

	if ( m_bMain && !bCrashFlush && CLogger::BHasLogListeners() )
	{
		formatOnce();
		CLogger::PublishLogEvent( event, rgchMsg );
	}

	const bool bAssertOrError = event.m_nSpewType == SPEW_ASSERT || event.m_nSpewType == SPEW_ERROR;
	const bool bFileTest = m_nLogLevel > 0 ? event.m_nLogFileLevel <= m_nLogLevel : CLogger::BLogFileLevelEnabled( event.m_eGroup, event.m_nLogFileLevel );
	const bool bConsoleTest = CLogger::BConsoleLevelEnabled( event.m_eGroup, event.m_nConsoleLevel );
	bool bToFile = false;
	bool bToConsole = false;
	bool bToAssertHook = false;
	if ( bCrashFlush )
	{
		// A crashing process writes what belongs in the file and calls nobody.
		if ( !bFileTest )
			return;
		bToFile = true;
	}
	else
	{
		if ( !bFileTest && !bConsoleTest && !bAssertOrError )
			return;
		bToFile = bFileTest;
		bToConsole = bConsoleTest;
		bToAssertHook = bAssertOrError;
	}
	if ( !m_bMain )
	{
		bToConsole = false;
		bToAssertHook = false;
	}

	formatOnce();
	if ( strcmp( rgchMsg, "." ) != 0 && strcmp( rgchMsg, "*" ) != 0 )
	{
		if ( event.BRepeats( m_LogEventPrev ) )
		{
			++m_cRepeats;
			if ( m_cRepeats > k_cRepeatsWritten + 1 )
				return;
			if ( m_cRepeats == k_cRepeatsWritten + 1 )
				CLogger::DeserializeVaArgs( "...", nullptr, 0, rgchMsg, sizeof( rgchMsg ) );
		}
		else
		{
			if ( m_cRepeats > k_cRepeatsWritten )
			{
				char rgchFormat[ CLogEvent::k_cubFormat + 64 ];
				Q_snprintf( rgchFormat, sizeof( rgchFormat ), "Last Message Repeated %d times.\n%s", m_cRepeats - k_cRepeatsWritten,
					event.m_pchFormat ? event.m_pchFormat : "" );
				CLogger::DeserializeVaArgs( rgchFormat, event.m_bufferVarArgs.Base(), event.m_bufferVarArgs.TellPut(), rgchMsg, sizeof( rgchMsg ) );
			}
			m_cRepeats = 0;
			m_LogEventPrev.CopyFrom( event );
		}
	}

	char rgchLine[ k_cchLine ];
	bool bEndsWithNewline = false;
	if ( bToConsole )
	{
		CLogger::GeneratePrefixFromLogWatchParam( rgchLine, sizeof( rgchLine ), rgchMsg, event, false, &bEndsWithNewline );
		CLogger::BCallConsoleHook( event.m_nSpewType, m_bConsoleAtLineStart ? rgchLine : rgchMsg );
		m_bConsoleAtLineStart = bEndsWithNewline;
	}
	if ( bToFile || bToAssertHook )
	{
		CLogger::GeneratePrefixFromLogWatchParam( rgchLine, sizeof( rgchLine ), rgchMsg, event, true, &bEndsWithNewline );
		if ( bToFile )
		{
			Write( "%s", m_bFileAtLineStart ? rgchLine : rgchMsg );
			m_bFileAtLineStart = bEndsWithNewline;
		}
		if ( bToAssertHook )
			CLogger::BCallAssertHook( event.m_nSpewType, rgchLine, rgchMsg );
	}
}
