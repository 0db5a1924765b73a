// Capture and formatting of one log event.
#include "common/logging/logevent.h"

#include <cstring>

#include "strata/strtools.h"

// Keeps one log event independent of the call that made it, so its text can be rendered later.
// Capture stores the format and the argument bytes together, and FormatMessage walks that same
// format to read the bytes back, so the two must stay a matching pair. CopyFrom duplicates the
// pair for a second owner, and BRepeats compares two events without rendering either.
CLogEvent::CLogEvent() : m_bufferVarArgs( 0, 80, 0 ) {}

CLogEvent::~CLogEvent() { delete[] m_pchFormat; }

void CLogEvent::SetParam( const CLogWatchParam &param )
{
	m_ulKestrelID = param.m_ulKestrelID;
	m_adr = param.m_adr;
	m_ulTransactionID = param.m_ulTransactionID;
	m_nSpewType = param.m_nSpewType;
	m_nServerType = param.m_nServerType;
	m_unFlags = param.m_unFlags;
}

CLogWatchParam CLogEvent::GetParam() const
{
	CLogWatchParam param;
	param.m_ulKestrelID = m_ulKestrelID;
	param.m_adr = m_adr;
	param.m_ulTransactionID = m_ulTransactionID;
	param.m_nSpewType = m_nSpewType;
	param.m_nServerType = m_nServerType;
	param.m_unFlags = m_unFlags;
	return param;
}

// A null format returns before anything is touched, so the event keeps the format and bytes it
// had.
void CLogEvent::Capture( const char *pchFormat, va_list args )
{
	if ( !pchFormat )
		return;
	// The block has a fixed size, so a later capture or copy reuses it instead of allocating
	// again.
	if ( !m_pchFormat )
		m_pchFormat = new char[ k_cubFormat ];
	Q_strncpy( m_pchFormat, pchFormat, k_cubFormat );
	// A format longer than the copy stores values the copy never reads back; they are a tail of the
	// stored bytes, so reading stays in step.
	CLogger::SerializeVaArgs( pchFormat, args, m_bufferVarArgs );
}

int CLogEvent::FormatMessage( char *pchOut, int cchOut ) const
{
	return CLogger::DeserializeVaArgs( m_pchFormat, m_bufferVarArgs.Base(), m_bufferVarArgs.TellPut(), pchOut, cchOut );
}

void CLogEvent::CopyFrom( const CLogEvent &other )
{
	// Copying onto itself would otherwise clear the argument bytes below before they are read.
	if ( this == &other )
		return;
	m_eGroup = other.m_eGroup;
	SetParam( other.GetParam() );
	m_nConsoleLevel = other.m_nConsoleLevel;
	m_nLogFileLevel = other.m_nLogFileLevel;
	m_rtime = other.m_rtime;
	if ( other.m_pchFormat )
	{
		if ( !m_pchFormat )
			m_pchFormat = new char[ k_cubFormat ];
		Q_strncpy( m_pchFormat, other.m_pchFormat, k_cubFormat );
	}
	else
	{
		// A null format pointer is how an event says it has no format, so the old block must go.
		delete[] m_pchFormat;
		m_pchFormat = nullptr;
	}
	m_bufferVarArgs.Clear();
	if ( other.m_bufferVarArgs.TellPut() > 0 )
		m_bufferVarArgs.Put( other.m_bufferVarArgs.Base(), other.m_bufferVarArgs.TellPut() );
}

bool CLogEvent::BRepeats( const CLogEvent &prev ) const
{
	if ( m_nConsoleLevel != prev.m_nConsoleLevel || m_nLogFileLevel != prev.m_nLogFileLevel || m_ulKestrelID != prev.m_ulKestrelID
		|| !m_adr.CompareAdr( prev.m_adr, true ) || m_nServerType != prev.m_nServerType || m_ulTransactionID != prev.m_ulTransactionID
		|| m_nSpewType != prev.m_nSpewType || m_unFlags != prev.m_unFlags || m_eGroup != prev.m_eGroup )
		return false;
	// The sizes must agree first, because memcmp reads cubArgs bytes from both buffers.
	const int cubArgs = m_bufferVarArgs.TellPut();
	if ( cubArgs != prev.m_bufferVarArgs.TellPut() )
		return false;
	if ( cubArgs > 0 && memcmp( m_bufferVarArgs.Base(), prev.m_bufferVarArgs.Base(), cubArgs ) != 0 )
		return false;
	// strcmp needs two strings; two events without a format count as equal, one with and one
	// without do not.
	if ( !m_pchFormat || !prev.m_pchFormat )
		return !m_pchFormat && !prev.m_pchFormat;
	return strcmp( m_pchFormat, prev.m_pchFormat ) == 0;
}
