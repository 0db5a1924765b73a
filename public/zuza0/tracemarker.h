// Marker lines for the kernel's trace-marker file, so a system-wide trace shows where this process's
// frames, scopes and inter-process calls begin and end. A scope's begin and end lines carry one
// process-wide context id. With no marker file an operation costs one test (and, at most every 5 s,
// an open attempt). Any thread may write: lines are formatted in per-thread buffers (at most 1023
// characters) and each is one write; only opening takes a lock. Nothing here allocates.
#pragma once

#include <atomic>
#include <cstdint>

#include "zuza0/threadtools_mutex.h"

class CTraceMarker
{
public:
	typedef double ( *ClockFunc_t )(); // seconds; the retry interval is measured on it

	// The kernel's marker files, timed by Plat_FloatTime.
	CTraceMarker();
	// Tests: two marker paths (tried in this order; null skips one) and their own clock.
	CTraceMarker( const char *pszFirstPath, const char *pszSecondPath, ClockFunc_t pfnClock );
	~CTraceMarker();
	CTraceMarker( const CTraceMarker & ) = delete;
	CTraceMarker &operator=( const CTraceMarker & ) = delete;

	// The descriptor, opening the file when the last attempt is 5 s or more ago (the first attempt
	// counts from 0); negative while not open. A file once open stays open.
	int32_t GetFd();
	bool IsOpen() { return GetFd() >= 0; }

	void Write( const char *pszText );
	void WriteFormat( const char *pszFormat, ... ) __attribute__( ( format( printf, 2, 3 ) ) );

	// 1, 2, 3, ...: 0 never names a scope.
	int64_t NextContextId();
	// Takes an id whether or not the file is open, and writes the begin line when it is.
	int64_t BeginScope( const char *pszName );
	void EndScope( int64_t nContextId, const char *pszName );
	void EndScopeFormat( int64_t nContextId, const char *pszFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );

	// Ends the previous frame's scope (if one was written) and opens the next one.
	void RenderFrameMark();
	void OverlayFrameMark();

private:
	void FrameMark( std::atomic< int64_t > &nLastContextId, const char *pszName );

	std::atomic< int32_t > m_nFd{ -1 };
	std::atomic< double > m_flLastOpenAttempt{ 0.0 };
	int64_t m_nContextCounter = 1;
	CThreadMutex m_OpenMutex;
	std::atomic< int64_t > m_nRenderFrameContextId{ 0 };
	std::atomic< int64_t > m_nOverlayFrameContextId{ 0 };
	const char *m_pszFirstPath;
	const char *m_pszSecondPath;
	ClockFunc_t m_pfnClock;
};

// Tests: the free functions below work on pMarker until it is replaced; null restores the process-wide
// marker. Returns the one used before.
CTraceMarker *TraceMarker_SetForTesting( CTraceMarker *pMarker );

bool TraceMarker_IsEnabled();
void TraceMarker_Write( const char *pszText );
void TraceMarker_WriteFormat( const char *pszFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
// 0 and no line while the file is not open.
int64_t TraceMarker_BeginScope( const char *pszName );
// Nothing for id 0.
void TraceMarker_EndScope( const char *pszName, int64_t nContextId );

void TraceMarker_Event( const char *pszName, int nValue );
void TraceMarker_Event( const char *pszName, int nValue1, int nValue2 );
void TraceMarker_Event( const char *pszName, int nValue1, int nValue2, int nValue3 );
void TraceMarker_Event( const char *pszName, const char *pszValue );
void TraceMarker_Event( const char *pszName, const char *pszValue1, const char *pszValue2 );
void TraceMarker_StreamingSendPacket( const char *pszName, uint8_t unValue1, uint8_t unValue2, uint8_t unValue3, uint32_t unValue4, uint16_t unValue5, int32_t nValue6 );

void TraceMarker_RenderFrameMark();
void TraceMarker_OverlayFrameMark();

// The begin functions below always take an id, even while the file is not open.
int64_t TraceMarker_IPCSendBegin();
void TraceMarker_IPCSendEnd( int64_t nContextId, const char *pszInterface, const char *pszMethod );
int64_t TraceMarker_IPCRecvBegin();
void TraceMarker_IPCRecvEnd( int64_t nContextId, const char *pszInterface, const char *pszMethod );
int64_t TraceMarker_CallbacksBegin();
void TraceMarker_CallbacksEnd( int64_t nContextId );
int64_t TraceMarker_DispatchCallbackBegin();
void TraceMarker_DispatchCallbackEnd( int64_t nContextId, uint32_t unValue1, uint32_t unValue2, int32_t nValue3, uint32_t unValue4 );

// A trace scope for a block: begun only while the file is open, ended with the same name.
class CTraceMarkerScope
{
public:
	explicit CTraceMarkerScope( const char *pszName ) : m_pszName( pszName ), m_nContextId( pszName ? TraceMarker_BeginScope( pszName ) : 0 ) {}
	~CTraceMarkerScope() { TraceMarker_EndScope( m_pszName, m_nContextId ); }
	CTraceMarkerScope( const CTraceMarkerScope & ) = delete;
	CTraceMarkerScope &operator=( const CTraceMarkerScope & ) = delete;

private:
	const char *m_pszName;
	int64_t m_nContextId;
};
