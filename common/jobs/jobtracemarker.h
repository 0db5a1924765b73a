// The trace-marker scope of a job's run span. A stand-in that writes nothing: it keeps the calls in
// place until the platform core carries trace markers, when these forward to TraceMarker_BeginScope
// and TraceMarker_EndScope.
#pragma once

#include <cstdint>

// The context id of the opened scope; 0 while tracing is off.
inline int64_t JobTraceMarkerBeginScope( const char * )
{
	return 0;
}

inline void JobTraceMarkerEndScope( const char *, int64_t )
{
}
