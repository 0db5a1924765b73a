/*
 * Checks a dictionary keyed by caseless names: lookup and ordering, ownership of the name strings,
 * refusal of null names, and the memory claims made during validation. Contents are mostly
 * compared through an in-order walk, so the tests pin the sort order as well as membership.
 * Allocator block counts and recorded claims show that name storage is released or accounted for.
 */
#include "raro1/utldict.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "zuza0/memalloc.h"

namespace
{

std::vector< std::string > Names( const CUtlDict< int > &dict )
{
	std::vector< std::string > names;
	for ( int i = dict.FirstInOrder(); i != dict.InvalidIndex(); i = dict.NextInOrder( i ) )
		names.push_back( dict.GetElementName( i ) );
	return names;
}

} // namespace

TEST( UtlDict, NamesAreCaselessAndKeepTheirFirstSpelling )
{
	CUtlDict< int > dict;
	const int content = dict.Insert( "Content", 1 );
	dict.Insert( "build", 2 );
	// Inserting a name that differs only in case reuses the entry: the value becomes 3, while the
	// index and the spelling "Content" stay.
	EXPECT_EQ( content, dict.Insert( "CONTENT", 3 ) );
	EXPECT_EQ( 2, dict.Count() );
	EXPECT_STREQ( "Content", dict.GetElementName( content ) );
	EXPECT_EQ( 3, dict[ content ] );

	for ( const char *psz : { "content", "CoNtEnT", "CONTENT" } )
		EXPECT_EQ( content, dict.Find( psz ) ) << psz;
	EXPECT_EQ( dict.InvalidIndex(), dict.Find( "contents" ) );
	// Underscore sorts after the letters: names fold towards upper case.
	dict.Insert( "b_", 4 );
	// Upper case 'U' is 0x55 and '_' is 0x5F, so "build" comes before "b_"; folding to lower case
	// would make 'u' 0x75 and swap them.
	EXPECT_EQ( ( std::vector< std::string > { "build", "b_", "Content" } ), Names( dict ) );
}

TEST( UtlDict, OwnsCopiesOfItsNames )
{
	// Counted before the dictionary exists and compared after its scope closes, so a name left
	// allocated by any removal path or the destructor shows up as a difference.
	const int64_t blocksBefore = g_pMemAllocKestrel()->GetBlocksAllocated();
	{
		CUtlDict< int > dict;
		char name[] = "volatile";
		const int i = dict.Insert( name, 1 );
		name[ 0 ] = 'X';
		EXPECT_STREQ( "volatile", dict.GetElementName( i ) );
		EXPECT_EQ( i, dict.Find( "VOLATILE" ) );

		dict.Insert( "two", 2 );
		dict.Insert( "three", 3 );
		EXPECT_TRUE( dict.Remove( "TWO" ) );
		EXPECT_FALSE( dict.Remove( "two" ) );
		dict.RemoveAt( dict.Find( "three" ) );
		EXPECT_EQ( ( std::vector< std::string >{ "volatile" } ), Names( dict ) );

		dict.RemoveAll();
		EXPECT_EQ( 0, dict.Count() );
		// Entries added after RemoveAll show the dictionary is still usable and give the
		// destructor names to free.
		dict.Insert( "again", 5 );
		dict.Insert( "more", 6 );
	} // the destructor frees the remaining names and the store
	EXPECT_EQ( blocksBefore, g_pMemAllocKestrel()->GetBlocksAllocated() );
}

TEST( UtlDict, NullNamesAreRefused )
{
	CUtlDict< int > dict;
	CAssertCapture asserts;
	EXPECT_EQ( dict.InvalidIndex(), dict.Insert( nullptr, 1 ) );
	EXPECT_EQ( dict.InvalidIndex(), dict.Find( nullptr ) );
	// One assert on "pName" comes from Insert and one from Find.
	EXPECT_EQ( 2, asserts.CountOf( "pName" ) ) << asserts.All();
	EXPECT_EQ( 0, dict.Count() );
}

TEST( UtlDict, ValidateClaimsTheTreeAndEveryName )
{
	CUtlDict< int > dict;
	dict.Insert( "Alpha", 1 );
	dict.Insert( "beta", 2 );
	dict.Insert( "Gamma", 3 );
	dict.Remove( "beta" );

	CClaimRecorder recorder;
	recorder.Validator().Push( "Test", &dict, "root" );
	dict.Validate( recorder.Validator(), "m_dict" );
	recorder.Validator().Pop();

	// Alpha and Gamma claim one block each under the dictionary's own path, and the tree's element
	// store is the third; the removed "beta" must not appear.
	const std::vector< std::string > vecExpected = { "root/m_dict", "root/m_dict", "root/m_dict/m_Elements/m_Tree/m_Elements" };
	EXPECT_EQ( recorder.Paths(), vecExpected );
	for ( int i = dict.FirstInOrder(); i != dict.InvalidIndex(); i = dict.NextInOrder( i ) )
		EXPECT_EQ( recorder.PathOf( dict.GetElementName( i ) ), "root/m_dict" ) << dict.GetElementName( i );
	EXPECT_EQ( recorder.Validator().GetClaimCount(), 3 );
}
