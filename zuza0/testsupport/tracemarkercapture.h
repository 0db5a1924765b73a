// Test helper: while alive, the trace-marker functions write to a temporary file of its own, open
// from the first line on, so a test can read the marker lines that code under test wrote.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "zuza0/tracemarker.h"

class CTraceMarkerCapture
{
public:
	CTraceMarkerCapture()
	{
		char szTemplate[] = "/tmp/kestrel-tracemarker-XXXXXX";
		if ( mkdtemp( szTemplate ) )
		{
			m_dir = szTemplate;
			m_strPath = ( m_dir / "trace_marker" ).string();
			std::ofstream( m_strPath ).close();
		}
		m_pMarker = std::make_unique< CTraceMarker >( nullptr, m_strPath.c_str(), &OpenAtOnce );
		TraceMarker_SetForTesting( m_pMarker.get() );
	}
	~CTraceMarkerCapture()
	{
		TraceMarker_SetForTesting( nullptr );
		m_pMarker.reset();
		if ( !m_dir.empty() )
			std::filesystem::remove_all( m_dir );
	}
	CTraceMarkerCapture( const CTraceMarkerCapture & ) = delete;
	CTraceMarkerCapture &operator=( const CTraceMarkerCapture & ) = delete;

	// Everything written so far (marker lines have no separator of their own).
	std::string Text() const
	{
		std::ifstream file( m_strPath );
		std::stringstream text;
		text << file.rdbuf();
		return text.str();
	}

	// "<pid>" in the text stands for this process's id.
	static std::string WithPid( std::string strText )
	{
		const std::string strPid = std::to_string( getpid() );
		for ( size_t nPos = strText.find( "<pid>" ); nPos != std::string::npos; nPos = strText.find( "<pid>", nPos ) )
			strText.replace( nPos, 5, strPid );
		return strText;
	}

private:
	// Past the 5 s that a marker waits from the start of its clock before the first open.
	static double OpenAtOnce() { return 5.0; }

	std::filesystem::path m_dir;
	std::string m_strPath;
	std::unique_ptr< CTraceMarker > m_pMarker;
};
