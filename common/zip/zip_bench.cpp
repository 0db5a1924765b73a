// Each decoder of this folder beside the bare library call doing the same work (decode plus the CRC-32
// the container carries), over the same ~16 MiB of mixed data.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstring>
#include <lzma.h>
#include <string>
#include <vector>
#include <zlib.h>
#include <zstd.h>

#include "common/zip/containerbuffer.h"
#include "common/zip/deflatebuffer.h"
#include "common/zip/zipreader.h"
#include "raro1/utlbuffer.h"

namespace
{
constexpr size_t k_cubData = 16 << 20;

// Words, numbers and stretches of noise from a fixed seed: compressible, not trivially.
const std::string &Data()
{
	static const std::string s_data = [] {
		static const char *const rgpszWords[] = { "archive ", "entry ", "header ", "stream\n", "window ", "offset ", "0x1F8B ", "\t" };
		std::string s;
		s.reserve( k_cubData );
		uint64_t x = 0x9E3779B97F4A7C15ull;
		while ( s.size() < k_cubData )
		{
			x ^= x << 13;
			x ^= x >> 7;
			x ^= x << 17;
			if ( ( x & 0xF ) == 0 )
			{
				for ( int i = 0; i < 8; ++i )
					s += char( x >> ( 8 * i ) );
			}
			else
			{
				s += rgpszWords[ ( x >> 8 ) & 7 ];
			}
		}
		s.resize( k_cubData );
		return s;
	}();
	return s_data;
}

std::string Contents( const CUtlBuffer &buf )
{
	return std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
}

const std::string &Gzipped()
{
	static const std::string s = [] {
		CUtlBuffer out;
		CompressGzipBuffer( Data().data(), uint32_t( Data().size() ), out, 6 );
		return Contents( out );
	}();
	return s;
}

const std::string &LzmaContainer()
{
	static const std::string s = [] {
		CUtlBuffer out;
		CompressLZMABuffer( Data().data(), uint32_t( Data().size() ), out, 2, false );
		return Contents( out );
	}();
	return s;
}

const std::string &ZstdContainer()
{
	static const std::string s = [] {
		CUtlBuffer out;
		CompressZstdBuffer( Data().data(), uint32_t( Data().size() ), out, 3 );
		return Contents( out );
	}();
	return s;
}

const std::string &Zip()
{
	static const std::string s = [] {
		CUtlBuffer out;
		uint32_t cub = 0;
		ZipToBuffer( Data().data(), uint32_t( Data().size() ), out, &cub );
		return Contents( out );
	}();
	return s;
}

void SetBytes( benchmark::State &state )
{
	state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( k_cubData ) );
}

void BM_DecompressGzipBuffer( benchmark::State &state )
{
	Gzipped(); // built outside the timed loop
	CUtlBuffer out;
	for ( auto _ : state )
	{
		out.Clear();
		if ( DecompressGzipBuffer( Gzipped().data(), uint32_t( Gzipped().size() ), out, 0x20000000 ) != k_EResultOK )
			state.SkipWithError( "decode failed" );
	}
	SetBytes( state );
}

void BM_PeerInflateGzip( benchmark::State &state )
{
	std::vector< Bytef > out( k_cubData );
	for ( auto _ : state )
	{
		z_stream stream = {};
		inflateInit2( &stream, 31 );
		stream.next_in = reinterpret_cast< Bytef * >( const_cast< char * >( Gzipped().data() ) );
		stream.avail_in = uInt( Gzipped().size() );
		stream.next_out = out.data();
		stream.avail_out = uInt( out.size() );
		if ( inflate( &stream, Z_FINISH ) != Z_STREAM_END )
			state.SkipWithError( "decode failed" );
		inflateEnd( &stream );
	}
	SetBytes( state );
}

void BM_DecompressLZMABuffer( benchmark::State &state )
{
	LzmaContainer();
	CUtlBuffer out;
	for ( auto _ : state )
	{
		out.Clear();
		if ( DecompressLZMABuffer( LzmaContainer().data(), uint32_t( LzmaContainer().size() ), out, 0x20000000 ) != k_EResultOK )
			state.SkipWithError( "decode failed" );
	}
	SetBytes( state );
}

void BM_PeerLzmaRawDecode( benchmark::State &state )
{
	const std::string &c = LzmaContainer();
	std::vector< uint8_t > out( k_cubData );
	for ( auto _ : state )
	{
		lzma_filter filters[ 2 ] = { { LZMA_FILTER_LZMA1EXT, nullptr }, { LZMA_VLI_UNKNOWN, nullptr } };
		lzma_properties_decode( &filters[ 0 ], nullptr, reinterpret_cast< const uint8_t * >( c.data() ) + 7, 5 );
		auto *pOptions = static_cast< lzma_options_lzma * >( filters[ 0 ].options );
		lzma_set_ext_size( *pOptions, k_cubData );
		pOptions->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
		size_t ulIn = 0, ulOut = 0;
		if ( lzma_raw_buffer_decode( filters, nullptr, reinterpret_cast< const uint8_t * >( c.data() ) + 12, &ulIn, c.size() - 22, out.data(),
									 &ulOut, out.size() ) != LZMA_OK )
			state.SkipWithError( "decode failed" );
		free( pOptions );
		benchmark::DoNotOptimize( crc32_z( 0, out.data(), ulOut ) );
	}
	SetBytes( state );
}

void BM_ExtractEntryToBuffer( benchmark::State &state )
{
	CZipReader reader;
	reader.BOpenFromMemory( Zip().data(), Zip().size(), false );
	CUtlBuffer out;
	for ( auto _ : state )
	{
		if ( !reader.BExtractEntryToBuffer( 0, out, INT_MAX ) )
			state.SkipWithError( "extract failed" );
	}
	SetBytes( state );
}

void BM_PeerRawInflate( benchmark::State &state )
{
	const std::string &zip = Zip();
	const size_t ulData = 30 + 1; // the local header and the one-letter name
	const size_t cubCompressed = zip.size() - ulData - 47 - 22;
	std::vector< Bytef > out( k_cubData );
	for ( auto _ : state )
	{
		z_stream stream = {};
		inflateInit2( &stream, -15 );
		stream.next_in = reinterpret_cast< Bytef * >( const_cast< char * >( zip.data() ) ) + ulData;
		stream.avail_in = uInt( cubCompressed );
		stream.next_out = out.data();
		stream.avail_out = uInt( out.size() );
		if ( inflate( &stream, Z_FINISH ) != Z_STREAM_END )
			state.SkipWithError( "decode failed" );
		inflateEnd( &stream );
		benchmark::DoNotOptimize( crc32_z( 0, out.data(), out.size() ) );
	}
	SetBytes( state );
}

void BM_DecompressZstdBuffer( benchmark::State &state )
{
	ZstdContainer();
	CUtlBuffer out;
	for ( auto _ : state )
	{
		out.Clear();
		if ( DecompressZstdBuffer( ZstdContainer().data(), uint32_t( ZstdContainer().size() ), out, 0x20000000 ) != k_EResultOK )
			state.SkipWithError( "decode failed" );
	}
	SetBytes( state );
}

void BM_PeerZstdDecompress( benchmark::State &state )
{
	const std::string &c = ZstdContainer();
	std::vector< uint8_t > out( k_cubData );
	for ( auto _ : state )
	{
		const size_t cub = ZSTD_decompress( out.data(), out.size(), c.data() + 8, c.size() - 23 );
		if ( ZSTD_isError( cub ) )
			state.SkipWithError( "decode failed" );
		benchmark::DoNotOptimize( crc32_z( 0, out.data(), cub ) );
	}
	SetBytes( state );
}
} // namespace

BENCHMARK( BM_DecompressGzipBuffer )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PeerInflateGzip )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_DecompressLZMABuffer )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PeerLzmaRawDecode )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_ExtractEntryToBuffer )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PeerRawInflate )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_DecompressZstdBuffer )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PeerZstdDecompress )->Unit( benchmark::kMillisecond );
