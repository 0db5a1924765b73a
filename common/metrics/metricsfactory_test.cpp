// Metrics factories: the master switch, the three filter lists with their log lines, and the
// factory that attaches fixed dimensions.
#include "common/metrics/metricsfactory.h"

#include <gtest/gtest.h>

#include <string>

#include "common/logging/logger.h"
#include "raro1/convar.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// pchName must name a registered variable, not a command: the downcast is static and checks
// nothing, and the expectation records a failure without leaving the function.
ConVar &Var( const char *pchName )
{
	ConCommandBase *pBase = ConCommandBase::FindCommandBase( pchName );
	EXPECT_NE( pBase, nullptr ) << pchName;
	return *static_cast< ConVar * >( pBase );
}

// Sets the lists for one test and clears them again afterwards.
class MetricsFilters : public ::testing::Test
{
protected:
	// The group's levels are raised so that the refusal and rescue lines get through to the
	// captures in the tests.
	MetricsFilters() { CLogger::SetSpewGroupLevels( k_ESpewMetrics, 6, 6 ); }
	~MetricsFilters() override
	{
		// The variables belong to the whole process, so a list left set would filter the records
		// of tests that run later. Fixed values are written here, not the ones found at the start.
		Var( "@bMetricsEnabled" ).SetValue( "1" );
		Var( "@metricsDisabledOperations" ).SetValue( "" );
		Var( "@metricsEnabledOperations" ).SetValue( "" );
		Var( "@metricsDisabledCatalogs" ).SetValue( "" );
		CLogger::SetSpewGroupLevels( k_ESpewMetrics, 0, 0 );
	}

	// Whether the factory made a real record for (catalog, operation).
	bool BReal( const char *pchCatalog, const char *pchOperation )
	{
		// All three names are passed, so the fixture's default catalog plays no part; the program
		// can be a constant because the filters look at catalog and operation alone.
		CAutoRelease< CMetrics > pRecord = m_factory.CreateMetrics( MetricsSymbol( pchCatalog ), MetricsSymbol( "prog" ),
			MetricsSymbol( pchOperation ), k_EMetricsFlagNoTotalTime, 1.0 );
		// A refused record is the shared null record, which has no payload.
		return pRecord->GetPayload() != nullptr;
	}

	// Must stay above m_factory: members are built in declaration order, and the factory's
	// constructor takes over this chain's reporters.
	CMetricsReporterChain m_chain;
	CMetricsFactory m_factory{ MetricsSymbol( "default_catalog" ), MetricsSymbol( "default_program" ), m_chain };
};
} // namespace

TEST_F( MetricsFilters, TheListsDecideInOrderAndLogWhy )
{
	struct Case_t
	{
		const char *m_pchDisabledOps;
		const char *m_pchEnabledOps;
		const char *m_pchDisabledCatalogs;
		const char *m_pchCatalog;
		const char *m_pchOperation;
		bool m_bReal;
		const char *m_pchLine; // expected log line, or null for none
	};
	// In the third row A is not a disabled operation but is on the enabled list, so disabled
	// catalog C does not matter and the record is real. The sixth row puts A on both operation
	// lists, and the disabled one wins.
	const Case_t cases[] = {
		{ "A,B", "", "", "any", "B", false, "Metrics disabled by operation blacklist for any, B\n" },
		{ "A,B", "", "", "any", "C", true, nullptr },
		{ "", "A", "C", "C", "A", true, "Metrics enabled by operation whitelist for C, A\n" },
		{ "", "A", "C", "C", "B", false, "Metrics disabled by catalog for C, B\n" },
		{ "", "A", "C", "other", "B", true, nullptr },
		{ "A", "A", "C", "C", "A", false, "Metrics disabled by operation blacklist for C, A\n" },
		// Blanks belong to the names: " B" is disabled, "B" is not.
		{ "A, B", "", "", "any", "B", true, nullptr },
		{ "A, B", "", "", "any", " B", false, "Metrics disabled by operation blacklist for any,  B\n" },
		{ ",,A,", "", "", "any", "A", false, "Metrics disabled by operation blacklist for any, A\n" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( std::string( c.m_pchCatalog ) + "/" + c.m_pchOperation + " with " + c.m_pchDisabledOps );
		// Each case writes all three lists, so nothing carries over from the row before; the sets
		// are rebuilt when the next record is asked for.
		Var( "@metricsDisabledOperations" ).SetValue( c.m_pchDisabledOps );
		Var( "@metricsEnabledOperations" ).SetValue( c.m_pchEnabledOps );
		Var( "@metricsDisabledCatalogs" ).SetValue( c.m_pchDisabledCatalogs );
		// Starts after the lists are set, so only lines from making the record are counted.
		CSpewCapture spew;
		EXPECT_EQ( BReal( c.m_pchCatalog, c.m_pchOperation ), c.m_bReal );
		if ( c.m_pchLine )
		{
			EXPECT_EQ( spew.Count( c.m_pchLine ), 1 );
		}
		// Together with the count above this shows that the expected line is the only one, and
		// that a record no list decides on logs nothing.
		EXPECT_EQ( spew.Total(), c.m_pchLine ? 1u : 0u );
	}
}

TEST_F( MetricsFilters, TheMasterSwitchGivesNullRecordsSilently )
{
	// B is on the disabled list as well, so asking the lists would log a line; the total of zero
	// below shows that the switch is tested first.
	Var( "@metricsDisabledOperations" ).SetValue( "B" );
	Var( "@bMetricsEnabled" ).SetValue( "0" );
	CSpewCapture spew;
	CAutoRelease< CMetrics > pNull = NullMetrics();
	for ( const char *pchOperation : { "A", "B" } )
	{
		CAutoRelease< CMetrics > pRecord = m_factory.CreateMetrics( MetricsSymbol( pchOperation ), 0, -1.0 );
		EXPECT_EQ( pRecord.Get(), pNull.Get() ) << pchOperation;
	}
	EXPECT_EQ( spew.Total(), 0u );
	EXPECT_FALSE( BMetricsEnabled( MetricsSymbol( "x" ), MetricsSymbol( "A" ) ) );
	Var( "@bMetricsEnabled" ).SetValue( "1" );
	// A is not on the disabled list, so turning the switch back on is enough.
	EXPECT_TRUE( BMetricsEnabled( MetricsSymbol( "x" ), MetricsSymbol( "A" ) ) );
}

TEST_F( MetricsFilters, ShortFormsUseTheFactorysCatalogAndProgram )
{
	// The record below names no catalog, so it is refused only if the short form fills in
	// default_catalog.
	Var( "@metricsDisabledCatalogs" ).SetValue( "default_catalog" );
	CAutoRelease< CMetrics > pFiltered = m_factory.CreateMetrics( MetricsSymbol( "op" ), 0, -1.0 );
	EXPECT_EQ( pFiltered->GetPayload(), nullptr ) << "the factory's catalog is the disabled one";
	// The next record falls under default_catalog too and would be refused if the list stayed.
	Var( "@metricsDisabledCatalogs" ).SetValue( "" );

	CAutoRelease< CMetrics > pRecord = m_factory.CreateMetrics( MetricsSymbol( "other_program" ), MetricsSymbol( "op" ), 0, 3.0 );
	ASSERT_NE( pRecord->GetPayload(), nullptr );
	EXPECT_EQ( pRecord->GetPayload()->m_catalog, MetricsSymbol( "default_catalog" ) );
	EXPECT_EQ( pRecord->GetPayload()->m_program, MetricsSymbol( "other_program" ) );
	EXPECT_EQ( pRecord->GetPayload()->m_flEpoch, 3.0 );
	CAutoRelease< CMetrics > pUnstamped = m_factory.CreateMetrics( MetricsSymbol( "c" ), MetricsSymbol( "p" ), MetricsSymbol( "op" ), 0 );
	EXPECT_EQ( pUnstamped->GetPayload()->m_flEpoch, -1.0 );
}

TEST( MetricsPrescientFactory, RecordsPointAtTheFactorysDimensionsUnlessAskedNotTo )
{
	CMetricsReporterChain chain;
	CMetricsPrescientDimensions dimensions;
	dimensions.Append( { MetricsSymbol( "universe" ), MetricsSymbol( "public" ) } );
	// The outer factory takes over the inner one, so the test does not delete it.
	CPrescientDimensionsMetricsFactory factory( new CMetricsFactory( MetricsSymbol( "cat" ), MetricsSymbol( "prog" ), chain ), dimensions );
	EXPECT_EQ( dimensions.Count(), 0 ) << "taken over";

	// Declared after the factory and so released before it, as the payload only points at the
	// dimensions the factory holds.
	CAutoRelease< CMetrics > pWith = factory.CreateMetrics( MetricsSymbol( "op" ), 0, -1.0 );
	ASSERT_NE( pWith->GetPayload(), nullptr );
	const CMetricsPrescientDimensions *pDimensions = pWith->GetPayload()->m_pPrescientDimensions;
	ASSERT_NE( pDimensions, nullptr );
	ASSERT_EQ( pDimensions->Count(), 1 );
	EXPECT_EQ( ( *pDimensions )[ 0 ].second, MetricsSymbol( "public" ) );

	CAutoRelease< CMetrics > pWithout =
		factory.CreateMetrics( MetricsSymbol( "c" ), MetricsSymbol( "p" ), MetricsSymbol( "op" ), k_EMetricsFlagNoPrescientDimensions );
	ASSERT_NE( pWithout->GetPayload(), nullptr );
	EXPECT_EQ( pWithout->GetPayload()->m_pPrescientDimensions, nullptr );
	EXPECT_EQ( pWithout->GetPayload()->m_flEpoch, -1.0 );
}
