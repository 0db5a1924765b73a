/*
 * Checks CZipReader from opening to disk: entry facts and names, lookup, extraction to buffers and
 * files, and the refusal of damaged archives and of names or links that leave the root. A Python
 * script writes the archives and the bytes expected of them into one directory that the tests
 * share, and Fixture loads an archive from there into a string for a reader to open. What a test
 * extracts goes to a scratch directory of its own. Headers are damaged by overwriting a field at a
 * known offset in a copy of a good archive. The plain tests near the end need no archive.
 */
#include "common/zip/zipreader.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/zip/deflatebuffer.h"
#include "common/zip/testsupport/ziptestdata.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"

namespace
{
// Shared by the whole process and kept apart from each test's m_dir, so that counting the entries
// of m_dir sees only what that test wrote.
CScratchDir s_FixtureDir;

// The archives of make_zip_fixtures.py, made once per process (the large ones only when asked for).
bool BMakeFixtures( const char *pszArguments )
{
	// The arguments are joined straight onto the output path, so a non-empty pszArguments must
	// begin with a space, as " --counts" does.
	return std::system( ( "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/make_zip_fixtures.py " + s_FixtureDir.Dir() + "/zips" + pszArguments ).c_str() ) == 0;
}

// The function-local statics run the script at the first call and keep its outcome. A failed run
// is not tried again: the result stays empty, which SetUp turns into a failure. On success the
// path ends in a slash, so callers append a bare file name.
const std::string &Fixtures()
{
	static const bool s_bMade = BMakeFixtures( "" );
	static const std::string s_strDir = s_bMade ? s_FixtureDir.Dir() + "/zips/" : std::string();
	return s_strDir;
}

std::string Fixture( const std::string &name )
{
	return ReadText( Fixtures() + name );
}

// A failure gives a text of its own, so that it cannot be mistaken for an entry of no bytes.
std::string Extracted( const CZipReader &reader, int iEntry )
{
	CUtlBuffer buf;
	if ( !reader.BExtractEntryToBuffer( iEntry, buf, INT_MAX ) )
		return "<failed>";
	return std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
}

// Empty both for an entry that does not exist (0) and for a name that does not fit, where
// GetEntryName returns the size needed: a name of 4096 bytes gives 4097 and is refused, one of
// 4095 is returned whole.
std::string EntryName( const CZipReader &reader, int iEntry )
{
	char sz[ 4096 ];
	const int r = reader.GetEntryName( iEntry, sz, sizeof( sz ) );
	return r >= 1 && r < int( sizeof( sz ) ) ? std::string( sz ) : std::string();
}

// A small valid archive of one entry: local header, data, central header, end record.
std::string SingleEntryZip()
{
	CUtlBuffer buf;
	uint32_t cub = 0;
	const std::string data( 1000, 'q' );
	ZipToBuffer( data.data(), uint32_t( data.size() ), buf, &cub );
	// Only the first cub bytes of the buffer are the archive.
	return std::string( reinterpret_cast< const char * >( buf.Base() ), cub );
}

class ZipReaderTest : public ::testing::Test
{
protected:
	// A fatal failure in SetUp keeps the test body from running, so a missing Python or a broken
	// script shows as this message and not as many odd mismatches.
	void SetUp() override { ASSERT_FALSE( Fixtures().empty() ) << "fixture script failed"; }
	CScratchDir m_dir;
};
} // namespace

// The script stores the bytes of entry i as <archive>.expected/<i>. The file pass opens with the
// sorted flag set and the memory pass without it, and both are held to the same files, so an
// entry's index must not depend on the flag.
TEST_F( ZipReaderTest, EntriesExtractToThePythonBytes )
{
	for ( const char *pszArchive : { "basic.zip", "descriptor.zip" } )
	{
		for ( bool bFromFile : { false, true } )
		{
			SCOPED_TRACE( std::string( pszArchive ) + ( bFromFile ? " from file" : " from memory" ) );
			const std::string zip = Fixture( pszArchive );
			CZipReader reader;
			ASSERT_TRUE( bFromFile ? reader.BOpenFromFile( ( Fixtures() + pszArchive ).c_str(), true )
								   : reader.BOpenFromMemory( zip.data(), zip.size(), false ) );
			for ( int i = 0; i < reader.GetEntryCount(); ++i )
			{
				ZipEntryInfo_t info;
				ASSERT_TRUE( reader.BGetEntryInfo( i, &info ) );
				const std::string expected = Fixture( std::string( pszArchive ) + ".expected/" + std::to_string( i ) );
				if ( info.m_bIsDirectory )
				{
					CUtlBuffer buf;
					EXPECT_FALSE( reader.BExtractEntryToBuffer( i, buf, INT_MAX ) ); // directories hold no data
					continue;
				}
				EXPECT_EQ( Extracted( reader, i ), expected ) << EntryName( reader, i );
				EXPECT_EQ( info.m_cubUncompressed, expected.size() );
				CUtlBuffer small;
				// A limit one byte short of the entry must make the extraction fail rather than
				// cut the data. An empty entry is left out, since its limit would be -1.
				if ( !expected.empty() )
				{
					EXPECT_FALSE( reader.BExtractEntryToBuffer( i, small, int( expected.size() ) - 1 ) );
				}
			}
		}
	}

	const std::string zip = Fixture( "basic.zip" );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
	ASSERT_EQ( reader.GetEntryCount(), 4 );
	ZipEntryInfo_t info;
	ASSERT_TRUE( reader.BGetEntryInfo( 3, &info ) );
	EXPECT_TRUE( info.m_bIsDirectory );
	ASSERT_TRUE( reader.BGetEntryInfo( 1, &info ) );
	EXPECT_TRUE( info.m_bIsCompressed );
	EXPECT_LT( info.m_cubCompressed, info.m_cubUncompressed );
	// Four entries have the indexes 0 to 3, so 4 is the first one out of range.
	EXPECT_FALSE( reader.BGetEntryInfo( 4, &info ) );
	// A closed reader answers as an empty one: no entries, and no information even for index 0,
	// which was valid before.
	reader.Close();
	EXPECT_EQ( reader.GetEntryCount(), 0 );
	EXPECT_FALSE( reader.BGetEntryInfo( 0, &info ) );
}

TEST_F( ZipReaderTest, NamesModesAndTimes )
{
	const std::string zip = Fixture( "fields.zip" );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
	// A DOS time carries no time zone, so the offset has to be set before the information is read.
	// The offset is subtracted: midnight is 1577836800 as if in UTC, and less -28800 that makes
	// the 1577865600 expected of entry 4.
	reader.m_nTimeZoneOffset = -28800;

	EXPECT_EQ( EntryName( reader, 0 ), "caf\u00e9 \u0398t\u0398.txt" ); // code page 437 0x82 and 0xE9
	EXPECT_EQ( EntryName( reader, 1 ), "caf\u00e9.txt" );

	struct Case
	{
		int iEntry;
		uint16_t usMode;
		bool bSymlink;
		// Negative where the time is not checked.
		int64_t nTime;
	};
	const Case cases[] = {
		{ 2, 0755, true, -1 },
		{ 3, 0755, false, -1 },
		{ 4, 0755, false, 1577865600 }, // 2020-01-01 00:00 at UTC-8 is 08:00 UTC
		{ 5, 0755, false, 1000000000 }, // the extended timestamp wins over the DOS time
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.iEntry );
		ZipEntryInfo_t info;
		ASSERT_TRUE( reader.BGetEntryInfo( c.iEntry, &info ) );
		EXPECT_EQ( info.m_usMode, c.usMode );
		EXPECT_EQ( info.m_bIsSymlink, c.bSymlink );
		if ( c.nTime >= 0 )
		{
			EXPECT_EQ( info.m_nModificationTime, c.nTime );
		}
	}

	// A 4095-byte name fits a 4096-byte buffer; a 4096-byte one asks for 4097.
	std::vector< char > buf( 4096 );
	EXPECT_EQ( reader.GetEntryName( 6, buf.data(), 4096 ), 4095 );
	EXPECT_EQ( std::string( buf.data() ), std::string( 4095, 'a' ) );
	EXPECT_EQ( reader.GetEntryName( 7, buf.data(), 4096 ), 4097 );
	// A name that does not fit is still cut to the buffer and ended with a NUL: 4095 characters
	// and the terminator fill the 4096 bytes.
	EXPECT_EQ( strlen( buf.data() ), 4095u );
	// With no buffer the call only measures, and the size includes the terminator.
	EXPECT_EQ( reader.GetEntryName( 7, nullptr, 0 ), 4097 );
	EXPECT_EQ( reader.GetEntryName( 99, buf.data(), 4096 ), 0 );

	// zip's own extended timestamp carries the file's modification time.
	const std::string links = Fixture( "links.zip" );
	CZipReader linkReader;
	ASSERT_TRUE( linkReader.BOpenFromMemory( links.data(), links.size(), true ) );
	linkReader.m_nTimeZoneOffset = -28800;
	const int iTarget = linkReader.FindEntry( "target.txt", false, false );
	ZipEntryInfo_t info;
	ASSERT_TRUE( linkReader.BGetEntryInfo( iTarget, &info ) );
	// The offset of -28800 must not move this one: an extended timestamp already counts seconds in
	// UTC.
	EXPECT_EQ( info.m_nModificationTime, 1600000000 );
}

TEST_F( ZipReaderTest, FindEntryIsCaselessAndCanIgnorePaths )
{
	const std::string zip = Fixture( "fields.zip" );
	// Sorted and unsorted readers must give the same index for every query.
	for ( bool bSorted : { true, false } )
	{
		SCOPED_TRACE( bSorted ? "sorted" : "unsorted" );
		CZipReader reader;
		ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), bSorted ) );
		struct Case
		{
			const char *pszName;
			bool bIgnorePath, bCaseSensitive;
			int iExpected;
		};
		// Without bIgnorePath the whole stored name has to match, so neither "leaf.bin" nor the
		// tail "Sub/Leaf.Bin" finds entry 9. In the caseless lookup a backslash also matches a
		// slash.
		const Case cases[] = {
			{ "Dir/Sub/Leaf.Bin", false, true, 9 },
			{ "dir/sub/leaf.bin", false, false, 9 },
			{ "DIR\\SUB\\LEAF.BIN", false, false, 9 },
			{ "dir/sub/leaf.bin", false, true, -1 },
			{ "leaf.bin", true, false, 9 },
			{ "Leaf.Bin", true, true, 9 },
			{ "leaf.bin", false, false, -1 },
			{ "Sub/Leaf.Bin", false, false, -1 },
			{ "MODE", false, false, 2 },
			{ "missing", false, false, -1 },
		};
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( c.pszName );
			EXPECT_EQ( reader.FindEntry( c.pszName, c.bIgnorePath, c.bCaseSensitive ), c.iExpected );
		}
	}
	// A reader that was never opened finds nothing.
	CZipReader closed;
	EXPECT_EQ( closed.FindEntry( "mode", false, false ), -1 );
}

TEST_F( ZipReaderTest, LinksFromZipKeepTheirTargets )
{
	const std::string zip = Fixture( "links.zip" );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
	const int iLink = reader.FindEntry( "link", false, true );
	const int iFile = reader.FindEntry( "target.txt", false, true );
	ZipEntryInfo_t info;
	ASSERT_TRUE( reader.BGetEntryInfo( iLink, &info ) );
	EXPECT_TRUE( info.m_bIsSymlink );
	EXPECT_EQ( info.m_usMode, 0777 );

	char sz[ 64 ];
	// The target has 10 characters. When it fits, the length without the terminator comes back;
	// otherwise the size with it, 11, so a buffer of exactly 10 is one byte short.
	EXPECT_EQ( reader.GetSymlinkTarget( iLink, sz, sizeof( sz ) ), 10 );
	EXPECT_STREQ( sz, "target.txt" );
	EXPECT_EQ( reader.GetSymlinkTarget( iLink, nullptr, 0 ), 11 );
	EXPECT_EQ( reader.GetSymlinkTarget( iLink, sz, 10 ), 11 ); // does not fit: the size needed
	// Unlike a name that is too long, a target that does not fit leaves an empty string, never a
	// shortened path that could point elsewhere.
	EXPECT_STREQ( sz, "" );
	// An entry that is not a link has no target, which is 0 and not an error size.
	EXPECT_EQ( reader.GetSymlinkTarget( iFile, sz, sizeof( sz ) ), 0 );
	CUtlBuffer buf;
	EXPECT_FALSE( reader.BExtractEntryToBuffer( iLink, buf, INT_MAX ) );

	// The directory "out" does not exist yet; BExtractEntryToFile makes it. The link comes first
	// and dangles until target.txt is extracted beside it, after which reading through the link
	// gives that file's text.
	ASSERT_TRUE( reader.BExtractEntryToFile( iLink, m_dir.Path( "out/link" ).c_str() ) );
	EXPECT_EQ( LinkText( m_dir.Path( "out/link" ) ), "target.txt" );
	ASSERT_TRUE( reader.BExtractEntryToFile( iFile, m_dir.Path( "out/target.txt" ).c_str() ) );
	EXPECT_EQ( ReadText( m_dir.Path( "out/link" ) ), "link target\n" );
	struct stat st;
	ASSERT_EQ( stat( m_dir.Path( "out/target.txt" ).c_str(), &st ), 0 );
	EXPECT_EQ( st.st_mtime, 1600000000 );
}

TEST_F( ZipReaderTest, DamagedArchivesDoNotOpen )
{
	const std::string good = SingleEntryZip();
	// Without an archive comment the end record is exactly the last 22 bytes. The cases below
	// change its fields by offset: signature at 0, disk number at 4, entries on this disk at 8,
	// entries in total at 10, directory size at 12 and directory offset at 16.
	const size_t ulEnd = good.size() - 22;
	struct Case
	{
		const char *pszWhat;
		std::string zip;
	};
	std::vector< Case > cases;
	cases.push_back( { "21 bytes", good.substr( good.size() - 21 ) } );
	std::string s = good;
	PutLE( s, ulEnd, 0, 4 );
	cases.push_back( { "no end record", s } );
	s = good;
	PutLE( s, ulEnd + 4, 1, 2 );
	cases.push_back( { "disk numbers differ", s } );
	s = good;
	PutLE( s, ulEnd + 12, 45, 4 );
	cases.push_back( { "directory shorter than 46 bytes an entry", s } );
	s = good;
	// Both counts change together, so that they still agree and the refusal has to come from the
	// room: two headers need at least 92 bytes.
	PutLE( s, ulEnd + 8, 2, 2 );
	PutLE( s, ulEnd + 10, 2, 2 );
	cases.push_back( { "two entries in one header's room", s } );
	s = good;
	// The directory ended where the end record starts, so moving it by 100 puts its end beyond the
	// 22 bytes that follow.
	PutLE( s, ulEnd + 16, GetLE( s, ulEnd + 16, 4 ) + 100, 4 );
	cases.push_back( { "directory past the end", s } );
	s = good;
	// Opening depends on the end record and the central directory, so this damage shows only when
	// the entry is extracted.
	PutLE( s, 0, 0, 4 );
	cases.push_back( { "opens; local header gone", s } );

	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		CZipReader reader;
		const bool bOpens = reader.BOpenFromMemory( c.zip.data(), c.zip.size(), true );
		// The label decides what is expected: a case whose text begins with "opens" must open and
		// then fail to extract, and the others must not open.
		if ( std::string( c.pszWhat ).rfind( "opens", 0 ) == 0 )
		{
			ASSERT_TRUE( bOpens );
			CUtlBuffer buf;
			EXPECT_FALSE( reader.BExtractEntryToBuffer( 0, buf, INT_MAX ) );
			continue;
		}
		EXPECT_FALSE( bOpens );
		EXPECT_EQ( reader.GetEntryCount(), 0 );
	}
	// The untouched archive opens and extracts, so each refusal above comes from the one change
	// made to it.
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( good.data(), good.size(), true ) );
	EXPECT_EQ( Extracted( reader, 0 ), std::string( 1000, 'q' ) );
}

TEST_F( ZipReaderTest, EntryCountsBeyondSixteenBits )
{
	ASSERT_TRUE( BMakeFixtures( " --counts" ) );
	const std::string classic = Fixture( "count65535.zip" );
	CZipReader reader;
	EXPECT_FALSE( reader.BOpenFromMemory( classic.data(), classic.size(), false ) ); // 0xFFFF and no locator

	const std::string zip64 = Fixture( "count65536.zip" );
	ASSERT_TRUE( reader.BOpenFromMemory( zip64.data(), zip64.size(), true ) );
	EXPECT_EQ( reader.GetEntryCount(), 65536 );
	// 0xffff is 65535, the last of the 65536 entries and the highest index that 16 bits can hold.
	EXPECT_EQ( reader.FindEntry( "ffff", false, true ), 65535 );

	// A ZIP64 archive has a 20-byte locator right before the 22-byte end record, and the 8 bytes
	// at offset 8 in it say where the ZIP64 end record starts.
	const size_t ulLocator = zip64.size() - 22 - 20;
	const size_t ulRecord = size_t( GetLE( zip64, ulLocator + 8, 8 ) );
	struct Case
	{
		const char *pszWhat;
		size_t ulOffset;
		uint64_t ulValue;
		int cub;
	};
	// The ZIP64 record holds 8-byte counts at 24 (on this disk) and 32 (in total). A 1 in the
	// upper four bytes of one adds 4294967296 to it, while the lower half still reads 65536; a
	// reader that looked only at the lower half would accept it.
	const Case cases[] = {
		{ "directory size differs", ulRecord + 40, GetLE( zip64, ulRecord + 40, 8 ) + 1, 8 },
		{ "high half of the total", ulRecord + 36, 1, 4 },
		{ "high half of the entries on disk", ulRecord + 28, 1, 4 },
		{ "no record signature", ulRecord, 0, 4 },
		{ "no locator signature", ulLocator, 0, 4 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		std::string bad = zip64;
		PutLE( bad, c.ulOffset, c.ulValue, c.cub );
		EXPECT_FALSE( reader.BOpenFromMemory( bad.data(), bad.size(), true ) );
	}
}

TEST_F( ZipReaderTest, EntriesThatCannotBeExtracted )
{
	struct Case
	{
		const char *pszArchive;
		const char *pszEntry;
	};
	const Case cases[] = {
		{ "fields.zip", "badcrc" },        // CRC-32 mismatch
		{ "bzip2big.zip", "big.txt" },     // method 12
		{ "encrypted.zip", "target.txt" }, // zip -P
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszArchive );
		const std::string zip = Fixture( c.pszArchive );
		CZipReader reader;
		// These archives open and their entries are found; the refusal belongs to extraction, to a
		// buffer and to a file alike.
		ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
		const int iEntry = reader.FindEntry( c.pszEntry, false, true );
		ASSERT_GE( iEntry, 0 );
		CUtlBuffer buf;
		EXPECT_FALSE( reader.BExtractEntryToBuffer( iEntry, buf, INT_MAX ) );
		EXPECT_FALSE( reader.BExtractEntryToFile( iEntry, m_dir.Path( c.pszArchive ).c_str() ) );
	}

	// The bad CRC is found only after the whole entry was written: the file that was there stays.
	const std::string zip = Fixture( "fields.zip" );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
	CUtlBuffer raw;
	// The raw bytes are handed out as stored, without the CRC-32 check, so this succeeds for the
	// entry whose decoded data is refused.
	ASSERT_TRUE( reader.BExtractEntryRawToBuffer( 8, raw, INT_MAX ) );
	ZipEntryInfo_t info;
	ASSERT_TRUE( reader.BGetEntryInfo( 8, &info ) );
	EXPECT_EQ( uint64_t( raw.TellPut() ), info.m_cubCompressed );
	CScratchDir dir;
	WriteText( dir.Path( "badcrc" ), "old" );
	EXPECT_FALSE( reader.BExtractEntryToFile( 8, dir.Path( "badcrc" ).c_str() ) );
	EXPECT_EQ( ReadText( dir.Path( "badcrc" ) ), "old" );
	// One entry is the old file alone: the temporary that took the data before the CRC-32 failed
	// is gone.
	EXPECT_EQ( CountEntries( dir.Dir() ), 1 );
}

TEST_F( ZipReaderTest, ExtractToDirectoryNormalisesNames )
{
	const std::string zip = Fixture( "escapes.zip" );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
	const std::string root = m_dir.Path( "root" );
	ASSERT_EQ( mkdir( root.c_str(), 0777 ), 0 );
	struct Case
	{
		int iEntry;
		const char *pszLandsAt; // null: refused
	};
	// Names are resolved before they are joined to the root. The first two climb above it and are
	// refused; a leading slash is dropped; and "C:\x" loses its drive, then the separator, which
	// leaves "x".
	const Case cases[] = {
		{ 0, nullptr },    // ../x
		{ 1, nullptr },    // a/../../x
		{ 2, "abs/x" },    // /abs/x
		{ 3, "x" },        // C:\x
		{ 4, "plain/f" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.iEntry );
		EXPECT_EQ( reader.BExtractEntryToDirectory( c.iEntry, root.c_str(), false, false ), c.pszLandsAt != nullptr );
		if ( c.pszLandsAt )
		{
			EXPECT_EQ( ReadText( root + "/" + c.pszLandsAt ), Extracted( reader, c.iEntry ) );
		}
	}
	// "../x" taken from root would have landed here. The single entry counted next is root itself.
	EXPECT_FALSE( Exists( m_dir.Path( "x" ) ) );
	EXPECT_EQ( CountEntries( m_dir.Dir() ), 1 );

	// With junked paths only the last component is kept.
	const std::string flat = m_dir.Path( "flat" );
	ASSERT_EQ( mkdir( flat.c_str(), 0777 ), 0 );
	EXPECT_TRUE( reader.BExtractEntryToDirectory( 4, flat.c_str(), false, true ) );
	EXPECT_EQ( ReadText( flat + "/f" ), "5" );
	// The target directory has to exist already; it is not made, unlike the directories inside an
	// entry's name.
	EXPECT_FALSE( reader.BExtractEntryToDirectory( 4, m_dir.Path( "missing" ).c_str(), false, false ) );
	// A refused entry does not stop the loop over the others, but it makes the whole result false.
	EXPECT_FALSE( reader.BExtractAllToDirectory( root.c_str(), false, false ) ); // two entries refused
}

TEST_F( ZipReaderTest, KeptVersionsRotateNewestFirst )
{
	const std::string zip = Fixture( "escapes.zip" );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
	const std::string file = m_dir.Path( "plain/f" );
	ASSERT_EQ( mkdir( m_dir.Path( "plain" ).c_str(), 0777 ), 0 );
	// Each round puts a new text over the extracted file and extracts again, so "v<n>" is what
	// gets kept and the entry's own "5" never is. After the round of v11, .old.1 holds v11 and
	// .old.10 holds v2; v0 and v1 were pushed out when .old.9 was renamed over .old.10.
	for ( int n = 0; n <= 11; ++n )
	{
		WriteText( file, "v" + std::to_string( n ) );
		ASSERT_TRUE( reader.BExtractEntryToDirectory( 4, m_dir.Dir().c_str(), true, false ) );
	}
	EXPECT_EQ( ReadText( file ), "5" );
	for ( int k = 1; k <= 10; ++k )
		EXPECT_EQ( ReadText( file + ".old." + std::to_string( k ) ), "v" + std::to_string( 12 - k ) ) << k;
	EXPECT_FALSE( Exists( file + ".old.11" ) );
}

TEST( ZipReaderNames, SafeRelativeEntryPaths )
{
	struct Case
	{
		const char *pszPath;
		bool bSafe;
	};
	// Components are compared whole, so "..." is an ordinary name while "." and ".." are refused.
	// "a//b" and "a/" fail on an empty component.
	const Case cases[] = {
		{ "plain/name.txt", true }, { "x", true }, { "...", true }, { "a b/c", true },
		{ "", false }, { "/abs", false }, { "C:x", false }, { ".", false }, { "..", false },
		{ "a/../b", false }, { "a/./b", false }, { "a\\b", false }, { "a//b", false }, { "a/", false },
		{ "new\nline", false }, { "tab\there", false }, { "del\x7f", false },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( CZipReader::BIsSafeRelativeEntryPath( c.pszPath ), c.bSafe ) << '"' << c.pszPath << '"';
	// Kept out of the table because the table's failure message prints the path.
	EXPECT_FALSE( CZipReader::BIsSafeRelativeEntryPath( nullptr ) );
}

TEST( ZipReaderNames, LinkTargetsInsideTheRoot )
{
	struct Case
	{
		const char *pszLink, *pszTarget;
		bool bInside;
	};
	// The link's directory gives the depth that ".." may use up. "a/b/l" starts at 2, so "../../x"
	// reaches 0 and stays inside; "a/l" starts at 1 and the same target falls to -1. "b/../../x"
	// from "a/l" would stay inside by counting alone, but is refused since ".." follows a name
	// that may itself be a link.
	const Case cases[] = {
		{ "ok", "sub/f", true },     { "a/l", "../x", true },     { "l", ".", true },         { "a/b/l", "../../x", true },
		{ "a/l", "../../x", false }, { "l", "/etc", false },      { "l", "..", false },       { "a/l", "b/../../x", false },
		{ "l", "", false },          { "l", "a\\b", false },      { "l", "x\ny", false },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( CZipReader::BIsLinkTargetInsideRoot( c.pszLink, c.pszTarget ), c.bInside ) << c.pszLink << " -> " << c.pszTarget;
}

TEST_F( ZipReaderTest, ExtractUnderRootWritesNothingOutside )
{
	const std::string zip = Fixture( "links.raw.zip" );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
	const std::string root = m_dir.Path( "root" );
	const std::string outside = m_dir.Path( "outside" );
	ASSERT_EQ( mkdir( root.c_str(), 0777 ), 0 );
	ASSERT_EQ( mkdir( outside.c_str(), 0777 ), 0 );
	WriteText( outside + "/victim", "untouched" );
	// Planted before the extraction: writing to "planted" through this link would change the file
	// outside the root.
	ASSERT_EQ( symlink( ( outside + "/victim" ).c_str(), ( root + "/planted" ).c_str() ), 0 );

	struct Case
	{
		int iEntry;
		const char *pszRelPath;
		bool bWritten;
	};
	// The order matters: entry 4 makes the link "d" that the next case tries to pass through, and
	// "ok" can be read below only because "sub/f" was written. Entry 2 comes back with bad paths
	// to show that the path given is checked, however harmless the entry.
	const Case cases[] = {
		{ 0, "etc", false },      // link to /etc
		{ 1, "a/up", false },     // link to ../../x
		{ 2, "sub/f", true },
		{ 3, "ok", true },        // link to sub/f
		{ 4, "d", true },         // link to .
		{ 5, "d/f", false },      // through the link d
		{ 6, "planted", true },   // replaces the planted link
		{ 2, "../escape", false }, // names are checked as given
		{ 2, "x\ny", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszRelPath );
		EXPECT_EQ( reader.BExtractEntryUnderRoot( c.iEntry, root.c_str(), c.pszRelPath ), c.bWritten );
	}
	EXPECT_FALSE( Exists( root + "/etc" ) );
	EXPECT_FALSE( Exists( root + "/a/up" ) );
	EXPECT_EQ( LinkText( root + "/ok" ), "sub/f" );
	EXPECT_EQ( ReadText( root + "/ok" ), "kept" );
	EXPECT_EQ( LinkText( root + "/d" ), "." );
	// "d" points to its own directory, so a write that followed it for "d/f" would have appeared
	// here.
	EXPECT_FALSE( Exists( root + "/f" ) );
	EXPECT_FALSE( IsLink( root + "/planted" ) );
	EXPECT_EQ( ReadText( root + "/planted" ), "new content" );
	EXPECT_EQ( ReadText( outside + "/victim" ), "untouched" );
	EXPECT_EQ( CountEntries( outside ), 1 );
	// Where "../escape" would have led from root.
	EXPECT_FALSE( Exists( m_dir.Path( "escape" ) ) );

	// Extraction to a path replaces a planted link there too, rather than writing through it.
	ASSERT_EQ( symlink( ( outside + "/victim" ).c_str(), m_dir.Path( "direct" ).c_str() ), 0 );
	EXPECT_TRUE( reader.BExtractEntryToFile( 2, m_dir.Path( "direct" ).c_str() ) );
	EXPECT_FALSE( IsLink( m_dir.Path( "direct" ) ) );
	EXPECT_EQ( ReadText( outside + "/victim" ), "untouched" );
}
