// Table-driven CRC update shared by both polynomials: slicing by 4, two 32-bit words a round,
// after a byte prologue that aligns the data to 4.
#include "raro1/checksum_crc.h"

#include <array>
#include <bit>
#include <cstring>

#include "zuza0/qprof.h"

static_assert( std::endian::native == std::endian::little, "the slicing tables read little-endian words" );

namespace
{

// Both CRC-32 entry points share one profiler node: scopes match by the name's address.
constexpr char k_szCRC32Scope[] = "CRC32_ProcessBuffer";
constexpr int k_nQProfBudgetGroupServerMain = 16;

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

constexpr CRCTables_t s_CRC32Tables = BuildTables( 0xEDB88320u );
constexpr CRCTables_t s_CRC32CTables = BuildTables( 0x82F63B78u );

inline uint32_t ProcessByte( const CRCTables_t &t, uint32_t crc, uint8_t byte )
{
	return t[ 0 ][ ( crc ^ byte ) & 0xFF ] ^ ( crc >> 8 );
}

inline uint32_t ProcessWord( const CRCTables_t &t, uint32_t crc )
{
	return t[ 3 ][ crc & 0xFF ] ^ t[ 2 ][ ( crc >> 8 ) & 0xFF ] ^ t[ 1 ][ ( crc >> 16 ) & 0xFF ] ^ t[ 0 ][ crc >> 24 ];
}

uint32_t UpdateCRC( uint32_t crc, const void *pBuffer, int nBuffer, const CRCTables_t &t )
{
	if ( nBuffer <= 0 )
		return crc;

	const uint8_t *pb = static_cast< const uint8_t * >( pBuffer );
	size_t cub = ( size_t )nBuffer;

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

} // namespace

void CRC32_Init( CRC32_t *pulCRC )
{
	*pulCRC = 0xFFFFFFFFu;
}

void CRC32_ProcessBuffer( CRC32_t *pulCRC, const void *pBuffer, int nBuffer )
{
	CQProfScope scope( k_szCRC32Scope, k_nQProfBudgetGroupServerMain );
	*pulCRC = UpdateCRC( *pulCRC, pBuffer, nBuffer, s_CRC32Tables );
}

void CRC32_Final( CRC32_t *pulCRC )
{
	*pulCRC ^= 0xFFFFFFFFu;
}

CRC32_t CRC32_ProcessSingleBuffer( const void *pBuffer, int nBuffer )
{
	CQProfScope scope( k_szCRC32Scope, k_nQProfBudgetGroupServerMain );
	return UpdateCRC( 0xFFFFFFFFu, pBuffer, nBuffer, s_CRC32Tables ) ^ 0xFFFFFFFFu;
}

CRC32_t CRC32_GetTableEntry( unsigned int slot )
{
	return s_CRC32Tables[ 0 ][ slot & 0xFF ];
}

void CRC32C_ProcessBuffer( uint32_t *pulCRC, const void *pBuffer, int nBuffer )
{
	*pulCRC = UpdateCRC( *pulCRC, pBuffer, nBuffer, s_CRC32CTables );
}

uint32_t CRC32C_ProcessSingleBuffer( const void *pBuffer, int nBuffer )
{
	return UpdateCRC( 0xFFFFFFFFu, pBuffer, nBuffer, s_CRC32CTables ) ^ 0xFFFFFFFFu;
}
