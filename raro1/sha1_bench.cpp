// CSHA1 against OpenSSL's EVP_Digest( EVP_sha1 ) on the same 1 MiB buffer; compare the two
// bytes_per_second figures for the ratio.
#include "raro1/sha1.h"

#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

namespace
{
// Built once, on the first call, and shared by both benchmarks. The fixed generator seed gives the
// same bytes in every run.
const std::vector< uint8_t > &Buffer1M()
{
	static const std::vector< uint8_t > s_buffer = [] {
		std::vector< uint8_t > bytes( 1024 * 1024 );
		std::mt19937 rng( 1047 );
		for ( uint8_t &b : bytes )
			b = ( uint8_t )rng();
		return bytes;
	}();
	return s_buffer;
}

void BM_CSHA1( benchmark::State &state )
{
	const std::vector< uint8_t > &buffer = Buffer1M();
	SHA1Digest_t digest;
	for ( auto _ : state )
	{
		// A new hasher for each pass: one that has run Final needs Reset before it can take
		// another message.
		CSHA1 sha1;
		sha1.Update( buffer.data(), ( uint32_t )buffer.size() );
		sha1.Final();
		sha1.GetHash( digest );
		// Marks the digest as used, so that the optimizer cannot drop the hashing whose result
		// nothing else reads.
		benchmark::DoNotOptimize( digest );
	}
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )buffer.size() );
}
BENCHMARK( BM_CSHA1 );

void BM_OpenSSL_EVP_sha1( benchmark::State &state )
{
	const std::vector< uint8_t > &buffer = Buffer1M();
	unsigned char digest[ EVP_MAX_MD_SIZE ];
	unsigned int cubDigest = 0;
	for ( auto _ : state )
	{
		EVP_Digest( buffer.data(), buffer.size(), digest, &cubDigest, EVP_sha1(), nullptr );
		benchmark::DoNotOptimize( digest );
	}
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )buffer.size() );
}
BENCHMARK( BM_OpenSSL_EVP_sha1 );
} // namespace
