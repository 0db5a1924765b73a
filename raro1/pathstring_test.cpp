/*
 * Tests how CPathString joins, normalises, limits, converts, copies and moves paths. Tests that
 * expect or rule out assertion messages collect them with CAssertCapture and then check the count
 * or the text. Two tests change the working directory, which the whole process shares, so they
 * hold a CRestoreCwd that puts it back on exit, also when an ASSERT returns early.
 */
#include "raro1/pathstring.h"

#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlstring.h"
#include "zuza0/validator.h"

namespace
{
// Restores the working directory a test changed.
class CRestoreCwd
{
public:
	CRestoreCwd()
	{
		char sz[ 4096 ];
		if ( getcwd( sz, sizeof( sz ) ) )
			m_strCwd = sz;
	}
	// An empty string means the constructor could not read the directory, so there is nothing to
	// return to. A destructor cannot return an error, so a failed return is recorded as a test
	// failure.
	~CRestoreCwd()
	{
		if ( !m_strCwd.empty() && chdir( m_strCwd.c_str() ) != 0 )
			ADD_FAILURE() << "could not return to " << m_strCwd;
	}
	const std::string &Cwd() const { return m_strCwd; }

private:
	std::string m_strCwd;
};
} // namespace

// Covers a base with and without a trailing slash, an absolute name that ignores its base, and a
// trailing slash that survives normalisation. In "a\\b/../c" the ".." removes the whole component
// a\b, as the backslash does not split it.
TEST( PathString, Normalisation )
{
	CAssertCapture asserts;
	struct Case { const char *pszName; const char *pszBase; const char *pszExpected; };
	const Case cases[] = {
		{ "a/./b/../c", "/x", "/x/a/c" },
		{ "a/./b/../c", "/x/", "/x/a/c" },
		{ "/x//y", nullptr, "/x/y" },
		{ "/x//y", "/ignored", "/x/y" },
		{ "/x/y/./", nullptr, "/x/y/" },
		{ "c", "/x/../y", "/y/c" },
		// A backslash is a byte of a name, as the kernel reads it: never a separator, never collapsed,
		// and never part of a "." or ".." component.
		{ "f", "/x\\", "/x\\/f" },
		{ "Kestrel/logs", "/Games\\", "/Games\\/Kestrel/logs" },
		{ "/Games\\Kestrel/package", nullptr, "/Games\\Kestrel/package" },
		{ "a\\\\b", "/x", "/x/a\\\\b" },
		{ "a\\..\\b/.\\c", "/x", "/x/a\\..\\b/.\\c" },
		{ "a\\b/../c", "/x", "/x/c" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CPathString path( c.pszName, c.pszBase );
		EXPECT_STREQ( c.pszExpected, path.GetAbsolutePath() );
	}
	// Normalising ordinary paths must not raise an assertion either.
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();
}

TEST( PathString, NullAndUnnormalisedForms )
{
	// The base is ignored when the name is null: the result is "" and not "/x".
	CPathString nullName( nullptr, "/x" );
	ASSERT_NE( nullptr, nullName.GetAbsolutePath() );
	EXPECT_STREQ( "", nullName.GetAbsolutePath() );
	EXPECT_TRUE( nullName.BIsSet() );

	CPathString unset;
	EXPECT_FALSE( unset.BIsSet() );

	// The CUtlString form takes the text as it is.
	CPathString raw( CUtlString( "a/../b" ) );
	EXPECT_STREQ( "a/../b", raw.GetAbsolutePath() );
	// The extra parentheses make this an object; without them the line would declare a function.
	CPathString rawNull( ( CUtlString() ) );
	EXPECT_STREQ( "", rawNull.GetAbsolutePath() );

	CPathString withString( "c", CUtlString( "/base" ) );
	EXPECT_STREQ( "/base/c", withString.GetAbsolutePath() );
}

TEST( PathString, RelativeNamesUseTheWorkingDirectoryAtConstruction )
{
	CRestoreCwd restore;
	ASSERT_EQ( 0, chdir( "/tmp" ) );
	char szCwd[ 4096 ];
	ASSERT_NE( nullptr, getcwd( szCwd, sizeof( szCwd ) ) ); // /tmp may itself be a link
	CPathString path( "name.txt", nullptr );
	EXPECT_EQ( std::string( szCwd ) + "/name.txt", path.GetAbsolutePath() );
	// A relative base sits between the working directory and the name, and its "." is removed:
	// "sub/./dir" and "f" become "/sub/dir/f" below the working directory.
	CPathString withRelativeBase( "f", "sub/./dir" );
	EXPECT_EQ( std::string( szCwd ) + "/sub/dir/f", withRelativeBase.GetAbsolutePath() );

	ASSERT_EQ( 0, chdir( "/" ) );
	EXPECT_EQ( std::string( szCwd ) + "/name.txt", path.GetAbsolutePath() ); // read once, at construction
	// The working directory "/" already ends in a slash, so the builder adds no second one.
	CPathString atRoot( "name.txt", nullptr );
	EXPECT_STREQ( "/name.txt", atRoot.GetAbsolutePath() );
}

TEST( PathString, AWorkingDirectoryWhoseNameHoldsABackslashKeepsIt )
{
	CRestoreCwd restore;
	// mkdtemp writes the final name over the X characters, so this has to be a writable array.
	char szTemplate[] = "/tmp/pathstring_XXXXXX";
	ASSERT_NE( nullptr, mkdtemp( szTemplate ) );
	const std::string strDir = std::string( szTemplate ) + "/Games\\Kestrel";
	ASSERT_EQ( 0, mkdir( strDir.c_str(), 0700 ) );
	ASSERT_EQ( 0, chdir( strDir.c_str() ) );
	char szCwd[ 4096 ];
	ASSERT_NE( nullptr, getcwd( szCwd, sizeof( szCwd ) ) );
	CPathString path( "package", nullptr );
	CPathString withRelativeBase( "f", "package" );
	// Leaves the directory so it can be removed. The paths are compared after it is gone, since
	// their text was fixed at construction.
	ASSERT_EQ( 0, chdir( "/" ) );
	EXPECT_EQ( 0, rmdir( strDir.c_str() ) );
	EXPECT_EQ( 0, rmdir( szTemplate ) );
	EXPECT_EQ( std::string( szCwd ) + "/package", path.GetAbsolutePath() );
	EXPECT_EQ( std::string( szCwd ) + "/package/f", withRelativeBase.GetAbsolutePath() );
}

// There is nothing above the root for ".." to remove, which Q_RemoveDotComponents reports as
// failure. The message shows the path as it was joined.
TEST( PathString, ClimbingAboveTheRootAsserts )
{
	CAssertCapture asserts;
	CPathString path( "/../a", nullptr );
	EXPECT_EQ( 1, asserts.CountOf( "Q_RemoveDotSlashes failed for \"/../a\"." ) ) << asserts.All();
	EXPECT_NE( nullptr, path.GetAbsolutePath() ); // still usable
}

TEST( PathString, OverlongPathsAreRefused )
{
	CAssertCapture asserts;
	// One slash and 4094 letters make 4095 characters, which with the terminator fill the
	// 4096-byte limit exactly.
	const std::string longest = "/" + std::string( CPathString::k_cchMaxPath - 2, 'a' ); // 4095 characters
	CPathString fits( longest.c_str(), nullptr );
	EXPECT_EQ( longest, fits.GetAbsolutePath() );
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();

	const std::string tooLong = longest + "b";
	CPathString absolute( tooLong.c_str(), nullptr );
	EXPECT_STREQ( "", absolute.GetAbsolutePath() );
	EXPECT_EQ( 1, asserts.Count() );

	// Relative: the base plus the name must fit, not each alone.
	const std::string name( CPathString::k_cchMaxPath - 4, 'n' );
	// The name has 4092 characters and would fit alone. With "/xyz" and the joining slash it comes
	// to 4 + 1 + 4092 = 4097, over the limit of 4095.
	CPathString relative( name.c_str(), "/xyz" );
	EXPECT_STREQ( "", relative.GetAbsolutePath() );
	// The capture spans the whole test, so the count includes the message from the absolute case
	// above.
	EXPECT_EQ( 2, asserts.CountOf( "does not fit" ) ) << asserts.All();
}

TEST( PathString, CopyAndMove )
{
	CPathString a( "f", "/dir" );
	const wchar_t *pwsz = a.GetWidePath();
	ASSERT_NE( nullptr, pwsz );
	EXPECT_EQ( 0, wcscmp( L"/dir/f", pwsz ) );
	EXPECT_EQ( 0, wcscmp( L"/dir/f", a.GetWidePathAlt() ) );

	CPathString moved( std::move( a ) );
	EXPECT_STREQ( "/dir/f", moved.GetAbsolutePath() );
	// The same address shows that the buffer was handed over and not converted again.
	EXPECT_EQ( pwsz, moved.GetWidePath() ); // the wide form moved along
	EXPECT_EQ( nullptr, a.GetAbsolutePath() );

	CPathString copy;
	copy = moved;
	EXPECT_STREQ( "/dir/f", copy.GetAbsolutePath() );
	// Different addresses show that the copy owns its own buffer; sharing one would free it twice.
	EXPECT_NE( moved.GetAbsolutePath(), copy.GetAbsolutePath() );
	CPathString &self = copy;
	// Assigns the object to itself through the reference. Without the address check in operator=,
	// Free would release the text before it could be copied.
	copy = self;
	EXPECT_STREQ( "/dir/f", copy.GetAbsolutePath() );

	CPathString target( "g", "/other" );
	// The target already holds "/other/g", so this covers a move that must first free an existing
	// path.
	target = std::move( copy );
	EXPECT_STREQ( "/dir/f", target.GetAbsolutePath() );
	EXPECT_EQ( nullptr, copy.GetAbsolutePath() );

	// The two bytes c3 a9 are one character in UTF-8, so the 8 bytes of this path become 7 wide
	// characters.
	CPathString utf8( "caf\xc3\xa9", "/d" );
	EXPECT_EQ( 0, wcscmp( L"/d/caf\u00e9", utf8.GetWidePath() ) );
}

TEST( PathString, ValidateClaimsThePathAndTheFirstWideForm )
{
	// Records claimed addresses in a set, so the test can ask which buffers were reported. Find
	// returns the key unchanged, so an address stands for itself.
	class CTracker final : public IValidatorClaimTracker
	{
	public:
		bool IsClaimed( const void *pKey, bool ) override { return m_claimed.count( pKey ) != 0; }
		void Claim( const void *pKey, bool ) override { m_claimed.insert( pKey ); }
		const void *Find( const void *pKey ) override { return pKey; }
		std::set< const void * > m_claimed;
	};

	CPathString path( "f", "/dir" );
	// The wide forms are built on demand, so they have to be requested before Validate or their
	// pointers would still be null.
	path.GetWidePath();
	path.GetWidePathAlt();
	CTracker tracker;
	CValidator validator( 0, false, &tracker );
	path.Validate( validator, "path" );
	EXPECT_TRUE( validator.IsClaimed( path.GetAbsolutePath() ) );
	EXPECT_TRUE( validator.IsClaimed( path.GetWidePath() ) );
	EXPECT_FALSE( validator.IsClaimed( path.GetWidePathAlt() ) );
	EXPECT_EQ( 2u, tracker.m_claimed.size() );
}
