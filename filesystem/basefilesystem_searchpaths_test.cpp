#include "filesystem/basefilesystem.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/testsupport/fstestutil.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/fdcapture.h"

namespace
{
// The list as "path|ID" texts, in search order.
std::vector< std::string > Entries( const CBaseFileSystem &fs )
{
	std::vector< std::string > vecEntries;
	for ( const CBaseFileSystem::CSearchPath &searchPath : fs.SearchPathsForTesting() )
		vecEntries.push_back( std::string( searchPath.GetPathString() ) + "|" + searchPath.GetPathIDString() );
	return vecEntries;
}
} // namespace

TEST_F( FileSystemTest, AddingTheSamePairTwiceKeepsOneEntry )
{
	m_fs.AddSearchPath( ".", "MAIN", PATH_ADD_TO_TAIL );
	m_fs.AddSearchPath( ".", "MAIN", PATH_ADD_TO_TAIL );
	m_fs.AddSearchPath( "./", "main", PATH_ADD_TO_TAIL ); // path IDs and paths compare caselessly
	EXPECT_EQ( Entries( m_fs ), ( std::vector< std::string >{ "./|MAIN" } ) );
}

TEST_F( FileSystemTest, AddSearchPathNormalisesAndOrders )
{
	m_fs.AddSearchPath( "a\\b", "A", PATH_ADD_TO_TAIL );
	m_fs.AddSearchPath( "c/", "B", PATH_ADD_TO_TAIL );
	m_fs.AddSearchPath( "d", "C", PATH_ADD_TO_HEAD );
	m_fs.AddSearchPath( "e", "D", ( SearchPathAdd_t )7 ); // other values add at the head
	m_fs.AddSearchPath( "", "E", PATH_ADD_TO_TAIL );     // an empty path stays empty
	EXPECT_EQ( Entries( m_fs ), ( std::vector< std::string >{ "e/|D", "d/|C", "a/b/|A", "c/|B", "|E" } ) );
}

TEST_F( FileSystemTest, AddingAtTheHeadMovesAnEntryToTheFront )
{
	m_fs.AddSearchPath( "a", "A" );
	m_fs.AddSearchPath( "b", "B" );
	m_fs.AddSearchPath( "c", "C" );
	m_fs.AddSearchPath( "b", "B", PATH_ADD_TO_HEAD );
	EXPECT_EQ( Entries( m_fs ), ( std::vector< std::string >{ "b/|B", "a/|A", "c/|C" } ) );
	// Already first under the same path ID: nothing changes.
	m_fs.AddSearchPath( "b", "B", PATH_ADD_TO_HEAD );
	EXPECT_EQ( Entries( m_fs ), ( std::vector< std::string >{ "b/|B", "a/|A", "c/|C" } ) );
	// The same directory under another path ID is a separate entry.
	m_fs.AddSearchPath( "c", "X", PATH_ADD_TO_HEAD );
	EXPECT_EQ( Entries( m_fs ), ( std::vector< std::string >{ "c/|X", "b/|B", "a/|A", "c/|C" } ) );
}

TEST_F( FileSystemTest, ADirectoryUnderTwoPathIDsIsTriedOncePerSearch )
{
	const std::string shared = Dir( "shared" );
	const std::string other = Dir( "other" );
	ASSERT_TRUE( WriteTestFile( other + "only_in_other.txt", "x" ) );
	m_fs.AddSearchPath( shared.c_str(), "A" );
	m_fs.AddSearchPath( other.c_str(), "C" );
	m_fs.AddSearchPath( shared.c_str(), "B" );

	// The search fails in the shared directory, finds the file in the other and never stats the
	// shared directory again; a miss everywhere tries each directory once.
	struct Case
	{
		const char *pszName;
		bool bExists;
		std::vector< std::string > vecStats;
	};
	const Case cases[] = {
		{ "only_in_other.txt", true, { shared + "only_in_other.txt", other + "only_in_other.txt" } },
		{ "missing.txt", false, { shared + "missing.txt", other + "missing.txt" } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		m_fs.m_vecStats.clear();
		EXPECT_EQ( m_fs.FileExists( c.pszName ), c.bExists );
		EXPECT_EQ( m_fs.m_vecStats, c.vecStats );
	}

	// Every search starts afresh: the same question asked again tries the shared directory again.
	m_fs.m_vecStats.clear();
	EXPECT_EQ( m_fs.Size( "missing.txt" ), -1 );
	EXPECT_EQ( m_fs.m_vecStats.size(), 2u );
	// Named, the second path ID's entry is searched even though it shares the directory.
	ASSERT_TRUE( WriteTestFile( shared + "s.txt", "12" ) );
	EXPECT_EQ( m_fs.Size( "s.txt", "B" ), 2 );
}

TEST_F( FileSystemTest, PathIDPrefixOfNames )
{
	const std::string main = Dir( "main" );
	const std::string other = Dir( "other" );
	ASSERT_TRUE( WriteTestFile( main + "x.txt", "main" ) );
	m_fs.AddSearchPath( main.c_str(), "MAIN" );
	m_fs.AddSearchPath( other.c_str(), "OTHER" );
	m_fs.SetPathIDOnlyWhenNamed( "MAIN", true );

	EXPECT_FALSE( m_fs.FileExists( "x.txt" ) );         // MAIN is searched only when named
	EXPECT_TRUE( m_fs.FileExists( "//MAIN/x.txt" ) );   // the prefix names it
	EXPECT_FALSE( m_fs.FileExists( "//*/x.txt" ) );     // '*' means no path ID
	EXPECT_EQ( m_fs.Size( "//main/x.txt" ), 4 );

	// A prefix together with a path ID: reported, and the given path ID is searched for the whole
	// text, which reads as an absolute name (so nothing is found, yet an entry qualified: -1).
	m_fs.SetWarningLevel( 1 );
	CAssertCapture asserts;
	CFdCapture capture( stdout );
	m_fs.m_vecStats.clear();
	EXPECT_EQ( m_fs.Size( "//MAIN/x.txt", "OTHER" ), -1 );
	EXPECT_EQ( m_fs.m_vecStats, std::vector< std::string >{ "//MAIN/x.txt" } );
	EXPECT_EQ( m_fs.Size( "//MAIN/x.txt", "NOPE" ), 0 ); // no entry qualifies
	EXPECT_EQ( capture.Text(), "FS:  Specified two path IDs (//MAIN/x.txt, OTHER).\n\n"
							   "FS:  Specified two path IDs (//MAIN/x.txt, NOPE).\n\n" );
	EXPECT_EQ( asserts.CountOf( "false" ), 2 );
}

TEST_F( FileSystemTest, OnlyWhenNamedPathIDs )
{
	const std::string hidden = Dir( "hidden" );
	ASSERT_TRUE( WriteTestFile( hidden + "h.txt", "h" ) );
	m_fs.SetPathIDOnlyWhenNamed( "HIDDEN", true ); // before the path ID has any entry
	m_fs.AddSearchPath( hidden.c_str(), "HIDDEN" );
	EXPECT_FALSE( m_fs.FileExists( "h.txt" ) );
	EXPECT_TRUE( m_fs.FileExists( "h.txt", "HIDDEN" ) );
	EXPECT_EQ( m_fs.Open( "h.txt", "rb" ), nullptr );
	EXPECT_FALSE( m_fs.FileExists( "h.txt", "NEVER_SEEN" ) );

	m_fs.SetPathIDOnlyWhenNamed( "HIDDEN", false );
	EXPECT_TRUE( m_fs.FileExists( "h.txt" ) );
}

TEST_F( FileSystemTest, RemoveSearchPathsMovesTheLastEntryIntoTheHole )
{
	m_fs.AddSearchPath( "a", "A" );
	m_fs.AddSearchPath( "b", "B" );
	m_fs.AddSearchPath( "c", "C" );
	m_fs.AddSearchPath( "d", "D" );
	m_fs.RemoveSearchPaths( "b" ); // caseless
	EXPECT_EQ( Entries( m_fs ), ( std::vector< std::string >{ "a/|A", "d/|D", "c/|C" } ) );

	m_fs.AddSearchPath( "e", "A" );
	m_fs.RemoveSearchPaths( "A" );
	EXPECT_EQ( Entries( m_fs ), ( std::vector< std::string >{ "c/|C", "d/|D" } ) );
	m_fs.RemoveSearchPaths( nullptr ); // no entry has an empty path ID
	EXPECT_EQ( Entries( m_fs ).size(), 2u );
}

TEST_F( FileSystemTest, DropSearchPathRemovesOneDirectory )
{
	m_fs.AddSearchPath( "a", "A" );
	m_fs.AddSearchPath( "b", "A" );
	m_fs.AddSearchPath( "a", "B" );
	m_fs.SetPathIDOnlyWhenNamed( "B", true );

	EXPECT_FALSE( m_fs.DropSearchPath( "zzz", "A" ) );
	// Without a path ID the only-when-named entry is not considered.
	EXPECT_TRUE( m_fs.DropSearchPath( "a" ) );
	EXPECT_EQ( Entries( m_fs ), ( std::vector< std::string >{ "b/|A", "a/|B" } ) );
	EXPECT_TRUE( m_fs.DropSearchPath( "a\\", "B" ) );
	EXPECT_EQ( Entries( m_fs ), ( std::vector< std::string >{ "b/|A" } ) );
	// An empty path drops every entry the path-ID rule lets through.
	EXPECT_TRUE( m_fs.DropSearchPath( "", "A" ) );
	EXPECT_TRUE( Entries( m_fs ).empty() );
}

TEST_F( FileSystemTest, ClearSearchPathsKeepsThePathIDRules )
{
	const std::string dir = Dir( "d" );
	ASSERT_TRUE( WriteTestFile( dir + "f.txt", "f" ) );
	m_fs.AddSearchPath( dir.c_str(), "A" );
	m_fs.AddSearchPath( dir.c_str(), "B" );
	m_fs.SetPathIDOnlyWhenNamed( "A", true );
	m_fs.ClearSearchPaths();
	EXPECT_TRUE( Entries( m_fs ).empty() );
	EXPECT_FALSE( m_fs.FileExists( "f.txt" ) );
	m_fs.AddSearchPath( dir.c_str(), "A" );
	EXPECT_FALSE( m_fs.FileExists( "f.txt" ) ); // A is still only-when-named
}

TEST_F( FileSystemTest, WritePathFallbacks )
{
	m_fs.SetWarningLevel( 1 );
	{
		CFdCapture capture( stdout );
		EXPECT_STREQ( m_fs.GetWritePath( nullptr ), ".\\" );
		EXPECT_EQ( capture.Text(), "" );
	}
	m_fs.AddSearchPath( "first", "FIRST" );
	{
		CFdCapture capture( stdout );
		EXPECT_STREQ( m_fs.GetWritePath( "NOPE" ), "first/" );
		EXPECT_EQ( capture.Text(), "Requested non-existent write path NOPE!\n\n" );
	}
	m_fs.AddSearchPath( "default", "DEFAULT_WRITE_PATH" );
	m_fs.AddSearchPath( "game", "GAME" );
	CFdCapture capture( stdout );
	EXPECT_STREQ( m_fs.GetWritePath( nullptr ), "default/" );
	EXPECT_STREQ( m_fs.GetWritePath( "game" ), "game/" );
	EXPECT_EQ( capture.Text(), "" );
}

TEST_F( FileSystemTest, ReportSearchPathsListsEveryEntry )
{
	m_fs.AddSearchPath( "a", "A" );
	m_fs.AddSearchPath( "b", "B" );
	m_fs.SetWarningLevel( -1 );
	CFdCapture capture( stdout );
	m_fs.ReportSearchPaths();
	EXPECT_EQ( capture.Text(), "---------------\n\nPaths:\n\n\"a/\" \"A\"\n\n\"b/\" \"B\"\n\n" );
}
