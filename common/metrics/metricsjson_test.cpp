// The JSON text of a metrics payload: the fixed member order, number forms, escapes, and that every
// line is accepted by a JSON reader.
#include "common/metrics/metricsjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/metrics/metrics.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlstring.h"

namespace
{
class CNoReporter final : public IMetricsReporter
{
public:
	// Leaves the caller's reference alone, so the payload is freed by whoever holds it.
	void ReportMetrics( CAutoRelease< CMetricsPayload > & ) override {}
	void Validate( CValidator &, const char * ) override {}
};

// A reporter that drops what it gets, owned by the chain alone.
void AddNoReporter( CMetricsReporterChain &chain )
{
	// Release gives up the reference that came with the new object, leaving the one the chain took
	// in AddReporter; the pointer must not be used afterwards.
	CNoReporter *pReporter = new CNoReporter;
	chain.AddReporter( pReporter );
	pReporter->Release();
}

std::string JsonOf( const CMetricsPayload &payload )
{
	CUtlStringBuilder sb;
	CMetrics::AsJson( payload, sb );
	// The text is copied into the returned string, since the builder and its buffer end with this
	// function.
	return sb.Get();
}

// Every line must parse as one JSON object.
bool BAllParse( const std::vector< std::string > &vecLines, const std::string &strDir )
{
	// Returns false when the file cannot be opened, when Python cannot be run and when a line is
	// not an object. Python's reader also accepts NaN, so the null form has to be checked by exact
	// text in the tests.
	const std::string strPath = strDir + "/lines.json";
	FILE *pFile = fopen( strPath.c_str(), "w" );
	if ( !pFile )
		return false;
	for ( const std::string &strLine : vecLines )
		fprintf( pFile, "%s\n", strLine.c_str() );
	// Closed before the reader starts, so that the buffered lines are in the file.
	fclose( pFile );
	// The line break inside the script is needed: Python does not allow a for statement after a
	// semicolon on the import's line.
	const std::string strCommand = "/usr/bin/python3 -c 'import json,sys\nfor l in open(sys.argv[1]): assert isinstance(json.loads(l), dict)' " + strPath;
	// A parse error or a failed assert ends Python with a non-zero status.
	return system( strCommand.c_str() ) == 0;
}
} // namespace

TEST( MetricsJsonMember, NumbersPrintAsIntegersOrSeventeenDigits )
{
	struct Case_t
	{
		double m_flValue;
		const char *m_pchExpected;
	};
	// 2^53 is the first whole number past the integer form; it takes the 17-digit form and still
	// prints without a point or exponent.
	const Case_t cases[] = {
		{ 2.5, "\"epoch\": 2.5" },
		{ 2.0, "\"epoch\": 2" },
		{ 0.1, "\"epoch\": 0.10000000000000001" },
		{ -1.0, "\"epoch\": -1" },
		{ 9007199254740992.0, "\"epoch\": 9007199254740992" },
		{ std::nan( "" ), "\"epoch\": null" },
		{ std::numeric_limits< double >::infinity(), "\"epoch\": null" },
		{ -std::numeric_limits< double >::infinity(), "\"epoch\": null" },
	};
	for ( const Case_t &c : cases )
	{
		CUtlStringBuilder sb;
		AppendJsonMember( sb, k_nJsonMemberEscapeValue, "epoch", c.m_flValue, k_EJsonCommaNone );
		EXPECT_STREQ( sb.Get(), c.m_pchExpected ) << c.m_flValue;
	}
	// Both members go into one builder to show where the commas land: one after the first and one
	// before the second, hence two in a row. The slash in the key is escaped only when the mode
	// asks for it.
	CUtlStringBuilder sb;
	AppendJsonMember( sb, 0, "a/b", int64_t( -5 ), k_EJsonCommaAfter );
	AppendJsonMember( sb, k_nJsonMemberEscapeKey, "a/b", int64_t( 7 ), k_EJsonCommaBefore );
	EXPECT_STREQ( sb.Get(), "\"a/b\": -5,,\"a\\/b\": 7" );
}

TEST( MetricsJsonEscape, ControlBytesQuotesAndSlashesAreEscapedUtf8PassesThrough )
{
	CUtlStringBuilder sb;
	// The last two bytes are one UTF-8 character; both are above 127 and must come out unchanged.
	AppendJsonEscaped( sb, "q\"s/b\\t\tn\nr\rf\fB\b\x01\x1f\x7f \xc3\xa9" );
	EXPECT_STREQ( sb.Get(), "q\\\"s\\/b\\\\t\\tn\\nr\\rf\\fB\\b\\u0001\\u001f\\u007f \xc3\xa9" );
}

TEST( MetricsJsonPayload, MembersInOrderAndEveryLineParses )
{
	CMetricsReporterChain chain;
	AddNoReporter( chain );
	CMetricsPrescientDimensions dimensions;
	dimensions.Append( { MetricsSymbol( "universe" ), MetricsSymbol( "public" ) } );

	std::vector< std::string > vecLines;
	{
		// The chain is passed by address, so it is declared outside the block and outlives the
		// record. The default-constructed program symbol is invalid, which is why the expected
		// text has no program member.
		CAutoRelease< CMetrics > pRecord(
			new CMetrics( MetricsSymbol( "job_metrics" ), CMetricsSymbol(), MetricsSymbol( "op" ), k_EMetricsFlagNoTotalTime, &chain, 2.5 ) );
		EXPECT_EQ( JsonOf( *pRecord->GetPayload() ), "{\"catalog\": \"job_metrics\",\"operation\": \"op\",\"epoch\": 2.5}" );
		vecLines.push_back( JsonOf( *pRecord->GetPayload() ) );
	}
	{
		// Here the program is an interned empty name, a valid symbol, so the member is present
		// with an empty text.
		CAutoRelease< CMetrics > pRecord(
			new CMetrics( MetricsSymbol( "cat" ), MetricsSymbol( "" ), MetricsSymbol( "op" ), k_EMetricsFlagNoTotalTime, &chain, -1.0 ) );
		pRecord->SetPrescientDimensions( &dimensions );
		pRecord->RecordDimension( MetricsSymbol( "method" ), CUtlString( "G\"E/T\x01" ) );
		pRecord->RecordDimension( MetricsSymbol( "result" ), MetricsSymbol( "ok" ) );
		pRecord->RecordDimension( MetricsSymbol( "big" ), uint64_t( 0xFFFFFFFFFFFFFFFFull ) );
		pRecord->RecordDimension( MetricsSymbol( "yes" ), true );
		pRecord->RecordDimension( MetricsSymbol( "no" ), false );
		pRecord->RecordMeasurement( MetricsSymbol( "bytes" ), int64_t( 12 ) );
		pRecord->RecordMeasurement( MetricsSymbol( "ratio" ), 0.1 );
		pRecord->RecordMeasurement( MetricsSymbol( "bad" ), std::nan( "" ) );
		pRecord->RecordDimension( MetricsSymbol( "empty" ), CUtlString() );
		// After the epoch come the fixed dimensions, then the metrics in the order they were
		// recorded, dimensions and measurements mixed. The unsigned maximum recorded as "big"
		// appears as -1.
		EXPECT_EQ( JsonOf( *pRecord->GetPayload() ),
			"{\"catalog\": \"cat\",\"program\": \"\",\"operation\": \"op\",\"epoch\": -1,\"universe\": \"public\","
			"\"method\": \"G\\\"E\\/T\\u0001\",\"result\": \"ok\",\"big\": -1,\"yes\": 1,\"no\": 0,\"bytes\": 12,"
			"\"ratio\": 0.10000000000000001,\"bad\": null,\"empty\": \"\"}" );
		vecLines.push_back( JsonOf( *pRecord->GetPayload() ) );
	}
	CScratchDir dir;
	EXPECT_TRUE( BAllParse( vecLines, dir.Dir() ) );
}

TEST( MetricsJsonPayload, StatisticSetsAreLeftOutWithOneAssertionPerProcess )
{
	CMetricsReporterChain chain;
	AddNoReporter( chain );
	CAutoRelease< CMetrics > pRecord(
		new CMetrics( MetricsSymbol( "cat" ), CMetricsSymbol(), MetricsSymbol( "op" ), k_EMetricsFlagNoTotalTime, &chain, 2.0 ) );
	// Two names give two statistic sets, so the first AsJson call already meets a second one that
	// must stay quiet.
	pRecord->Aggregate_int( MetricsSymbol( "a" ), 1 );
	pRecord->Aggregate_int( MetricsSymbol( "b" ), 2 );
	pRecord->RecordMeasurement( MetricsSymbol( "c" ), int32_t( 3 ) );
	// The assertion fires once in the life of the process, so the capture must be in place before
	// the first conversion. Had an earlier test converted a statistic set, the count below would
	// be 0.
	CAssertCapture asserts;
	EXPECT_EQ( JsonOf( *pRecord->GetPayload() ), "{\"catalog\": \"cat\",\"operation\": \"op\",\"epoch\": 2,\"c\": 3}" );
	// Meets both sets again; the count must stay at one after four meetings.
	JsonOf( *pRecord->GetPayload() );
	EXPECT_EQ( asserts.CountOf( "Measurement_StatisticSet JSON serialization is not implemented" ), 1 ) << asserts.All();
}
