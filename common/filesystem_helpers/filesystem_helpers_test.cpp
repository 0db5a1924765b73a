/*
 * Exercises the buffer and KeyValues file functions against real files under a scratch directory.
 * The fixture registers one directory as search path "MAIN"; tests write or read files there
 * directly and compare them with what the helpers produce through m_fs. A forwarding file system
 * changes a file in mid-load to reach the short-read failure. Assertion and spew captures count
 * the reports that failing calls must make.
 */
#include "common/filesystem_helpers/filesystem_helpers.h"

#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filesystem/testsupport/fstestutil.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/utlbuffer.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// Passes every call to the real object, except that the file shrinks to its first two bytes after
// its size was measured and before it is read.
class CShrinkingFileSystem final : public IBaseFileSystem
{
public:
	// strPath is the path on disk, since truncate bypasses the file system and its search paths.
	// The inner object is held by reference and must outlive this one.
	CShrinkingFileSystem( IBaseFileSystem &inner, std::string strPath ) : m_inner( inner ), m_strPath( std::move( strPath ) ) {}

	// LoadFileIntoBuffer asks for the size before it reads, so truncating here leaves it with an
	// outdated size. For the ten-byte file below it expects 10 bytes, finds 2 left and must return
	// false.
	int Read( void *pOutput, int size, FileHandle_t file ) override
	{
		if ( truncate( m_strPath.c_str(), 2 ) != 0 )
			ADD_FAILURE() << "truncate " << m_strPath;
		return m_inner.Read( pOutput, size, file );
	}
	int Write( const void *pInput, int size, FileHandle_t file ) override { return m_inner.Write( pInput, size, file ); }
	FileHandle_t Open( const char *pFileName, const char *pOptions, const char *pathID ) override { return m_inner.Open( pFileName, pOptions, pathID ); }
	void Close( FileHandle_t file ) override { m_inner.Close( file ); }
	void Seek( FileHandle_t file, int pos, int seekType ) override { m_inner.Seek( file, pos, seekType ); }
	unsigned int Tell( FileHandle_t file ) override { return m_inner.Tell( file ); }
	unsigned int Size( FileHandle_t file ) override { return m_inner.Size( file ); }
	int Size( const char *pFileName, const char *pPathID ) override { return m_inner.Size( pFileName, pPathID ); }
	void Flush( FileHandle_t file ) override { m_inner.Flush( file ); }
	bool PrimeFileCache( const char *pFileName, const char *pPathID ) override { return m_inner.PrimeFileCache( pFileName, pPathID ); }
	bool FileExists( const char *pFileName, const char *pPathID ) override { return m_inner.FileExists( pFileName, pPathID ); }
	bool IsFileWritable( const char *pFileName, const char *pPathID ) override { return m_inner.IsFileWritable( pFileName, pPathID ); }
	bool SetFileWritable( const char *pFileName, bool writable, const char *pPathID ) override
	{
		return m_inner.SetFileWritable( pFileName, writable, pPathID );
	}
	int64_t GetFileTime( const char *pFileName, const char *pPathID ) override { return m_inner.GetFileTime( pFileName, pPathID ); }

private:
	IBaseFileSystem &m_inner;
	std::string m_strPath;
};

// Gives each test a "main" directory reachable through path ID "MAIN". Files can then be reached
// both by m_strMain plus a name and through m_fs.
class FileSystemHelpersTest : public FileSystemTest
{
protected:
	void SetUp() override
	{
		// The base set-up runs first because the lines after it use the base's directory helper
		// and m_fs.
		FileSystemTest::SetUp();
		// Tests append file names to this string without adding a separator.
		m_strMain = Dir( "main" );
		m_fs.AddSearchPath( m_strMain.c_str(), "MAIN" );
	}
	std::string m_strMain;
};
} // namespace

TEST_F( FileSystemHelpersTest, LoadFileIntoBufferAddsANulAfterTheData )
{
	ASSERT_TRUE( WriteTestFile( m_strMain + "empty.txt", "" ) );
	ASSERT_TRUE( WriteTestFile( m_strMain + "text.txt", "line\r\nnext" ) );

	struct Case
	{
		const char *pszName;
		bool bText;
		std::string strData;
	};
	const Case cases[] = {
		{ "empty.txt", false, "" },
		{ "empty.txt", true, "" },
		{ "text.txt", true, "line\r\nnext" }, // bytes as on disk; the flags only describe them
		{ "text.txt", false, "line\r\nnext" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pszName << ( c.bText ? " text" : " binary" ) );
		// The buffer starts in the opposite mode to the one requested, so a load that left the
		// flags alone would fail the IsText check.
		CUtlBuffer buf( 0, 0, c.bText ? 0 : CUtlBuffer::TEXT_BUFFER ); // the call sets the mode
		// Old content moves the put cursor off zero. If the load did not reset it, the cursor
		// checks would fail, most visibly for the empty file, where 0 is expected.
		buf.PutString( "stale" );
		ASSERT_TRUE( LoadFileIntoBuffer( &m_fs, c.pszName, buf, c.bText, "MAIN" ) );
		EXPECT_EQ( buf.TellPut(), ( int )c.strData.size() );
		EXPECT_EQ( buf.TellGet(), 0 );
		EXPECT_EQ( std::string( ( const char * )buf.Base(), c.strData.size() ), c.strData );
		// The terminator lies just past the counted data. For the empty file that is index 0,
		// which held the 's' of "stale".
		EXPECT_EQ( buf.Base()[ c.strData.size() ], '\0' );
		EXPECT_EQ( buf.IsText(), c.bText );
		EXPECT_EQ( buf.ContainsCRLF(), c.bText );
	}
}

TEST_F( FileSystemHelpersTest, LoadFileIntoBufferFailures )
{
	ASSERT_TRUE( WriteTestFile( m_strMain + "shrinks.txt", "0123456789" ) );
	CUtlBuffer buf;

	// The size measured at the open is what the read must bring.
	CShrinkingFileSystem shrinking( m_fs, m_strMain + "shrinks.txt" );
	EXPECT_FALSE( LoadFileIntoBuffer( &shrinking, "shrinks.txt", buf, false ) );

	EXPECT_FALSE( LoadFileIntoBuffer( &m_fs, "missing.txt", buf, false ) );

	// A buffer over read-only data is never written into.
	ASSERT_TRUE( WriteTestFile( m_strMain + "ten.txt", "0123456789" ) );
	// The array is smaller than the ten-byte file, and the load must refuse it because it is
	// read-only, before trying to grow it or change its contents.
	const char rgchFixed[ 4 ] = { 'a', 'b', 'c', 'd' };
	CUtlBuffer readOnly( rgchFixed, sizeof( rgchFixed ), CUtlBuffer::READONLY_DATA );
	EXPECT_FALSE( LoadFileIntoBuffer( &m_fs, "ten.txt", readOnly, false ) );
	EXPECT_EQ( std::string( rgchFixed, 4 ), "abcd" );

	// The capture begins after the earlier failures, so the count of 2 covers just the null file
	// system and the null file name.
	CAssertCapture asserts;
	EXPECT_FALSE( LoadFileIntoBuffer( nullptr, "ten.txt", buf, false ) );
	EXPECT_FALSE( LoadFileIntoBuffer( &m_fs, nullptr, buf, false ) );
	EXPECT_EQ( asserts.CountOf( "LoadFileIntoBuffer: NULL parameters" ), 2 );
}

TEST_F( FileSystemHelpersTest, SaveBufferToFile )
{
	CUtlBuffer buf;
	// The length is explicit because the data holds a NUL in the middle: 5 + 1 + 5 = 11 bytes. A
	// save that stopped at the NUL would write just "saved".
	buf.Put( "saved\0bytes", 11 );
	EXPECT_TRUE( SaveBufferToFile( &m_fs, "out.bin", buf, "MAIN" ) );
	EXPECT_EQ( ReadText( m_strMain + "out.bin" ), std::string( "saved\0bytes", 11 ) );

	// Writing zero bytes out of zero is a success, and the file must still be created.
	CUtlBuffer empty;
	EXPECT_TRUE( SaveBufferToFile( &m_fs, "empty.bin", empty, "MAIN" ) );
	EXPECT_EQ( ReadText( m_strMain + "empty.bin" ), "" );

	// Unlike the load, a save with a null argument returns false without raising an assertion.
	EXPECT_FALSE( SaveBufferToFile( nullptr, "x.bin", buf ) );
	EXPECT_FALSE( SaveBufferToFile( &m_fs, nullptr, buf ) );
}

TEST_F( FileSystemHelpersTest, FailedSaveNamesThePathOrNULL )
{
	CUtlBuffer buf;
	buf.PutString( "x" );
	CSpewCapture spew;
	// The parent directories do not exist, so the open fails. Omitting the path ID passes null,
	// which the message must print as the word NULL; the second call must print its own ID
	// instead.
	EXPECT_FALSE( SaveBufferToFile( &m_fs, "no/such/dir/x.bin", buf ) );
	EXPECT_FALSE( SaveBufferToFile( &m_fs, "no/such/dir/x.bin", buf, "MAIN" ) );
	EXPECT_EQ( spew.Count( "SaveBufferToFile: couldn't open file \"no/such/dir/x.bin\" in path \"NULL\".\n" ), 1 );
	EXPECT_EQ( spew.Count( "SaveBufferToFile: couldn't open file \"no/such/dir/x.bin\" in path \"MAIN\".\n" ), 1 );
}

TEST_F( FileSystemHelpersTest, SaveWithNoSearchPathLandsInTheWorkingDirectory )
{
	CFileSystem_Stdio bare;
	bare.SetWarningLevel( -2 );
	// With no search path registered the name resolves against the working directory, so that is
	// moved into the scratch area first. The check below stops the test before it can write a file
	// elsewhere.
	CWorkingDirectoryGuard guard( m_scratch.Dir() );
	ASSERT_TRUE( guard.Changed() );
	CUtlBuffer buf;
	buf.Put( "here", 4 );
	EXPECT_TRUE( SaveBufferToFile( &bare, "here.txt", buf, "MAIN" ) );
	EXPECT_EQ( ReadText( m_scratch.Path( "here.txt" ) ), "here" );
}

TEST_F( FileSystemHelpersTest, KeyValuesRoundTripThroughTheFileSystem )
{
	KeyValues *pSaved = new KeyValues( "root" );
	pSaved->FindKey( "name", true )->SetString( "kestrel value with spaces" );
	// The slash makes a nested key, so the round trip covers a subsection as well as a plain
	// value.
	pSaved->FindKey( "section/count", true )->SetInt( 42 );
	ASSERT_TRUE( pSaved->SaveToFile( &m_fs, "kv.txt", "MAIN" ) );
	pSaved->Delete();

	// The node starts with an empty name, so the "root" checked below must have come from the
	// file.
	KeyValues *pLoaded = new KeyValues( "" );
	ASSERT_TRUE( pLoaded->LoadFromFile( &m_fs, "kv.txt", "MAIN" ) );
	EXPECT_STREQ( pLoaded->GetName(), "root" );
	EXPECT_STREQ( pLoaded->FindKey( "name" )->GetString(), "kestrel value with spaces" );
	EXPECT_EQ( pLoaded->FindKey( "section/count" )->GetInt(), 42 );

	// Loading into a node that already holds keys is reported and merges.
	{
		// The inner scope ends this capture before the next one starts, keeping the two assertion
		// counts apart.
		CAssertCapture asserts;
		ASSERT_TRUE( WriteTestFile( m_strMain + "more.txt", "\"root\" { \"extra\" \"1\" }" ) );
		EXPECT_TRUE( pLoaded->LoadFromFile( &m_fs, "more.txt", "MAIN" ) );
		EXPECT_EQ( asserts.CountOf( "You should clear the KeyValues instance before calling this function or call MergeFromFile instead." ), 1 );
		EXPECT_EQ( pLoaded->FindKey( "extra" )->GetInt(), 1 );
		// The key from the first file must survive the second load, which shows that the contents
		// were merged and not replaced.
		EXPECT_EQ( pLoaded->FindKey( "section/count" )->GetInt(), 42 );
	}
	// The node is already filled, but merging is the purpose of this call, so the failure here
	// comes from the missing file alone.
	EXPECT_FALSE( pLoaded->MergeFromFile( &m_fs, "missing.txt", "MAIN" ) );
	{
		CAssertCapture asserts;
		EXPECT_FALSE( pLoaded->MergeFromFile( nullptr, "kv.txt" ) );
		EXPECT_EQ( asserts.CountOf( "filesystem" ), 1 );
	}
	pLoaded->Delete();
}

TEST_F( FileSystemHelpersTest, KeyValuesFileFunctionsWithPeers )
{
	KeyValues *pFirst = new KeyValues( "first", "a", 1 );
	pFirst->SetNextKey( new KeyValues( "second", "b", 2 ) );
	// bAllPeers defaults to false, so this file must hold "first" alone, while the next call
	// writes both nodes.
	ASSERT_TRUE( SaveKeyValuesToFile( &m_fs, "one.txt", pFirst, "MAIN" ) );
	ASSERT_TRUE( SaveKeyValuesToFile( &m_fs, "both.txt", pFirst, "MAIN", true ) );
	pFirst->Delete();

	KeyValues *pOne = new KeyValues( "" );
	ASSERT_TRUE( LoadKeyValuesFromFile( &m_fs, "one.txt", pOne, "MAIN" ) );
	EXPECT_STREQ( pOne->GetName(), "first" );
	EXPECT_EQ( pOne->GetNextKey(), nullptr );
	pOne->Delete();

	KeyValues *pBoth = new KeyValues( "" );
	ASSERT_TRUE( LoadKeyValuesFromFile( &m_fs, "both.txt", pBoth, "MAIN" ) );
	ASSERT_NE( pBoth->GetNextKey(), nullptr );
	EXPECT_STREQ( pBoth->GetNextKey()->GetName(), "second" );
	EXPECT_EQ( pBoth->GetNextKey()->FindKey( "b" )->GetInt(), 2 );
	pBoth->Delete();

	// The new node is assigned inside the call so that it can still be deleted afterwards; a
	// failed load does not take it over.
	EXPECT_FALSE( LoadKeyValuesFromFile( &m_fs, "missing.txt", pBoth = new KeyValues( "" ), "MAIN" ) );
	pBoth->Delete();
	EXPECT_FALSE( LoadKeyValuesFromFile( &m_fs, "one.txt", nullptr ) );
	EXPECT_FALSE( SaveKeyValuesToFile( &m_fs, "x.txt", nullptr ) );
}
