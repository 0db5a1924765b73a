// How fast the line to a package host delivers: the body bytes of every package request of a pass to
// that host (HTTP/1.1 connections and HTTP/2 streams alike) against one clock. The requests share the
// line, so each alone may get far less than the minimum while the line keeps it; only the line's rate
// over its recent window, once the grace period has passed, shows the host too slow. A trickling host
// thus costs about the grace period, and one that slows part-way about a window. The wait for the line's
// first byte is latency and not part of its rate; the grace period runs from the start all the same, and
// a line that has delivered nothing shows it over all the time since the start. Once the first bytes
// arrive, a new connection still ramps up from a few segments, so the line is judged only when it has
// been measured for the ramp period since then: a trickle that starts late costs at most the grace
// period and the ramp period.
// One owner; the times given must come from a clock that stops while the machine is suspended
// (Plat_AwakeFloatTime).
#pragma once

#include <cstdint>
#include <deque>

struct PackageRateRule_t
{
	double m_flGraceSeconds;      // from the start of the pass, nothing is judged
	double m_flWindowSeconds;     // the recent stretch the rate is taken over
	double m_flMinBytesPerSecond; // what the line must deliver over it
	double m_flRampSeconds;       // once bytes arrive, how long the line is measured before it is judged
};

// The rule of this build's built-in settings (g_UpdaterBuiltIns).
PackageRateRule_t GetPackageRateRule();

class CPackageLineRate
{
public:
	CPackageLineRate( const PackageRateRule_t &rule, double flStart );

	// cubArrived more bytes had arrived by flNow (never before the last sample's time).
	void AddSample( double flNow, uint64_t cubArrived );
	// As of the last sample: past the grace period, and the ramp period too once bytes have arrived, and
	// the window's rate below the minimum.
	bool BBelowMinimum() const;
	// As of the last sample: the bytes that arrived over the window, the seconds it spans (shorter than
	// the window early in a pass) and the rate they make.
	uint64_t BytesInWindow() const;
	double WindowSpanSeconds() const;
	double BytesPerSecond() const;
	const PackageRateRule_t &Rule() const { return m_Rule; }

private:
	struct Sample_t
	{
		double m_flTime;
		uint64_t m_cubTotal; // bytes the line delivered from the start to m_flTime
	};
	PackageRateRule_t m_Rule;
	double m_flStart;
	// The last moment the line had delivered nothing, once it has delivered something.
	double m_flFirstBytesBaseline = 0.0;
	// Oldest first; the first is the last one at or before the window's start, or the last one before
	// the first bytes while they are still inside it (the start itself while nothing has arrived).
	std::deque< Sample_t > m_Samples;
};
