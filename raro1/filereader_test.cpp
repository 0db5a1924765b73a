/*
 * Exercises CFileReader, the loads and value readers built on it, and CStreamReaderBase against
 * real files in a scratch folder. Most tests write known bytes, read them back and compare both
 * the data and the reported position. The read-ahead tests also compare the number of kernel reads
 * before and after a step, which shows whether the window or the kernel served it. The alignment
 * test and the close test depend on process-wide state, namely the once-only reports and the
 * finalize hook with its global list, so other tests in the same process can affect them.
 */
#include "raro1/filereader.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/fileio_hooks.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/finalizerecorder.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// Bytes whose value tells their offset, so a read from the wrong place shows.
std::string Pattern( size_t cub )
{
	// The product alone repeats every 256 bytes; adding i / 251 breaks that. Offset 0 holds 0,
	// offset 256 holds 1 and offset 8192 holds 32, so data taken one window too early does not
	// match.
	std::string s( cub, '\0' );
	for ( size_t i = 0; i < cub; ++i )
		s[ i ] = char( ( i * 7 + i / 251 ) & 0xff );
	return s;
}

class FileReaderTest : public ::testing::Test
{
protected:
	// A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
	// its folder.
	void SetUp() override { ASSERT_TRUE( m_dir.IsValid() ); }
	CScratchDir m_dir;
};

TEST_F( FileReaderTest, WindowServesSmallReadsAndLargeOnesBypassIt )
{
	const std::string path = m_dir.Path( "data.bin" );
	const std::string data = Pattern( 20000 );
	WriteText( path, data );

	struct Case
	{
		uint32_t unChunk;
		uint32_t cubFirstRead;
		uint32_t cubExpectedRequest; // what the first read asks of the kernel
		bool bSecondFromWindow;      // the next 10 bytes need no system call
	};
	const Case cases[] = {
		{ 100, 10, 8192, true },    // a small chunk is raised to 8192
		{ 8192, 10, 8192, true },
		{ 8192, 9000, 9000, false }, // more than a chunk goes straight to the caller
		{ 0, 10, 10, false },       // no read-ahead
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.unChunk );
		SCOPED_TRACE( c.cubFirstRead );
		CFileReader reader( false, c.unChunk );
		ASSERT_TRUE( reader.BOpenFile( path.c_str() ) );
		std::vector< char > buf( c.cubFirstRead );
		// The counter is never reset, so only the difference from this value means anything.
		const uint64_t cReadsBefore = CFileReader::GetSystemReadCountForTesting();
		ASSERT_TRUE( reader.Read( buf.data(), c.cubFirstRead, nullptr ) );
		EXPECT_EQ( CFileReader::GetSystemReadCountForTesting(), cReadsBefore + 1 );
		EXPECT_EQ( CFileReader::GetLastSystemReadSizeForTesting(), c.cubExpectedRequest );
		EXPECT_EQ( std::string( buf.data(), buf.size() ), data.substr( 0, c.cubFirstRead ) );

		char next[ 10 ];
		ASSERT_TRUE( reader.Read( next, sizeof( next ), nullptr ) );
		// After the direct read of 9000 bytes the window is empty, so the next 10 bytes cost a
		// refill, as they cost a plain read without read-ahead. In the first two cases they are
		// bytes 10..19 of the window already loaded.
		EXPECT_EQ( CFileReader::GetSystemReadCountForTesting(), cReadsBefore + ( c.bSecondFromWindow ? 1 : 2 ) );
		EXPECT_EQ( std::string( next, sizeof( next ) ), data.substr( c.cubFirstRead, sizeof( next ) ) );
		EXPECT_EQ( reader.Tell(), c.cubFirstRead + sizeof( next ) );
	}
}

// Pieces of 3000 do not divide the 8192-byte window evenly. The read at 6000 takes 2192 bytes from
// the window and 808 after a refill; the one at 15000 takes 1384 and 1616.
TEST_F( FileReaderTest, ReadsAcrossTheWindowEdgeAndToTheEnd )
{
	const std::string path = m_dir.Path( "data.bin" );
	const std::string data = Pattern( 20000 );
	WriteText( path, data );

	CFileReader reader( false, 8192 );
	ASSERT_TRUE( reader.BOpenFile( path.c_str() ) );
	std::string got;
	char piece[ 3000 ];
	uint32_t cubRead = 0;
	// A counted read at the end of the file returns true with 0 bytes, so the loop needs the
	// second condition to stop.
	while ( reader.Read( piece, sizeof( piece ), &cubRead ) && cubRead > 0 )
		got.append( piece, cubRead );
	EXPECT_EQ( got, data );
	EXPECT_EQ( reader.Tell(), data.size() );
}

TEST_F( FileReaderTest, ShortReadIsFalseWithoutACountAndTrueWithOne )
{
	const std::string path = m_dir.Path( "forty.bin" );
	const std::string data = Pattern( 40 );
	WriteText( path, data );

	// Without a chunk the short read goes straight into buf; with 8192 it passes through a refill.
	// Both paths must report it alike.
	for ( uint32_t unChunk : { 0u, 8192u } )
	{
		SCOPED_TRACE( unChunk );
		for ( bool bWithCount : { false, true } )
		{
			CFileReader reader( false, unChunk );
			ASSERT_TRUE( reader.BOpenFile( path.c_str() ) );
			char buf[ 100 ] = {};
			// A starting value no read here can return shows that Read really stores the count.
			uint32_t cubRead = 12345;
			EXPECT_EQ( reader.Read( buf, sizeof( buf ), bWithCount ? &cubRead : nullptr ), bWithCount );
			// The 40 bytes are delivered and the position moves even when the missing count makes
			// the result false.
			EXPECT_EQ( std::string( buf, 40 ), data );
			if ( bWithCount )
			{
				EXPECT_EQ( cubRead, 40u );
			}
			EXPECT_EQ( reader.Tell(), 40u );

			// At the end a counted read succeeds with nothing.
			EXPECT_TRUE( reader.Read( buf, sizeof( buf ), &cubRead ) );
			EXPECT_EQ( cubRead, 0u );
		}
	}
}

TEST_F( FileReaderTest, SeekMovesTheLogicalPosition )
{
	const std::string path = m_dir.Path( "data.bin" );
	const std::string data = Pattern( 20000 );
	WriteText( path, data );

	for ( uint32_t unChunk : { 0u, 8192u } )
	{
		SCOPED_TRACE( unChunk );
		CFileReader reader( false, unChunk );
		ASSERT_TRUE( reader.BOpenFile( path.c_str() ) );
		char buf[ 4 ];
		// With the 8192 chunk this loads bytes 0..8191 and leaves the logical position at 4, the
		// start for the first relative step.
		ASSERT_TRUE( reader.Read( buf, sizeof( buf ), nullptr ) );

		struct Step
		{
			int64_t nOffset;
			int nWhence;
			uint64_t ulExpected;
		};
		// After a refill the kernel's offset is 8192 while the logical position is 4: a relative seek
		// must count from the latter.
		const Step steps[] = {
			{ 9000, SEEK_CUR, 9004 },
			{ 100, SEEK_SET, 100 },
			{ -50, SEEK_CUR, 54 },
			{ -4, SEEK_END, 19996 },
		};
		// Each step starts 4 bytes past the previous target because of the read at the end of the
		// loop: after the seek to 100 the position is 104, and -50 leads to 54. With the chunk,
		// each target lies outside the window loaded by the step before, so these seeks all reach
		// the kernel.
		for ( const Step &step : steps )
		{
			SCOPED_TRACE( step.ulExpected );
			ASSERT_TRUE( reader.Seek( step.nOffset, step.nWhence ) );
			EXPECT_EQ( reader.Tell(), step.ulExpected );
			ASSERT_TRUE( reader.Read( buf, sizeof( buf ), nullptr ) );
			EXPECT_EQ( std::string( buf, sizeof( buf ) ), data.substr( step.ulExpected, sizeof( buf ) ) );
		}
		// An origin of 3 is turned down by the reader itself; the negative offset on the next line
		// is left to lseek to refuse.
		EXPECT_FALSE( reader.Seek( 0, 3 ) );
		EXPECT_FALSE( reader.Seek( -1, SEEK_SET ) );
		ASSERT_TRUE( reader.Seek( 0, SEEK_END ) );
		EXPECT_EQ( reader.Tell(), data.size() );
	}
}

TEST_F( FileReaderTest, SeekInsideTheWindowCostsNoSystemCall )
{
	const std::string path = m_dir.Path( "data.bin" );
	const std::string data = Pattern( 20000 );
	WriteText( path, data );

	CFileReader reader( false, 8192 );
	ASSERT_TRUE( reader.BOpenFile( path.c_str() ) );
	char buf[ 16 ];
	// Loads bytes 0..8191 into the window; the count taken next is the base for the rest of the
	// test.
	ASSERT_TRUE( reader.Read( buf, sizeof( buf ), nullptr ) );
	const uint64_t cReads = CFileReader::GetSystemReadCountForTesting();
	EXPECT_TRUE( reader.BIsInReadAheadWindow( 8191 ) );
	EXPECT_FALSE( reader.BIsInReadAheadWindow( 8192 ) );
	// Bytes 8000..8015 lie wholly in the window, so neither the seek nor the read may raise the
	// count.
	ASSERT_TRUE( reader.Seek( 8000, SEEK_SET ) );
	ASSERT_TRUE( reader.Read( buf, sizeof( buf ), nullptr ) );
	EXPECT_EQ( std::string( buf, sizeof( buf ) ), data.substr( 8000, sizeof( buf ) ) );
	EXPECT_EQ( CFileReader::GetSystemReadCountForTesting(), cReads );

	// 8184..8191 come from the window; the other 8 bytes need one refill.
	ASSERT_TRUE( reader.Seek( 8184, SEEK_SET ) );
	ASSERT_TRUE( reader.Read( buf, sizeof( buf ), nullptr ) );
	EXPECT_EQ( std::string( buf, sizeof( buf ) ), data.substr( 8184, sizeof( buf ) ) );
	// The data matches only if the refill starts at 8192: seeks inside the window must leave the
	// kernel's offset at the window's end.
	EXPECT_EQ( CFileReader::GetSystemReadCountForTesting(), cReads + 1 );
}

TEST_F( FileReaderTest, ClosedReaderAssertsAndFails )
{
	CAssertCapture capture;
	CFileReader reader;
	char buf[ 4 ];
	EXPECT_FALSE( reader.Read( buf, sizeof( buf ), nullptr ) );
	EXPECT_FALSE( reader.Seek( 0, SEEK_SET ) );
	// Read and Seek assert once each. The failed open that follows is an ordinary result, and the
	// reader stays closed after it.
	EXPECT_EQ( capture.CountOf( "BIsOpen()" ), 2 ) << capture.All();
	EXPECT_FALSE( reader.BOpenFile( m_dir.Path( "missing" ).c_str() ) );
	EXPECT_FALSE( reader.BIsOpen() );
}

TEST_F( FileReaderTest, NoLockFlagOpensUnderAForeignExclusiveLock )
{
	const std::string path = m_dir.Path( "locked.txt" );
	WriteText( path, "locked" );
	// A flock lock belongs to the open file description, so this descriptor conflicts with the
	// reader's own open even within one process.
	const int fdHolder = open( path.c_str(), O_RDWR | O_CLOEXEC );
	ASSERT_GE( fdHolder, 0 );
	ASSERT_EQ( flock( fdHolder, LOCK_EX | LOCK_NB ), 0 );

	CFileReader reader;
	// Flags of 0 make the reader ask for a shared lock, which the exclusive one rules out. The
	// next open skips the lock, and the same reader object can be used again after the failure.
	EXPECT_FALSE( reader.BOpenFile( path.c_str(), 0 ) );
	ASSERT_TRUE( reader.BOpenFile( path.c_str(), k_nFileReaderNoLock | k_nFileReaderSequential ) );
	char buf[ 6 ];
	ASSERT_TRUE( reader.Read( buf, sizeof( buf ), nullptr ) );
	EXPECT_EQ( std::string( buf, sizeof( buf ) ), "locked" );
	close( fdHolder );
}

TEST_F( FileReaderTest, UnsupportedFlagsAreReportedAndDropped )
{
	const std::string path = m_dir.Path( "a.txt" );
	WriteText( path, "abc" );
	CAssertCapture capture;
	CFileReader reader;
	// The message must name 0x1 alone: 0x40 is an accepted flag and stays in force, and the open
	// goes on without the other bit.
	EXPECT_TRUE( reader.BOpenFile( path.c_str(), 0x41 ) );
	EXPECT_EQ( capture.CountOf( "unsupported flags 0x1 passed to CFileReader::BOpenFile" ), 1 ) << capture.All();
}

TEST_F( FileReaderTest, UnbufferedReaderChecksAlignmentOncePerProcess )
{
	const std::string path = m_dir.Path( "data.bin" );
	const std::string data = Pattern( 10000 );
	WriteText( path, data );

	CAssertCapture capture;
	CFileReader withChunk( true, 8192 );
	// The chunk size is reported and then ignored, so this reader gets no window.
	EXPECT_EQ( capture.CountOf( "unReadAheadChunkSize should be zero when using bUnbuffered = true" ), 1 );
	EXPECT_EQ( withChunk.GetIOAlignment(), 4096u );

	CFileReader reader( true, 0 );
	ASSERT_TRUE( reader.BOpenFile( path.c_str() ) );
	// The alignment lets the first read pass both checks, while s_buf + 1 with a length of 100
	// fails both.
	alignas( 4096 ) static char s_buf[ 12288 ];
	uint32_t cubRead = 0;
	ASSERT_TRUE( reader.Read( s_buf, 8192, &cubRead ) );
	EXPECT_EQ( cubRead, 8192u );
	EXPECT_EQ( std::string( s_buf, 8192 ), data.substr( 0, 8192 ) );
	EXPECT_FALSE( reader.BIsInReadAheadWindow( 0 ) );
	// Still only the constructor's report: the aligned read added none.
	EXPECT_EQ( capture.Count(), 1 ) << capture.All();

	ASSERT_TRUE( reader.Read( s_buf + 1, 100, &cubRead ) );
	ASSERT_TRUE( reader.Read( s_buf + 1, 100, &cubRead ) );
	// The first misaligned read reports the buffer and the length, the second reports nothing. The
	// flags last for the whole process, so an earlier misaligned unbuffered read in another test
	// would use up these reports and break the count.
	EXPECT_EQ( capture.CountOf( "aligned to system page size (4kb)" ), 2 ) << capture.All();
	// s_buf + 1 holds the second of the two short reads, which starts at 8192 + 100 = 8292.
	EXPECT_EQ( std::string( s_buf + 1, 100 ), data.substr( 8292, 100 ) );
}

TEST_F( FileReaderTest, EveryCloseAnnouncesTheDescriptor )
{
	const std::string path = m_dir.Path( "a.txt" );
	WriteText( path, "abc" );
	ResetFioAsyncHooksForTesting();
	SetFioAsyncFinalizeHook( RecordFinalize );
	// The list is global, so entries from earlier tests must go before closes are counted.
	g_vecFinalized.clear();
	{
		// The inner scope makes the destructor close the last descriptor before the hooks are
		// reset and the list is checked.
		CFileReader reader;
		ASSERT_TRUE( reader.BOpenFile( path.c_str() ) );
		ASSERT_TRUE( reader.BOpenFile( path.c_str() ) ); // closes the first
		reader.Close();
		ASSERT_TRUE( reader.BOpenFile( path.c_str() ) );
	}
	ResetFioAsyncHooksForTesting();
	// One close comes from the second open, one from Close and one from the destructor; the Close
	// that starts each open on a closed reader must add none.
	ASSERT_EQ( g_vecFinalized.size(), 3u );
	for ( const auto &call : g_vecFinalized )
	{
		EXPECT_GE( call.first, 0 );
		EXPECT_EQ( call.second, 9 );
	}
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST_F( FileReaderTest, LoadsRangesInBinaryAndTextMode )
{
	const std::string path = m_dir.Path( "five.bin" );
	// The explicit length keeps the bytes after the NUL, so the cases show that loads count bytes
	// and do not stop at a NUL.
	WriteText( path, std::string( "ab\0de", 5 ) );

	struct Case
	{
		uint64_t ulOffset;
		uint64_t ulMaxBytes;
		bool bText;
		bool bResult;
		std::string expected;
	};
	const Case cases[] = {
		{ 0, UINT64_MAX, false, true, std::string( "ab\0de", 5 ) },
		{ 0, UINT64_MAX, true, true, std::string( "ab\0de", 5 ) },
		{ 3, UINT64_MAX, false, true, "de" },
		{ 1, 2, false, true, std::string( "b\0", 2 ) },
		{ 5, UINT64_MAX, false, true, "" }, // offset = size: an empty range
		{ 5, UINT64_MAX, true, true, "" },
		{ 6, UINT64_MAX, false, false, "" }, // beyond the end
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.ulOffset << "/" << c.ulMaxBytes << ( c.bText ? " text" : " binary" ) );
		CUtlBuffer buf( 0, 0, c.bText ? 0 : CUtlBuffer::TEXT_BUFFER ); // the load sets the mode
		// Contents from before must not survive a load, not even one of an empty range.
		buf.PutString( "old contents" );
		ASSERT_EQ( LoadFileRangeIntoBuffer( path.c_str(), c.ulOffset, c.ulMaxBytes, buf, c.bText, 0 ), c.bResult );
		// Checked before failed cases are skipped, because the mode is set before the file is
		// opened.
		EXPECT_EQ( buf.IsText(), c.bText );
		EXPECT_EQ( buf.ContainsCRLF(), c.bText );
		if ( !c.bResult )
			continue;
		ASSERT_EQ( buf.TellPut(), int( c.expected.size() ) );
		ASSERT_NE( buf.Base(), nullptr );
		EXPECT_EQ( std::string( reinterpret_cast< const char * >( buf.Base() ), c.expected.size() ), c.expected );
		EXPECT_EQ( buf.Base()[ c.expected.size() ], 0 ); // the terminator the put position does not count
	}
}

TEST_F( FileReaderTest, WholeFileLoadsEndInATerminator )
{
	const std::string empty = m_dir.Path( "empty.txt" );
	WriteText( empty, "" );
	const std::string text = m_dir.Path( "text.txt" );
	WriteText( text, "key \"value\"\r\n" );

	for ( bool bText : { false, true } )
	{
		SCOPED_TRACE( bText );
		CUtlBuffer buf;
		// For an empty file a binary load writes the terminator itself, while a text load returns
		// right after reserving, so there the byte comes from the buffer.
		ASSERT_TRUE( BLoadFileIntoBuffer( empty.c_str(), buf, bText, 0 ) );
		EXPECT_EQ( buf.TellPut(), 0 );
		ASSERT_NE( buf.Base(), nullptr );
		EXPECT_EQ( buf.Base()[ 0 ], 0 );

		ASSERT_TRUE( BLoadFileIntoBuffer( text.c_str(), buf, bText, 0 ) );
		// The 13 bytes include both \r and \n: loading does not convert line ends, not even in
		// text mode.
		EXPECT_EQ( buf.TellPut(), 13 );
		EXPECT_STREQ( reinterpret_cast< const char * >( buf.Base() ), "key \"value\"\r\n" );

		EXPECT_FALSE( BLoadFileIntoBuffer( m_dir.Path( "missing" ).c_str(), buf, bText, 0 ) );
		// A directory is refused at the open because it is not a regular file.
		EXPECT_FALSE( BLoadFileIntoBuffer( m_dir.Dir().c_str(), buf, bText, 0 ) );
	}
}

TEST_F( FileReaderTest, LoadRefusesFilesOf2GiBOrMore )
{
	// Sparse: only the size is looked at, nothing is read.
	const std::string path = m_dir.Path( "huge.bin" );
	const int fd = open( path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600 );
	ASSERT_GE( fd, 0 );
	// One byte more than the largest accepted load of 0x7ffffffe, so this is the smallest size
	// that must fail.
	ASSERT_EQ( ftruncate( fd, 0x7fffffff ), 0 );
	close( fd );
	CUtlBuffer buf;
	EXPECT_FALSE( BLoadFileIntoBuffer( path.c_str(), buf, false, 0 ) );
	EXPECT_FALSE( BLoadFileIntoBuffer( path.c_str(), buf, true, 0 ) );
	// A range of it below the limit still loads.
	ASSERT_TRUE( LoadFileRangeIntoBuffer( path.c_str(), 0x7ffffff0, UINT64_MAX, buf, false, 0 ) );
	// From 0x7ffffff0 to the end at 0x7fffffff there are 15 bytes.
	EXPECT_EQ( buf.TellPut(), 15 );
}

TEST_F( FileReaderTest, LoadsIntoSeveralBuffersByTheirAllocation )
{
	const std::string path = m_dir.Path( "five.bin" );
	WriteText( path, "abcde" );
	// The sizes given here, 3 and 2, decide how the five bytes are divided; nothing in the file
	// marks the split.
	CUtlBuffer first( 0, 3, 0 );
	CUtlBuffer second( 0, 2, 0 );
	CUtlVector< CUtlBuffer * > bufs;
	bufs.Append( &first );
	bufs.Append( &second );
	ASSERT_TRUE( BLoadFileIntoBuffers( path.c_str(), bufs ) );
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( first.Base() ), size_t( first.TellPut() ) ), "abc" );
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( second.Base() ), size_t( second.TellPut() ) ), "de" );

	CUtlBuffer third( 0, 1, 0 );
	bufs.Append( &third ); // nothing left for it
	// The call opens the file anew, so the first two buffers are filled again from the start and
	// only the third finds the end of the file.
	EXPECT_FALSE( BLoadFileIntoBuffers( path.c_str(), bufs ) );
	EXPECT_FALSE( BLoadFileIntoBuffers( m_dir.Path( "missing" ).c_str(), bufs ) );
}

TEST_F( FileReaderTest, ValueReadersParseOrFallBack )
{
	WriteText( m_dir.Path( "int" ), "  -42\n" );
	WriteText( m_dir.Path( "hex" ), "ff10 rest" );
	WriteText( m_dir.Path( "double" ), "2.5" );
	WriteText( m_dir.Path( "junk" ), "abc" );
	WriteText( m_dir.Path( "text" ), " \t first line\nsecond \n" );
	WriteText( m_dir.Path( "plainint" ), "-42\n" );

	EXPECT_EQ( ReadFileInt64( m_dir.Path( "int" ).c_str(), 7 ), -42 );
	EXPECT_EQ( ReadFileInt64( m_dir.Path( "junk" ).c_str(), 7 ), 7 );
	EXPECT_EQ( ReadFileInt64( m_dir.Path( "missing" ).c_str(), -2147483648LL ), -2147483648LL );
	EXPECT_EQ( ReadFileHex64( m_dir.Path( "hex" ).c_str(), 1 ), 0xff10u );
	EXPECT_EQ( ReadFileHex64( m_dir.Path( "missing" ).c_str(), 1 ), 1u );
	EXPECT_DOUBLE_EQ( ReadFileDouble( m_dir.Path( "double" ).c_str(), 0.0 ), 2.5 );
	EXPECT_DOUBLE_EQ( ReadFileDouble( m_dir.Path( "junk" ).c_str(), 0.5 ), 0.5 );
	// Trimming takes white space off the two ends only, so the line break inside the text stays.
	EXPECT_STREQ( ReadFileString( m_dir.Path( "text" ).c_str() ).Get(), "first line\nsecond" );
	EXPECT_TRUE( ReadFileString( m_dir.Path( "missing" ).c_str() ).IsEmpty() );
	EXPECT_EQ( ReadFileInt( m_dir.Path( "plainint" ).c_str() ), -42 );
	EXPECT_EQ( ReadFileInt( m_dir.Path( "missing" ).c_str() ), 0 );
}

TEST_F( FileReaderTest, StreamReaderSplitsLinesAcrossRefills )
{
	const std::string path = m_dir.Path( "lines.txt" );
	WriteText( path, "one\r\ntwo\n\nthis line is too long\nlast" );

	CFileReader reader;
	ASSERT_TRUE( reader.BOpenFile( path.c_str() ) );
	// The first refill holds "one\r" and the second "\ntwo", so even the line end is split between
	// two refills.
	CStreamReaderBase lines( &reader, 4 ); // smaller than most lines: every line spans refills

	struct Expected
	{
		const char *pszLine;
		bool bCut;
	};
	// szLine has 9 bytes, one of them for the terminator, so the long line is cut to 8 characters
	// and the rest is skipped up to its newline. "last" has no newline and is still returned,
	// because the file ends after characters were stored.
	const Expected expected[] = { { "one", false }, { "two", false }, { "", false }, { "this lin", true }, { "last", false } };
	char szLine[ 9 ];
	for ( const Expected &e : expected )
	{
		SCOPED_TRACE( e.pszLine );
		// Starting from the opposite value proves that ReadLine sets the flag in both directions.
		bool bCut = !e.bCut;
		ASSERT_TRUE( lines.ReadLine( szLine, sizeof( szLine ), &bCut ) );
		EXPECT_STREQ( szLine, e.pszLine );
		EXPECT_EQ( bCut, e.bCut );
	}
	// Now the file ends with nothing stored, which is how a caller learns that no line is left.
	EXPECT_FALSE( lines.ReadLine( szLine, sizeof( szLine ), nullptr ) );
}

} // namespace
