// The factories that hand out real metrics records, and the switches that turn records off: a master
// switch "@bMetricsEnabled" and three comma-separated lists (disabled operations, operations exempt
// from disabled catalogs, disabled catalogs). A record that is switched off is NullMetrics(). A factory
// must outlive the records it made (they point at its reporters and dimensions). The filter sets are
// rebuilt lazily after a list changed; a factory and the list variables are used from one thread at a
// time.
#pragma once

#include "common/metrics/metrics.h"
#include "raro1/utlhashmap.h"

class ConVar;

// Records report to the factory's own chain unless switched off.
class CMetricsFactory : public IMetricsFactory
{
public:
	// Takes over the chain's reporters, leaving reporters empty.
	CMetricsFactory( const CMetricsSymbol &catalog, const CMetricsSymbol &program, CMetricsReporterChain &reporters );

	// With the factory's catalog and program.
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &operation, int32_t nFlags, double flEpoch ) override;
	// With the factory's catalog.
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &program, const CMetricsSymbol &operation, int32_t nFlags,
		double flEpoch ) override;
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program, const CMetricsSymbol &operation,
		int32_t nFlags, double flEpoch ) override;
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program, const CMetricsSymbol &operation,
		int32_t nFlags ) override;
	void Flush() override { m_Reporters.Flush(); }
	void Validate( CValidator &validator, const char *pchName ) override { m_Reporters.Validate( validator, pchName ); }

private:
	CAutoRelease< CMetrics > CreateIfEnabled( const CMetricsSymbol &catalog, const CMetricsSymbol &program, const CMetricsSymbol &operation,
		int32_t nFlags, double flEpoch );

	CMetricsSymbol m_catalog;
	CMetricsSymbol m_program;
	CMetricsReporterChain m_Reporters;
};

// Wraps another factory and attaches its fixed dimensions to every record (unless the flags carry
// k_EMetricsFlagNoPrescientDimensions).
class CPrescientDimensionsMetricsFactory : public IMetricsFactory
{
public:
	// Takes over the inner factory and the dimensions (the caller's vector is left empty).
	CPrescientDimensionsMetricsFactory( IMetricsFactory *pDecoratedFactory, CMetricsPrescientDimensions &dimensions );
	~CPrescientDimensionsMetricsFactory() override;

	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &operation, int32_t nFlags, double flEpoch ) override;
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &program, const CMetricsSymbol &operation, int32_t nFlags,
		double flEpoch ) override;
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program, const CMetricsSymbol &operation,
		int32_t nFlags, double flEpoch ) override;
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program, const CMetricsSymbol &operation,
		int32_t nFlags ) override;
	void Flush() override { m_pDecoratedFactory->Flush(); }
	void Validate( CValidator &validator, const char *pchName ) override;

private:
	CAutoRelease< CMetrics > Decorate( CAutoRelease< CMetrics > pMetrics, int32_t nFlags );

	IMetricsFactory *m_pDecoratedFactory;
	CMetricsPrescientDimensions m_prescientDimensions;
};

// A set of metric names (only membership counts), hashed by the symbol's index.
struct MetricsSymbolHash_t
{
	uint32_t operator()( const CMetricsSymbol &symbol ) const { return uint32_t( int( symbol ) ); }
};
typedef CUtlHashMap< CMetricsSymbol, bool, CDefEquals< CMetricsSymbol >, MetricsSymbolHash_t > CMetricsSymbolSet;

// The lists' decision for a record (see the header): the disabled operations win, the enabled ones
// rescue operations of disabled catalogs, the disabled catalogs are looked at last. Each refusal or
// rescue is logged to the "metrics" group.
bool BMetricsEnabledForOperation( const CMetricsSymbol &catalog, const CMetricsSymbol &operation );
// False while "@bMetricsEnabled" is 0, else the lists' decision.
bool BMetricsEnabled( const CMetricsSymbol &catalog, const CMetricsSymbol &operation );
// The lists' change callback: marks the sets for rebuilding.
void OnMetricsFilterChanged( ConVar *pVar, const char *pchOldValue );
// Empties the set and fills it with the variable's comma-separated names (empty pieces dropped, blanks
// kept as part of the names).
void ParseMetricsFilterList( CMetricsSymbolSet &set, ConVar &variable );
