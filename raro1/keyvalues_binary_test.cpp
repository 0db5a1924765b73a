#include "raro1/keyvalues.h"

#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/kvdump.h"
#include "raro1/utlbuffer.h"
#include "zuza0/sanitizers.h"

namespace
{

typedef std::vector< uint8_t > Bytes;

Bytes Written( const KeyValues *pNode, int nFlags = 0, bool bAllPeers = false )
{
	CUtlBuffer buf( 0, 0, nFlags );
	EXPECT_TRUE( pNode->WriteAsBinary( buf, bAllPeers ) );
	return Bytes( buf.Base(), buf.Base() + buf.TellPut() );
}

struct ReadResult
{
	bool bOk;
	KeyValuesPtr pRoot;
};

ReadResult Read( const Bytes &bytes, int nFlags = 0 )
{
	ReadResult result{ false, KeyValuesPtr( new KeyValues( "old" ) ) };
	result.pRoot->CreatePeerKey( "old peer" );
	CUtlBuffer buf( bytes.data(), ( int )bytes.size(), CUtlBuffer::READONLY_DATA | nFlags );
	result.bOk = result.pRoot->ReadAsBinary( buf );
	return result;
}

// Bytes from a mix of single bytes and texts (a text gives its characters without the terminator).
struct ByteMaker
{
	Bytes bytes;
	ByteMaker &operator()( std::initializer_list< int > values )
	{
		for ( int v : values )
			bytes.push_back( ( uint8_t )v );
		return *this;
	}
	ByteMaker &operator()( const std::string &text )
	{
		bytes.insert( bytes.end(), text.begin(), text.end() );
		return *this;
	}
};

// A tree with every type: texts at the inline limit and just past it, an empty section, nesting.
KeyValuesPtr EveryType()
{
	KeyValuesPtr pRoot( new KeyValues( "EveryTypeRoot" ) );
	pRoot->FindKey( "inline16", true )->SetString( "fifteen chars..");
	pRoot->FindKey( "heap17", true )->SetString( "sixteen chars..." );
	pRoot->FindKey( "emptytext", true )->SetString( "" );
	pRoot->FindKey( "int", true )->SetInt( -123456 );
	pRoot->FindKey( "float", true )->SetFloat( 3.25e-7f );
	pRoot->FindKey( "ptr", true )->SetPointer( nullptr );
	pRoot->FindKey( "wshort", true )->SetWString( L"ab" );
	pRoot->FindKey( "wlong", true )->SetWString( L"wide \u00e9\u4e2d\U0001F600 text" );
	pRoot->FindKey( "wempty", true )->SetWString( L"" );
	pRoot->FindKey( "color", true )->SetColor( Color{ 1, 2, 3, 254 } );
	pRoot->FindKey( "uint64", true )->SetUint64( 0xFEDCBA9876543210ull );
	const uint8_t rgBlock[] = { 0, 1, 0xFF, 0, 7 };
	pRoot->FindKey( "binary", true )->SetBinaryString( rgBlock, sizeof( rgBlock ) );
	pRoot->FindKey( "binaryempty", true )->SetBinaryString( nullptr, 0 );
	pRoot->FindKey( "int64", true )->SetInt64( -0x123456789ll );
	pRoot->FindKey( "empty section", true );
	pRoot->FindKey( "deep/deeper/deepest", true )->SetString( "bottom" );
	pRoot->FindKey( "deep/after", true )->SetInt( 1 );
	pRoot->CreateKey( "" )->SetInt( 9 ); // an unnamed key reads back unnamed
	return pRoot;
}

} // namespace

TEST( KeyValuesBinary, EveryTypeRoundTrips )
{
	KeyValuesPtr pTree = EveryType();
	const std::string expected = KeyValuesDump( pTree.get() );
	for ( int nFlags : { 0, ( int )CUtlBuffer::BIG_ENDIAN_DATA } )
	{
		SCOPED_TRACE( nFlags );
		const Bytes first = Written( pTree.get(), nFlags );
		ReadResult read = Read( first, nFlags );
		ASSERT_TRUE( read.bOk );
		EXPECT_EQ( expected, KeyValuesDump( read.pRoot.get() ) ); // the old peer is gone too
		EXPECT_EQ( first, Written( read.pRoot.get(), nFlags ) );
	}
	// The byte order is the buffer's: the int's bytes come reversed.
	const Bytes little = Written( pTree.get() );
	const Bytes big = Written( pTree.get(), CUtlBuffer::BIG_ENDIAN_DATA );
	ASSERT_EQ( little.size(), big.size() );
	EXPECT_NE( little, big );

	// All peers, and a read that starts in the middle of a buffer.
	KeyValuesPtr pChain( new KeyValues( "one", "k", 1 ) );
	pChain->CreatePeerKey( "two" )->SetString( "v" );
	CUtlBuffer buf;
	buf.PutString( "prefix" );
	ASSERT_TRUE( pChain->WriteAsBinary( buf, true ) );
	EXPECT_STREQ( "prefix", buf.GetStringFast() );
	KeyValuesPtr pBack( new KeyValues( "x" ) );
	EXPECT_TRUE( pBack->ReadAsBinary( buf ) );
	EXPECT_EQ( "one{k:i=1} two:s=v", KeyValuesDump( pBack.get() ) );
	EXPECT_EQ( 0, buf.GetBytesRemaining() );
}

TEST( KeyValuesBinary, ExactBytes )
{
	struct Case { const char *pszLabel; KeyValuesPtr pNode; Bytes expected; const char *pszRead; };
	KeyValuesPtr pInt( new KeyValues( "a" ) );
	pInt->SetInt( 5 );
	KeyValuesPtr pWide( new KeyValues( "w" ) );
	pWide->SetWString( L"abc" );
	KeyValuesPtr pEmptyWide( new KeyValues( "e" ) );
	pEmptyWide->SetWString( L"" );
	KeyValuesPtr pText( new KeyValues( "s" ) );
	pText->SetString( "xy" );
	KeyValuesPtr pBinary( new KeyValues( "b" ) );
	pBinary->SetBinaryString( "\x01\x00", 2 );
	Case cases[] = {
		{ "valued node", std::move( pInt ), ByteMaker()( { 2 } )( "a" )( { 0, 5, 0, 0, 0, 8 } ).bytes, "a:i=5" },
		{ "empty section", KeyValuesPtr( new KeyValues( "e" ) ), ByteMaker()( { 0 } )( "e" )( { 0, 8, 8 } ).bytes, "e{}" },
		{ "wide text of three", std::move( pWide ), ByteMaker()( { 5 } )( "w" )( { 0, 4, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0, 8 } ).bytes, "w:w=<61><62><63>" },
		{ "empty wide text", std::move( pEmptyWide ), ByteMaker()( { 5 } )( "e" )( { 0, 1, 0, 0, 0, 0, 0, 8 } ).bytes, "e:w=" },
		{ "text", std::move( pText ), ByteMaker()( { 1 } )( "s" )( { 0 } )( "xy" )( { 0, 8 } ).bytes, "s:s=xy" },
		{ "byte block", std::move( pBinary ), ByteMaker()( { 9 } )( "b" )( { 0, 2, 0, 0, 0, 1, 0, 8 } ).bytes, "b:b=0100" },
	};
	for ( Case &c : cases )
	{
		SCOPED_TRACE( c.pszLabel );
		EXPECT_EQ( c.expected, Written( c.pNode.get() ) );
		ReadResult read = Read( c.expected );
		EXPECT_TRUE( read.bOk );
		EXPECT_EQ( c.pszRead, KeyValuesDump( read.pRoot.get() ) );
	}
}

TEST( KeyValuesBinary, MalformedInputFails )
{
	const std::string strLongName( 1100, 'n' );
	struct Case { const char *pszLabel; Bytes bytes; const char *pszKept; };
	const Case cases[] = {
		{ "nothing", Bytes(), "{}" },
		{ "first type is the end marker", ByteMaker()( { 8 } ).bytes, "{}" },
		{ "first type 11", ByteMaker()( { 11 } )( "a" )( { 0, 8 } ).bytes, "{}" },
		{ "end marker missing", ByteMaker()( { 2 } )( "a" )( { 0, 5, 0, 0, 0 } ).bytes, "a:i=5" },
		{ "later type 11", ByteMaker()( { 2 } )( "a" )( { 0, 5, 0, 0, 0, 11 } ).bytes, "a:i=5" },
		{ "type after the last record", ByteMaker()( { 2 } )( "a" )( { 0, 5, 0, 0, 0, 2 } ).bytes, "a:i=5" },
		{ "name without terminator", ByteMaker()( { 2 } )( "abc" ).bytes, ":i=0" },
		{ "int cut short", ByteMaker()( { 2 } )( "a" )( { 0, 5, 0 } ).bytes, "a:i=0" },
		// A text cut off by the end of the data stays empty.
		{ "text without terminator", ByteMaker()( { 1 } )( "s" )( { 0 } )( "abcdefghijklmnopqrstu" ).bytes, "s:s=" },
		{ "short text without terminator", ByteMaker()( { 1 } )( "s" )( { 0 } )( "abc" ).bytes, "s:s=" },
		{ "block longer than the data", ByteMaker()( { 9 } )( "b" )( { 0, 16, 0, 0, 0 } )( "xyz" ).bytes, "b:b=" },
		{ "block of negative length", ByteMaker()( { 9 } )( "b" )( { 0, 0xFF, 0xFF, 0xFF, 0xFF, 8 } ).bytes, "b:b=" },
		// The unit count is checked against the data before anything is allocated.
		{ "wide count too large", ByteMaker()( { 5 } )( "w" )( { 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8 } ).bytes, "w:w=" },
		{ "wide count past the data", ByteMaker()( { 5 } )( "w" )( { 0, 3, 0, 0, 0, 'a', 0, 8 } ).bytes, "w:w=" },
		// A failed sub-list fails the whole read, instead of reading on inside it.
		{ "bad type inside a section", ByteMaker()( { 0 } )( "s" )( { 0, 11, 2 } )( "a" )( { 0, 1, 0, 0, 0, 8, 8 } ).bytes, "s{}" },
		{ "name the pool refuses", ByteMaker()( { 2 } )( strLongName )( { 0, 1, 0, 0, 0, 8 } ).bytes, ":i=0" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszLabel );
		CAssertCapture asserts; // the pool asserts on the long name
		ReadResult read = Read( c.bytes );
		EXPECT_FALSE( read.bOk );
		EXPECT_EQ( c.pszKept, KeyValuesDump( read.pRoot.get() ) );
	}

	// A negative unit count and a pointer are read as an empty text and a null pointer.
	ReadResult read = Read( ByteMaker()( { 5 } )( "w" )( { 0, 0xFE, 0xFF, 0xFF, 0xFF, 4 } )( "p" )( { 0, 1, 2, 3, 4, 5, 6, 7, 8, 8 } ).bytes );
	EXPECT_TRUE( read.bOk );
	EXPECT_EQ( "w:w= p:p=(nil)", KeyValuesDump( read.pRoot.get() ) );
}

#if !KESTREL_ASAN && !KESTREL_TSAN
// With the address space capped, reading a huge unit count must not try a 4 GB block (the allocator
// would end the child).
TEST( KeyValuesBinary, HugeWideCountAllocatesNothingLarge )
{
	EXPECT_TRUE( BRunInChild( [] {
		const rlimit limit{ 1ull << 31, 1ull << 31 };
		if ( setrlimit( RLIMIT_AS, &limit ) != 0 )
			return false;
		const Bytes bytes = ByteMaker()( { 5 } )( "w" )( { 0, 0xFF, 0xFF, 0xFF, 0x7F } )( std::string( 64, 'x' ) ).bytes;
		return !Read( bytes ).bOk;
	} ) );
}
#endif

TEST( KeyValuesBinary, NestingLimit )
{
	auto nested = []( int nLevels ) {
		ByteMaker maker;
		for ( int i = 0; i < nLevels; ++i )
			maker( { 0 } )( "s" )( { 0 } );
		maker( { 8 } ); // the innermost section is empty
		for ( int i = 0; i < nLevels; ++i )
			maker( { 8 } );
		return maker.bytes;
	};
	CAssertCapture asserts;
	EXPECT_TRUE( Read( nested( 101 ) ).bOk );
	EXPECT_EQ( 0, asserts.Count() );
	EXPECT_FALSE( Read( nested( 102 ) ).bOk );
	EXPECT_FALSE( Read( nested( 200 ) ).bOk );
	EXPECT_EQ( 1, asserts.CountOf( "KeyValues::ReadAsBinary() stack depth > 100" ) );
	EXPECT_EQ( 1, asserts.Count() );
}

TEST( KeyValuesBinary, NameModes )
{
	KeyValuesPtr pTree( new KeyValues( "BinTop" ) );
	pTree->FindKey( "BinAlpha/BinBeta", true )->SetInt( 1 );
	pTree->FindKey( "binalpha", false )->CreateKey( "BinGamma" )->SetInt( 2 );
	pTree->FindKey( "BinBeta", true )->SetInt( 3 );

	// A symbol map numbers names in order of first appearance; a table reads them back.
	KeyValuesSymbolMap_t map;
	CUtlBuffer indexed;
	ASSERT_TRUE( pTree->WriteAsBinary( indexed, false, false, false, &map ) );
	EXPECT_EQ( 4, map.Count() );
	CUtlVector< HKeySymbol > table;
	table.SetCount( map.Count() );
	for ( int i = map.FirstInOrder(); map.IsValidIndex( i ); i = map.NextInOrder( i ) )
		table[ map.Element( i ) ] = map.Key( i );
	EXPECT_EQ( pTree->GetKeySymbol(), table[ 0 ] );
	const Bytes expected = ByteMaker()( { 0, 0, 0, 0, 0 } )( { 0, 1, 0, 0, 0 } )( { 2, 2, 0, 0, 0, 1, 0, 0, 0 } )( { 2, 3, 0, 0, 0, 2, 0, 0, 0, 8 } )( { 2, 2, 0, 0, 0, 3, 0, 0, 0, 8, 8 } ).bytes;
	EXPECT_EQ( expected, Bytes( indexed.Base(), indexed.Base() + indexed.TellPut() ) );
	KeyValuesPtr pIndexed( new KeyValues( "x" ) );
	EXPECT_TRUE( pIndexed->ReadAsBinary( indexed, 0, false, &table ) );
	EXPECT_EQ( KeyValuesDump( pTree.get() ), KeyValuesDump( pIndexed.get() ) );
	// An index outside the table fails.
	CUtlBuffer outside;
	outside.PutUnsignedChar( 2 );
	outside.PutInt( 4 );
	KeyValuesPtr pOutside( new KeyValues( "x" ) );
	EXPECT_FALSE( pOutside->ReadAsBinary( outside, 0, false, &table ) );

	// Symbols as integers, and lowercased names.
	CUtlBuffer symbols;
	ASSERT_TRUE( pTree->WriteAsBinary( symbols, false, true ) );
	KeyValuesPtr pSymbols( new KeyValues( "x" ) );
	EXPECT_TRUE( pSymbols->ReadAsBinary( symbols, 0, true ) );
	EXPECT_EQ( KeyValuesDump( pTree.get() ), KeyValuesDump( pSymbols.get() ) );
	CUtlBuffer lower;
	ASSERT_TRUE( pTree->WriteAsBinary( lower, false, false, true ) );
	EXPECT_EQ( ( ByteMaker()( { 0 } )( "bintop" )( { 0, 0 } )( "binalpha" )( { 0, 2 } )( "binbeta" ) ).bytes, Bytes( lower.Base(), lower.Base() + 26 ) );
}

TEST( KeyValuesBinary, MisusedBuffers )
{
	KeyValuesPtr pNode( new KeyValues( "n", "k", 1 ) );
	CAssertCapture asserts;
	CUtlBuffer text( 0, 0, CUtlBuffer::TEXT_BUFFER );
	EXPECT_FALSE( pNode->WriteAsBinary( text ) );
	EXPECT_EQ( 1, asserts.CountOf( "KeyValues::WriteAsBinary() called with a text buffer" ) );
	EXPECT_EQ( 0, text.TellPut() );

	CUtlBuffer failed;
	failed.GetChar(); // sets the get-overflow bit
	EXPECT_FALSE( pNode->WriteAsBinary( failed ) );
	EXPECT_EQ( 1, asserts.CountOf( "KeyValues::WriteAsBinary() called with an invalid buffer" ) );

	// A fixed external block that is too small fails the write and says how far it got.
	uint8_t rgSmall[ 6 ];
	CUtlBuffer small( rgSmall, sizeof( rgSmall ), 0 );
	KeyValuesPtr pLeaf( new KeyValues( "leaf" ) );
	pLeaf->SetString( "more than six bytes" );
	EXPECT_FALSE( pLeaf->WriteAsBinary( small ) );
	EXPECT_EQ( 1, asserts.CountOf( "KeyValues::WriteAsBinary() overflowed buffer" ) );

	// A nested write that overflows is reported once for the whole call, and the sections after it
	// do not report the buffer it left failed.
	uint8_t rgNested[ 24 ];
	CUtlBuffer nested( rgNested, sizeof( rgNested ), 0 );
	KeyValuesPtr pTree( KeyValues::FromString( "t { a { b { leaf \"more than twenty-four bytes of text\" } } c { d 1 } e { f 2 } }" ) );
	EXPECT_FALSE( pTree->WriteAsBinary( nested ) );
	EXPECT_EQ( 2, asserts.CountOf( "KeyValues::WriteAsBinary() overflowed buffer" ) );
	EXPECT_EQ( 1, asserts.CountOf( "KeyValues::WriteAsBinary() called with an invalid buffer" ) );

	// Reading from text or failed buffers leaves the node alone.
	const Bytes bytes = Written( pNode.get() );
	CUtlBuffer textIn( bytes.data(), ( int )bytes.size(), CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	KeyValuesPtr pTarget( new KeyValues( "keep", "k", 2 ) );
	EXPECT_FALSE( pTarget->ReadAsBinary( textIn ) );
	EXPECT_FALSE( pTarget->ReadAsBinary( failed ) );
	EXPECT_EQ( "keep{k:i=2}", KeyValuesDump( pTarget.get() ) );

	// FromBinary answers a node for empty and for bad data.
	KeyValuesPtr pEmpty( KeyValues::FromBinary( bytes.data(), 0 ) );
	EXPECT_EQ( "{}", KeyValuesDump( pEmpty.get() ) );
	KeyValuesPtr pBad( KeyValues::FromBinary( "\x0b", 1 ) );
	EXPECT_EQ( "{}", KeyValuesDump( pBad.get() ) );
	KeyValuesPtr pGood( KeyValues::FromBinary( bytes.data(), ( uint32_t )bytes.size() ) );
	EXPECT_EQ( "n{k:i=1}", KeyValuesDump( pGood.get() ) );
}
