/*
 * Checks how names are resolved against real directories: reads and queries go through the search
 * entries in order, while writes, deletes, renames and directory creation act on one write path.
 * The tests build directories in a scratch area, add them to m_fs as entries and then compare its
 * answers with the disk, mostly read directly instead of through m_fs. Entry order and path IDs
 * carry the meaning, so directories often hold files of the same name or only one of them has the
 * file. Where a call returns nothing, the captured warning text is the evidence of failure.
 */
#include "filesystem/basefilesystem.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filesystem/testsupport/fstestutil.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/fdcapture.h"

namespace
{
// Gives the nine permission bits, or 0 if the file can't be examined, so a missing file fails a
// comparison with 0400 or 0600.
mode_t ModeOf( const std::string &path )
{
	struct stat st;
	return stat( path.c_str(), &st ) == 0 ? ( st.st_mode & 0777 ) : 0;
}
} // namespace

TEST_F( FileSystemTest, WithNoEntriesWritesLandInTheWorkingDirectoryAndReadsFindNothing )
{
	// Without entries a relative write goes to the working directory, so that is moved into the
	// scratch area first; the assertion below stops the test before it could write elsewhere.
	CWorkingDirectoryGuard guard( m_scratch.Dir() );
	ASSERT_TRUE( guard.Changed() );
	FileHandle_t out = m_fs.Open( "a.txt", "wb" );
	ASSERT_NE( out, nullptr );
	EXPECT_EQ( m_fs.Write( "a", 1, out ), 1 );
	m_fs.Close( out );
	EXPECT_EQ( ReadText( m_scratch.Path( "a.txt" ) ), "a" );

	// Reading walks the entries, so even an absolute name is found only through some entry.
	const std::string absolute = m_scratch.Path( "a.txt" );
	EXPECT_EQ( m_fs.Open( absolute.c_str(), "rb" ), nullptr );
	EXPECT_FALSE( m_fs.FileExists( absolute.c_str() ) );
	EXPECT_EQ( m_fs.Size( absolute.c_str() ), 0 ); // no entry qualifies
	EXPECT_EQ( m_fs.GetFileTime( absolute.c_str() ), 0 );

	// The entry's directory has nothing to do with the file. It only gives the walk one step, in
	// which the absolute name replaces the entry's path.
	m_fs.AddSearchPath( "unrelated", "MAIN" );
	EXPECT_TRUE( m_fs.FileExists( absolute.c_str() ) );
	FileHandle_t in = m_fs.Open( absolute.c_str(), "rb" );
	ASSERT_NE( in, nullptr );
	EXPECT_EQ( m_fs.Size( in ), 1u );
	m_fs.Close( in );
}

// The two directories hold different files, so each case shows which entries were asked and
// whether any qualified.
TEST_F( FileSystemTest, SizeOfANameOverTheEntries )
{
	const std::string first = Dir( "first" );
	const std::string second = Dir( "second" );
	ASSERT_TRUE( WriteTestFile( first + "empty.txt", "" ) );
	ASSERT_TRUE( WriteTestFile( second + "five.txt", "12345" ) );
	m_fs.AddSearchPath( first.c_str(), "A" );
	m_fs.AddSearchPath( second.c_str(), "B" );

	struct Case
	{
		const char *pszName;
		const char *pszPathID;
		int nSize;
	};
	const Case cases[] = {
		{ "empty.txt", nullptr, 0 },   // found in the first entry, though the second lacks it
		{ "five.txt", nullptr, 5 },
		{ "five.txt", "A", -1 },       // entries qualify, none holds it
		{ "five.txt", "NONE", 0 },     // no entry qualifies
		{ "//B/five.txt", nullptr, 5 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pszName << " " << ( c.pszPathID ? c.pszPathID : "(none)" ) );
		EXPECT_EQ( m_fs.Size( c.pszName, c.pszPathID ), c.nSize );
	}

	m_fs.SetWarningLevel( -1 );
	CFdCapture capture( stdout );
	EXPECT_EQ( m_fs.Size( "" ), 0 );
	// The cast selects the overload that takes a name over the one that takes a file handle.
	EXPECT_EQ( m_fs.Size( ( const char * )nullptr ), 0 );
	// The message ends in a newline and the output adds another, so each of the two calls leaves a
	// blank line after its text.
	EXPECT_EQ( capture.Text(), "FS:  Tried to Size NULL filename!\n\nFS:  Tried to Size NULL filename!\n\n" );
}

TEST_F( FileSystemTest, GetFileTimeAnswersTheFirstTimeAndTellsTheLogFunctions )
{
	const std::string dir = Dir( "main" );
	ASSERT_TRUE( WriteTestFile( dir + "t.txt", "t" ) );
	// The second element is the modification time, the one GetFileTime reports; a fixed value
	// makes the expected answer exact.
	struct timespec times[ 2 ] = { { 1600000000, 0 }, { 1600000000, 0 } };
	ASSERT_EQ( utimensat( AT_FDCWD, ( dir + "t.txt" ).c_str(), times, 0 ), 0 );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );
	EXPECT_EQ( m_fs.GetFileTime( "t.txt" ), 1600000000 );
	EXPECT_EQ( m_fs.GetFileTime( "missing.txt" ), 0 );

	// Registered only after the first two lookups, so exactly one call is expected in the log.
	m_fs.AddLogFunc( RecordLogCall );
	EXPECT_EQ( m_fs.GetFileTime( "t.txt", "MAIN" ), 1600000000 );
	ASSERT_EQ( LogCalls().size(), 1u );
	EXPECT_EQ( LogCalls()[ 0 ].m_strName, dir + "t.txt" );
	EXPECT_EQ( LogCalls()[ 0 ].m_strAccess, "" );
	m_fs.RemoveLogFunc( RecordLogCall );
}

TEST_F( FileSystemTest, MakePathRelative )
{
	// Created as "Main", while one case below asks for "main". The match is made on text, so no
	// directory of that spelling has to exist.
	const std::string dir = Dir( "Main" );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );
	// Shared by the cases in order: the empty path must clear what the "/elsewhere" case left in
	// it.
	char szOut[ 512 ];

	struct Case
	{
		std::string strFull;
		bool bStripped;
		std::string strOut;
	};
	const Case cases[] = {
		{ dir + "sub/x.txt", true, "sub/x.txt" },
		{ m_scratch.Path( "main" ) + "\\y.txt", true, "y.txt" }, // caseless, either separator
		{ "/elsewhere/x.txt", false, "/elsewhere/x.txt" },
		{ "", false, "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.strFull );
		EXPECT_EQ( m_fs.MakePathRelative( c.strFull.c_str(), szOut, sizeof( szOut ) ), c.bStripped );
		EXPECT_EQ( std::string( szOut ), c.strOut );
	}
}

TEST_F( FileSystemTest, WritableBits )
{
	const std::string ro = Dir( "ro" );
	const std::string rw = Dir( "rw" );
	ASSERT_TRUE( WriteTestFile( ro + "f.txt", "r" ) );
	ASSERT_TRUE( WriteTestFile( rw + "f.txt", "w" ) );
	m_fs.AddSearchPath( ro.c_str(), "RO" );
	m_fs.AddSearchPath( rw.c_str(), "RW" );
	// Reserves the second entry for searches that name it, so the calls without a path ID show
	// whether the rule is skipped for them.
	m_fs.SetPathIDOnlyWhenNamed( "RW", true );

	EXPECT_TRUE( m_fs.SetFileWritable( "f.txt", false, "RO" ) );
	EXPECT_EQ( ModeOf( ro + "f.txt" ), 0400u );
	// Only the owner's write bit is compared, since the rest of the mode depends on how the file
	// was created.
	EXPECT_EQ( ModeOf( rw + "f.txt" ) & 0200, 0200u );
	EXPECT_FALSE( m_fs.IsFileWritable( "f.txt", "RO" ) );
	// Without a path ID every directory entry counts, only-when-named ones too.
	EXPECT_TRUE( m_fs.IsFileWritable( "f.txt" ) );
	// The first file is already 0400, but changing a mode needs ownership and not write
	// permission, so the call succeeds there and does not move on to the second.
	EXPECT_TRUE( m_fs.SetFileWritable( "f.txt", false ) );
	EXPECT_EQ( ModeOf( ro + "f.txt" ), 0400u ); // the first entry took it
	EXPECT_TRUE( m_fs.SetFileWritable( "f.txt", true, "RO" ) );
	EXPECT_EQ( ModeOf( ro + "f.txt" ), 0600u );
	EXPECT_FALSE( m_fs.SetFileWritable( "missing.txt", true ) );
	EXPECT_FALSE( m_fs.IsFileWritable( "missing.txt" ) );
}

TEST_F( FileSystemTest, IsDirectory )
{
	const std::string dir = Dir( "main" );
	mkdir( ( dir + "sub" ).c_str(), 0755 );
	ASSERT_TRUE( WriteTestFile( dir + "file", "" ) );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );

	EXPECT_TRUE( m_fs.IsDirectory( "sub", "MAIN" ) );
	// The name exists but is a regular file, so existence alone must not be enough.
	EXPECT_FALSE( m_fs.IsDirectory( "file", "MAIN" ) );
	EXPECT_FALSE( m_fs.IsDirectory( "sub", "OTHER" ) );
	EXPECT_TRUE( m_fs.IsDirectory( ( dir + "sub" ).c_str() ) ); // absolute: asked directly
	EXPECT_TRUE( m_fs.IsDirectory( "//MAIN/sub" ) );
	// Capturing starts just before the one call that has neither a path ID, a prefix nor an
	// absolute name, the combination that is reported.
	CAssertCapture asserts;
	EXPECT_TRUE( m_fs.IsDirectory( "sub" ) );
	EXPECT_EQ( asserts.CountOf( "pathID" ), 1 );
}

TEST_F( FileSystemTest, ResolveToFullPathTriesEveryDirectoryEntry )
{
	const std::string first = Dir( "first" );
	const std::string second = Dir( "second" );
	ASSERT_TRUE( WriteTestFile( second + "x.txt", "x" ) );
	m_fs.AddSearchPath( first.c_str(), "A" );
	m_fs.AddSearchPath( second.c_str(), "B" );
	// Only B holds x.txt and B is reserved for named searches, so the lookup succeeds only because
	// no path ID rule is applied.
	m_fs.SetPathIDOnlyWhenNamed( "B", true );
	char szOut[ 512 ];
	EXPECT_STREQ( m_fs.ResolveToFullPath( "x.txt", szOut, sizeof( szOut ) ), ( second + "x.txt" ).c_str() );
	EXPECT_EQ( m_fs.ResolveToFullPath( "y.txt", szOut, sizeof( szOut ) ), nullptr );
}

TEST_F( FileSystemTest, CreateDirectoryPathBuildsEveryLevel )
{
	const std::string dir = Dir( "write" );
	m_fs.AddSearchPath( dir.c_str(), "W" );
	// Neither a nor a/b exists yet, and the mixed separators have to be unified before the path is
	// split into levels.
	EXPECT_TRUE( m_fs.CreateDirectoryPath( "a/b\\c", "W" ) );
	struct stat st;
	EXPECT_EQ( stat( ( dir + "a/b/c" ).c_str(), &st ), 0 );
	EXPECT_TRUE( S_ISDIR( st.st_mode ) );

	const std::string absolute = m_scratch.Path( "abs/x/y" );
	EXPECT_TRUE( m_fs.CreateDirectoryPath( absolute.c_str() ) );
	EXPECT_EQ( stat( absolute.c_str(), &st ), 0 );

	// A file in the way cannot become a directory.
	ASSERT_TRUE( WriteTestFile( dir + "file", "" ) );
	// The attempt to create "file" as a level is ignored; the result comes from the last step,
	// which fails because its parent is a regular file.
	EXPECT_FALSE( m_fs.CreateDirectoryPath( "file/sub", "W" ) );
}

TEST_F( FileSystemTest, DeleteAndRenameUnderTheWritePath )
{
	const std::string dir = Dir( "write" );
	m_fs.AddSearchPath( dir.c_str(), "W" );
	ASSERT_TRUE( WriteTestFile( dir + "old.txt", "o" ) );

	// The steps form a chain: the delete works on the file the rename has just produced.
	m_fs.RenameFile( "old.txt", "new.txt", "W" );
	EXPECT_EQ( ReadText( dir + "new.txt" ), "o" );
	m_fs.DeleteFile( "new.txt", "W" );
	EXPECT_NE( access( ( dir + "new.txt" ).c_str(), F_OK ), 0 );

	// Absolute names are used as given, by rename as by delete.
	const std::string absOld = m_scratch.Path( "abs_old.txt" );
	const std::string absNew = m_scratch.Path( "abs_new.txt" );
	ASSERT_TRUE( WriteTestFile( absOld, "a" ) );
	// The path ID has no influence on where absolute names point; it only satisfies the checks
	// that one was given.
	m_fs.RenameFile( absOld.c_str(), absNew.c_str(), "W" );
	EXPECT_EQ( ReadText( absNew ), "a" );
	m_fs.DeleteFile( absNew.c_str() );
	EXPECT_NE( access( absNew.c_str(), F_OK ), 0 );

	m_fs.SetWarningLevel( -1 );
	CFdCapture capture( stdout );
	m_fs.DeleteFile( "gone.txt", "W" );
	m_fs.RenameFile( "gone.txt", "other.txt", "W" );
	// Both functions return nothing, so the warnings are the only sign of failure. They also show
	// the full paths that were tried.
	EXPECT_EQ( capture.Text(), "Unable to remove " + dir + "gone.txt!\n\nUnable to rename " + dir + "gone.txt to " + dir + "other.txt!\n\n" );
}

TEST_F( FileSystemTest, OpenForWriteUsesTheWritePathOfThePathID )
{
	const std::string main = Dir( "main" );
	const std::string save = Dir( "save" );
	m_fs.AddSearchPath( main.c_str(), "MAIN" );
	// Writes without a path ID are expected here, although MAIN comes first in the list.
	m_fs.AddSearchPath( save.c_str(), "DEFAULT_WRITE_PATH" );

	struct Case
	{
		const char *pszName;
		const char *pszMode;
		const char *pszPathID;
		std::string strWhere;
	};
	const Case cases[] = {
		{ "w1.txt", "wb", nullptr, save + "w1.txt" },
		{ "w2.txt", "w", "MAIN", main + "w2.txt" },
		{ "//MAIN/w3.txt", "a", nullptr, main + "w3.txt" }, // no 'r': a write
		{ "w4.txt", "w+b", "MAIN", main + "w4.txt" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		FileHandle_t file = m_fs.Open( c.pszName, c.pszMode, c.pszPathID );
		ASSERT_NE( file, nullptr );
		m_fs.Write( "x", 1, file );
		m_fs.Close( file );
		// Read from disk only after Close, once the buffered byte has been written out.
		EXPECT_EQ( ReadText( c.strWhere ), "x" );
	}
	// "r+" is a write: it opens the existing file under the write path.
	FileHandle_t file = m_fs.Open( "w2.txt", "r+b", "MAIN" );
	ASSERT_NE( file, nullptr );
	// The file still holds the "x" written by the second case, so a length of 1 shows that this
	// mode did not truncate it.
	EXPECT_EQ( m_fs.Size( file ), 1u );
	m_fs.Close( file );
}
