// Test helper: while alive, the profiler's ticks and seconds come from a clock the test moves, so
// frames of scripted length run without sleeping. Starts at 0 (the start of the process clock).
// One at a time; safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "zuza0/platform.h"
#include "zuza0/qprof.h"

class CQProfTestClock
{
public:
	CQProfTestClock()
	{
		s_unTicks.store( 0 );
		QProfSetClockForTesting( &Ticks );
	}
	~CQProfTestClock() { QProfSetClockForTesting( nullptr ); }
	CQProfTestClock( const CQProfTestClock & ) = delete;
	CQProfTestClock &operator=( const CQProfTestClock & ) = delete;

	static void AdvanceMs( uint64_t unMilliseconds ) { s_unTicks.fetch_add( unMilliseconds * TicksPerMs() ); }
	static void SetSeconds( double flSeconds ) { s_unTicks.store( static_cast< uint64_t >( flSeconds * 1000.0 ) * TicksPerMs() ); }

	// Opens a scope on the profile, runs the inner script, lets unMilliseconds more pass and closes it.
	static void Scope( CQProfile &profile, const char *pszName, int nBudgetGroup, uint64_t unMilliseconds, const std::function< void() > &fnInner = {} )
	{
		profile.EnterScope( pszName, nBudgetGroup, nullptr );
		if ( fnInner )
			fnInner();
		AdvanceMs( unMilliseconds );
		profile.ExitScope();
	}

private:
	static uint64_t TicksPerMs() { return static_cast< uint64_t >( g_nPlatTicksPerSecond / 1000 ); }
	static uint64_t Ticks() { return s_unTicks.load(); }

	inline static std::atomic< uint64_t > s_unTicks{ 0 };
};
