/*
 * Exercises the file system's handle operations on real files in scratch directories, then the
 * backend calls beneath them. Handles are opened through m_fs or built over a raw stream with
 * CreatePackHandleForTesting, moved and read, and closed, with positions and contents checked on
 * the way. Messages and traces are checked by capturing stdout, so a capture has to be alive
 * before the call it observes and the warning level has to be set high enough. Reported assertions
 * are collected by CAssertCapture, which lets a test see that a call was reported and still went
 * on.
 */
#include "filesystem/basefilesystem.h"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/testsupport/fstestutil.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/fdcapture.h"

// Runs each operation twice, first with a null handle and then with a record that has no stream,
// comparing both the printed text and the result. Results are turned into text so that one table
// can hold int, bool and void operations.
TEST_F( FileSystemTest, MissingHandleOrStreamIsReportedAndAnsweredWithTheFailureValue )
{
	// Lives on the stack, so Close must not delete it. That holds because Close deletes a
	// streamless record only if it finds it in m_OpenedFileHandles.
	CBaseFileSystem::CFileHandle noStream; // a handle record whose stream is null
	char rgch[ 4 ];
	// The runner is a plain function pointer, so the lambdas in the table can't capture anything
	// and get the file system, handle and buffer as arguments.
	struct Case
	{
		const char *pszOperation;
		const char *pszNullHandle;
		const char *pszNullStream;
		// Runs the operation on the handle and answers its result as text ("-" for none).
		std::string ( *pfnRun )( CFileSystem_Stdio &fs, FileHandle_t file, char *pBuf );
	};
	// IsHandleOk forwards to IsOk, so its row expects the texts that name IsOk.
	const Case cases[] = {
		{ "Read", "FS:  Tried to Read NULL file handle!\n", "FS:  Tried to Read NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char *p ) { return std::to_string( fs.Read( p, 4, f ) ); } },
		{ "Write", "FS:  Tried to Write NULL file handle!\n", "FS:  Tried to Write NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char *p ) { return std::to_string( fs.Write( p, 4, f ) ); } },
		{ "Seek", "Tried to Seek NULL file handle!\n", "FS:  Tried to Seek NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char * ) { fs.Seek( f, 1, FILESYSTEM_SEEK_HEAD ); return std::string( "-" ); } },
		{ "Tell", "FS:  Tried to Tell NULL file handle!\n", "FS:  Tried to Tell NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char * ) { return std::to_string( fs.Tell( f ) ); } },
		{ "Size", "FS:  Tried to Size NULL file handle!\n", "FS:  Tried to Size NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char * ) { return std::to_string( fs.Size( f ) ); } },
		{ "Flush", "FS:  Tried to Flush NULL file handle!\n", "FS:  Tried to Flush NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char * ) { fs.Flush( f ); return std::string( "-" ); } },
		{ "FPrintf", "FS:  Tried to FPrintf NULL file handle!\n", "FS:  Tried to FPrintf NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char * ) { return std::to_string( fs.FPrintf( f, "%d", 12 ) ); } },
		{ "IsOk", "FS:  Tried to IsOk NULL file handle!\n", "FS:  Tried to IsOk NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char * ) { return std::to_string( fs.IsOk( f ) ); } },
		{ "IsHandleOk", "FS:  Tried to IsOk NULL file handle!\n", "FS:  Tried to IsOk NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char * ) { return std::to_string( fs.IsHandleOk( f ) ); } },
		{ "EndOfFile", "FS:  Tried to EndOfFile NULL file handle!\n", "FS:  Tried to EndOfFile NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char * ) { return std::to_string( fs.EndOfFile( f ) ); } },
		{ "Close", "FS:  Tried to Close NULL file handle!\n", "FS:  Tried to Close NULL file pointer inside valid file handle!\n",
		  []( CFileSystem_Stdio &fs, FileHandle_t f, char * ) { fs.Close( f ); return std::string( "-" ); } },
	};
	// Bools become "0" or "1" through std::to_string, so EndOfFile's "1" is its failure value
	// true. A row added to the table needs an entry here too, because at() throws for a missing
	// key.
	const std::map< std::string, std::string > expected = {
		{ "Read", "0" }, { "Write", "0" }, { "Seek", "-" }, { "Tell", "0" }, { "Size", "0" }, { "Flush", "-" },
		{ "FPrintf", "0" }, { "IsOk", "0" }, { "IsHandleOk", "0" }, { "EndOfFile", "1" }, { "Close", "-" },
	};
	// The messages are issued at level -1, so this is the lowest setting that shows them.
	m_fs.SetWarningLevel( -1 );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszOperation );
		{
			CFdCapture capture( stdout );
			EXPECT_EQ( c.pfnRun( m_fs, nullptr, rgch ), expected.at( c.pszOperation ) );
			// The printed text has one line break more than the message itself, hence the added
			// "\n".
			EXPECT_EQ( capture.Text(), std::string( c.pszNullHandle ) + "\n" );
		}
		{
			// Each capture has its own block, so the first has ended before this one starts and
			// neither sees the other's message.
			CFdCapture capture( stdout );
			EXPECT_EQ( c.pfnRun( m_fs, &noStream, rgch ), expected.at( c.pszOperation ) );
			EXPECT_EQ( capture.Text(), std::string( c.pszNullStream ) + "\n" );
		}
	}
	// At level -2 the same calls say nothing.
	m_fs.SetWarningLevel( -2 );
	CFdCapture capture( stdout );
	EXPECT_EQ( m_fs.Read( rgch, 4, nullptr ), 0 );
	EXPECT_TRUE( m_fs.EndOfFile( nullptr ) );
	EXPECT_EQ( capture.Text(), "" );
}

// Writes a file through one handle and reads it back through another, so the second half depends
// on the contents left by the first.
TEST_F( FileSystemTest, PlainHandleOperations )
{
	const std::string dir = Dir( "main" );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );

	FileHandle_t out = m_fs.Open( "w.txt", "wb" );
	ASSERT_NE( out, nullptr );
	EXPECT_EQ( m_fs.Write( "0123456789", 10, out ), 10 );
	// "ab-42" is five characters, which brings the position from 10 to the 15 expected from Tell
	// below.
	EXPECT_EQ( m_fs.FPrintf( out, "%s-%d", "ab", 42 ), 5 );
	m_fs.Flush( out );
	EXPECT_EQ( m_fs.Size( out ), 0u ); // measured at the open, not by the writes
	EXPECT_EQ( m_fs.Tell( out ), 15u );
	EXPECT_TRUE( m_fs.IsOk( out ) );
	m_fs.Close( out );
	// Read after the close, when buffered output has reached the file.
	EXPECT_EQ( ReadText( dir + "w.txt" ), "0123456789ab-42" );

	FileHandle_t in = m_fs.Open( "w.txt", "rb" );
	ASSERT_NE( in, nullptr );
	// A fresh open measures the file again, so the 15 bytes written above now show.
	EXPECT_EQ( m_fs.Size( in ), 15u );
	char rgch[ 32 ] = {};
	m_fs.Seek( in, 3, FILESYSTEM_SEEK_HEAD );
	EXPECT_EQ( m_fs.Read( rgch, 2, in ), 2 );
	EXPECT_EQ( std::string( rgch, 2 ), "34" );
	// The read left the position at 5, and two more make 7.
	m_fs.Seek( in, 2, FILESYSTEM_SEEK_CURRENT );
	EXPECT_EQ( m_fs.Tell( in ), 7u );
	// 15 - 3 = 12, so three bytes are left. Asking for 32 makes the read run into the end, which a
	// plain stream needs before EndOfFile turns true.
	m_fs.Seek( in, -3, FILESYSTEM_SEEK_TAIL );
	EXPECT_EQ( m_fs.Read( rgch, 32, in ), 3 );
	EXPECT_EQ( std::string( rgch, 3 ), "-42" );
	EXPECT_TRUE( m_fs.EndOfFile( in ) );
	m_fs.Close( in );
}

TEST_F( FileSystemTest, PackHandleSeesOnlyItsSliceAndLeavesTheStreamOpen )
{
	const std::string path = m_scratch.Path( "pack.bin" );
	ASSERT_TRUE( WriteTestFile( path, "0123456789" ) );
	// Opened directly, not through m_fs, so the stream isn't in the record of open streams and the
	// test has to close it itself.
	FILE *pStream = fopen( path.c_str(), "rb" );
	ASSERT_NE( pStream, nullptr );

	// The slices cover stream positions 3 to 6 and 8 to 9, with a gap at 7, so a read that ran
	// over the end of the first would show a foreign byte.
	FileHandle_t a = m_fs.CreatePackHandleForTesting( pStream, 3, 4 ); // "3456"
	FileHandle_t b = m_fs.CreatePackHandleForTesting( pStream, 8, 2 ); // "89"
	char rgch[ 8 ] = {};

	// Needed before the first read: making the handles doesn't move the stream, which still stands
	// at 0, outside both slices.
	m_fs.Seek( a, 0, FILESYSTEM_SEEK_HEAD );
	EXPECT_EQ( m_fs.Tell( a ), 0u );
	EXPECT_FALSE( m_fs.EndOfFile( a ) );
	EXPECT_EQ( m_fs.Read( rgch, 2, a ), 2 );
	EXPECT_EQ( std::string( rgch, 2 ), "34" );
	// Reading two bytes from 3 leaves the stream at 5. One more makes 6, and Tell takes off the
	// start: 6 - 3 = 3.
	m_fs.Seek( a, 1, FILESYSTEM_SEEK_CURRENT );
	EXPECT_EQ( m_fs.Tell( a ), 3u );
	m_fs.Seek( a, -1, FILESYSTEM_SEEK_TAIL );
	EXPECT_EQ( m_fs.Tell( a ), 3u ); // length - 1
	EXPECT_EQ( m_fs.Read( rgch, 1, a ), 1 );
	EXPECT_EQ( rgch[ 0 ], '6' );
	// True although no read has gone past the end, because a pack handle compares positions: 7 is
	// the end of the slice.
	EXPECT_TRUE( m_fs.EndOfFile( a ) );
	EXPECT_EQ( m_fs.Size( a ), 4u );

	// Both handles share the stream's one position: b's seek moves a past its slice.
	m_fs.Seek( a, 0, FILESYSTEM_SEEK_HEAD );
	m_fs.Seek( b, 0, FILESYSTEM_SEEK_HEAD );
	// The stream is now at 8, beyond the slice's end at 7, and Tell gives 8 - 3 = 5 for a slice of
	// length 4.
	EXPECT_TRUE( m_fs.EndOfFile( a ) );
	EXPECT_EQ( m_fs.Tell( a ), 5u );

	// Closing a pack handle leaves the shared stream open for the other handle.
	m_fs.Close( a );
	// Closing the first handle didn't move the stream, so this read starts at 8 without a new
	// seek.
	EXPECT_EQ( m_fs.Read( rgch, 2, b ), 2 );
	EXPECT_EQ( std::string( rgch, 2 ), "89" );
	m_fs.Close( b );
	// ftell still works after both handles are closed, which shows that neither Close closed the
	// stream.
	EXPECT_EQ( ftell( pStream ), 10 );
	EXPECT_EQ( fclose( pStream ), 0 );
	// The stream is closed by now. If its pointer stayed listed, a later stream at the same
	// address would be taken for a pack's and left open by Close.
	m_fs.ClearSearchPaths(); // forgets the pack stream
}

TEST_F( FileSystemTest, BackendOpenAcceptsAnotherLetterCaseForReadingOnly )
{
	const std::string dir = Dir( "case" );
	ASSERT_TRUE( WriteTestFile( dir + "README.txt", "original" ) );
	const std::string other = dir + "readme.TXT";

	FILE *pStream = m_fs.FS_fopen( other.c_str(), "rb" );
	ASSERT_NE( pStream, nullptr );
	char rgch[ 16 ] = {};
	EXPECT_EQ( fread( rgch, 1, sizeof( rgch ), pStream ), 8u );
	EXPECT_STREQ( rgch, "original" );
	// FS_fopen is the bare backend call and makes no entry in the record of open streams, so plain
	// fclose is the right partner.
	fclose( pStream );

	// "r+b" can change an existing file, so it counts as writing and doesn't fall back to another
	// spelling.
	EXPECT_EQ( m_fs.FS_fopen( other.c_str(), "r+b" ), nullptr );
	// A write creates the name as given and leaves the other spelling alone.
	pStream = m_fs.FS_fopen( other.c_str(), "wb" );
	ASSERT_NE( pStream, nullptr );
	fclose( pStream );
	// Both spellings now exist side by side, so this test needs a directory that tells letter case
	// apart.
	EXPECT_EQ( ReadText( dir + "README.txt" ), "original" );
	EXPECT_EQ( ReadText( other ), "" );

	FileStatRecord_t record;
	// This third spelling differs from both files only in case. The size of 8 shows that
	// README.txt was chosen, since readme.TXT is empty.
	ASSERT_TRUE( m_fs.FS_stat( ( dir + "ReadMe.Txt" ).c_str(), &record ) );
	EXPECT_EQ( record.m_nSize, 8 );
	EXPECT_EQ( m_fs.FS_chmod( ( dir + "ReadMe.Txt" ).c_str(), 0400 ), 0 );
	struct stat st;
	// Checks the mode through the system call and the exact name, so the result doesn't rest on
	// the lookup being tested.
	ASSERT_EQ( stat( ( dir + "README.txt" ).c_str(), &st ), 0 );
	EXPECT_EQ( st.st_mode & 0777, 0400u );
	EXPECT_EQ( m_fs.FS_chmod( nullptr, 0600 ), -1 );

	// A line break in a path is reported; the open still goes ahead.
	CAssertCapture asserts;
	pStream = m_fs.FS_fopen( ( dir + "line\nbreak" ).c_str(), "wb" );
	EXPECT_NE( pStream, nullptr );
	if ( pStream )
		fclose( pStream );
	// The condition covers both kinds of line break in one assertion, so one bad path gives one
	// report.
	EXPECT_EQ( asserts.CountOf( "!strchr(filename, '\\n') && !strchr(filename, '\\r')" ), 1 );
}

TEST_F( FileSystemTest, BackendStatReportsAttributes )
{
	const std::string dir = Dir( "attr" );
	ASSERT_TRUE( WriteTestFile( dir + "ro.txt", "abc" ) );
	ASSERT_EQ( chmod( ( dir + "ro.txt" ).c_str(), 0444 ), 0 );
	ASSERT_TRUE( WriteTestFile( dir + "rw.txt", "" ) );
	ASSERT_EQ( chmod( ( dir + "rw.txt" ).c_str(), 0600 ), 0 );

	struct Case
	{
		std::string strPath;
		bool bFound;
		uint8_t nAttributes;
		// -1 means the size isn't compared. It is used for the directory, whose size depends on
		// the platform's file system.
		int32_t nSize;
	};
	const Case cases[] = {
		{ dir + "ro.txt", true, FILESTAT_ATTRIBUTE_READONLY, 3 },
		{ dir + "rw.txt", true, 0, 0 },
		{ dir, true, FILESTAT_ATTRIBUTE_DIRECTORY, -1 },
		{ dir + "missing", false, 0, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.strPath );
		FileStatRecord_t stat;
		EXPECT_EQ( m_fs.FS_stat( c.strPath.c_str(), &stat ), c.bFound );
		// After a failed stat the record isn't looked at, so the zeros in the "missing" row are
		// only fillers.
		if ( !c.bFound )
			continue;
		EXPECT_EQ( stat.m_nAttributes, c.nAttributes );
		if ( c.nSize >= 0 )
		{
			EXPECT_EQ( stat.m_nSize, c.nSize );
		}
		EXPECT_GT( stat.m_nModificationTime, 0 );
	}
	// A null path has to be refused before the record is written, as the record is null here too.
	EXPECT_FALSE( m_fs.FS_stat( nullptr, nullptr ) );
}

TEST_F( FileSystemTest, FilesOf2GiBAndMoreExistWithTheirSizeCut )
{
	const std::string dir = Dir( "big" );
	const std::string path = dir + "big.bin";
	const int fd = open( path.c_str(), O_CREAT | O_WRONLY, 0644 );
	ASSERT_GE( fd, 0 );
	// 3 GiB is 3221225472 bytes, above INT32_MAX (2147483647). Cut to 32 bits it would read as
	// -1073741824, so the tests below expect the size to be held at the maximum instead.
	ASSERT_EQ( ftruncate( fd, 3LL << 30 ), 0 ); // sparse: no data blocks
	close( fd );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );

	FileStatRecord_t stat;
	ASSERT_TRUE( m_fs.FS_stat( path.c_str(), &stat ) );
	EXPECT_EQ( stat.m_nSize, INT32_MAX );
	// The lookups from here on have to treat the oversized file as an ordinary one that exists,
	// not as a failed stat.
	EXPECT_TRUE( m_fs.FileExists( "big.bin" ) );
	EXPECT_EQ( m_fs.Size( "big.bin" ), INT32_MAX );
	EXPECT_FALSE( m_fs.IsDirectory( "big.bin", "MAIN" ) );
	char szFull[ 512 ];
	EXPECT_STREQ( m_fs.ResolveToFullPath( "big.bin", szFull, sizeof( szFull ) ), path.c_str() );
	FileHandle_t file = m_fs.Open( "big.bin", "rb" );
	ASSERT_NE( file, nullptr );
	EXPECT_EQ( m_fs.Size( file ), ( unsigned int )INT32_MAX );
	m_fs.Close( file );
}

TEST_F( FileSystemTest, TracesFollowTheWarningLevel )
{
	const std::string dir = Dir( "main" );
	ASSERT_TRUE( WriteTestFile( dir + "t.txt", "abc" ) );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );
	const std::string path = dir + "t.txt";

	struct Case
	{
		int nLevel;
		std::vector< std::string > vecExpected; // texts that must appear, in order
		std::vector< std::string > vecAbsent;
	};
	// Each level adds to the one below: nothing at 2, opens and closes at 3, reads at 4. Write
	// traces need level 5, so they are absent in the last row.
	const Case cases[] = {
		{ 2, {}, { "---FS:" } },
		{ 3, { "---FS:  open " + path + "\n", "---FS:  close " + path }, { "---FS:  read" } },
		{ 4, { "---FS:  open ", "---FS:  read " + path + " 3 ", "---FS:  close " }, { "---FS:  write" } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nLevel );
		m_fs.SetWarningLevel( c.nLevel );
		// Started before the open, so the open trace falls inside the capture.
		CFdCapture capture( stdout );
		FileHandle_t file = m_fs.Open( "t.txt", "rb" );
		ASSERT_NE( file, nullptr );
		char rgch[ 8 ];
		// Eight bytes are asked for and three exist. The read trace shows the count delivered,
		// which is the " 3 " expected above.
		EXPECT_EQ( m_fs.Read( rgch, sizeof( rgch ), file ), 3 );
		m_fs.Close( file );
		const std::string out = capture.Text();
		size_t pos = 0;
		for ( const std::string &expected : c.vecExpected )
		{
			// Each search starts where the last match was found, which enforces the order. After a
			// miss the position is npos, so the searches that follow fail too.
			pos = out.find( expected, pos );
			EXPECT_NE( pos, std::string::npos ) << expected << " in " << out;
		}
		for ( const std::string &absent : c.vecAbsent )
			EXPECT_EQ( out.find( absent ), std::string::npos ) << absent << " in " << out;
	}

	// The close trace counts the open streams before the removal.
	m_fs.SetWarningLevel( 3 );
	FileHandle_t first = m_fs.Open( "t.txt", "rb" );
	FileHandle_t second = m_fs.Open( "t.txt", "rb" );
	// Started after both opens, so it holds only the two closes. The first reports 2 open streams
	// and the second 1, each as the last number on its line.
	CFdCapture capture( stdout );
	m_fs.Close( second );
	m_fs.Close( first );
	const std::string out = capture.Text();
	EXPECT_NE( out.find( " 2\n" ), std::string::npos ) << out;
	EXPECT_NE( out.find( " 1\n" ), std::string::npos ) << out;
}

TEST_F( FileSystemTest, ReportOpenFilesListsUnclosedStreamsAtAnyLevel )
{
	const std::string dir = Dir( "main" );
	ASSERT_TRUE( WriteTestFile( dir + "a.txt", "a" ) );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );
	FileHandle_t file = m_fs.Open( "a.txt", "rb" );
	ASSERT_NE( file, nullptr );
	{
		CFdCapture capture( stdout );
		m_fs.ReportOpenFiles(); // the level is -2; the report raises it for itself
		EXPECT_EQ( capture.Text(), "File " + dir + "a.txt was never closed\n\n" );
	}
	// At the restored level of -2 a level 1 warning prints nothing. Had the report left its own
	// level in place, the text would appear.
	CFdCapture capture( stdout );
	m_fs.Warning( 1, "after" );
	EXPECT_EQ( capture.Text(), "" ); // and puts it back
	m_fs.Close( file );
}

TEST_F( FileSystemTest, PrimeFileCacheReadsTheFileInBlocks )
{
	const std::string dir = Dir( "main" );
	// Two full blocks of 16384 and a rest of 7232, so both the looping and the short last read are
	// covered.
	ASSERT_TRUE( WriteTestFile( dir + "p.bin", std::string( 40000, 'p' ) ) );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );
	CAssertCapture asserts;
	EXPECT_TRUE( m_fs.PrimeFileCache( "p.bin", "MAIN" ) );
	EXPECT_EQ( m_fs.GetStatistics()->nReads, 3u ); // 16384, 16384, 7232
	EXPECT_EQ( m_fs.GetStatistics()->nBytesRead, 40000u );
	EXPECT_EQ( asserts.Count(), 0 );
	// The open fails, so false comes back before any read.
	EXPECT_FALSE( m_fs.PrimeFileCache( "missing.bin", "MAIN" ) );
	// Without a path ID the call is reported and still goes on.
	EXPECT_TRUE( m_fs.PrimeFileCache( "p.bin" ) );
	EXPECT_EQ( asserts.CountOf( "pPathID" ), 1 );
}

TEST_F( FileSystemTest, BackendFindsListADirectory )
{
	const std::string dir = Dir( "find" );
	ASSERT_TRUE( WriteTestFile( dir + "b.txt", "" ) );
	ASSERT_TRUE( WriteTestFile( dir + "a.txt", "" ) );
	ASSERT_TRUE( WriteTestFile( dir + "c.dat", "" ) );
	mkdir( ( dir + "sub.txt" ).c_str(), 0755 );

	FileFindRecord_t record;
	// The upper-case pattern has to match lower-case names. A successful call already fills the
	// record with the first match, which is why the loop below stores before it asks for the next.
	FileFindBackendHandle_t hFind = m_fs.FS_FindFirstFile( ( dir + "*.TXT" ).c_str(), &record );
	ASSERT_NE( hFind, FILESYSTEM_INVALID_BACKEND_FIND );
	std::vector< std::pair< std::string, uint32_t > > vecFound;
	do
	{
		vecFound.emplace_back( record.m_szName, record.m_nAttributes );
	} while ( m_fs.FS_FindNextFile( hFind, &record ) );
	EXPECT_TRUE( m_fs.FS_FindClose( hFind ) );
	// The files were created as b, a, c, yet the matches are expected in name order. c.dat is
	// filtered out, and the directory is listed with attribute 1.
	EXPECT_EQ( vecFound, ( std::vector< std::pair< std::string, uint32_t > >{ { "a.txt", 0 }, { "b.txt", 0 }, { "sub.txt", 1 } } ) );

	EXPECT_EQ( m_fs.FS_FindFirstFile( ( dir + "*.none" ).c_str(), &record ), FILESYSTEM_INVALID_BACKEND_FIND );
	// A directory that doesn't exist gives the same answer as a pattern without matches.
	EXPECT_EQ( m_fs.FS_FindFirstFile( ( dir + "missing/*" ).c_str(), &record ), FILESYSTEM_INVALID_BACKEND_FIND );
	// Zero and the invalid value both name no listing, so next and close must answer false for
	// either.
	for ( FileFindBackendHandle_t hNone : { ( FileFindBackendHandle_t )0, FILESYSTEM_INVALID_BACKEND_FIND } )
	{
		EXPECT_FALSE( m_fs.FS_FindNextFile( hNone, &record ) );
		EXPECT_FALSE( m_fs.FS_FindClose( hNone ) );
	}
}
