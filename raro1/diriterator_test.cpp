/*
 * Runs the directory iterator against real scratch directories and compares the names and
 * attributes it yields with what was put on disk. Most cases drain an iterator through one helper
 * into a vector, so both the set of names and their order are checked. The fixture rebuilds the
 * same five entries for each of its tests, and the expected lists depend on exactly those. The
 * last test needs no fixture and covers the caseless file lookup from the tree operations.
 */
#include "raro1/diriterator.h"

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/dirtree.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// Uses the iterator up: whatever was already taken from it is missing from the result. Each name
// is copied into a string because the iterator reuses its buffer.
std::vector< std::string > FileNames( CDirIterator &it )
{
	std::vector< std::string > names;
	while ( it.BNextFile() )
		names.push_back( it.CurrentFileName() );
	return names;
}

class DirIterator : public ::testing::Test
{
protected:
	// The mixed case of "B.Txt" serves both caseless matching and sort order, where 'B' (66) comes
	// before 'a' (97). The link's target is relative, so its text is just "a.txt".
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		WriteText( m_dir.Path( "a.txt" ), "abc" );
		WriteText( m_dir.Path( "B.Txt" ), "hello" );
		WriteText( m_dir.Path( "c.dat" ), "" );
		ASSERT_EQ( 0, mkdir( m_dir.Path( "sub" ).c_str(), 0755 ) );
		ASSERT_EQ( 0, symlink( "a.txt", m_dir.Path( "link.txt" ).c_str() ) );
	}
	CScratchDir m_dir;
};

TEST_F( DirIterator, PatternsMatchCaselessInSortedOrder )
{
	struct Case { const char *pszPattern; std::vector< std::string > expected; };
	const Case cases[] = {
		{ "*.TXT", { "B.Txt", "a.txt", "link.txt" } },
		{ "?.txt", { "B.Txt", "a.txt" } },
		{ "*", { "B.Txt", "a.txt", "c.dat", "link.txt", "sub" } },
		{ "*.*", { "B.Txt", "a.txt", "c.dat", "link.txt", "sub" } }, // "*.*" means every entry, "sub" too
		{ "SU?", { "sub" } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszPattern );
		// "?" stands for exactly one character, so "?.txt" takes "a.txt" but not "link.txt".
		CDirIterator it( m_dir.Dir().c_str(), c.pszPattern );
		EXPECT_TRUE( it.BIsValid() );
		EXPECT_EQ( c.expected, FileNames( it ) );
		EXPECT_FALSE( it.BNextFile() ); // stays done
	}
}

TEST_F( DirIterator, EntryAttributesComeFromLstat )
{
	// Changing the size also touches the write time, so this comes before the times are set.
	ASSERT_EQ( 0, truncate( m_dir.Path( "a.txt" ).c_str(), 3 ) );
	const struct timespec times[ 2 ] = { { 1600000000, 123456789 }, { 1600000000, 123456789 } };
	ASSERT_EQ( 0, utimensat( AT_FDCWD, m_dir.Path( "a.txt" ).c_str(), times, 0 ) );
	// Read after utimensat, which itself moves the change time compared below.
	struct stat stA;
	ASSERT_EQ( 0, lstat( m_dir.Path( "a.txt" ).c_str(), &stA ) );

	CDirIterator it( ( m_dir.Dir() + "/" ).c_str() ); // a trailing '/' is not doubled
	int nSeen = 0;
	while ( it.BNextFile() )
	{
		const std::string name = it.CurrentFileName();
		SCOPED_TRACE( name );
		EXPECT_TRUE( it.BCurrentIsNotDotEntry() );
		EXPECT_FALSE( it.BCurrentExtraAttribute() );
		EXPECT_EQ( name == "sub", it.BCurrentIsDir() );
		EXPECT_EQ( name == "link.txt", it.BCurrentIsSymlink() );
		if ( name == "a.txt" )
		{
			EXPECT_EQ( 3u, it.CurrentFileSize() );
			EXPECT_EQ( int64_t( stA.st_mtime ), it.CurrentFileWriteTime() );
			EXPECT_EQ( 1600000000123456789, it.CurrentFileWriteTimeNanoseconds() );
			EXPECT_EQ( int64_t( stA.st_ctime ), it.CurrentFileChangeTime() );
		}
		if ( name == "link.txt" )
		{
			EXPECT_EQ( 5u, it.CurrentFileSize() ); // the link's own text, "a.txt", not the target
		}
		++nSeen;
	}
	// Guards against a loop that ends early and skips the per-name checks.
	EXPECT_EQ( 5, nSeen );
}

TEST_F( DirIterator, NothingToListGivesDoneInvalidIterator )
{
	// Its "." and ".." are dropped by the filter, which leaves scandir with zero entries.
	CScratchDir empty;
	ASSERT_TRUE( empty.IsValid() );
	struct Case { const char *pszName; std::string dir; const char *pszPattern; };
	const Case cases[] = {
		{ "only dot entries", empty.Dir(), "*" },
		{ "missing directory", m_dir.Path( "missing" ), "*" },
		{ "a file, not a directory", m_dir.Path( "a.txt" ), "*" },
		{ "pattern matches nothing", m_dir.Dir(), "*.none" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CDirIterator it( c.dir.c_str(), c.pszPattern );
		EXPECT_FALSE( it.BIsValid() );
		EXPECT_FALSE( it.BNextFile() );
		EXPECT_STREQ( "", it.CurrentFileName() );
	}
	CDirIterator nullDir( nullptr, "*" );
	EXPECT_FALSE( nullDir.BIsValid() );
	EXPECT_FALSE( nullDir.BNextFile() );

	// A directory path too long to form is refused, never listed as some other directory.
	CSpewCapture spew;
	// The constructor gets a zero-length absolute path back and returns before opening anything.
	CDirIterator tooLong( ( "/" + std::string( 5000, 'd' ) ).c_str(), "*" );
	EXPECT_FALSE( tooLong.BIsValid() );
	EXPECT_FALSE( tooLong.BNextFile() );
}

TEST_F( DirIterator, OpenAndMove )
{
	CDirIterator it;
	EXPECT_FALSE( it.BIsValid() );
	EXPECT_FALSE( it.BNextFile() );
	// "x" does not exist, so the open succeeds only because "x/.." is removed from the text before
	// the directory is looked up.
	ASSERT_TRUE( it.BOpen( ( m_dir.Dir() + "/x/../*.dat" ).c_str() ) ); // normalised first
	EXPECT_FALSE( it.BOpen( ( m_dir.Dir() + "/*" ).c_str() ) );         // already holds a listing

	CDirIterator all( m_dir.Dir().c_str() );
	ASSERT_TRUE( all.BNextFile() );
	EXPECT_STREQ( "B.Txt", all.CurrentFileName() );
	// The position moves along: "B.Txt" was already taken, so four names remain.
	CDirIterator moved( std::move( all ) );
	EXPECT_FALSE( all.BNextFile() );
	EXPECT_EQ( ( std::vector< std::string >{ "a.txt", "c.dat", "link.txt", "sub" } ), FileNames( moved ) );

	// The refused BOpen above left the first listing and its position untouched.
	EXPECT_EQ( ( std::vector< std::string >{ "c.dat" } ), FileNames( it ) );
	// Assigning over a finished iterator releases its old listing and takes over the fresh,
	// unfinished state.
	it = CDirIterator( m_dir.Dir().c_str(), "sub" );
	EXPECT_EQ( ( std::vector< std::string >{ "sub" } ), FileNames( it ) );
}

TEST( FindFileCaseInsensitive, WritesExactName )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	WriteText( dir.Path( "README.txt" ), "x" );
	char szOut[ 4096 ];
	ASSERT_TRUE( BFindFileCaseInsensitive( dir.Path( "readme.TXT" ).c_str(), szOut, sizeof( szOut ) ) );
	// The caller's directory part is kept and the file name takes the spelling found on disk.
	EXPECT_EQ( dir.Path( "README.txt" ), szOut );

	struct Case { std::string path; int cchOut; };
	// "README.txt" has 10 characters, so the full result needs the directory's length plus 12 with
	// '/' and terminator; plus 5 has room for only three of them.
	const Case failures[] = {
		{ dir.Path( "readme.md" ), 4096 },                         // no such name
		{ "readme.txt", 4096 },                                     // no directory part
		{ dir.Path( "missing/readme.txt" ), 4096 },                 // directory cannot be opened
		{ dir.Path( "readme.TXT" ), int( dir.Dir().size() ) + 5 }, // the exact name would be cut
	};
	for ( const Case &c : failures )
	{
		SCOPED_TRACE( c.path );
		EXPECT_FALSE( BFindFileCaseInsensitive( c.path.c_str(), szOut, c.cchOut ) );
	}
}

} // namespace
