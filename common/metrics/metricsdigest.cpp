// The quantile digest.
#include "common/metrics/metricsdigest.h"

#include <algorithm>
#include <cmath>

namespace
{
// Summarises samples as weighted means, so that quantiles can be read without keeping every value.
// AddSample and Merge append to one vector and keep the total weight in step, and Compress sorts
// that vector and joins neighbours that span at most 1 on the ScaleK scale. Quantile walks the
// vector as it stands, so its answers follow value order only after a Compress.
constexpr double k_flTwoPi = 6.283185307179586;
}

void CMetricsDigest::AddSample( double x )
{
	if ( !std::isfinite( x ) )
		return;
	m_vecCentroids.Append( Centroid_t{ x, 1.0 } );
	m_flTotalWeight += 1.0;
	if ( m_nBufferLimit < m_vecCentroids.Count() )
		Compress();
}

void CMetricsDigest::Merge( const CMetricsDigest &other )
{
	if ( other.m_vecCentroids.IsEmpty() )
		return;
	for ( const Centroid_t &centroid : other.m_vecCentroids )
		m_vecCentroids.Append( centroid );
	// Must come before Compress, which divides by the total.
	m_flTotalWeight += other.m_flTotalWeight;
	Compress();
}

double CMetricsDigest::ScaleK( double q ) const
{
	// asin needs q between 0 and 1. Outside that it gives NaN, which Compress treats as too far
	// apart to join.
	return m_flCompression * std::asin( 2.0 * q - 1.0 ) / k_flTwoPi;
}

void CMetricsDigest::Compress()
{
	// The negated comparison also stops on a NaN total.
	if ( m_vecCentroids.Count() < 2 || !( m_flTotalWeight > 0.0 ) )
		return;
	std::sort( m_vecCentroids.begin(), m_vecCentroids.end(),
		[]( const Centroid_t &a, const Centroid_t &b ) { return a.m_flMean < b.m_flMean; } );

	CUtlVector< Centroid_t > vecMerged;
	vecMerged.EnsureCapacity( m_vecCentroids.Count() );
	Centroid_t current = m_vecCentroids[ 0 ];
	double flWeightBefore = 0.0;
	for ( int i = 1; i < m_vecCentroids.Count(); ++i )
	{
		const Centroid_t &next = m_vecCentroids[ i ];
		const double flWeight = current.m_flWeight + next.m_flWeight;
		const double flLeft = flWeightBefore / m_flTotalWeight;
		const double flRight = ( flWeightBefore + flWeight ) / m_flTotalWeight;
		// Written so that a NaN on either side is never within the bound.
		if ( ScaleK( flRight ) - ScaleK( flLeft ) <= 1.0 )
		{
			// Uses the old weight, so the mean is updated first. Joining 1.0 and 2.0, each of
			// weight 1, gives 3 / 2 = 1.5.
			current.m_flMean = std::fma( current.m_flMean, current.m_flWeight, next.m_flMean * next.m_flWeight ) / flWeight;
			current.m_flWeight = flWeight;
		}
		else
		{
			vecMerged.Append( current );
			// Counts closed centroids only. With compression 4 and samples 1 to 4, {1.5, 2} closes
			// here and the next span starts at 2 / 4.
			flWeightBefore += current.m_flWeight;
			current = next;
		}
	}
	vecMerged.Append( current );
	m_vecCentroids.Swap( vecMerged );
}

double CMetricsDigest::Quantile( double q ) const
{
	if ( m_vecCentroids.IsEmpty() )
		return 0.0;
	const double flTarget = q * m_flTotalWeight;
	double flSum = 0.0;
	for ( const Centroid_t &centroid : m_vecCentroids )
	{
		flSum += centroid.m_flWeight;
		if ( flTarget <= flSum )
			return centroid.m_flMean;
	}
	// Reached when q is above 1 or NaN.
	return m_vecCentroids[ m_vecCentroids.Count() - 1 ].m_flMean;
}
