// GenerateSHA256Digest beside a bare EVP_Digest(EVP_sha256) loop (what "openssl speed -evp sha256"
// measures) on the same buffers in the same run: 64 bytes, 16 KiB and 16 MiB. The ratio of the two
// byte rates is the cost of our wrapper (set-up check, fetched digest, profiler scope).
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "common/crypto/crypto.h"

namespace
{
const std::vector< uint8_t > &Data()
{
	static const std::vector< uint8_t > s_data = [] {
		std::vector< uint8_t > data( 16 << 20 );
		std::mt19937 rng( 8101 );
		for ( uint8_t &ub : data )
			ub = uint8_t( rng() );
		return data;
	}();
	return s_data;
}

void BM_GenerateSHA256Digest( benchmark::State &state )
{
	const size_t cub = size_t( state.range( 0 ) );
	CCrypto::Init();
	SHA256Digest_t digest;
	for ( auto _ : state )
	{
		CCrypto::GenerateSHA256Digest( Data().data(), cub, &digest );
		benchmark::DoNotOptimize( digest );
	}
	state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( cub ) );
}

void BM_EVPDigestSHA256( benchmark::State &state )
{
	const size_t cub = size_t( state.range( 0 ) );
	CCrypto::Init();
	unsigned char rgubDigest[ EVP_MAX_MD_SIZE ];
	for ( auto _ : state )
	{
		EVP_Digest( Data().data(), cub, rgubDigest, nullptr, EVP_sha256(), nullptr );
		benchmark::DoNotOptimize( rgubDigest );
	}
	state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( cub ) );
}
} // namespace

BENCHMARK( BM_GenerateSHA256Digest )->Arg( 64 )->Arg( 16 << 10 )->Arg( 16 << 20 );
BENCHMARK( BM_EVPDigestSHA256 )->Arg( 64 )->Arg( 16 << 10 )->Arg( 16 << 20 );
