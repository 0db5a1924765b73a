// Metric values, payloads, records and the reporter chain.
#include "common/metrics/metrics.h"

#include "common/timeutils/timeutils.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
// Records hold a handful of metrics: the first append makes room for this many at once.
constexpr int k_cMetricsReserved = 32;
// Budget group of the recording scopes in the profiler.
constexpr int k_nBudgetGroupMetricsRecord = 16;

// Relies on the dimension kinds being consecutive in the enum, from string (1) to bool (4). A
// dimension kind numbered outside that range would be profiled as a measurement.
bool BIsDimension( EMetricValueType eType )
{
	return eType >= k_EMetricValueTypeDimensionString && eType <= k_EMetricValueTypeDimensionBool;
}

// Adds source to destination by the destination's kind (see EMetricRecordMode).
void Accumulate( MetricValue_t &dest, MetricValue_t &&source )
{
	// A dimension has no sum, so the incoming value takes its place whatever its kind:
	// incrementing a name that holds a string turns it into an integer measurement.
	switch ( dest.m_eType )
	{
	case k_EMetricValueTypeDimensionString:
	case k_EMetricValueTypeDimensionSymbol:
	case k_EMetricValueTypeDimensionInt:
	case k_EMetricValueTypeDimensionBool:
		dest = std::move( source );
		return;
	case k_EMetricValueTypeMeasurementInt:
	case k_EMetricValueTypeMeasurementDouble:
	case k_EMetricValueTypeMeasurementStatisticSet:
		break;
	default:
		return;
	}
	// From here both sides must be the same measurement kind, because the sums read the same field
	// of each. Without this test, a double added to an integer counter would be read as raw bits.
	if ( source.m_eType != dest.m_eType )
	{
		AssertMsg( false, "Not accumulating differing metrics types: %d and %d", int( source.m_eType ), int( dest.m_eType ) );
		return;
	}
	switch ( dest.m_eType )
	{
	case k_EMetricValueTypeMeasurementInt:
		// Counters wrap rather than overflow.
		dest.m_nValue = int64_t( uint64_t( dest.m_nValue ) + uint64_t( source.m_nValue ) );
		break;
	case k_EMetricValueTypeMeasurementDouble:
		dest.m_flValue += source.m_flValue;
		break;
	default:
		// Merging { 1, 3, 3, 3 } with { 1, 5, 5, 5 } gives count 2, sum 8, minimum 3 and maximum
		// 5. An empty set starts at DBL_MAX and -DBL_MAX, so the first sample merged into it sets
		// both limits.
		dest.m_stats.m_nCount += source.m_stats.m_nCount;
		dest.m_stats.m_flSum += source.m_stats.m_flSum;
		if ( source.m_stats.m_flMin < dest.m_stats.m_flMin )
			dest.m_stats.m_flMin = source.m_stats.m_flMin;
		if ( source.m_stats.m_flMax > dest.m_stats.m_flMax )
			dest.m_stats.m_flMax = source.m_stats.m_flMax;
		break;
	}
}

// A single sample is its own sum, minimum and maximum, so it can start a set or be merged into one
// by the same code.
MetricValue_t OneSample( double x )
{
	MetricValue_t value;
	value.m_eType = k_EMetricValueTypeMeasurementStatisticSet;
	value.m_stats = { 1, x, x, x };
	return value;
}

// A value of the kind with its one field set.
template < class TField >
MetricValue_t MakeValue( EMetricValueType eType, TField MetricValue_t::*pField, const TField &value )
{
	// The caller must pair eType with the field that belongs to it, since the kind alone decides
	// which field a later move or sum reads.
	MetricValue_t metricValue;
	metricValue.m_eType = eType;
	metricValue.*pField = value;
	return metricValue;
}
} // namespace

// ---- values

MetricValue_t::MetricValue_t( MetricValue_t &&other ) noexcept
{
	// The assignment below writes only the field of the active kind, so the union gets a defined
	// value first.
	m_nValue = 0;
	*this = std::move( other );
}

MetricValue_t &MetricValue_t::operator=( MetricValue_t &&other ) noexcept
{
	if ( this == &other )
		return *this;
	// The old string reference is dropped before the kind changes, so a value that turns from a
	// string into a number does not keep the text alive.
	m_pstrValue.Reset();
	m_eType = other.m_eType;
	switch ( m_eType )
	{
	case k_EMetricValueTypeDimensionString:
		m_pstrValue = std::move( other.m_pstrValue );
		break;
	case k_EMetricValueTypeDimensionSymbol:
		m_nSymbol = other.m_nSymbol;
		break;
	case k_EMetricValueTypeDimensionInt:
	case k_EMetricValueTypeMeasurementInt:
		m_nValue = other.m_nValue;
		break;
	case k_EMetricValueTypeMeasurementDouble:
		m_flValue = other.m_flValue;
		break;
	case k_EMetricValueTypeDimensionBool:
		m_bValue = other.m_bValue;
		break;
	case k_EMetricValueTypeMeasurementStatisticSet:
		m_stats = other.m_stats;
		break;
	default:
		m_nValue = 0;
		break;
	}
	return *this;
}

// ---- payloads

CMetricsPayload::CMetricsPayload( CMetricsSymbol catalog, CMetricsSymbol program, CMetricsSymbol operation, double flEpoch )
	: m_catalog( catalog ), m_program( program ), m_operation( operation ), m_flEpoch( flEpoch )
{
}

CMetricsPayload::~CMetricsPayload()
{
	// The string values go from the last to the first.
	for ( int i = m_vecMetrics.Count() - 1; i >= 0; --i )
		m_vecMetrics[ i ].m_value.m_pstrValue.Reset();
}

void CMetricsPayload::RecordMetric( CMetricsSymbol name, MetricValue_t &&value, EMetricRecordMode eMode )
{
	CQProfScope scope( BIsDimension( value.m_eType ) ? "CMetricsPayload::RecordMetric_Dimension" : "CMetricsPayload::RecordMetric_Measurement",
		k_nBudgetGroupMetricsRecord );
	for ( Metric_t &metric : m_vecMetrics )
	{
		if ( metric.m_name == name )
		{
			if ( eMode == k_EMetricRecordAccumulate )
				Accumulate( metric.m_value, std::move( value ) );
			else
				metric.m_value = std::move( value );
			return;
		}
	}
	// Only an empty vector is given this room up front; a record with more than 32 metrics relies
	// on the vector's own growth.
	if ( m_vecMetrics.IsEmpty() && m_vecMetrics.NumAllocated() < k_cMetricsReserved )
		m_vecMetrics.EnsureCapacity( k_cMetricsReserved );
	Metric_t &metric = m_vecMetrics[ m_vecMetrics.InsertAt( m_vecMetrics.Count() ) ];
	metric.m_name = name;
	metric.m_value = std::move( value );
}

// The result points into the metric vector, so a later RecordMetric that grows the vector can
// leave it dangling.
const MetricValue_t *CMetricsPayload::FindMetric( CMetricsSymbol name ) const
{
	for ( const Metric_t &metric : m_vecMetrics )
		if ( metric.m_name == name )
			return &metric.m_value;
	return nullptr;
}

void CMetricsPayload::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CMetricsPayload", this, pchName );
	validator.Push( "CUtlVector", &m_vecMetrics, "m_vecMetrics" );
	validator.Push( "CUtlMemory", &m_vecMetrics, "m_Memory" );
	if ( m_vecMetrics.Base() )
		validator.ClaimMemory( m_vecMetrics.Base() );
	validator.Pop();
	for ( Metric_t &metric : m_vecMetrics )
	{
		CMetricsString *pString = metric.m_value.m_pstrValue.Get();
		// Kinds other than strings have a null pointer here. Strings are counted and may have been
		// claimed through another holder, so each object and its text buffer are claimed once.
		if ( !pString || validator.IsClaimed( pString ) )
			continue;
		validator.Push( "CMetricsString", pString, "m_pstrValue" );
		validator.ClaimMemory( pString );
		if ( pString->Access() )
			validator.ClaimMemory( pString->Access() );
		validator.Pop();
	}
	// These two close the scopes of m_vecMetrics and of the payload; the "m_Memory" scope was
	// closed before the loop. Each Push needs its Pop, or later entries would land under the wrong
	// parent.
	validator.Pop();
	validator.Pop();
}

// ---- reporters

CMetricsReporterChain::~CMetricsReporterChain()
{
	for ( int i = m_Reporters.Count() - 1; i >= 0; --i )
		m_Reporters[ i ].SafeRelease();
}

// The reporter must not be null, because reporting and flushing call through each entry without a
// test.
void CMetricsReporterChain::AddReporter( IMetricsReporter *pReporter )
{
	m_Reporters.Append( CSmartPtr< IMetricsReporter >( pReporter ) );
}

// The reporters get the same payload by non-const reference, in the order they were added, so one
// that changes it changes what the later ones see.
void CMetricsReporterChain::Report( CAutoRelease< CMetricsPayload > &pPayload )
{
	for ( CSmartPtr< IMetricsReporter > &pReporter : m_Reporters )
		pReporter->ReportMetrics( pPayload );
}

void CMetricsReporterChain::Flush()
{
	for ( CSmartPtr< IMetricsReporter > &pReporter : m_Reporters )
		pReporter->Flush();
}

void CMetricsReporterChain::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CMetricsReporterChain", this, pchName );
	validator.Push( "CUtlVector", &m_Reporters, "m_Reporters" );
	if ( m_Reporters.Base() )
		validator.ClaimMemory( m_Reporters.Base() );
	for ( CSmartPtr< IMetricsReporter > &pReporter : m_Reporters )
	{
		// A reporter already claimed, for example because it was added twice, is skipped together
		// with its own Validate.
		if ( validator.IsClaimed( pReporter.Get() ) )
			continue;
		validator.ClaimMemory( pReporter.Get() );
		pReporter->Validate( validator, "m_pObj" );
	}
	validator.Pop();
	validator.Pop();
}

// ---- records

CMetrics::CMetrics( CMetricsSymbol catalog, CMetricsSymbol program, CMetricsSymbol operation, int32_t nFlags, CMetricsReporterChain *pReporters,
	double flEpoch )
	: m_nFlags( nFlags ), m_pReporters( pReporters )
{
	// The payload pointer stays empty, which is the state the recording methods test for.
	if ( !pReporters )
		return;
	m_pMetricsPayload.Set( new CMetricsPayload( catalog, program, operation, flEpoch ) );
	// An untimed record keeps a start tick of 0. Finish tests the same flag and so does not read
	// it.
	if ( !( nFlags & k_EMetricsFlagNoTotalTime ) )
		m_ulStartTick = Plat_GetTicks();
}

CMetrics::~CMetrics()
{
	// Finishing comes before reporting, so that the reporters see the epoch and the total time. A
	// payload closed earlier by Finish is reported as it stands, and a discarded one is not
	// reported. The chain is held by a plain pointer and must outlive the record.
	if ( m_pMetricsPayload && !m_pMetricsPayload->m_bClosed )
		Finish();
	if ( m_pReporters && m_pMetricsPayload )
		m_pReporters->Report( m_pMetricsPayload );
}

void CMetrics::Record( CMetricsSymbol name, MetricValue_t &&value, EMetricRecordMode eMode )
{
	// The recording methods all end here, where a value for a missing or closed payload is
	// dropped. Callers that make the same test earlier only save the work of preparing the value.
	if ( m_pMetricsPayload && !m_pMetricsPayload->m_bClosed )
		m_pMetricsPayload->RecordMetric( name, std::move( value ), eMode );
}

void CMetrics::RecordDimension( CMetricsSymbol name, CUtlString &&str )
{
	// Tested before the string is touched, so on a closed or empty record str keeps its text.
	if ( !m_pMetricsPayload || m_pMetricsPayload->m_bClosed )
		return;
	// The repair works on the string's own buffer, so it has to come before the text is moved into
	// the counted string.
	if ( !str.IsEmpty() )
		Q_RepairUTF8( str.Access(), EUnicodeConvertFlags( 0 ) );
	MetricValue_t value;
	value.m_eType = k_EMetricValueTypeDimensionString;
	value.m_pstrValue.Set( new CMetricsString( std::move( str ) ) );
	Record( name, std::move( value ) );
}

void CMetrics::RecordDimension( CMetricsSymbol name, CMetricsSymbol symbol )
{
	Record( name, MakeValue( k_EMetricValueTypeDimensionSymbol, &MetricValue_t::m_nSymbol, int32_t( symbol ) ) );
}

void CMetrics::RecordDimension( CMetricsSymbol name, EResult eResult )
{
	// Tested first so that a closed record does not intern the result's name, which would take the
	// symbol table's mutex for nothing.
	if ( m_pMetricsPayload && !m_pMetricsPayload->m_bClosed )
		RecordDimension( name, MetricsSymbol( EResult_Name( eResult ) ) );
}

void CMetrics::RecordDimension( CMetricsSymbol name, int64_t nValue )
{
	Record( name, MakeValue( k_EMetricValueTypeDimensionInt, &MetricValue_t::m_nValue, nValue ) );
}

void CMetrics::RecordDimension( CMetricsSymbol name, bool bValue )
{
	Record( name, MakeValue( k_EMetricValueTypeDimensionBool, &MetricValue_t::m_bValue, bValue ) );
}

void CMetrics::RecordMeasurement( CMetricsSymbol name, double flValue )
{
	Record( name, MakeValue( k_EMetricValueTypeMeasurementDouble, &MetricValue_t::m_flValue, flValue ) );
}

void CMetrics::RecordMeasurement( CMetricsSymbol name, int64_t nValue )
{
	Record( name, MakeValue( k_EMetricValueTypeMeasurementInt, &MetricValue_t::m_nValue, nValue ) );
}

void CMetrics::RecordMeasurement( CMetricsSymbol name, const MetricStatisticSet_t &stats )
{
	Record( name, MakeValue( k_EMetricValueTypeMeasurementStatisticSet, &MetricValue_t::m_stats, stats ) );
}

void CMetrics::Increment_int( CMetricsSymbol name, int64_t n )
{
	if ( !m_pMetricsPayload || m_pMetricsPayload->m_bClosed )
		return;
	CQProfScope scope( "CMetrics::Increment_int", 0 );
	// A name not yet recorded is appended with the value as it is, so a first increment by 5
	// starts the counter at 5.
	Record( name, MakeValue( k_EMetricValueTypeMeasurementInt, &MetricValue_t::m_nValue, n ), k_EMetricRecordAccumulate );
}

void CMetrics::Increment_double( CMetricsSymbol name, double x )
{
	if ( !m_pMetricsPayload || m_pMetricsPayload->m_bClosed )
		return;
	CQProfScope scope( "CMetrics::Increment_double", 0 );
	Record( name, MakeValue( k_EMetricValueTypeMeasurementDouble, &MetricValue_t::m_flValue, x ), k_EMetricRecordAccumulate );
}

void CMetrics::Aggregate_int( CMetricsSymbol name, int32_t n )
{
	if ( !m_pMetricsPayload || m_pMetricsPayload->m_bClosed )
		return;
	CQProfScope scope( "CMetrics::Aggregate_int", 0 );
	// A double holds any int32_t exactly, so the conversion loses nothing.
	Record( name, OneSample( double( n ) ), k_EMetricRecordAccumulate );
}

void CMetrics::Aggregate_double( CMetricsSymbol name, double x )
{
	if ( !m_pMetricsPayload || m_pMetricsPayload->m_bClosed )
		return;
	CQProfScope scope( "CMetrics::Aggregate_double", 0 );
	Record( name, OneSample( x ), k_EMetricRecordAccumulate );
}

void CMetrics::SetPrescientDimensions( const CMetricsPrescientDimensions *pDimensions )
{
	if ( m_pMetricsPayload && !m_pMetricsPayload->m_bClosed )
		m_pMetricsPayload->m_pPrescientDimensions = pDimensions;
}

// The timer's reference keeps the record alive. Since reporting happens in the record's
// destructor, a timer still held delays the report.
CMetricsTimer CMetrics::StartTimer( CMetricsSymbol name )
{
	return CMetricsTimer( name, this );
}

CMetricsTimer::CMetricsTimer( CMetricsSymbol name, CMetrics *pMetrics ) : m_name( name ), m_pMetrics( pMetrics )
{
	m_timer.m_nStartTick = Plat_GetTicks();
}

void CMetrics::Finish()
{
	if ( !m_pMetricsPayload || m_pMetricsPayload->m_bClosed )
		return;
	// An epoch given at creation is kept, even 0. The exact comparison works because the mark -1.0
	// is stored unchanged and not computed.
	if ( m_pMetricsPayload->m_flEpoch == -1.0 )
		m_pMetricsPayload->m_flEpoch = GetCurrentUnixTimeDouble();
	if ( !( m_nFlags & k_EMetricsFlagNoTotalTime ) )
	{
		m_ulEndTick = Plat_GetTicks();
		// If the clock reads earlier than at the start, the time counts as one tick; the unsigned
		// difference would otherwise wrap to a huge number. Equal ticks give 0.
		if ( m_ulEndTick < m_ulStartTick )
			m_ulEndTick = m_ulStartTick + 1;
		// Interned at the first timed Finish and kept, so later ones do not go through the symbol
		// table.
		static const CMetricsSymbol s_symTotalTime = MetricsSymbol( "totaltime" );
		// Whole seconds first, so that the product cannot overflow for a record open for hours.
		const uint64_t ulTicks = m_ulEndTick - m_ulStartTick;
		const uint64_t ulTicksPerSecond = Plat_GetTicksPerSecond();
		// With 10000000 ticks per second, 25000003 ticks are 2 whole seconds, giving 2000000, and
		// 5000003 remaining ticks, giving 500000: 2500000 microseconds in all, rounded down.
		const uint64_t ulMicroSeconds = ulTicks / ulTicksPerSecond * 1000000ull + ulTicks % ulTicksPerSecond * 1000000ull / ulTicksPerSecond;
		RecordMeasurement( s_symTotalTime, ulMicroSeconds );
	}
	// Closed only after "totaltime" is recorded, because Record drops whatever arrives at a closed
	// payload.
	m_pMetricsPayload->m_bClosed = true;
}

void CMetrics::Discard()
{
	// Leaves the record in the same state as one made without reporters, so the destructor skips
	// both finishing and reporting.
	m_pMetricsPayload.Reset();
}

void CMetrics::Validate( CValidator &validator, const char *pchName )
{
	if ( !m_pReporters || !m_pMetricsPayload )
		return;
	validator.Push( "CMetrics", this, pchName );
	validator.Push( "CAutoRelease", &m_pMetricsPayload, "m_pMetricsPayload" );
	// The payload is counted and may have been claimed through another holder, in which case its
	// contents are not walked again.
	if ( !validator.IsClaimed( m_pMetricsPayload.Get() ) )
	{
		validator.ClaimMemory( m_pMetricsPayload.Get() );
		m_pMetricsPayload->Validate( validator, "m_pObj" );
	}
	validator.Pop();
	validator.Pop();
}
