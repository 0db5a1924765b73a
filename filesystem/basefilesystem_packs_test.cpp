#include "filesystem/basefilesystem.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/filesystem_stdio/filesystem_stdio.h"
#include "filesystem/testsupport/packfixtures.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// The stdio object with every stream open and close counted, and the warnings it shows.
class CStreamCountingFileSystem : public CFileSystem_Stdio
{
public:
	FILE *FS_fopen( const char *pszPath, const char *pszMode ) override
	{
		FILE *pStream = CFileSystem_Stdio::FS_fopen( pszPath, pszMode );
		if ( pStream )
			++m_mapOpen[ pStream ];
		return pStream;
	}
	int FS_fclose( FILE *pStream ) override
	{
		++m_mapClosed[ pStream ];
		return CFileSystem_Stdio::FS_fclose( pStream );
	}
	// Every stream opened so far was closed exactly once.
	bool BEveryStreamClosedOnce() const
	{
		for ( const auto &[ pStream, cOpened ] : m_mapOpen )
		{
			const auto it = m_mapClosed.find( pStream );
			if ( it == m_mapClosed.end() || it->second != cOpened )
				return false;
		}
		return m_mapClosed.size() == m_mapOpen.size();
	}

	std::map< FILE *, int > m_mapOpen;
	std::map< FILE *, int > m_mapClosed;
};

std::vector< std::string > s_vecWarnings;
void RecordWarning( const char *pszText )
{
	s_vecWarnings.push_back( pszText );
}

class PackFiles : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_FALSE( PackFixtures().empty() );
		m_fs.SetWarningLevel( -1 );
		s_vecWarnings.clear();
		m_fs.SetWarningCallback( RecordWarning );
	}
	static std::string Fixture( const std::string &name ) { return PackFixtures() + name; }

	// The names in the directory of the last pack of the list, sorted.
	std::vector< std::string > LastPackNames() const
	{
		std::vector< std::string > vecNames;
		const CUtlVector< CBaseFileSystem::CSearchPath > &paths = m_fs.SearchPathsForTesting();
		if ( paths.IsEmpty() || !paths[ paths.Count() - 1 ].m_bIsPackFile )
			return vecNames;
		const auto &tree = paths[ paths.Count() - 1 ].m_PackFiles;
		for ( int i = tree.FirstInOrder(); i != tree.InvalidIndex(); i = tree.NextInOrder( i ) )
			vecNames.push_back( g_PathIDTable.String( tree[ i ].m_Name ) );
		std::sort( vecNames.begin(), vecNames.end() );
		return vecNames;
	}

	// The packs of the list in order, each as its number of entries; a directory as -1.
	std::vector< int > Layout() const
	{
		std::vector< int > vecLayout;
		for ( const CBaseFileSystem::CSearchPath &searchPath : m_fs.SearchPathsForTesting() )
			vecLayout.push_back( searchPath.m_bIsPackFile ? searchPath.m_nPackEntries : -1 );
		return vecLayout;
	}

	CStreamCountingFileSystem m_fs;
};

int64_t SetModificationTime( const std::string &path, time_t seconds )
{
	const struct timespec times[ 2 ] = { { seconds, 0 }, { seconds, 0 } };
	return utimensat( AT_FDCWD, path.c_str(), times, 0 ) == 0 ? seconds : -1;
}

TEST_F( PackFiles, ZipPacksComeHighestNumberFirstAfterTheirDirectory )
{
	// order/ holds zip0, zip1 and zip2 with one, two and three entries; plain/ holds one pack of five.
	struct Case
	{
		SearchPathAdd_t m_addType;
		std::vector< int > m_vecLayout;
	};
	const Case cases[] = {
		{ PATH_ADD_TO_TAIL, { -1, 5, -1, 3, 2, 1 } },
		{ PATH_ADD_TO_HEAD, { -1, 3, 2, 1, -1, 5 } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.m_addType );
		m_fs.ClearSearchPaths();
		m_fs.AddSearchPath( Fixture( "plain" ).c_str(), "GAME", PATH_ADD_TO_TAIL );
		m_fs.AddSearchPath( Fixture( "order" ).c_str(), "GAME", c.m_addType );
		EXPECT_EQ( Layout(), c.m_vecLayout );
		// The highest pack answers first; the directory's own file is still found.
		EXPECT_EQ( ReadWholeEntry( m_fs, "which.txt" ), "zip2" );
		EXPECT_EQ( ReadWholeEntry( m_fs, "plain.txt" ), "directory\n" );
	}
}

TEST_F( PackFiles, EveryEntryReadsAsPythonsBytesAndNoFurther )
{
	// Reads ask for 100 bytes past each entry and must stop at its end. A compressed entry is
	// reported and reads as its stored (compressed) bytes; a name beyond 1023 bytes is cut there
	// without misreading the headers after it; a long trailing comment still lets the end record be
	// found; an appended pack sits after a megabyte of other bytes.
	struct Case
	{
		const char *m_pszPack;
		bool m_bAppended;
		int m_cCompressedReports;
	};
	const Case cases[] = {
		{ "plain", false, 1 },
		{ "deflated", false, 1 },
		{ "longname", false, 0 },
		{ "comment", false, 0 },
		{ "appended.bin", true, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.m_pszPack );
		m_fs.ClearSearchPaths();
		CAssertCapture asserts;
		if ( c.m_bAppended )
			ASSERT_TRUE( m_fs.AddAppendedPack( Fixture( c.m_pszPack ).c_str(), "APPENDED" ) );
		else
			m_fs.AddSearchPath( Fixture( c.m_pszPack ).c_str(), "GAME", PATH_ADD_TO_TAIL );
		EXPECT_EQ( asserts.CountOf( "fileHeader.compressionMethod == 0" ), c.m_cCompressedReports );
		EXPECT_EQ( asserts.Count(), c.m_cCompressedReports ) << asserts.All();

		const std::string expected = Fixture( c.m_pszPack ) + ( c.m_bAppended ? "" : "/zip0.zip" ) + ".expected/";
		const std::vector< std::string > vecNames = FixtureLines( expected + "names" );
		const std::vector< std::string > vecInPack = LastPackNames();
		ASSERT_EQ( vecInPack.size(), vecNames.size() );
		for ( size_t i = 0; i < vecNames.size(); ++i )
		{
			std::string name = vecNames[ i ].substr( 0, 1023 );
			SCOPED_TRACE( name.substr( 0, 40 ) );
			for ( char &ch : name )
				ch = ( char )tolower( ( unsigned char )ch );
			EXPECT_NE( std::find( vecInPack.begin(), vecInPack.end(), name ), vecInPack.end() );
			// Every entry opens by the name it is kept under, however long; a name beyond what is kept
			// finds the entry by its kept part.
			const std::string bytes = ReadText( expected + std::to_string( i ) );
			for ( const std::string &lookup : { name, vecNames[ i ] } )
			{
				EXPECT_EQ( ReadWholeEntry( m_fs, lookup.c_str(), c.m_bAppended ? "APPENDED" : nullptr ), bytes );
				EXPECT_EQ( m_fs.Size( lookup.c_str(), c.m_bAppended ? "APPENDED" : nullptr ), ( int )bytes.size() );
			}
		}
	}
}

TEST_F( PackFiles, EntryHandlesSeekTellAndTimeRelativeToTheirEntry )
{
	const std::string pack = Fixture( "plain/zip0.zip" );
	ASSERT_EQ( SetModificationTime( pack, 1500000000 ), 1500000000 );
	m_fs.AddSearchPath( Fixture( "plain" ).c_str(), "GAME", PATH_ADD_TO_HEAD );
	const std::string bytes = ReadText( pack + ".expected/1" ); // Dir/Sub/Data.bin

	// Names are found whatever their case.
	FileHandle_t file = m_fs.Open( "DIR/SUB/DATA.BIN", "rb" );
	ASSERT_NE( file, nullptr );
	EXPECT_EQ( m_fs.Size( file ), bytes.size() );
	EXPECT_EQ( m_fs.GetFileTime( "dir/sub/data.bin" ), 1500000000 );
	EXPECT_EQ( m_fs.Tell( file ), 0u );

	char rgch[ 16 ] = {};
	m_fs.Seek( file, 10, FILESYSTEM_SEEK_HEAD );
	EXPECT_EQ( m_fs.Tell( file ), 10u );
	ASSERT_EQ( m_fs.Read( rgch, 5, file ), 5 );
	EXPECT_EQ( std::string( rgch, 5 ), bytes.substr( 10, 5 ) );
	m_fs.Seek( file, 5, FILESYSTEM_SEEK_CURRENT );
	EXPECT_EQ( m_fs.Tell( file ), 20u );
	m_fs.Seek( file, -7, FILESYSTEM_SEEK_TAIL );
	EXPECT_EQ( m_fs.Tell( file ), bytes.size() - 7 );
	EXPECT_FALSE( m_fs.EndOfFile( file ) );
	EXPECT_EQ( m_fs.Read( rgch, sizeof( rgch ), file ), 7 );
	EXPECT_EQ( std::string( rgch, 7 ), bytes.substr( bytes.size() - 7 ) );
	EXPECT_TRUE( m_fs.EndOfFile( file ) );
	EXPECT_EQ( m_fs.Read( rgch, sizeof( rgch ), file ), 0 );
	m_fs.Close( file );
}

TEST_F( PackFiles, SearchesNamingAPathIDSkipZipPacksButNotMapPacks )
{
	m_fs.AddSearchPath( Fixture( "plain" ).c_str(), "GAME", PATH_ADD_TO_TAIL );
	m_fs.AddSearchPath( Fixture( "maps/first.bsp" ).c_str(), "MAPS", PATH_ADD_TO_TAIL );
	EXPECT_TRUE( m_fs.FileExists( "readme.txt" ) );
	EXPECT_FALSE( m_fs.FileExists( "readme.txt", "GAME" ) );
	EXPECT_EQ( m_fs.Open( "readme.txt", "rb", "GAME" ), nullptr );
	EXPECT_EQ( ReadWholeEntry( m_fs, "maps/first.txt", "MAPS" ), "first map\n" );
	EXPECT_FALSE( m_fs.FileExists( "maps/first.txt", "GAME" ) );
}

TEST_F( PackFiles, OneMapPackAtATime )
{
	// A relative map path is looked up among the directories; an absolute one is used as given.
	m_fs.AddSearchPath( Fixture( "maps" ).c_str(), "GAME", PATH_ADD_TO_TAIL );
	m_fs.AddSearchPath( "first.bsp", "MAPS", PATH_ADD_TO_HEAD );
	EXPECT_EQ( ReadWholeEntry( m_fs, "maps/first.txt", "MAPS" ), "first map\n" );
	EXPECT_EQ( Layout(), ( std::vector< int >{ 1, -1 } ) );

	m_fs.AddSearchPath( Fixture( "maps/second.bsp" ).c_str(), "MAPS", PATH_ADD_TO_TAIL );
	EXPECT_EQ( Layout(), ( std::vector< int >{ -1, 1 } ) );
	EXPECT_FALSE( m_fs.FileExists( "maps/first.txt", "MAPS" ) );
	EXPECT_EQ( ReadWholeEntry( m_fs, "maps/second.txt", "MAPS" ), "second map\n" );
	EXPECT_TRUE( m_fs.DropSearchPath( Fixture( "maps/second.bsp" ).c_str(), "MAPS" ) );
	EXPECT_EQ( Layout(), ( std::vector< int >{ -1 } ) );
}

TEST_F( PackFiles, RefusedPacksLeaveNothingAndCloseTheirStreamOnce )
{
	struct Case
	{
		const char *m_pszFixture;
		bool m_bAppended;
		const char *m_pszWarning; // shown while refusing, or null
	};
	const Case cases[] = {
		{ "empty", false, nullptr },
		{ "pk64_32769", false, "pk64_32769/ has 32769 files" },
		{ "maps/newer.bsp", false, nullptr },
		{ "maps/missing.bsp", false, "Couldn't open .bsp" },
		{ "notappended.bin", true, nullptr },
		{ "missing.bin", true, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.m_pszFixture );
		CStreamCountingFileSystem fs;
		fs.SetWarningLevel( -1 );
		s_vecWarnings.clear();
		fs.SetWarningCallback( RecordWarning );
		const std::string path = Fixture( c.m_pszFixture );
		if ( c.m_bAppended )
		{
			EXPECT_FALSE( fs.AddAppendedPack( path.c_str(), "APPENDED" ) );
		}
		else
		{
			fs.AddSearchPath( path.c_str(), "GAME", PATH_ADD_TO_TAIL );
		}
		for ( const CBaseFileSystem::CSearchPath &searchPath : fs.SearchPathsForTesting() )
			EXPECT_FALSE( searchPath.m_bIsPackFile );
		EXPECT_TRUE( fs.BEveryStreamClosedOnce() );
		const bool bWarned = !s_vecWarnings.empty() && c.m_pszWarning && s_vecWarnings[ 0 ].find( c.m_pszWarning ) != std::string::npos;
		EXPECT_EQ( bWarned, c.m_pszWarning != nullptr );
		EXPECT_EQ( s_vecWarnings.size(), c.m_pszWarning ? 1u : 0u );
	}
}

TEST_F( PackFiles, PK64DirectoriesUpToTheirRecordLimit )
{
	// Names are lower-cased with '/' separators; of several records with one name the last counts.
	m_fs.AddSearchPath( Fixture( "pk64" ).c_str(), "GAME", PATH_ADD_TO_TAIL );
	EXPECT_EQ( ReadWholeEntry( m_fs, "Sub/UPPER.txt" ), "upper case\n" );
	EXPECT_EQ( m_fs.Size( "plain.bin" ), 700 );

	m_fs.AddSearchPath( Fixture( "pk64_32768" ).c_str(), "GAME", PATH_ADD_TO_TAIL );
	EXPECT_EQ( Layout(), ( std::vector< int >{ -1, 2, -1, 32768 } ) );
	EXPECT_EQ( ReadWholeEntry( m_fs, "r005.bin" ), std::string( 1, char( 32605 & 0xFF ) ) );
	EXPECT_TRUE( s_vecWarnings.empty() );

	// A directory that claims more records than the pack holds keeps those it could read.
	m_fs.ClearSearchPaths();
	m_fs.AddSearchPath( Fixture( "pk64_short" ).c_str(), "GAME", PATH_ADD_TO_TAIL );
	EXPECT_EQ( Layout(), ( std::vector< int >{ -1, 2 } ) );
	EXPECT_EQ( LastPackNames(), ( std::vector< std::string >{ "kept0.txt", "kept1.txt" } ) );
	EXPECT_EQ( ReadWholeEntry( m_fs, "kept1.txt" ), "kept 1\n" );
}

TEST_F( PackFiles, LastZipEntryOfOneNameWins )
{
	m_fs.AddSearchPath( Fixture( "twice" ).c_str(), "GAME", PATH_ADD_TO_TAIL );
	EXPECT_EQ( ReadWholeEntry( m_fs, "same.txt" ), "second\n" );
	EXPECT_EQ( Layout(), ( std::vector< int >{ -1, 2 } ) );
}

TEST_F( PackFiles, HandleOfARemovedPackReportsMisuseInsteadOfReadingFreedMemory )
{
	m_fs.AddSearchPath( Fixture( "plain" ).c_str(), "GAME", PATH_ADD_TO_TAIL );
	FileHandle_t file = m_fs.Open( "readme.txt", "rb" );
	ASSERT_NE( file, nullptr );
	EXPECT_TRUE( m_fs.DropSearchPath( Fixture( "plain" ).c_str() ) );
	EXPECT_TRUE( m_fs.SearchPathsForTesting().IsEmpty() );
	EXPECT_TRUE( m_fs.BEveryStreamClosedOnce() );

	char rgch[ 8 ];
	EXPECT_EQ( m_fs.Read( rgch, sizeof( rgch ), file ), 0 );
	EXPECT_EQ( m_fs.Tell( file ), 0u );
	EXPECT_TRUE( m_fs.EndOfFile( file ) );
	m_fs.Close( file ); // frees the record: the leak check of the sanitizer build sees it
	EXPECT_EQ( s_vecWarnings, ( std::vector< std::string >{
								  "FS:  Tried to Read NULL file pointer inside valid file handle!\n",
								  "FS:  Tried to Tell NULL file pointer inside valid file handle!\n",
								  "FS:  Tried to EndOfFile NULL file pointer inside valid file handle!\n",
								  "FS:  Tried to Close NULL file pointer inside valid file handle!\n",
							  } ) );
}

} // namespace
