// The quantile digest: compression against the scale bound, quantile reads and ignored samples.
#include "common/metrics/metricsdigest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace
{
// Checks the digest on small inputs whose centroids can be worked out by hand. Most cases feed 4,
// 2, 3, 1, so arrival order and sorted order differ and a compression is visible in the vector.
// This helper turns the centroids into pairs of mean and weight, which compare and print as a
// whole.
std::vector< std::pair< double, double > > CentroidsOf( const CMetricsDigest &digest )
{
	std::vector< std::pair< double, double > > vec;
	for ( const CMetricsDigest::Centroid_t &centroid : digest.Centroids() )
		vec.emplace_back( centroid.m_flMean, centroid.m_flWeight );
	return vec;
}
} // namespace

TEST( MetricsDigestCompress, TheCompressionBoundsTheCentroids )
{
	typedef std::vector< std::pair< double, double > > Centroids;
	struct Case_t
	{
		double m_flCompression;
		Centroids m_expected;
	};
	// The full range of q spans half the compression. At 1.0 that is 0.5, so all four samples
	// join. At 10.0 even the middle pair, from 0.25 to 0.75, spans about 1.67, so none do.
	const Case_t cases[] = {
		{ 1.0, { { 2.5, 4.0 } } },
		// Both merges meet the bound with equality.
		{ 4.0, { { 1.5, 2.0 }, { 3.5, 2.0 } } },
		{ 10.0, { { 1.0, 1.0 }, { 2.0, 1.0 }, { 3.0, 1.0 }, { 4.0, 1.0 } } },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_flCompression );
		// A limit of 100 keeps AddSample from compressing, which leaves the explicit call below as
		// the only one.
		CMetricsDigest digest( c.m_flCompression, 100 );
		for ( double x : { 4.0, 2.0, 3.0, 1.0 } )
			digest.AddSample( x );
		EXPECT_EQ( CentroidsOf( digest ), ( Centroids{ { 4.0, 1.0 }, { 2.0, 1.0 }, { 3.0, 1.0 }, { 1.0, 1.0 } } ) ) << "appended unsorted";
		digest.Compress();
		EXPECT_EQ( CentroidsOf( digest ), c.m_expected );
		EXPECT_EQ( digest.TotalWeight(), 4.0 );
	}
}

TEST( MetricsDigestCompress, TheSampleBeyondTheBufferLimitCompresses )
{
	CMetricsDigest digest( 1.0, 4 );
	for ( double x : { 4.0, 2.0, 3.0, 1.0 } )
		digest.AddSample( x );
	ASSERT_EQ( digest.Centroids().Count(), 4 );
	EXPECT_EQ( digest.Centroids()[ 0 ].m_flMean, 4.0 ) << "still in arrival order";
	// Five centroids exceed the limit of 4, where exactly 4 did not. All join into the mean 15 / 5
	// = 3.
	digest.AddSample( 5.0 );
	EXPECT_EQ( digest.Centroids().Count(), 1 );
	EXPECT_EQ( digest.Centroids()[ 0 ].m_flMean, 3.0 );
	EXPECT_EQ( digest.TotalWeight(), 5.0 );

	for ( double x : { std::numeric_limits< double >::infinity(), -std::numeric_limits< double >::infinity(), std::nan( "" ) } )
		digest.AddSample( x );
	EXPECT_EQ( digest.Centroids().Count(), 1 );
	EXPECT_EQ( digest.TotalWeight(), 5.0 ) << "non-finite samples are ignored";
}

TEST( MetricsDigestQuantile, TheFirstCentroidReachingTheTargetAnswers )
{
	CMetricsDigest empty( 4.0, 100 );
	EXPECT_EQ( empty.Quantile( 0.5 ), 0.0 );

	CMetricsDigest single( 4.0, 100 );
	single.AddSample( 7.0 );
	single.Compress();
	for ( double q : { 0.0, 0.3, 1.0 } )
		EXPECT_EQ( single.Quantile( q ), 7.0 ) << q;

	// Compresses to {1.5, 2} and {3.5, 2}. For q = 0.5 the target 2 is met exactly by the first
	// centroid; for 0.51 the target 2.04 needs the second.
	CMetricsDigest digest( 4.0, 100 );
	for ( double x : { 4.0, 2.0, 3.0, 1.0 } )
		digest.AddSample( x );
	digest.Compress();
	EXPECT_EQ( digest.Quantile( 0.0 ), 1.5 );
	EXPECT_EQ( digest.Quantile( 0.5 ), 1.5 );
	EXPECT_EQ( digest.Quantile( 0.51 ), 3.5 );
	EXPECT_EQ( digest.Quantile( 1.0 ), 3.5 );
	EXPECT_EQ( digest.Quantile( 2.0 ), 3.5 ) << "past the total: the last centroid";
}

TEST( MetricsDigestMerge, AnEmptyDigestChangesNothingAndAFullOneCompresses )
{
	CMetricsDigest digest( 10.0, 100 );
	for ( double x : { 4.0, 2.0 } )
		digest.AddSample( x );
	// Merge returns before Compress when the other digest is empty, so 4.0 stays in front.
	digest.Merge( CMetricsDigest( 10.0, 100 ) );
	EXPECT_EQ( digest.Centroids()[ 0 ].m_flMean, 4.0 ) << "not even sorted";
	EXPECT_EQ( digest.TotalWeight(), 2.0 );

	CMetricsDigest other( 10.0, 100 );
	for ( double x : { 3.0, 1.0 } )
		other.AddSample( x );
	// Compression 10 is fine enough to keep all four apart, so this shows the sorting alone: 4, 2,
	// 3, 1 becomes 1, 2, 3, 4.
	digest.Merge( other );
	EXPECT_EQ( digest.TotalWeight(), 4.0 );
	ASSERT_EQ( digest.Centroids().Count(), 4 );
	for ( int i = 0; i < 4; ++i )
		EXPECT_EQ( digest.Centroids()[ i ].m_flMean, double( i + 1 ) );
}
