// The line rate of a pass's package requests and the minimum-rate rule on it.
#include "kestrelexe/packagelinerate.h"

#include "kestrelexe/updaterkeys.h"

PackageRateRule_t GetPackageRateRule()
{
	return { double( g_UpdaterBuiltIns.m_unPackageRateGraceMS ) / 1000.0, double( g_UpdaterBuiltIns.m_unPackageRateWindowMS ) / 1000.0,
		double( g_UpdaterBuiltIns.m_cubPackageMinBytesPerSecond ), double( g_UpdaterBuiltIns.m_unPackageRateRampMS ) / 1000.0 };
}

CPackageLineRate::CPackageLineRate( const PackageRateRule_t &rule, double flStart ) : m_Rule( rule ), m_flStart( flStart )
{
	m_Samples.push_back( { flStart, 0 } );
}

void CPackageLineRate::AddSample( double flNow, uint64_t cubArrived )
{
	const Sample_t last = m_Samples.back();
	const Sample_t next = { flNow > last.m_flTime ? flNow : last.m_flTime, last.m_cubTotal + cubArrived };
	if ( next.m_cubTotal == 0 )
	{
		// Nothing yet: the start stays the baseline, so a line that delivers nothing shows it over all
		// the time it has had.
		if ( m_Samples.size() > 1 )
			m_Samples.pop_back();
		m_Samples.push_back( next );
		return;
	}
	// The first bytes: the wait for them (connecting, the host's first answer) was latency, not the
	// line's rate, so the line is measured from the last moment it had delivered nothing.
	if ( last.m_cubTotal == 0 )
	{
		while ( m_Samples.size() > 1 )
			m_Samples.pop_front();
		m_flFirstBytesBaseline = last.m_flTime;
	}
	m_Samples.push_back( next );
	// The baseline is the newest sample that is not inside the window, so the window is never shorter
	// than asked once the line has delivered for that long.
	const double flWindowStart = next.m_flTime - m_Rule.m_flWindowSeconds;
	while ( m_Samples.size() > 2 && m_Samples[ 1 ].m_flTime <= flWindowStart )
		m_Samples.pop_front();
}

uint64_t CPackageLineRate::BytesInWindow() const
{
	return m_Samples.back().m_cubTotal - m_Samples.front().m_cubTotal;
}

double CPackageLineRate::WindowSpanSeconds() const
{
	return m_Samples.back().m_flTime - m_Samples.front().m_flTime;
}

double CPackageLineRate::BytesPerSecond() const
{
	const double flSpan = WindowSpanSeconds();
	return flSpan > 0.0 ? double( BytesInWindow() ) / flSpan : 0.0;
}

bool CPackageLineRate::BBelowMinimum() const
{
	const Sample_t &last = m_Samples.back();
	if ( last.m_flTime - m_flStart < m_Rule.m_flGraceSeconds )
		return false;
	// Just past its first bytes the line shows how its connections start (slow start doubles what they
	// send each round trip from a segment or so), not what it can carry. A line with nothing has no
	// such excuse and is judged from the grace period's end.
	if ( last.m_cubTotal > 0 && last.m_flTime - m_flFirstBytesBaseline < m_Rule.m_flRampSeconds )
		return false;
	const double flSpan = WindowSpanSeconds();
	return flSpan > 0.0 && double( BytesInWindow() ) < m_Rule.m_flMinBytesPerSecond * flSpan;
}
