/*
 * Checks the symbol tables through their public calls: strings go in with AddString, come back
 * through Find and String, and the pool counters show how many bytes were stored. A 16-bit and an
 * int-indexed table are covered, then the process-wide table behind CUtlSymbol and the file-name
 * table, which packs two symbols into one handle. The expected byte counts include the terminators
 * and depend on the order of the adds, so adding or moving a call shifts the later numbers.
 */
#include "raro1/utlsymbol.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// Counts what a validation walk reports.
struct CCountingValidator
{
	// Member names in the order Validate pushes them, so the test can compare the whole walk.
	std::vector< std::string > m_vecPushed;
	std::vector< const void * > m_vecClaimed;
	// Back at zero only when the pushes and pops balance.
	int m_nDepth = 0;
	void Push( const char *, const void *, const char *pchMember )
	{
		m_vecPushed.push_back( pchMember );
		++m_nDepth;
	}
	void ClaimMemory( const void *p ) { m_vecClaimed.push_back( p ); }
	void Pop() { --m_nDepth; }
};

} // namespace

TEST( UtlSymbolTable, AddingTwiceStoresOnce )
{
	CUtlSymbolTable table( 0, 32, false, 256 );
	const CUtlSymbolTable::Symbol_t hello = table.AddString( "hello" );
	ASSERT_TRUE( hello.IsValid() );
	// Five characters and the terminator.
	EXPECT_EQ( 6, table.PoolSpaceUsedForTesting( 0 ) );

	EXPECT_EQ( hello, table.AddString( "hello" ) );
	EXPECT_EQ( hello, table.Find( "hello" ) );
	EXPECT_EQ( 6, table.PoolSpaceUsedForTesting( 0 ) );

	// Case-sensitive: another spelling is another string.
	const CUtlSymbolTable::Symbol_t upper = table.AddString( "HELLO" );
	EXPECT_NE( hello, upper );
	EXPECT_STREQ( "hello", table.String( hello ) );
	EXPECT_STREQ( "HELLO", table.String( upper ) );

	EXPECT_FALSE( table.Find( "absent" ).IsValid() );
	EXPECT_FALSE( table.Find( nullptr ).IsValid() );
	EXPECT_FALSE( table.AddString( nullptr ).IsValid() );
	// The empty string is a real entry, unlike null: it takes one byte for its terminator and gets
	// a valid symbol.
	const CUtlSymbolTable::Symbol_t empty = table.AddString( "" );
	EXPECT_TRUE( empty.IsValid() );
	EXPECT_EQ( empty, table.Find( "" ) );
}

TEST( UtlSymbolTable, CaselessTableKeepsTheFirstSpelling )
{
	CUtlSymbolTable table( 0, 32, true, 256 );
	const CUtlSymbolTable::Symbol_t first = table.AddString( "GameInfo_x" );
	EXPECT_EQ( first, table.AddString( "gameinfo_X" ) );
	EXPECT_EQ( first, table.Find( "GAMEINFO_X" ) );
	EXPECT_STREQ( "GameInfo_x", table.String( first ) );
	// Ten characters and a terminator: the second spelling was matched, not stored.
	EXPECT_EQ( 11, table.PoolSpaceUsedForTesting( 0 ) );
	EXPECT_NE( first, table.AddString( "GameInfo_y" ) );
}

// Many strings in random order: each keeps its own symbol, and the symbols are the tree's nodes.
TEST( UtlSymbolTable, ManyStringsKeepTheirSymbols )
{
	CUtlSymbolTable table( 0, 32, false, 256 );
	std::vector< CUtlSymbolTable::Symbol_t > symbols;
	// 7919 and 3000 share no factor, so the product modulo 3000 visits each number once: 0, 1919,
	// 838 and so on.
	for ( int i = 0; i < 3000; ++i )
		symbols.push_back( table.AddString( ( "key" + std::to_string( ( i * 7919 ) % 3000 ) ).c_str() ) );
	for ( int i = 0; i < 3000; ++i )
	{
		const std::string text = "key" + std::to_string( ( i * 7919 ) % 3000 );
		ASSERT_EQ( symbols[ i ], table.Find( text.c_str() ) ) << text;
		ASSERT_EQ( text, table.String( symbols[ i ] ) );
	}
	// The texts take 22890 bytes with their terminators, which needs at least 12 pools of 2048.
	EXPECT_GT( table.PoolCountForTesting(), 10 );
}

TEST( UtlSymbolTable, LongStringGetsAPoolOfItsOwn )
{
	CUtlSymbolTable table( 0, 32, false, 256 );
	table.AddString( "short" );
	const std::string longText( 3000, 'x' );
	const CUtlSymbolTable::Symbol_t idLong = table.AddString( longText.c_str() );
	ASSERT_EQ( 2, table.PoolCountForTesting() );
	EXPECT_EQ( 2048, table.PoolSizeForTesting( 0 ) );
	EXPECT_EQ( 3001, table.PoolSizeForTesting( 1 ) );
	EXPECT_EQ( 3001, table.PoolSpaceUsedForTesting( 1 ) );
	EXPECT_EQ( longText, table.String( idLong ) );

	// Short strings still go to the first pool while it has room, then a new 2048-byte one opens.
	table.AddString( "another" );
	EXPECT_EQ( 6 + 8, table.PoolSpaceUsedForTesting( 0 ) );
	// 14 bytes are used, so 2034 are free and the 2031 needed here still fit, leaving 3.
	table.AddString( std::string( 2030, 'y' ).c_str() );
	EXPECT_EQ( 6 + 8 + 2031, table.PoolSpaceUsedForTesting( 0 ) );
	// Needs 5 bytes; the first pool has 3 left and the long string's pool has none.
	table.AddString( "four" );
	ASSERT_EQ( 3, table.PoolCountForTesting() );
	EXPECT_EQ( 2048, table.PoolSizeForTesting( 2 ) );
	EXPECT_EQ( 5, table.PoolSpaceUsedForTesting( 2 ) );
}

TEST( UtlSymbolTable, StringOfSymbolsThatNameNothing )
{
	CUtlSymbolTable table( 0, 32, false, 256 );
	const CUtlSymbolTable::Symbol_t a = table.AddString( "a" );
	EXPECT_STREQ( "", table.String( CUtlSymbolTable::Symbol_t() ) );
	EXPECT_STREQ( "", table.String( 0xFFFF ) );
	EXPECT_STREQ( "", table.String( ( unsigned short )( a + 1 ) ) ) << "past the high-water mark";
	EXPECT_STREQ( "", table.String( 31 ) ) << "an allocated but unused node";
}

TEST( UtlSymbolTable, IntSizedTable )
{
	CMetricsSymbolTable table( 0, 32, false, 256 );
	const CMetricsSymbolTable::Symbol_t id = table.AddString( "bytes_sent" );
	EXPECT_EQ( id, table.Find( "bytes_sent" ) );
	EXPECT_STREQ( "bytes_sent", table.String( id ) );
	EXPECT_STREQ( "", table.String( CMetricsSymbol() ) );
	EXPECT_EQ( -1, ( int )CMetricsSymbol() );
}

TEST( UtlSymbolTable, ValidateReportsPoolsAndTree )
{
	CUtlSymbolTable table( 0, 32, false, 256 );
	table.AddString( "one" );
	// 4001 bytes with the terminator, so it opens a second pool.
	table.AddString( std::string( 4000, 'z' ).c_str() );
	CCountingValidator validator;
	table.Validate( validator, "m_table" );
	EXPECT_EQ( 0, validator.m_nDepth );
	EXPECT_EQ( ( std::vector< std::string >{ "m_table", "m_StringPools", "m_Memory", "m_Lookup", "m_Elements" } ), validator.m_vecPushed );
	// The pool list's block, both pools, the tree's node block.
	EXPECT_EQ( 4u, validator.m_vecClaimed.size() );
	for ( const void *p : validator.m_vecClaimed )
		EXPECT_NE( nullptr, p );
}

TEST( UtlSymbolTableDeathTest, SixteenBitTableEndsTheProcessWhenFull )
{
	// EXPECT_EXIT runs the block in a child process, so the fatal assertion ends that process and
	// not the test run. The loop adds 65536 distinct strings, more than a 16-bit index can number
	// once one value is reserved as invalid.
	EXPECT_EXIT(
		{
			CUtlSymbolTable table( 0, 32, false, 256 );
			char rgch[ 16 ];
			for ( int i = 0; i <= 0xFFFF; ++i )
			{
				snprintf( rgch, sizeof( rgch ), "%d", i );
				table.AddString( rgch );
			}
		},
		testing::ExitedWithCode( 1 ), "Symbol table grew beyond limit" );
}

TEST( UtlSymbol, ProcessWideTable )
{
	const CUtlSymbol a( "process_wide_symbol" );
	const CUtlSymbol b( "process_wide_symbol" );
	EXPECT_TRUE( a.IsValid() );
	EXPECT_EQ( a, b );
	EXPECT_STREQ( "process_wide_symbol", a.String() );
	EXPECT_EQ( UtlSymbol_GetStaticTable(), UtlSymbol_GetStaticTable() );
	EXPECT_EQ( a, UtlSymbol_GetStaticTable()->Find( "process_wide_symbol" ) );
	EXPECT_STREQ( "", CUtlSymbol().String() );
}

TEST( UtlFileNameTable, SpellingsOfOnePathShareAHandle )
{
	CUtlFileNameTable table;
	const UtlFileNameHandle_t handle = table.FindOrAdd( "A\\B\\File.TXT" );
	EXPECT_NE( 0u, handle );
	EXPECT_EQ( handle, table.FindOrAdd( "a/b/file.txt" ) );
	EXPECT_EQ( handle, table.Find( "a\\B/FILE.txt" ) );

	char rgch[ 64 ];
	EXPECT_TRUE( table.GetText( handle, rgch, sizeof( rgch ) ) );
	EXPECT_STREQ( "a/b/file.txt", rgch );

	// The directory part keeps its '/', the file part follows it: each is its own symbol.
	const UtlFileNameHandle_t other = table.FindOrAdd( "a/b/other.txt" );
	// The low 16 bits hold the directory symbol and the high 16 the file symbol; both names share
	// the directory "a/b/".
	EXPECT_EQ( handle & 0xFFFF, other & 0xFFFF );
	EXPECT_NE( handle >> 16, other >> 16 );

	struct Case { const char *pchName; const char *pchText; };
	// Edge cases of the split: no directory, a directory of just "/", and no file part. A missing
	// part is stored as the empty string, which has a valid symbol.
	const Case cases[] = {
		{ "plain.txt", "plain.txt" },
		{ "/root.cfg", "/root.cfg" },
		{ "dir/sub/", "dir/sub/" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		const UtlFileNameHandle_t h = table.FindOrAdd( c.pchName );
		EXPECT_NE( 0u, h );
		EXPECT_EQ( h, table.Find( c.pchName ) );
		table.GetText( h, rgch, sizeof( rgch ) );
		EXPECT_STREQ( c.pchText, rgch );
	}

	EXPECT_EQ( 0u, table.Find( "a/b/missing.txt" ) );
	// The file symbol for "file.txt" exists, but the directory "x/" was not added, and Find needs
	// both.
	EXPECT_EQ( 0u, table.Find( "x/file.txt" ) );
	EXPECT_EQ( 0u, table.FindOrAdd( "" ) );
	EXPECT_EQ( 0u, table.FindOrAdd( nullptr ) );
	EXPECT_EQ( 0u, table.Find( nullptr ) );

	// Cut to the buffer.
	memset( rgch, 'x', sizeof( rgch ) );
	// Six bytes hold five characters and the terminator, so the directory fits with one letter of
	// the file name.
	table.GetText( handle, rgch, 6 );
	EXPECT_STREQ( "a/b/f", rgch );
	EXPECT_EQ( 'x', rgch[ 6 ] );
}
