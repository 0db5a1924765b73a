// Trace-marker lines: opening the marker file at most every 5 seconds, per-thread formatting, context
// ids and the frame, IPC and callback marks.
#include "zuza0/tracemarker.h"

#include "zuza0/platform.h"
#include "zuza0/threadtools_interlocked.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace
{
// Writes short text marks to a trace-marker file opened on demand, and hands out ids that pair the
// begin and end lines of a scope. The free functions further down pick a marker, the one installed
// for testing or else the process-wide one, and pass the text to its methods. Those ask GetFd for
// the descriptor and drop the text while no file is open. Formatting goes through per-thread
// buffers, so it takes no lock; a mutex guards the opening.
constexpr double k_flOpenRetrySeconds = 5.0;
// Counts the terminator, so at most 1023 characters of a text reach the file.
constexpr size_t k_cchLine = 1024;

// Two buffers so that a scope name can be formatted before its line.
thread_local char t_szLine[ k_cchLine ];
// WriteFormat prints into t_szLine, so text held here can be one of its arguments without
// overlapping the output.
thread_local char t_szName[ k_cchLine ];

// Repeats after a short write until the whole text is out. An error other than EINTR drops the
// rest silently, since the callers get no result.
void WriteAll( int nFd, const char *pchText, size_t cch )
{
	while ( cch > 0 )
	{
		const ssize_t cchWritten = write( nFd, pchText, cch );
		if ( cchWritten < 0 && errno == EINTR )
			continue;
		// A result of 0 must end the loop as well, because cch would not shrink and the loop would
		// spin.
		if ( cchWritten <= 0 )
			return;
		pchText += cchWritten;
		cch -= static_cast< size_t >( cchWritten );
	}
}

// Never destroyed: threads still running at exit may write markers.
CTraceMarker &ProcessMarker()
{
	alignas( CTraceMarker ) static unsigned char s_storage[ sizeof( CTraceMarker ) ];
	// Placement new into static storage registers no destructor, so the descriptor also stays open
	// until the process ends.
	static CTraceMarker *s_pMarker = new ( s_storage ) CTraceMarker();
	return *s_pMarker;
}

// Null selects the process marker.
std::atomic< CTraceMarker * > s_pMarkerForTesting{ nullptr };

CTraceMarker &Marker()
{
	CTraceMarker *pMarker = s_pMarkerForTesting.load( std::memory_order_acquire );
	return pMarker ? *pMarker : ProcessMarker();
}

// The comma expression builds the process marker while this file's statics are initialised,
// instead of at the first mark.
[[maybe_unused]] const bool s_bProcessMarkerBuilt = ( ProcessMarker(), true );
} // namespace

CTraceMarker::CTraceMarker()
	: m_pszFirstPath( "/sys/kernel/debug/tracing/trace_marker" ), m_pszSecondPath( "/sys/kernel/tracing/trace_marker" ),
	  m_pfnClock( &Plat_FloatTime )
{
}

CTraceMarker::CTraceMarker( const char *pszFirstPath, const char *pszSecondPath, ClockFunc_t pfnClock )
	: m_pszFirstPath( pszFirstPath ), m_pszSecondPath( pszSecondPath ), m_pfnClock( pfnClock )
{
}

// Nothing here waits for writers, so no thread may still be using the marker.
CTraceMarker::~CTraceMarker()
{
	const int32_t nFd = m_nFd.load( std::memory_order_acquire );
	if ( nFd >= 0 )
		close( nFd );
}

// Returns the descriptor, or a negative value while there is none. Once a file is open, the first
// load answers and neither clock nor mutex is touched.
int32_t CTraceMarker::GetFd()
{
	int32_t nFd = m_nFd.load( std::memory_order_acquire );
	if ( nFd >= 0 )
		return nFd;
	const double flNow = m_pfnClock();
	// The descriptor is published before the attempt's time: whoever sees a recent attempt sees its
	// result, so no thread misses a file that another is opening at that moment.
	if ( flNow - m_flLastOpenAttempt.load( std::memory_order_acquire ) < k_flOpenRetrySeconds )
		return m_nFd.load( std::memory_order_acquire );

	m_OpenMutex.Lock();
	nFd = m_nFd.load( std::memory_order_acquire );
	// Both conditions are checked again because another thread may have made the attempt while
	// this one waited for the mutex. If two threads read 5.0 and 5.1 and the first fails, it
	// stores 5.0; the second then sees 0.1 seconds and does not try again.
	if ( nFd < 0 && flNow - m_flLastOpenAttempt.load( std::memory_order_relaxed ) >= k_flOpenRetrySeconds )
	{
		for ( const char *pszPath : { m_pszFirstPath, m_pszSecondPath } )
		{
			// The second path is tried only when the first did not open. Without O_CREAT a missing
			// file stays missing, and O_CLOEXEC keeps the descriptor out of programs started with
			// exec.
			if ( nFd < 0 && pszPath )
				nFd = open( pszPath, O_WRONLY | O_CLOEXEC );
		}
		if ( nFd >= 0 )
			m_nFd.store( nFd, std::memory_order_release );
		// Stored after a failure too, which is what spaces out the attempts while neither file
		// exists.
		m_flLastOpenAttempt.store( flNow, std::memory_order_release );
	}
	m_OpenMutex.Unlock();
	return nFd;
}

void CTraceMarker::Write( const char *pszText )
{
	const int32_t nFd = GetFd();
	if ( nFd < 0 || !pszText )
		return;
	// No line end is added; a caller that wants one must put it in the text.
	WriteAll( nFd, pszText, strnlen( pszText, k_cchLine - 1 ) );
}

void CTraceMarker::WriteFormat( const char *pszFormat, ... )
{
	const int32_t nFd = GetFd();
	if ( nFd < 0 )
		return;
	va_list args;
	va_start( args, pszFormat );
	const int cch = vsnprintf( t_szLine, sizeof( t_szLine ), pszFormat, args );
	va_end( args );
	// On truncation vsnprintf returns the full length, for example 2000, so the length is measured
	// in the buffer instead, giving 1023. A negative result means a formatting error and writes
	// nothing.
	if ( cch > 0 )
		WriteAll( nFd, t_szLine, strnlen( t_szLine, k_cchLine - 1 ) );
}

int64_t CTraceMarker::NextContextId()
{
	// The value before the increment is the id, so concurrent callers each get a different one.
	return ThreadInterlockedPostIncrement64( &m_nContextCounter );
}

// Takes an id even when the marker is closed and the line is dropped.
int64_t CTraceMarker::BeginScope( const char *pszName )
{
	const int64_t nContextId = NextContextId();
	WriteFormat( "[%s] tgid=%d begin_ctx=%lld", pszName, static_cast< int >( getpid() ), static_cast< long long >( nContextId ) );
	return nContextId;
}

void CTraceMarker::EndScope( int64_t nContextId, const char *pszName )
{
	WriteFormat( "[%s] tgid=%d end_ctx=%lld", pszName, static_cast< int >( getpid() ), static_cast< long long >( nContextId ) );
}

void CTraceMarker::EndScopeFormat( int64_t nContextId, const char *pszFormat, ... )
{
	// Skips the formatting when EndScope would drop the line anyway.
	if ( GetFd() < 0 )
		return;
	va_list args;
	va_start( args, pszFormat );
	vsnprintf( t_szName, sizeof( t_szName ), pszFormat, args );
	va_end( args );
	EndScope( nContextId, t_szName );
}

// A frame lasts from one mark to the next: each call ends the scope of the previous call and
// begins a new one, keeping its id in nLastContextId.
void CTraceMarker::FrameMark( std::atomic< int64_t > &nLastContextId, const char *pszName )
{
	const int64_t nLast = nLastContextId.load( std::memory_order_relaxed );
	if ( nLast > 0 )
		EndScope( nLast, pszName );
	// While closed, 0 is stored and no id is used up, so the first frame after opening does not
	// end a scope whose begin was not written.
	nLastContextId.store( IsOpen() ? BeginScope( pszName ) : 0, std::memory_order_relaxed );
}

void CTraceMarker::RenderFrameMark()
{
	FrameMark( m_nRenderFrameContextId, "RenderFrameMark" );
}

void CTraceMarker::OverlayFrameMark()
{
	FrameMark( m_nOverlayFrameContextId, "OverlayFrameMark" );
}

// Null brings the process marker back. The caller keeps ownership and must uninstall its marker
// before destroying it.
CTraceMarker *TraceMarker_SetForTesting( CTraceMarker *pMarker )
{
	CTraceMarker *pPrevious = s_pMarkerForTesting.exchange( pMarker, std::memory_order_acq_rel );
	return pPrevious ? pPrevious : &ProcessMarker();
}

bool TraceMarker_IsEnabled()
{
	return Marker().IsOpen();
}

void TraceMarker_Write( const char *pszText )
{
	Marker().Write( pszText );
}

void TraceMarker_WriteFormat( const char *pszFormat, ... )
{
	// The marker is fetched once, so the check and the write use the same one even if another is
	// installed in between.
	CTraceMarker &marker = Marker();
	if ( !marker.IsOpen() )
		return;
	va_list args;
	va_start( args, pszFormat );
	// Variable arguments cannot be handed on to WriteFormat, so the text is formatted here and
	// sent through Write.
	vsnprintf( t_szName, sizeof( t_szName ), pszFormat, args );
	va_end( args );
	marker.Write( t_szName );
}

int64_t TraceMarker_BeginScope( const char *pszName )
{
	CTraceMarker &marker = Marker();
	// 0 means that no scope was begun; TraceMarker_EndScope ignores it, so callers can pass the
	// result on unchecked.
	return marker.IsOpen() ? marker.BeginScope( pszName ) : 0;
}

void TraceMarker_EndScope( const char *pszName, int64_t nContextId )
{
	if ( nContextId != 0 )
		Marker().EndScope( nContextId, pszName );
}

void TraceMarker_Event( const char *pszName, int nValue )
{
	Marker().WriteFormat( "%s: %d", pszName, nValue );
}

void TraceMarker_Event( const char *pszName, int nValue1, int nValue2 )
{
	Marker().WriteFormat( "%s: %d, %d", pszName, nValue1, nValue2 );
}

void TraceMarker_Event( const char *pszName, int nValue1, int nValue2, int nValue3 )
{
	Marker().WriteFormat( "%s: %d, %d, %d", pszName, nValue1, nValue2, nValue3 );
}

void TraceMarker_Event( const char *pszName, const char *pszValue )
{
	Marker().WriteFormat( "%s: %s", pszName, pszValue );
}

void TraceMarker_Event( const char *pszName, const char *pszValue1, const char *pszValue2 )
{
	Marker().WriteFormat( "%s: '%s', '%s'", pszName, pszValue1, pszValue2 );
}

void TraceMarker_StreamingSendPacket( const char *pszName, uint8_t unValue1, uint8_t unValue2, uint8_t unValue3, uint32_t unValue4, uint16_t unValue5, int32_t nValue6 )
{
	Marker().WriteFormat( "StreamingSendPacket: %s %u %u %u %u %u %d", pszName, static_cast< unsigned >( unValue1 ), static_cast< unsigned >( unValue2 ),
						  static_cast< unsigned >( unValue3 ), static_cast< unsigned >( unValue4 ), static_cast< unsigned >( unValue5 ), static_cast< int >( nValue6 ) );
}

void TraceMarker_RenderFrameMark()
{
	Marker().RenderFrameMark();
}

void TraceMarker_OverlayFrameMark()
{
	Marker().OverlayFrameMark();
}

// Goes straight to the marker without the open check of TraceMarker_BeginScope, so it uses up an
// id even while closed.
int64_t TraceMarker_IPCSendBegin()
{
	return Marker().BeginScope( "Kestrelkit_IPCSend" );
}

void TraceMarker_IPCSendEnd( int64_t nContextId, const char *pszInterface, const char *pszMethod )
{
	// The end line carries a longer name than the begin line; the shared context id is what pairs
	// them.
	Marker().EndScopeFormat( nContextId, "Kestrelkit_IPCSend: %s::%s", pszInterface, pszMethod );
}

int64_t TraceMarker_IPCRecvBegin()
{
	return Marker().BeginScope( "Kestrelkit_IPCRecv" );
}

void TraceMarker_IPCRecvEnd( int64_t nContextId, const char *pszInterface, const char *pszMethod )
{
	Marker().EndScopeFormat( nContextId, "Kestrelkit_IPCRecv: %s::%s", pszInterface, pszMethod );
}

int64_t TraceMarker_CallbacksBegin()
{
	return Marker().BeginScope( "KestrelCallbacks" );
}

void TraceMarker_CallbacksEnd( int64_t nContextId )
{
	Marker().EndScope( nContextId, "KestrelCallbacks" );
}

int64_t TraceMarker_DispatchCallbackBegin()
{
	return Marker().BeginScope( "Kestrelkit_DispatchCallback" );
}

void TraceMarker_DispatchCallbackEnd( int64_t nContextId, uint32_t unValue1, uint32_t unValue2, int32_t nValue3, uint32_t unValue4 )
{
	Marker().EndScopeFormat( nContextId, "Kestrelkit_DispatchCallback: %u,%u -> %d, %u", static_cast< unsigned >( unValue1 ),
							 static_cast< unsigned >( unValue2 ), static_cast< int >( nValue3 ), static_cast< unsigned >( unValue4 ) );
}
