/*
 * Times three stages of a log line with one shared format and argument set, so the figures
 * compare: a LogEvent call that is filtered out, the capture of the arguments into a buffer, and
 * the later formatting from that buffer.
 */
#include <cstdarg>

#include <benchmark/benchmark.h>

#include "common/logging/logger.h"
#include "raro1/utlbuffer.h"

namespace
{
void Serialize( CUtlBuffer &buf, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	CLogger::SerializeVaArgs( pchFormat, args, buf );
	va_end( args );
}

const char k_szFormat[] = "connection %u to %s closed after %.3f s (%lld bytes, reason %d)\n";
} // namespace

// The most common call of all: a verbose message that the group's level filters out.
void BM_LogEventFilteredMessage( benchmark::State &state )
{
	CLogger::SetSpewGroupLevels( k_ESpewNetwork, 3, 4 );
	for ( auto _ : state )
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 4, nullptr, k_szFormat, 7u, "10.1.2.3:27015", 1.5, 123456789LL, 3 );
}
BENCHMARK( BM_LogEventFilteredMessage );

void BM_CaptureArguments( benchmark::State &state )
{
	CUtlBuffer buf( 0, 80, 0 );
	for ( auto _ : state )
	{
		buf.Clear();
		Serialize( buf, k_szFormat, 7u, "10.1.2.3:27015", 1.5, 123456789LL, 3 );
		benchmark::DoNotOptimize( buf.Base() );
	}
}
BENCHMARK( BM_CaptureArguments );

void BM_FormatCapturedArguments( benchmark::State &state )
{
	CUtlBuffer buf( 0, 80, 0 );
	// Captured once, outside the timed loop: formatting reads the bytes without changing them, so
	// each iteration can start again from the same block.
	Serialize( buf, k_szFormat, 7u, "10.1.2.3:27015", 1.5, 123456789LL, 3 );
	char szOut[ 1024 ];
	for ( auto _ : state )
		benchmark::DoNotOptimize( CLogger::DeserializeVaArgs( k_szFormat, buf.Base(), buf.TellPut(), szOut, sizeof( szOut ) ) );
}
BENCHMARK( BM_FormatCapturedArguments );
