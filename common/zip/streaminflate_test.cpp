#include "common/zip/streaminflate.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zip/streaminflate_internal.h"
#include "common/zip/testsupport/ziptestdata.h"
#include "common/zip/zipcodecmemory.h"

namespace
{
enum EOutcome
{
	k_EOutcomeDecoded,
	k_EOutcomeCutShort,
	k_EOutcomeCorrupt,
	k_EOutcomeFalseProgress, // said it progressed but did nothing, or stalled with input left
};

const char *OutcomeName( EOutcome e )
{
	static const char *const rgpszNames[] = { "decoded", "cut short", "corrupt", "false progress" };
	return rgpszNames[ e ];
}

struct Decoded_t
{
	EOutcome m_eOutcome;
	std::string m_strOut;
};

// zlib's answer in one call: the reference every stream decoder is held to.
Decoded_t ZlibReference( const std::string &in )
{
	z_stream stream = {};
	inflateInit2( &stream, -MAX_WBITS );
	std::string out( 4 << 20, '\0' );
	stream.next_in = reinterpret_cast< Bytef * >( const_cast< char * >( in.data() ) );
	stream.avail_in = uInt( in.size() );
	stream.next_out = reinterpret_cast< Bytef * >( out.data() );
	stream.avail_out = uInt( out.size() );
	const int nRet = inflate( &stream, Z_FINISH );
	out.resize( stream.total_out );
	inflateEnd( &stream );
	if ( nRet == Z_STREAM_END )
		return { k_EOutcomeDecoded, out };
	return { nRet == Z_BUF_ERROR ? k_EOutcomeCutShort : k_EOutcomeCorrupt, "" };
}

// The stream fed cubInPiece bytes of input at a time with room for cubOutPiece bytes of output.
Decoded_t DecodeInPieces( const RawInflatePath_t &path, const std::string &in, size_t cubInPiece, size_t cubOutPiece )
{
	CRawInflateStream *pStream = path.m_pfnNew();
	if ( !pStream )
		return { k_EOutcomeCorrupt, "<no stream>" };
	std::string out;
	std::vector< uint8_t > window( cubOutPiece );
	const uint8_t *pubIn = reinterpret_cast< const uint8_t * >( in.data() );
	size_t ulFed = 0, cubIn = 0;
	Decoded_t result = { k_EOutcomeCorrupt, "" };
	for ( ;; )
	{
		if ( cubIn == 0 && ulFed < in.size() )
		{
			cubIn = std::min( cubInPiece, in.size() - ulFed );
			ulFed += cubIn;
		}
		uint8_t *pubOut = window.data();
		size_t cubRoom = window.size();
		const size_t cubInBefore = cubIn;
		const ERawInflateResult eResult = pStream->Decode( &pubIn, &cubIn, &pubOut, &cubRoom );
		if ( eResult == k_ERawInflateProgress && cubIn == cubInBefore && cubRoom == window.size() )
		{
			result.m_eOutcome = k_EOutcomeFalseProgress;
			break;
		}
		out.append( reinterpret_cast< const char * >( window.data() ), window.size() - cubRoom );
		if ( eResult == k_ERawInflateEnd )
		{
			result = { k_EOutcomeDecoded, out };
			break;
		}
		if ( eResult == k_ERawInflateBadData )
			break;
		// With room for output every time, only used-up input may stall the decoder.
		if ( eResult == k_ERawInflateStalled )
		{
			result.m_eOutcome = ulFed == in.size() && cubIn == 0 ? k_EOutcomeCutShort : k_EOutcomeFalseProgress;
			break;
		}
	}
	ZipDelete( pStream );
	return result;
}

// Bits in the order a deflate stream holds them: values from the lowest bit, Huffman codes from the
// highest.
class CBitWriter
{
public:
	void Bits( uint32_t unValue, int cBits )
	{
		for ( int i = 0; i < cBits; ++i )
			Bit( ( unValue >> i ) & 1 );
	}
	void Code( uint32_t unCode, int cBits )
	{
		for ( int i = cBits - 1; i >= 0; --i )
			Bit( ( unCode >> i ) & 1 );
	}
	// A symbol of the fixed literal/length code.
	void Fixed( int nSymbol )
	{
		if ( nSymbol < 144 )
			Code( 0x30 + nSymbol, 8 );
		else if ( nSymbol < 256 )
			Code( 0x190 + nSymbol - 144, 9 );
		else if ( nSymbol < 280 )
			Code( nSymbol - 256, 7 );
		else
			Code( 0xC0 + nSymbol - 280, 8 );
	}
	std::string Bytes() const { return m_str; }

private:
	void Bit( uint32_t unBit )
	{
		if ( m_cBits % 8 == 0 )
			m_str += '\0';
		m_str.back() = char( m_str.back() | ( unBit << ( m_cBits % 8 ) ) );
		++m_cBits;
	}
	std::string m_str;
	int m_cBits = 0;
};

// A final fixed-code block: the literal 'a', then the length/distance pair given, then end of block.
std::string FixedBlockWithMatch( int nLengthSymbol, int nDistanceSymbol )
{
	CBitWriter bits;
	bits.Bits( 1, 1 ); // final
	bits.Bits( 1, 2 ); // fixed codes
	bits.Fixed( 'a' );
	bits.Fixed( nLengthSymbol );
	bits.Code( uint32_t( nDistanceSymbol ), 5 );
	bits.Fixed( 256 );
	return bits.Bytes();
}

std::string Deflate( const std::string &data, int nLevel, int nStrategy = Z_DEFAULT_STRATEGY )
{
	z_stream stream = {};
	deflateInit2( &stream, nLevel, Z_DEFLATED, -MAX_WBITS, 8, nStrategy );
	std::string out( deflateBound( &stream, uLong( data.size() ) ), '\0' );
	stream.next_in = reinterpret_cast< Bytef * >( const_cast< char * >( data.data() ) );
	stream.avail_in = uInt( data.size() );
	stream.next_out = reinterpret_cast< Bytef * >( out.data() );
	stream.avail_out = uInt( out.size() );
	deflate( &stream, Z_FINISH );
	out.resize( stream.total_out );
	deflateEnd( &stream );
	return out;
}

// Text with runs of noise between, so the stream has long literal stretches, matches reaching back
// the whole window and several blocks.
std::string TextAndNoise( size_t cub )
{
	std::string s = MixedText( cub, 3 );
	uint32_t x = 12345;
	for ( size_t ofs = 0; ofs + 4096 <= cub; ofs += 20000 )
	{
		for ( size_t i = 0; i < 4096; ++i )
		{
			x = x * 1103515245u + 12345u;
			s[ ofs + i ] = char( x >> 24 );
		}
	}
	return s;
}
} // namespace

// Every stream decoder of the build gives zlib's bytes for intact streams and fails where zlib fails,
// telling a stream cut short from a corrupt one as zlib does, however input and output are split.
TEST( RawInflateStream, EveryDecoderAnswersAsZlibDoes )
{
	const std::string data = TextAndNoise( 200000 );
	const std::string dynamic = Deflate( data, 6 );
	std::string flipped = dynamic;
	for ( const size_t ofs : { dynamic.size() / 4, dynamic.size() / 2, dynamic.size() - 40 } )
		flipped[ ofs ] = char( flipped[ ofs ] ^ 0x24 );
	std::string reservedType = dynamic;
	reservedType[ 0 ] = char( reservedType[ 0 ] | 0x06 );
	// A final stored block whose length and its complement disagree.
	const std::string badStored = std::string( "\x01\x05\x00\xfb\xff", 5 ) + "hello";
	struct Case
	{
		const char *pszName;
		std::string strIn;
		EOutcome eExpected;
	};
	const Case cases[] = {
		{ "dynamic codes", dynamic, k_EOutcomeDecoded },
		{ "fastest level", Deflate( data, 1 ), k_EOutcomeDecoded },
		{ "best level", Deflate( data, 9 ), k_EOutcomeDecoded },
		{ "stored blocks", Deflate( data, 0 ), k_EOutcomeDecoded },
		{ "fixed codes", Deflate( data, 6, Z_FIXED ), k_EOutcomeDecoded },
		{ "runs of one byte", Deflate( data, 6, Z_RLE ), k_EOutcomeDecoded },
		{ "empty data", Deflate( "", 6 ), k_EOutcomeDecoded },
		{ "bytes after the final block", dynamic + "trailing", k_EOutcomeDecoded },
		{ "no input", "", k_EOutcomeCutShort },
		{ "cut after one byte", dynamic.substr( 0, 1 ), k_EOutcomeCutShort },
		{ "cut in the middle", dynamic.substr( 0, dynamic.size() / 2 ), k_EOutcomeCutShort },
		{ "cut one byte short", dynamic.substr( 0, dynamic.size() - 1 ), k_EOutcomeCutShort },
		{ "stored block cut short", Deflate( data, 0 ).substr( 0, 70000 ), k_EOutcomeCutShort },
		{ "reserved block type", reservedType, k_EOutcomeCorrupt },
		{ "stored lengths disagree", badStored, k_EOutcomeCorrupt },
		{ "distance before the start", FixedBlockWithMatch( 257, 1 ), k_EOutcomeCorrupt },
		{ "distance symbol 30", FixedBlockWithMatch( 257, 30 ), k_EOutcomeCorrupt },
		{ "length symbol 286", FixedBlockWithMatch( 286, 0 ), k_EOutcomeCorrupt },
		{ "bytes flipped", flipped, ZlibReference( flipped ).m_eOutcome },
	};
	RawInflatePath_t rgPaths[ k_cRawInflatePathsMax ];
	const int cPaths = RawInflatePaths( rgPaths );
	for ( const Case &c : cases )
	{
		const Decoded_t reference = ZlibReference( c.strIn );
		ASSERT_EQ( reference.m_eOutcome, c.eExpected ) << c.pszName;
		for ( int iPath = 0; iPath < cPaths; ++iPath )
		{
			// Whole, the sizes extraction uses, odd sizes that cut every structure, byte by byte.
			const size_t rgPieces[][ 2 ] = { { c.strIn.size() + 1, 4 << 20 }, { 256 << 10, 256 << 10 }, { 4093, 65521 }, { 1, 7 }, { 7, 1 } };
			for ( const auto &pieces : rgPieces )
			{
				SCOPED_TRACE( std::string( c.pszName ) + ", " + rgPaths[ iPath ].m_pchName + ", input by " + std::to_string( pieces[ 0 ] )
							  + ", output by " + std::to_string( pieces[ 1 ] ) );
				const Decoded_t result = DecodeInPieces( rgPaths[ iPath ], c.strIn, pieces[ 0 ], pieces[ 1 ] );
				EXPECT_STREQ( OutcomeName( result.m_eOutcome ), OutcomeName( reference.m_eOutcome ) );
				if ( reference.m_eOutcome == k_EOutcomeDecoded )
				{
					EXPECT_TRUE( result.m_strOut == reference.m_strOut );
				}
			}
		}
	}
	// The build's stream is the last decoder, ISA-L's where the build has it.
	EXPECT_EQ( cPaths, KESTREL_TEST_ZIP_ISAL ? 2 : 1 );
}
