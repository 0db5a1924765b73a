// The JSON text of a metrics payload.
#include "common/metrics/metricsjson.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "common/metrics/metrics.h"
#include "raro1/utlstring.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
// Doubles below this magnitude hold every integer exactly, so a whole one prints as an integer.
constexpr double k_flLargestExactInteger = 9007199254740992.0;
// A starting size, not a limit: longer texts make the builder grow.
constexpr size_t k_cchJsonStart = 1024;

// The first statistic set met in the process reports that it cannot be written; later ones are quiet.
bool s_bStatisticSetAsserted = false;

void AppendMaybeEscaped( CUtlStringBuilder &sb, const char *pchText, bool bEscape )
{
	if ( bEscape )
		AppendJsonEscaped( sb, pchText );
	else
		sb.Append( pchText );
}

// The value gets no quotes here, so it must already be a complete JSON token such as 12 or null. A
// null or empty key still yields a pair of quotes, keeping the member well formed.
void AppendMember( CUtlStringBuilder &sb, int nMode, const char *pchKey, const char *pchValue, EJsonComma eComma )
{
	if ( eComma == k_EJsonCommaBefore )
		sb.AppendChar( ',' );
	sb.AppendChar( '"' );
	if ( pchKey && *pchKey )
		AppendMaybeEscaped( sb, pchKey, ( nMode & k_nJsonMemberEscapeKey ) != 0 );
	sb.Append( "\": " );
	AppendMaybeEscaped( sb, pchValue, ( nMode & k_nJsonMemberEscapeValue ) != 0 );
	if ( eComma == k_EJsonCommaAfter )
		sb.AppendChar( ',' );
}

// ,"name": "text"
void AppendQuotedMember( CUtlStringBuilder &sb, const char *pchName, const char *pchText )
{
	// The comma always comes first, so a member must already stand in front; in AsJson the epoch
	// does.
	sb.Append( ",\"" );
	AppendJsonEscaped( sb, pchName );
	sb.Append( "\": \"" );
	AppendJsonEscaped( sb, pchText );
	sb.AppendChar( '"' );
}

// "name": "text", for the payload's identity.
void AppendIdentityMember( CUtlStringBuilder &sb, const char *pchName, CMetricsSymbol symbol )
{
	// The comma always comes last, so another member must follow. The name is written unescaped
	// and must be plain text.
	sb.AppendChar( '"' );
	sb.Append( pchName );
	sb.Append( "\": \"" );
	AppendJsonEscaped( sb, MetricsSymbolText( symbol ).Get() );
	sb.Append( "\"," );
}
} // namespace

void AppendJsonEscaped( CUtlStringBuilder &sb, const char *pchText )
{
	if ( !pchText )
		return;
	for ( const unsigned char *pch = reinterpret_cast< const unsigned char * >( pchText ); *pch; ++pch )
	{
		switch ( *pch )
		{
		case '"':
			sb.Append( "\\\"" );
			break;
		case '\\':
			sb.Append( "\\\\" );
			break;
		case '/':
			sb.Append( "\\/" );
			break;
		case '\b':
			sb.Append( "\\b" );
			break;
		case '\t':
			sb.Append( "\\t" );
			break;
		case '\n':
			sb.Append( "\\n" );
			break;
		case '\f':
			sb.Append( "\\f" );
			break;
		case '\r':
			sb.Append( "\\r" );
			break;
		default:
			if ( *pch < 32 || *pch == 127 )
				sb.AppendFormat( "\\u%04x", unsigned( *pch ) );
			else
				sb.AppendChar( char( *pch ) );
			break;
		}
	}
}

void AppendJsonMember( CUtlStringBuilder &sb, int nMode, const char *pchKey, int64_t nValue, EJsonComma eComma )
{
	char szValue[ 256 ];
	snprintf( szValue, sizeof( szValue ), "%" PRId64, nValue );
	AppendMember( sb, nMode, pchKey, szValue, eComma );
}

void AppendJsonMember( CUtlStringBuilder &sb, int nMode, const char *pchKey, double flValue, EJsonComma eComma )
{
	char szValue[ 256 ];
	// NaN and the infinities must be caught first, since printf would write them as words that are
	// not JSON. The magnitude test sends 2^53 itself to the last form, where its 16 digits still
	// fit: 9007199254740992. Seventeen digits let a reader recover the same double, so 0.1 prints
	// as 0.10000000000000001.
	if ( !std::isfinite( flValue ) )
		snprintf( szValue, sizeof( szValue ), "null" );
	else if ( std::fabs( flValue ) < k_flLargestExactInteger && flValue == std::trunc( flValue ) )
		snprintf( szValue, sizeof( szValue ), "%.f", flValue );
	else
		snprintf( szValue, sizeof( szValue ), "%.17g", flValue );
	AppendMember( sb, nMode, pchKey, szValue, eComma );
}

void CMetrics::AsJson( const CMetricsPayload &payload, CUtlStringBuilder &sbJson )
{
	CQProfScope scope( "CMetrics::AsJson", 0 );
	// The builder may be reused between payloads: the old text goes, and the buffer is only
	// enlarged when it is below the starting size.
	sbJson.Clear();
	if ( sbJson.Capacity() < k_cchJsonStart )
		sbJson.PrepareBuffer( 0, false, k_cchJsonStart );
	sbJson.AppendChar( '{' );
	AppendIdentityMember( sbJson, "catalog", payload.m_catalog );
	// Only an invalid symbol drops the member; an interned empty name is valid and prints as
	// "program": "".
	if ( payload.m_program.IsValid() )
		AppendIdentityMember( sbJson, "program", payload.m_program );
	AppendIdentityMember( sbJson, "operation", payload.m_operation );
	// The epoch is the last fixed member and carries no comma. Everything after it brings its own
	// in front, so the object is well formed with no dimensions or metrics, or when a metric is
	// skipped.
	AppendJsonMember( sbJson, k_nJsonMemberEscapeValue, "epoch", payload.m_flEpoch, k_EJsonCommaNone );

	if ( payload.m_pPrescientDimensions )
	{
		// Names are not compared with those of the metrics below, so a name used in both places
		// appears twice.
		for ( const std::pair< CMetricsSymbol, CMetricsSymbol > &dimension : *payload.m_pPrescientDimensions )
			AppendQuotedMember( sbJson, MetricsSymbolText( dimension.first ).Get(), MetricsSymbolText( dimension.second ).Get() );
	}

	for ( const CMetricsPayload::Metric_t &metric : payload.m_vecMetrics )
	{
		// A copy kept for the whole iteration, because the cases below pass pointers into it.
		const CUtlString strName = MetricsSymbolText( metric.m_name );
		const MetricValue_t &value = metric.m_value;
		switch ( value.m_eType )
		{
		case k_EMetricValueTypeDimensionString:
			AppendQuotedMember( sbJson, strName.Get(), value.m_pstrValue && value.m_pstrValue->Get() ? value.m_pstrValue->Get() : "" );
			break;
		case k_EMetricValueTypeDimensionSymbol:
			AppendQuotedMember( sbJson, strName.Get(), MetricsSymbolText( CMetricsSymbol( value.m_nSymbol ) ).Get() );
			break;
		case k_EMetricValueTypeDimensionInt:
		case k_EMetricValueTypeMeasurementInt:
			// Printed as signed, so a 64-bit value with all bits set comes out as -1.
			AppendJsonMember( sbJson, k_nJsonMemberEscapeKey, strName.Get(), value.m_nValue, k_EJsonCommaBefore );
			break;
		case k_EMetricValueTypeDimensionBool:
			// Booleans are written as the numbers 1 and 0, not as true and false.
			sbJson.Append( ",\"" );
			AppendJsonEscaped( sbJson, strName.Get() );
			sbJson.Append( value.m_bValue ? "\": 1" : "\": 0" );
			break;
		case k_EMetricValueTypeMeasurementDouble:
			AppendJsonMember( sbJson, k_nJsonMemberEscapeKey, strName.Get(), value.m_flValue, k_EJsonCommaBefore );
			break;
		case k_EMetricValueTypeMeasurementStatisticSet:
			// The flag is shared by all payloads and is never reset. The set's member is left out
			// whether or not the assertion fires.
			if ( !s_bStatisticSetAsserted )
			{
				s_bStatisticSetAsserted = true;
				AssertMsg( false, "CMetricsPayload: Measurement_StatisticSet JSON serialization is not implemented" );
			}
			break;
		default:
			// An unknown type is reported each time it is met, and its member is left out.
			AssertMsg( false, "Unkown metric value type: %d for metric %s (%s %s %s), cannot convert to JSON", int( value.m_eType ), strName.Get(),
				MetricsSymbolText( payload.m_catalog ).Get(), MetricsSymbolText( payload.m_program ).Get(),
				MetricsSymbolText( payload.m_operation ).Get() );
			break;
		}
	}
	sbJson.AppendChar( '}' );
}
