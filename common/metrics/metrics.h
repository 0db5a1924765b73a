// Metrics records: a CMetrics collects the named dimensions and measurements of one run of an
// operation and, when it dies, hands its closed payload to the reporters of the factory that made it.
// Names are CMetricsSymbol values interned in one process-wide table under its mutex. The null factory
// hands out NullMetrics(), a shared record without payload on which every call does nothing; the
// factories that make real records and their filters are in metricsfactory.h, the quantile digest in
// metricsdigest.h. Reference counts are atomic; one record is filled by one thread at a time.
#pragma once

#include <cfloat>
#include <cstdint>
#include <utility>

#include "common/enum_names/enum_names.h"
#include "raro1/refcount.h"
#include "raro1/utlstring.h"
#include "raro1/utlsymbol.h"
#include "raro1/utlvector.h"
#include "zuza0/platform.h"

class CUtlStringBuilder;
class CValidator;

// ---- symbols

// The symbol of the text (equal texts, byte for byte, give equal symbols); the invalid symbol for null.
CMetricsSymbol MetricsSymbol( const char *pchText );
// The text of a symbol, copied out under the table's mutex; empty for the invalid symbol and for an
// index the table does not hold.
CUtlString MetricsSymbolText( CMetricsSymbol symbol );
void ValidateMetricsSymbolTable( CValidator &validator, const char *pchName );

// ---- values

enum EMetricValueType : int32_t
{
	k_EMetricValueTypeInvalid = 0,
	k_EMetricValueTypeDimensionString = 1,
	k_EMetricValueTypeDimensionSymbol = 2,
	k_EMetricValueTypeDimensionInt = 3,
	k_EMetricValueTypeDimensionBool = 4,
	k_EMetricValueTypeMeasurementInt = 5,
	k_EMetricValueTypeMeasurementDouble = 6,
	k_EMetricValueTypeMeasurementStatisticSet = 7,
};

// The value of a string dimension, shared by counted reference.
class CMetricsString : public CUtlString, public CRefCounted<>
{
public:
	explicit CMetricsString( CUtlString &&str ) : CUtlString( std::move( str ) ) {}
};

struct MetricStatisticSet_t
{
	int32_t m_nCount;
	double m_flSum;
	double m_flMin;
	double m_flMax;
};

// One metric's value. Values move; they are never copied.
struct MetricValue_t
{
	MetricValue_t() = default;
	MetricValue_t( MetricValue_t &&other ) noexcept;
	MetricValue_t &operator=( MetricValue_t &&other ) noexcept;
	MetricValue_t( const MetricValue_t & ) = delete;
	MetricValue_t &operator=( const MetricValue_t & ) = delete;

	EMetricValueType m_eType = k_EMetricValueTypeInvalid;
	union
	{
		bool m_bValue;
		int32_t m_nSymbol;
		int64_t m_nValue;
		double m_flValue;
	};
	CAutoRelease< CMetricsString > m_pstrValue; // Dimension_String only
	MetricStatisticSet_t m_stats = { 0, 0.0, DBL_MAX, -DBL_MAX };
};

// How a value meets one already recorded under its name.
enum EMetricRecordMode
{
	// The new value takes the old one's place.
	k_EMetricRecordReplace,
	// Measurements of the same kind add up (statistic sets merge); a dimension is replaced; a
	// measurement of another kind is refused with an assertion and the old value stays.
	k_EMetricRecordAccumulate,
};

// Name and value symbols a factory attaches to every record it makes.
typedef CUtlVector< std::pair< CMetricsSymbol, CMetricsSymbol > > CMetricsPrescientDimensions;

// What a record holds: its three names, its metrics in order of first recording (each name once),
// the factory's dimensions (not owned), its epoch (seconds since 1970, -1.0 until stamped) and whether
// it is closed.
class CMetricsPayload : public CRefCounted<>
{
public:
	CMetricsPayload( CMetricsSymbol catalog, CMetricsSymbol program, CMetricsSymbol operation, double flEpoch );
	~CMetricsPayload() override;

	// A new name is appended; one already present keeps its place and takes the value as eMode says.
	void RecordMetric( CMetricsSymbol name, MetricValue_t &&value, EMetricRecordMode eMode = k_EMetricRecordReplace );
	// The metric of the name, or null.
	const MetricValue_t *FindMetric( CMetricsSymbol name ) const;
	void Validate( CValidator &validator, const char *pchName );

	struct Metric_t
	{
		CMetricsSymbol m_name;
		MetricValue_t m_value;
	};

	CMetricsSymbol m_catalog;
	CMetricsSymbol m_program;
	CMetricsSymbol m_operation;
	CUtlVector< Metric_t > m_vecMetrics;
	const CMetricsPrescientDimensions *m_pPrescientDimensions = nullptr;
	double m_flEpoch;
	bool m_bClosed = false;
};

// ---- reporters

// Receives each finished payload of the records of its factory.
class IMetricsReporter : public CRefCounted<>
{
public:
	virtual void ReportMetrics( CAutoRelease< CMetricsPayload > &pPayload ) = 0;
	virtual void Flush() {}
	virtual void Validate( CValidator &validator, const char *pchName ) = 0;
};

// The reporters of a factory, in order; owns one reference of each.
class CMetricsReporterChain
{
public:
	CMetricsReporterChain() = default;
	// Takes over the other chain's reporters, leaving it empty.
	CMetricsReporterChain( CMetricsReporterChain &&other ) noexcept { m_Reporters.Swap( other.m_Reporters ); }
	virtual ~CMetricsReporterChain();
	CMetricsReporterChain( const CMetricsReporterChain & ) = delete;
	CMetricsReporterChain &operator=( const CMetricsReporterChain & ) = delete;

	void AddReporter( IMetricsReporter *pReporter );
	void Report( CAutoRelease< CMetricsPayload > &pPayload );
	void Flush();
	virtual void Validate( CValidator &validator, const char *pchName );

private:
	CUtlVector< CSmartPtr< IMetricsReporter > > m_Reporters;
};

// ---- records

struct CMetricsTimer;

enum EMetricsFlags : int32_t
{
	k_EMetricsFlagNoTotalTime = 1,           // not timed: no "totaltime"
	k_EMetricsFlagNoPrescientDimensions = 2, // no factory-given dimensions attached
};

class CMetrics : public CRefCounted<>
{
public:
	// Without reporters the record has no payload: it records, finishes and reports nothing. With them
	// it gets an open payload and, unless k_EMetricsFlagNoTotalTime, starts its clock.
	CMetrics( CMetricsSymbol catalog, CMetricsSymbol program, CMetricsSymbol operation, int32_t nFlags, CMetricsReporterChain *pReporters,
		double flEpoch );
	// Finishes an open payload, reports it to the reporters, then lets it go.
	~CMetrics() override;

	// A string's text is repaired to valid UTF-8 and moved into the record (str is left empty).
	void RecordDimension( CMetricsSymbol name, CUtlString &&str );
	void RecordDimension( CMetricsSymbol name, CMetricsSymbol value );
	void RecordDimension( CMetricsSymbol name, EResult eResult );
	void RecordDimension( CMetricsSymbol name, int64_t nValue );
	// Integers of the other widths are recorded as 64-bit signed values.
	void RecordDimension( CMetricsSymbol name, uint64_t unValue ) { RecordDimension( name, int64_t( unValue ) ); }
	void RecordDimension( CMetricsSymbol name, int32_t nValue ) { RecordDimension( name, int64_t( nValue ) ); }
	void RecordDimension( CMetricsSymbol name, uint32_t unValue ) { RecordDimension( name, int64_t( unValue ) ); }
	void RecordDimension( CMetricsSymbol name, bool bValue );
	void RecordMeasurement( CMetricsSymbol name, double flValue );
	void RecordMeasurement( CMetricsSymbol name, int64_t nValue );
	void RecordMeasurement( CMetricsSymbol name, uint64_t unValue ) { RecordMeasurement( name, int64_t( unValue ) ); }
	void RecordMeasurement( CMetricsSymbol name, int32_t nValue ) { RecordMeasurement( name, int64_t( nValue ) ); }
	void RecordMeasurement( CMetricsSymbol name, uint32_t unValue ) { RecordMeasurement( name, int64_t( unValue ) ); }
	void RecordMeasurement( CMetricsSymbol name, uint8_t unValue ) { RecordMeasurement( name, int64_t( unValue ) ); }
	void RecordMeasurement( CMetricsSymbol name, const MetricStatisticSet_t &stats );

	// Counts and sums: added to a measurement of the same kind; a dimension under the name is replaced;
	// a measurement of another kind stays as it is (assertion).
	void Increment_int( CMetricsSymbol name, int64_t n );
	void Increment_double( CMetricsSymbol name, double x );
	// One sample into the statistic set of the name (count, sum, minimum, maximum).
	void Aggregate_int( CMetricsSymbol name, int32_t n );
	void Aggregate_double( CMetricsSymbol name, double x );

	// Attaches the factory's dimensions to an open payload; they must outlive it.
	void SetPrescientDimensions( const CMetricsPrescientDimensions *pDimensions );
	CMetricsTimer StartTimer( CMetricsSymbol name );

	// Closes the payload: the epoch stamped when it was -1.0 and, unless untimed, "totaltime" (the open
	// time in microseconds) recorded. Once only; later recordings change nothing.
	void Finish();
	// Drops the payload: nothing is recorded, finished or reported afterwards.
	void Discard();

	// Null for a record without payload.
	CMetricsPayload *GetPayload() const { return m_pMetricsPayload.Get(); }
	void Validate( CValidator &validator, const char *pchName );

	// The payload as one line of JSON (metricsjson.cpp): identity, epoch, the factory's dimensions and
	// every metric in recording order. Into the emptied builder.
	static void AsJson( const CMetricsPayload &payload, CUtlStringBuilder &sbJson );

private:
	void Record( CMetricsSymbol name, MetricValue_t &&value, EMetricRecordMode eMode = k_EMetricRecordReplace );

	int32_t m_nFlags;
	CMetricsReporterChain *m_pReporters; // not owned: the factory's
	CAutoRelease< CMetricsPayload > m_pMetricsPayload;
	uint64_t m_ulStartTick = 0;
	uint64_t m_ulEndTick = 0;
};

// A running clock for one measurement of a record: its name, its start tick and a reference to the
// record. Nothing reads it back yet.
struct CMetricsTimer
{
	CMetricsTimer( CMetricsSymbol name, CMetrics *pMetrics );

	CMetricsSymbol m_name;
	CFastTimer m_timer;
	CSmartPtr< CMetrics > m_pMetrics;
	bool m_bStopped = false;
	bool m_bRecordOnStop = true;
};

// ---- factories

class IMetricsFactory
{
public:
	virtual ~IMetricsFactory() = default;
	virtual CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &operation, int32_t nFlags, double flEpoch ) = 0;
	virtual CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &program, const CMetricsSymbol &operation, int32_t nFlags,
		double flEpoch ) = 0;
	virtual CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program,
		const CMetricsSymbol &operation, int32_t nFlags, double flEpoch ) = 0;
	// The epoch left unstamped (-1.0).
	virtual CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program,
		const CMetricsSymbol &operation, int32_t nFlags ) = 0;
	virtual void Flush() = 0;
	virtual void Validate( CValidator &validator, const char *pchName ) = 0;

	// The process-wide state of the metrics unit: the filter sets, the null record and the symbol table
	// (metricsfactory.cpp).
	static void ValidateStatics( CValidator &validator, const char *pchName );
};

// Every record it makes is NullMetrics().
class CNullMetricsFactory : public IMetricsFactory
{
public:
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &operation, int32_t nFlags, double flEpoch ) override;
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &program, const CMetricsSymbol &operation, int32_t nFlags,
		double flEpoch ) override;
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program, const CMetricsSymbol &operation,
		int32_t nFlags, double flEpoch ) override;
	CAutoRelease< CMetrics > CreateMetrics( const CMetricsSymbol &catalog, const CMetricsSymbol &program, const CMetricsSymbol &operation,
		int32_t nFlags ) override;
	void Flush() override {}
	void Validate( CValidator &, const char * ) override {}
};

// The process-wide null factory.
IMetricsFactory *GetNullMetricsFactory();
// A new reference to the shared record without payload; the same object on every call.
CAutoRelease< CMetrics > NullMetrics();
