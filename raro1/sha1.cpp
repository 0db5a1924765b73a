// SHA-1 per FIPS 180-1: the block transform, padding, and the wipe of the working state. Whole blocks
// go through the CPU's SHA-1 instructions when it has them (chosen once, at the first block); the
// portable transform is the fallback and the definition both are tested against.
#include "raro1/sha1.h"

#include <cstring>
#include <strings.h>
#include <utility>

#include "raro1/sha1_internal.h"
#include "zuza0/qprof.h"

#if defined( __x86_64__ )
#include <cpuid.h>
#include <immintrin.h>
#elif defined( __aarch64__ ) && ( !defined( __clang__ ) || defined( __ARM_FEATURE_SHA2 ) || defined( __ARM_FEATURE_CRYPTO ) )
// GCC declares the SHA-1 intrinsics for a function that targets them; clang only for a build that
// targets them throughout, so a clang build for another CPU keeps the portable transform.
#define KESTREL_SHA1_AARCH64 1
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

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

// The instruction forms below work in groups of four rounds: group g uses message words 4g..4g+3,
// and from group 4 on those come from the four groups before it.
#if defined( __x86_64__ )

// A, B, C, D sit in one vector with A in the top lane, E in the top lane of another; the rounds
// instruction takes E already added to the group's words, which the next-E instruction produces
// from the A of the group before.
// Every index is a constant so the four message vectors stay in registers.
template < int G >
__attribute__( ( target( "sha,sse4.1" ) ) ) inline void Group( __m128i &abcd, __m128i &abcdBefore, __m128i ( &w )[ 4 ] )
{
	__m128i &wg = w[ G & 3 ];
	if constexpr ( G >= 4 )
		wg = _mm_sha1msg2_epu32( _mm_xor_si128( _mm_sha1msg1_epu32( wg, w[ ( G - 3 ) & 3 ] ), w[ ( G - 2 ) & 3 ] ), w[ ( G - 1 ) & 3 ] );
	const __m128i e = _mm_sha1nexte_epu32( abcdBefore, wg );
	abcdBefore = abcd;
	abcd = _mm_sha1rnds4_epu32( abcd, e, G / 5 );
}

template < int... GS >
__attribute__( ( target( "sha,sse4.1" ) ) ) inline void Groups( __m128i &abcd, __m128i &abcdBefore, __m128i ( &w )[ 4 ], std::integer_sequence< int, GS... > )
{
	( Group< GS + 1 >( abcd, abcdBefore, w ), ... );
}

__attribute__( ( target( "sha,sse4.1,ssse3" ) ) ) void TransformBlocksInstructions( uint32_t *pState, const uint8_t *pBlocks, size_t cBlocks )
{
	// Reverses the bytes of the whole vector: each word becomes big-endian and word 0 moves to the top.
	const __m128i byteSwap = _mm_set_epi64x( 0x0001020304050607ll, 0x08090a0b0c0d0e0fll );
	__m128i abcd = _mm_shuffle_epi32( _mm_loadu_si128( reinterpret_cast< const __m128i * >( pState ) ), 0x1B );
	__m128i e = _mm_set_epi32( ( int )pState[ 4 ], 0, 0, 0 );
	for ( ; cBlocks; --cBlocks, pBlocks += 64 )
	{
		const __m128i *pWords = reinterpret_cast< const __m128i * >( pBlocks );
		__m128i w[ 4 ] = { _mm_shuffle_epi8( _mm_loadu_si128( pWords ), byteSwap ), _mm_shuffle_epi8( _mm_loadu_si128( pWords + 1 ), byteSwap ),
			_mm_shuffle_epi8( _mm_loadu_si128( pWords + 2 ), byteSwap ), _mm_shuffle_epi8( _mm_loadu_si128( pWords + 3 ), byteSwap ) };
		const __m128i abcdStart = abcd;
		const __m128i eStart = e;

		__m128i abcdBefore = abcd;
		abcd = _mm_sha1rnds4_epu32( abcd, _mm_add_epi32( e, w[ 0 ] ), 0 );
		Groups( abcd, abcdBefore, w, std::make_integer_sequence< int, 19 >() );

		e = _mm_sha1nexte_epu32( abcdBefore, eStart );
		abcd = _mm_add_epi32( abcd, abcdStart );
	}
	_mm_storeu_si128( reinterpret_cast< __m128i * >( pState ), _mm_shuffle_epi32( abcd, 0x1B ) );
	pState[ 4 ] = ( uint32_t )_mm_extract_epi32( e, 3 );
}

// Read from CPUID itself: not every compiler's feature test knows the SHA extensions.
bool BHaveSHA1Instructions()
{
	unsigned int a, b, c, d;
	if ( !__get_cpuid( 1, &a, &b, &c, &d ) || !( c & bit_SSSE3 ) || !( c & bit_SSE4_1 ) )
		return false;
	return __get_cpuid_count( 7, 0, &a, &b, &c, &d ) && ( b & bit_SHA );
}

#elif defined( KESTREL_SHA1_AARCH64 )

#if defined( __clang__ )
#define KESTREL_TARGET_SHA1
#else
#define KESTREL_TARGET_SHA1 __attribute__( ( target( "+crypto" ) ) )
#endif

// A in lane 0; the rounds instructions take the group's words with the stage constant added and the
// E of the group, the A of which the next E is derived from.
KESTREL_TARGET_SHA1 void TransformBlocksInstructions( uint32_t *pState, const uint8_t *pBlocks, size_t cBlocks )
{
	const uint32x4_t rgK[ 4 ] = { vdupq_n_u32( 0x5A827999 ), vdupq_n_u32( 0x6ED9EBA1 ), vdupq_n_u32( 0x8F1BBCDC ), vdupq_n_u32( 0xCA62C1D6 ) };
	uint32x4_t abcd = vld1q_u32( pState );
	uint32_t e = pState[ 4 ];
	for ( ; cBlocks; --cBlocks, pBlocks += 64 )
	{
		uint32x4_t w[ 4 ];
		for ( int i = 0; i < 4; ++i )
			w[ i ] = vreinterpretq_u32_u8( vrev32q_u8( vld1q_u8( pBlocks + 16 * i ) ) );
		const uint32x4_t abcdStart = abcd;
		const uint32_t eStart = e;
		for ( int g = 0; g < 20; ++g )
		{
			uint32x4_t &wg = w[ g & 3 ];
			if ( g >= 4 )
				wg = vsha1su1q_u32( vsha1su0q_u32( wg, w[ ( g - 3 ) & 3 ], w[ ( g - 2 ) & 3 ] ), w[ ( g - 1 ) & 3 ] );
			const uint32x4_t wk = vaddq_u32( wg, rgK[ g / 5 ] );
			const uint32_t eNext = vsha1h_u32( vgetq_lane_u32( abcd, 0 ) );
			if ( g < 5 )
				abcd = vsha1cq_u32( abcd, e, wk );
			else if ( g < 10 || g >= 15 )
				abcd = vsha1pq_u32( abcd, e, wk );
			else
				abcd = vsha1mq_u32( abcd, e, wk );
			e = eNext;
		}
		abcd = vaddq_u32( abcd, abcdStart );
		e += eStart;
	}
	vst1q_u32( pState, abcd );
	pState[ 4 ] = e;
}

bool BHaveSHA1Instructions()
{
	return ( getauxval( AT_HWCAP ) & HWCAP_SHA1 ) != 0;
}

#else

void TransformBlocksInstructions( uint32_t *, const uint8_t *, size_t )
{
}

bool BHaveSHA1Instructions()
{
	return false;
}

#endif

// Settled at the first block, which may come from a static initialiser.
bool BUseSHA1Instructions()
{
	static const bool s_bUse = BHaveSHA1Instructions();
	return s_bUse;
}
} // namespace

void SHA1TransformBlocksPortable( uint32_t *pState, const uint8_t *pBlocks, size_t cBlocks, uint8_t *pWorkspace )
{
	for ( ; cBlocks; --cBlocks, pBlocks += 64 )
	{
		memcpy( pWorkspace, pBlocks, 64 );

		uint32_t w[ 16 ];
		for ( int i = 0; i < 16; ++i )
			w[ i ] = LoadBigEndian32( pWorkspace + 4 * i );

		uint32_t a = pState[ 0 ], b = pState[ 1 ], c = pState[ 2 ], d = pState[ 3 ], e = pState[ 4 ];
		AllRounds( a, b, c, d, e, w, std::make_integer_sequence< int, 16 >() );

		pState[ 0 ] += a;
		pState[ 1 ] += b;
		pState[ 2 ] += c;
		pState[ 3 ] += d;
		pState[ 4 ] += e;
	}
}

bool SHA1TransformBlocksWithInstructions( uint32_t *pState, const uint8_t *pBlocks, size_t cBlocks )
{
	if ( !BHaveSHA1Instructions() )
		return false;
	TransformBlocksInstructions( pState, pBlocks, cBlocks );
	return true;
}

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
	TransformBlocks( pBlock, 1 );
}

// The portable transform works on each block through m_pBlock, a copy in m_workspace.
void CSHA1::TransformBlocks( const uint8_t *pBlocks, size_t cBlocks )
{
	if ( BUseSHA1Instructions() )
		TransformBlocksInstructions( m_state, pBlocks, cBlocks );
	else
		SHA1TransformBlocksPortable( m_state, pBlocks, cBlocks, m_pBlock );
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
		const uint32_t cBlocks = ( cubData - i ) / 64;
		TransformBlocks( pub + i, cBlocks );
		i += cBlocks * 64;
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
