/*
 * Exercises the LZMA and zstd containers through the public writers and readers, mostly by writing
 * one container, cutting or patching it at fixed offsets, and comparing the result code and the
 * bytes appended. Thin adapters give the plain and dictionary functions one signature, so tables
 * of cases can drive them all. An LZMA container is 12 bytes of header (magic, CRC, properties),
 * the stream and a 10-byte trailer; a zstd one is 8 bytes, the frame and 15 bytes. Those offsets
 * recur as literals, so a layout change has to be carried through the patches here. The last test
 * needs the xz and zstd command line tools.
 */
#include "common/zip/containerbuffer.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zip/testsupport/ziptestdata.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"

namespace
{
using CompressFn = EResult ( * )( const std::string &dict, const std::string &data, CUtlBuffer &out );
using DecompressFn = EResult ( * )( const std::string &dict, const std::string &container, CUtlBuffer &out, uint32_t cubMax );

// The dictionary parameter is unnamed because the plain codecs ignore it; it exists only to fit
// CompressFn.
EResult LzmaPlain( const std::string &, const std::string &data, CUtlBuffer &out )
{
	return CompressLZMABuffer( data.data(), uint32_t( data.size() ), out, 6, false );
}
// The final 0 leaves the CRC-32 of the data to the writer instead of supplying one.
EResult LzmaDict( const std::string &dict, const std::string &data, CUtlBuffer &out )
{
	return CompressLZMABufferWithDictionary( dict.data(), uint32_t( dict.size() ), data.data(), uint32_t( data.size() ), out, 6, 0 );
}
EResult ZstdPlain( const std::string &, const std::string &data, CUtlBuffer &out )
{
	return CompressZstdBuffer( data.data(), uint32_t( data.size() ), out, 3 );
}
EResult ZstdDict( const std::string &dict, const std::string &data, CUtlBuffer &out )
{
	return CompressZstdBufferWithDictionary( dict.data(), uint32_t( dict.size() ), data.data(), uint32_t( data.size() ), out, 3 );
}
EResult UnLzmaPlain( const std::string &, const std::string &c, CUtlBuffer &out, uint32_t cubMax )
{
	return DecompressLZMABuffer( c.data(), uint32_t( c.size() ), out, cubMax );
}
EResult UnLzmaDict( const std::string &dict, const std::string &c, CUtlBuffer &out, uint32_t cubMax )
{
	return DecompressLZMABufferWithDictionary( dict.data(), uint32_t( dict.size() ), c.data(), uint32_t( c.size() ), out, cubMax );
}
EResult UnZstdPlain( const std::string &, const std::string &c, CUtlBuffer &out, uint32_t cubMax )
{
	return DecompressZstdBuffer( c.data(), uint32_t( c.size() ), out, cubMax );
}
EResult UnZstdDict( const std::string &dict, const std::string &c, CUtlBuffer &out, uint32_t cubMax )
{
	return DecompressZstdBufferWithDictionary( dict.data(), uint32_t( dict.size() ), c.data(), uint32_t( c.size() ), out, cubMax );
}
// Takes both "QZd" and "QSZd", so a round trip through it also tests the choice of reader by
// magic.
EResult UnAnyDict( const std::string &dict, const std::string &c, CUtlBuffer &out, uint32_t cubMax )
{
	return DecompressBufferWithDictionary( dict.data(), uint32_t( dict.size() ), c.data(), uint32_t( c.size() ), out, cubMax );
}

// Returns the whole container as a string that tests can slice. EXPECT is used because gtest's
// ASSERT macros need a function returning void; after a failed write the test goes on with
// whatever was appended.
std::string Make( CompressFn pfn, const std::string &dict, const std::string &data )
{
	CUtlBuffer out;
	EXPECT_EQ( pfn( dict, data, out ), k_EResultOK );
	return BufferContents( out );
}

} // namespace

TEST( ContainerBuffer, RoundTrips )
{
	const std::string dict = MixedText( 30000, 7 );
	struct Codec
	{
		// Both the trace label and the expected magic: the part before the first space is compared
		// with the container's start.
		const char *pszName;
		CompressFn pfnCompress;
		DecompressFn pfnDecompress;
	};
	const Codec codecs[] = {
		{ "QZa", LzmaPlain, UnLzmaPlain }, { "QZd", LzmaDict, UnLzmaDict }, { "QZd any", LzmaDict, UnAnyDict },
		{ "QSZa", ZstdPlain, UnZstdPlain }, { "QSZd", ZstdDict, UnZstdDict }, { "QSZd any", ZstdDict, UnAnyDict },
	};
	for ( const Codec &codec : codecs )
	{
		// Empty input, a single byte, and a text long enough to give the coders real matches.
		for ( size_t cub : { size_t( 0 ), size_t( 1 ), size_t( 100000 ) } )
		{
			SCOPED_TRACE( std::string( codec.pszName ) + " " + std::to_string( cub ) );
			// The long case is 100000 bytes of its own text plus the first 5000 of the dictionary,
			// 105000 in all, so the dictionary codecs have something to find in it.
			const std::string data = cub == 100000 ? MixedText( cub, 3 ) + dict.substr( 0, 5000 ) : std::string( cub, 'x' );
			const std::string container = Make( codec.pfnCompress, dict, data );
			// "QZd any" is cut to "QZd"; for a name without a space find() gives npos and substr
			// keeps the whole name.
			const std::string magic = std::string( codec.pszName ).substr( 0, std::string( codec.pszName ).find( ' ' ) );
			EXPECT_EQ( container.substr( 0, magic.size() ), magic );
			CUtlBuffer out;
			out.Put( "prefix", 6 ); // readers append at the put position
			// The limit equals the data size exactly, which must still be accepted, 0 for the
			// empty case included.
			ASSERT_EQ( codec.pfnDecompress( dict, container, out, uint32_t( data.size() ) ), k_EResultOK );
			EXPECT_EQ( BufferContents( out ), "prefix" + data );
		}
	}
}

TEST( ContainerBuffer, DecodeFailures )
{
	const std::string dict = MixedText( 20000, 9 );
	const std::string data = MixedText( 50000, 4 );
	const std::string lzma = Make( LzmaPlain, dict, data );
	const std::string lzmaDict = Make( LzmaDict, dict, data );
	const std::string zstd = Make( ZstdPlain, dict, data );
	const std::string zstdDict = Make( ZstdDict, dict, data );
	const uint32_t cubData = uint32_t( data.size() );

	// The explicit length 7 is needed: built from a plain C string, it would stop at the first NUL
	// and lose the four CRC bytes.
	std::string empty( "QZa\0\0\0\0", 7 );
	// Adds 5 borrowed property bytes, 8 zero bytes for the trailer's CRC and size, and the end
	// mark: 7 + 5 + 8 + 2 = 22 bytes, the smallest container allowed, with no stream at all.
	empty += lzma.substr( 7, 5 ) + std::string( 8, '\0' ) + "zq";

	// Both patch helpers take the string by value, so the intact containers stay usable for later
	// cases.
	auto with = []( std::string s, size_t ofs, char c ) {
		s[ ofs ] = c;
		return s;
	};
	auto withLE32 = []( std::string s, size_t ofs, uint32_t v ) {
		PutLE( s, ofs, v, 4 );
		return s;
	};
	// Props: lc/lp/pb byte, then the window; 4 GiB and 288 MiB windows are above the decoder's cap.
	const std::string shortStream = lzma.substr( 0, 12 ) + lzma.substr( 12, ( lzma.size() - 22 ) / 2 ) + lzma.substr( lzma.size() - 10 );
	// A frame whose content is longer than the size the trailer records.
	const std::string zstdLonger = withLE32( zstd, zstd.size() - 11, cubData - 1 );
	// The recorded size becomes 49999 for 50000 bytes of content. The same damage is expected to
	// give 53 from the plain reader and 2 from the dictionary reader, so the two cases can't share
	// one expected code.
	const std::string zstdDictLonger = withLE32( zstdDict, zstdDict.size() - 11, cubData - 1 );

	struct Case
	{
		const char *pszWhat;
		DecompressFn pfn;
		std::string container;
		uint32_t cubMax;
		EResult eExpected;
		// Bytes the reader has left in the buffer, checked on failure as well. A wrong trailer CRC
		// is found only after decoding, so that case leaves all 50000 bytes behind; the other
		// failures leave none.
		size_t cubAppended;
	};
	// LZMA patches count from the front for the header (the window is at offset 8, after 3 magic
	// bytes, 4 CRC bytes and the lc/lp/pb byte) and from the back for the trailer (its CRC is at
	// size - 10). The 16 MiB case shows that a window larger than the one the stream was written
	// with still decodes.
	const Case cases[] = {
		{ "intact", UnLzmaPlain, lzma, cubData, k_EResultOK, data.size() },
		{ "21 bytes", UnLzmaPlain, lzma.substr( 0, 21 ), cubData, k_EResultFail, 0 },
		{ "empty, CRC 0", UnLzmaPlain, empty, cubData, k_EResultOK, 0 },
		{ "empty, CRC not 0", UnLzmaPlain, withLE32( empty, 12, 1 ), cubData, k_EResultDataCorruption, 0 },
		{ "last byte not q", UnLzmaPlain, with( lzma, lzma.size() - 1, 'x' ), cubData, k_EResultDataCorruption, 0 },
		{ "third byte b", UnLzmaPlain, with( lzma, 2, 'b' ), cubData, k_EResultFail, 0 },
		{ "QZd to the plain reader", UnLzmaPlain, lzmaDict, cubData, k_EResultFail, 0 },
		{ "QZa to the dictionary reader", UnLzmaDict, lzma, cubData, k_EResultFail, 0 },
		{ "size one above the limit", UnLzmaPlain, lzma, cubData - 1, k_EResultLimitExceeded, 0 },
		{ "short stream", UnLzmaPlain, shortStream, cubData, k_EResultDataCorruption, 0 },
		{ "trailer CRC flipped", UnLzmaPlain, with( lzma, lzma.size() - 10, char( lzma[ lzma.size() - 10 ] ^ 1 ) ), cubData, k_EResultDataCorruption, data.size() },
		{ "4 GiB window", UnLzmaPlain, withLE32( lzma, 8, 0xFFFFFFFF ), cubData, k_EResultFail, 0 },
		{ "288 MiB window", UnLzmaPlain, withLE32( lzma, 8, 0x12000000 ), cubData, k_EResultFail, 0 },
		{ "16 MiB window", UnLzmaPlain, withLE32( lzma, 8, 0x01000000 ), cubData, k_EResultOK, data.size() },
		{ "zstd intact", UnZstdPlain, zstd, cubData, k_EResultOK, data.size() },
		{ "zstd frame longer than recorded", UnZstdPlain, zstdLonger, cubData, k_EResultDataCorruption, 0 },
		{ "zstd dictionary frame longer than recorded", UnZstdDict, zstdDictLonger, cubData, k_EResultFail, 0 },
		{ "zstd 22 bytes", UnZstdPlain, zstd.substr( 0, 22 ), cubData, k_EResultFail, 0 },
		{ "zstd trailer damaged", UnZstdPlain, with( zstd, zstd.size() - 2, 'x' ), cubData, k_EResultDataCorruption, 0 },
		{ "zstd fourth byte b", UnZstdPlain, with( zstd, 3, 'b' ), cubData, k_EResultFail, 0 },
		{ "zstd size above the limit", UnZstdPlain, zstd, cubData - 1, k_EResultLimitExceeded, 0 },
		{ "QZa to the dictionary sniffer", UnAnyDict, lzma, cubData, k_EResultNotSupported, 0 },
		{ "QSZa to the dictionary sniffer", UnAnyDict, zstd, cubData, k_EResultNotSupported, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		CUtlBuffer out;
		EXPECT_EQ( c.pfn( dict, c.container, out, c.cubMax ), c.eExpected );
		EXPECT_EQ( size_t( out.TellPut() ), c.cubAppended );
	}

	// Another dictionary than the writer's never passes for the data.
	for ( DecompressFn pfn : { UnLzmaDict, UnZstdDict } )
	{
		CUtlBuffer out;
		// The data itself stands in as the wrong dictionary. Only "not OK" is required, since the
		// damage may show up in the decoder or later in the checks.
		EXPECT_NE( pfn( data, pfn == UnLzmaDict ? lzmaDict : zstdDict, out, cubData ), k_EResultOK );
	}
}

TEST( ContainerBuffer, WriterDictionarySizesAndLevels )
{
	struct Case
	{
		uint64_t cubSizing;
		uint32_t unWindow;
	};
	// The values sit on the edges of the rule. For 16385, P is 32768 and 3/4 of it, 24576, still
	// covers the length; for 100000, P is 131072 and 3/4 is 98304, too small, so P itself is used.
	// 0 and 1000 land on 3/4 of the 16 KiB minimum, and 33554433 is held at 32 MiB.
	const Case cases[] = {
		{ 0, 12288 }, { 1000, 12288 }, { 12288, 12288 }, { 16384, 16384 }, { 16385, 24576 },
		{ 90000, 98304 }, { 100000, 131072 }, { 33554432, 33554432 }, { 33554433, 33554432 },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( LzmaWriterDictionarySize( c.cubSizing ), c.unWindow ) << c.cubSizing;

	// The property bytes carry the window exactly; "QZd" sizes for input and dictionary together.
	const std::string dict = MixedText( 80000, 1 );
	// These lengths give windows of 12288, 16384 and 24576. Each is a power of two or three times
	// one, so the rounding in the property bytes leaves it unchanged.
	for ( size_t cub : { size_t( 1000 ), size_t( 16384 ), size_t( 16385 ) } )
	{
		const std::string container = Make( LzmaPlain, dict, MixedText( cub, 2 ) );
		// 0x5D is 93 = 3 + 9 * 0 + 45 * 2, that is lc 3, lp 0 and pb 2.
		EXPECT_EQ( uint8_t( container[ 7 ] ), 0x5D );
		EXPECT_EQ( uint32_t( GetLE( container, 8, 4 ) ), LzmaWriterDictionarySize( cub ) ) << cub;
	}
	// 80000 bytes of dictionary and 10000 of input size the window for 90000, giving 98304; the
	// input alone would have given 12288.
	EXPECT_EQ( GetLE( Make( LzmaDict, dict, MixedText( 10000, 2 ) ), 8, 4 ), 98304u );

	// Levels outside 1..9 are clamped: 0 codes as 1 and 12 as 9.
	const std::string data = MixedText( 200000, 5 );
	// Multithreading is asked for at level 9 only. The comparison of 12 with 9 below therefore
	// also requires the same bytes with and without it.
	auto atLevel = [ & ]( int nLevel ) {
		CUtlBuffer out;
		EXPECT_EQ( CompressLZMABuffer( data.data(), uint32_t( data.size() ), out, nLevel, nLevel == 9 ), k_EResultOK );
		return BufferContents( out );
	};
	EXPECT_EQ( atLevel( 0 ), atLevel( 1 ) );
	EXPECT_EQ( atLevel( 12 ), atLevel( 9 ) );
	// Guards the two checks above: if the level had no effect on this data, their equality would
	// prove nothing about clamping.
	EXPECT_NE( atLevel( 1 ), atLevel( 9 ) );
}

TEST( ContainerBuffer, PresetDictionaryLargerThanTheWindow )
{
	// Data that repeats both the dictionary's start (out of a 16 KiB window's reach) and its tail.
	const std::string dict = MixedText( 40000, 11 );
	// 3000 + 9000 + 2000 = 14000 bytes. The window covers the dictionary from offset 23616 (40000
	// - 16384) when coding starts, so the tail from offset 31000 can be matched while the first
	// 3000 bytes cannot.
	const std::string data = dict.substr( 0, 3000 ) + dict.substr( 40000 - 9000 ) + MixedText( 2000, 12 );
	const LzmaEncoderProps_t props = { 6, 16384 };
	// Twice the input plus 1024, 29024 bytes, leaves room even if the text hardly compresses.
	std::vector< uint8_t > stream( data.size() * 2 + 1024 );
	uint8_t rgubProps[ k_cubLzmaProps ];
	// Both are capacities going in and lengths coming out, so cubStream afterwards is the real
	// stream length.
	size_t cubProps = sizeof( rgubProps ), cubStream = stream.size();
	ASSERT_EQ( LzmaEncodeWithPresetDictionary( stream.data(), &cubStream, reinterpret_cast< const uint8_t * >( data.data() ), data.size(),
											   dict.data(), dict.size(), props, rgubProps, &cubProps, false, nullptr ),
			   k_ELzmaOK );
	// The window follows the lc/lp/pb byte. 16384 is 2 x 2^13, so it comes back without being
	// rounded up.
	EXPECT_EQ( GetLE( std::string( reinterpret_cast< char * >( rgubProps ), 5 ), 1, 4 ), 16384u );

	std::string out( data.size(), '\0' );
	// The stream was written without an end marker, so the decoder relies on cubOut to know where
	// to stop; it must be the exact data size.
	size_t cubOut = out.size(), cubIn = cubStream;
	ASSERT_EQ( LzmaDecodeWithPresetDictionary( reinterpret_cast< uint8_t * >( out.data() ), &cubOut, stream.data(), &cubIn, dict.data(),
											   dict.size(), rgubProps, cubProps, nullptr ),
			   k_ELzmaOK );
	EXPECT_EQ( cubOut, data.size() );
	// The whole stream must be consumed, not merely enough of it to fill the output.
	EXPECT_EQ( cubIn, cubStream );
	EXPECT_EQ( out, data );

	// The tail is what the window holds: without the dictionary the same stream cannot decode right.
	size_t cubOut2 = out.size(), cubIn2 = cubStream;
	std::string wrong( data.size(), '\0' );
	const int nResult = LzmaDecodeWithPresetDictionary( reinterpret_cast< uint8_t * >( wrong.data() ), &cubOut2, stream.data(), &cubIn2, nullptr,
														0, rgubProps, cubProps, nullptr );
	// A decoder without the dictionary may report an error or finish with other bytes. Both are
	// accepted; only the right data would be a failure.
	EXPECT_TRUE( nResult != k_ELzmaOK || wrong != data );

	// Output room too small for the stream.
	size_t cubTiny = 8;
	// Refilled because the encoder reads it as the capacity of the property buffer and requires at
	// least 5.
	cubProps = sizeof( rgubProps );
	EXPECT_EQ( LzmaEncodeWithPresetDictionary( stream.data(), &cubTiny, reinterpret_cast< const uint8_t * >( data.data() ), data.size(),
											   dict.data(), dict.size(), props, rgubProps, &cubProps, false, nullptr ),
			   k_ELzmaErrorOutputEOF );
}

TEST( ContainerBuffer, StreamsAreReadAndWrittenByTheCommandLineTools )
{
	CScratchDir dir;
	const std::string data = MixedText( 300000, 21 );
	// 20000 bytes of the data are placed in the dictionary, so the dictionary frames have long
	// matches to make with it.
	const std::string dict = MixedText( 50000, 22 ) + data.substr( 1000, 20000 );
	WriteText( dir.Path( "data" ), data );
	WriteText( dir.Path( "dict" ), dict );

	// Our raw stream behind a .lzma header: properties, then the 64-bit size.
	const std::string lzma = Make( LzmaPlain, dict, data );
	// Only the low 4 bytes are filled in; the high half stays zero because the size fits in 32
	// bits.
	std::string size8( 8, '\0' );
	PutLE( size8, 0, uint32_t( data.size() ), 4 );
	// The .lzma header is 13 bytes, 5 of properties and 8 of size. Dropping 22 from the
	// container's length leaves the bare stream without the 12-byte header and the 10-byte
	// trailer.
	WriteText( dir.Path( "ours.lzma" ), lzma.substr( 7, 5 ) + size8 + lzma.substr( 12, lzma.size() - 22 ) );
	ASSERT_TRUE( RunIn( dir, "xz -dc --format=lzma ours.lzma > ours.out" ) );
	EXPECT_EQ( ReadText( dir.Path( "ours.out" ) ), data );

	// xz's own stream (size unknown, so it ends with an end marker) inside a "QZa" container.
	ASSERT_TRUE( RunIn( dir, "xz -c --format=lzma < data > theirs.lzma" ) );
	const std::string theirs = ReadText( dir.Path( "theirs.lzma" ) );
	// The CRCs and the size describe the uncompressed data, so those of our container remain right
	// around a foreign stream. The properties come from xz, since they must match its stream, and
	// substr(13) skips its size field.
	std::string wrapped = std::string( "QZa" ) + lzma.substr( 3, 4 ) + theirs.substr( 0, 5 ) + theirs.substr( 13 ) + lzma.substr( lzma.size() - 10 );
	CUtlBuffer out;
	EXPECT_EQ( DecompressLZMABuffer( wrapped.data(), uint32_t( wrapped.size() ), out, INT_MAX ), k_EResultOK );
	EXPECT_EQ( BufferContents( out ), data );

	// zstd reads our frames, and its frames decode inside our containers.
	for ( bool bDict : { false, true } )
	{
		SCOPED_TRACE( bDict ? "dictionary" : "plain" );
		const std::string ours = Make( bDict ? ZstdDict : ZstdPlain, dict, data );
		// Skips the 8 header bytes; 23 is those 8 plus the 15-byte trailer, so exactly the frame
		// remains.
		WriteText( dir.Path( "ours.zst" ), ours.substr( 8, ours.size() - 23 ) );
		const std::string dictArg = bDict ? " -D dict" : "";
		ASSERT_TRUE( RunIn( dir, "zstd -q -d -c" + dictArg + " ours.zst > ours.zout" ) );
		EXPECT_EQ( ReadText( dir.Path( "ours.zout" ) ), data );

		ASSERT_TRUE( RunIn( dir, "zstd -q -c" + dictArg + " data > theirs.zst" ) );
		const std::string frame = ReadText( dir.Path( "theirs.zst" ) );
		// As with xz, the header and trailer can be reused because they describe the uncompressed
		// data and not the frame.
		const std::string container = ours.substr( 0, 8 ) + frame + ours.substr( ours.size() - 15 );
		CUtlBuffer zout;
		EXPECT_EQ( bDict ? UnZstdDict( dict, container, zout, INT_MAX ) : UnZstdPlain( dict, container, zout, INT_MAX ), k_EResultOK );
		EXPECT_EQ( BufferContents( zout ), data );
	}
}
