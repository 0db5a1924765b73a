/*
 * Drives CFileWriter against real files and checks the result from outside the writer, by reading
 * files back, by stat or through the descriptor. The tests cover how an open creates, truncates,
 * continues or refuses a file, what the byte count and offset report, how an open confined to a
 * directory keeps to it, and where an asynchronous block becomes too large. A shared fixture
 * supplies the scratch directory in which the tests build their files and links. Hooks, the forced
 * open form and captured asserts reach beyond one writer, so they are reset or scoped within the
 * test that uses them.
 */
#include "raro1/filewriter.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/fileio_hooks.h"
#include "raro1/fileio_posix.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/finalizerecorder.h"
#include "raro1/testsupport/openbeneathforms.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// GoogleTest builds a new fixture object for each test, so no test sees another's files. The fatal
// assertion in SetUp keeps a test body from running without a usable directory.
class FileWriterTest : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE( m_dir.IsValid() ); }
	CScratchDir m_dir;
};

// Runs each case through the same steps: open, an empty write, three bytes, close, then a
// comparison of the whole file.
TEST_F( FileWriterTest, OpenCreatesTruncatesOrContinues )
{
	const std::string hundred( 100, 'h' );
	struct Case
	{
		// Also the file's name, so every case works on a path of its own.
		const char *pszName;
		bool bExisting;
		bool bAppendExisting;
		bool bAppendMode;
		// The count starts at the length of the file being continued: 100 for an appended file,
		// 103 after "xyz". A truncated or new file starts at 0.
		uint64_t cubStart;
		std::string expected;
	};
	const Case cases[] = {
		{ "missing, append", false, true, false, 0, "xyz" },
		{ "missing, create", false, false, false, 0, "xyz" },
		{ "100 bytes, append", true, true, false, 100, hundred + "xyz" },
		{ "100 bytes, append mode", true, true, true, 100, hundred + "xyz" },
		{ "100 bytes, create", true, false, false, 0, "xyz" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		const std::string path = m_dir.Path( std::string( "sub/dir/" ) + c.pszName );
		// For the first case neither "sub" nor "sub/dir" exists, so the open has to create both
		// levels. Later the two mkdir calls may find them present, and their result is ignored for
		// that reason.
		if ( c.bExisting )
		{
			mkdir( m_dir.Path( "sub" ).c_str(), 0777 );
			mkdir( m_dir.Path( "sub/dir" ).c_str(), 0777 );
			WriteText( path, hundred );
		}
		CFileWriter writer;
		ASSERT_TRUE( writer.BOpenFile( path.c_str(), c.bAppendExisting, c.bAppendMode ) );
		EXPECT_TRUE( writer.BIsOpen() );
		EXPECT_EQ( writer.GetBytesWritten(), c.cubStart );
		// An empty write counts as success and must not move the count.
		EXPECT_TRUE( writer.Write( "", 0 ) );
		EXPECT_EQ( writer.GetBytesWritten(), c.cubStart );
		ASSERT_TRUE( writer.Write( "xyz", 3 ) );
		EXPECT_EQ( writer.GetBytesWritten(), c.cubStart + 3 );
		writer.Close( true );
		EXPECT_FALSE( writer.BIsOpen() );
		EXPECT_EQ( ReadText( path ), c.expected );
	}
}

// A writer given a descriptor writes from where it stands, counts its own bytes from 0 and closes the
// descriptor as its own; a writer already open closes its file first.
TEST_F( FileWriterTest, OpenDescriptorWritesFromItsOffsetAndClosesIt )
{
	const std::string path = m_dir.Path( "given" );
	WriteText( path, "head" );
	const int fd = open( path.c_str(), O_RDWR | O_CLOEXEC );
	ASSERT_GE( fd, 0 );
	// Standing at 4, behind "head", the descriptor makes the writer's four bytes land at 4 to 7,
	// which is why Tell answers 8 below while the byte count is only 4.
	ASSERT_EQ( lseek( fd, 0, SEEK_END ), 4 );
	CFileWriter writer;
	EXPECT_FALSE( writer.BOpenDescriptor( -1 ) );
	// Gives the writer a file to give up when the descriptor arrives; it is the second entry
	// counted at the end.
	ASSERT_TRUE( writer.BOpenFile( m_dir.Path( "first" ).c_str() ) );
	ASSERT_TRUE( writer.BOpenDescriptor( fd ) );
	EXPECT_EQ( writer.GetBytesWritten(), 0u );
	ASSERT_TRUE( writer.Write( "tail", 4 ) );
	EXPECT_EQ( writer.GetBytesWritten(), 4u );
	EXPECT_EQ( writer.Tell(), 8 );
	writer.Close( false );
	EXPECT_EQ( fcntl( fd, F_GETFD ), -1 ) << "the writer closed the descriptor";
	EXPECT_EQ( ReadText( path ), "headtail" );
	EXPECT_EQ( CountEntries( m_dir.Dir() ), 2 );
}

// A flock lock belongs to the open file description, so the descriptor held here conflicts with
// the writer's own open even within one process.
TEST_F( FileWriterTest, ARefusedLockLeavesTheHoldersFileIntact )
{
	const std::string path = m_dir.Path( "held.log" );
	WriteText( path, "holder's data" );
	const int fdHolder = open( path.c_str(), O_RDWR | O_CLOEXEC );
	ASSERT_GE( fdHolder, 0 );
	ASSERT_EQ( flock( fdHolder, LOCK_EX | LOCK_NB ), 0 );

	// The false case matters most: a create that truncated before it had the lock would empty the
	// holder's file although the open fails.
	for ( bool bAppendExisting : { true, false } )
	{
		SCOPED_TRACE( bAppendExisting );
		CFileWriter writer;
		EXPECT_FALSE( writer.BOpenFile( path.c_str(), bAppendExisting, false ) );
		EXPECT_FALSE( writer.BIsOpen() );
		EXPECT_EQ( ReadText( path ), "holder's data" );
	}
	close( fdHolder );
}

TEST_F( FileWriterTest, SeekTellAndTimesOfASynchronousWriter )
{
	const std::string path = m_dir.Path( "seek.bin" );
	CFileWriter writer( 0 );
	// Without an open file both calls answer -1.
	EXPECT_EQ( writer.BSetModificationTime( 1000 ), -1 );
	EXPECT_EQ( writer.GetFileSize(), -1 );
	ASSERT_TRUE( writer.BOpenFile( path.c_str() ) );
	ASSERT_TRUE( writer.Write( "0123456789", 10 ) );
	EXPECT_EQ( writer.Tell(), 10 );
	// Back at offset 2, "ab" overwrites "23", so the file keeps its 10 bytes while the count goes
	// to 12.
	ASSERT_TRUE( writer.Seek( 2 ) );
	EXPECT_EQ( writer.Tell(), 2 );
	ASSERT_TRUE( writer.Write( "ab", 2 ) );
	EXPECT_EQ( writer.GetBytesWritten(), 12u ); // counts writes, not the file's length
	EXPECT_EQ( writer.GetFileSize(), 10 );
	ASSERT_TRUE( writer.Seek( -1, SEEK_END ) );
	EXPECT_EQ( writer.Tell(), 9 );
	// 3 is none of SEEK_SET, SEEK_CUR and SEEK_END; the next call aims before the start of the
	// file. Both are refused.
	EXPECT_FALSE( writer.Seek( 0, 3 ) );
	EXPECT_FALSE( writer.Seek( -20, SEEK_SET ) );
	// Set after the last write, as a later write would move the time on again.
	EXPECT_EQ( writer.BSetModificationTime( 1234567 ), 0 );
	writer.Close( false );

	EXPECT_EQ( ReadText( path ), "01ab456789" );
	struct stat st;
	ASSERT_EQ( stat( path.c_str(), &st ), 0 );
	EXPECT_EQ( st.st_mtime, 1234567 );
	// The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
	// expected mode is 0644.
	const mode_t umaskNow = umask( 0 );
	umask( umaskNow );
	EXPECT_EQ( st.st_mode & 0777, 0666u & ~umaskNow );
}

TEST_F( FileWriterTest, PrintfWritesExactlyTheFormattedCharacters )
{
	const std::string path = m_dir.Path( "printf.txt" );
	CFileWriter writer;
	ASSERT_TRUE( writer.BOpenFile( path.c_str() ) );
	// Holds seven characters and the terminator. The second call therefore returns 7, the number
	// written, not the 10 that snprintf would report for the untruncated text.
	char buf[ 8 ];
	EXPECT_EQ( writer.Printf( buf, sizeof( buf ), "%d-%s", 42, "x" ), 4 );
	EXPECT_EQ( writer.Printf( buf, sizeof( buf ), "%s", "0123456789" ), 7 ); // cut to the buffer
	writer.Close( true );
	EXPECT_EQ( ReadText( path ), "42-x0123456" );
	EXPECT_EQ( writer.Printf( buf, sizeof( buf ), "%d", 1 ), 0 ); // closed: the write fails
}

TEST_F( FileWriterTest, ConfinedOpenStaysBeneathItsDirectory )
{
	const std::string inside = m_dir.Path( "in" );
	const std::string outside = m_dir.Path( "out" );
	ASSERT_EQ( mkdir( inside.c_str(), 0777 ), 0 );
	ASSERT_EQ( mkdir( outside.c_str(), 0777 ), 0 );
	// A relative target resolves from the link's own folder, so "../out" leads to the sibling
	// directory.
	ASSERT_EQ( symlink( "../out", ( inside + "/link" ).c_str() ), 0 );

	struct Case
	{
		const char *pszPath; // below the scratch directory
		bool bOpens;
	};
	const Case cases[] = {
		{ "in/a/b/file.txt", true },       // missing levels are created inside
		{ "in/../out/dotdot.txt", false },  // ".." leaves the directory
		{ "out/direct.txt", false },
		{ "in/link/through.txt", false },   // a symbolic link out
		{ "in/link/newdir/file.txt", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszPath );
		CFileWriter writer;
		EXPECT_EQ( writer.BOpenFile( m_dir.Path( c.pszPath ).c_str(), false, false, inside.c_str() ), c.bOpens );
		EXPECT_EQ( writer.BIsOpen(), c.bOpens );
	}
	EXPECT_TRUE( Exists( inside + "/a/b/file.txt" ) );
	// Nothing was created outside, not even a directory.
	EXPECT_FALSE( Exists( outside + "/dotdot.txt" ) );
	EXPECT_FALSE( Exists( outside + "/direct.txt" ) );
	EXPECT_FALSE( Exists( outside + "/through.txt" ) );
	// The missing level lies behind the link, so creating directories has to be confined as well
	// as opening the file.
	EXPECT_FALSE( Exists( outside + "/newdir" ) );

	// Appending is confined the same way.
	WriteText( outside + "/existing.txt", "keep" );
	// Reused for the remaining opens, which also shows that a refused open leaves the writer fit
	// for the next one.
	CFileWriter writer;
	EXPECT_FALSE( writer.BOpenFile( ( inside + "/link/existing.txt" ).c_str(), true, false, inside.c_str() ) );
	EXPECT_EQ( ReadText( outside + "/existing.txt" ), "keep" );

	// Where the kernel has no openat2 the walk confines the same way.
	{
		COpenBeneathFormScope walk( k_rgOpenBeneathForms[ 1 ] );
		EXPECT_FALSE( writer.BOpenFile( ( inside + "/link/existing.txt" ).c_str(), true, false, inside.c_str() ) );
		EXPECT_FALSE( writer.BOpenFile( ( inside + "/link/walked.txt" ).c_str(), false, false, inside.c_str() ) );
		EXPECT_TRUE( writer.BOpenFile( ( inside + "/a/b/file.txt" ).c_str(), true, false, inside.c_str() ) );
		writer.Close();
		EXPECT_TRUE( writer.BOpenFile( ( inside + "/walked.txt" ).c_str(), false, false, inside.c_str() ) );
		writer.Close();
	}
	EXPECT_EQ( ReadText( outside + "/existing.txt" ), "keep" );
	EXPECT_FALSE( Exists( outside + "/walked.txt" ) );
	EXPECT_TRUE( Exists( inside + "/walked.txt" ) );
	EXPECT_TRUE( writer.BOpenFile( ( inside + "/unconfined.txt" ).c_str() ) ); // no confinement asked
}

// Creating under confinement puts a new file at the name, so whatever the old entry shared its
// data with keeps its contents. "soft" is replaced even though its target lies inside.
TEST_F( FileWriterTest, ConfinedOpenReplacesTheEntryInsteadOfWritingThroughIt )
{
	const std::string inside = m_dir.Path( "in" );
	const std::string outside = m_dir.Path( "out" );
	ASSERT_EQ( mkdir( inside.c_str(), 0777 ), 0 );
	ASSERT_EQ( mkdir( outside.c_str(), 0777 ), 0 );
	WriteText( inside + "/target", "inside" );
	WriteText( outside + "/linked", "outside" );
	ASSERT_EQ( symlink( "target", ( inside + "/soft" ).c_str() ), 0 );                           // stays inside
	ASSERT_EQ( link( ( outside + "/linked" ).c_str(), ( inside + "/hard" ).c_str() ), 0 ); // same inode
	WriteText( inside + "/plain", "old" );

	for ( const char *pszName : { "soft", "hard", "plain" } )
	{
		SCOPED_TRACE( pszName );
		CFileWriter writer;
		ASSERT_TRUE( writer.BOpenFile( ( inside + "/" + pszName ).c_str(), false, false, inside.c_str() ) );
		ASSERT_TRUE( writer.Write( "new", 3 ) );
		writer.Close();
		EXPECT_FALSE( IsLink( inside + "/" + pszName ) );
		EXPECT_EQ( ReadText( inside + "/" + pszName ), "new" );
	}
	EXPECT_EQ( ReadText( inside + "/target" ), "inside" );   // the link's target was not truncated
	EXPECT_EQ( ReadText( outside + "/linked" ), "outside" ); // nor the other name of the hard link

	// A directory at the path is left alone and the open fails.
	ASSERT_EQ( mkdir( ( inside + "/dir" ).c_str(), 0777 ), 0 );
	CFileWriter writer;
	EXPECT_FALSE( writer.BOpenFile( ( inside + "/dir" ).c_str(), false, false, inside.c_str() ) );
	struct stat st;
	EXPECT_TRUE( stat( ( inside + "/dir" ).c_str(), &st ) == 0 && S_ISDIR( st.st_mode ) );
}

TEST_F( FileWriterTest, OverlongPathFails )
{
	CFileWriter writer;
	// 4100 characters exceed the Linux limits for a single name (255) and for a whole path (4096).
	const std::string path = m_dir.Path( std::string( 4100, 'a' ) );
	EXPECT_FALSE( writer.BOpenFile( path.c_str() ) );
	EXPECT_FALSE( writer.BIsOpen() );
}

TEST_F( FileWriterTest, DestructorSyncsAndClosesThroughTheFinalizeHook )
{
	const std::string path = m_dir.Path( "closed.txt" );
	ResetFioAsyncHooksForTesting();
	SetFioAsyncFinalizeHook( RecordFinalize );
	// The record is global, so calls left from earlier tests must go before counting.
	g_vecFinalized.clear();
	{
		CFileWriter writer;
		ASSERT_TRUE( writer.BOpenFile( path.c_str() ) );
		// This open finalizes the first file and the end of the block finalizes the second, hence
		// at least two recorded calls. The block ends before the hooks are reset, so the
		// destructor still meets the recorder.
		ASSERT_TRUE( writer.BOpenFile( path.c_str(), true, false ) ); // closes the first
		ASSERT_TRUE( writer.Write( "data", 4 ) );
	}
	ResetFioAsyncHooksForTesting();
	EXPECT_EQ( ReadText( path ), "data" );
	ASSERT_GE( g_vecFinalized.size(), 2u );
	for ( const auto &call : g_vecFinalized )
		EXPECT_EQ( call.second, 9 );
}

// The limit is exclusive: a block of FIO_MAX_IO_BYTES is refused with one assert and adds nothing
// to the count, while one byte less is accepted in full.
TEST_F( FileWriterTest, AsynchronousBlockLimit )
{
	CAssertCapture capture;
	CFileWriter writer( true );
	// The device discards what it gets, so the huge block needs no disk space.
	ASSERT_TRUE( writer.BOpenFile( "/dev/null" ) );
	EXPECT_TRUE( writer.Write( nullptr, 0 ) );

	// The source is populated in one go: page faults one by one cost seconds per gigabyte here.
	const size_t cubMap = FIO_MAX_IO_BYTES;
	void *pMap = mmap( nullptr, cubMap, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0 );
	ASSERT_NE( pMap, MAP_FAILED );
	EXPECT_FALSE( writer.Write( pMap, FIO_MAX_IO_BYTES ) );
	EXPECT_EQ( capture.CountOf( "cubData < FIO_MAX_IO_BYTES" ), 1 ) << capture.All();
	EXPECT_EQ( writer.GetBytesWritten(), 0u );

	EXPECT_TRUE( writer.Write( pMap, FIO_MAX_IO_BYTES - 1 ) );
	EXPECT_EQ( writer.GetBytesWritten(), uint64_t( FIO_MAX_IO_BYTES - 1 ) );
	writer.Close( true );
	munmap( pMap, cubMap );
	// Still the one assert from the refused block: neither the largest accepted write nor the
	// close raised another.
	EXPECT_EQ( capture.Count(), 1 ) << capture.All();

	// Asynchronous writers own the file offset.
	EXPECT_FALSE( writer.Seek( 0 ) );
	// The writer is closed by now, yet the assert names the asynchronous mode, so the refusal does
	// not depend on an open file.
	EXPECT_EQ( writer.Tell(), -1 );
	EXPECT_EQ( capture.CountOf( "Seeking to a position not supported with async io" ), 1 );
	EXPECT_EQ( capture.CountOf( "Calling Tell on an async file writer is unsafe" ), 1 );
}

} // namespace
