// Metrics factories, the switches and filter lists, and the walk of the unit's statics.
#include "common/metrics/metricsfactory.h"

#include "common/logging/logger.h"
#include "raro1/convar.h"
#include "strata/strtools.h"
#include "zuza0/validator.h"

namespace
{
// Registered before main, like every "@" variable: flag word 4.
constexpr uint64_t k_nMetricsConVarFlags = 4;

// Read afresh on each query, so unlike the three lists it needs no change callback.
ConVar bMetricsEnabled( "@bMetricsEnabled", "1", k_nMetricsConVarFlags,
	"Enabling allows jobs to collect and report metrics through IMetricsReporters." );
ConVar metricsDisabledOperations( "@metricsDisabledOperations", "", k_nMetricsConVarFlags,
	"Comma separated list of metrics operations that are disabled.  This setting has highest priority", OnMetricsFilterChanged );
ConVar metricsEnabledOperations( "@metricsEnabledOperations", "", k_nMetricsConVarFlags,
	"Comma separated list of metrics operations.  Overrides disabled catalogs", OnMetricsFilterChanged );
ConVar metricsDisabledCatalogs( "@metricsDisabledCatalogs", "", k_nMetricsConVarFlags,
	"Comma separated list of metrics catalogs to disable.  This is the last check.", OnMetricsFilterChanged );

// The three filter sets are rebuilt from their variables inside BMetricsEnabledForOperation.
// Between a change and the next query they still hold the old lists.
CMetricsSymbolSet g_mapMetricsDisabledOperations;
CMetricsSymbolSet g_mapMetricsEnabledOperations;
CMetricsSymbolSet g_mapMetricsDisabledCatalogs;
// Kept for the statics' walk; nothing fills or reads it.
CMetricsSymbolSet g_mapLegacyJobMetrics;

// A list variable changed since the sets were last built.
bool s_bMetricsFilterChanged = false;

// Looks only at whether the key is present; the value stored with it plays no part.
bool BContains( const CMetricsSymbolSet &set, const CMetricsSymbol &symbol )
{
	return set.Find( symbol ) != CMetricsSymbolSet::InvalidIndex();
}

// pchFormat must take exactly two strings, the catalog first and then the operation.
void LogFilterDecision( const char *pchFormat, const CMetricsSymbol &catalog, const CMetricsSymbol &operation )
{
	const CLogWatchContext context;
	// The texts are fetched inside the call, so any temporary strings live until LogEvent returns.
	LogEvent( nullptr, 0, k_ESpewMetrics, SPEW_MESSAGE, 6, 6, &context, pchFormat, MetricsSymbolText( catalog ).Get(),
		MetricsSymbolText( operation ).Get() );
}

void ValidateSymbolSet( CValidator &validator, const CMetricsSymbolSet &set, const char *pchName )
{
	set.Validate( validator, pchName );
}
} // namespace

// Only marks the sets as stale. Several changes in a row therefore cost one rebuild, at the next
// query.
void OnMetricsFilterChanged( ConVar *, const char * )
{
	s_bMetricsFilterChanged = true;
}

// Replaces the contents of the set with the comma separated names in the variable, each turned
// into a symbol so that later lookups compare symbols rather than text.
void ParseMetricsFilterList( CMetricsSymbolSet &set, ConVar &variable )
{
	// Emptied in place: the set keeps its tables for the next list.
	for ( int i = set.FirstIndex(); i != CMetricsSymbolSet::InvalidIndex(); i = set.NextIndex( i ) )
		set.RemoveAt( i );
	const char *rgpchSeparators[] = { "," };
	const char *rgpchScratch[ 1 ];
	CUtlVector< CUtlString > vecNames;
	Q_SplitString( variable.GetString(), rgpchSeparators, rgpchScratch, 1, vecNames, false );
	// InsertOrReplace lets a name appear twice in the list and still take one entry.
	for ( const CUtlString &strName : vecNames )
		set.InsertOrReplace( MetricsSymbol( strName.Get() ), false );
}

// Applies the lists in order of priority. With catalog A disabled and operation X enabled, A with
// X records, A with Y does not, and catalog B records both. Putting X in the disabled operations
// as well turns it off everywhere.
bool BMetricsEnabledForOperation( const CMetricsSymbol &catalog, const CMetricsSymbol &operation )
{
	if ( s_bMetricsFilterChanged )
	{
		// Cleared before the lists are read, so a change that comes in during the rebuild marks
		// the sets stale again instead of being lost.
		s_bMetricsFilterChanged = false;
		ParseMetricsFilterList( g_mapMetricsDisabledOperations, metricsDisabledOperations );
		ParseMetricsFilterList( g_mapMetricsEnabledOperations, metricsEnabledOperations );
		ParseMetricsFilterList( g_mapMetricsDisabledCatalogs, metricsDisabledCatalogs );
	}
	if ( BContains( g_mapMetricsDisabledOperations, operation ) )
	{
		LogFilterDecision( "Metrics disabled by operation blacklist for %s, %s\n", catalog, operation );
		return false;
	}
	// The ordinary case: a catalog that is not disabled passes without a log line, and the enabled
	// operations are not consulted.
	if ( !BContains( g_mapMetricsDisabledCatalogs, catalog ) )
		return true;
	if ( BContains( g_mapMetricsEnabledOperations, operation ) )
	{
		LogFilterDecision( "Metrics enabled by operation whitelist for %s, %s\n", catalog, operation );
		return true;
	}
	LogFilterDecision( "Metrics disabled by catalog for %s, %s\n", catalog, operation );
	return false;
}

// With the switch at 0 the lists are not looked at, so nothing is logged and a pending list change
// waits for a later query.
bool BMetricsEnabled( const CMetricsSymbol &catalog, const CMetricsSymbol &operation )
{
	return bMetricsEnabled.GetInt() != 0 && BMetricsEnabledForOperation( catalog, operation );
}

// ---- CMetricsFactory

CMetricsFactory::CMetricsFactory( const CMetricsSymbol &catalog, const CMetricsSymbol &program, CMetricsReporterChain &reporters )
	: m_catalog( catalog ), m_program( program ), m_Reporters( std::move( reporters ) )
{
}

// Every CreateMetrics overload of this factory ends here, so the filter cannot be bypassed by
// choosing another one. The program is passed on to the record but takes no part in the decision.
CAutoRelease< CMetrics > CMetricsFactory::CreateIfEnabled( const CMetricsSymbol &catalog, const CMetricsSymbol &program,
	const CMetricsSymbol &operation, int32_t nFlags, double flEpoch )
{
	// A refused caller still gets a working object that ignores what is recorded, so it needs no
	// null check.
	if ( !BMetricsEnabled( catalog, operation ) )
		return NullMetrics();
	// The record gets the address of this factory's chain, not a copy, and adopts the reference
	// from new.
	return CAutoRelease< CMetrics >( new CMetrics( catalog, program, operation, nFlags, &m_Reporters, flEpoch ) );
}

CAutoRelease< CMetrics > CMetricsFactory::CreateMetrics( const CMetricsSymbol &operation, int32_t nFlags, double flEpoch )
{
	return CreateMetrics( m_catalog, m_program, operation, nFlags, flEpoch );
}

CAutoRelease< CMetrics > CMetricsFactory::CreateMetrics( const CMetricsSymbol &program, const CMetricsSymbol &operation, int32_t nFlags,
	double flEpoch )
{
	return CreateMetrics( m_catalog, program, operation, nFlags, flEpoch );
}

// The filter sees the catalog given here, not the one the factory was built with.
CAutoRelease< CMetrics > CMetricsFactory::CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program,
	const CMetricsSymbol &operation, int32_t nFlags, double flEpoch )
{
	return CreateIfEnabled( catalog, program, operation, nFlags, flEpoch );
}

CAutoRelease< CMetrics > CMetricsFactory::CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program,
	const CMetricsSymbol &operation, int32_t nFlags )
{
	// The -1.0 leaves the epoch to be stamped by the record.
	return CreateIfEnabled( catalog, program, operation, nFlags, -1.0 );
}

// ---- CPrescientDimensionsMetricsFactory

CPrescientDimensionsMetricsFactory::CPrescientDimensionsMetricsFactory( IMetricsFactory *pDecoratedFactory,
	CMetricsPrescientDimensions &dimensions )
	: m_pDecoratedFactory( pDecoratedFactory )
{
	// Takes the contents without copying and leaves the caller's object with the empty ones this
	// member started with.
	m_prescientDimensions.Swap( dimensions );
}

CPrescientDimensionsMetricsFactory::~CPrescientDimensionsMetricsFactory()
{
	m_prescientDimensions.Purge();
	// The factory owns what it decorates, so the pointer passed to the constructor must come from
	// new and must not be deleted elsewhere.
	delete m_pDecoratedFactory;
}

// Runs after the inner factory has made its choice, so pMetrics may be the shared null record,
// which accepts the call and still has no payload.
CAutoRelease< CMetrics > CPrescientDimensionsMetricsFactory::Decorate( CAutoRelease< CMetrics > pMetrics, int32_t nFlags )
{
	// A caller can opt out for a single record. Otherwise the record is handed the address of this
	// factory's own dimensions, shared by all records made here.
	if ( !( nFlags & k_EMetricsFlagNoPrescientDimensions ) )
		pMetrics->SetPrescientDimensions( &m_prescientDimensions );
	return pMetrics;
}

CAutoRelease< CMetrics > CPrescientDimensionsMetricsFactory::CreateMetrics( const CMetricsSymbol &operation, int32_t nFlags, double flEpoch )
{
	return Decorate( m_pDecoratedFactory->CreateMetrics( operation, nFlags, flEpoch ), nFlags );
}

CAutoRelease< CMetrics > CPrescientDimensionsMetricsFactory::CreateMetrics( const CMetricsSymbol &program, const CMetricsSymbol &operation,
	int32_t nFlags, double flEpoch )
{
	return Decorate( m_pDecoratedFactory->CreateMetrics( program, operation, nFlags, flEpoch ), nFlags );
}

CAutoRelease< CMetrics > CPrescientDimensionsMetricsFactory::CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program,
	const CMetricsSymbol &operation, int32_t nFlags, double flEpoch )
{
	return Decorate( m_pDecoratedFactory->CreateMetrics( catalog, program, operation, nFlags, flEpoch ), nFlags );
}

CAutoRelease< CMetrics > CPrescientDimensionsMetricsFactory::CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program,
	const CMetricsSymbol &operation, int32_t nFlags )
{
	// Calls the overload that takes an epoch, with -1.0, so the decorated factory's version
	// without one is not used.
	return Decorate( m_pDecoratedFactory->CreateMetrics( catalog, program, operation, nFlags, -1.0 ), nFlags );
}

void CPrescientDimensionsMetricsFactory::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CPrescientDimensionsMetricsFactory", this, pchName );
	validator.Push( "CAutoPtr", &m_pDecoratedFactory, "m_decoratedFactory" );
	// Memory may be claimed once per walk. A factory already claimed is reported and not entered
	// again; otherwise it is claimed first and then walked.
	if ( validator.IsClaimed( m_pDecoratedFactory ) )
	{
		validator.ReportDoubleClaim( "m_p" );
	}
	else
	{
		validator.ClaimMemory( m_pDecoratedFactory );
		m_pDecoratedFactory->Validate( validator, "m_p" );
	}
	// Closes the pointer's level on both branches, so the dimensions below are listed under this
	// factory and not under the pointer.
	validator.Pop();
	m_prescientDimensions.Validate( validator, "m_prescientDimensions" );
	validator.Pop();
}

// ---- statics

void IMetricsFactory::ValidateStatics( CValidator &validator, const char *pchName )
{
	// There is no object behind the statics, hence the null address.
	validator.Push( "IMetricsFactory", nullptr, pchName );
	ValidateSymbolSet( validator, g_mapMetricsDisabledOperations, "g_mapMetricsDisabledOperations" );
	ValidateSymbolSet( validator, g_mapMetricsEnabledOperations, "g_mapMetricsEnabledOperations" );
	ValidateSymbolSet( validator, g_mapMetricsDisabledCatalogs, "g_mapMetricsDisabledCatalogs" );
	ValidateSymbolSet( validator, g_mapLegacyJobMetrics, "g_mapLegacyJobMetrics" );
	// Holds a reference of its own for the length of the walk and gives it back on return.
	CAutoRelease< CMetrics > pNull = NullMetrics();
	validator.Push( "CAutoRelease", &pNull, "NullMetrics()" );
	// The null record is shared, so it may have been claimed earlier in the walk. That is expected
	// and is skipped without a report, unlike the owned factory above.
	if ( !validator.IsClaimed( pNull.Get() ) )
	{
		validator.ClaimMemory( pNull.Get() );
		pNull->Validate( validator, "m_pObj" );
	}
	validator.Pop();
	ValidateMetricsSymbolTable( validator, "CMetricsSymbol::sm_symbolTable" );
	validator.Pop();
}
