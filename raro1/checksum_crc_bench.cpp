// CRC32_ProcessSingleBuffer against zlib's crc32, and CRC32C_ProcessSingleBuffer against the
// table-driven routine it falls back to, on the same 64 KiB buffer.
#include "raro1/checksum_crc.h"
#include "raro1/checksum_crc_internal.h"

#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

namespace
{
// The lambda runs on the first call only, and later calls return the same vector by reference, so
// the benchmarks time identical bytes.
const std::vector< uint8_t > &Buffer64K()
{
	static const std::vector< uint8_t > s_buffer = [] {
		std::vector< uint8_t > bytes( 64 * 1024 );
		// A fixed seed gives the same bytes on each run, which keeps timings from separate runs
		// comparable.
		std::mt19937 rng( 1047 );
		for ( uint8_t &b : bytes )
			b = ( uint8_t )rng();
		return bytes;
	}();
	return s_buffer;
}

void BM_CRC32_ProcessSingleBuffer( benchmark::State &state )
{
	const std::vector< uint8_t > &buffer = Buffer64K();
	for ( auto _ : state )
		benchmark::DoNotOptimize( CRC32_ProcessSingleBuffer( buffer.data(), ( int )buffer.size() ) );
	// Read after the loop, once the iteration count is final; it turns the time into a throughput
	// of 65536 bytes per iteration.
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )buffer.size() );
}
BENCHMARK( BM_CRC32_ProcessSingleBuffer );

void BM_ZlibCRC32( benchmark::State &state )
{
	const std::vector< uint8_t > &buffer = Buffer64K();
	// zlib takes 0 as the starting value and does its own inversions, so this computes the same
	// finished checksum as the benchmark above.
	for ( auto _ : state )
		benchmark::DoNotOptimize( crc32( 0, buffer.data(), ( uInt )buffer.size() ) );
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )buffer.size() );
}
BENCHMARK( BM_ZlibCRC32 );

void BM_CRC32C_ProcessSingleBuffer( benchmark::State &state )
{
	const std::vector< uint8_t > &buffer = Buffer64K();
	for ( auto _ : state )
		benchmark::DoNotOptimize( CRC32C_ProcessSingleBuffer( buffer.data(), ( int )buffer.size() ) );
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )buffer.size() );
}
BENCHMARK( BM_CRC32C_ProcessSingleBuffer );

void BM_CRC32C_TablePath( benchmark::State &state )
{
	const std::vector< uint8_t > &buffer = Buffer64K();
	CRCUpdatePath_t rgPaths[ k_cCRCUpdatePathsMax ];
	// The lookup stays outside the timed loop. Entry 0 is the table-driven routine, and the raw
	// update works on the register, so the loop supplies the 0xFFFFFFFF start and the closing
	// inversion itself.
	CRC32CUpdatePaths( rgPaths );
	for ( auto _ : state )
		benchmark::DoNotOptimize( ~rgPaths[ 0 ].m_pfnUpdate( 0xFFFFFFFFu, buffer.data(), buffer.size() ) );
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )buffer.size() );
}
BENCHMARK( BM_CRC32C_TablePath );
} // namespace
