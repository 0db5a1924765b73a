/*
 * Checks KeyValues node by node: finding and creating keys by path, converting values, storing
 * short and long texts, relinking lists, iterating, and answering through a null pointer. The
 * value tests are tables that pair a setter with the expected answer and status, while
 * CAssertCapture counts the assertions a conversion raises. Text getters can rewrite the stored
 * value in the form asked for, so the order of reads and type checks within a test matters. The
 * structural tests compare SubKeyNames with a list after each group of changes.
 */
#include "raro1/keyvalues.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlbuffer.h"
#include "zuza0/memalloc.h"

namespace
{

// The names of a section's sub-keys, in order.
std::vector< std::string > SubKeyNames( const KeyValues *pSection )
{
	// Takes the section, not its first key, and lists one level. A section without sub-keys gives
	// an empty list.
	std::vector< std::string > names;
	for ( KeyValues *pSub = pSection->GetFirstSubKey(); pSub; pSub = pSub->GetNextKey() )
		names.push_back( pSub->GetName() );
	return names;
}

// root { a { b 1 } c "str" dup "first" dup "second" }
KeyValuesPtr SampleTree()
{
	KeyValuesPtr pRoot( new KeyValues( "root" ) );
	pRoot->FindKey( "a/b", true )->SetInt( 1 );
	pRoot->FindKey( "c", true )->SetString( "str" );
	// CreateKey appends without looking for an existing name, which is how the second "dup" comes
	// about. FindKey with creation would have returned the first one.
	pRoot->CreateKey( "dup" )->SetString( "first" );
	pRoot->CreateKey( "dup" )->SetString( "second" );
	return pRoot;
}

} // namespace

TEST( KeyValuesTree, PathLookup )
{
	KeyValuesPtr pRoot = SampleTree();
	KeyValues *pA = pRoot->FindKey( "a" );
	ASSERT_NE( nullptr, pA );
	KeyValues *pB = pA->FindKey( "b" );
	ASSERT_NE( nullptr, pB );

	struct Case { const char *pszPath; bool bCreate; KeyValues *pExpected; };
	// An empty or null path is the node itself, and a slash at the end is ignored. A slash in
	// front or a doubled one leaves an empty step, which fails even when creation is allowed.
	const Case cases[] = {
		{ "", false, pRoot.get() },
		{ nullptr, true, pRoot.get() },
		{ "a/", false, pA },
		{ "a/b", false, pB },
		{ "A/B", false, pB },
		{ "a/b/", false, pB },
		{ "/a", false, nullptr },
		{ "/a", true, nullptr },
		{ "a//b", false, nullptr },
		{ "a//b", true, nullptr },
		{ "a/missing", false, nullptr },
		{ "never_seen_name_anywhere", false, nullptr },
	};
	// The message replaces a null path with a word, since a null pointer cannot be printed as
	// text.
	for ( const Case &c : cases )
		EXPECT_EQ( c.pExpected, pRoot->FindKey( c.pszPath, c.bCreate ) ) << ( c.pszPath ? c.pszPath : "(null)" ) << " create " << c.bCreate;
	// Failed creating lookups left no keys behind.
	EXPECT_EQ( ( std::vector< std::string >{ "a", "c", "dup", "dup" } ), SubKeyNames( pRoot.get() ) );
	// In particular "a//b" must not have made an empty-named key below a before failing.
	EXPECT_EQ( ( std::vector< std::string >{ "b" } ), SubKeyNames( pA ) );

	// Duplicates: the first one wins, by name and by symbol.
	EXPECT_STREQ( "first", pRoot->FindKey( "DUP" )->GetString() );
	EXPECT_STREQ( "first", pRoot->FindKey( KeyValuesSystem()->GetSymbolForString( "dup" ) )->GetString() );
	// Symbol 0 stands for no name and acts like the empty path.
	EXPECT_EQ( pRoot.get(), pRoot->FindKey( HKeySymbol( 0 ) ) );

	// Creating appends at the end, with every level.
	KeyValues *pNew = pRoot->FindKey( "x/y/z", true );
	ASSERT_NE( nullptr, pNew );
	EXPECT_EQ( pNew, pRoot->FindKey( "X/Y/Z" ) );
	EXPECT_EQ( "x", SubKeyNames( pRoot.get() ).back() );
}

TEST( KeyValuesTree, CreatingBelowAValueMakesItASection )
{
	KeyValuesPtr pRoot = SampleTree();
	KeyValues *pC = pRoot->FindKey( "c" );
	ASSERT_EQ( KeyValues::TYPE_STRING, pC->GetDataType() );
	// The key c holds "str". Creating d below it drops the text, because a node has either a value
	// or sub-keys.
	KeyValues *pD = pRoot->FindKey( "c/d", true );
	ASSERT_NE( nullptr, pD );
	EXPECT_EQ( KeyValues::TYPE_NONE, pC->GetDataType() );
	EXPECT_EQ( pD, pC->GetFirstSubKey() );
	EXPECT_EQ( ( std::vector< std::string >{ "d" } ), SubKeyNames( pC ) );
	// A section has no text, so the default of GetString comes back, not the old "str".
	EXPECT_STREQ( "", pC->GetString() );

	// The symbol forms do the same.
	KeyValues *pE = pRoot->FindKey( "e", true );
	pE->SetInt( 5 );
	KeyValues *pF = pE->FindKey( KeyValuesSystem()->GetSymbolForString( "f" ), true );
	EXPECT_EQ( pF, pE->GetFirstSubKey() );
	EXPECT_EQ( KeyValues::TYPE_NONE, pE->GetDataType() );

	// A setter on a section frees its sub-keys.
	pRoot->FindKey( "a" )->SetInt( 3 );
	EXPECT_EQ( nullptr, pRoot->FindKey( "a" )->GetFirstSubKey() );
	EXPECT_EQ( nullptr, pRoot->FindKey( "a/b" ) );
}

TEST( KeyValuesTree, NamesAreCaselessAndKeepTheFirstSpelling )
{
	// The names in this test are meant to be its own. The pool is shared by the whole process, so
	// another test using one of them earlier could fix a different spelling.
	KeyValuesPtr pRoot( new KeyValues( "CaselessNamesTop" ) );
	pRoot->CreateKey( "FirstSpellingOfThisName" );
	EXPECT_NE( nullptr, pRoot->FindKey( "FIRSTSPELLINGOFTHISNAME" ) );
	// A separate tree still gets the spelling first used in pRoot, so the spelling belongs to the
	// pool and not to the tree.
	KeyValuesPtr pOther( new KeyValues( "firstspellingofthisname" ) );
	EXPECT_STREQ( "FirstSpellingOfThisName", pOther->GetName() );
	pOther->SetName( nullptr );
	EXPECT_STREQ( "", pOther->GetName() );
	EXPECT_EQ( 0u, pOther->GetKeySymbol() );
}

TEST( KeyValuesTree, GetIntConversions )
{
	// The setters are plain function pointers, which works because none of the lambdas captures
	// anything.
	struct Case { const char *pszLabel; void ( *set )( KeyValues * ); int nExpected; EConversionStatus eStatus; int nAsserts; };
	// "abc" reads as 0 and not as the default -99, which is kept for empty text, sections and
	// numbers that do not fit. A uint64 up to 2^32-1 keeps its 32 bits, so 0x80000000 becomes
	// INT_MIN, while 2^32 gives the default and an assertion although the status says OK. A float
	// loses its fraction, -3.7 to -3, and is held at INT_MAX when too large.
	const Case cases[] = {
		{ "abc", []( KeyValues *p ) { p->SetString( "abc" ); }, 0, k_EConversionTrailingText, 0 },
		{ "12abc", []( KeyValues *p ) { p->SetString( "12abc" ); }, 12, k_EConversionTrailingText, 0 },
		{ "empty", []( KeyValues *p ) { p->SetString( "" ); }, -99, k_EConversionEmptyText, 0 },
		{ "hex", []( KeyValues *p ) { p->SetString( "0x10" ); }, 16, k_EConversionOK, 0 },
		{ "section", []( KeyValues *p ) { p->CreateKey( "child" ); }, -99, k_EConversionNoValue, 0 },
		{ "wide", []( KeyValues *p ) { p->SetWString( L"-42z" ); }, -42, k_EConversionTrailingText, 0 },
		{ "float", []( KeyValues *p ) { p->SetFloat( -3.7f ); }, -3, k_EConversionOK, 0 },
		{ "huge float", []( KeyValues *p ) { p->SetFloat( 1e20f ); }, INT_MAX, k_EConversionOK, 0 },
		{ "uint64 2^31", []( KeyValues *p ) { p->SetUint64( 0x80000000ull ); }, INT_MIN, k_EConversionOK, 0 },
		{ "uint64 2^32-1", []( KeyValues *p ) { p->SetUint64( 0xFFFFFFFFull ); }, -1, k_EConversionOK, 0 },
		{ "uint64 2^32", []( KeyValues *p ) { p->SetUint64( 0x100000000ull ); }, -99, k_EConversionOK, 1 },
		{ "int64 small", []( KeyValues *p ) { p->SetInt64( -7 ); }, -7, k_EConversionOK, 0 },
		{ "int64 large", []( KeyValues *p ) { p->SetInt64( -0x100000000ll ); }, -99, k_EConversionOK, 1 },
		{ "color", []( KeyValues *p ) { p->SetColor( Color{ 1, 0, 0, 0 } ); }, 1, k_EConversionOK, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszLabel );
		KeyValuesPtr pKey( new KeyValues( "key" ) );
		c.set( pKey.get() );
		// Starts after the setter, so the count covers GetInt alone.
		CAssertCapture asserts;
		// Begins with a status that most rows do not expect, so a getter that forgot to write it
		// would be noticed there.
		EConversionStatus eStatus = k_EConversionEmptyText;
		EXPECT_EQ( c.nExpected, pKey->GetInt( -99, &eStatus ) );
		EXPECT_EQ( c.eStatus, eStatus );
		// The rows for int64 look for this text as well, though it speaks of uint64.
		EXPECT_EQ( c.nAsserts, asserts.CountOf( "can't convert uint64 to int32 (data loss)" ) );
	}
}

TEST( KeyValuesTree, WideAndFloatAndBoolConversions )
{
	struct FloatCase { const char *pszText; float flExpected; EConversionStatus eStatus; };
	// The default is 7, which only the empty text returns. "2.5x" keeps the number read before the
	// stray letter and reports the rest in the status.
	const FloatCase floats[] = {
		{ "1.5e3", 1500.0f, k_EConversionOK },
		{ "2.5x", 2.5f, k_EConversionTrailingText },
		{ "", 7.0f, k_EConversionEmptyText },
		{ "-0.25", -0.25f, k_EConversionOK },
	};
	for ( const FloatCase &c : floats )
	{
		KeyValuesPtr pKey( new KeyValues( "f", "v", c.pszText ) );
		EConversionStatus eStatus;
		EXPECT_FLOAT_EQ( c.flExpected, pKey->FindKey( "v" )->GetFloat( 7.0f, &eStatus ) ) << c.pszText;
		EXPECT_EQ( c.eStatus, eStatus ) << c.pszText;
	}

	struct BoolCase { const char *pszText; bool bExpected; EConversionStatus eStatus; };
	// The default passed below is true. So "yes" giving false shows that unknown text does not
	// fall back to the default, while empty text does.
	const BoolCase bools[] = {
		{ "TRUE", true, k_EConversionOK },
		{ "False", false, k_EConversionOK },
		{ "1", true, k_EConversionOK },
		{ "0", false, k_EConversionOK },
		{ "yes", false, k_EConversionTrailingText },
		{ "", true, k_EConversionEmptyText },
	};
	for ( const BoolCase &c : bools )
	{
		KeyValuesPtr pKey( new KeyValues( "b", "v", c.pszText ) );
		EConversionStatus eStatus;
		EXPECT_EQ( c.bExpected, pKey->FindKey( "v" )->GetBool( true, &eStatus ) ) << c.pszText;
		EXPECT_EQ( c.eStatus, eStatus ) << c.pszText;
	}
	// Wide text is compared without regard to case too. The default is false here, so true must
	// come from the text.
	KeyValuesPtr pWide( new KeyValues( "w", "v", L"tRuE" ) );
	EXPECT_TRUE( pWide->FindKey( "v" )->GetBool( false ) );

	// 64-bit getters.
	KeyValuesPtr pNumbers( new KeyValues( "n" ) );
	pNumbers->FindKey( "neg", true )->SetInt64( -1 );
	pNumbers->FindKey( "big", true )->SetUint64( 0xFFFFFFFFFFFFFFFFull );
	pNumbers->FindKey( "text", true )->SetString( "18446744073709551615" );
	pNumbers->FindKey( "int", true )->SetInt( -2 );
	CAssertCapture asserts;
	// A negative int64 has no unsigned counterpart, so the default 5 comes back with an assertion.
	EXPECT_EQ( 5u, pNumbers->FindKey( "neg" )->GetUint64( 5 ) );
	EXPECT_EQ( 1, asserts.CountOf( "can't convert int64 to uint64 (negative number)" ) );
	// 2^64-1 is above the largest int64, so this is the same refusal in the other direction.
	EXPECT_EQ( 6, pNumbers->FindKey( "big" )->GetInt64( 6 ) );
	EXPECT_EQ( 1, asserts.CountOf( "can't convert uint64 to int64 (data loss)" ) );
	// The same number as text is read in full 64 bits, with no detour through a signed or smaller
	// type.
	EXPECT_EQ( 0xFFFFFFFFFFFFFFFFull, pNumbers->FindKey( "text" )->GetUint64() );
	// A plain int is widened with its sign, so -2 becomes 2^64-2. The default is not used, unlike
	// for a negative int64 above.
	EXPECT_EQ( 0xFFFFFFFFFFFFFFFEull, pNumbers->FindKey( "int" )->GetUint64() );
	EXPECT_EQ( -2, pNumbers->FindKey( "int" )->GetInt64() );
	// A float cannot hold 2^64-1 exactly and rounds it to 2^64, about 1.8446744e19.
	EXPECT_FLOAT_EQ( 1.8446744e19f, pNumbers->FindKey( "big" )->GetFloat() );

	// The text parsers alone assert without a status and still answer.
	EXPECT_EQ( 12, GetIntFromString( "12", 0, nullptr ) );
	EXPECT_EQ( 1, asserts.CountOf( "GetIntFromString() did not get correct peCS parameter" ) );
}

TEST( KeyValuesTree, GetStringRewritesNumbersAsText )
{
	struct Case { const char *pszLabel; void ( *set )( KeyValues * ); const char *pszExpected; };
	// Floats get six decimals, and wide text becomes UTF-8. The last literal is split after \xA9
	// because a hex escape takes as many digits as follow, and the "d" of "de" would be read as
	// one.
	const Case cases[] = {
		{ "int", []( KeyValues *p ) { p->SetInt( 42 ); }, "42" },
		{ "float", []( KeyValues *p ) { p->SetFloat( 0.5f ); }, "0.500000" },
		{ "uint64", []( KeyValues *p ) { p->SetUint64( 0xFFFFFFFFFFFFFFFFull ); }, "18446744073709551615" },
		{ "int64", []( KeyValues *p ) { p->SetInt64( -5 ); }, "-5" },
		{ "wide", []( KeyValues *p ) { p->SetWString( L"w\u00e9de text beyond four" ); }, "w\xC3\xA9" "de text beyond four" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszLabel );
		KeyValuesPtr pKey( new KeyValues( "key" ) );
		c.set( pKey.get() );
		EXPECT_STREQ( c.pszExpected, pKey->GetString( "default" ) );
		// The first read has replaced the number with its text inside the node. The second read
		// must then find the same text in the stored string.
		EXPECT_EQ( KeyValues::TYPE_STRING, pKey->GetDataType() );
		EXPECT_STREQ( c.pszExpected, pKey->GetString( "default" ) );
	}

	KeyValuesPtr pSection( new KeyValues( "section" ) );
	EXPECT_STREQ( "default", pSection->GetString( "default" ) );
	// A colour has no text form here: the default comes back and the stored value stays a colour,
	// unlike the numbers above.
	pSection->SetColor( Color{ 1, 2, 3, 4 } );
	EXPECT_STREQ( "default", pSection->GetString( "default" ) );
	EXPECT_EQ( KeyValues::TYPE_COLOR, pSection->GetDataType() );

	// GetWString converts the other way.
	KeyValuesPtr pText( new KeyValues( "t" ) );
	pText->SetString( "h\xC3\xA9llo" );
	// Starts from UTF-8 bytes, so the two bytes C3 A9 must become one wide character. The node
	// holds wide text afterwards.
	EXPECT_STREQ( L"h\u00e9llo", pText->GetWString() );
	EXPECT_EQ( KeyValues::TYPE_WSTRING, pText->GetDataType() );
	pText->SetInt( -12 );
	EXPECT_STREQ( L"-12", pText->GetWString() );
}

TEST( KeyValuesTree, ShortTextsLiveInTheNode )
{
	struct Case { const char *pszText; const wchar_t *pwszText; int64_t nNewBlocks; };
	// The limit is 16 bytes with the terminator. Fifteen characters need 16 bytes and stay inside
	// the node, while sixteen need 17 and take a block. With a wchar_t of 4 bytes, L"abc" needs 16
	// bytes and L"abcd" 20.
	const Case cases[] = {
		{ "fifteen chars..", nullptr, 0 },
		{ "sixteen chars...", nullptr, 1 },
		{ nullptr, L"abc", 0 },
		{ nullptr, L"abcd", 1 },
	};
	for ( const Case &c : cases )
	{
		KeyValuesPtr pKey( new KeyValues( "key" ) );
		// Read after the node exists, so the node's own block is not counted.
		const int64_t nBefore = g_pMemAllocKestrel()->GetBlocksAllocated();
		if ( c.pszText )
			pKey->SetString( c.pszText );
		else
			pKey->SetWString( c.pwszText );
		EXPECT_EQ( c.nNewBlocks, g_pMemAllocKestrel()->GetBlocksAllocated() - nBefore ) << ( c.pszText ? c.pszText : "wide" );
		if ( c.pszText )
			EXPECT_STREQ( c.pszText, pKey->GetString() );
		else
			EXPECT_STREQ( c.pwszText, pKey->GetWString() );
		// Replacing the text with a number must give its block back, which the count below checks.
		pKey->SetInt( 1 );
		EXPECT_EQ( 0, g_pMemAllocKestrel()->GetBlocksAllocated() - nBefore );
	}

	// Setting a node's own text back to it keeps the text.
	KeyValuesPtr pKey( new KeyValues( "self" ) );
	pKey->SetString( "a text long enough for the heap" );
	// The argument points into the block that the call is about to replace, so the text has to be
	// copied before the old block is freed.
	pKey->SetString( pKey->GetString() );
	EXPECT_STREQ( "a text long enough for the heap", pKey->GetString() );
	pKey->SetWString( L"wide text on the heap" );
	pKey->SetWString( pKey->GetWString() );
	EXPECT_STREQ( L"wide text on the heap", pKey->GetWString() );
}

TEST( KeyValuesTree, NumberedKeys )
{
	KeyValuesPtr pRoot( new KeyValues( "numbers" ) );
	// An empty section starts at 0.
	EXPECT_STREQ( "0", pRoot->CreateNumberedKey()->GetName() );

	KeyValuesPtr pMixed( new KeyValues( "mixed" ) );
	// The largest number in use is 7, so the next is 8. The name "abc" does not count as larger.
	for ( const char *pszName : { "0", "7", "abc" } )
		pMixed->CreateKey( pszName );
	EXPECT_STREQ( "8", pMixed->CreateNumberedKey()->GetName() );
	pMixed->CreateKey( "20" ); // not seen by the cached next number
	EXPECT_STREQ( "9", pMixed->CreateNumberedKey()->GetName() );
	// Clearing also forgets the remembered next number, or the new key would be called "10".
	pMixed->Clear();
	EXPECT_STREQ( "0", pMixed->CreateNumberedKey()->GetName() );

	KeyValuesPtr pLetters( new KeyValues( "letters" ) );
	// A name without digits counts as 0 in the search, so the first number is 1 here, not 0 as in
	// an empty section.
	pLetters->CreateKey( "abc" );
	EXPECT_STREQ( "1", pLetters->CreateNumberedKey()->GetName() );
}

TEST( KeyValuesTree, AddingAndRemovingKeys )
{
	KeyValuesPtr pRoot( new KeyValues( "root" ) );
	// Set before the keys are made, because new keys take the setting over when they are created.
	pRoot->SetUsesEscapeSequences( true );
	KeyValues *pA = pRoot->CreateKey( "a" );
	KeyValues *pB = pRoot->CreateKeyAfter( "b", pA );
	// A peer goes directly after the node it is called on, so it lands ahead of b, which was there
	// first.
	KeyValues *pPeer = pA->CreatePeerKey( "between" );
	EXPECT_EQ( ( std::vector< std::string >{ "a", "between", "b" } ), SubKeyNames( pRoot.get() ) );
	EXPECT_TRUE( pA->UsesEscapeSequences() );
	EXPECT_TRUE( pPeer->UsesEscapeSequences() );
	EXPECT_TRUE( pB->UsesEscapeSequences() );

	// A chain is appended whole.
	KeyValues *pChain = new KeyValues( "c1" );
	pChain->CreatePeerKey( "c2" );
	// The whole chain now belongs to pRoot, so c1 and c2 are not deleted separately.
	pRoot->AddSubKey( pChain );
	EXPECT_EQ( ( std::vector< std::string >{ "a", "between", "b", "c1", "c2" } ), SubKeyNames( pRoot.get() ) );

	EXPECT_EQ( pPeer, pRoot->RemoveSubKey( pPeer ) );
	// The removed key must lose its link, or deleting or reinserting it would take the rest of the
	// old list along.
	EXPECT_EQ( nullptr, pPeer->GetNextKey() );
	EXPECT_EQ( nullptr, pRoot->RemoveSubKey( nullptr ) );
	// A local copy of the head pointer is enough because the replaced key is not the first.
	// Replacing the first one would change pHead but not the pointer inside pRoot.
	KeyValues *pHead = pRoot->GetFirstSubKey();
	EXPECT_TRUE( KeyValues::ReplaceSubKey( &pHead, pB, pPeer ) );
	EXPECT_EQ( nullptr, pB->GetNextKey() );
	// b has left the list by now, so there is nothing to replace, and the list stays as it is.
	EXPECT_FALSE( KeyValues::ReplaceSubKey( &pHead, pB, pPeer ) );
	// The replaced key belongs to the test again. Its link was cut, so Delete frees b and not the
	// keys that stood after it.
	pB->Delete();
	EXPECT_EQ( ( std::vector< std::string >{ "a", "between", "c1", "c2" } ), SubKeyNames( pRoot.get() ) );

	KeyValues *pFirst = new KeyValues( "first" );
	KeyValues *pList = nullptr;
	// The list starts as a null pointer. Each insertion makes the new key the head and links it to
	// the former one, so pList ends as zero, first.
	KeyValues::InsertSubKeyAtHead( &pList, pFirst );
	EXPECT_EQ( nullptr, pFirst->GetNextKey() );
	KeyValues *pZero = new KeyValues( "zero" );
	KeyValues::InsertSubKeyAtHead( &pList, pZero );
	EXPECT_EQ( pFirst, pZero->GetNextKey() );
	// The two keys have no parent, so Delete on the head has to free both.
	pList->Delete();

	pRoot->FindKey( "between/deep/x", true );
	// Removes the last step of the path with everything below it and leaves "between" in place.
	pRoot->DeleteSubKey( "between/deep" );
	EXPECT_EQ( nullptr, pRoot->FindKey( "between/deep" ) );
	EXPECT_NE( nullptr, pRoot->FindKey( "between" ) );
	pRoot->DeleteSubKey( KeyValuesSystem()->GetSymbolForString( "c1" ) );
	pRoot->DeleteSubKey( "" ); // names this node: nothing happens
	EXPECT_EQ( ( std::vector< std::string >{ "a", "between", "c2" } ), SubKeyNames( pRoot.get() ) );

	// Puts the name at three depths: directly in pRoot, below a, and below a/keep with a sub-key
	// of its own. The symbol is asked for as "DROP" and still matches, since names are caseless.
	pRoot->FindKey( "a/drop", true )->SetInt( 1 );
	pRoot->FindKey( "a/keep/drop/inner", true );
	pRoot->FindKey( "drop", true );
	pRoot->RecursiveRemoveKeysNamed( KeyValuesSystem()->GetSymbolForString( "DROP" ) );
	EXPECT_EQ( nullptr, pRoot->FindKey( "drop" ) );
	EXPECT_EQ( nullptr, pRoot->FindKey( "a/drop" ) );
	EXPECT_EQ( nullptr, pRoot->FindKey( "a/keep/drop" ) );
	EXPECT_NE( nullptr, pRoot->FindKey( "a/keep" ) );

	// Empties the contents, but the name and the escape setting stay.
	pRoot->Clear();
	EXPECT_TRUE( pRoot->IsEmpty() );
	// Names are caseless: the spelling is the first the process gave the pool, maybe another test's.
	EXPECT_STRCASEEQ( "root", pRoot->GetName() );
	EXPECT_TRUE( pRoot->UsesEscapeSequences() );
}

TEST( KeyValuesTree, IterationAndDeletingAChain )
{
	// Values and sections alternate, so each of the two iterations has to step over keys of the
	// other kind.
	KeyValuesPtr pRoot( new KeyValues( "root" ) );
	pRoot->FindKey( "v1", true )->SetInt( 1 );
	pRoot->FindKey( "s1", true );
	pRoot->FindKey( "v2", true )->SetString( "x" );
	pRoot->FindKey( "s2/inner", true );
	std::vector< std::string > sections, values;
	for ( KeyValues *p = pRoot->GetFirstSectionSubKey(); p; p = p->GetNextSectionKey() )
		sections.push_back( p->GetName() );
	for ( KeyValues *p = pRoot->GetFirstValueKey(); p; p = p->GetNextValueKey() )
		values.push_back( p->GetName() );
	EXPECT_EQ( ( std::vector< std::string >{ "s1", "s2" } ), sections );
	EXPECT_EQ( ( std::vector< std::string >{ "v1", "v2" } ), values );
	EXPECT_EQ( nullptr, pRoot->FindKey( "v1" )->GetFirstSubKey() );
	EXPECT_EQ( KeyValues::TYPE_INT, pRoot->GetDataType( "v1" ) );
	// A missing key reports the same type as a section, so the type alone does not tell the two
	// apart.
	EXPECT_EQ( KeyValues::TYPE_NONE, pRoot->GetDataType( "missing" ) );
	EXPECT_FALSE( pRoot->IsEmpty() );
	// A value counts as content. Only a section without sub-keys is empty.
	EXPECT_FALSE( pRoot->FindKey( "v1" )->IsEmpty() );
	EXPECT_TRUE( pRoot->FindKey( "s1" )->IsEmpty() );

	// Delete on the head frees every top-level node after it (the leak checker sees the rest).
	KeyValues *pChain = new KeyValues( "one" );
	// Both peers go in right after the head, so the chain is one, two, three. The middle node has
	// a subtree and a long text, which must be freed along with it.
	pChain->CreatePeerKey( "three" );
	pChain->CreatePeerKey( "two" )->FindKey( "sub/sub", true )->SetString( "a text long enough for the heap" );
	pChain->Delete();

	KeyValuesPtr pEscapes( new KeyValues( "e" ) );
	pEscapes->FindKey( "a/b", true );
	// The second argument carries the setting down to every level. Without it, as in the call
	// below, the sub-keys keep what they had.
	pEscapes->SetUsesEscapeSequences( true, true );
	EXPECT_TRUE( pEscapes->FindKey( "a/b" )->UsesEscapeSequences() );
	pEscapes->SetUsesEscapeSequences( false );
	EXPECT_TRUE( pEscapes->FindKey( "a" )->UsesEscapeSequences() );
}

TEST( KeyValuesTree, OtherValues )
{
	KeyValuesPtr pRoot( new KeyValues( "root" ) );
	// Has a zero in the middle and a byte above 0x7f, so treating the block as text would cut or
	// change it.
	const unsigned char rgBytes[] = { 'a', 0, 'b', 0xFF };
	KeyValues *pBinary = pRoot->CreateKey( "bin" );
	pBinary->SetBinaryString( rgBytes, sizeof( rgBytes ) );
	CUtlBuffer out;
	// Four bytes written beforehand. The put position is 4 afterwards, not 8, so GetBinaryString
	// replaces the contents instead of appending.
	out.PutInt( 7 );
	EXPECT_TRUE( pBinary->GetBinaryString( out ) );
	ASSERT_EQ( 4, out.TellPut() );
	EXPECT_EQ( 0, memcmp( rgBytes, out.Base(), 4 ) );
	EXPECT_FALSE( pRoot->GetBinaryString( out ) );
	// Too small for the value on purpose: the text is cut, the last place holds the terminator,
	// and the result is still true.
	char szBuf[ 3 ];
	EXPECT_TRUE( KeyValues::FormatValue( szBuf, sizeof( szBuf ), pBinary ) );
	EXPECT_EQ( 'a', szBuf[ 0 ] );
	EXPECT_EQ( '\0', szBuf[ 2 ] );
	// A null node can be formatted, whereas a section has no value to write and gives false.
	EXPECT_TRUE( KeyValues::FormatValue( szBuf, sizeof( szBuf ), nullptr ) );
	EXPECT_FALSE( KeyValues::FormatValue( szBuf, sizeof( szBuf ), pRoot.get() ) );

	KeyValues *pColor = pRoot->CreateKey( "color" );
	pColor->SetColor( Color{ 1, 2, 250, 4 } );
	char szColor[ 64 ];
	KeyValues::FormatValue( szColor, sizeof( szColor ), pColor );
	// Each component is written as two upper-case hex digits, so 250 becomes FA.
	EXPECT_STREQ( "RGBA: 01 02 FA 04", szColor );
	EXPECT_EQ( ( Color{ 1, 2, 250, 4 } ), pRoot->GetColor( "color", Color() ) );
	// Setting by path makes the missing levels "made" and "by" on the way.
	pRoot->SetColor( "made/by/path", Color{ 9, 9, 9, 9 } );
	EXPECT_EQ( ( Color{ 9, 9, 9, 9 } ), pRoot->GetColor( "made/by/path", Color() ) );

	struct ColorCase { const char *pszText; Color expected; };
	const Color def{ 10, 20, 30, 40 };
	// Components missing from the text come from the default: "5 6" keeps 30 and 40. Numbers
	// outside 0 to 255 give 0, so -1 and 256.5 fall back neither to the default nor to the nearest
	// limit.
	const ColorCase colors[] = {
		{ "1 2 3 4", Color{ 1, 2, 3, 4 } },
		{ "5 6", Color{ 5, 6, 30, 40 } },
		{ "-1 256.5 7 8", Color{ 0, 0, 7, 8 } },
	};
	for ( const ColorCase &c : colors )
	{
		pColor->SetString( c.pszText );
		EXPECT_EQ( c.expected, pColor->GetColor( def ) ) << c.pszText;
	}
	// As a number, 0x1FF gives the first component 0xFF, and the other three come from the
	// default.
	pColor->SetInt( 0x1FF );
	EXPECT_EQ( ( Color{ 0xFF, 20, 30, 40 } ), pColor->GetColor( def ) );

	int nTarget = 0;
	KeyValues *pPointer = pRoot->CreateKey( "ptr" );
	pPointer->SetPointer( &nTarget );
	EXPECT_EQ( &nTarget, pPointer->GetPointer() );
	// The key holds an int by now, so it yields the default address and not a pointer made from
	// the number.
	EXPECT_EQ( nullptr, pColor->GetPointer( &nTarget ) );

	KeyValues *pSecret = pRoot->CreateKey( "secret" );
	// One text lies inside the node and the other in a heap block, so both kinds of storage are
	// wiped. The key stays a string, now empty.
	for ( const char *pszSecret : { "short", "a secret long enough for the heap" } )
	{
		pSecret->SetString( pszSecret );
		EXPECT_TRUE( pSecret->WipeStringValue() );
		EXPECT_EQ( KeyValues::TYPE_STRING, pSecret->GetDataType() );
		EXPECT_STREQ( "", pSecret->GetString() );
	}
	EXPECT_FALSE( pColor->WipeStringValue() );
}

TEST( KeyValuesTree, ConvenienceConstructors )
{
	// A null value still makes the key k2, holding empty text. That is why GetString returns ""
	// there and not the default.
	KeyValuesPtr pTwoTexts( new KeyValues( "n", "k1", "v1", "k2", nullptr ) );
	EXPECT_STREQ( "v1", pTwoTexts->FindKey( "k1" )->GetString() );
	EXPECT_EQ( KeyValues::TYPE_STRING, pTwoTexts->GetDataType( "k2" ) );
	EXPECT_STREQ( "", pTwoTexts->FindKey( "k2" )->GetString( "default" ) );
	KeyValuesPtr pInts( new KeyValues( "n", "a", 1, "b", 2 ) );
	EXPECT_EQ( 3, pInts->FindKey( "a" )->GetInt() + pInts->FindKey( "b" )->GetInt() );
	KeyValuesPtr pMixed( new KeyValues( "n", "a", 1, "b", "two" ) );
	EXPECT_STREQ( "two", pMixed->FindKey( "b" )->GetString() );
	// The cast comes first because shifting an int by 40 would overflow. It also selects the
	// 64-bit constructor.
	KeyValuesPtr pBig( new KeyValues( "n", "u", ( uint64_t )1 << 40 ) );
	EXPECT_EQ( KeyValues::TYPE_UINT64, pBig->GetDataType( "u" ) );
	// The cast picks the wide-text constructor, which a bare null could not do. As with narrow
	// text, null becomes an empty text.
	KeyValuesPtr pWide( new KeyValues( "n", "w", ( const wchar_t * )nullptr ) );
	EXPECT_STREQ( L"", pWide->FindKey( "w" )->GetWString( L"default" ) );

	HKeySymbol hSymbol = 0;
	KeyValuesSymbolInit( &hSymbol, "SymbolInitName" );
	EXPECT_STREQ( "SymbolInitName", KeyValuesSystem()->GetStringForSymbol( hSymbol ) );
	EXPECT_NE( nullptr, g_pvKeyValuesSystemStringPool );
}

TEST( KeyValuesTree, NullNodesAnswerDefaults )
{
	KeyValuesPtr pRoot( new KeyValues( "root" ) );
	KeyValues *pMissing = pRoot->FindKey( "missing" );
	// Has to stop the test on failure, since the calls below are about a null pointer and nothing
	// else.
	ASSERT_EQ( nullptr, pMissing );
	// Starts as OK, so the getter must overwrite it for the check to pass.
	EConversionStatus eStatus = k_EConversionOK;
	EXPECT_EQ( 5, pMissing->GetInt( 5, &eStatus ) );
	EXPECT_EQ( k_EConversionNoValue, eStatus );
	EXPECT_TRUE( pMissing->GetBool( true ) );
	EXPECT_STREQ( "def", pMissing->GetString( "def" ) );
	EXPECT_EQ( 2u, pMissing->GetUint64( 2 ) );
	EXPECT_TRUE( pMissing->IsEmpty() );
	EXPECT_FALSE( pMissing->WipeStringValue() );
	// Even with creation asked for there is no node to hang the key on, so the result is null.
	EXPECT_EQ( nullptr, pMissing->FindKey( "x", true ) );
	EXPECT_EQ( nullptr, pMissing->FindKey( "x" ) );
	EXPECT_EQ( nullptr, pMissing->CreateKey( "x" ) );
	EXPECT_FLOAT_EQ( 1.5f, pMissing->GetFloat( 1.5f ) );
	EXPECT_EQ( -4, pMissing->GetInt64( -4 ) );
	// The address of eStatus serves merely as a recognisable default.
	EXPECT_EQ( &eStatus, pMissing->GetPointer( &eStatus ) );
	EXPECT_STREQ( L"w", pMissing->GetWString( L"w" ) );
	EXPECT_EQ( ( Color{ 1, 2, 3, 4 } ), pMissing->GetColor( "x", Color{ 1, 2, 3, 4 } ) );
	EXPECT_EQ( KeyValues::TYPE_NONE, pMissing->GetDataType( "x" ) );
	EXPECT_STREQ( "", pMissing->GetName() );
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	EXPECT_FALSE( pMissing->SaveToBuffer( buf ) );
	// The refused save must leave the buffer without a single byte.
	EXPECT_EQ( 0, buf.TellPut() );
	// The setters, Clear and Delete give nothing back to check. Returning normally is the expected
	// behaviour.
	pMissing->SetInt( 3 );
	pMissing->SetString( "x" );
	pMissing->SetColor( "x", Color() );
	pMissing->Clear();
	pMissing->Delete();
}
