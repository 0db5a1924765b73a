// Test helper of the report tests: records the log lines of the spew group "console" (at levels 5
// while alive) and hands out those logged since the last call, with their levels.
#pragma once

#include <string>
#include <vector>

#include "common/logging/testsupport/recordinglog.h"

struct ConsoleLine_t
{
	std::string m_strText;
	int m_nConsoleLevel;
	int m_nLogFileLevel;
};

class CConsoleLineRecorder
{
public:
	CConsoleLineRecorder() : m_levels( k_ESpewConsole, 5, 5 ) {}

	std::vector< ConsoleLine_t > Take()
	{
		std::vector< ConsoleLine_t > vecLines;
		const std::vector< RecordedEvent_t > vecEvents = m_log.Instance().Events();
		for ( size_t i = m_cEventsSeen; i < vecEvents.size(); ++i )
		{
			if ( vecEvents[ i ].m_eGroup == k_ESpewConsole )
				vecLines.push_back( { vecEvents[ i ].m_strText, vecEvents[ i ].m_nConsoleLevel, vecEvents[ i ].m_nLogFileLevel } );
		}
		m_cEventsSeen = vecEvents.size();
		return vecLines;
	}

private:
	CScopedRecordingLog m_log;
	CScopedSpewGroupLevels m_levels;
	size_t m_cEventsSeen = 0;
};
