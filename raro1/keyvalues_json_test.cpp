/*
 * Tests both directions of the KeyValues JSON form. Trees built by hand are saved under different
 * flags and compared with exact texts, and the larger texts are also read back by Python as a
 * second opinion. In the other direction, JSON is loaded and flattened by KeyValuesDump into one
 * line that carries a type letter beside the value, so a wrong type shows up as clearly as a wrong
 * number. Malformed input, nesting that is too deep and names that are too long must all give
 * null.
 */
#include "raro1/keyvalues.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/kvdump.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{

// The string is built from the put position, so it holds exactly the bytes written.
std::string JSONLiteral( const char *pszText, bool bLowercase )
{
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	KeyValues::WriteJSONString( buf, pszText, bLowercase );
	return std::string( reinterpret_cast< const char * >( buf.Base() ), buf.TellPut() );
}

// root { title, tally, ratio, huge, negative, items { 0 1 2 { JsonInnerKey } }, blank {}, "Mixed Case" }
KeyValuesPtr NestedTree()
{
	KeyValuesPtr pRoot( new KeyValues( "root" ) );
	pRoot->FindKey( "title", true )->SetString( "Kestrel" );
	pRoot->FindKey( "tally", true )->SetInt( 3 );
	pRoot->FindKey( "ratio", true )->SetFloat( 0.5f );
	// All bits set, so the signed and the unsigned way of writing it differ: -1 or
	// 18446744073709551615.
	pRoot->FindKey( "huge", true )->SetUint64( 0xFFFFFFFFFFFFFFFFull );
	pRoot->FindKey( "negative", true )->SetInt64( -5 );
	KeyValues *pList = pRoot->FindKey( "items", true );
	pList->CreateKey( "0" )->SetString( "a" );
	pList->CreateKey( "1" )->SetInt( 2 );
	pList->CreateKey( "2" )->FindKey( "JsonInnerKey", true )->SetInt( 1 );
	// Created but never given a value, which leaves an empty section; it is expected as {} even
	// when arrays are asked for.
	pRoot->FindKey( "blank", true );
	// The capitals show that lower-casing touches names only, and the quote in the value that
	// escaping applies.
	pRoot->FindKey( "Mixed Case", true )->SetString( "Q\"t" );
	return pRoot;
}

// Null when the text is refused. The size is passed along, so embedded text is bounded by it and
// not by a terminator.
KeyValuesPtr Load( const std::string &text )
{
	return KeyValuesPtr( KeyValues::LoadFromJSON( text.data(), ( int )text.size() ) );
}

} // namespace

TEST( KeyValuesJSON, StringLiterals )
{
	struct Case { const char *pszText; bool bLowercase; const char *pszExpected; };
	// Covers both ends of the escaped control range, 0x01 and 0x1f, and bytes that stay as they
	// are: 0x7f, the slash and the two bytes of an accented capital, which lower-casing must not
	// alter.
	const Case cases[] = {
		{ "a\tb\"c\x01", false, "\"a\\tb\\\"c\\u0001\"" },
		{ "\r\n\\\x1f", false, "\"\\r\\n\\\\\\u001F\"" },
		{ "MiXeD \xc3\x89", true, "\"mixed \xc3\x89\"" },
		{ "\x7f/", false, "\"\x7f/\"" },
		{ "", false, "\"\"" },
		{ nullptr, false, "\"\"" },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.pszExpected, JSONLiteral( c.pszText, c.bLowercase ) );
}

TEST( KeyValuesJSON, NumberedSectionsAsArrays )
{
	struct Case { std::vector< std::string > names; int nFlags; const char *pszExpected; };
	// The same names appear with different flags to show the strict rule. For 0 and 2 the largest
	// number is 2 but the count - 1 is 1, so strict gives an object where the numbered flag alone
	// gives an array. Two names "0" fail as well: 0 against 1.
	const Case cases[] = {
		{ { "0", "1", "2" }, KeyValues::k_nJSONNumberedArrays, "[1,2,3]" },
		{ { "0", "1", "2" }, 0, "{\"0\": 1,\"1\": 2,\"2\": 3}" },
		{ { "0", "2" }, KeyValues::k_nJSONStrictArrays, "{\"0\": 1,\"2\": 2}" },
		{ { "0", "2" }, KeyValues::k_nJSONNumberedArrays, "[1,2]" },
		{ { "1", "0" }, KeyValues::k_nJSONStrictArrays, "[1,2]" },
		{ { "0", "0" }, KeyValues::k_nJSONStrictArrays, "{\"0\": 1,\"0\": 2}" },
		{ { "12abc", "0" }, KeyValues::k_nJSONNumberedArrays, "[1,2]" },
		{ { "0", "x" }, KeyValues::k_nJSONNumberedArrays, "{\"0\": 1,\"x\": 2}" },
		{ { "0", "" }, KeyValues::k_nJSONNumberedArrays, "{\"0\": 1,\"\": 2}" },
	};
	for ( const Case &c : cases )
	{
		KeyValuesPtr pNode( new KeyValues( "n" ) );
		int nValue = 0;
		// Values count up from 1 in the order of creation, so the expected text shows that
		// elements keep list order: names 1 and 0 still give [1,2].
		for ( const std::string &name : c.names )
			pNode->CreateKey( name.c_str() )->SetInt( ++nValue );
		EXPECT_STREQ( c.pszExpected, pNode->SaveToJSONString( c.nFlags | KeyValues::k_nJSONCompact ).Get() ) << c.names.size() << " flags " << c.nFlags;
	}
}

TEST( KeyValuesJSON, GoldenTexts )
{
	KeyValuesPtr pTree = NestedTree();
	struct Case { int nFlags; const char *pszExpected; };
	// In the indented text a nested section ends with a newline of its own, which is why the
	// commas after "items" and "blank" stand alone on a line.
	const Case cases[] = {
		{ 0,
			"{\n"
			"\t\"title\": \"Kestrel\",\n"
			"\t\"tally\": 3,\n"
			"\t\"ratio\": 0.5,\n"
			"\t\"huge\": \"-1\",\n"
			"\t\"negative\": \"-5\",\n"
			"\t\"items\": {\n"
			"\t\t\"0\": \"a\",\n"
			"\t\t\"1\": 2,\n"
			"\t\t\"2\": {\n"
			"\t\t\t\"JsonInnerKey\": 1\n"
			"\t\t}\n"
			"\n"
			"\t}\n"
			",\n"
			"\t\"blank\": {\n"
			"\t}\n"
			",\n"
			"\t\"Mixed Case\": \"Q\\\"t\"\n"
			"}\n" },
		{ KeyValues::k_nJSONLowercaseNames | KeyValues::k_nJSONCompact,
			"{\"title\": \"Kestrel\",\"tally\": 3,\"ratio\": 0.5,\"huge\": \"-1\",\"negative\": \"-5\",\"items\": {\"0\": \"a\",\"1\": 2,\"2\": {\"jsoninnerkey\": 1}},"
			"\"blank\": {},\"mixed case\": \"Q\\\"t\"}" },
		{ KeyValues::k_nJSONNumberedArrays | KeyValues::k_nJSONUint64Unsigned | KeyValues::k_nJSONCompact,
			"{\"title\": \"Kestrel\",\"tally\": 3,\"ratio\": 0.5,\"huge\": \"18446744073709551615\",\"negative\": \"-5\",\"items\": [\"a\",2,{\"JsonInnerKey\": 1}],"
			"\"blank\": {},\"Mixed Case\": \"Q\\\"t\"}" },
	};
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	std::string paths;
	int nFile = 0;
	for ( const Case &c : cases )
	{
		// Copied into a std::string in the same statement, before the temporary that Get() points
		// into is destroyed.
		const std::string text = pTree->SaveToJSONString( c.nFlags ).Get();
		EXPECT_EQ( c.pszExpected, text ) << "flags " << c.nFlags;
		const std::string path = dir.Path( "out" + std::to_string( nFile++ ) + ".json" );
		WriteText( path, text );
		// Paths go into the shell command unquoted, so the scratch directory's path must not
		// contain spaces or shell characters.
		paths += " " + path;
	}
	// Every output is valid JSON to an independent reader, with what was written in it.
	const std::string command = "/usr/bin/python3 -c 'import json, sys\n"
								"for p in sys.argv[1:]:\n"
								"  l = json.load(open(p))[\"items\"]\n"
								"  l = [l[k] for k in sorted(l)] if isinstance(l, dict) else l\n"
								"  assert l[0] == \"a\" and l[1] == 2 and list(l[2].values()) == [1], l\n'" +
								paths;
	// The script compares the inner values but not their names, since one of the outputs has them
	// lower-cased. A failed assert or a parse error makes Python exit with a nonzero status.
	EXPECT_EQ( 0, system( command.c_str() ) );
}

TEST( KeyValuesJSON, ValuesWithoutAJSONFormAreNull )
{
	KeyValuesPtr pNode( new KeyValues( "n" ) );
	pNode->CreateKey( "0" )->SetInt( 1 );
	pNode->CreateKey( "1" )->SetColor( Color{ 1, 2, 3, 4 } );
	pNode->CreateKey( "2" )->SetBinaryString( "ab", 2 );
	int nTarget = 0;
	pNode->CreateKey( "3" )->SetPointer( &nTarget );
	pNode->CreateKey( "4" )->SetFloat( NAN );
	pNode->CreateKey( "5" )->SetFloat( -INFINITY );
	pNode->CreateKey( "6" )->SetWString( L"w\u00e9" );
	// A plain value at the end proves that the nulls before it kept their places.
	pNode->CreateKey( "7" )->SetInt( 7 );
	CSpewCapture spew; // assertions too
	// Eight elements with 7 as the largest name satisfy the strict rule, so this is written as an
	// array.
	EXPECT_STREQ( "[1,null,null,null,null,null,\"w\xc3\xa9\",7]", pNode->SaveToJSONString( KeyValues::k_nJSONStrictArrays | KeyValues::k_nJSONCompact ).Get() );
	EXPECT_EQ( 1, spew.Count( "KeyValues::RecursiveSaveToBufferAsJSON: TODO, missing code for TYPE_COLOR." ) );
	EXPECT_EQ( 1, spew.Count( "KeyValues::RecursiveSaveToBufferAsJSON: TODO, missing code for saving binary data." ) );

	// A long wide text is written whole.
	KeyValuesPtr pLong( new KeyValues( "l" ) );
	pLong->CreateKey( "w" )->SetWString( std::wstring( 3000, L'\u4e2d' ).c_str() );
	// The braces take 1 + 1, the name with its quotes 3, the colon and space 2, the value's quotes
	// 2, and each of the 3000 characters three UTF-8 bytes: 9009 in all.
	EXPECT_EQ( 1 + 3 + 2 + 2 + 3 * 3000 + 1, ( int )pLong->SaveToJSONString( KeyValues::k_nJSONCompact ).Length() );
}

TEST( KeyValuesJSON, Loading )
{
	struct Case { const char *pszText; const char *pszExpected; };
	// The second row sits at the edges of the 32-bit range: -2147483648 stays an int, while
	// 2147483648 and -2147483649 turn into unsigned 64-bit values. The third shows that a repeated
	// name is kept twice, and the fourth that an empty name takes the index of its position.
	const Case cases[] = {
		{ "[1,\"s\",null]", "{0:i=1 1:s=s 2:p=(nil)}" },
		{ "{\"a\":2147483648,\"b\":-2147483649,\"c\":1.5,\"d\":true,\"e\":false,\"f\":-2147483648,\"g\":-0.25e1}",
			"{a:u=2147483648 b:u=18446744071562067967 c:f=0x1.8p+0 d:i=1 e:i=0 f:i=-2147483648 g:f=-0x1.4p+1}" },
		{ "{\"o\":{\"x\":[1,[2,{}]]},\"o\":[]}", "{o{x{0:i=1 1{0:i=2 1{}}}} o{}}" },
		{ "{\"\":5,\"k\":6,\"\":7}", "{0:i=5 k:i=6 2:i=7}" },
		{ " \n/* a comment */ {\"a\" /* here */ : 1} /* after */ ", "{a:i=1}" },
		{ "{\"t\":\"\\u00e9\\n\"}", "{t:s=\xc3\xa9\n}" },
		// A member list without braces: its single member is the answer, whatever its type.
		{ "\"a\": 5", "a:i=5" },
		{ "\"a\": {\"b\": [1]}", "a{b{0:i=1}}" },
		{ "\"a\": \"text\"", "a:s=text" },
	};
	for ( const Case &c : cases )
	{
		KeyValuesPtr pTree = Load( c.pszText );
		ASSERT_NE( nullptr, pTree ) << c.pszText;
		EXPECT_EQ( c.pszExpected, KeyValuesDump( pTree.get() ) ) << c.pszText;
	}

	// 19 levels is the deepest nesting the loader accepts; 20 is refused further down.
	const std::string nested19 = std::string( 19, '[' ) + std::string( 19, ']' );
	EXPECT_NE( nullptr, Load( nested19 ) );
	CAssertCapture asserts; // the pool refuses the long name
	// Among these, "1" has no container, "a" alone becomes {"a"} once wrapped, and the braceless
	// list with two members has no single answer.
	const char *const rgpszInvalid[] = { "", "   ", "[1,]", "{\"a\"}", "[", "[1] [2]", "1", "\"a\":1,\"b\":2", "\"a\"", "[1e5/**/]" };
	for ( const char *pszInvalid : rgpszInvalid )
		EXPECT_EQ( nullptr, Load( pszInvalid ) ) << pszInvalid;
	EXPECT_EQ( nullptr, Load( std::string( 20, '[' ) + std::string( 20, ']' ) ) );
	// The bad name comes second, so a tree that already holds a member has to be given up as a
	// whole.
	EXPECT_EQ( nullptr, Load( "{\"ok\":1,\"" + std::string( 1100, 'k' ) + "\":2}" ) );
	EXPECT_EQ( nullptr, KeyValues::LoadFromJSON( nullptr, 5 ) );

	// From a buffer: white space at the get position is skipped, the rest is read.
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	buf.PutString( "skip\t \n{\"v\":[true]}" );
	// Moves past the four letters of "skip", so reading starts at the tab.
	buf.SeekGet( CUtlBuffer::SEEK_FROM_START, 4 );
	KeyValuesPtr pFromBuffer( KeyValues::LoadFromJSON( buf ) );
	ASSERT_NE( nullptr, pFromBuffer );
	EXPECT_EQ( "{v{0:i=1}}", KeyValuesDump( pFromBuffer.get() ) );
	CUtlBuffer blank( 0, 0, CUtlBuffer::TEXT_BUFFER );
	blank.PutString( " \t" );
	EXPECT_EQ( nullptr, KeyValues::LoadFromJSON( blank ) );
}
