// One captured log event: who and what it is about, its levels, a copy of its format and its
// serialised arguments, so nothing refers to the caller's stack. Owned by the queue, then by the
// flush that pops it; one owner at a time.
#pragma once

#include <cstdint>

#include "common/logging/logger.h"
#include "raro1/utlbuffer.h"
#include "rtime.h"

class CLogEvent
{
public:
	// The format copy holds at most this many bytes with its terminator.
	static constexpr int k_cubFormat = 256;

	CLogEvent();
	~CLogEvent();
	CLogEvent( const CLogEvent & ) = delete;
	CLogEvent &operator=( const CLogEvent & ) = delete;

	// Copies the param's fields.
	void SetParam( const CLogWatchParam &param );
	CLogWatchParam GetParam() const;
	// Copies at most 255 characters of the format and serialises its arguments.
	void Capture( const char *pchFormat, va_list args ) __attribute__( ( format( printf, 2, 0 ) ) );
	// The message text from the format and the stored arguments (empty without a format).
	int FormatMessage( char *pchOut, int cchOut ) const;
	// Takes every field of other: a fresh copy of its format and of its argument bytes.
	void CopyFrom( const CLogEvent &other );
	// Same levels, subject, types, flags, group, format text and argument bytes as prev; the stamp is
	// not compared.
	bool BRepeats( const CLogEvent &prev ) const;

	ESpewGroup m_eGroup = k_ESpewConsole;
	uint64_t m_ulKestrelID = 0;
	CIPAndPort m_adr;
	uint64_t m_ulTransactionID = UINT64_MAX;
	int32_t m_nSpewType = SPEW_MESSAGE;
	int32_t m_nServerType = -1;
	uint32_t m_unFlags = 0;
	int32_t m_nConsoleLevel = 4;
	int32_t m_nLogFileLevel = 4;
	char *m_pchFormat = nullptr; // k_cubFormat bytes when set
	CUtlBuffer m_bufferVarArgs;
	RTime32 m_rtime = 0;
};
