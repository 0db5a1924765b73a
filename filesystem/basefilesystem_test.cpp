/*
 * Checks the parts of the file system around path lookup: warnings, type labels, the working
 * directory, time texts, access logging, statistics and memory validation. Most tests call the
 * fixture's m_fs and compare results with literal values. Warning and log hooks are plain
 * functions without a context argument, so what they receive is gathered in lists outside the
 * test, Callbacks() and LogCalls(). Callbacks() outlives a single test, so its users empty it
 * before they count. Standard output and asserts are read through capture objects created before
 * the calls they observe.
 */
#include "filesystem/basefilesystem.h"

#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/testsupport/fstestutil.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "zuza0/testsupport/fdcapture.h"

namespace
{
// A function-local static, built on first use and shared by every test in the process.
std::vector< std::string > &Callbacks()
{
	static std::vector< std::string > s_vecTexts;
	return s_vecTexts;
}
void RecordCallback( const char *pszText )
{
	Callbacks().push_back( pszText );
}
} // namespace

TEST_F( FileSystemTest, WarningLevelsFilterAndBothOutputsGetTheText )
{
	struct Case
	{
		int nLevel;           // the object's level; 1 is the default
		int nMessage;         // the message's level
		bool bShown;
	};
	// A message shows when its level is not above the object's: 3 passes at 3 but not at 1, and -1
	// is held back only by a level below it, such as -2.
	const Case cases[] = {
		{ 1, -1, true },
		{ 1, 1, true },
		{ 1, 3, false },
		{ 3, 3, true },
		{ -2, -1, false },
	};
	// Kept apart from m_fs, whose level the loop changes, so that the default level can be seen at
	// the end.
	CFileSystem_Stdio fresh;
	m_fs.SetWarningCallback( RecordCallback );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << "level " << c.nLevel << " message " << c.nMessage );
		Callbacks().clear();
		m_fs.SetWarningLevel( c.nLevel );
		// One capture per case, so the text read belongs to this message alone.
		CFdCapture capture( stdout );
		m_fs.Warning( c.nMessage, "FS:  %s %d\n", "text", 7 );
		const std::string out = capture.Text();
		if ( c.bShown )
		{
			// puts adds its own line feed after the text's.
			EXPECT_EQ( out, "FS:  text 7\n\n" );
			ASSERT_EQ( Callbacks().size(), 1u );
			EXPECT_EQ( Callbacks()[ 0 ], "FS:  text 7\n" );
		}
		else
		{
			EXPECT_EQ( out, "" );
			EXPECT_TRUE( Callbacks().empty() );
		}
	}

	// A new object starts at level 1: a level -1 report shows, a level-3 trace does not.
	CFdCapture capture( stdout );
	fresh.Warning( -1, "shown" );
	fresh.Warning( 3, "hidden" );
	EXPECT_EQ( capture.Text(), "shown\n" );
}

// Of 5000 characters 4095 remain. Standard output then gets one more, the line feed of puts, which
// the callback does not see.
TEST_F( FileSystemTest, LongWarningIsCutTo4095Characters )
{
	m_fs.SetWarningLevel( 1 );
	m_fs.SetWarningCallback( RecordCallback );
	Callbacks().clear();
	const std::string longText( 5000, 'w' );
	CFdCapture capture( stdout );
	m_fs.Warning( -1, "%s", longText.c_str() );
	EXPECT_EQ( capture.Text(), std::string( 4095, 'w' ) + "\n" );
	ASSERT_EQ( Callbacks().size(), 1u );
	EXPECT_EQ( Callbacks()[ 0 ].size(), 4095u );
}

TEST_F( FileSystemTest, DescribeFileType )
{
	struct Case
	{
		const char *pszPath;
		int cubOut;
		const wchar_t *pwszLabel; // null: the answer is false
	};
	// Room is counted in bytes, with four to a wide character and the terminator included.
	// "Application" needs 12 * 4 = 48, so 44 fails; "JPG" fits exactly in 4 * 4 = 16, while "JPEG"
	// needs 20.
	const Case cases[] = {
		{ "/a/b/readme.txt", 64, L"TXT" },
		{ "/a/.profile", 64, nullptr },
		{ "/a/b.desktop", 48, L"Application" },
		{ "/a/b.desktop", 44, nullptr },
		{ "/a/b.Desktop", 48, nullptr },   // any other seven-letter extension
		{ "/a/b.jpeg2", 64, nullptr },     // five characters
		{ "/a/b.jpeg", 64, L"JPEG" },
		{ "/a/b.jpeg", 16, nullptr },      // four characters need five wide characters of room
		{ "/a/b.jpg", 16, L"JPG" },
		{ "x.c", 64, L"C" },
		{ ".c", 64, nullptr },             // the first character is never an extension's dot
		{ "/a.d/file", 64, nullptr },      // the dot is not in the last component
		{ "noext", 64, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pszPath << " in " << c.cubOut << " bytes" );
		wchar_t wszOut[ 32 ];
		// The filler makes a missing terminator show up as extra characters in the comparison.
		wmemset( wszOut, L'#', 32 );
		const bool bDescribed = m_fs.DescribeFileType( c.pszPath, wszOut, c.cubOut );
		EXPECT_EQ( bDescribed, c.pwszLabel != nullptr );
		if ( c.pwszLabel && bDescribed )
		{
			EXPECT_EQ( std::wstring( wszOut ), std::wstring( c.pwszLabel ) );
		}
	}
}

TEST_F( FileSystemTest, GetWorkingDirectoryDropsTheTrailingSlash )
{
	char szOut[ PATH_MAX ];
	{
		// In the root the slash is the whole text, so dropping it leaves an empty string.
		CWorkingDirectoryGuard guard( "/" );
		ASSERT_TRUE( guard.Changed() );
		EXPECT_TRUE( m_fs.GetWorkingDirectory( szOut, sizeof( szOut ) ) );
		EXPECT_STREQ( szOut, "" );
	}
	{
		CWorkingDirectoryGuard guard( m_scratch.Dir() );
		ASSERT_TRUE( guard.Changed() );
		char szExpected[ PATH_MAX ];
		// The expected text comes from getcwd, which resolves symbolic links, so a scratch
		// directory reached through a link still compares equal.
		ASSERT_NE( getcwd( szExpected, sizeof( szExpected ) ), nullptr );
		EXPECT_TRUE( m_fs.GetWorkingDirectory( szOut, sizeof( szOut ) ) );
		EXPECT_STREQ( szOut, szExpected );
		// Too small for the directory: getcwd fails.
		EXPECT_FALSE( m_fs.GetWorkingDirectory( szOut, 2 ) );
	}
}

TEST_F( FileSystemTest, FormatFileTimeKeepsCapacityAndNeverWritesOutside )
{
	const int64_t t = 1700000000;
	char szFull[ 32 ];
	const time_t tt = ( time_t )t;
	// The text depends on the local time zone, so it is computed here instead of being written
	// out. ctime_r needs at least 26 bytes.
	ASSERT_NE( ctime_r( &tt, szFull ), nullptr );

	char szOut[ 16 ];
	memset( szOut, '#', sizeof( szOut ) );
	// A capacity of 10 gives 9 characters and the terminator at index 9, so the filler at index 10
	// must survive.
	m_fs.FormatFileTime( szOut, 10, t );
	EXPECT_EQ( std::string( szOut ), std::string( szFull, 9 ) );
	EXPECT_EQ( szOut[ 10 ], '#' );

	memset( szOut, '#', sizeof( szOut ) );
	m_fs.FormatFileTime( szOut, sizeof( szOut ), t );
	EXPECT_EQ( std::string( szOut ), std::string( szFull, 15 ) );

	// A capacity of 0 or less has no last byte to terminate: nothing is written.
	for ( int nCapacity : { 0, -1 } )
	{
		SCOPED_TRACE( nCapacity );
		char rgch[ 4 ] = { 'a', 'b', 'c', 'd' };
		// The output starts in the middle of the array so that a write before it is noticed: a
		// terminator at nCapacity - 1 would hit rgch[ 1 ] for 0 and rgch[ 0 ] for -1.
		m_fs.FormatFileTime( rgch + 2, nCapacity, t );
		EXPECT_EQ( std::string( rgch, 4 ), "abcd" );
	}
}

TEST_F( FileSystemTest, LogFunctionRegisteredTwiceAssertsAndIsCalledTwice )
{
	const std::string dir = Dir( "main" );
	ASSERT_TRUE( WriteTestFile( dir + "x.txt", "abc" ) );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );

	CAssertCapture asserts;
	m_fs.AddLogFunc( RecordLogCall );
	EXPECT_EQ( asserts.Count(), 0 );
	m_fs.AddLogFunc( RecordLogCall );
	// The argument is the text of the asserted expression, so rewording that assert means changing
	// it here too. The assert does not stop the second registration.
	EXPECT_EQ( asserts.CountOf( "!m_LogFuncs.IsValidIndex(m_LogFuncs.Find(logFunc))" ), 1 );

	FileHandle_t file = m_fs.Open( "x.txt", "rb" );
	ASSERT_NE( file, nullptr );
	m_fs.Close( file );
	// One Open gives two calls, one per registration; the Close adds none.
	ASSERT_EQ( LogCalls().size(), 2u );
	for ( const LogCall_t &call : LogCalls() )
	{
		EXPECT_EQ( call.m_strName, dir + "x.txt" );
		EXPECT_EQ( call.m_strAccess, "rb" );
	}

	// Removing drops one registration; the other still reports a stat, with an empty access text.
	m_fs.RemoveLogFunc( RecordLogCall );
	LogCalls().clear();
	EXPECT_TRUE( m_fs.FileExists( "x.txt" ) );
	ASSERT_EQ( LogCalls().size(), 1u );
	EXPECT_EQ( LogCalls()[ 0 ].m_strName, dir + "x.txt" );
	EXPECT_EQ( LogCalls()[ 0 ].m_strAccess, "" );

	m_fs.RemoveLogFunc( RecordLogCall );
	m_fs.RemoveLogFunc( RecordLogCall ); // not registered: nothing changes
	LogCalls().clear();
	EXPECT_TRUE( m_fs.FileExists( "x.txt" ) );
	EXPECT_TRUE( LogCalls().empty() );
}

TEST_F( FileSystemTest, StatisticsCountReadsWritesAndBytes )
{
	const std::string dir = Dir( "main" );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );
	// Without a path ID the file goes to the default write path, here the only directory in the
	// list.
	FileHandle_t out = m_fs.Open( "s.bin", "wb" );
	ASSERT_NE( out, nullptr );
	EXPECT_EQ( m_fs.Write( "hello", 5, out ), 5 );
	EXPECT_EQ( m_fs.Write( "!!", 2, out ), 2 );
	EXPECT_EQ( m_fs.Write( "x", -1, out ), 0 ); // a negative count writes nothing
	// Closed before the file is opened again, so that buffered bytes are on disk for the reads.
	m_fs.Close( out );

	FileHandle_t in = m_fs.Open( "s.bin", "rb" );
	ASSERT_NE( in, nullptr );
	char rgch[ 16 ];
	EXPECT_EQ( m_fs.Read( rgch, sizeof( rgch ), in ), 7 );
	EXPECT_EQ( m_fs.Read( rgch, sizeof( rgch ), in ), 0 );
	EXPECT_EQ( m_fs.Read( rgch, -5, in ), 0 ); // a negative count reads nothing
	m_fs.Close( in );

	const FileSystemStatistics_t *pStats = m_fs.GetStatistics();
	// Calls are counted even when they move nothing: the writes of 5, 2 and -1 make three calls
	// and 7 bytes, and the reads returning 7, 0 and 0 do the same.
	EXPECT_EQ( pStats->nWrites, 3u );
	EXPECT_EQ( pStats->nBytesWritten, 7u );
	EXPECT_EQ( pStats->nReads, 3u );
	EXPECT_EQ( pStats->nBytesRead, 7u );
	EXPECT_EQ( pStats->nReserved, 0u );
}

TEST( FileSystemGlobals, BothPointersNameTheOneObject )
{
	// The cast picks the IFileSystem part of the object, so the addresses compared are of the same
	// type.
	EXPECT_EQ( g_pFileSystem, static_cast< IFileSystem * >( &g_FileSystem_Stdio ) );
	EXPECT_EQ( g_pFileSystemStdio, g_pFileSystem );
}

TEST_F( FileSystemTest, ValidateClaimsTheBlocksTheObjectOwns )
{
	const std::string dir = Dir( "main" );
	ASSERT_TRUE( WriteTestFile( dir + "v.txt", "v" ) );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );
	m_fs.AddSearchPath( dir.c_str(), "OTHER" ); // borrows the first entry's stamp
	m_fs.AddLogFunc( RecordLogCall );
	FileHandle_t file = m_fs.Open( "v.txt", "rb" );
	ASSERT_NE( file, nullptr );

	CClaimRecorder recorder;
	recorder.Validator().Push( "test", nullptr, "root" );
	m_fs.Validate( recorder.Validator(), "fs" );
	recorder.Validator().Pop();

	const CBaseFileSystem::CSearchPath &first = m_fs.SearchPathsForTesting()[ 0 ];
	const CBaseFileSystem::CSearchPath &second = m_fs.SearchPathsForTesting()[ 1 ];
	EXPECT_EQ( first.m_pVisitStamp, second.m_pVisitStamp );
	// The blocks are the open handle, the one stamp both entries share, a path-ID record for each
	// entry and the list's own storage. An empty path would mean that Validate did not claim the
	// block.
	for ( const void *pBlock : { ( const void * )file, ( const void * )first.m_pVisitStamp, ( const void * )first.m_pPathIDInfo,
								 ( const void * )second.m_pPathIDInfo, ( const void * )m_fs.SearchPathsForTesting().Base() } )
		EXPECT_NE( recorder.PathOf( pBlock ), "" );
	m_fs.Close( file );
	m_fs.RemoveLogFunc( RecordLogCall );
}
