// Random numbers: the bounded draw's rejection rule through a scripted source, and the printable
// strings.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>

#include "common/crypto/crypto.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Hands out queued 64-bit words (then a fixed word), counting the draws.
std::deque< uint64_t > s_queueScripted;
uint64_t s_ulScriptedAfter = 0;
int s_cScriptedDraws = 0;

void ScriptedSource( void *pubDest, size_t cubDest )
{
	++s_cScriptedDraws;
	uint8_t *pub = static_cast< uint8_t * >( pubDest );
	for ( size_t off = 0; off < cubDest; off += 8 )
	{
		uint64_t ul = s_ulScriptedAfter;
		if ( !s_queueScripted.empty() )
		{
			ul = s_queueScripted.front();
			s_queueScripted.pop_front();
		}
		memcpy( pub + off, &ul, cubDest - off < 8 ? cubDest - off : 8 );
	}
}

class CScriptedRandom
{
public:
	explicit CScriptedRandom( std::deque< uint64_t > queue, uint64_t ulAfter = 0 )
	{
		s_queueScripted = std::move( queue );
		s_ulScriptedAfter = ulAfter;
		s_cScriptedDraws = 0;
		CCrypto::SetRandomSourceForTesting( ScriptedSource );
	}
	~CScriptedRandom() { CCrypto::SetRandomSourceForTesting( nullptr ); }
	CScriptedRandom( const CScriptedRandom & ) = delete;
	CScriptedRandom &operator=( const CScriptedRandom & ) = delete;
	int Draws() const { return s_cScriptedDraws; }
};

constexpr uint64_t k_ulHalf = uint64_t( 1 ) << 63;

[[noreturn]] void DrawWithEndlessOverflow()
{
	CScriptedRandom scripted( {}, UINT64_MAX );
	CCrypto::GenerateRandomNumber( k_ulHalf );
	_exit( 0 );
}
} // namespace

TEST( CryptoRandom, BoundedNumberEdges )
{
	{
		CScriptedRandom scripted( { 12345 } );
		EXPECT_EQ( 0u, CCrypto::GenerateRandomNumber( 0 ) );
		EXPECT_EQ( 0, scripted.Draws() );
		// All 64 bits: one raw draw, whatever it is.
		EXPECT_EQ( 12345u, CCrypto::GenerateRandomNumber( UINT64_MAX ) );
		EXPECT_EQ( 1, scripted.Draws() );
	}
	std::set< uint64_t > setSeen;
	for ( int i = 0; i < 200; ++i )
		setSeen.insert( CCrypto::GenerateRandomNumber( 1 ) );
	EXPECT_EQ( ( std::set< uint64_t >{ 0, 1 } ), setSeen );
}

// With max = 2^63, the draw 2^64 - 1 lies in the incomplete last run of max + 1 values: (r - m) + max
// overflows, so it is drawn again.
TEST( CryptoRandom, DrawsAgainWhenTheRunIsIncomplete )
{
	struct Case
	{
		uint64_t ulMax;
		std::deque< uint64_t > queue;
		uint64_t ulExpected;
		int cDraws;
	};
	const Case cases[] = {
		{ k_ulHalf, { 5 }, 5, 1 },
		{ k_ulHalf, { UINT64_MAX, k_ulHalf + 1, k_ulHalf - 3 }, k_ulHalf - 3, 3 },
		{ k_ulHalf, { k_ulHalf, UINT64_MAX - 1 }, k_ulHalf, 1 },
		{ 9, { 1234 }, 4, 1 },
		// 2^64 mod 10 = 6: the last 6 values of the range are refused.
		{ 9, { UINT64_MAX - 5, UINT64_MAX - 6 }, ( UINT64_MAX - 6 ) % 10, 2 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.ulExpected );
		CScriptedRandom scripted( c.queue );
		EXPECT_EQ( c.ulExpected, CCrypto::GenerateRandomNumber( c.ulMax ) );
		EXPECT_EQ( c.cDraws, scripted.Draws() );
	}
}

TEST( CryptoRandom, ThreeHundredRetriesAreTolerated )
{
	CAssertCapture asserts;
	CScriptedRandom scripted( std::deque< uint64_t >( 300, UINT64_MAX ), 3 );
	EXPECT_EQ( 3u, CCrypto::GenerateRandomNumber( k_ulHalf ) );
	EXPECT_EQ( 301, scripted.Draws() );
	EXPECT_EQ( 0, asserts.Count() );
}

TEST( CryptoRandomDeathTest, EndlessRetriesAreFatal )
{
	EXPECT_EXIT( DrawWithEndlessOverflow(), testing::ExitedWithCode( 1 ), "iGenerateRandomNumberRetry < 300" );
}

TEST( CryptoRandom, PrintableStrings )
{
	char rgch[ 16 ];
	memset( rgch, 'x', sizeof( rgch ) );
	CCrypto::GenerateRandomPrintableString( rgch, 0 );
	EXPECT_EQ( 'x', rgch[ 0 ] );
	CCrypto::GenerateRandomPrintableString( rgch, 1 );
	EXPECT_STREQ( "", rgch );

	// Each byte picks the alphabet character at its low six bits.
	{
		CScriptedRandom scripted( { 0x3f3e3d1a19000140ULL, 0x7f } );
		CCrypto::GenerateRandomPrintableString( rgch, 10 );
		EXPECT_STREQ( "ABAZa9+/", std::string( rgch, 8 ).c_str() );
		EXPECT_EQ( '/', rgch[ 8 ] );
		EXPECT_EQ( '\0', rgch[ 9 ] );
	}
	CCrypto::GenerateRandomPrintableString( rgch, 10 );
	EXPECT_EQ( 9u, strlen( rgch ) );
	EXPECT_EQ( 9u, strspn( rgch, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/" ) );
}
