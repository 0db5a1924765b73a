// A stopwatch that adds up several runs: started and stopped repeatedly, it keeps the total in seconds.
// It reads the platform tick clock. One owner at a time; nothing is locked. Every step goes through the
// virtual table, so a derived timer may replace a single one of them.
#pragma once

#include <cstdint>

#include "zuza0/dbg.h"
#include "zuza0/platform.h"

// The operations of a cumulative timer over a value type T (seconds for the fast timer).
template < class T, unsigned long long Scale >
class CCumulativeTimer
{
public:
	virtual ~CCumulativeTimer() = default;

	// Nothing when already running.
	virtual void Start() = 0;
	// Ends the current run (if any); answers the total including a run still in progress.
	virtual T Stop() = 0;
	virtual T GetTotalIncludingCurrent() = 0;
	// The age of the current run, 0 when not running.
	virtual T GetCurrentSpan() = 0;
	virtual T GetTotal() = 0;
	// Zeroes the total and restarts the current span from now; the running state stays.
	virtual void Reset() = 0;
	virtual bool IsRunning() = 0;
	virtual void AddToTotal( T value ) = 0;
	virtual void StampStartForStart() = 0;
	virtual void StampStartForReset() = 0;
	virtual T GetSpanSinceStart() = 0;
};

class CFastTimerCumulativeTimer : public CCumulativeTimer< double, 1ull >
{
public:
	void Start() override
	{
		if ( IsRunning() )
			return;
		StampStartForStart();
		m_bRunning = true;
	}

	double Stop() override
	{
		if ( IsRunning() )
		{
			AddToTotal( GetCurrentSpan() );
			m_bRunning = false;
		}
		return GetTotalIncludingCurrent();
	}

	double GetTotalIncludingCurrent() override { return GetTotal() + GetCurrentSpan(); }
	double GetCurrentSpan() override { return IsRunning() ? GetSpanSinceStart() : 0.0; }
	double GetTotal() override { return m_flTotal; }

	void Reset() override
	{
		m_flTotal = 0.0;
		StampStartForReset();
	}

	bool IsRunning() override { return m_bRunning; }
	void AddToTotal( double flSeconds ) override { m_flTotal += flSeconds; }
	void StampStartForStart() override { m_ulStart = Plat_GetTicks(); }
	void StampStartForReset() override { m_ulStart = Plat_GetTicks(); }

	double GetSpanSinceStart() override
	{
		Assert( IsRunning() );
		return ( double )( int64_t )( Plat_GetTicks() - m_ulStart ) * g_flPlatSecondsPerTick;
	}

protected:
	double m_flTotal = 0.0;
	bool m_bRunning = false;
	uint64_t m_ulStart = 0;
};
