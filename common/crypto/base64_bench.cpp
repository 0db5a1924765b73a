// Base64 encode and decode of 64 KiB against OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock, one line
// (no line breaks) on both sides, so the rates compare the codecs alone.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "common/crypto/crypto.h"

namespace
{
// 65536 is 3 x 21845 + 1, so the text ends in "==" and has 21846 x 4 = 87384 characters.
constexpr uint32_t k_cubData = 64 * 1024;

// Built once, on the first call, from a fixed seed, so each run and each codec works on the same
// bytes.
const std::vector< uint8_t > &Data()
{
	static const std::vector< uint8_t > s_data = [] {
		std::vector< uint8_t > data( k_cubData );
		std::mt19937 rng( 8102 );
		for ( uint8_t &ub : data )
			ub = uint8_t( rng() );
		return data;
	}();
	return s_data;
}

const std::vector< char > &Text()
{
	static const std::vector< char > s_text = [] {
		std::vector< char > text( CCrypto::Base64EncodeMaxOutput( k_cubData, nullptr ) );
		uint32_t cch = uint32_t( text.size() );
		CCrypto::Base64Encode( Data().data(), k_cubData, text.data(), &cch, nullptr );
		// The length written excludes the terminator, so this cuts it off and leaves a multiple of
		// four characters, as EVP_DecodeBlock needs.
		text.resize( cch );
		return text;
	}();
	return s_text;
}

void BM_Base64Encode( benchmark::State &state )
{
	std::vector< char > text( CCrypto::Base64EncodeMaxOutput( k_cubData, nullptr ) );
	for ( auto _ : state )
	{
		// Set anew each time because the call replaces the capacity with the length written.
		uint32_t cch = uint32_t( text.size() );
		benchmark::DoNotOptimize( CCrypto::Base64Encode( Data().data(), k_cubData, text.data(), &cch, nullptr ) );
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed( int64_t( state.iterations() ) * k_cubData );
}
BENCHMARK( BM_Base64Encode );

void BM_OpenSSLEncodeBlock( benchmark::State &state )
{
	// EVP_EncodeBlock also writes a terminator, which this size includes.
	std::vector< unsigned char > text( CCrypto::Base64EncodeMaxOutput( k_cubData, nullptr ) );
	for ( auto _ : state )
	{
		benchmark::DoNotOptimize( EVP_EncodeBlock( text.data(), Data().data(), int( k_cubData ) ) );
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed( int64_t( state.iterations() ) * k_cubData );
}
BENCHMARK( BM_OpenSSLEncodeBlock );

void BM_Base64Decode( benchmark::State &state )
{
	std::vector< uint8_t > data( k_cubData );
	const std::vector< char > &text = Text();
	for ( auto _ : state )
	{
		uint32_t cub = k_cubData;
		// The counted form is needed here, since the text has no terminator.
		benchmark::DoNotOptimize( CCrypto::Base64Decode( text.data(), uint32_t( text.size() ), data.data(), &cub, false ) );
		benchmark::ClobberMemory();
	}
	// Counts decoded bytes, not characters, so decode and encode rates use the same unit.
	state.SetBytesProcessed( int64_t( state.iterations() ) * k_cubData );
}
BENCHMARK( BM_Base64Decode );

void BM_OpenSSLDecodeBlock( benchmark::State &state )
{
	// EVP_DecodeBlock writes three bytes for every four characters, padding included: 21846 x 3 =
	// 65538, two more than the data.
	std::vector< unsigned char > data( k_cubData + 3 );
	const std::vector< char > &text = Text();
	for ( auto _ : state )
	{
		benchmark::DoNotOptimize( EVP_DecodeBlock( data.data(), reinterpret_cast< const unsigned char * >( text.data() ), int( text.size() ) ) );
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed( int64_t( state.iterations() ) * k_cubData );
}
BENCHMARK( BM_OpenSSLDecodeBlock );

} // namespace
