// Each decoder of this folder beside the bare library call doing the same work (decode plus the CRC-32
// the container carries), over the same ~16 MiB of mixed data. The zip entry cases run twice: on that
// data (argument 0) and on ~16 MiB of the machine's shared libraries (argument 1), what update
// packages mostly carry; there the one-call decoders that zip extraction could use (libdeflate, the
// one it uses, and ISA-L) stand beside zlib's, and an entry is also extracted to a file. Entries too
// large for one call stream: each stream decoder the build has runs over the libraries, and a 48 MiB
// entry of them (argument 2) is extracted to a file through the streamed path.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <isa-l/igzip_lib.h>
#include <iterator>
#include <libdeflate.h>
#include <lzma.h>
#include <string>
#include <vector>
#include <zlib.h>
#include <zstd.h>

#include "common/zip/containerbuffer.h"
#include "common/zip/deflatebuffer.h"
#include "common/zip/streaminflate_internal.h"
#include "common/zip/zipcodecmemory.h"
#include "common/zip/zipreader.h"
#include "raro1/checksum_crc.h"
#include "raro1/utlbuffer.h"

namespace
{
constexpr size_t k_cubData = 16 << 20;
constexpr size_t k_cubLargeEntry = 48 << 20;
constexpr char k_szLibraryDir[] = "/usr/lib/" KESTREL_LIBRARY_ARCHITECTURE;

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

// The shared libraries in name order, concatenated and cut to cub bytes.
std::string LibrariesOfSize( size_t cub )
{
	std::vector< std::filesystem::path > vecPaths;
	std::error_code ec;
	for ( const auto &entry : std::filesystem::directory_iterator( k_szLibraryDir, ec ) )
	{
		if ( entry.is_regular_file() && !entry.is_symlink() && entry.path().string().find( ".so" ) != std::string::npos )
			vecPaths.push_back( entry.path() );
	}
	std::sort( vecPaths.begin(), vecPaths.end() );
	std::string s;
	for ( const auto &path : vecPaths )
	{
		if ( s.size() >= cub )
			break;
		std::ifstream in( path, std::ios::binary );
		s.append( std::istreambuf_iterator< char >( in ), std::istreambuf_iterator< char >() );
	}
	s.resize( cub );
	return s;
}

// As much as the mixed data.
const std::string &Libraries()
{
	static const std::string s_data = LibrariesOfSize( k_cubData );
	return s_data;
}

std::string ZipOf( const std::string &data )
{
	CUtlBuffer out;
	uint32_t cub = 0;
	ZipToBuffer( data.data(), uint32_t( data.size() ), out, &cub );
	return Contents( out );
}

const std::string &Zip()
{
	static const std::string s = ZipOf( Data() );
	return s;
}

const std::string &ZipOfLibraries()
{
	static const std::string s = ZipOf( Libraries() );
	return s;
}

// One entry larger than the one-call decoders take.
const std::string &LargeZipOfLibraries()
{
	static const std::string s = ZipOf( LibrariesOfSize( k_cubLargeEntry ) );
	return s;
}

const std::string &PayloadZip( const benchmark::State &state )
{
	switch ( state.range( 0 ) )
	{
	case 0:
		return Zip();
	case 1:
		return ZipOfLibraries();
	default:
		return LargeZipOfLibraries();
	}
}

size_t PayloadSize( const benchmark::State &state )
{
	return state.range( 0 ) == 2 ? k_cubLargeEntry : k_cubData;
}

// The raw deflate bytes of a single-entry zip: after the local header and the one-letter name,
// before the central header (47 bytes with that name) and the end record.
const uint8_t *RawDeflate( const std::string &zip, size_t *pcub )
{
	*pcub = zip.size() - ( 30 + 1 ) - 47 - 22;
	return reinterpret_cast< const uint8_t * >( zip.data() ) + 30 + 1;
}

void SetBytes( benchmark::State &state, size_t cub = k_cubData )
{
	state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( cub ) );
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
	const std::string &zip = PayloadZip( state );
	CZipReader reader;
	reader.BOpenFromMemory( zip.data(), zip.size(), false );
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
	size_t cubCompressed = 0;
	const uint8_t *pubCompressed = RawDeflate( PayloadZip( state ), &cubCompressed );
	std::vector< Bytef > out( k_cubData );
	for ( auto _ : state )
	{
		z_stream stream = {};
		inflateInit2( &stream, -15 );
		stream.next_in = const_cast< Bytef * >( pubCompressed );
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

// The one-call decoders, each with the project's CRC-32 as extraction computes it.
void BM_PeerLibdeflateInflate( benchmark::State &state )
{
	size_t cubCompressed = 0;
	const uint8_t *pubCompressed = RawDeflate( PayloadZip( state ), &cubCompressed );
	std::vector< uint8_t > out( k_cubData );
	libdeflate_decompressor *pDecoder = libdeflate_alloc_decompressor();
	for ( auto _ : state )
	{
		if ( libdeflate_deflate_decompress( pDecoder, pubCompressed, cubCompressed, out.data(), out.size(), nullptr ) != LIBDEFLATE_SUCCESS )
			state.SkipWithError( "decode failed" );
		benchmark::DoNotOptimize( CRC32_ProcessSingleBuffer( out.data(), int( out.size() ) ) );
	}
	libdeflate_free_decompressor( pDecoder );
	SetBytes( state );
}

void BM_PeerIsalInflate( benchmark::State &state )
{
	size_t cubCompressed = 0;
	const uint8_t *pubCompressed = RawDeflate( PayloadZip( state ), &cubCompressed );
	std::vector< uint8_t > out( k_cubData );
	for ( auto _ : state )
	{
		inflate_state stream;
		isal_inflate_init( &stream );
		stream.next_in = const_cast< uint8_t * >( pubCompressed );
		stream.avail_in = uint32_t( cubCompressed );
		stream.next_out = out.data();
		stream.avail_out = uint32_t( out.size() );
		stream.crc_flag = ISAL_DEFLATE;
		if ( isal_inflate_stateless( &stream ) != ISAL_DECOMP_OK || stream.total_out != out.size() )
			state.SkipWithError( "decode failed" );
		benchmark::DoNotOptimize( CRC32_ProcessSingleBuffer( out.data(), int( out.size() ) ) );
	}
	SetBytes( state );
}

// Extraction to a fresh file each time, as an update unpacks (the file's sync included).
void BM_ExtractEntryToFile( benchmark::State &state )
{
	const std::string &zip = PayloadZip( state );
	CZipReader reader;
	reader.BOpenFromMemory( zip.data(), zip.size(), false );
	char szDir[] = "/tmp/kestrel_zipbench_XXXXXX";
	if ( !mkdtemp( szDir ) )
	{
		state.SkipWithError( "no scratch directory" );
		return;
	}
	const std::string strPath = std::string( szDir ) + "/entry";
	for ( auto _ : state )
	{
		unlink( strPath.c_str() );
		if ( !reader.BExtractEntryToFile( 0, strPath.c_str() ) )
			state.SkipWithError( "extract failed" );
	}
	std::error_code ec;
	std::filesystem::remove_all( szDir, ec );
	SetBytes( state, PayloadSize( state ) );
}

// Each stream decoder of the build (argument: 0 zlib, 1 ISA-L) over the large entry of libraries, in
// the windows extraction hands to a file, each window summed with the project's CRC-32.
void BM_RawInflateStream( benchmark::State &state )
{
	RawInflatePath_t rgPaths[ k_cRawInflatePathsMax ];
	if ( state.range( 0 ) >= RawInflatePaths( rgPaths ) )
	{
		state.SkipWithError( "decoder not in this build" );
		return;
	}
	const std::string &zip = LargeZipOfLibraries();
	const uint8_t *pubCompressed = reinterpret_cast< const uint8_t * >( zip.data() ) + 30 + 1;
	const size_t cubCompressed = zip.size() - ( 30 + 1 ) - 47 - 22;
	std::vector< uint8_t > window( 256 << 10 );
	for ( auto _ : state )
	{
		CRawInflateStream *pStream = rgPaths[ state.range( 0 ) ].m_pfnNew();
		const uint8_t *pubIn = pubCompressed;
		size_t cubIn = cubCompressed, cubOut = 0;
		uint32_t unCRC = 0;
		ERawInflateResult eResult = k_ERawInflateProgress;
		while ( eResult == k_ERawInflateProgress )
		{
			uint8_t *pubOut = window.data();
			size_t cubRoom = window.size();
			eResult = pStream->Decode( &pubIn, &cubIn, &pubOut, &cubRoom );
			unCRC = ZipCRC32( unCRC, window.data(), window.size() - cubRoom );
			cubOut += window.size() - cubRoom;
		}
		ZipDelete( pStream );
		if ( eResult != k_ERawInflateEnd || cubOut != k_cubLargeEntry )
			state.SkipWithError( "decode failed" );
		benchmark::DoNotOptimize( unCRC );
	}
	state.SetLabel( rgPaths[ state.range( 0 ) ].m_pchName );
	SetBytes( state, k_cubLargeEntry );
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
BENCHMARK( BM_ExtractEntryToBuffer )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PeerRawInflate )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PeerLibdeflateInflate )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PeerIsalInflate )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_ExtractEntryToFile )->Arg( 0 )->Arg( 1 )->Arg( 2 )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_RawInflateStream )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_DecompressZstdBuffer )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PeerZstdDecompress )->Unit( benchmark::kMillisecond );
