// CRC-32 and CRC-32C. The table-driven update (slicing by 4, two 32-bit words a round, after a byte
// prologue that aligns the data to 4) is the definition every faster routine is held to and the
// fallback on CPUs without the instructions those need. Which routine runs is settled once, at the
// first call, from what the CPU reports.
#include "raro1/checksum_crc.h"

#include <array>
#include <bit>
#include <cstring>

#include <zlib.h>

#include "raro1/checksum_crc_internal.h"
#include "zuza0/qprof.h"

#if defined( __x86_64__ )
#include <immintrin.h>
#elif defined( __aarch64__ ) && ( !defined( __clang__ ) || defined( __ARM_FEATURE_CRC32 ) )
// GCC declares the CRC intrinsics for a function that targets them; clang only for a build that
// targets them throughout, so a clang build for another CPU keeps the table and zlib.
#define KESTREL_CRC_AARCH64 1
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

static_assert( std::endian::native == std::endian::little, "the slicing tables read little-endian words" );

namespace
{

// Both CRC-32 entry points share one profiler node: scopes match by the name's address.
constexpr char k_szCRC32Scope[] = "CRC32_ProcessBuffer";
constexpr int k_nQProfBudgetGroupServerMain = 16;

constexpr uint32_t k_ulCRC32Reflected = 0xEDB88320u;
constexpr uint32_t k_ulCRC32CReflected = 0x82F63B78u;

typedef std::array< std::array< uint32_t, 256 >, 4 > CRCTables_t;

constexpr CRCTables_t BuildTables( uint32_t ulPolynomial )
{
	CRCTables_t tables{};
	for ( uint32_t n = 0; n < 256; ++n )
	{
		uint32_t crc = n;
		for ( int bit = 0; bit < 8; ++bit )
			crc = ( crc & 1 ) ? ( crc >> 1 ) ^ ulPolynomial : crc >> 1;
		tables[ 0 ][ n ] = crc;
	}
	for ( int k = 1; k < 4; ++k )
	{
		for ( uint32_t n = 0; n < 256; ++n )
			tables[ k ][ n ] = ( tables[ k - 1 ][ n ] >> 8 ) ^ tables[ 0 ][ tables[ k - 1 ][ n ] & 0xFF ];
	}
	return tables;
}

constexpr CRCTables_t s_CRC32Tables = BuildTables( k_ulCRC32Reflected );
constexpr CRCTables_t s_CRC32CTables = BuildTables( k_ulCRC32CReflected );

inline uint32_t ProcessByte( const CRCTables_t &t, uint32_t crc, uint8_t byte )
{
	return t[ 0 ][ ( crc ^ byte ) & 0xFF ] ^ ( crc >> 8 );
}

inline uint32_t ProcessWord( const CRCTables_t &t, uint32_t crc )
{
	return t[ 3 ][ crc & 0xFF ] ^ t[ 2 ][ ( crc >> 8 ) & 0xFF ] ^ t[ 1 ][ ( crc >> 16 ) & 0xFF ] ^ t[ 0 ][ crc >> 24 ];
}

uint32_t UpdateCRCTables( uint32_t crc, const uint8_t *pb, size_t cub, const CRCTables_t &t )
{
	if ( cub > 7 )
	{
		while ( reinterpret_cast< uintptr_t >( pb ) & 3 )
		{
			crc = ProcessByte( t, crc, *pb++ );
			--cub;
		}

		const uint8_t *pbBlocksEnd = pb + ( cub & ~( size_t )7 );
		while ( pb < pbBlocksEnd )
		{
			uint32_t w1, w2;
			memcpy( &w1, pb, 4 );
			memcpy( &w2, pb + 4, 4 );
			const uint32_t x = ProcessWord( t, crc ^ w1 ) ^ w2;
			crc = ProcessWord( t, x );
			pb += 8;
		}
		cub &= 7;
	}

	while ( cub-- )
		crc = ProcessByte( t, crc, *pb++ );
	return crc;
}

uint32_t UpdateCRC32Tables( uint32_t crc, const uint8_t *pb, size_t cub )
{
	return UpdateCRCTables( crc, pb, cub, s_CRC32Tables );
}

uint32_t UpdateCRC32CTables( uint32_t crc, const uint8_t *pb, size_t cub )
{
	return UpdateCRCTables( crc, pb, cub, s_CRC32CTables );
}

// zlib keeps the finished value between calls, the inverse of the register.
uint32_t UpdateCRC32Zlib( uint32_t crc, const uint8_t *pb, size_t cub )
{
	return ~( uint32_t )crc32_z( ~crc, pb, cub );
}

#if defined( __x86_64__ )

// x^n mod P for the polynomial P = x^32 + ulPolynomial (normal bit order), reflected into the bit
// order the register uses.
constexpr uint32_t XPowModReflected( int n, uint32_t ulPolynomial )
{
	uint64_t r = 1;
	for ( int i = 0; i < n; ++i )
	{
		r <<= 1;
		if ( r & ( 1ull << 32 ) )
			r ^= ( 1ull << 32 ) | ulPolynomial;
	}
	uint32_t ulReflected = 0;
	for ( int bit = 0; bit < 32; ++bit )
	{
		if ( r & ( 1ull << bit ) )
			ulReflected |= 1u << ( 31 - bit );
	}
	return ulReflected;
}

// Folding: sixteen bytes loaded little-endian hold, from bit 0 up, the coefficients of x^127 down to
// x^0 (the first byte's low bit is the highest power). Moving such a block D bits further along the
// message multiplies it by x^D; modulo P the high half H and the low half L become
// H * (x^(D+64) mod P) + L * (x^D mod P), a value of under 128 bits again. A carry-less product of two
// reflected 64-bit values comes out multiplied by one more x, so the constants are taken one power
// lower; each sits in the upper 32 bits of its lane, where a reflected 32-bit value of degree < 32 lies.
struct FoldConstants_t
{
	uint64_t m_ulHigh; // for H: x^(D+63) mod P
	uint64_t m_ulLow;  // for L: x^(D-1) mod P
};

constexpr FoldConstants_t FoldBy( int cBits, uint32_t ulPolynomial )
{
	return { ( uint64_t )XPowModReflected( cBits + 63, ulPolynomial ) << 32, ( uint64_t )XPowModReflected( cBits - 1, ulPolynomial ) << 32 };
}

constexpr uint32_t k_ulCRC32Normal = 0x04C11DB7u;
constexpr FoldConstants_t k_Fold512 = FoldBy( 512, k_ulCRC32Normal );
constexpr FoldConstants_t k_Fold128 = FoldBy( 128, k_ulCRC32Normal );

__attribute__( ( target( "pclmul,sse4.1" ) ) ) inline __m128i Fold( __m128i x, __m128i k, __m128i next )
{
	return _mm_xor_si128( _mm_xor_si128( _mm_clmulepi64_si128( x, k, 0x00 ), _mm_clmulepi64_si128( x, k, 0x11 ) ), next );
}

// Folds the remaining whole 16-byte blocks into the one block x, whose bytes the table then finishes
// (with a register of 0: the register is already folded in), followed by the tail.
__attribute__( ( target( "pclmul,sse4.1" ) ) ) uint32_t FinishFolded( __m128i x, const uint8_t *pb, size_t cub )
{
	const __m128i k128 = _mm_set_epi64x( ( long long )k_Fold128.m_ulLow, ( long long )k_Fold128.m_ulHigh );
	while ( cub >= 16 )
	{
		x = Fold( x, k128, _mm_loadu_si128( reinterpret_cast< const __m128i * >( pb ) ) );
		pb += 16;
		cub -= 16;
	}
	uint8_t rgubFolded[ 16 ];
	_mm_storeu_si128( reinterpret_cast< __m128i * >( rgubFolded ), x );
	return UpdateCRC32Tables( UpdateCRC32Tables( 0, rgubFolded, sizeof( rgubFolded ) ), pb, cub );
}

// Four independent 16-byte lanes, 64 bytes a round, then folded into one block.
__attribute__( ( target( "pclmul,sse4.1" ) ) ) uint32_t UpdateCRC32CarrylessMultiply( uint32_t crc, const uint8_t *pb, size_t cub )
{
	if ( cub < 64 )
		return UpdateCRC32Zlib( crc, pb, cub );

	const __m128i k512 = _mm_set_epi64x( ( long long )k_Fold512.m_ulLow, ( long long )k_Fold512.m_ulHigh );
	const __m128i k128 = _mm_set_epi64x( ( long long )k_Fold128.m_ulLow, ( long long )k_Fold128.m_ulHigh );

	// The register enters as the first four message bytes XORed with it.
	__m128i x0 = _mm_xor_si128( _mm_loadu_si128( reinterpret_cast< const __m128i * >( pb ) ), _mm_cvtsi32_si128( ( int )crc ) );
	__m128i x1 = _mm_loadu_si128( reinterpret_cast< const __m128i * >( pb + 16 ) );
	__m128i x2 = _mm_loadu_si128( reinterpret_cast< const __m128i * >( pb + 32 ) );
	__m128i x3 = _mm_loadu_si128( reinterpret_cast< const __m128i * >( pb + 48 ) );
	pb += 64;
	cub -= 64;
	while ( cub >= 64 )
	{
		x0 = Fold( x0, k512, _mm_loadu_si128( reinterpret_cast< const __m128i * >( pb ) ) );
		x1 = Fold( x1, k512, _mm_loadu_si128( reinterpret_cast< const __m128i * >( pb + 16 ) ) );
		x2 = Fold( x2, k512, _mm_loadu_si128( reinterpret_cast< const __m128i * >( pb + 32 ) ) );
		x3 = Fold( x3, k512, _mm_loadu_si128( reinterpret_cast< const __m128i * >( pb + 48 ) ) );
		pb += 64;
		cub -= 64;
	}
	__m128i x = Fold( Fold( Fold( x0, k128, x1 ), k128, x2 ), k128, x3 );
	return FinishFolded( x, pb, cub );
}

constexpr FoldConstants_t k_Fold2048 = FoldBy( 2048, k_ulCRC32Normal );

__attribute__( ( target( "avx512f,vpclmulqdq" ) ) ) inline __m512i Fold512( __m512i x, __m512i k, __m512i next )
{
	// XOR of the two products and the next block in one instruction (truth table 0x96: a ^ b ^ c).
	return _mm512_ternarylogic_epi64( _mm512_clmulepi64_epi128( x, k, 0x00 ), _mm512_clmulepi64_epi128( x, k, 0x11 ), next, 0x96 );
}

// The same folding four 16-byte lanes to a register: four registers take 256 bytes a round, are folded
// into one, whose four lanes are folded into one block for the 16-byte path to finish.
__attribute__( ( target( "avx512f,vpclmulqdq,pclmul,sse4.1" ) ) ) uint32_t UpdateCRC32WideCarrylessMultiply( uint32_t crc, const uint8_t *pb, size_t cub )
{
	if ( cub < 256 )
		return UpdateCRC32CarrylessMultiply( crc, pb, cub );

	const long long lHigh2048 = ( long long )k_Fold2048.m_ulHigh, lLow2048 = ( long long )k_Fold2048.m_ulLow;
	const long long lHigh512 = ( long long )k_Fold512.m_ulHigh, lLow512 = ( long long )k_Fold512.m_ulLow;
	const __m512i k2048 = _mm512_set_epi64( lLow2048, lHigh2048, lLow2048, lHigh2048, lLow2048, lHigh2048, lLow2048, lHigh2048 );
	const __m512i k512 = _mm512_set_epi64( lLow512, lHigh512, lLow512, lHigh512, lLow512, lHigh512, lLow512, lHigh512 );
	const __m128i k128 = _mm_set_epi64x( ( long long )k_Fold128.m_ulLow, ( long long )k_Fold128.m_ulHigh );

	__m512i z0 = _mm512_xor_si512( _mm512_loadu_si512( pb ), _mm512_set_epi64( 0, 0, 0, 0, 0, 0, 0, ( long long )crc ) );
	__m512i z1 = _mm512_loadu_si512( pb + 64 );
	__m512i z2 = _mm512_loadu_si512( pb + 128 );
	__m512i z3 = _mm512_loadu_si512( pb + 192 );
	pb += 256;
	cub -= 256;
	while ( cub >= 256 )
	{
		z0 = Fold512( z0, k2048, _mm512_loadu_si512( pb ) );
		z1 = Fold512( z1, k2048, _mm512_loadu_si512( pb + 64 ) );
		z2 = Fold512( z2, k2048, _mm512_loadu_si512( pb + 128 ) );
		z3 = Fold512( z3, k2048, _mm512_loadu_si512( pb + 192 ) );
		pb += 256;
		cub -= 256;
	}
	__m512i z = Fold512( Fold512( Fold512( z0, k512, z1 ), k512, z2 ), k512, z3 );
	while ( cub >= 64 )
	{
		z = Fold512( z, k512, _mm512_loadu_si512( pb ) );
		pb += 64;
		cub -= 64;
	}
	__m128i rgLanes[ 4 ];
	_mm512_storeu_si512( rgLanes, z );
	__m128i x = Fold( Fold( Fold( rgLanes[ 0 ], k128, rgLanes[ 1 ] ), k128, rgLanes[ 2 ] ), k128, rgLanes[ 3 ] );
	return FinishFolded( x, pb, cub );
}

__attribute__( ( target( "sse4.2" ) ) ) uint32_t UpdateCRC32CInstructions( uint32_t crc, const uint8_t *pb, size_t cub )
{
	uint64_t crc64 = crc;
	for ( ; cub >= 8; pb += 8, cub -= 8 )
	{
		uint64_t w;
		memcpy( &w, pb, 8 );
		crc64 = _mm_crc32_u64( crc64, w );
	}
	uint32_t crc32 = ( uint32_t )crc64;
	for ( ; cub; ++pb, --cub )
		crc32 = _mm_crc32_u8( crc32, *pb );
	return crc32;
}

bool BHaveCarrylessMultiply()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports( "pclmul" ) && __builtin_cpu_supports( "sse4.1" );
}

bool BHaveWideCarrylessMultiply()
{
	__builtin_cpu_init();
	return BHaveCarrylessMultiply() && __builtin_cpu_supports( "avx512f" ) && __builtin_cpu_supports( "vpclmulqdq" );
}

bool BHaveCRC32CInstructions()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports( "sse4.2" );
}

#elif defined( KESTREL_CRC_AARCH64 )

#if defined( __clang__ )
#define KESTREL_TARGET_CRC
#else
#define KESTREL_TARGET_CRC __attribute__( ( target( "+crc" ) ) )
#endif

// The ARMv8 CRC instructions exist for both polynomials and work on the register as it is.
template < bool CASTAGNOLI >
KESTREL_TARGET_CRC uint32_t UpdateCRCInstructions( uint32_t crc, const uint8_t *pb, size_t cub )
{
	for ( ; cub >= 8; pb += 8, cub -= 8 )
	{
		uint64_t w;
		memcpy( &w, pb, 8 );
		crc = CASTAGNOLI ? __crc32cd( crc, w ) : __crc32d( crc, w );
	}
	for ( ; cub; ++pb, --cub )
		crc = CASTAGNOLI ? __crc32cb( crc, *pb ) : __crc32b( crc, *pb );
	return crc;
}

bool BHaveCRCInstructions()
{
	return ( getauxval( AT_HWCAP ) & HWCAP_CRC32 ) != 0;
}

#endif

int CollectCRC32Paths( CRCUpdatePath_t *pPaths )
{
	int c = 0;
	pPaths[ c++ ] = { "table", &UpdateCRC32Tables };
	pPaths[ c++ ] = { "zlib", &UpdateCRC32Zlib };
#if defined( __x86_64__ )
	if ( BHaveCarrylessMultiply() )
		pPaths[ c++ ] = { "carry-less multiply", &UpdateCRC32CarrylessMultiply };
	if ( BHaveWideCarrylessMultiply() )
		pPaths[ c++ ] = { "wide carry-less multiply", &UpdateCRC32WideCarrylessMultiply };
#elif defined( KESTREL_CRC_AARCH64 )
	if ( BHaveCRCInstructions() )
		pPaths[ c++ ] = { "crc instructions", &UpdateCRCInstructions< false > };
#endif
	return c;
}

int CollectCRC32CPaths( CRCUpdatePath_t *pPaths )
{
	int c = 0;
	pPaths[ c++ ] = { "table", &UpdateCRC32CTables };
#if defined( __x86_64__ )
	if ( BHaveCRC32CInstructions() )
		pPaths[ c++ ] = { "crc instructions", &UpdateCRC32CInstructions };
#elif defined( KESTREL_CRC_AARCH64 )
	if ( BHaveCRCInstructions() )
		pPaths[ c++ ] = { "crc instructions", &UpdateCRCInstructions< true > };
#endif
	return c;
}

CRCUpdateFn_t BestPath( int ( *pfnCollect )( CRCUpdatePath_t * ) )
{
	CRCUpdatePath_t rgPaths[ k_cCRCUpdatePathsMax ];
	return rgPaths[ pfnCollect( rgPaths ) - 1 ].m_pfnUpdate;
}

// Settled at the first call, which may come from a static initialiser.
uint32_t UpdateCRC32( uint32_t crc, const void *pBuffer, int nBuffer )
{
	static const CRCUpdateFn_t s_pfnUpdate = BestPath( &CollectCRC32Paths );
	return nBuffer > 0 ? s_pfnUpdate( crc, static_cast< const uint8_t * >( pBuffer ), ( size_t )nBuffer ) : crc;
}

uint32_t UpdateCRC32C( uint32_t crc, const void *pBuffer, int nBuffer )
{
	static const CRCUpdateFn_t s_pfnUpdate = BestPath( &CollectCRC32CPaths );
	return nBuffer > 0 ? s_pfnUpdate( crc, static_cast< const uint8_t * >( pBuffer ), ( size_t )nBuffer ) : crc;
}

} // namespace

int CRC32UpdatePaths( CRCUpdatePath_t ( &rgPaths )[ k_cCRCUpdatePathsMax ] )
{
	return CollectCRC32Paths( rgPaths );
}

int CRC32CUpdatePaths( CRCUpdatePath_t ( &rgPaths )[ k_cCRCUpdatePathsMax ] )
{
	return CollectCRC32CPaths( rgPaths );
}

void CRC32_Init( CRC32_t *pulCRC )
{
	*pulCRC = 0xFFFFFFFFu;
}

void CRC32_ProcessBuffer( CRC32_t *pulCRC, const void *pBuffer, int nBuffer )
{
	CQProfScope scope( k_szCRC32Scope, k_nQProfBudgetGroupServerMain );
	*pulCRC = UpdateCRC32( *pulCRC, pBuffer, nBuffer );
}

void CRC32_Final( CRC32_t *pulCRC )
{
	*pulCRC ^= 0xFFFFFFFFu;
}

CRC32_t CRC32_ProcessSingleBuffer( const void *pBuffer, int nBuffer )
{
	CQProfScope scope( k_szCRC32Scope, k_nQProfBudgetGroupServerMain );
	return UpdateCRC32( 0xFFFFFFFFu, pBuffer, nBuffer ) ^ 0xFFFFFFFFu;
}

CRC32_t CRC32_GetTableEntry( unsigned int slot )
{
	return s_CRC32Tables[ 0 ][ slot & 0xFF ];
}

void CRC32C_ProcessBuffer( uint32_t *pulCRC, const void *pBuffer, int nBuffer )
{
	*pulCRC = UpdateCRC32C( *pulCRC, pBuffer, nBuffer );
}

uint32_t CRC32C_ProcessSingleBuffer( const void *pBuffer, int nBuffer )
{
	return UpdateCRC32C( 0xFFFFFFFFu, pBuffer, nBuffer ) ^ 0xFFFFFFFFu;
}
