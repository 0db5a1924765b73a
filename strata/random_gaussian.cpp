// Normal deviates by the polar method over a uniform stream.
#include "strata/random.h"

#include <cmath>

#include "strata/random_internal.h"

CGaussianRandomStream::CGaussianRandomStream( IUniformRandomStream *pUniformStream )
{
	AttachToStream( pUniformStream );
}

// Also drops the held deviate, so the next draw comes from the new stream. Null means the
// installed stream.
void CGaussianRandomStream::AttachToStream( IUniformRandomStream *pUniformStream )
{
	m_pUniformStream = pUniformStream;
	m_bHaveValue = false;
	m_flRandomValue = 0.0f;
}

// Each accepted point yields two deviates: one is returned, the other held unscaled, so the next
// call can apply its own mean and deviation.
float CGaussianRandomStream::RandomFloat( float flMean, float flStdDev )
{
	if ( m_bHaveValue )
	{
		m_bHaveValue = false;
		const float flScaled = flStdDev * m_flRandomValue;
		return flMean + flScaled;
	}

	// Looked up for each new pair, so a replaced installed stream takes effect.
	IUniformRandomStream *pStream = m_pUniformStream ? m_pUniformStream : GetInstalledUniformRandomStream();
	float p, q, rsq;
	do
	{
		p = 2.0f * pStream->RandomFloat( 0.0f, 1.0f ) - 1.0f;
		q = 2.0f * pStream->RandomFloat( 0.0f, 1.0f ) - 1.0f;
		// One rounding per operation on every platform (no fused multiply-add).
		const float pp = p * p;
		const float qq = q * q;
		// Points outside the unit circle are redrawn, as is the origin, where the logarithm and
		// division would break down.
		rsq = pp + qq;
	} while ( rsq > 1.0f || rsq == 0.0f );

	const float flLog = ( float )log( ( double )rsq );
	const float fac = sqrtf( -2.0f * flLog / rsq );
	m_flRandomValue = p * fac;
	m_bHaveValue = true;
	const float flDeviate = q * fac;
	const float flScaled = flStdDev * flDeviate;
	return flMean + flScaled;
}
