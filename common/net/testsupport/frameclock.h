// Test helper: the frame clock (CSTime) at a time the test chooses, moved only by the test, and put
// back as it was at the end. Main thread only.
#pragma once

#include <cstdint>

#include "stat.h"

class CScopedFrameClock
{
public:
	explicit CScopedFrameClock( int64_t usecNow ) : m_usecSaved( CSTime::LServerTimeCur() ) { Set( usecNow ); }
	~CScopedFrameClock() { Set( m_usecSaved ); }
	CScopedFrameClock( const CScopedFrameClock & ) = delete;
	CScopedFrameClock &operator=( const CScopedFrameClock & ) = delete;

	void Set( int64_t usecNow ) { CSTime::SetServerTimeCur( uint64_t( usecNow ) ); }
	void Advance( int64_t usec ) { Set( CSTime::LServerTimeCur() + usec ); }

private:
	int64_t m_usecSaved;
};
