// Cost of the scans on the logging and parsing paths: the worst case is a value or name in the last
// row of a long table, or one without a row at all.

#include "common/enum_names/enum_names.h"

#include <benchmark/benchmark.h>

static void BM_EResultNameLastRow( benchmark::State &state )
{
	for ( auto _ : state )
		benchmark::DoNotOptimize( EResult_Name( static_cast< EResult >( 131 ) ) );
}
BENCHMARK( BM_EResultNameLastRow );

static void BM_EOSTypeFromNameLastRow( benchmark::State &state )
{
	for ( auto _ : state )
		benchmark::DoNotOptimize( EOSType_FromName( "win11" ) );
}
BENCHMARK( BM_EOSTypeFromNameLastRow );

static void BM_EOSTypeFromNameNoRow( benchmark::State &state )
{
	for ( auto _ : state )
		benchmark::DoNotOptimize( EOSType_FromName( "linux 6.1" ) );
}
BENCHMARK( BM_EOSTypeFromNameNoRow );

static void BM_EHTTPStatusCodeIsValidNoRow( benchmark::State &state )
{
	for ( auto _ : state )
		benchmark::DoNotOptimize( EHTTPStatusCode_IsValid( static_cast< EHTTPStatusCode >( 509 ) ) );
}
BENCHMARK( BM_EHTTPStatusCodeIsValidNoRow );
