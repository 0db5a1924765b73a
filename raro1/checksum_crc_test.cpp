/*
 * Holds the CRC-32 and CRC-32C functions to independent references: fixed known values, zlib's
 * crc32, and a bit-at-a-time loop for the Castagnoli polynomial. The running form seeds a
 * register, feeds it pieces in order and inverts it at the end; the tests check that this gives
 * the same result as the single-call form for varied splits and start addresses. The last test
 * goes below the public functions and compares the individual update routines with the
 * table-driven one. Random input comes from fixed seeds, so a failing case can be repeated.
 */
#include "raro1/checksum_crc.h"
#include "raro1/checksum_crc_internal.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "raro1/testsupport/qprofcapture.h"

namespace
{

// Bit-at-a-time reflected CRC: the definition the table-driven code must match.
uint32_t BitwiseCRC( uint32_t ulPolynomial, const uint8_t *pb, size_t cub )
{
	// The register starts at all ones and is inverted on return, so an empty input gives
	// ~0xFFFFFFFF, which is 0.
	uint32_t crc = 0xFFFFFFFFu;
	for ( size_t i = 0; i < cub; ++i )
	{
		// In the reflected form the low bit leaves first, so the byte enters at the low end. Each
		// of the eight steps then shifts right and applies the polynomial when the bit shifted out
		// was 1.
		crc ^= pb[ i ];
		for ( int bit = 0; bit < 8; ++bit )
			crc = ( crc & 1 ) ? ( crc >> 1 ) ^ ulPolynomial : crc >> 1;
	}
	return ~crc;
}

// Takes the generator by reference, so the caller's later draws continue the sequence after these
// cub values.
std::vector< uint8_t > RandomBytes( std::mt19937 &rng, size_t cub )
{
	std::vector< uint8_t > bytes( cub );
	for ( uint8_t &b : bytes )
		b = ( uint8_t )rng();
	return bytes;
}

} // namespace

TEST( ChecksumCRC, KnownValues )
{
	struct Case
	{
		const char *pchName;
		std::vector< uint8_t > data;
		uint32_t ulCRC32, ulCRC32C;
	};
	std::vector< uint8_t > ascending( 32 ), descending( 32 );
	for ( int i = 0; i < 32; ++i )
	{
		ascending[ i ] = ( uint8_t )i;
		descending[ i ] = ( uint8_t )( 31 - i );
	}
	// The array also holds the terminating zero; the range digits to digits + 9 in the first case
	// leaves it out.
	const uint8_t digits[] = "123456789";
	const Case cases[] = {
		{ "digits", std::vector< uint8_t >( digits, digits + 9 ), 0xCBF43926u, 0xE3069283u },
		{ "empty", {}, 0u, 0u },
		// The CRC-32C values are the examples of RFC 3720, B.4.
		{ "32 zeros", std::vector< uint8_t >( 32, 0x00 ), 0x190A55ADu, 0x8A9136AAu },
		{ "32 x 0xFF", std::vector< uint8_t >( 32, 0xFF ), 0xFF6CAB0Bu, 0x62A8AB43u },
		{ "ascending 0-31", ascending, 0x91267E8Au, 0x46DD794Eu },
		{ "descending 31-0", descending, 0x9AB0EF72u, 0x113FDB5Cu },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		EXPECT_EQ( c.ulCRC32, CRC32_ProcessSingleBuffer( c.data.data(), ( int )c.data.size() ) );
		EXPECT_EQ( c.ulCRC32C, CRC32C_ProcessSingleBuffer( c.data.data(), ( int )c.data.size() ) );
	}
}

TEST( ChecksumCRC, RunningFormAcrossPiecesAndAlignments )
{
	// Both pieces at every offset modulo 8, so the alignment prologue and the tail both run.
	alignas( 8 ) uint8_t buffer[ 64 ];
	// The first piece ends at byte 11 at the latest (7 + 4) and the second starts at 16 or later
	// and ends by 28, so the two never overlap.
	for ( int offset1 = 0; offset1 < 8; ++offset1 )
	{
		for ( int offset2 = 0; offset2 < 8; ++offset2 )
		{
			SCOPED_TRACE( testing::Message() << offset1 << "/" << offset2 );
			memcpy( buffer + offset1, "1234", 4 );
			memcpy( buffer + 16 + offset2, "56789", 5 );
			CRC32_t crc;
			CRC32_Init( &crc );
			CRC32_ProcessBuffer( &crc, buffer + offset1, 4 );
			CRC32_ProcessBuffer( &crc, buffer + 16 + offset2, 5 );
			CRC32_Final( &crc );
			EXPECT_EQ( 0xCBF43926u, crc );
		}
	}

	// A long text at every alignment takes the word loop.
	const char *pchText = "The quick brown fox jumps over the lazy dog, 0123456789";
	// The text is 55 bytes, so at offset 7 it ends at 62, inside the 64-byte buffer. A longer text
	// needs a larger buffer.
	const int cch = ( int )strlen( pchText );
	const uint32_t ulExpected = ( uint32_t )crc32( 0, reinterpret_cast< const Bytef * >( pchText ), cch );
	for ( int offset = 0; offset < 8; ++offset )
	{
		memcpy( buffer + offset, pchText, cch );
		EXPECT_EQ( ulExpected, CRC32_ProcessSingleBuffer( buffer + offset, cch ) ) << offset;
	}
}

TEST( ChecksumCRC, EmptyAndNegativeLengthsLeaveTheRegister )
{
	// An arbitrary register value, so that a call which reset or inverted the register instead of
	// leaving it would show.
	CRC32_t crc = 0x12345678u;
	CRC32_ProcessBuffer( &crc, "abc", 0 );
	CRC32_ProcessBuffer( &crc, "abc", -5 );
	EXPECT_EQ( 0x12345678u, crc );

	uint32_t crcC = 0x12345678u;
	CRC32C_ProcessBuffer( &crcC, "abc", -1 );
	EXPECT_EQ( 0x12345678u, crcC );

	// With no bytes to read, the starting value and the final inversion cancel to 0. The null
	// pointer must not be read, and a negative length counts as empty.
	EXPECT_EQ( 0u, CRC32_ProcessSingleBuffer( nullptr, 0 ) );
	EXPECT_EQ( 0u, CRC32C_ProcessSingleBuffer( nullptr, -3 ) );
}

TEST( ChecksumCRC, MatchesZlibOnRandomBuffers )
{
	std::mt19937 rng( 1047 );
	// The largest offset is 15 and the largest length 65536, so the furthest byte needed is below
	// 65551.
	const std::vector< uint8_t > bytes = RandomBytes( rng, 70000 );
	for ( int iCase = 0; iCase < 2000; ++iCase )
	{
		const size_t offset = rng() % 16;
		// The first 200 cases take the lengths 0 to 199 in turn, the next 1790 draw from 0 to 599,
		// and the last ten may reach 65536.
		const size_t cub = iCase < 200 ? ( size_t )iCase : rng() % ( iCase < 1990 ? 600 : 65537 );
		const uint8_t *pb = bytes.data() + offset;
		SCOPED_TRACE( testing::Message() << "offset " << offset << " length " << cub );

		const uint32_t ulZlib = ( uint32_t )crc32( 0, pb, ( uInt )cub );
		ASSERT_EQ( ulZlib, CRC32_ProcessSingleBuffer( pb, ( int )cub ) );

		// The same bytes fed in three random pieces.
		const size_t cut1 = cub ? rng() % ( cub + 1 ) : 0;
		// Keeps cut1 <= cut2 <= cub. With cub 10 and cut1 4, the draw is modulo 7 and cut2 falls
		// between 4 and 10, so the second or third piece may be empty.
		const size_t cut2 = cut1 + ( cub - cut1 ? rng() % ( cub - cut1 + 1 ) : 0 );
		CRC32_t crc;
		CRC32_Init( &crc );
		CRC32_ProcessBuffer( &crc, pb, ( int )cut1 );
		CRC32_ProcessBuffer( &crc, pb + cut1, ( int )( cut2 - cut1 ) );
		CRC32_ProcessBuffer( &crc, pb + cut2, ( int )( cub - cut2 ) );
		CRC32_Final( &crc );
		ASSERT_EQ( ulZlib, crc );
	}
}

TEST( ChecksumCRC, CastagnoliMatchesTheBitwiseDefinition )
{
	std::mt19937 rng( 3720 );
	// Offsets up to 15 and lengths up to 3999 stay within 4096 bytes.
	const std::vector< uint8_t > bytes = RandomBytes( rng, 4096 );
	for ( int iCase = 0; iCase < 500; ++iCase )
	{
		const size_t offset = rng() % 16;
		const size_t cub = iCase < 100 ? ( size_t )iCase : rng() % 4000;
		const uint8_t *pb = bytes.data() + offset;
		SCOPED_TRACE( testing::Message() << "offset " << offset << " length " << cub );
		// The constant is the Castagnoli polynomial in reflected bit order, as BitwiseCRC shifts
		// to the right.
		ASSERT_EQ( BitwiseCRC( 0x82F63B78u, pb, cub ), CRC32C_ProcessSingleBuffer( pb, ( int )cub ) );

		const size_t cut = cub ? rng() % ( cub + 1 ) : 0;
		// The CRC-32C running form is seeded and inverted by hand here, unlike CRC-32 with its
		// Init and Final calls.
		uint32_t crc = 0xFFFFFFFFu;
		CRC32C_ProcessBuffer( &crc, pb, ( int )cut );
		CRC32C_ProcessBuffer( &crc, pb + cut, ( int )( cub - cut ) );
		ASSERT_EQ( BitwiseCRC( 0x82F63B78u, pb, cub ), ~crc );
	}
}

TEST( ChecksumCRC, ByteTableMatchesZlib )
{
	const z_crc_t *pZlibTable = get_crc_table();
	for ( unsigned int i = 0; i < 256; ++i )
		ASSERT_EQ( ( uint32_t )pZlibTable[ i ], CRC32_GetTableEntry( i ) ) << i;
	EXPECT_EQ( CRC32_GetTableEntry( 1 ), CRC32_GetTableEntry( 0x101 ) ); // only the low byte counts
	EXPECT_EQ( 0x77073096u, CRC32_GetTableEntry( 1 ) );
}

TEST( ChecksumCRC, CRC32OpensOneProfilerScope )
{
	// Opened before the CRC calls, so that they are recorded in it.
	CQProfCapture capture;
	ASSERT_NE( capture.Profile(), nullptr );
	const char szData[] = "123456789";
	CRC32_t crc;
	CRC32_Init( &crc );
	CRC32_ProcessBuffer( &crc, szData, 9 );
	CRC32_Final( &crc );
	EXPECT_EQ( crc, CRC32_ProcessSingleBuffer( szData, 9 ) );
	EXPECT_EQ( CRC32C_ProcessSingleBuffer( szData, 9 ), 0xE3069283u );

	// Both entry points share the node; CRC-32C opens none.
	const CQProfNode *pNode = capture.Find( "CRC32_ProcessBuffer" );
	ASSERT_NE( pNode, nullptr );
	EXPECT_EQ( pNode->m_nBudgetGroup, 16 );
	// One call comes from the running form and one from CRC32_ProcessSingleBuffer.
	EXPECT_EQ( pNode->m_nCurFrameCalls, 2 );
	// No sibling here, and the root's first child being this node, together show that it is the
	// only scope under the root. A scope opened by the CRC-32C call would break one of the two.
	EXPECT_EQ( pNode->m_pSibling, nullptr );
	EXPECT_EQ( capture.Profile()->GetRoot()->m_pChild, pNode );
}

// Every routine this CPU can run (the carry-less multiply folds, the CRC instructions, zlib) against
// the table-driven one, on every length up to 4 KiB from every start alignment, from the usual register
// and a random one; and the public functions use the fastest of them.
TEST( ChecksumCRC, EveryRoutineMatchesTheTablesAtEveryLengthAndAlignment )
{
	std::mt19937 rng( 4096 );
	// The extra 16 bytes let a length of 4096 start at offset 15.
	const std::vector< uint8_t > bytes = RandomBytes( rng, 4096 + 16 );
	struct Family_t
	{
		const char *m_pchName;
		int ( *m_pfnPaths )( CRCUpdatePath_t ( & )[ k_cCRCUpdatePathsMax ] );
	};
	for ( const Family_t &family : { Family_t{ "CRC-32", &CRC32UpdatePaths }, Family_t{ "CRC-32C", &CRC32CUpdatePaths } } )
	{
		CRCUpdatePath_t rgPaths[ k_cCRCUpdatePathsMax ];
		const int cPaths = family.m_pfnPaths( rgPaths );
		ASSERT_GE( cPaths, 1 );
		ASSERT_STREQ( rgPaths[ 0 ].m_pchName, "table" );
		// Entry 0 is the reference itself, so the comparison starts at 1. Where only the table
		// routine is available, the loop body does not run.
		for ( int iPath = 1; iPath < cPaths; ++iPath )
		{
			SCOPED_TRACE( testing::Message() << family.m_pchName << " " << rgPaths[ iPath ].m_pchName );
			// The random register shows that a routine can carry on from any point in a stream,
			// not just from the start. Two registers, 16 offsets and 4097 lengths make 131104
			// comparisons per routine.
			const uint32_t rgulRegisters[] = { 0xFFFFFFFFu, ( uint32_t )rng() };
			for ( size_t cub = 0; cub <= 4096; ++cub )
			{
				for ( size_t offset = 0; offset < 16; ++offset )
				{
					for ( uint32_t ulRegister : rgulRegisters )
					{
						const uint32_t ulTable = rgPaths[ 0 ].m_pfnUpdate( ulRegister, bytes.data() + offset, cub );
						ASSERT_EQ( ulTable, rgPaths[ iPath ].m_pfnUpdate( ulRegister, bytes.data() + offset, cub ) )
							<< "length " << cub << " offset " << offset << " register " << ulRegister;
					}
				}
			}
		}
	}

	CRCUpdatePath_t rgPaths[ k_cCRCUpdatePathsMax ];
	// The array is filled again for CRC-32C below, so the CRC-32 expectation has to come before
	// that second call.
	const int cCRC32 = CRC32UpdatePaths( rgPaths );
	const uint8_t *pb = bytes.data() + 3;
	// The update routine returns the raw register, so it is inverted here to match the finished
	// value of the public function.
	EXPECT_EQ( ~rgPaths[ cCRC32 - 1 ].m_pfnUpdate( 0xFFFFFFFFu, pb, 4000 ), CRC32_ProcessSingleBuffer( pb, 4000 ) );
	const int cCRC32C = CRC32CUpdatePaths( rgPaths );
	EXPECT_EQ( ~rgPaths[ cCRC32C - 1 ].m_pfnUpdate( 0xFFFFFFFFu, pb, 4000 ), CRC32C_ProcessSingleBuffer( pb, 4000 ) );
}
