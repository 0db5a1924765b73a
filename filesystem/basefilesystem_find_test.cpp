#include "filesystem/basefilesystem.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/filesystem_stdio/filesystem_stdio.h"
#include "filesystem/testsupport/packfixtures.h"

namespace
{
class DirectoryFinds : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_FALSE( PackFixtures().empty() );
		m_fs.SetWarningLevel( -2 );
	}
	// a/, b/ and c/ of the find fixture under the path ID, at the tail in that order.
	void AddFindDirectories( const char *pszPathID )
	{
		for ( const char *pszDir : { "a", "b", "c" } )
			m_fs.AddSearchPath( ( PackFixtures() + "find/" + pszDir ).c_str(), pszPathID, PATH_ADD_TO_TAIL );
	}
	// Every name the find answers, then FindNext once more after the end (which must stay null).
	std::vector< std::string > FindAll( const char *pszWildCard, const char *pszPathID )
	{
		std::vector< std::string > vecNames;
		FileFindHandle_t handle = 12345;
		const char *pszName = m_fs.FindFirstInPathID( pszWildCard, pszPathID, &handle );
		if ( !pszName )
		{
			EXPECT_EQ( handle, FILESYSTEM_INVALID_FIND_HANDLE );
			return vecNames;
		}
		for ( ; pszName; pszName = m_fs.FindNext( handle ) )
			vecNames.push_back( pszName );
		EXPECT_EQ( m_fs.FindNext( handle ), nullptr );
		m_fs.FindClose( handle );
		return vecNames;
	}

	CFileSystem_Stdio m_fs;
};

TEST_F( DirectoryFinds, MergeMatchesAListingInSearchOrder )
{
	// The expectations come from os.listdir and fnmatch, merged in search order, each name once
	// whatever its letter case.
	AddFindDirectories( "GAME" );
	for ( int n = 0; n < 4; ++n )
	{
		std::vector< std::string > vecExpected = FixtureLines( PackFixtures() + "find.expected." + std::to_string( n ) );
		ASSERT_GE( vecExpected.size(), 2u );
		const std::string pattern = vecExpected[ 0 ];
		vecExpected.erase( vecExpected.begin() );
		SCOPED_TRACE( pattern );
		EXPECT_EQ( FindAll( pattern.c_str(), "GAME" ), vecExpected );
		EXPECT_EQ( FindAll( pattern.c_str(), nullptr ), vecExpected );
	}
	EXPECT_EQ( m_fs.FindCountForTesting(), 0 );
}

TEST_F( DirectoryFinds, PathIDRulesAndPacks )
{
	// A directory under two path IDs is listed once; only-when-named directories and packs never
	// take part unless named (packs not even then).
	m_fs.AddSearchPath( ( PackFixtures() + "find/a" ).c_str(), "ONE", PATH_ADD_TO_TAIL );
	m_fs.AddSearchPath( ( PackFixtures() + "find/a" ).c_str(), "TWO", PATH_ADD_TO_TAIL );
	m_fs.AddSearchPath( ( PackFixtures() + "find/c" ).c_str(), "HIDDEN", PATH_ADD_TO_TAIL );
	m_fs.SetPathIDOnlyWhenNamed( "HIDDEN", true );
	m_fs.AddSearchPath( ( PackFixtures() + "plain" ).c_str(), "ZIPS", PATH_ADD_TO_TAIL );
	struct Case
	{
		const char *m_pszPathID;
		const char *m_pszWildCard;
		std::vector< std::string > m_vecNames;
	};
	const Case cases[] = {
		{ nullptr, "*.txt", { "Shared.txt", "alpha.txt" } },
		{ "TWO", "*.txt", { "Shared.txt", "alpha.txt" } },
		{ "HIDDEN", "*.txt", { "Alpha.txt", "gamma.txt" } },
		{ "ZIPS", "*.txt", {} },       // the pack's entries are not listed
		{ nullptr, "readme.txt", {} }, // inside the pack only
		{ "UNKNOWN", "*", {} },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.m_pszPathID ? c.m_pszPathID : "(none)" ) + " " + c.m_pszWildCard );
		EXPECT_EQ( FindAll( c.m_pszWildCard, c.m_pszPathID ), c.m_vecNames );
		EXPECT_EQ( m_fs.FindCountForTesting(), 0 );
	}
}

TEST_F( DirectoryFinds, NestedFindsAndDirectoryEntries )
{
	AddFindDirectories( "GAME" );
	FileFindHandle_t outer = -1;
	FileFindHandle_t inner = -1;
	ASSERT_STREQ( m_fs.FindFirst( "s*", &outer ), "Shared.txt" );
	EXPECT_FALSE( m_fs.FindEntryIsDirectory( outer ) );
	ASSERT_STREQ( m_fs.FindFirst( "*.md", &inner ), "notes.md" );
	EXPECT_NE( inner, outer );

	// A find that matches nothing leaves the finds in progress as they were.
	FileFindHandle_t none = 7;
	EXPECT_EQ( m_fs.FindFirst( "*.nothing", &none ), nullptr );
	EXPECT_EQ( none, FILESYSTEM_INVALID_FIND_HANDLE );
	EXPECT_EQ( m_fs.FindCountForTesting(), 2 );

	EXPECT_STREQ( m_fs.FindNext( outer ), "sub" );
	EXPECT_TRUE( m_fs.FindEntryIsDirectory( outer ) );
	EXPECT_STREQ( m_fs.FindNext( inner ), "beta.md" );
	m_fs.FindClose( inner );
	EXPECT_EQ( m_fs.FindNext( outer ), nullptr );
	m_fs.FindClose( outer );
	EXPECT_EQ( m_fs.FindCountForTesting(), 0 );
	// Handles that name no find are ignored.
	m_fs.FindClose( 0 );
	EXPECT_EQ( m_fs.FindNext( 3 ), nullptr );
}

TEST_F( DirectoryFinds, FindsLeftOpenAreClosedWithTheObject )
{
	// The sanitizer build's leak check sees a backend listing that was never closed.
	CFileSystem_Stdio fs;
	fs.AddSearchPath( ( PackFixtures() + "find/a" ).c_str(), "GAME", PATH_ADD_TO_TAIL );
	FileFindHandle_t handle = -1;
	EXPECT_NE( fs.FindFirst( "*", &handle ), nullptr );
}

TEST_F( DirectoryFinds, FileNamePool )
{
	struct Case
	{
		const char *m_pszName;
		const char *m_pszRebuilt;
		bool m_bEmptyDirectory;
	};
	const Case cases[] = {
		{ "Dir/Sub/File.TXT", "dir/sub/file.txt", false },
		{ "dir\\sub\\FILE.txt", "dir/sub/file.txt", false },
		{ "Plain.Name", "plain.name", true },
		{ "/abs/x", "/abs/x", false },
		{ "trailing/dir/", "trailing/dir/", false },
	};
	const FileNameHandle_t hEmpty = m_fs.InternFileName( "" );
	EXPECT_EQ( hEmpty, 0u );
	EXPECT_EQ( m_fs.InternFileName( nullptr ), 0u );
	const FileNameHandle_t hFirst = m_fs.InternFileName( cases[ 0 ].m_pszName );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.m_pszName );
		const FileNameHandle_t handle = m_fs.InternFileName( c.m_pszName );
		char szOut[ 64 ];
		ASSERT_TRUE( m_fs.GetFileNameFromHandle( handle, szOut, sizeof( szOut ) ) );
		EXPECT_STREQ( szOut, c.m_pszRebuilt );
		// The same path in any case and with either separator is one handle.
		EXPECT_EQ( handle == hFirst, std::string( c.m_pszRebuilt ) == cases[ 0 ].m_pszRebuilt );
		const FileNameHandle_t directoryOnly = handle | 0xFFFF0000u; // no file part
		ASSERT_TRUE( m_fs.GetFileNameFromHandle( directoryOnly, szOut, sizeof( szOut ) ) );
		EXPECT_EQ( szOut[ 0 ] == '\0', c.m_bEmptyDirectory );
	}
	// The answer is cut to the room given, and a handle of unknown symbols reads as the empty text.
	char szSmall[ 6 ];
	ASSERT_TRUE( m_fs.GetFileNameFromHandle( hFirst, szSmall, sizeof( szSmall ) ) );
	EXPECT_STREQ( szSmall, "dir/s" );
	char szUnknown[ 8 ] = "x";
	const FileNameHandle_t hUnknown = 0xFFF0FFF0u;
	ASSERT_TRUE( m_fs.GetFileNameFromHandle( hUnknown, szUnknown, sizeof( szUnknown ) ) );
	EXPECT_STREQ( szUnknown, "" );
}

} // namespace
