#include "strata/random.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

struct Draw_t
{
	int32_t m_nRaw;
	uint32_t m_unFloatBits;
	uint32_t m_unGaussBits;
};

struct Fixtures_t
{
	std::map< int32_t, std::vector< Draw_t > > m_mapDraws; // by seed
	int32_t m_nClampSeed = 0;
};

// random_fixtures.txt, written by make_random_fixtures.py (an independent transcription).
const Fixtures_t &Fixtures()
{
	static const Fixtures_t s_fixtures = [] {
		Fixtures_t f;
		std::ifstream in( KESTREL_TESTDATA_DIR "/random_fixtures.txt" );
		std::string line;
		std::vector< Draw_t > *pDraws = nullptr;
		while ( std::getline( in, line ) )
		{
			if ( line.empty() || line[ 0 ] == '#' )
				continue;
			std::istringstream fields( line );
			std::string first;
			fields >> first;
			if ( first == "seed" )
			{
				int32_t nSeed;
				fields >> nSeed;
				pDraws = &f.m_mapDraws[ nSeed ];
			}
			else if ( first == "clampseed" )
			{
				fields >> f.m_nClampSeed;
			}
			else if ( pDraws )
			{
				Draw_t d;
				fields >> d.m_nRaw >> std::hex >> d.m_unFloatBits >> d.m_unGaussBits;
				pDraws->push_back( d );
			}
		}
		return f;
	}();
	return s_fixtures;
}

uint32_t Bits( float fl )
{
	uint32_t un;
	memcpy( &un, &fl, sizeof( un ) );
	return un;
}

// The generator's numbers themselves: with n = 2^31 - 1 no draw is rejected and none is reduced.
int32_t Raw( CUniformRandomStream &stream )
{
	return stream.RandomInt( 0, 2147483646 );
}

std::vector< int32_t > RawSequence( int32_t nSeed, int nCount )
{
	CUniformRandomStream stream;
	stream.SetSeed( nSeed );
	std::vector< int32_t > out;
	for ( int i = 0; i < nCount; ++i )
		out.push_back( Raw( stream ) );
	return out;
}

// Passes everything to a real stream and counts the calls.
class CCountingStream : public IUniformRandomStream
{
public:
	void SetSeed( int32_t iSeed ) override { ++m_nSetSeed, m_stream.SetSeed( iSeed ); }
	float RandomFloat( float flLow, float flHigh ) override { return ++m_nFloat, m_stream.RandomFloat( flLow, flHigh ); }
	int32_t RandomInt( int32_t iLow, int32_t iHigh ) override { return ++m_nInt, m_stream.RandomInt( iLow, iHigh ); }
	int32_t RandomPrintableChar() override { return ++m_nPrintable, m_stream.RandomPrintableChar(); }
	void RandomBytes( uint8_t *pub, size_t cub ) override { ++m_nBytes, m_stream.RandomBytes( pub, cub ); }

	CUniformRandomStream m_stream;
	int m_nSetSeed = 0, m_nFloat = 0, m_nInt = 0, m_nPrintable = 0, m_nBytes = 0;
};

// Installs a stream for the life of the object.
class CInstalledStream
{
public:
	explicit CInstalledStream( IUniformRandomStream *pStream ) { InstallUniformRandomStream( pStream ); }
	~CInstalledStream() { InstallUniformRandomStream( nullptr ); }
};

} // namespace

// Raw numbers, RandomFloat( -1, 1 ) and the polar-method Gaussian against the python transcription.
TEST( UniformRandomStream, MatchesTheReferenceTranscription )
{
	const Fixtures_t &f = Fixtures();
	ASSERT_EQ( 2u, f.m_mapDraws.size() );
	for ( const auto &[ nSeed, draws ] : f.m_mapDraws )
	{
		SCOPED_TRACE( nSeed );
		ASSERT_EQ( 1000u, draws.size() );
		CUniformRandomStream raw, uniform, forGauss;
		raw.SetSeed( nSeed );
		uniform.SetSeed( nSeed );
		forGauss.SetSeed( nSeed );
		CGaussianRandomStream gauss( &forGauss );
		for ( size_t k = 0; k < draws.size(); ++k )
		{
			ASSERT_EQ( draws[ k ].m_nRaw, Raw( raw ) ) << "draw " << k;
			ASSERT_EQ( draws[ k ].m_unFloatBits, Bits( uniform.RandomFloat( -1.0f, 1.0f ) ) ) << "draw " << k;
			ASSERT_EQ( draws[ k ].m_unGaussBits, Bits( gauss.RandomFloat( 0.0f, 1.0f ) ) ) << "draw " << k;
		}
	}
}

TEST( UniformRandomStream, SeedsThatGiveOneSequence )
{
	const std::vector< int32_t > seq1 = RawSequence( 1, 200 );
	struct Case { int32_t nSeedA; int32_t nSeedB; };
	const Case cases[] = {
		{ 12345, 12345 },
		{ 12345, -12345 },
		{ 0, 1 },
		// Seeds that reduce to a state of M or 2^31 would stick at 0 or overflow; they run as 1.
		{ 2147483647, 1 },
		{ -2147483647, 1 },
		{ INT_MIN, 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nSeedA );
		EXPECT_EQ( RawSequence( c.nSeedA, 200 ), RawSequence( c.nSeedB, 200 ) );
	}
	EXPECT_NE( seq1, RawSequence( 2, 200 ) );
	EXPECT_EQ( 200u, std::set< int32_t >( seq1.begin(), seq1.end() ).size() );
}

TEST( UniformRandomStream, RandomIntRanges )
{
	CUniformRandomStream stream, twin;
	stream.SetSeed( 99 );
	twin.SetSeed( 99 );

	// Empty and single-value ranges give the low end without drawing.
	EXPECT_EQ( 5, stream.RandomInt( 5, 4 ) );
	EXPECT_EQ( 5, stream.RandomInt( 5, 5 ) );
	EXPECT_EQ( INT_MAX, stream.RandomInt( INT_MAX, INT_MIN ) );
	EXPECT_EQ( Raw( twin ), Raw( stream ) );

	// n = 2^30 + 1 rejects every draw above 2^30 and reduces the rest modulo n.
	const int32_t nHigh = 1 << 30;
	std::vector< int32_t > expected;
	for ( int32_t nRaw : RawSequence( 7, 400 ) )
	{
		if ( nRaw <= nHigh )
			expected.push_back( nRaw % ( nHigh + 1 ) );
	}
	ASSERT_GT( expected.size(), 100u );
	ASSERT_LT( expected.size(), 300u );
	CUniformRandomStream reduced;
	reduced.SetSeed( 7 );
	std::vector< int32_t > got;
	for ( size_t i = 0; i < expected.size(); ++i )
		got.push_back( reduced.RandomInt( 0, nHigh ) );
	EXPECT_EQ( expected, got );

	// Ranges of 2^31 values and more stay inside themselves.
	std::set< int32_t > seen;
	for ( int i = 0; i < 1000; ++i )
	{
		const int32_t nWide = stream.RandomInt( INT_MIN, INT_MAX );
		seen.insert( nWide );
		const int32_t nHalf = stream.RandomInt( -5, INT_MAX - 5 );
		EXPECT_GE( nHalf, -5 );
		const int32_t nSmall = stream.RandomInt( -3, 3 );
		EXPECT_GE( nSmall, -3 );
		EXPECT_LE( nSmall, 3 );
	}
	EXPECT_GT( seen.size(), 990u );
}

// The seed's first number scales to exactly 1.0; the cap keeps the result below the high end.
TEST( UniformRandomStream, RandomFloatNeverReachesHigh )
{
	const int32_t nSeed = Fixtures().m_nClampSeed;
	ASSERT_NE( 0, nSeed );
	ASSERT_GE( RawSequence( nSeed, 1 )[ 0 ], 2147483647 - 64 );

	CUniformRandomStream stream;
	stream.SetSeed( nSeed );
	const float fl = stream.RandomFloat( 0.0f, 1.0f );
	EXPECT_LT( fl, 1.0f );
	EXPECT_EQ( 0.99999988f, fl );

	stream.SetSeed( nSeed );
	EXPECT_LT( stream.RandomFloat( -1.0f, 0.0f ), 0.0f );
}

TEST( UniformRandomStream, BytesAndPrintableCharacters )
{
	const std::vector< int32_t > raw = RawSequence( 31, 64 );
	CUniformRandomStream stream;
	stream.SetSeed( 31 );
	uint8_t rgub[ 64 ];
	stream.RandomBytes( rgub, sizeof( rgub ) );
	for ( int i = 0; i < 64; ++i )
		EXPECT_EQ( ( uint8_t )raw[ i ], rgub[ i ] );

	// 32 + number mod 95 after redrawing numbers above 2147483644.
	stream.SetSeed( 31 );
	for ( int i = 0; i < 64; ++i )
	{
		ASSERT_LE( raw[ i ], 2147483644 );
		EXPECT_EQ( 32 + raw[ i ] % 95, stream.RandomPrintableChar() );
	}
}

// The default stream's printable character is asked through its own (virtual) RandomInt.
TEST( UniformRandomStream, PrintableCharUsesTheVirtualRandomInt )
{
	class CFixedInt : public CUniformRandomStream
	{
	public:
		int32_t RandomInt( int32_t iLow, int32_t iHigh ) override
		{
			m_iLow = iLow;
			m_iHigh = iHigh;
			return 'Q';
		}
		int32_t m_iLow = 0, m_iHigh = 0;
	};
	CFixedInt stream;
	EXPECT_EQ( 'Q', stream.RandomPrintableChar() );
	EXPECT_EQ( 32, stream.m_iLow );
	EXPECT_EQ( 126, stream.m_iHigh );
}

// The free functions and the default Gaussian stream draw from the installed stream.
TEST( RandomStreams, FreeFunctionsUseTheInstalledStream )
{
	CCountingStream counting;
	{
		CInstalledStream installed( &counting );
		RandomSeed( 8 );
		RandomFloat( 0.0f, 1.0f );
		RandomInt( 1, 6 );
		EXPECT_GE( RandomPrintableChar(), 32 );
		uint8_t rgub[ 3 ];
		RandomBytes( rgub, sizeof( rgub ) );
		RandomGaussianFloat( 0.0f, 1.0f );
		EXPECT_EQ( 1, counting.m_nSetSeed );
		EXPECT_GE( counting.m_nFloat, 3 ) << "one uniform float and at least one pair for the Gaussian";
		EXPECT_EQ( 1, counting.m_nFloat % 2 );
		EXPECT_EQ( 1, counting.m_nPrintable );
		EXPECT_EQ( 1, counting.m_nBytes );
		EXPECT_EQ( 1, counting.m_nInt );

		// RandomUint32 is four bytes in memory order.
		RandomSeed( 8 );
		CUniformRandomStream twin;
		twin.SetSeed( 8 );
		uint8_t rgubTwin[ 4 ];
		twin.RandomBytes( rgubTwin, sizeof( rgubTwin ) );
		uint32_t unExpected;
		memcpy( &unExpected, rgubTwin, sizeof( unExpected ) );
		EXPECT_EQ( unExpected, RandomUint32() );
	}

	// Uninstalled again: the default stream answers and the counting stream sees nothing.
	const int nBytes = counting.m_nBytes;
	RandomSeed( 8 );
	RandomUint32();
	EXPECT_EQ( nBytes, counting.m_nBytes );
}

// A Gaussian value held from a pair drawn before RandomSeed is not handed out after it.
TEST( RandomStreams, RandomSeedDropsTheHeldGaussian )
{
	RandomSeed( 1234 );
	const float flFirst = RandomGaussianFloat( 0.0f, 1.0f );
	const float flHeld = RandomGaussianFloat( 0.0f, 1.0f );
	EXPECT_NE( flFirst, flHeld );

	RandomSeed( 1234 );
	EXPECT_EQ( flFirst, RandomGaussianFloat( 0.0f, 1.0f ) );
	RandomSeed( 1234 );
	EXPECT_EQ( flFirst, RandomGaussianFloat( 0.0f, 1.0f ) ) << "a value held at the seed is dropped";

	// Mean and standard deviation scale the held value too.
	RandomSeed( 1234 );
	EXPECT_FLOAT_EQ( 10.0f + 2.0f * flFirst, RandomGaussianFloat( 10.0f, 2.0f ) );
	EXPECT_FLOAT_EQ( 10.0f + 2.0f * flHeld, RandomGaussianFloat( 10.0f, 2.0f ) );
}
