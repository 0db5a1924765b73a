/*
 * Runs the gzip, zlib, raw deflate and single-entry zip coders against generated text, against
 * damaged copies of their own output and against the command-line gzip, zip and unzip. Most tests
 * build one valid stream, edit bytes at known header or trailer offsets, and walk a table that
 * pairs each variant with the expected result and output. The two helpers at the top supply valid
 * gzip members and zips as strings, so that variants can be cut and patched freely. Tests that
 * call outside tools work in a scratch directory of their own and share no state with one another.
 */
#include "common/zip/deflatebuffer.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

#include "common/zip/containerbuffer.h"
#include "common/zip/testsupport/ziptestdata.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"

namespace
{
// EXPECT rather than ASSERT, because an ASSERT returns without a value and does not compile in a
// function that returns a string. A failed compression is recorded and the caller goes on with
// whatever was put.
std::string Gzip( const std::string &data, uint32_t nLevel = 6 )
{
	CUtlBuffer out;
	EXPECT_EQ( CompressGzipBuffer( data.data(), uint32_t( data.size() ), out, nLevel ), k_EResultOK );
	return BufferContents( out );
}

std::string Zipped( const std::string &data )
{
	CUtlBuffer out;
	uint32_t cub = 0;
	EXPECT_NE( ZipToBuffer( data.data(), uint32_t( data.size() ), out, &cub ), nullptr );
	return BufferContents( out );
}

} // namespace

// Damages one field of a gzip member at a time. The fields used are the method at offset 2, the
// flags at offset 3, and the trailer's CRC-32 and size, which take the last eight bytes.
TEST( DeflateBuffer, GzipMembers )
{
	CScratchDir dir;
	const std::string data = MixedText( 70000, 1 );
	const std::string ours = Gzip( data );
	WriteText( dir.Path( "data" ), data );
	ASSERT_TRUE( RunIn( dir, "gzip -c data > data.gz" ) ); // carries the name (FNAME)
	const std::string theirs = ReadText( dir.Path( "data.gz" ) );
	// Without the name flag the header would be the same plain ten bytes as ours, and neither the
	// "gzip -c" case nor the offset check below would cover a longer one.
	ASSERT_TRUE( uint8_t( theirs[ 3 ] ) & 0x08 );

	// Extra field, comment and header CRC put in by hand.
	std::string extras = ours.substr( 0, 10 ) + std::string( "\x04\x00" "abcd", 6 ) + std::string( "comment", 8 ) + "hc" + ours.substr( 10 );
	// The flag bits announce the extra field (0x04), the comment (0x10) and the header CRC (0x02),
	// in the order their bytes were inserted. The extra field is a little-endian length of 4 and
	// then "abcd"; the comment counts 8 with its terminator. "hc" merely fills the two CRC bytes,
	// and the member is still expected to decode.
	extras[ 3 ] = char( 0x04 | 0x10 | 0x02 );
	std::string reserved = ours;
	// Bit 0x20 is one of the flag bits the gzip format reserves, so the header must be refused
	// rather than skipped over.
	reserved[ 3 ] = char( 0x20 );
	std::string overSize = Gzip( "abc" );
	// The trailer now claims 2 bytes while the stream holds 3. The case expects "ab" in the buffer
	// and a corruption result, so output stops at the claimed size.
	PutLE( overSize, overSize.size() - 4, 2, 4 );
	std::string badCRC = ours;
	// The trailer's CRC-32 begins eight bytes from the end. The deflate data is untouched, so the
	// table expects the full text in the buffer along with the corruption result.
	badCRC[ badCRC.size() - 8 ] ^= 1;
	// "garbage" cannot be inflated: its first byte, 0x67, asks for block type 3, which deflate
	// does not define. Success with no output therefore shows that a zero size and CRC are
	// answered without decoding.
	std::string zeroSize = ours.substr( 0, 10 ) + "garbage" + std::string( 8, '\0' );
	std::string method7 = ours;
	method7[ 2 ] = 7;
	// Half the member with the original trailer put back: size and CRC are the right ones, and
	// only the deflate stream ends too soon.
	const std::string cut = ours.substr( 0, ours.size() / 2 ) + ours.substr( ours.size() - 8 );

	struct Case
	{
		const char *pszWhat;
		std::string member;
		uint32_t cubMax;
		EResult eExpected;
		std::string expected;
	};
	// A limit one below the size expects an empty buffer, so the member is refused by its stated
	// size before output is put. Raw deflate states no size and behaves differently, as
	// InflateLimits shows.
	const Case cases[] = {
		{ "ours", ours, INT_MAX, k_EResultOK, data },
		{ "gzip -c", theirs, INT_MAX, k_EResultOK, data },
		{ "extra, comment and header CRC", extras, INT_MAX, k_EResultOK, data },
		{ "limit exactly the size", ours, uint32_t( data.size() ), k_EResultOK, data },
		{ "header alone", ours.substr( 0, 10 ), INT_MAX, k_EResultFail, "" },
		{ "reserved flag", reserved, INT_MAX, k_EResultFail, "" },
		{ "method 7", method7, INT_MAX, k_EResultFail, "" },
		{ "size 0, CRC 0, nothing decoded", zeroSize, INT_MAX, k_EResultOK, "" },
		{ "one byte more than the size", overSize, INT_MAX, k_EResultDataCorruption, "ab" },
		{ "limit one below the size", ours, uint32_t( data.size() - 1 ), k_EResultLimitExceeded, "" },
		{ "CRC flipped", badCRC, INT_MAX, k_EResultDataCorruption, data },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		CUtlBuffer out;
		EXPECT_EQ( DecompressGzipBuffer( c.member.data(), uint32_t( c.member.size() ), out, c.cubMax ), c.eExpected );
		EXPECT_EQ( BufferContents( out ), c.expected );
	}
	CUtlBuffer out;
	// Kept out of the table because only the result is fixed; how many bytes come out before the
	// cut is not checked.
	EXPECT_EQ( DecompressGzipBuffer( cut.data(), uint32_t( cut.size() ), out, INT_MAX ), k_EResultDataCorruption );

	uint32_t ulOffset = 0, cubSize = 0, unCRC = 0;
	ASSERT_TRUE( BGetGzipInfo( theirs.data(), uint32_t( theirs.size() ), &ulOffset, &cubSize, &unCRC ) );
	EXPECT_EQ( ulOffset, 10u + 5u ); // "data" and its terminator
	EXPECT_EQ( cubSize, data.size() );
	EXPECT_EQ( unCRC, crc32( 0, reinterpret_cast< const Bytef * >( data.data() ), uInt( data.size() ) ) );
	// Ten bytes are a whole header with no room for the trailer. The three null pointers also show
	// that a caller may ask without wanting the values.
	EXPECT_FALSE( BGetGzipInfo( ours.data(), 10, nullptr, nullptr, nullptr ) );
}

// Decoding with gzip, zlib's own uncompress and unzip catches a mistake that our writer and reader
// might share. Level 0 covers stored blocks, 1 and 9 the ends of the compressing range.
TEST( DeflateBuffer, CompressedFormsDecodeElsewhere )
{
	CScratchDir dir;
	const std::string data = MixedText( 100000, 2 );
	for ( uint32_t nLevel : { 0u, 1u, 9u } )
	{
		SCOPED_TRACE( nLevel );
		WriteText( dir.Path( "ours.gz" ), Gzip( data, nLevel ) );
		ASSERT_TRUE( RunIn( dir, "gzip -dc ours.gz > ours.out" ) );
		EXPECT_EQ( ReadText( dir.Path( "ours.out" ) ), data );

		CUtlBuffer zlib;
		ASSERT_EQ( CompressZlib( data.data(), uint32_t( data.size() ), zlib, nLevel ), k_EResultOK );
		// The buffer is exactly the size of the text, so a stream that decodes to more fails with
		// a zlib error instead of passing.
		std::vector< Bytef > back( data.size() );
		uLongf cubBack = uLongf( back.size() );
		ASSERT_EQ( uncompress( back.data(), &cubBack, zlib.Base(), uLong( zlib.TellPut() ) ), Z_OK );
		EXPECT_EQ( std::string( back.begin(), back.begin() + long( cubBack ) ), data );
	}

	// The single-entry zip passes unzip's own test.
	WriteText( dir.Path( "ours.zip" ), Zipped( data ) );
	EXPECT_TRUE( RunIn( dir, "unzip -tq ours.zip > /dev/null" ) );
	ASSERT_TRUE( RunIn( dir, "unzip -p ours.zip z > unzipped" ) );
	EXPECT_EQ( ReadText( dir.Path( "unzipped" ) ), data );

	// Invalid levels and data.
	for ( uint32_t nLevel : { uint32_t( -1 ), 10u } )
	{
		CUtlBuffer out;
		EXPECT_EQ( CompressGzipBuffer( data.data(), 10, out, nLevel ), k_EResultInvalidParam );
		EXPECT_EQ( CompressDeflateRaw( data.data(), 10, out, nLevel ), k_EResultInvalidParam );
		EXPECT_EQ( CompressZlib( data.data(), 10, out, nLevel ), k_EResultInvalidParam );
		// A refused level must leave the buffer as it was, with no header already put.
		EXPECT_EQ( out.TellPut(), 0 );
	}
	CUtlBuffer out;
	EXPECT_EQ( CompressDeflateRaw( nullptr, 1, out, 6 ), k_EResultInvalidParam );
	EXPECT_EQ( ZipToBuffer( nullptr, 1, out, nullptr ), nullptr );
	EXPECT_EQ( out.TellPut(), 0 );
}

// Raw and zlib decoders have the same signature, so one table drives both through a function
// pointer. The limit counts decoded bytes, and reaching it exactly is still a success.
TEST( DeflateBuffer, InflateLimits )
{
	const std::string data = MixedText( 50000, 3 );
	CUtlBuffer raw, zlib;
	ASSERT_EQ( CompressDeflateRaw( data.data(), uint32_t( data.size() ), raw, 6 ), k_EResultOK );
	ASSERT_EQ( CompressZlib( data.data(), uint32_t( data.size() ), zlib, 6 ), k_EResultOK );
	const std::string rawStream = BufferContents( raw ), zlibStream = BufferContents( zlib );
	std::string badAdler = zlibStream;
	// The last byte belongs to the Adler-32, which is compared only after the whole text is out.
	// That is why the case expects corruption together with data.size() bytes.
	badAdler[ badAdler.size() - 1 ] ^= 1;

	using Fn = EResult ( * )( const void *, uint32_t, CUtlBuffer &, uint32_t );
	struct Case
	{
		const char *pszWhat;
		Fn pfn;
		std::string stream;
		uint32_t cubMax;
		EResult eExpected;
		// SIZE_MAX means the amount is not checked, as for the cut stream, where it depends on the
		// point of the cut. With a limit one below the size, the bytes up to the limit stay in the
		// buffer.
		size_t cubOut;
	};
	const Case cases[] = {
		{ "raw", DecompressDeflateRaw, rawStream, INT_MAX, k_EResultOK, data.size() },
		{ "raw, limit exactly the size", DecompressDeflateRaw, rawStream, uint32_t( data.size() ), k_EResultOK, data.size() },
		{ "raw, limit one below", DecompressDeflateRaw, rawStream, uint32_t( data.size() - 1 ), k_EResultLimitExceeded, data.size() - 1 },
		{ "raw, limit 0", DecompressDeflateRaw, rawStream, 0, k_EResultLimitExceeded, 0 },
		{ "raw, cut short", DecompressDeflateRaw, rawStream.substr( 0, rawStream.size() / 2 ), INT_MAX, k_EResultDataCorruption, SIZE_MAX },
		{ "zlib", DecompressZlib, zlibStream, INT_MAX, k_EResultOK, data.size() },
		{ "zlib, Adler-32 flipped", DecompressZlib, badAdler, INT_MAX, k_EResultDataCorruption, data.size() },
		{ "raw stream to the zlib reader", DecompressZlib, rawStream, INT_MAX, k_EResultDataCorruption, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		CUtlBuffer out;
		EXPECT_EQ( c.pfn( c.stream.data(), uint32_t( c.stream.size() ), out, c.cubMax ), c.eExpected );
		if ( c.cubOut != SIZE_MAX )
		{
			EXPECT_EQ( size_t( out.TellPut() ), c.cubOut );
		}
		if ( c.eExpected == k_EResultOK )
		{
			EXPECT_EQ( BufferContents( out ), data );
		}
	}
	CUtlBuffer out;
	EXPECT_EQ( DecompressDeflateRaw( nullptr, 5, out, 100 ), k_EResultInvalidParam );
}

TEST( DeflateBuffer, SnifferRecognisesEachFormat )
{
	const std::string data = MixedText( 40000, 4 );
	CUtlBuffer lzma, lzmaDict, zstd, zstdDict, zlib, raw;
	const std::string dict = MixedText( 1000, 5 );
	ASSERT_EQ( CompressLZMABuffer( data.data(), uint32_t( data.size() ), lzma, 3, false ), k_EResultOK );
	// The final 0 is the CRC argument; it makes the function compute the CRC-32 of the data
	// itself.
	ASSERT_EQ( CompressLZMABufferWithDictionary( dict.data(), 1000, data.data(), uint32_t( data.size() ), lzmaDict, 3, 0 ), k_EResultOK );
	ASSERT_EQ( CompressZstdBuffer( data.data(), uint32_t( data.size() ), zstd, 3 ), k_EResultOK );
	ASSERT_EQ( CompressZstdBufferWithDictionary( dict.data(), 1000, data.data(), uint32_t( data.size() ), zstdDict, 3 ), k_EResultOK );
	ASSERT_EQ( CompressZlib( data.data(), uint32_t( data.size() ), zlib, 9 ), k_EResultOK );
	ASSERT_EQ( CompressDeflateRaw( data.data(), uint32_t( data.size() ), raw, 9 ), k_EResultOK );
	const std::string zip = Zipped( data );
	std::string central = zip;
	// Turns the signature "PK" 3 4 of a local header into "PK" 1 2, that of a central directory
	// entry.
	central[ 2 ] = 1;
	central[ 3 ] = 2;

	struct Case
	{
		const char *pszWhat;
		std::string bytes;
		EZipFormat eFormat;
		EResult eResult;
	};
	// The dictionary containers (QZd, QSZd) expect their format to be named and the decode to
	// fail, since DecompressBuffer takes no dictionary. The 78 9C case swaps the two header bytes
	// of the level 9 stream; the Adler-32 covers only the decoded text, so the stream stays valid.
	// Both headers are multiples of 31, as zlib demands: 0x789C is 31 x 996 and 0x78DA is 31 x
	// 998.
	const Case cases[] = {
		{ "one byte", "\x1f", k_EZipFormatUnknown, k_EResultFail },
		{ "1F 8B alone", "\x1f\x8b", k_EZipFormatDeflateGzip, k_EResultFail },
		{ "gzip", Gzip( data ), k_EZipFormatDeflateGzip, k_EResultOK },
		{ "QZa", BufferContents( lzma ), k_EZipFormatLZMA, k_EResultOK },
		{ "QZd", BufferContents( lzmaDict ), k_EZipFormatLZMA, k_EResultFail },
		{ "Q and one byte", "QS", k_EZipFormatUnknown, k_EResultFail },
		{ "QSZa", BufferContents( zstd ), k_EZipFormatZstd, k_EResultOK },
		{ "QSZd", BufferContents( zstdDict ), k_EZipFormatZstd, k_EResultFail },
		{ "Q otherwise", "QXYZ", k_EZipFormatUnknown, k_EResultFail },
		{ "zip", zip, k_EZipFormatDeflateZip, k_EResultOK },
		{ "P without a local header", central, k_EZipFormatUnknown, k_EResultFail },
		{ "P in three bytes", "PK\x03", k_EZipFormatUnknown, k_EResultFail },
		{ "zlib 78 9C", std::string( "\x78\x9c" ) + BufferContents( zlib ).substr( 2 ), k_EZipFormatDeflateZlib, k_EResultOK },
		{ "zlib 78 DA", BufferContents( zlib ), k_EZipFormatDeflateZlib, k_EResultOK },
		{ "78 00 is no zlib header", "\x78\x00\x01\x02", k_EZipFormatUnknown, k_EResultFail },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		CUtlBuffer out;
		// Starts at a value that no case expects, so a call that leaves the format unwritten fails
		// the comparison, even where the decode itself fails.
		EZipFormat eFormat = k_EZipFormatZstdDict;
		EXPECT_EQ( DecompressBuffer( c.bytes.data(), uint32_t( c.bytes.size() ), out, INT_MAX, &eFormat ), c.eResult );
		EXPECT_EQ( eFormat, c.eFormat );
		if ( c.eResult == k_EResultOK )
		{
			EXPECT_EQ( BufferContents( out ), data );
		}
	}
	EXPECT_EQ( uint8_t( BufferContents( zlib )[ 0 ] ), 0x78 );

	// The limit applies whatever the format.
	CUtlBuffer out;
	EXPECT_EQ( DecompressBuffer( zip.data(), uint32_t( zip.size() ), out, uint32_t( data.size() - 1 ), nullptr ), k_EResultLimitExceeded );
	EXPECT_TRUE( BDecompressBuffer( zip.data(), uint32_t( zip.size() ), out ) );
}

// Tells the two ways of reading a zip apart by breaking what only one of them needs: the end
// record for the archive path, the local header's CRC for the fast path.
TEST( DeflateBuffer, SingleEntryZipPaths )
{
	CScratchDir dir;
	const std::string data = MixedText( 30000, 6 );
	const std::string ours = Zipped( data );
	// The fast path reads the local header alone: a zip whose end record is gone still decodes.
	std::string noEnd = ours;
	// An end record without a comment is 22 bytes long, so this overwrites the "P" of its
	// signature.
	noEnd[ noEnd.size() - 22 ] = 'X';
	std::string badCRC = ours;
	// Offset 14 of the local header is its CRC-32. The central directory still has the right
	// value, so the expected corruption result shows that the local one is used.
	badCRC[ 14 ] ^= 1;

	// zip writing into a pipe puts the sizes after the data: only the archive path can read that.
	WriteText( dir.Path( "data" ), data );
	ASSERT_TRUE( RunIn( dir, "zip -q - - < data | cat > piped.zip" ) );
	const std::string piped = ReadText( dir.Path( "piped.zip" ) );
	// Bit 3 of the flags at offset 6 says that sizes and CRC follow the data. If zip had written
	// them in front, the last two cases would only repeat the fast path.
	ASSERT_TRUE( uint8_t( piped[ 6 ] ) & 0x08 );
	std::string pipedNoEnd = piped;
	pipedNoEnd[ pipedNoEnd.size() - 22 ] = 'X';

	struct Case
	{
		const char *pszWhat;
		std::string zip;
		EResult eExpected;
	};
	const Case cases[] = {
		{ "ours", ours, k_EResultOK },
		{ "ours without an end record", noEnd, k_EResultOK },
		{ "ours with a wrong CRC", badCRC, k_EResultDataCorruption },
		{ "data descriptor", piped, k_EResultOK },
		{ "data descriptor without an end record", pipedNoEnd, k_EResultFail },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		CUtlBuffer out;
		EXPECT_EQ( DecompressBuffer( c.zip.data(), uint32_t( c.zip.size() ), out, INT_MAX, nullptr ), c.eExpected );
		if ( c.eExpected == k_EResultOK )
		{
			EXPECT_EQ( BufferContents( out ), data );
		}
	}

	// An empty input zips and unzips to nothing.
	const std::string empty = Zipped( "" );
	CUtlBuffer out;
	EXPECT_EQ( DecompressBuffer( empty.data(), uint32_t( empty.size() ), out, INT_MAX, nullptr ), k_EResultOK );
	// The result is compared first because an empty buffer alone could also come from a failed
	// decode.
	EXPECT_EQ( out.TellPut(), 0 );
}

TEST( DeflateBuffer, ConversionsRoundTrip )
{
	CScratchDir dir;
	const std::string data = MixedText( 60000, 7 );

	CUtlBuffer zip;
	zip.Put( "lead", 4 ); // offsets inside the zip count from its own start
	const std::string gz = Gzip( data );
	ASSERT_TRUE( ConvertGzipToZip( gz.data(), uint32_t( gz.size() ), zip, "named.txt" ) );
	// Drops the four lead bytes, so the zip is read from its own start and any offset counted from
	// the start of the buffer would be 4 too large.
	const std::string zipped = BufferContents( zip ).substr( 4 );
	CUtlBuffer fromZip;
	EXPECT_EQ( DecompressBuffer( zipped.data(), uint32_t( zipped.size() ), fromZip, INT_MAX, nullptr ), k_EResultOK );
	EXPECT_EQ( BufferContents( fromZip ), data );
	WriteText( dir.Path( "converted.zip" ), zipped );
	ASSERT_TRUE( RunIn( dir, "unzip -tq converted.zip > /dev/null && unzip -p converted.zip named.txt > named" ) );
	EXPECT_EQ( ReadText( dir.Path( "named" ) ), data );

	const std::string ours = Zipped( data );
	CUtlBuffer gzip;
	ASSERT_TRUE( ConvertZipToGzip( ours.data(), uint32_t( ours.size() ), gzip ) );
	CUtlBuffer fromGzip;
	EXPECT_EQ( DecompressGzipBuffer( gzip.Base(), uint32_t( gzip.TellPut() ), fromGzip, INT_MAX ), k_EResultOK );
	EXPECT_EQ( BufferContents( fromGzip ), data );

	CUtlBuffer refused;
	// Refusals: a gzip header with nothing after it, and a gzip member given to the converter that
	// expects a zip.
	EXPECT_FALSE( ConvertGzipToZip( gz.data(), 10, refused, nullptr ) );
	EXPECT_FALSE( ConvertZipToGzip( gz.data(), uint32_t( gz.size() ), refused ) );
}

TEST( DeflateBuffer, DecodingIntoCallerMemory )
{
	const std::string data = MixedText( 20000, 8 );
	const std::string gz = Gzip( data );
	std::vector< uint8_t > fixed( data.size() );
	uint32_t cubOut = 0;
	EXPECT_TRUE( BDecompressBufferToFixedMemory( gz.data(), uint32_t( gz.size() ), fixed.data(), int( fixed.size() ), &cubOut ) );
	EXPECT_EQ( cubOut, data.size() );
	EXPECT_EQ( std::string( fixed.begin(), fixed.end() ), data );
	// One byte too few must fail outright rather than return a shortened text.
	EXPECT_FALSE( BDecompressBufferToFixedMemory( gz.data(), uint32_t( gz.size() ), fixed.data(), int( fixed.size() - 1 ), &cubOut ) );

	// Starts with 100 bytes for a text of 20000, so the call has to grow the memory. The block may
	// end up larger than the text, which is why the comparison goes by cubOut.
	CUtlMemory< uint8_t > mem( 0, 100 );
	ASSERT_TRUE( BDecompressBufferToMemory( gz.data(), uint32_t( gz.size() ), mem, &cubOut ) );
	EXPECT_EQ( cubOut, data.size() );
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( mem.Base() ), cubOut ), data );
}
