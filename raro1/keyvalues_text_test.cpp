/*
 * Tests the KeyValues text format from both ends: texts are parsed into trees, and trees built by
 * code are written back out. Parse loads a text with its own parser and returns the tree, the
 * outcome and the error text together. Describe flattens a tree into one line, so that a table of
 * cases can compare structure, order and value types in a single string, and Write gives the saved
 * text. Several tests chain the helpers as Parse, Write, Parse to show that written text reads
 * back to the same tree. The expected results of the platform conditions hold for a build where
 * $LINUX and $POSIX are true and $WIN32 is false.
 */
#include "raro1/keyvalues.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlbuffer.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{

// Outcome of one Parse call. The error text is copied out because the parser that collected it
// ends with that call, and the tree can hold keys even when bOk is false.
struct ParseResult
{
	KeyValuesPtr pRoot;
	bool bOk;
	std::string errors;
};

// Reads the text with a parser of its own (reporting off), so the error texts can be inspected.
ParseResult Parse( const std::string &text, bool bEscapes = false, int cubTokenBuffer = 1024 )
{
	// The root starts without a name and the first top-level key that is kept fills it. If nothing
	// is read it stays unnamed, which Describe shows as "{}".
	ParseResult result{ KeyValuesPtr( new KeyValues( HKeySymbol( 0 ) ) ), false, "" };
	// Must come before the load, because the root's setting decides how backslashes in the text
	// are read.
	result.pRoot->SetUsesEscapeSequences( bEscapes );
	CKeyValuesTextParser parser( false, cubTokenBuffer );
	// The size is passed explicitly, so a NUL byte inside the text reaches the reader instead of
	// ending the buffer early.
	CUtlBuffer buf( text.data(), ( int )text.size(), CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	CAssertCapture asserts; // a failed parse asserts once with the resource name
	result.bOk = result.pRoot->LoadFromBuffer( "res", buf, &parser );
	result.errors = parser.GetErrors().Get();
	// Checks both directions: no assert after a good load, exactly one after a failed load. EXPECT
	// is needed here, as the ASSERT macros return without a value and don't compile in a function
	// that returns one.
	EXPECT_EQ( result.bOk ? 0 : 1, asserts.CountOf( "Error while parsing text KeyValues for resource res" ) );
	return result;
}

std::string Write( KeyValues *pRoot, bool bAllPeers = true, int nFlags = 0 )
{
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	EXPECT_TRUE( pRoot->SaveToBuffer( buf, bAllPeers, nFlags ) );
	// TellPut gives the number of bytes written, so the string is built by length and needs no
	// terminator in the buffer.
	return std::string( reinterpret_cast< const char * >( buf.Base() ), buf.TellPut() );
}

// "name=value" for every value key, "name{...}" for sections, peers joined by ' '.
std::string Describe( KeyValues *pNode )
{
	std::string text;
	// The loop walks the peers and the recursion goes down to the children. A null node gives an
	// empty string, so a section without keys comes out as "n{}".
	for ( ; pNode; pNode = pNode->GetNextKey() )
	{
		if ( !text.empty() )
			text += ' ';
		text += pNode->GetName();
		// A key with neither value nor children also has TYPE_NONE, so it looks like an empty
		// section, as with "old{}" in StringEntryPoints.
		if ( pNode->GetDataType() == KeyValues::TYPE_NONE )
		{
			text += '{';
			text += Describe( pNode->GetFirstSubKey() );
			text += '}';
		}
		else
		{
			// FormatValue leaves the node as it is (GetString would rewrite numbers as text).
			char szValue[ 256 ];
			KeyValues::FormatValue( szValue, sizeof( szValue ), pNode );
			// The '#' marks values stored as int, which keeps 42 as a number apart from text made
			// of digits: "i=#42" against "a=007".
			text += ( pNode->GetDataType() == KeyValues::TYPE_INT ? "=#" : "=" );
			text += szValue;
		}
	}
	return text;
}

std::string ReadFixture( const char *pszName )
{
	// Binary mode keeps the line endings of the file as they are. A file that can't be opened
	// gives an empty string, which the caller has to check.
	std::ifstream file( std::string( KESTREL_TESTDATA_DIR ) + "/" + pszName, std::ios::binary );
	std::stringstream stream;
	stream << file.rdbuf();
	return stream.str();
}

} // namespace

TEST( KeyValuesText, StructureAndValueTypes )
{
	struct Case { const char *pszText; const char *pszExpected; };
	// Quotes don't make a value text: "2" still becomes an int. Leading blanks and a plus sign are
	// accepted (" 12" gives 12), while a trailing blank, leading zeros or a value past the int
	// range leave text, so -2147483648 is an int and 2147483648 is not. A bare '=' between key and
	// value is skipped, but a quoted one is an ordinary name. The byte order mark is a literal of
	// its own because the 'b' of "bom" would otherwise be read as another hex digit of \xBF.
	const Case cases[] = {
		{ "first { a 1 } second { b \"2\" }", "first{a=#1} second{b=#2}" },
		{ "\xEF\xBB\xBF" "bom { k v }", "bom{k=v}" },
		{ "n { i 42 j -7 z \"0\" p +3 b \" 12\" m -2147483648 }", "n{i=#42 j=#-7 z=#0 p=#3 b=#12 m=#-2147483648}" },
		{ "n { a 007 b 3.5 c 2147483648 d \"12 \" e 1,000 f \"\" g - h 0x10 }", "n{a=007 b=3.5 c=2147483648 d=12  e=1,000 f= g=- h=0x10}" },
		{ "n { \"{\" \"}\" \"=\" x }", "n{{=} ==x}" },
		{ "n { k = v s = { x 1 } }", "n{k=v s{x=#1}}" },
		{ "n { k \"a // b\" // a comment\n j 2 } // end", "n{k=a // b j=#2}" },
		{ "n { deep { deeper { k v } } after 1 }", "n{deep{deeper{k=v}} after=#1}" },
	};
	for ( const Case &c : cases )
	{
		// The trace also covers the check inside Parse, so a failure there names the text that
		// caused it.
		SCOPED_TRACE( c.pszText );
		ParseResult result = Parse( c.pszText );
		EXPECT_TRUE( result.bOk ) << result.errors;
		EXPECT_EQ( c.pszExpected, Describe( result.pRoot.get() ) );
	}
}

TEST( KeyValuesText, PlatformConditions )
{
	struct Case { const char *pszText; const char *pszExpected; };
	// A condition may follow the value or stand between key and value. If it holds, the key
	// replaces an earlier one of the same name and takes its place at the end: "k old other 1 k
	// new" gives "other=#1 k=new". If it fails, the key is dropped with its value or section and
	// the earlier one stays, as in "k 1 k = [$WIN32] 2", which keeps 1. A dropped first section
	// leaves the root free for the next, so "a [$WIN32] { x 1 } b { y 2 }" has b as its root.
	const Case cases[] = {
		{ "n { k v [$WIN32] }", "n{}" },
		{ "n { k old k new [$LINUX] }", "n{k=new}" },
		{ "n { k old other 1 k new [$LINUX] }", "n{other=#1 k=new}" },
		{ "n { k [$WIN32] v }", "n{}" },
		{ "n { k [$LINUX] v }", "n{k=v}" },
		{ "n { k [!$WIN32&&$POSIX] v }", "n{k=v}" },
		// A bare token ends at white space, so a blank splits a condition.
		{ "n { k v [$WIN32 ||$POSIX] }", "n{k=v [$WIN32=||$POSIX]}" },
		{ "n { k 1 k = [$LINUX] 2 }", "n{k=#2}" },
		{ "n { k 1 k = [$WIN32] 2 }", "n{k=#1}" },
		{ "n { s [$WIN32] { x 1 } t [$LINUX] { y 1 } }", "n{t{y=#1}}" },
		{ "a [$WIN32] { x 1 } b { y 2 }", "b{y=#2}" },
		// A dropped top-level key after a kept one does not take the keys after it along.
		{ "a { } b [$WIN32] { x 1 } c { y 2 } d { z 3 }", "a{} c{y=#2} d{z=#3}" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		ParseResult result = Parse( c.pszText );
		EXPECT_TRUE( result.bOk ) << result.errors;
		EXPECT_EQ( c.pszExpected, Describe( result.pRoot.get() ) );
	}
}

TEST( KeyValuesText, ParseErrors )
{
	struct Case { const char *pszText; const char *pszError; const char *pszExpected; };
	// The key being read at the error is removed, while those finished before it stay. Because the
	// outer level reads on, leftover tokens can turn into top-level keys: in "n { \"\" 1 }" the
	// empty name ends n, then 1 is taken as a new key, and the brace after it is not the '{' it
	// needs, which leaves "n{} 1{}".
	const Case cases[] = {
		{ "key value", "LoadFromBuffer: missing {   (current key: 'key')", "key{}" },
		{ "n { k }", "RecursiveLoadFromBuffer:  got } in key", "n{}" },
		{ "n { k", "RecursiveLoadFromBuffer:  got NULL key", "n{}" },
		{ "n { k = ", "RecursiveLoadFromBuffer:  got NULL key", "n{}" },
		{ "n { a 1 ", "RecursiveLoadFromBuffer:  got EOF instead of keyname", "n{a=#1}" },
		{ "n { \"\" 1 }", "RecursiveLoadFromBuffer:  got empty keyname", "n{} 1{}" },
		{ "n { k [$LINUX] [$WIN32] v }", "RecursiveLoadFromBuffer:  got conditional between key and value", "n{} v{}" },
		{ "#include", "#include is NULL ", "{}" },
		// An error ends only the section being read: the outer level reads on.
		{ "n { s { k } after 1 } m { x 1 }", "RecursiveLoadFromBuffer:  got } in key", "n{s{} after=#1} m{x=#1}" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		ParseResult result = Parse( c.pszText );
		EXPECT_FALSE( result.bOk );
		// A search rather than a comparison, since one text can give further errors after the
		// expected one. The offset itself is left open.
		EXPECT_NE( std::string::npos, result.errors.find( std::string( "KeyValues Error: " ) + c.pszError + " in file res [offset: " ) ) << result.errors;
		EXPECT_EQ( c.pszExpected, Describe( result.pRoot.get() ) );
	}

	// The error names the keys being read; the private parser spews the first error only.
	ParseResult nested = Parse( "outer { inner { k } }" );
	// The key names follow the offset on a line of their own, outermost first.
	EXPECT_NE( std::string::npos, nested.errors.find( "]\nouter, inner, \n" ) ) << nested.errors;

	KeyValuesPtr pRoot( new KeyValues( "x" ) );
	CSpewCapture spew;
	EXPECT_FALSE( pRoot->LoadFromBuffer( "twice", "a { b } c { d }" ) );
	EXPECT_EQ( 1, spew.Count( "KeyValues Error: RecursiveLoadFromBuffer:  got } in key in file twice" ) );
	// The text is 15 characters long and ends with the brace that breaks section c, so offset 15
	// would belong to the second error. No match here means that the one reported error is that of
	// section a.
	EXPECT_EQ( 0, spew.Count( "KeyValues Error: RecursiveLoadFromBuffer:  got } in key in file twice [offset: 15]" ) );
}

// A name over the pool's limit would be stored unnamed, written as "" and then refused by the reader,
// which would move the keys after it out of their section.
TEST( KeyValuesText, OverlongNamesFailTheirKeyOnly )
{
	// Just fits the default token buffer of 1024 bytes with its terminator, so the name arrives
	// whole and the length check refuses it, not the cutting of long tokens.
	const std::string strLong( 1023, 'q' );
	struct Case { std::string text; const char *pszError; const char *pszExpected; };
	// The refused key takes its value or its whole section with it. Otherwise the 1 or the { x 1 }
	// left behind would be read as the next key and b would end up in the wrong place.
	const Case cases[] = {
		{ "a { \"" + strLong + "\" 1 b 2 }", "RecursiveLoadFromBuffer:  key name too long", "a{b=#2}" },
		{ "a { \"" + strLong + "\" { x 1 } b 2 }", "RecursiveLoadFromBuffer:  key name too long", "a{b=#2}" },
		{ "\"" + strLong + "\" { x 1 } b { y 2 }", "LoadFromBuffer: key name too long", "b{y=#2}" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszError );
		ParseResult result = Parse( c.text );
		EXPECT_FALSE( result.bOk );
		EXPECT_NE( std::string::npos, result.errors.find( c.pszError ) ) << result.errors;
		EXPECT_EQ( c.pszExpected, Describe( result.pRoot.get() ) );
		ParseResult again = Parse( Write( result.pRoot.get() ) );
		EXPECT_TRUE( again.bOk ) << again.errors;
		EXPECT_EQ( c.pszExpected, Describe( again.pRoot.get() ) );
	}

	// Unnamed sub-keys made by code are left out of the text, so what is written reads back.
	KeyValuesPtr pRoot( new KeyValues( "s" ) );
	pRoot->CreateKey( "" )->SetInt( 1 );
	// The named key x goes as well, because leaving out an unnamed key leaves out everything below
	// it.
	pRoot->CreateKey( "" )->CreateKey( "x" )->SetInt( 3 );
	pRoot->CreateKey( "k" )->SetInt( 2 );
	const std::string text = Write( pRoot.get() );
	EXPECT_EQ( "\"s\"\n{\n\t\"k\"\t\t\"2\"\n}\n", text );
	ParseResult written = Parse( text );
	EXPECT_TRUE( written.bOk );
	EXPECT_EQ( "s{k=#2}", Describe( written.pRoot.get() ) );
}

TEST( KeyValuesText, IncludeIsConsumedAndAsserts )
{
	KeyValuesPtr pRoot( new KeyValues( HKeySymbol( 0 ) ) );
	CAssertCapture asserts;
	// The directive matches in any case, and the file name after it is consumed, so a becomes the
	// root. The load still succeeds, unlike a bare "#include" at the end of the text, which is an
	// error.
	EXPECT_TRUE( pRoot->LoadFromBuffer( "base.vdf", "#INCLUDE \"other.vdf\" a { k 1 }" ) );
	EXPECT_EQ( 1, asserts.CountOf( "KeyValues don't support #include anymore, file \"base.vdf\"" ) );
	EXPECT_EQ( "a{k=#1}", Describe( pRoot.get() ) );
}

TEST( KeyValuesText, EscapeSequences )
{
	const std::string text = "n { k \"q\\\"uote\" b \"back\\\\slash\\n\" }";
	ParseResult on = Parse( text, true );
	EXPECT_TRUE( on.bOk ) << on.errors;
	EXPECT_STREQ( "q\"uote", on.pRoot->FindKey( "k" )->GetString() );
	EXPECT_STREQ( "back\\slash\n", on.pRoot->FindKey( "b" )->GetString() );
	// The keys take over the setting of the root they were loaded into.
	EXPECT_TRUE( on.pRoot->FindKey( "k" )->UsesEscapeSequences() );

	ParseResult off = Parse( "n { k \"q\\\"uote\" }", false );
	// With escapes off the backslash is an ordinary character and the quote after it closes the
	// value, leaving q and a backslash. The quotes in the rest of the text no longer pair up, so
	// only k is checked.
	EXPECT_STREQ( "q\\", off.pRoot->FindKey( "k" )->GetString() );

	// Writing escapes quotes always and backslashes only with escape sequences on.
	KeyValuesPtr pNode( new KeyValues( "w" ) );
	pNode->FindKey( "k", true )->SetString( "a\"b\\c" );
	EXPECT_EQ( "\"w\"\n{\n\t\"k\"\t\t\"a\\\"b\\c\"\n}\n", Write( pNode.get() ) );
	// Set on the root after k was created, and it still governs how the value of k is written.
	pNode->SetUsesEscapeSequences( true );
	EXPECT_EQ( "\"w\"\n{\n\t\"k\"\t\t\"a\\\"b\\\\c\"\n}\n", Write( pNode.get() ) );
	EXPECT_STREQ( "\"w\"\n{\n\t\"k\"\t\t\"a\\\"b\\\\c\"\n}\n", pNode->ToStringWithEscapes().Get() );
}

TEST( KeyValuesText, OverlongTokensAreCutAndReportedOnce )
{
	struct Case { const char *pszText; const char *pszExpected; };
	const Case cases[] = {
		// Token buffer of 16 bytes: 15 characters are kept.
		{ "n { k 0123456789abcdefXYZ }", "n{k=0123456789abcde}" },
		{ "n { k v 0123456789abcdefXYZ 1 }", "n{k=v 0123456789abcde=#1}" },
		{ "n { k \"0123456789abcdefXYZ\" }", "n{k=0123456789abcde}" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		ParseResult result = Parse( c.pszText, false, 16 );
		EXPECT_EQ( c.pszExpected, Describe( result.pRoot.get() ) );
		size_t nReports = 0;
		// Counts occurrences by searching again from one character past the last hit.
		for ( size_t pos = result.errors.find( " ReadToken overflow" ); pos != std::string::npos; pos = result.errors.find( " ReadToken overflow", pos + 1 ) )
			++nReports;
		// Quoted tokens are cut by the delimited-string reader, without a report.
		EXPECT_EQ( c.pszText[ 6 ] == '"' ? 0u : 1u, nReports ) << result.errors;
	}
}

TEST( KeyValuesText, WriterForms )
{
	// Names of this test alone: the key-name pool keeps the first spelling a test program interned.
	KeyValuesPtr pRoot( new KeyValues( "WriterRoot" ) );
	// All 64 bits set: written as the signed -1 by default, and as 18446744073709551615 with
	// k_nSaveUint64Unsigned.
	pRoot->FindKey( "WriterMax", true )->SetUint64( 0xFFFFFFFFFFFFFFFFull );
	pRoot->FindKey( "WriterHalf", true )->SetFloat( 1.5f );
	pRoot->FindKey( "WriterZero", true )->SetFloat( 0.0f );
	pRoot->FindKey( "WriterBig", true )->SetInt64( -9000000000ll );
	// The slash makes a path, and the missing section WriterSub is created on the way to
	// WriterInner.
	pRoot->FindKey( "WriterSub/WriterInner", true )->SetInt( 7 );
	// Color, Ptr and EmptyWide are absent from the expected text: the writer leaves out colours
	// with a message, and pointers and empty wide texts too.
	pRoot->FindKey( "Color", true )->SetColor( Color{ 1, 2, 3, 4 } );
	pRoot->FindKey( "Ptr", true )->SetPointer( pRoot.get() );
	// Starts with a zero byte to show that the length counts and not a terminator: the three bytes
	// become the six hex digits 00ab10.
	const unsigned char rgBytes[] = { 0x00, 0xAB, 0x10 };
	pRoot->FindKey( "WriterBin", true )->SetBinaryString( rgBytes, sizeof( rgBytes ) );
	// The wide character U+00E9 is written as UTF-8, the two bytes C3 A9.
	pRoot->FindKey( "WriterWide", true )->SetWString( L"w\u00e9" );
	pRoot->FindKey( "EmptyWide", true )->SetWString( L"" );

	CSpewCapture spew;
	EXPECT_EQ( "\"WriterRoot\"\n{\n"
			   "\t\"WriterMax\"\t\t\"-1\"\n"
			   "\t\"WriterHalf\"\t\t\"1.5\"\n"
			   "\t\"WriterZero\"\t\t\"0\"\n"
			   "\t\"WriterBig\"\t\t\"-9000000000\"\n"
			   "\t\"WriterSub\"\n\t{\n\t\t\"WriterInner\"\t\t\"7\"\n\t}\n"
			   "\t\"WriterBin\"\t\t\"00ab10\"\n"
			   "\t\"WriterWide\"\t\t\"w\xC3\xA9\"\n"
			   "}\n",
			   Write( pRoot.get() ) );
	// Counted before the next Write, which goes over the colour key again.
	EXPECT_EQ( 1, spew.Count( "KeyValues::RecursiveSaveToFile: TODO, missing code for TYPE_COLOR.\n" ) );

	const std::string lower = Write( pRoot.get(), false, KeyValues::k_nSaveLowercaseNames | KeyValues::k_nSaveUint64Unsigned );
	// Position 0 means that the text starts with this, so the lowered root name and the unsigned
	// number are checked together.
	EXPECT_EQ( 0u, lower.find( "\"writerroot\"\n{\n\t\"writermax\"\t\t\"18446744073709551615\"\n" ) ) << lower;
	// Wide texts keep their names as stored.
	EXPECT_NE( std::string::npos, lower.find( "\t\"WriterWide\"\t\t" ) ) << lower;

	// A valued node written alone gives its name and empty braces; peers follow only when asked.
	KeyValues *pSecond = pRoot->CreatePeerKey( "WriterSecond" );
	pSecond->SetInt( 2 );
	EXPECT_EQ( std::string::npos, Write( pRoot.get(), false ).find( "WriterSecond" ) );
	EXPECT_NE( std::string::npos, Write( pRoot.get(), true ).find( "\"WriterSecond\"\n{\n}\n" ) );
	CUtlString strText;
	EXPECT_TRUE( pSecond->SaveToString( &strText ) );
	EXPECT_STREQ( "\"WriterSecond\"\n{\n}\n", strText.Get() );

	CSpewCapture dump;
	pSecond->DumpToSpew();
	EXPECT_EQ( 1, dump.Count( "\"WriterSecond\"\n{\n}\n" ) );
}

TEST( KeyValuesText, StringEntryPoints )
{
	KeyValuesPtr pRoot( new KeyValues( "keep" ) );
	pRoot->FindKey( "old", true );
	// A null text counts as success and leaves the tree alone, whereas the empty text below is a
	// failure. The cast selects the overload that takes text.
	EXPECT_TRUE( pRoot->LoadFromBuffer( "r", ( const char * )nullptr ) );
	EXPECT_NE( nullptr, pRoot->FindKey( "old" ) );
	{
		CAssertCapture asserts;
		// A failed load asserts, so the capture is limited to this one call by the block around
		// it.
		EXPECT_FALSE( pRoot->MergeFromString( "r", "" ) );
	}
	// Merging keeps what is there and adds to it, while the LoadFromBuffer below replaces the name
	// and all keys.
	EXPECT_TRUE( pRoot->MergeFromString( "r", "keep { new 1 }" ) );
	EXPECT_EQ( "keep{old{} new=#1}", Describe( pRoot.get() ) );
	EXPECT_TRUE( pRoot->LoadFromBuffer( "r", "fresh { x y }" ) );
	EXPECT_EQ( "fresh{x=y}", Describe( pRoot.get() ) );

	KeyValuesPtr pFrom( KeyValues::FromString( "a { k \"x\\\"y\" }" ) );
	// FromString turns escape sequences on by itself, so \" in the text becomes a plain quote in
	// the value.
	EXPECT_TRUE( pFrom->UsesEscapeSequences() );
	EXPECT_EQ( "a{k=x\"y}", Describe( pFrom.get() ) );
	KeyValuesPtr pEmpty( KeyValues::FromString( nullptr ) );
	// Null text gives an empty node and not a null pointer.
	EXPECT_TRUE( pEmpty->IsEmpty() );

	KeyValuesPtr pHolder;
	KeyValuesFromString( pHolder, "one { }" );
	KeyValuesFromString( pHolder, "two { }" ); // the first tree is freed
	EXPECT_STREQ( "two", pHolder->GetName() );
}

TEST( KeyValuesText, ManifestRoundTrip )
{
	const std::string text = ReadFixture( "kv_manifest.txt" );
	// Stops the test if the fixture could not be read, before the checks below go through keys
	// that would not exist.
	ASSERT_FALSE( text.empty() );
	ParseResult first = Parse( text, true );
	ASSERT_TRUE( first.bOk ) << first.errors;
	KeyValues *pManifest = first.pRoot.get();

	EXPECT_STREQ( "manifest", pManifest->GetName() );
	EXPECT_EQ( 1712345678, pManifest->FindKey( "version" )->GetInt() );
	EXPECT_EQ( KeyValues::TYPE_INT, pManifest->GetDataType( "ostype" ) );
	EXPECT_EQ( KeyValues::TYPE_STRING, pManifest->GetDataType( "fallback" ) );
	// GetString is called on text values only, because on a number it would change the stored type
	// and disturb the comparison of the trees below.
	EXPECT_STREQ( "client \"stable\" channel", pManifest->FindKey( "name" )->GetString() );
	EXPECT_STREQ( "C:\\kestrel\\bin", pManifest->FindKey( "path" )->GetString() );
	EXPECT_EQ( 48213557, pManifest->FindKey( "client_linuxarm64/size" )->GetInt() );
	EXPECT_NE( nullptr, pManifest->FindKey( "client_linuxarm64/linux5x-64" ) );
	EXPECT_EQ( nullptr, pManifest->FindKey( "client_linuxarm64/win64" ) );
	EXPECT_STREQ( "linux", pManifest->FindKey( "runtime_linuxarm64/platform" )->GetString() );
	EXPECT_EQ( nullptr, pManifest->FindKey( "runtime_linuxarm64/chromeos" ) );
	EXPECT_STREQ( "kept", pManifest->FindKey( "runtime_linuxarm64/notwindows" )->GetString() );
	EXPECT_STREQ( "yes", pManifest->FindKey( "runtime_linuxarm64/either" )->GetString() );
	EXPECT_EQ( 2, pManifest->FindKey( "kvsign2/keyid" )->GetInt() );

	const std::string written = Write( pManifest );
	// The loaded tree has escapes on and is written that way, so it must be read with the same
	// setting or the backslashes in path would come back doubled.
	ParseResult second = Parse( written, true );
	ASSERT_TRUE( second.bOk ) << second.errors;
	EXPECT_EQ( Describe( pManifest ), Describe( second.pRoot.get() ) );
	// The second writing is compared with the first and not with the fixture, since conditions and
	// layout of the source are not kept in the tree.
	EXPECT_EQ( written, Write( second.pRoot.get() ) );
}

TEST( KeyValuesText, DeepNestingIsRefusedNotRecursedInto )
{
	// 1000 levels read; the 1001st section is skipped whole with one error and reading goes on.
	std::string text;
	for ( int i = 0; i < 1001; ++i )
		text += "d { ";
	text += "inner 1 ";
	// One closing brace for each section, the refused one included. Skipping must consume exactly
	// its own brace, or "after" would not land beside the root.
	for ( int i = 0; i < 1001; ++i )
		text += "} ";
	text += "after { k v }";
	ParseResult result = Parse( text );
	EXPECT_FALSE( result.bOk );
	KeyValues *pDeepest = result.pRoot.get();
	int nLevels = 0;
	while ( pDeepest->FindKey( "d" ) )
	{
		pDeepest = pDeepest->FindKey( "d" );
		++nLevels;
	}
	EXPECT_EQ( 999, nLevels ); // the root is the first of the 1000
	// The refused section leaves no key behind, not even an empty d.
	EXPECT_EQ( nullptr, pDeepest->GetFirstSubKey() );
	EXPECT_STREQ( "v", result.pRoot->GetNextKey()->FindKey( "k" )->GetString() );
	size_t nErrors = 0;
	for ( size_t pos = result.errors.find( "KeyValues Error:" ); pos != std::string::npos; pos = result.errors.find( "KeyValues Error:", pos + 1 ) )
		++nErrors;
	EXPECT_EQ( 1u, nErrors ) << result.errors.substr( 0, 300 );
	EXPECT_NE( std::string::npos, result.errors.find( "RecursiveLoadFromBuffer:  sections nested too deep" ) );

	// A hostile text far deeper than any stack ends quickly with a bounded error text.
	const std::string hostile = std::string( 400000, '{' ).replace( 0, 2, "a " );
	std::string nested;
	for ( int i = 0; i < 200000; ++i )
		nested += "a{";
	// A NUL byte inside the skipped section ends the skipping too.
	const std::string withNul = std::string( 3000, '{' ).replace( 0, 2, "a " ) + std::string( 1, '\0' ) + "}}";
	for ( const std::string *pText : std::vector< const std::string * >{ &hostile, &nested, &withNul } )
	{
		ParseResult deep = Parse( *pText );
		EXPECT_FALSE( deep.bOk );
		// The limit is 1048576 bytes. One error per level would break it: 200000 times the 16
		// characters of "KeyValues Error:" alone is 3200000.
		EXPECT_LT( deep.errors.size(), 1u << 20 );
	}
}
