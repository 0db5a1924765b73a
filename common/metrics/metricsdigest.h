// A compact summary of a stream of samples from which approximate quantiles can be read: a merging
// t-digest with the arcsine scale function. Samples are appended unsorted; the centroids are sorted
// and merged only when the buffer limit is passed or another digest is merged in. One thread at a time.
#pragma once

#include <utility>

#include "raro1/utlvector.h"

class CMetricsDigest
{
public:
	// flCompression bounds the number of centroids (larger keeps more, finer ones); the digest compresses
	// when a sample makes the centroid count exceed nBufferLimit.
	CMetricsDigest( double flCompression, int nBufferLimit ) : m_flCompression( flCompression ), m_nBufferLimit( nBufferLimit ) {}

	// An infinity or NaN is ignored.
	void AddSample( double x );
	void Merge( const CMetricsDigest &other );
	void Compress();
	// The mean of the first centroid, in the vector's current order, at which the running weight
	// reaches q times the total (the last centroid's when none does); 0 without centroids.
	double Quantile( double q ) const;
	// δ · asin(2q − 1) / 2π.
	double ScaleK( double q ) const;

	struct Centroid_t
	{
		double m_flMean;
		double m_flWeight;
	};
	const CUtlVector< Centroid_t > &Centroids() const { return m_vecCentroids; }
	double TotalWeight() const { return m_flTotalWeight; }

private:
	double m_flCompression;
	int m_nBufferLimit;
	double m_flTotalWeight = 0.0;
	CUtlVector< Centroid_t > m_vecCentroids;
};
