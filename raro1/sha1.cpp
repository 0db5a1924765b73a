// SHA-1 per FIPS 180-1: the block transform, padding, and the wipe of the working state.
#include "raro1/sha1.h"

#include <cstring>
#include <strings.h>
#include <utility>

#include "zuza0/qprof.h"

namespace
{
constexpr int k_nBudgetGroupSHA1 = 16;

inline uint32_t Rol( uint32_t v, int n )
{
	return ( v << n ) | ( v >> ( 32 - n ) );
}

inline uint32_t LoadBigEndian32( const uint8_t *p )
{
	return ( ( uint32_t )p[ 0 ] << 24 ) | ( ( uint32_t )p[ 1 ] << 16 ) | ( ( uint32_t )p[ 2 ] << 8 ) | p[ 3 ];
}

// The four round functions and constants of FIPS 180-1, by stage (0-19, 20-39, 40-59, 60-79).
template < int STAGE >
inline uint32_t RoundFunction( uint32_t b, uint32_t c, uint32_t d )
{
	if constexpr ( STAGE == 0 )
		return ( b & ( c ^ d ) ) ^ d;
	else if constexpr ( STAGE == 2 )
		return ( ( b | c ) & d ) | ( b & c );
	else
		return b ^ c ^ d;
}

template < int STAGE >
constexpr uint32_t k_unRoundConstant = STAGE == 0 ? 0x5A827999 : STAGE == 1 ? 0x6ED9EBA1 : STAGE == 2 ? 0x8F1BBCDC : 0xCA62C1D6;

// The word of round I: the message word for the first 16 rounds, then the expanded schedule kept in
// a 16-word ring.
template < int I >
inline uint32_t ScheduleWord( uint32_t *w )
{
	if constexpr ( I < 16 )
		return w[ I ];
	else
		return w[ I & 15 ] = Rol( w[ ( I + 13 ) & 15 ] ^ w[ ( I + 8 ) & 15 ] ^ w[ ( I + 2 ) & 15 ] ^ w[ I & 15 ], 1 );
}

template < int I >
inline void Round( uint32_t a, uint32_t &b, uint32_t c, uint32_t d, uint32_t &e, uint32_t *w )
{
	constexpr int STAGE = I / 20;
	e += RoundFunction< STAGE >( b, c, d ) + ScheduleWord< I >( w ) + k_unRoundConstant< STAGE > + Rol( a, 5 );
	b = Rol( b, 30 );
}

// Five rounds with the variables renamed each round instead of shifted; all 80 are unrolled at
// compile time, so every schedule index is a constant.
template < int I >
inline void FiveRounds( uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e, uint32_t *w )
{
	Round< I >( a, b, c, d, e, w );
	Round< I + 1 >( e, a, b, c, d, w );
	Round< I + 2 >( d, e, a, b, c, w );
	Round< I + 3 >( c, d, e, a, b, w );
	Round< I + 4 >( b, c, d, e, a, w );
}

template < int... GROUPS >
inline void AllRounds( uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e, uint32_t *w, std::integer_sequence< int, GROUPS... > )
{
	( FiveRounds< GROUPS * 5 >( a, b, c, d, e, w ), ... );
}
} // namespace

CSHA1::CSHA1()
{
	memset( m_digest, 0, sizeof( m_digest ) );
	memset( m_buffer, 0, sizeof( m_buffer ) );
	memset( m_workspace, 0, sizeof( m_workspace ) );
	m_pBlock = m_workspace;
	Reset();
}

void CSHA1::Reset()
{
	m_state[ 0 ] = 0x67452301;
	m_state[ 1 ] = 0xEFCDAB89;
	m_state[ 2 ] = 0x98BADCFE;
	m_state[ 3 ] = 0x10325476;
	m_state[ 4 ] = 0xC3D2E1F0;
	m_count[ 0 ] = 0;
	m_count[ 1 ] = 0;
}

void CSHA1::Transform( const uint8_t *pBlock )
{
	memcpy( m_pBlock, pBlock, 64 );

	uint32_t w[ 16 ];
	for ( int i = 0; i < 16; ++i )
		w[ i ] = LoadBigEndian32( m_pBlock + 4 * i );

	uint32_t a = m_state[ 0 ], b = m_state[ 1 ], c = m_state[ 2 ], d = m_state[ 3 ], e = m_state[ 4 ];
	AllRounds( a, b, c, d, e, w, std::make_integer_sequence< int, 16 >() );

	m_state[ 0 ] += a;
	m_state[ 1 ] += b;
	m_state[ 2 ] += c;
	m_state[ 3 ] += d;
	m_state[ 4 ] += e;
}

void CSHA1::Update( const void *pData, uint32_t cubData )
{
	CQProfScope scope( "CSHA1::Update", k_nBudgetGroupSHA1 );
	// Nothing to add; an empty buffer may come with a null pointer.
	if ( cubData == 0 )
		return;

	const uint8_t *pub = static_cast< const uint8_t * >( pData );
	const uint32_t iBuffered = ( m_count[ 0 ] >> 3 ) & 63;

	const uint32_t unBitsLow = cubData << 3;
	m_count[ 0 ] += unBitsLow;
	if ( m_count[ 0 ] < unBitsLow )
		++m_count[ 1 ];
	m_count[ 1 ] += cubData >> 29;

	uint32_t i = 0;
	if ( iBuffered + cubData >= 64 )
	{
		i = 64 - iBuffered;
		memcpy( m_buffer + iBuffered, pub, i );
		Transform( m_buffer );
		for ( ; i + 63 < cubData; i += 64 )
			Transform( pub + i );
		memcpy( m_buffer, pub + i, cubData - i );
	}
	else
	{
		memcpy( m_buffer + iBuffered, pub, cubData );
	}
}

void CSHA1::Final()
{
	uint8_t finalcount[ 8 ];
	for ( int i = 0; i < 8; ++i )
		finalcount[ i ] = ( uint8_t )( m_count[ i < 4 ? 1 : 0 ] >> ( ( 3 - ( i & 3 ) ) * 8 ) );

	const uint8_t ubPad = 0x80;
	Update( &ubPad, 1 );
	const uint8_t ubZero = 0;
	while ( ( m_count[ 0 ] & 504 ) != 448 )
		Update( &ubZero, 1 );
	Update( finalcount, 8 );

	for ( int k = 0; k < k_cubSHA1Hash; ++k )
		m_digest[ k ] = ( uint8_t )( m_state[ k / 4 ] >> ( 8 * ( 3 - k % 4 ) ) );

	// One more transform over the zeroed state overwrites the transform's own temporaries too.
	explicit_bzero( m_buffer, sizeof( m_buffer ) );
	explicit_bzero( m_state, sizeof( m_state ) );
	explicit_bzero( m_count, sizeof( m_count ) );
	explicit_bzero( finalcount, sizeof( finalcount ) );
	Transform( m_buffer );
}

void CSHA1::GetHash( uint8_t *pDigest ) const
{
	memcpy( pDigest, m_digest, k_cubSHA1Hash );
}
