// Metrics records: the shared null record, recording into a payload, and the report at the end.
#include "common/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/enum_names/enum_names.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/platform.h"

namespace
{
// Keeps every payload handed to it.
class CKeepingReporter final : public IMetricsReporter
{
public:
	// Takes a second reference and leaves pPayload itself untouched, so the caller can still
	// release its own.
	void ReportMetrics( CAutoRelease< CMetricsPayload > &pPayload ) override
	{
		// The CAutoRelease built from the raw pointer below adopts a reference without adding one.
		// This AddRef supplies it; without it the payload would be released once too often.
		pPayload->AddRef();
		m_vecPayloads.emplace_back( pPayload.Get() );
	}
	void Validate( CValidator &, const char * ) override {}
	// Holding references here lets a test read a payload after the record that filled it is gone.
	std::vector< CAutoRelease< CMetricsPayload > > m_vecPayloads;
};

// Gives each test a fresh chain with one keeping reporter, so the payloads a test counts come from
// its own records.
class MetricsRecordTest : public ::testing::Test
{
protected:
	MetricsRecordTest() : m_pReporter( new CKeepingReporter ) { m_chain.AddReporter( m_pReporter ); }
	// The body runs before the members are destroyed, so the fixture's own reference goes first
	// and m_chain afterwards.
	~MetricsRecordTest() override { m_pReporter->Release(); }

	// Returns a raw record whose single reference belongs to the caller, who wraps it in a
	// CAutoRelease or calls Release. The defaults ask for a total time and, with -1.0, for an
	// epoch stamped by the record. The record is given the address of m_chain, so it has to be
	// released before the fixture goes.
	CMetrics *NewRecord( int32_t nFlags = 0, double flEpoch = -1.0 )
	{
		return new CMetrics( MetricsSymbol( "catalog" ), MetricsSymbol( "program" ), MetricsSymbol( "operation" ), nFlags, &m_chain, flEpoch );
	}

	CKeepingReporter *m_pReporter;
	CMetricsReporterChain m_chain;
};
} // namespace

// Symbols compare by the text they were made from, byte for byte. Reading one back gives an empty
// string, not a null pointer, when its index has no text.
TEST( MetricsSymbols, EqualTextsShareASymbolAndUnknownIndicesReadEmpty )
{
	const CMetricsSymbol a = MetricsSymbol( "http_request" );
	EXPECT_EQ( a, MetricsSymbol( "http_request" ) );
	EXPECT_FALSE( a == MetricsSymbol( "HTTP_request" ) ) << "names are case-sensitive";
	EXPECT_STREQ( MetricsSymbolText( a ).Get(), "http_request" );
	EXPECT_STREQ( MetricsSymbolText( CMetricsSymbol() ).Get(), "" );
	// Relies on the process having made far fewer symbols than this index.
	EXPECT_STREQ( MetricsSymbolText( CMetricsSymbol( 1000000 ) ).Get(), "" );
}

// Covers the direct accessor and two CreateMetrics overloads, which must all hand out one object.
// Since that object is shared, anything it stored for one caller would show up for the others,
// hence the check that it has no payload.
TEST( MetricsNull, EveryRecordIsTheSharedOneAndRecordsNothing )
{
	CAutoRelease< CMetrics > pFirst = NullMetrics();
	CAutoRelease< CMetrics > pSecond = GetNullMetricsFactory()->CreateMetrics( MetricsSymbol( "job_metrics" ), MetricsSymbol( "" ),
		MetricsSymbol( "http_request" ), 0, -1.0 );
	// An explicit epoch of 1.0 makes no difference: the same shared record comes back.
	CAutoRelease< CMetrics > pThird = GetNullMetricsFactory()->CreateMetrics( MetricsSymbol( "op" ), 0, 1.0 );
	ASSERT_NE( pFirst.Get(), nullptr );
	EXPECT_EQ( pFirst.Get(), pSecond.Get() );
	EXPECT_EQ( pFirst.Get(), pThird.Get() );

	pSecond->RecordDimension( MetricsSymbol( "status" ), int32_t( 200 ) );
	pSecond->RecordDimension( MetricsSymbol( "method" ), CUtlString( "GET" ) );
	pSecond->RecordMeasurement( MetricsSymbol( "send_duration" ), int64_t( 5 ) );
	pSecond->Finish();
	pSecond->Discard();
	// Written through pSecond, read through pFirst; both point at the same record.
	EXPECT_EQ( pFirst->GetPayload(), nullptr );

	// Each holder gave up its own reference: the shared record is still there for the next caller.
	pSecond.Reset();
	pThird.Reset();
	pFirst.Reset();
	CAutoRelease< CMetrics > pAgain = NullMetrics();
	EXPECT_EQ( pAgain->GetPayload(), nullptr );
}

// Integers of different widths share one 64-bit field, so the cases sit at the edges where a wrong
// sign or zero extension would change the number. Dimensions and measurements keep separate type
// tags even though they use the same field.
TEST_F( MetricsRecordTest, ValuesLandInTheKindAndWidthOfTheirType )
{
	CAutoRelease< CMetrics > pRecord( NewRecord() );
	struct Case_t
	{
		const char *m_pchName;
		EMetricValueType m_eType;
		int64_t m_nValue;
	};
	pRecord->RecordDimension( MetricsSymbol( "i32" ), int32_t( -1 ) );
	// Must widen without sign: 0xFFFFFFFF is stored as 4294967295, while the int32_t -1 above
	// stays -1.
	pRecord->RecordDimension( MetricsSymbol( "u32" ), uint32_t( 0xFFFFFFFF ) );
	// Does not fit a signed 64-bit value. The bits are kept, so the top bit alone reads back as
	// INT64_MIN.
	pRecord->RecordDimension( MetricsSymbol( "u64" ), uint64_t( 0x8000000000000000ull ) );
	pRecord->RecordMeasurement( MetricsSymbol( "m_u8" ), uint8_t( 255 ) );
	pRecord->RecordMeasurement( MetricsSymbol( "m_i32" ), int32_t( -7 ) );
	pRecord->RecordMeasurement( MetricsSymbol( "m_u32" ), uint32_t( 0xFFFFFFFF ) );
	const Case_t cases[] = {
		{ "i32", k_EMetricValueTypeDimensionInt, -1 },
		{ "u32", k_EMetricValueTypeDimensionInt, 4294967295ll },
		{ "u64", k_EMetricValueTypeDimensionInt, INT64_MIN },
		{ "m_u8", k_EMetricValueTypeMeasurementInt, 255 },
		{ "m_i32", k_EMetricValueTypeMeasurementInt, -7 },
		{ "m_u32", k_EMetricValueTypeMeasurementInt, 4294967295ll },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		const MetricValue_t *pValue = pRecord->GetPayload()->FindMetric( MetricsSymbol( c.m_pchName ) );
		// ASSERT leaves the whole test, not just this case, which keeps the dereferences below
		// from running on null.
		ASSERT_NE( pValue, nullptr );
		EXPECT_EQ( pValue->m_eType, c.m_eType );
		EXPECT_EQ( pValue->m_nValue, c.m_nValue );
	}

	pRecord->RecordDimension( MetricsSymbol( "flag" ), true );
	// An EResult is stored as the symbol of its name rather than as its number, so the check below
	// goes from symbol to text and compares with EResult_Name.
	pRecord->RecordDimension( MetricsSymbol( "result" ), k_EResultTimeout );
	pRecord->RecordMeasurement( MetricsSymbol( "ratio" ), 0.25 );
	const MetricValue_t *pFlag = pRecord->GetPayload()->FindMetric( MetricsSymbol( "flag" ) );
	EXPECT_EQ( pFlag->m_eType, k_EMetricValueTypeDimensionBool );
	EXPECT_TRUE( pFlag->m_bValue );
	const MetricValue_t *pResult = pRecord->GetPayload()->FindMetric( MetricsSymbol( "result" ) );
	EXPECT_EQ( pResult->m_eType, k_EMetricValueTypeDimensionSymbol );
	EXPECT_STREQ( MetricsSymbolText( CMetricsSymbol( pResult->m_nSymbol ) ).Get(), EResult_Name( k_EResultTimeout ) );
	// 0.25 has an exact binary form, so exact equality is fine here.
	EXPECT_EQ( pRecord->GetPayload()->FindMetric( MetricsSymbol( "ratio" ) )->m_flValue, 0.25 );
}

// Recording under a name already present overwrites that entry and keeps its position. Here
// method, status, method leaves two entries, method first with the later text and status second.
TEST_F( MetricsRecordTest, ASecondValueReplacesTheFirstInItsPlace )
{
	CAutoRelease< CMetrics > pRecord( NewRecord() );
	CUtlString strMethod( "GET" );
	pRecord->RecordDimension( MetricsSymbol( "method" ), std::move( strMethod ) );
	EXPECT_TRUE( strMethod.IsEmpty() ) << "the text moves into the record";
	pRecord->RecordDimension( MetricsSymbol( "status" ), int32_t( 302 ) );
	// The byte 0xff cannot occur in UTF-8, so it comes back as a question mark.
	pRecord->RecordDimension( MetricsSymbol( "method" ), CUtlString( "POST\xff" ) );

	const CUtlVector< CMetricsPayload::Metric_t > &vecMetrics = pRecord->GetPayload()->m_vecMetrics;
	// Guards the two index reads below.
	ASSERT_EQ( vecMetrics.Count(), 2 );
	EXPECT_EQ( vecMetrics[ 0 ].m_name, MetricsSymbol( "method" ) );
	EXPECT_EQ( vecMetrics[ 0 ].m_value.m_eType, k_EMetricValueTypeDimensionString );
	EXPECT_STREQ( vecMetrics[ 0 ].m_value.m_pstrValue->Get(), "POST?" ) << "texts are repaired to UTF-8";
	EXPECT_EQ( vecMetrics[ 1 ].m_value.m_nValue, 302 );
}

// Follows a record from creation to its last release for each combination of flags, epoch and
// early Finish. The report is tied to the last reference, not to Finish, and happens once either
// way.
TEST_F( MetricsRecordTest, TheLastReleaseReportsTheClosedPayloadOnce )
{
	struct Case_t
	{
		const char *m_pchName;
		int32_t m_nFlags;
		// A value of -1.0 asks for the current time; 1234.5 has to come through unchanged.
		double flEpoch;
		bool m_bFinishFirst;
		bool m_bTotalTime;
		bool m_bEpochStamped;
	};
	const Case_t cases[] = {
		{ "timed, unstamped", 0, -1.0, false, true, true },
		{ "untimed", k_EMetricsFlagNoTotalTime, -1.0, false, false, true },
		{ "own epoch", 0, 1234.5, false, true, false },
		{ "finished early", 0, -1.0, true, true, true },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		// Drops the payload kept for the previous case, so the size check below counts this case
		// only.
		m_pReporter->m_vecPayloads.clear();
		// Held as a raw pointer because the test counts the releases by hand.
		CMetrics *pRecord = NewRecord( c.m_nFlags, c.flEpoch );
		pRecord->RecordDimension( MetricsSymbol( "status" ), int32_t( 200 ) );
		if ( c.m_bFinishFirst )
		{
			pRecord->Finish();
			// Arrives after the payload is closed, so it must leave no entry. The second Finish
			// must be harmless too.
			pRecord->RecordDimension( MetricsSymbol( "late" ), true );
			pRecord->Finish();
		}
		pRecord->AddRef();
		pRecord->Release();
		EXPECT_TRUE( m_pReporter->m_vecPayloads.empty() ) << "nothing is reported while a reference is held";
		// Drops the last reference. pRecord may not be used from here on, so the checks read the
		// payload the reporter kept.
		pRecord->Release();

		ASSERT_EQ( m_pReporter->m_vecPayloads.size(), 1u );
		CMetricsPayload *pPayload = m_pReporter->m_vecPayloads[ 0 ].Get();
		EXPECT_TRUE( pPayload->m_bClosed );
		EXPECT_EQ( pPayload->FindMetric( MetricsSymbol( "late" ) ), nullptr );
		EXPECT_EQ( pPayload->FindMetric( MetricsSymbol( "totaltime" ) ) != nullptr, c.m_bTotalTime );
		// Two entries are status and totaltime; with k_EMetricsFlagNoTotalTime only status
		// remains.
		EXPECT_EQ( pPayload->m_vecMetrics.Count(), c.m_bTotalTime ? 2 : 1 );
		if ( c.m_bEpochStamped )
		{
			// The exact time differs from run to run. This bound is enough to tell a stamped epoch
			// from -1.0 or 1234.5.
			EXPECT_GT( pPayload->m_flEpoch, 1.5e9 );
		}
		else
		{
			EXPECT_EQ( pPayload->m_flEpoch, c.flEpoch );
		}
	}
}

// Discard cancels the report for good: recording again afterwards does not bring it back, and the
// last Release still has to be made.
TEST_F( MetricsRecordTest, ADiscardedRecordReportsNothing )
{
	CMetrics *pRecord = NewRecord();
	pRecord->RecordDimension( MetricsSymbol( "status" ), int32_t( 200 ) );
	pRecord->Discard();
	pRecord->RecordDimension( MetricsSymbol( "status" ), int32_t( 500 ) );
	pRecord->Release();
	EXPECT_TRUE( m_pReporter->m_vecPayloads.empty() );
}

// Increments add to a running number, while aggregates build count, sum, minimum and maximum.
// Integer and double aggregates under one name share a set: 4 and 1.5 give count 2, sum 5.5,
// minimum 1.5 and maximum 4.
TEST_F( MetricsRecordTest, IncrementsAndAggregatesAccumulateByKind )
{
	CAutoRelease< CMetrics > pRecord( NewRecord() );
	const CMetricsSymbol count = MetricsSymbol( "count" );
	const CMetricsSymbol latency = MetricsSymbol( "latency" );
	const CMetricsSymbol ratio = MetricsSymbol( "ratio" );
	const CMetricsSymbol tag = MetricsSymbol( "tag" );
	pRecord->Increment_int( count, 1 );
	pRecord->Increment_int( count, 2 );
	pRecord->Increment_int( count, 3 );
	pRecord->Aggregate_int( latency, 4 );
	pRecord->Aggregate_double( latency, 1.5 );
	pRecord->Increment_double( ratio, 0.25 );
	pRecord->RecordDimension( tag, CUtlString( "first" ) );

	{
		// Scoped to the one call expected to assert, so it does not take in asserts from the rest
		// of the test.
		CAssertCapture asserts;
		// ratio already holds a double measurement, so an integer increment is refused with an
		// assert and the value stays 0.25.
		pRecord->Increment_int( ratio, 7 );
		EXPECT_EQ( asserts.CountOf( "Not accumulating differing metrics types: 5 and 6" ), 1 ) << asserts.All();
	}
	// A dimension under the name gives way to the measurement.
	pRecord->Increment_double( tag, 2.0 );

	const CMetricsPayload *pPayload = pRecord->GetPayload();
	EXPECT_EQ( pPayload->FindMetric( count )->m_nValue, 6 );
	const MetricStatisticSet_t &stats = pPayload->FindMetric( latency )->m_stats;
	EXPECT_EQ( stats.m_nCount, 2 );
	EXPECT_EQ( stats.m_flSum, 5.5 );
	EXPECT_EQ( stats.m_flMin, 1.5 );
	EXPECT_EQ( stats.m_flMax, 4.0 );
	EXPECT_EQ( pPayload->FindMetric( ratio )->m_eType, k_EMetricValueTypeMeasurementDouble );
	EXPECT_EQ( pPayload->FindMetric( ratio )->m_flValue, 0.25 ) << "the refused increment keeps the double";
	EXPECT_EQ( pPayload->FindMetric( tag )->m_eType, k_EMetricValueTypeMeasurementDouble );
	EXPECT_EQ( pPayload->FindMetric( tag )->m_flValue, 2.0 );
	// The text left by the former dimension must be gone, not just hidden behind the new type.
	EXPECT_EQ( pPayload->FindMetric( tag )->m_pstrValue.Get(), nullptr );
	// Counts count, latency, ratio and tag. It has to come before Finish, which adds totaltime.
	EXPECT_EQ( pPayload->m_vecMetrics.Count(), 4 );

	// Adding totaltime may move the entries that stats refers into, so the checks after this look
	// each metric up again.
	pRecord->Finish();
	pRecord->Increment_int( count, 10 );
	pRecord->Aggregate_int( latency, 100 );
	EXPECT_EQ( pPayload->FindMetric( count )->m_nValue, 6 ) << "a closed record changes no more";
	EXPECT_EQ( pPayload->FindMetric( latency )->m_stats.m_nCount, 2 );
}

// With the clock fixed, start and end are both 777 and the difference is 0. A zero duration must
// still be recorded, not left out.
TEST_F( MetricsRecordTest, AStillClockRecordsZeroTotalTime )
{
	// Has to be in place before the record is made, so that its start is read from the fixed clock
	// as well.
	Plat_SetTicksForTesting( []() -> uint64_t { return 777; } );
	CMetrics *pRecord = NewRecord();
	pRecord->Finish();
	// Taken off before the first ASSERT, which could otherwise leave the test with the fixed clock
	// still installed for later ones.
	Plat_SetTicksForTesting( nullptr );
	// Reading through pRecord is fine because Finish closes the payload but keeps the reference;
	// the release comes later.
	const MetricValue_t *pTotal = pRecord->GetPayload()->FindMetric( MetricsSymbol( "totaltime" ) );
	ASSERT_NE( pTotal, nullptr );
	EXPECT_EQ( pTotal->m_eType, k_EMetricValueTypeMeasurementInt );
	EXPECT_EQ( pTotal->m_nValue, 0 );
	pRecord->Release();
	ASSERT_EQ( m_pReporter->m_vecPayloads.size(), 1u );
	EXPECT_EQ( m_pReporter->m_vecPayloads[ 0 ]->m_vecMetrics.Count(), 1 ) << "no second totaltime at destruction";
}

// Covers the calls the other null record test leaves out. None of them may give the shared record
// a payload.
TEST_F( MetricsRecordTest, NullRecordIgnoresCountsAggregatesAndDimensionsLists )
{
	CAutoRelease< CMetrics > pNull = NullMetrics();
	const CMetricsPrescientDimensions dimensions;
	pNull->Increment_int( MetricsSymbol( "count" ), 1 );
	pNull->Increment_double( MetricsSymbol( "sum" ), 1.0 );
	pNull->Aggregate_int( MetricsSymbol( "agg" ), 1 );
	pNull->Aggregate_double( MetricsSymbol( "agg" ), 1.0 );
	pNull->SetPrescientDimensions( &dimensions );
	EXPECT_EQ( pNull->GetPayload(), nullptr );
}
