// Test helpers of the logger: a log instance that records what the queue hands it, and a spew output
// function that records each spew's type and text. Both expect one user at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/logging/logevent.h"
#include "common/logging/logger.h"
#include "common/logging/loginstance.h"
#include "zuza0/dbg.h"
#include "zuza0/threadtools_id.h"

struct RecordedEvent_t
{
	ESpewGroup m_eGroup;
	CLogWatchParam m_param;
	int32_t m_nConsoleLevel;
	int32_t m_nLogFileLevel;
	std::string m_strText;
	bool m_bCrashFlush;
	bool m_bOnMainThread;
};

// Stands in for the main instance: records the events instead of rendering them.
class CRecordingLogInstance final : public CLogInstance
{
public:
	CRecordingLogInstance() : CLogInstance( true, false, 0, -1 ) {}
	void EmitEventNow( const CLogEvent &event, bool bCrashFlush ) override
	{
		char szText[ 1024 ];
		event.FormatMessage( szText, sizeof( szText ) );
		std::lock_guard< std::mutex > lock( m_mutex );
		m_vecEvents.push_back( { event.m_eGroup, event.GetParam(), event.m_nConsoleLevel, event.m_nLogFileLevel, szText, bCrashFlush,
			ThreadInMainThread() } );
	}
	void FlushFile() override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		++m_cFlushes;
	}

	std::vector< RecordedEvent_t > Events() const
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_vecEvents;
	}
	size_t Count() const
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_vecEvents.size();
	}
	int Flushes() const
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_cFlushes;
	}

private:
	mutable std::mutex m_mutex;
	std::vector< RecordedEvent_t > m_vecEvents;
	int m_cFlushes = 0;
};

// Installs the recording instance for its lifetime; leaves the queue empty on both ends.
class CScopedRecordingLog
{
public:
	CScopedRecordingLog()
	{
		CLogger::ClearEventQueueForTesting();
		CLogger::SetLogInstanceForTesting( &m_instance );
	}
	~CScopedRecordingLog()
	{
		CLogger::SetLogInstanceForTesting( nullptr );
		CLogger::ClearEventQueueForTesting();
	}
	CScopedRecordingLog( const CScopedRecordingLog & ) = delete;
	CScopedRecordingLog &operator=( const CScopedRecordingLog & ) = delete;

	CRecordingLogInstance &Instance() { return m_instance; }
	// The texts of one group's events so far (the queue is written first), one after the other.
	std::string GroupText( ESpewGroup eGroup )
	{
		CLogger::FlushEventQueue( false );
		std::string strText;
		for ( const RecordedEvent_t &event : m_instance.Events() )
		{
			if ( event.m_eGroup == eGroup )
				strText += event.m_strText;
		}
		return strText;
	}
	// The texts of the recorded lines, in order.
	std::vector< std::string > Lines() const
	{
		std::vector< std::string > vecLines;
		for ( const RecordedEvent_t &event : m_instance.Events() )
			vecLines.push_back( event.m_strText );
		return vecLines;
	}

private:
	CRecordingLogInstance m_instance;
};

// Sets a spew group's levels for its lifetime and restores the previous ones.
class CScopedSpewGroupLevels
{
public:
	CScopedSpewGroupLevels( ESpewGroup eGroup, int32_t nConsoleLevel, int32_t nLogFileLevel ) : m_eGroup( eGroup )
	{
		CLogger::GetSpewGroupLevels( eGroup, &m_nConsoleLevel, &m_nLogFileLevel );
		CLogger::SetSpewGroupLevels( eGroup, nConsoleLevel, nLogFileLevel );
	}
	~CScopedSpewGroupLevels() { CLogger::SetSpewGroupLevels( m_eGroup, m_nConsoleLevel, m_nLogFileLevel ); }
	CScopedSpewGroupLevels( const CScopedSpewGroupLevels & ) = delete;
	CScopedSpewGroupLevels &operator=( const CScopedSpewGroupLevels & ) = delete;

private:
	ESpewGroup m_eGroup;
	int32_t m_nConsoleLevel = 0;
	int32_t m_nLogFileLevel = 0;
};

struct RecordedSpew_t
{
	SpewType_t m_eType;
	std::string m_strText;
};

// Records every spew while alive (answers "continue"); an optional hook runs after each record.
class CSpewRecorder
{
public:
	typedef void ( *Hook_t )( SpewType_t eType, const char *pchText );

	explicit CSpewRecorder( Hook_t pfnHook = nullptr ) : m_pfnPrevious( GetSpewOutputFunc() )
	{
		s_pfnHook = pfnHook;
		std::lock_guard< std::mutex > lock( Mutex() );
		Spews().clear();
		SetSpewOutputFunc( Record );
	}
	~CSpewRecorder()
	{
		SetSpewOutputFunc( m_pfnPrevious );
		s_pfnHook = nullptr;
	}
	CSpewRecorder( const CSpewRecorder & ) = delete;
	CSpewRecorder &operator=( const CSpewRecorder & ) = delete;

	std::vector< RecordedSpew_t > All() const
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		return Spews();
	}
	// The texts of the spews of one type.
	std::vector< std::string > TextsOf( SpewType_t eType ) const
	{
		std::vector< std::string > vecTexts;
		for ( const RecordedSpew_t &spew : All() )
			if ( spew.m_eType == eType )
				vecTexts.push_back( spew.m_strText );
		return vecTexts;
	}
	int CountContaining( const std::string &text ) const
	{
		int n = 0;
		for ( const RecordedSpew_t &spew : All() )
			n += spew.m_strText.find( text ) != std::string::npos;
		return n;
	}

private:
	static SpewRetval_t Record( SpewType_t eType, const char *pchText )
	{
		{
			std::lock_guard< std::mutex > lock( Mutex() );
			Spews().push_back( { eType, pchText } );
		}
		if ( s_pfnHook )
			s_pfnHook( eType, pchText );
		return SPEW_CONTINUE;
	}
	static std::mutex &Mutex()
	{
		static std::mutex s_mutex;
		return s_mutex;
	}
	static std::vector< RecordedSpew_t > &Spews()
	{
		static std::vector< RecordedSpew_t > s_vecSpews;
		return s_vecSpews;
	}

	inline static Hook_t s_pfnHook = nullptr;
	SpewOutputFunc_t m_pfnPrevious;
};
