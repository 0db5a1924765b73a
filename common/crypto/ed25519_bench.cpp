// Ed25519 signing, verification and key derivation beside OpenSSL 3, on the same keys and messages
// (64 bytes and 1 KiB) in the same run; the OpenSSL side works as a caller of it does: one EVP_PKEY
// per key, EVP_DigestSignInit/EVP_DigestVerifyInit and the one-shot EVP_DigestSign/EVP_DigestVerify per
// message, EVP_PKEY_new_raw_private_key for the key derivation. After the table, one line per
// operation gives our speed as a multiple of OpenSSL's (CPU time of the best repetition).
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "common/crypto/curve25519.h"

namespace
{
// The number of keys each benchmark cycles through, so that a timing does not rest on a single key
// or message.
constexpr int k_cKeys = 16;

struct BenchKey
{
	uint8_t rgubPrivate[ 32 ];
	uint8_t rgubPublic[ 32 ];
	// Plain handles: copying a BenchKey into the vector copies the pointers, and both copies name
	// the same OpenSSL key. They stay in use for as long as the static data does.
	EVP_PKEY *pPrivateKey;
	EVP_PKEY *pPublicKey;
};

struct BenchData
{
	std::vector< BenchKey > keys;
	std::map< size_t, std::vector< std::vector< uint8_t > > > messages;   // by size, one per key
	std::map< size_t, std::vector< std::vector< uint8_t > > > signatures; // by size, one per key
};

const BenchData &Data()
{
	// Built on the first call and shared by all benchmarks. Each of them calls Data() before its
	// timing loop, so key generation and signing here are not measured.
	static const BenchData s_data = [] {
		BenchData data;
		// The fixed seed gives the same keys and messages in every run, which keeps runs
		// comparable.
		std::mt19937_64 rng( 8120 );
		for ( int i = 0; i < k_cKeys; ++i )
		{
			BenchKey key;
			for ( uint8_t &ub : key.rgubPrivate )
				ub = uint8_t( rng() );
			Ed25519_PublicKeyFromPrivate( key.rgubPrivate, key.rgubPublic );
			key.pPrivateKey = EVP_PKEY_new_raw_private_key( EVP_PKEY_ED25519, nullptr, key.rgubPrivate, 32 );
			key.pPublicKey = EVP_PKEY_new_raw_public_key( EVP_PKEY_ED25519, nullptr, key.rgubPublic, 32 );
			data.keys.push_back( key );
		}
		for ( size_t cub : { size_t( 64 ), size_t( 1024 ) } )
		{
			for ( int i = 0; i < k_cKeys; ++i )
			{
				std::vector< uint8_t > message( cub ), signature( 64 );
				for ( uint8_t &ub : message )
					ub = uint8_t( rng() );
				// Both verification benchmarks read these signatures, so OpenSSL is timed on
				// signatures made by our code.
				Ed25519_Sign( message.data(), cub, data.keys[ i ].rgubPrivate, data.keys[ i ].rgubPublic, signature.data() );
				data.messages[ cub ].push_back( message );
				data.signatures[ cub ].push_back( signature );
			}
		}
		return data;
	}();
	return s_data;
}

void BM_SignOurs( benchmark::State &state, size_t cub )
{
	const BenchData &data = Data();
	uint8_t rgubSignature[ 64 ];
	int i = 0;
	for ( auto _ : state )
	{
		const BenchKey &key = data.keys[ i ];
		const std::vector< uint8_t > &message = data.messages.at( cub )[ i ];
		Ed25519_Sign( message.data(), cub, key.rgubPrivate, key.rgubPublic, rgubSignature );
		benchmark::DoNotOptimize( rgubSignature );
		// Steps 0 to 15 and back to 0; the same index selects the key and the message that belongs
		// to it.
		i = ( i + 1 ) % k_cKeys;
	}
	state.SetItemsProcessed( state.iterations() );
}

void BM_SignOpenSSL( benchmark::State &state, size_t cub )
{
	const BenchData &data = Data();
	EVP_MD_CTX *pCtx = EVP_MD_CTX_new();
	uint8_t rgubSignature[ 64 ];
	int i = 0;
	for ( auto _ : state )
	{
		const std::vector< uint8_t > &message = data.messages.at( cub )[ i ];
		// Set anew for each message, because EVP_DigestSign reads it as the room in the buffer and
		// overwrites it with the length written.
		size_t cubSignature = sizeof( rgubSignature );
		EVP_MD_CTX_reset( pCtx ); // a context re-initialised with another key would keep the old one
		if ( EVP_DigestSignInit( pCtx, nullptr, nullptr, nullptr, data.keys[ i ].pPrivateKey ) != 1 ||
			EVP_DigestSign( pCtx, rgubSignature, &cubSignature, message.data(), cub ) != 1 )
		{
			state.SkipWithError( "EVP_DigestSign failed" );
			// SkipWithError only marks the run as failed; the loop has to be left by hand.
			// Breaking instead of returning still reaches the free of the context below.
			break;
		}
		benchmark::DoNotOptimize( rgubSignature );
		i = ( i + 1 ) % k_cKeys;
	}
	EVP_MD_CTX_free( pCtx );
	state.SetItemsProcessed( state.iterations() );
}

void BM_VerifyOurs( benchmark::State &state, size_t cub )
{
	const BenchData &data = Data();
	int i = 0;
	for ( auto _ : state )
	{
		const int nResult = Ed25519_Verify( data.messages.at( cub )[ i ].data(), cub, data.keys[ i ].rgubPublic,
			data.signatures.at( cub )[ i ].data() );
		// The result is checked inside the loop, so an early refusal cannot pass for a fast
		// verification.
		if ( nResult != 0 )
		{
			state.SkipWithError( "a valid signature did not verify" );
			break;
		}
		i = ( i + 1 ) % k_cKeys;
	}
	state.SetItemsProcessed( state.iterations() );
}

void BM_VerifyOpenSSL( benchmark::State &state, size_t cub )
{
	const BenchData &data = Data();
	EVP_MD_CTX *pCtx = EVP_MD_CTX_new();
	int i = 0;
	for ( auto _ : state )
	{
		const std::vector< uint8_t > &signature = data.signatures.at( cub )[ i ];
		// The context is used again with a different key, so it is cleared before each
		// initialisation, as in the signing benchmark.
		EVP_MD_CTX_reset( pCtx );
		if ( EVP_DigestVerifyInit( pCtx, nullptr, nullptr, nullptr, data.keys[ i ].pPublicKey ) != 1 ||
			EVP_DigestVerify( pCtx, signature.data(), 64, data.messages.at( cub )[ i ].data(), cub ) != 1 )
		{
			state.SkipWithError( "EVP_DigestVerify failed" );
			break;
		}
		i = ( i + 1 ) % k_cKeys;
	}
	EVP_MD_CTX_free( pCtx );
	state.SetItemsProcessed( state.iterations() );
}

void BM_PublicKeyOurs( benchmark::State &state )
{
	const BenchData &data = Data();
	uint8_t rgubPublic[ 32 ];
	int i = 0;
	for ( auto _ : state )
	{
		// The public key is derived from the private bytes each time; the stored rgubPublic is not
		// used here.
		Ed25519_PublicKeyFromPrivate( data.keys[ i ].rgubPrivate, rgubPublic );
		benchmark::DoNotOptimize( rgubPublic );
		i = ( i + 1 ) % k_cKeys;
	}
	state.SetItemsProcessed( state.iterations() );
}

void BM_PublicKeyOpenSSL( benchmark::State &state )
{
	const BenchData &data = Data();
	uint8_t rgubPublic[ 32 ];
	int i = 0;
	for ( auto _ : state )
	{
		// A new key object is made and freed in each iteration, so its allocation counts towards
		// OpenSSL's time, as it would for a caller starting from raw bytes.
		EVP_PKEY *pKey = EVP_PKEY_new_raw_private_key( EVP_PKEY_ED25519, nullptr, data.keys[ i ].rgubPrivate, 32 );
		size_t cub = sizeof( rgubPublic );
		// The null test comes first so that a failed creation is not queried; EVP_PKEY_free below
		// accepts null.
		const bool bOK = pKey && EVP_PKEY_get_raw_public_key( pKey, rgubPublic, &cub ) == 1;
		EVP_PKEY_free( pKey );
		if ( !bOK )
		{
			state.SkipWithError( "EVP_PKEY_new_raw_private_key failed" );
			break;
		}
		benchmark::DoNotOptimize( rgubPublic );
		i = ( i + 1 ) % k_cKeys;
	}
	state.SetItemsProcessed( state.iterations() );
}

// Prints the table as usual, then each operation's ratio: OpenSSL's CPU time over ours.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
	explicit CRatioReporter( OutputOptions options ) : ConsoleReporter( options ) {}

	// Receives the finished runs in batches and keeps one time per benchmark name. The ratios wait
	// for Finalize, since the two sides of a pair are separate benchmarks.
	void ReportRuns( const std::vector< Run > &runs ) override
	{
		ConsoleReporter::ReportRuns( runs );
		for ( const Run &run : runs )
		{
			// The best repetition; with aggregates only, the median.
			const bool bIteration = run.run_type == Run::RT_Iteration;
			if ( run.error_occurred || ( !bIteration && run.aggregate_name != "median" ) )
				continue;
			// The message size is part of the registered name, not a benchmark argument, so 64
			// bytes and 1 KiB get separate entries.
			const std::string strName = run.run_name.function_name;
			const double flTime = run.GetAdjustedCPUTime();
			auto it = m_mapBest.find( strName );
			// Single repetitions replace a slower time; a median is stored only if the name has
			// none yet. Repetitions of 30, 28 and 29 leave 28, and their median of 29 does not
			// change it.
			if ( it == m_mapBest.end() || ( bIteration && flTime < it->second ) )
				m_mapBest[ strName ] = flTime;
		}
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		for ( const auto &[ strName, flOurs ] : m_mapBest )
		{
			// Only our own entries start a line. The OpenSSL entries in the map lack this marker
			// and are passed over, so each pair is printed once.
			const size_t nPos = strName.find( "/Kestrel" );
			if ( nPos == std::string::npos )
				continue;
			std::string strTheirs = strName;
			// Both markers are 8 characters long, so the rest of the name, such as "/64", is kept
			// and leads to the OpenSSL entry of the same size.
			strTheirs.replace( nPos, 8, "/OpenSSL" );
			auto it = m_mapBest.find( strTheirs );
			// A command-line filter can leave out the OpenSSL side; then there is no ratio to
			// print. The second test keeps a zero time out of the division.
			if ( it == m_mapBest.end() || flOurs <= 0 )
				continue;
			// With 60 for OpenSSL and 20 for ours this prints 3x: above 1 means that ours is
			// faster.
			GetOutputStream() << "ratio " << strName.substr( 0, nPos ) << strName.substr( nPos + 8 ) << ": "
							  << it->second / flOurs << "x OpenSSL\n";
		}
	}

private:
	// Lowest CPU time per iteration by full benchmark name, or the median where only aggregates
	// were reported.
	std::map< std::string, double > m_mapBest;
};

} // namespace

int main( int argc, char **argv )
{
	// The sizes must be among those Data() prepares: the benchmarks look messages up with at(),
	// which throws for a size that is not there.
	for ( size_t cub : { size_t( 64 ), size_t( 1024 ) } )
	{
		const std::string strSize = "/" + std::to_string( cub );
		benchmark::RegisterBenchmark( ( "Ed25519_Sign/Kestrel" + strSize ).c_str(), BM_SignOurs, cub );
		benchmark::RegisterBenchmark( ( "Ed25519_Sign/OpenSSL" + strSize ).c_str(), BM_SignOpenSSL, cub );
		benchmark::RegisterBenchmark( ( "Ed25519_Verify/Kestrel" + strSize ).c_str(), BM_VerifyOurs, cub );
		benchmark::RegisterBenchmark( ( "Ed25519_Verify/OpenSSL" + strSize ).c_str(), BM_VerifyOpenSSL, cub );
	}
	benchmark::RegisterBenchmark( "Ed25519_PublicKeyFromPrivate/Kestrel", BM_PublicKeyOurs );
	benchmark::RegisterBenchmark( "Ed25519_PublicKeyFromPrivate/OpenSSL", BM_PublicKeyOpenSSL );

	// Takes the library's own flags out of argv, so whatever is left at the next check is unknown
	// and ends the program with 1.
	benchmark::Initialize( &argc, argv );
	if ( benchmark::ReportUnrecognizedArguments( argc, argv ) )
		return 1;
	// Colour codes are used only when standard output is a terminal, which keeps redirected output
	// plain.
	CRatioReporter reporter( isatty( STDOUT_FILENO ) ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular );
	benchmark::RunSpecifiedBenchmarks( &reporter );
	benchmark::Shutdown();
	return 0;
}
