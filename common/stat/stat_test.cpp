#include "stat.h"

#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using CStat = CStatT< KestrelThreadTools::CThreadNullMutex >;

// Every test starts its frame clock at a second past zero: a bucket that starts at time 0 counts as
// not started.
class StatTest : public testing::Test
{
protected:
	void SetUp() override { CSTime::SetServerTimeCur( 1000000 ); }
};

TEST_F( StatTest, FrameClock )
{
	const CSTime now;
	EXPECT_EQ( now.LTime(), 1000000 );
	EXPECT_EQ( now.LMicroSecsPassed(), 0 );
	EXPECT_EQ( CSTime::AdvanceServerTimeCur( 250 ), 1000250 );
	EXPECT_EQ( now.LMicroSecsPassed(), 250 );
	EXPECT_EQ( CSTime::AdvanceServerTimeCur( -1000 ), 999250 );
	EXPECT_EQ( now.LMicroSecsPassed(), -750 );
	CSTime::SetServerTimeCur( 10 );
	EXPECT_EQ( CSTime::LServerTimeCur(), 10 );
	EXPECT_EQ( now.LMicroSecsPassed(), 10 - 1000000 );
	EXPECT_EQ( CSTime( 4 ).LMicroSecsPassed(), 6 );
}

TEST_F( StatTest, PerSampleRingKeepsTheLastSamples )
{
	CStat stat;
	stat.Init( 100, 0 );
	EXPECT_EQ( stat.GetAverage(), 0 );
	std::vector< int64_t > samples;
	for ( int i = 0; i < 150; ++i )
	{
		// The largest sample comes early, so it must survive its bucket.
		const int64_t lSample = i == 10 ? 100000 : ( i * 37 ) % 101 - 20;
		samples.push_back( lSample );
		stat.Update( lSample );
	}
	EXPECT_EQ( stat.GetSampleCount(), 100 );
	EXPECT_EQ( stat.GetTotal(), std::accumulate( samples.begin() + 50, samples.end(), int64_t( 0 ) ) );
	EXPECT_EQ( stat.GetMax(), 100000 );
	EXPECT_EQ( stat.GetMin(), -20 );
	EXPECT_EQ( stat.GetLast(), samples.back() );
	EXPECT_EQ( stat.GetAverage(), stat.GetTotal() / 100 );
}

TEST_F( StatTest, SmallRingsAndAverages )
{
	CStat stat;
	stat.Init( 1, 0 );
	EXPECT_EQ( stat.GetSampleBucketCount(), 2 );
	stat.Update( 1 );
	stat.Update( 2 );
	EXPECT_EQ( stat.GetAverage(), 1 ); // integer division
	stat.Update( 6 );
	EXPECT_EQ( stat.GetSampleCount(), 2 );
	EXPECT_EQ( stat.GetTotal(), 8 );

	stat.Reset();
	EXPECT_EQ( stat.GetSampleCount(), 0 );
	EXPECT_EQ( stat.GetTotal(), 0 );
	EXPECT_EQ( stat.GetMax(), 0 );
	stat.Update( -5 );
	EXPECT_EQ( stat.GetMin(), -5 );
	EXPECT_EQ( stat.GetMax(), -5 );

	// A new size empties the statistics; a second Init starts over.
	stat.SetSampleBucketCount( 3 );
	EXPECT_EQ( stat.GetSampleCount(), 0 );
	stat.Init( 4, 0 );
	EXPECT_EQ( stat.GetSampleBucketCount(), 4 );
	EXPECT_EQ( stat.GetSampleCount(), 0 );
}

TEST_F( StatTest, TimeBucketsAgeOutAfterTheWindow )
{
	constexpr int64_t k_lSecond = 1000000;
	CStat stat;
	stat.Init( 10, k_lSecond );

	// Three samples within one second share a bucket.
	stat.Update( 5 );
	CSTime::AdvanceServerTimeCur( 400000 );
	stat.Update( 7 );
	CSTime::AdvanceServerTimeCur( 400000 );
	stat.Update( 9 );
	EXPECT_EQ( stat.GetSampleCount(), 3 );

	// One sample a second for the next nine seconds, each in a bucket of its own.
	for ( int i = 1; i <= 9; ++i )
	{
		CSTime::SetServerTimeCur( uint64_t( 1000000 + i * k_lSecond ) );
		stat.Update( 100 + i );
	}
	EXPECT_EQ( stat.GetSampleCount(), 12 );
	EXPECT_EQ( stat.GetTotal(), 21 + 100 * 9 + 45 );

	// Ten seconds after the first bucket began, the next update takes that bucket out.
	CSTime::SetServerTimeCur( uint64_t( 1000000 + 10 * k_lSecond ) );
	stat.Update( 1 );
	EXPECT_EQ( stat.GetSampleCount(), 10 );
	EXPECT_EQ( stat.GetTotal(), 100 * 9 + 45 + 1 );
	EXPECT_EQ( stat.GetMax(), 109 ); // the minimum and maximum still cover every sample
	EXPECT_EQ( stat.GetMin(), 1 );

	// After a long silence every bucket has aged out: the next sample sets minimum and maximum afresh.
	CSTime::SetServerTimeCur( uint64_t( 1000000 + 60 * k_lSecond ) );
	stat.Update( 50 );
	EXPECT_EQ( stat.GetSampleCount(), 1 );
	EXPECT_EQ( stat.GetTotal(), 50 );
	EXPECT_EQ( stat.GetMin(), 50 );
	EXPECT_EQ( stat.GetMax(), 50 );
}

struct RecordingValidator
{
	void Push( const char *pchType, const void *pObject, const char *pchName )
	{
		events.push_back( std::string( "push " ) + pchName );
		pPushed = pObject;
		strType = pchType;
	}
	void ClaimArrayMemory( const void *pMem, bool bArray )
	{
		events.push_back( bArray ? "claim array" : "claim" );
		pClaimed = pMem;
	}
	void Pop() { events.push_back( "pop" ); }

	std::vector< std::string > events;
	const void *pPushed = nullptr;
	const void *pClaimed = nullptr;
	std::string strType;
};

TEST_F( StatTest, ValidateReportsTheRing )
{
	CStat stat;
	stat.Init( 4, 0 );
	RecordingValidator validator;
	stat.Validate( validator, "m_stat" );
	EXPECT_EQ( validator.events, ( std::vector< std::string >{ "push m_stat", "claim array", "pop" } ) );
	EXPECT_EQ( validator.pPushed, &stat );
	EXPECT_NE( validator.pClaimed, nullptr );
	EXPECT_NE( validator.strType.find( "CStatT" ), std::string::npos ) << validator.strType;
}

using StatDeathTest = StatTest;

TEST_F( StatDeathTest, UpdateBeforeInitIsFatal )
{
	EXPECT_EXIT(
		{
			CStat stat;
			stat.Update( 1 );
		},
		testing::ExitedWithCode( 1 ), "CStatT<T>::Update: called on class that was not initialized." );
	EXPECT_EXIT(
		{
			CStatT< CThreadMutex > stat;
			stat.Init( 0, 0 );
			stat.Update( 1 );
		},
		testing::ExitedWithCode( 1 ), "not initialized" );
}

} // namespace
