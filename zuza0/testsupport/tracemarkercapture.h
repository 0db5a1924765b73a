// Test helper: while alive, the trace-marker functions write to a temporary file of its own, open
// from the first line on, so a test can read the marker lines that code under test wrote.
#pragma once

#include <memory>
#include <string>
#include <unistd.h>

#include "zuza0/testsupport/processtestdir.h"
#include "zuza0/tracemarker.h"

class CTraceMarkerCapture
{
public:
	CTraceMarkerCapture() : m_strPath( m_dir.File( "trace_marker" ) )
	{
		std::ofstream( m_strPath ).close();
		m_pMarker = std::make_unique< CTraceMarker >( nullptr, m_strPath.c_str(), &OpenAtOnce );
		TraceMarker_SetForTesting( m_pMarker.get() );
	}
	~CTraceMarkerCapture() { TraceMarker_SetForTesting( nullptr ); }
	CTraceMarkerCapture( const CTraceMarkerCapture & ) = delete;
	CTraceMarkerCapture &operator=( const CTraceMarkerCapture & ) = delete;

	// Everything written so far (marker lines have no separator of their own).
	std::string Text() const { return ReadFile( m_strPath ); }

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

	CTempDir m_dir{ "kestrel-tracemarker" };
	std::string m_strPath;
	std::unique_ptr< CTraceMarker > m_pMarker;
};
