// The frame clock and sample statistics. CSTime: one process-wide time in microseconds that the main
// loop sets once per frame (written by the main thread, read by any thread), and a timestamp on it, so
// time-outs checked every frame cost a load and a subtraction. CStatT<T>: count, last, total, minimum
// and maximum of int64 samples over a ring of buckets (one per sample, or one per interval of the frame
// clock); T is the lock: KestrelThreadTools::CThreadMutex when several threads feed it, else
// KestrelThreadTools::CThreadNullMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeinfo>

#include "zuza0/dbg.h"
#include "zuza0/threadtools_mutex.h"

class CSTime
{
public:
	// A timestamp of the current frame.
	CSTime() : m_lTime( LServerTimeCur() ) {}
	explicit CSTime( int64_t lTime ) : m_lTime( lTime ) {}

	static int64_t LServerTimeCur() { return s_lServerTimeCur.load( std::memory_order_relaxed ); }
	static void SetServerTimeCur( uint64_t ulTime ) { s_lServerTimeCur.store( int64_t( ulTime ), std::memory_order_relaxed ); }
	// Adds a signed delta and returns the new current time.
	static int64_t AdvanceServerTimeCur( int32_t nDelta ) { return s_lServerTimeCur.fetch_add( nDelta, std::memory_order_relaxed ) + nDelta; }

	int64_t LTime() const { return m_lTime; }
	// Negative for a timestamp that lies ahead of the current frame.
	int64_t LMicroSecsPassed() const { return LServerTimeCur() - m_lTime; }

private:
	static std::atomic< int64_t > s_lServerTimeCur;

	int64_t m_lTime;
};

template < class T >
class CStatT
{
public:
	CStatT() = default;
	~CStatT() { delete[] m_pSampleBuckets; }
	CStatT( const CStatT & ) = delete;
	CStatT &operator=( const CStatT & ) = delete;

	// cSampleBuckets 0 leaves the statistics without a ring (Update is then fatal); lInterval 0 keeps
	// the last cSampleBuckets samples, otherwise about cSampleBuckets x lInterval microseconds of them.
	void Init( int32_t cSampleBuckets, int64_t lInterval )
	{
		m_lock.Lock();
		delete[] m_pSampleBuckets;
		m_pSampleBuckets = nullptr;
		m_cSampleBuckets = 0;
		m_lInterval = 0;
		m_lWindow = 0;
		m_lock.Unlock();
		if ( cSampleBuckets != 0 )
			SetSampleBucketCount( cSampleBuckets );
		SetBucketInterval( lInterval );
	}

	// At least 2 buckets; empties the statistics.
	void SetSampleBucketCount( int32_t cSampleBuckets )
	{
		m_lock.Lock();
		delete[] m_pSampleBuckets;
		m_cSampleBuckets = cSampleBuckets < 2 ? 2 : cSampleBuckets;
		m_pSampleBuckets = new SampleBucket_t[ m_cSampleBuckets ];
		Reset();
		m_lock.Unlock();
	}

	// Takes no lock: set it before the statistics are shared.
	void SetBucketInterval( int64_t lInterval )
	{
		m_lInterval = lInterval;
		m_lWindow = lInterval * m_cSampleBuckets;
	}

	void Reset()
	{
		m_lock.Lock();
		m_cSamples = 0;
		m_lLast = 0;
		m_lTotal = 0;
		m_lMax = 0;
		m_lMin = 0;
		m_lReserved = 0;
		for ( int32_t i = 0; i < m_cSampleBuckets && m_pSampleBuckets; ++i )
			m_pSampleBuckets[ i ] = SampleBucket_t();
		m_iSampleBucketCurrent = 0;
		m_iSampleBucketLast = -1;
		m_lock.Unlock();
	}

	void Update( int64_t lSample )
	{
		m_lock.Lock();
		if ( m_pSampleBuckets == nullptr )
		{
			AssertFatalMsg( false, "CStatT<T>::Update: called on class that was not initialized.\n" );
			m_lock.Unlock();
			return;
		}
		Assert( m_iSampleBucketCurrent < m_cSampleBuckets );
		Assert( m_iSampleBucketLast < m_cSampleBuckets );

		if ( m_lInterval != 0 )
		{
			AdvanceSampleBuckets();
		}
		else
		{
			m_iSampleBucketCurrent = NextBucket( m_iSampleBucketCurrent );
			ClearSampleBucket( m_iSampleBucketCurrent );
			if ( m_iSampleBucketLast < 0 )
				m_iSampleBucketLast = 0;
			else if ( m_iSampleBucketLast == m_iSampleBucketCurrent )
				m_iSampleBucketLast = NextBucket( m_iSampleBucketLast );
		}

		if ( m_cSamples == 0 )
		{
			m_lMin = lSample;
			m_lMax = lSample;
		}
		else
		{
			if ( lSample < m_lMin )
				m_lMin = lSample;
			if ( lSample > m_lMax )
				m_lMax = lSample;
		}

		++m_cSamples;
		m_lLast = lSample;
		m_lTotal += lSample;
		SampleBucket_t &bucket = m_pSampleBuckets[ m_iSampleBucketCurrent ];
		++bucket.m_cSamples;
		bucket.m_lSum += lSample;
		if ( bucket.m_lTimeStart == 0 )
		{
			bucket.m_lFirstSample = lSample;
			bucket.m_lTimeStart = CSTime::LServerTimeCur();
		}
		m_lock.Unlock();
	}

	// Integer average of the samples in the window; 0 without samples.
	int64_t GetAverage()
	{
		m_lock.Lock();
		const int64_t lAverage = m_cSamples ? m_lTotal / m_cSamples : 0;
		m_lock.Unlock();
		return lAverage;
	}

	// Takes the bucket's samples out of the total and the count.
	void ClearSampleBucket( int32_t iBucket )
	{
		SampleBucket_t &bucket = m_pSampleBuckets[ iBucket ];
		m_lTotal -= bucket.m_lSum;
		m_cSamples -= bucket.m_cSamples;
		bucket = SampleBucket_t();
	}

	// Starts a new bucket once the current one is an interval old, and drops the buckets that are a
	// whole window old.
	void AdvanceSampleBuckets()
	{
		m_lock.Lock();
		const SampleBucket_t &current = m_pSampleBuckets[ m_iSampleBucketCurrent ];
		if ( current.m_lTimeStart != 0 && CSTime( current.m_lTimeStart ).LMicroSecsPassed() >= m_lInterval )
		{
			m_iSampleBucketCurrent = NextBucket( m_iSampleBucketCurrent );
			ClearSampleBucket( m_iSampleBucketCurrent );
			if ( m_iSampleBucketLast < 0 )
				m_iSampleBucketLast = 0;
			if ( m_iSampleBucketLast == m_iSampleBucketCurrent )
				m_iSampleBucketLast = NextBucket( m_iSampleBucketLast );
		}
		else
		{
			if ( m_iSampleBucketLast == m_iSampleBucketCurrent )
				m_iSampleBucketLast = NextBucket( m_iSampleBucketLast );
			if ( m_iSampleBucketLast < 0 )
			{
				m_lock.Unlock();
				return;
			}
		}

		while ( m_pSampleBuckets[ m_iSampleBucketLast ].m_lTimeStart != 0 &&
				CSTime( m_pSampleBuckets[ m_iSampleBucketLast ].m_lTimeStart ).LMicroSecsPassed() >= m_lWindow )
		{
			ClearSampleBucket( m_iSampleBucketLast );
			m_iSampleBucketLast = NextBucket( m_iSampleBucketLast );
		}
		m_lock.Unlock();
	}

	int32_t GetSampleCount() const { return Read( m_cSamples ); }
	int32_t GetSampleBucketCount() const { return Read( m_cSampleBuckets ); }
	int64_t GetLast() const { return Read( m_lLast ); }
	int64_t GetTotal() const { return Read( m_lTotal ); }
	int64_t GetMin() const { return Read( m_lMin ); }
	int64_t GetMax() const { return Read( m_lMax ); }

	// Reports the bucket ring to a validation walk (any type with Push, ClaimArrayMemory, Pop).
	template < class TValidator >
	void Validate( TValidator &validator, const char *pchName )
	{
		validator.Push( typeid( *this ).name(), this, pchName );
		validator.ClaimArrayMemory( m_pSampleBuckets, true );
		validator.Pop();
	}

private:
	struct SampleBucket_t
	{
		int64_t m_lSum = 0;
		int64_t m_lFirstSample = 0;
		int32_t m_cSamples = 0;
		int64_t m_lTimeStart = 0; // a CSTime value; 0 = not started
	};

	template < class V >
	V Read( const V &value ) const
	{
		m_lock.Lock();
		const V copy = value;
		m_lock.Unlock();
		return copy;
	}

	int32_t NextBucket( int32_t iBucket ) const { return iBucket + 1 < m_cSampleBuckets ? iBucket + 1 : 0; }

	SampleBucket_t *m_pSampleBuckets = nullptr; // plain new[]: the statistics live outside the global allocator
	int64_t m_lLast = 0;
	int64_t m_lTotal = 0;
	int64_t m_lMax = 0;
	int64_t m_lMin = 0;
	int32_t m_iSampleBucketCurrent = 0;
	int32_t m_iSampleBucketLast = -1;
	int32_t m_cSampleBuckets = 0;
	int32_t m_cSamples = 0;
	int64_t m_lInterval = 0;
	int64_t m_lWindow = 0;
	int64_t m_lReserved = 0;
	mutable T m_lock;
};
