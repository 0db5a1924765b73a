// The TLS connection's reused memory: the blocks that hold its copies of lent ciphertext, and the
// holder where wiped plaintext blocks wait for a later run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tls/opensslciphertextcopies_internal.h"
#include "common/tls/opensslrecvblock_internal.h"

namespace
{
std::string Bytes( char ch, uint32_t cub )
{
	return std::string( cub, ch );
}

std::string View( const uint8_t *pub, uint32_t cub )
{
	return std::string( reinterpret_cast< const char * >( pub ), cub );
}
} // namespace

TEST( CiphertextCopies, LiveCopiesAreNeverOverwrittenAndFreedSpaceIsReused )
{
	CCiphertextCopies copies;
	const std::string strA = Bytes( 'a', 1000 );
	const std::string strB = Bytes( 'b', 2000 );
	const std::string strC = Bytes( 'c', 3000 );
	const uint8_t *pubA = nullptr;
	const uint8_t *pubB = nullptr;
	const uint8_t *pubC = nullptr;
	CCiphertextCopies::CBlock *pBlockA = copies.Copy( reinterpret_cast< const uint8_t * >( strA.data() ), 1000, &pubA );
	CCiphertextCopies::CBlock *pBlockB = copies.Copy( reinterpret_cast< const uint8_t * >( strB.data() ), 2000, &pubB );
	ASSERT_TRUE( pBlockA && pBlockB );
	EXPECT_EQ( pBlockA, pBlockB ) << "small copies share a block";
	EXPECT_EQ( pubB, pubA + 1000 );

	// One copy released while the other is still read: the next copy goes after both.
	copies.Release( pBlockA );
	CCiphertextCopies::CBlock *pBlockC = copies.Copy( reinterpret_cast< const uint8_t * >( strC.data() ), 3000, &pubC );
	EXPECT_EQ( pBlockC, pBlockA );
	EXPECT_EQ( pubC, pubB + 2000 );
	EXPECT_EQ( View( pubB, 2000 ), strB );
	EXPECT_EQ( View( pubC, 3000 ), strC );

	// Once nothing in the open block is read any more, it starts over.
	copies.Release( pBlockB );
	copies.Release( pBlockC );
	const uint8_t *pubD = nullptr;
	EXPECT_EQ( copies.Copy( reinterpret_cast< const uint8_t * >( strA.data() ), 1000, &pubD ), pBlockA );
	EXPECT_EQ( pubD, pubA );
	copies.Release( pBlockA );
}

TEST( CiphertextCopies, FullBlocksComeBackAsSparesAndOversizedBytesAreNotCopied )
{
	CCiphertextCopies copies;
	const uint32_t cubQuarter = CCiphertextCopies::k_cubBlock / 4;
	const std::string str = Bytes( 'x', cubQuarter );
	std::vector< CCiphertextCopies::CBlock * > vecFirst;
	std::vector< const uint8_t * > vecPub;
	for ( int i = 0; i < 5; ++i )
	{
		const uint8_t *pub = nullptr;
		vecFirst.push_back( copies.Copy( reinterpret_cast< const uint8_t * >( str.data() ), cubQuarter, &pub ) );
		vecPub.push_back( pub );
	}
	ASSERT_NE( vecFirst[ 0 ], vecFirst[ 4 ] ) << "the fifth quarter opens a second block";
	EXPECT_EQ( View( vecPub[ 0 ], cubQuarter ), str ) << "filling another block leaves the first alone";
	for ( int i = 0; i < 4; ++i )
		copies.Release( vecFirst[ i ] );
	// The released full block is the spare the next block comes from; the open one is still read.
	std::vector< CCiphertextCopies::CBlock * > vecNext;
	for ( int i = 0; i < 4; ++i )
	{
		const uint8_t *pub = nullptr;
		vecNext.push_back( copies.Copy( reinterpret_cast< const uint8_t * >( str.data() ), cubQuarter, &pub ) );
	}
	EXPECT_EQ( vecNext[ 0 ], vecFirst[ 4 ] );
	EXPECT_EQ( vecNext[ 3 ], vecFirst[ 0 ] );
	EXPECT_EQ( View( vecPub[ 4 ], cubQuarter ), str );

	const std::string strBig = Bytes( 'y', CCiphertextCopies::k_cubBlock + 1 );
	const uint8_t *pubBig = nullptr;
	EXPECT_EQ( copies.Copy( reinterpret_cast< const uint8_t * >( strBig.data() ), ( uint32_t )strBig.size(), &pubBig ), nullptr );

	// Trimming leaves blocks that are still read alone.
	copies.Trim();
	EXPECT_EQ( View( vecPub[ 4 ], cubQuarter ), str );
	copies.Release( vecFirst[ 4 ] );
	for ( CCiphertextCopies::CBlock *pBlock : vecNext )
		copies.Release( pBlock );
}

TEST( ParkedRecvBlock, HoldsTwoBlocksUntilClosed )
{
	CParkedRecvBlock *pHolder = new CParkedRecvBlock;
	EXPECT_EQ( pHolder->Take(), nullptr );

	CUtlBuffer *pFirst = new CUtlBuffer( 0, 4096 );
	pFirst->Put( "wiped", 5 );
	CUtlBuffer *pSecond = new CUtlBuffer( 0, 8192 );
	CUtlBuffer *pThird = new CUtlBuffer( 0, 16384 );
	pHolder->Park( pFirst );
	pHolder->Park( pSecond );
	pHolder->Park( pThird ); // in place of the first, which is freed
	CUtlBuffer *pTaken = pHolder->Take();
	CUtlBuffer *pTakenToo = pHolder->Take();
	EXPECT_EQ( pTaken, pThird );
	EXPECT_EQ( pTakenToo, pSecond );
	EXPECT_EQ( pHolder->Take(), nullptr );
	EXPECT_EQ( pTaken->TellPut(), 0 ) << "a parked block is empty";
	EXPECT_GE( pTaken->Size(), 16384 );

	// Closed: what is parked is freed and later blocks are not kept.
	pHolder->Park( pTaken );
	pHolder->Close();
	EXPECT_EQ( pHolder->Take(), nullptr );
	pHolder->Park( pTakenToo );
	EXPECT_EQ( pHolder->Take(), nullptr );
	pHolder->Release();

	// The holder frees what it still holds when the last reference goes.
	CParkedRecvBlock *pOther = new CParkedRecvBlock;
	pOther->Park( new CUtlBuffer( 0, 1024 ) );
	pOther->Park( new CUtlBuffer( 0, 1024 ) );
	pOther->Release();
}
