/*
 * Writes archives through the file, buffer and single-block writers and through CZipArchive
 * itself, then checks them with CZipReader, unzip and a Python script. The ZipWriterTest fixture
 * supplies a scratch directory and a UTC time zone, and its helpers run the outside commands there
 * and return their output as text. An archive built in memory is saved to the scratch directory
 * when an outside tool has to open it. Entries are mostly matched by position, so the tables of
 * expected entries must stay in the order of the adds. An expected assertion needs a
 * CAssertCapture that is alive when it fires.
 */
#include "common/zip/zipwriter.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/zip/deflatebuffer.h"
#include "common/zip/ziparchive.h"
#include "common/zip/zipcodecmemory.h"
#include "common/zip/zipreader.h"
#include "common/zip/testsupport/ziptestdata.h"
#include "raro1/fileio_path.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"
#include "zuza0/memalloc.h"

namespace
{
constexpr int64_t k_nFixedTime = 1600000000;                // 2020-09-13 12:26:40 UTC
// ID 55 54, length 05 00, flag 01, then 1600000000 = 0x5F5E1000 with its low byte first.
constexpr const char *k_pszFixedTimeUT = "555405000100105e5f"; // its extended timestamp
// Ends in a space, so a test appends the probe's verb and its arguments directly.
const std::string k_strProbe = "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/zip_probe.py ";

// Packs a time as DOS does, seconds in steps of two: 12:26:40 gives 20 + 26 * 32 + 12 * 2048 =
// 25428. An odd second is rounded down.
uint16_t DOSTime( int h, int mi, int s )
{
	return uint16_t( s / 2 + mi * 32 + h * 2048 );
}

// Years count from 1980: 2020-09-13 gives 13 + 9 * 32 + 40 * 512 = 20781.
uint16_t DOSDate( int y, int mo, int d )
{
	return uint16_t( d + mo * 32 + ( y - 1980 ) * 512 );
}

// Text after the last newline is dropped: "a\nb" gives the single line "a".
std::vector< std::string > Lines( const std::string &text )
{
	std::vector< std::string > lines;
	size_t ulStart = 0;
	for ( size_t ulEnd; ( ulEnd = text.find( '\n', ulStart ) ) != std::string::npos; ulStart = ulEnd + 1 )
		lines.push_back( text.substr( ulStart, ulEnd - ulStart ) );
	return lines;
}

std::string ExtractedBytes( const CZipReader &reader, int iEntry )
{
	CUtlBuffer buf;
	// A marker instead of an empty string, so that a failed extraction of an empty entry does not
	// pass for a correct one.
	return reader.BExtractEntryToBuffer( iEntry, buf, INT_MAX ) ? BufferContents( buf ) : "<failed>";
}

// Local times in the tests are UTC, for the writer's DOS fields and for python's reading of them.
class CUTCZone
{
public:
	// The variable is set in the initialiser, before tzset() reads it in the body.
	CUTCZone() : m_pEnv( new CScopedEnv( "TZ", "UTC" ) ) { tzset(); }
	~CUTCZone()
	{
		// The old TZ has to be back before tzset() runs. Left to the member's own destructor, it
		// would come back after the body, and the process would keep UTC.
		m_pEnv.reset();
		tzset();
	}

private:
	// Held by pointer so that the destructor can end it early.
	std::unique_ptr< CScopedEnv > m_pEnv;
};

class ZipWriterTest : public ::testing::Test
{
protected:
	std::string Path( const std::string &name ) const { return m_dir.Path( name ); }

	// python's listing of the archive; the entries' bytes land in <dir>/<tag>/<n>.
	std::vector< std::string > PythonListing( const std::string &archive, const std::string &tag ) const
	{
		// A failed probe gives an empty list, which the callers' checks on the size then report.
		if ( !RunIn( m_dir, k_strProbe + "list '" + archive + "' '" + Path( tag ) + "'" ) )
			return {};
		return Lines( ReadText( Path( tag + "/listing.txt" ) ) );
	}

	// The command's standard output, through a file in the scratch directory.
	std::string Output( const std::string &command ) const
	{
		// An empty string when the command fails, so a comparison with expected text fails as
		// well.
		return RunIn( m_dir, command + " > output.txt" ) ? ReadText( Path( "output.txt" ) ) : std::string();
	}

	bool BUnzipTests( const std::string &archive ) const { return RunIn( m_dir, "unzip -tq '" + archive + "' >/dev/null" ); }

	CUTCZone m_utc;
	CScratchDir m_dir;
};

// What a reader should find for one added entry, which may differ from what was passed to the
// writer: "folder" is added and "folder/" expected.
struct InteropEntry_t
{
	std::string m_strName;
	std::string m_strData; // the link target for the link
	uint32_t m_unAttributes;
};

// Every kind of entry once, at a fixed time; false when any add fails.
bool BAddInteropEntries( CZipWriterBase &writer, const std::string &diskFile, std::vector< InteropEntry_t > &entries )
{
	// A fixed time makes the listing predictable and also replaces the disk file's own time.
	writer.m_bUseFixedModificationTime = true;
	writer.m_nFixedModificationTime = k_nFixedTime;
	const std::string big = MixedText( 1 << 20, 7 );
	const std::string pre = MixedText( 5000, 11 );
	CUtlBuffer raw;
	// BAddPrecompressed takes raw deflate, so the data is compressed here, outside the writer.
	if ( CompressDeflateRaw( pre.data(), uint32_t( pre.size() ), raw, 9 ) != k_EResultOK )
		return false;
	// In the order of the adds below, since the test compares by index. The high 16 bits of the
	// attributes are the Unix type and mode: 0x81ED is 0100755, a regular file, 0x41ED is 040755,
	// a directory, and 0xA1ED is 0120755, a link. The 0x10 in the low half is the DOS directory
	// bit.
	entries = {
		{ "stored.txt", "stored as it is\n", 0x81ED0000 },
		{ "dir/big.bin", big, 0x81ED0000 },
		{ "folder/", "", 0x41ED0010 },
		{ "link", "dir/big.bin", 0xA1ED0000 },
		{ "pre.txt", pre, 0x81ED0000 },
		{ "disk/file.dat", ReadText( diskFile ), 0x81ED0000 },
	};
	// The calls cover level 0, the default level through -1, a '\\' that must come out as '/', and
	// a directory named without its slash. The && chain stops at the first add that fails.
	return writer.BAddBuffer( "stored.txt", entries[ 0 ].m_strData.data(), uint32_t( entries[ 0 ].m_strData.size() ), 0 ) &&
		   writer.BAddBuffer( "dir\\big.bin", big.data(), uint32_t( big.size() ), -1 ) && writer.BAddDirectory( "folder" ) &&
		   writer.BAddSymlink( "link", "dir/big.bin" ) &&
		   writer.BAddPrecompressed( "pre.txt", raw.Base(), uint32_t( raw.TellPut() ), pre.size(), ZipCRC32( 0, pre.data(), pre.size() ) ) &&
		   writer.BAddFileFromDisk( "disk/file.dat", diskFile.c_str(), 9 );
}
} // namespace

TEST_F( ZipWriterTest, ArchivesPassOtherReadersAndReadBackWhole )
{
	const std::string diskFile = Path( "source.dat" );
	WriteText( diskFile, MixedText( 100000, 5 ) );
	// Both targets get the same entries and then go through the same checks on a file, so a
	// difference between them shows up as a failure of one trace.
	for ( bool bToFile : { true, false } )
	{
		SCOPED_TRACE( bToFile ? "CZipWriterFile" : "CZipWriterBuffer" );
		const std::string archive = Path( bToFile ? "file.zip" : "buffer.zip" );
		std::vector< InteropEntry_t > entries;
		if ( bToFile )
		{
			CZipWriterFile writer;
			ASSERT_TRUE( writer.BOpen( archive.c_str() ) );
			ASSERT_TRUE( BAddInteropEntries( writer, diskFile, entries ) );
			ASSERT_TRUE( writer.BFinalize() );
		}
		else
		{
			CZipWriterBuffer writer;
			ASSERT_TRUE( writer.BInit( nullptr ) );
			ASSERT_TRUE( BAddInteropEntries( writer, diskFile, entries ) );
			ASSERT_TRUE( writer.BFinalize() );
			ASSERT_NE( writer.GetBuffer(), nullptr );
			// Saved while the writer is still alive, because it owns the buffer and frees it at
			// the end of this block.
			WriteText( archive, BufferContents( *writer.GetBuffer() ) );
		}

		EXPECT_TRUE( BUnzipTests( archive ) );
		const std::string tag = bToFile ? "py-file" : "py-buffer";
		const std::vector< std::string > listing = PythonListing( archive, tag );
		// One line more than there are entries: the first holds the result of python's testzip.
		ASSERT_EQ( listing.size(), entries.size() + 1 );
		EXPECT_EQ( listing[ 0 ], "testzip None" );
		for ( size_t i = 0; i < entries.size(); ++i )
		{
			const InteropEntry_t &e = entries[ i ];
			char szAttributes[ 16 ];
			// The probe prints flags, attributes and sizes in hexadecimal, so the expected values
			// are formatted the same way.
			snprintf( szAttributes, sizeof( szAttributes ), "%x", e.m_unAttributes );
			char szSize[ 16 ];
			snprintf( szSize, sizeof( szSize ), "%zx", e.m_strData.size() );
			// For stored.txt the line is its name, 800 (the UTF-8 flag, bit 11), 81ed0000, the
			// date, the timestamp block twice, and 10, as its 16 bytes are 0x10.
			EXPECT_EQ( listing[ i + 1 ], e.m_strName + "|800|" + szAttributes + "|2020-9-13 12:26:40|" + k_pszFixedTimeUT + "|" + k_pszFixedTimeUT + "|" + szSize );
			EXPECT_EQ( ReadText( Path( tag + "/" + std::to_string( i ) ) ), e.m_strData ) << e.m_strName;
		}

		CZipReader reader;
		ASSERT_TRUE( reader.BOpenFromFile( archive.c_str(), true ) );
		ASSERT_EQ( reader.GetEntryCount(), int( entries.size() ) );
		for ( int i = 0; i < reader.GetEntryCount(); ++i )
		{
			const InteropEntry_t &e = entries[ size_t( i ) ];
			SCOPED_TRACE( e.m_strName );
			char szName[ 256 ];
			EXPECT_EQ( reader.GetEntryName( i, szName, sizeof( szName ) ), int( e.m_strName.size() ) );
			EXPECT_EQ( std::string( szName ), e.m_strName );
			ZipEntryInfo_t info;
			ASSERT_TRUE( reader.BGetEntryInfo( i, &info ) );
			// Equal to the second, which the DOS fields could not promise because they count in
			// steps of two.
			EXPECT_EQ( info.m_nModificationTime, k_nFixedTime );
			EXPECT_EQ( info.m_bIsDirectory, ( e.m_unAttributes & 0x10 ) != 0 );
			EXPECT_EQ( info.m_bIsSymlink, e.m_unAttributes == 0xA1ED0000 );
			if ( info.m_bIsSymlink )
			{
				char szTarget[ 64 ];
				// The returned length leaves out the terminator; the target is the data stored for
				// the link.
				EXPECT_EQ( reader.GetSymlinkTarget( i, szTarget, sizeof( szTarget ) ), int( e.m_strData.size() ) );
				EXPECT_EQ( std::string( szTarget ), e.m_strData );
			}
			else if ( !info.m_bIsDirectory )
			{
				EXPECT_EQ( ExtractedBytes( reader, i ), e.m_strData );
			}
		}
	}
}

TEST_F( ZipWriterTest, EntryNamesTimesLevelsAndRefusals )
{
	enum class EAdd
	{
		Buffer,
		Directory,
		FileFromDisk,
	};
	// One add with its expected result. strStoredName is the name to look up afterwards and also
	// part of the disk file's name; the fields after it matter just for entries that are added.
	struct Case
	{
		const char *pszWhat;
		EAdd eAdd;
		std::string strName;
		std::string strData; // the file's contents for FileFromDisk; empty there: no file
		int nLevel;
		int64_t nTime;
		bool bAdded;
		std::string strStoredName;
		uint16_t usFlags, usMethod;
		uint32_t unAttributes;
		uint16_t usDOSTime, usDOSDate;
		const char *pszAssert;
	};
	const std::string fileData = MixedText( 70000, 3 );
	const uint16_t usTime = DOSTime( 12, 26, 40 ), usDate = DOSDate( 2020, 9, 13 );
	// "late" is clamped to 2147397248, which is 2038-01-18 03:14:08, and "early" to 86400, a day
	// in 1970 that DOS dates cannot hold, so 1980-01-01 is expected. Data of up to 3 bytes is
	// stored (method 0) even at level 9, while 4 bytes are deflated (method 8). A file from disk
	// has method 8 even at level 0, because it reaches the archive as a finished deflate stream.
	const Case cases[] = {
		{ "not UTF-8", EAdd::Buffer, "caf\xe9.txt", "deflate me", 6, k_nFixedTime, true, "caf\xe9.txt", 0, 8, 0x81ED0000, usTime, usDate,
		  "non-UTF8 entry path passed to CZipWriterBase" },
		{ "latest time", EAdd::Buffer, "late", "l", 0, 2147483647, true, "late", 0x800, 0, 0x81ED0000, DOSTime( 3, 14, 8 ), DOSDate( 2038, 1, 18 ), nullptr },
		{ "time zero", EAdd::Buffer, "early", "e", 0, 0, true, "early", 0x800, 0, 0x81ED0000, 0, DOSDate( 1980, 1, 1 ), nullptr },
		{ "directory", EAdd::Directory, "a", "", 0, k_nFixedTime, true, "a/", 0x800, 0, 0x41ED0010, usTime, usDate, nullptr },
		{ "directory with data", EAdd::Buffer, "d/", "data", 6, k_nFixedTime, false, "d/", 0, 0, 0, 0, 0, nullptr },
		{ "absolute", EAdd::Buffer, "/x", "data", 6, k_nFixedTime, false, "/x", 0, 0, 0, 0, 0, nullptr },
		{ "drive", EAdd::Buffer, "a:b", "data", 6, k_nFixedTime, false, "a:b", 0, 0, 0, 0, 0, nullptr },
		{ "backslash", EAdd::Buffer, "a\\b", "data", 6, k_nFixedTime, true, "a/b", 0x800, 8, 0x81ED0000, usTime, usDate, nullptr },
		{ "1 byte at 9", EAdd::Buffer, "one", "1", 9, k_nFixedTime, true, "one", 0x800, 0, 0x81ED0000, usTime, usDate, nullptr },
		{ "3 bytes at 9", EAdd::Buffer, "three", "333", 9, k_nFixedTime, true, "three", 0x800, 0, 0x81ED0000, usTime, usDate, nullptr },
		{ "4 bytes at 9", EAdd::Buffer, "four", "4444", 9, k_nFixedTime, true, "four", 0x800, 8, 0x81ED0000, usTime, usDate, nullptr },
		{ "level 10", EAdd::Buffer, "ten", fileData, 10, k_nFixedTime, true, "ten", 0x800, 8, 0x81ED0000, usTime, usDate, nullptr },
		{ "file at 10", EAdd::FileFromDisk, "f10", fileData, 10, k_nFixedTime, false, "f10", 0, 0, 0, 0, 0,
		  "nCompressionLevel >= -1 && nCompressionLevel <= 9" },
		{ "missing file", EAdd::FileFromDisk, "gone", "", 6, k_nFixedTime, false, "gone", 0, 0, 0, 0, 0, nullptr },
		{ "file at -1", EAdd::FileFromDisk, "default", fileData, -1, k_nFixedTime, true, "default", 0x800, 8, 0x81ED0000, usTime, usDate, nullptr },
		{ "file at 0", EAdd::FileFromDisk, "zero", fileData, 0, k_nFixedTime, true, "zero", 0x800, 8, 0x81ED0000, usTime, usDate, nullptr },
	};

	// One writer takes all the cases, so a refused add must also leave the archive fit for the
	// next one.
	CZipWriterBuffer writer;
	ASSERT_TRUE( writer.BInit( nullptr ) );
	writer.m_bUseFixedModificationTime = true;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		writer.m_nFixedModificationTime = c.nTime;
		const std::string diskFile = Path( "disk-" + c.strStoredName );
		// A FileFromDisk case without data gets no file, which makes "gone" the missing-file case.
		if ( c.eAdd == EAdd::FileFromDisk && !c.strData.empty() )
			WriteText( diskFile, c.strData );
		// Made anew for each case, so the count below belongs to this add alone.
		CAssertCapture asserts;
		bool bAdded = false;
		switch ( c.eAdd )
		{
		case EAdd::Buffer: bAdded = writer.BAddBuffer( c.strName.c_str(), c.strData.data(), uint32_t( c.strData.size() ), c.nLevel ); break;
		case EAdd::Directory: bAdded = writer.BAddDirectory( c.strName.c_str() ); break;
		case EAdd::FileFromDisk: bAdded = writer.BAddFileFromDisk( c.strName.c_str(), diskFile.c_str(), c.nLevel ); break;
		}
		EXPECT_EQ( bAdded, c.bAdded );
		// Cases that expect no message check that too: a refused name such as "/x" fails without
		// an assertion.
		EXPECT_EQ( asserts.Count(), c.pszAssert ? 1 : 0 ) << asserts.All();
		if ( c.pszAssert )
		{
			EXPECT_EQ( asserts.CountOf( c.pszAssert ), 1 ) << asserts.All();
		}
	}
	ASSERT_TRUE( writer.BFinalize() );
	const std::string zip = BufferContents( *writer.GetBuffer() );

	// The same bytes are opened twice: CZipArchive shows the raw header fields, CZipReader the
	// values it works out from them.
	CZipArchive archive;
	ASSERT_TRUE( archive.BOpenFromMemory( zip.data(), zip.size(), 0 ) );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
	int nAdded = 0;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		// Looked up under the stored name, so "a\\b" has to be found as "a/b".
		const int iEntry = archive.LocateEntry( c.strStoredName.c_str(), nullptr, k_unZipFlagCaseSensitive );
		if ( !c.bAdded )
		{
			EXPECT_EQ( iEntry, -1 );
			continue;
		}
		// nAdded counts the accepted cases before this one, which is the index the entry should
		// have.
		EXPECT_EQ( iEntry, nAdded++ ); // in the order added, refused ones leaving no trace
		ZipEntryStat_t stat;
		ASSERT_TRUE( archive.BGetEntryStat( uint32_t( iEntry ), &stat ) );
		EXPECT_EQ( stat.m_usFlags, c.usFlags );
		EXPECT_EQ( stat.m_usMethod, c.usMethod );
		// Version 2.0 is asked for by deflated entries; stored ones give 0.
		EXPECT_EQ( stat.m_usVersionNeeded, c.usMethod ? 20 : 0 );
		EXPECT_EQ( stat.m_unExternalAttributes, c.unAttributes );
		EXPECT_EQ( stat.m_usDOSTime, c.usDOSTime );
		EXPECT_EQ( stat.m_usDOSDate, c.usDOSDate );
		ZipEntryInfo_t info;
		ASSERT_TRUE( reader.BGetEntryInfo( iEntry, &info ) );
		// For "late" and "early" this differs from the DOS fields just checked, which hold the
		// clamped time.
		EXPECT_EQ( info.m_nModificationTime, c.nTime ); // the extended timestamp, exact
		if ( c.eAdd != EAdd::Directory )
		{
			EXPECT_EQ( ExtractedBytes( reader, iEntry ), c.strData );
		}
	}

	// Level -1 means 6 for files from disk: the same raw deflate as a level-6 compressor makes.
	CUtlBuffer level6, stored;
	ASSERT_EQ( CompressDeflateRaw( fileData.data(), uint32_t( fileData.size() ), level6, 6 ), k_EResultOK );
	// Taken out still compressed: the unpacked data would be the same at any level and so would
	// prove nothing about the one used.
	ASSERT_TRUE( reader.BExtractEntryRawToBuffer( reader.FindEntry( "default", false, true ), stored, INT_MAX ) );
	EXPECT_EQ( BufferContents( stored ), BufferContents( level6 ) );

	// Readers that know only the DOS fields: the largest time, and 1980 rather than a wrapped year for 0.
	const std::string file = Path( "entries.zip" );
	// Saved for python and unzip, which work on files.
	WriteText( file, zip );
	const std::vector< std::string > listing = PythonListing( file, "py" );
	ASSERT_FALSE( listing.empty() );
	EXPECT_EQ( listing[ 0 ], "testzip None" );
	int nFound = 0;
	for ( const std::string &line : listing )
	{
		// rfind with position 0 tests for a prefix. The line has to show the clamped DOS time
		// beside an extended timestamp that still ends in ff ff ff 7f, the full 0x7FFFFFFF.
		if ( line.rfind( "late|", 0 ) == 0 )
			nFound += line.find( "|2038-1-18 3:14:8|55540500" "01ffffff7f|" ) != std::string::npos;
		if ( line.rfind( "early|", 0 ) == 0 )
			nFound += line.find( "|1980-1-1 0:0:0|55540500" "0100000000|" ) != std::string::npos;
	}
	// One match for "late" and one for "early"; a missing line would otherwise go unnoticed.
	EXPECT_EQ( nFound, 2 );
	EXPECT_TRUE( BUnzipTests( file ) );
}

TEST_F( ZipWriterTest, FileTimesComeFromTheFileUnlessFixed )
{
	const std::string diskFile = Path( "timed.txt" );
	WriteText( diskFile, "timed" );
	// A time well in the past, so that the file's own time cannot be mistaken for the current one.
	const struct utimbuf times = { 1500000000, 1500000000 };
	ASSERT_EQ( utime( diskFile.c_str(), &times ), 0 );
	CZipWriterBuffer writer;
	ASSERT_TRUE( writer.BInit( nullptr ) );
	ASSERT_TRUE( writer.BAddFileFromDisk( "file", diskFile.c_str(), 6 ) );
	// Taken just before the add; with the second reading of the clock below it brackets the time
	// the writer may have used.
	const int64_t nBefore = int64_t( time( nullptr ) );
	ASSERT_TRUE( writer.BAddBuffer( "now", "n", 1, 6 ) );
	// Set partway through: the two entries already added keep their times, and the same disk file
	// now gets the fixed one.
	writer.m_bUseFixedModificationTime = true;
	writer.m_nFixedModificationTime = 1234567890;
	ASSERT_TRUE( writer.BAddFileFromDisk( "fixed", diskFile.c_str(), 6 ) );
	ASSERT_TRUE( writer.BFinalize() );

	CZipReader reader;
	const CUtlBuffer &buf = *writer.GetBuffer();
	// Opened on the writer's own buffer. The writer is declared before the reader and so outlives
	// it.
	ASSERT_TRUE( reader.BOpenFromMemory( buf.Base(), size_t( buf.TellPut() ), false ) );
	ZipEntryInfo_t info;
	ASSERT_TRUE( reader.BGetEntryInfo( 0, &info ) );
	EXPECT_EQ( info.m_nModificationTime, 1500000000 );
	ASSERT_TRUE( reader.BGetEntryInfo( 1, &info ) );
	EXPECT_GE( info.m_nModificationTime, nBefore );
	EXPECT_LE( info.m_nModificationTime, int64_t( time( nullptr ) ) );
	ASSERT_TRUE( reader.BGetEntryInfo( 2, &info ) );
	EXPECT_EQ( info.m_nModificationTime, 1234567890 );
}

// Entries say they were made on Unix and carry a type and mode, so other extractors make a link a
// link and keep modes; an entry given no mode gets the 0755 this system's own reader assumes.
TEST_F( ZipWriterTest, OtherExtractorsSeeUnixTypesAndModes )
{
	const std::string archive = Path( "modes.zip" );
	{
		CZipWriterFile writer;
		ASSERT_TRUE( writer.BOpen( archive.c_str() ) );
		ASSERT_TRUE( writer.BAddBuffer( "plain.txt", "plain", 5, 6 ) );
		ASSERT_TRUE( writer.BAddDirectory( "folder" ) );
		ASSERT_TRUE( writer.BAddSymlink( "link", "plain.txt" ) );
		// The mode goes into the high 16 bits: 0100600 is 0x8180, a regular file that its owner
		// alone may read and write. The name and time are passed on unchanged by this call.
		ASSERT_TRUE( writer.BAddBufferWithTime( "private.txt", "secret", 6, 0, 0, 0, k_nFixedTime, 0100600u << 16 ) );
		ASSERT_TRUE( writer.BFinalize() );
	}
	struct Case
	{
		std::string strName;
		std::string strZipinfo; // the start of unzip -Z's line
		std::string strPython;  // create_system and the Unix mode in python's zipfile
	};
	const Case cases[] = {
		{ "plain.txt", "-rwxr-xr-x  2.0 unx", "3|100755" },
		{ "folder/", "drwxr-xr-x  2.0 unx", "3|40755" },
		{ "link", "lrwxr-xr-x  2.0 unx", "3|120755" },
		{ "private.txt", "-rw-------  2.0 unx", "3|100600" },
	};
	// The output has lines besides those for the entries, so they are searched by name below;
	// python's lines are matched by index.
	const std::vector< std::string > zipinfo = Lines( Output( "/usr/bin/unzip -Z '" + archive + "'" ) );
	const std::vector< std::string > python = Lines( Output( k_strProbe + "modes '" + archive + "'" ) );
	ASSERT_EQ( python.size(), std::size( cases ) );
	for ( size_t i = 0; i < std::size( cases ); ++i )
	{
		const Case &c = cases[ i ];
		SCOPED_TRACE( c.strName );
		EXPECT_EQ( python[ i ], c.strName + "|" + c.strPython );
		const auto it = std::find_if( zipinfo.begin(), zipinfo.end(), [ & ]( const std::string &line ) {
			// Matches a line that ends in a space and the name. The size test comes first because
			// the subtraction would wrap on a shorter line.
			return line.size() > c.strName.size() && line.compare( line.size() - c.strName.size() - 1, std::string::npos, " " + c.strName ) == 0;
		} );
		// Has to stop the test here, since the next line dereferences the iterator.
		ASSERT_NE( it, zipinfo.end() );
		EXPECT_EQ( it->substr( 0, c.strZipinfo.size() ), c.strZipinfo ) << *it;
	}

	// unzip makes the link a link and gives the file its mode.
	ASSERT_TRUE( RunIn( m_dir, "umask 022 && /usr/bin/unzip -q '" + archive + "' -d out" ) );
	struct stat st;
	// lstat looks at the link itself; stat would follow it to plain.txt and see a regular file.
	ASSERT_EQ( 0, lstat( Path( "out/link" ).c_str(), &st ) );
	EXPECT_TRUE( S_ISLNK( st.st_mode ) );
	EXPECT_EQ( LinkText( Path( "out/link" ) ), "plain.txt" );
	ASSERT_EQ( 0, stat( Path( "out/private.txt" ).c_str(), &st ) );
	// The mask leaves the permission bits and drops the file type.
	EXPECT_EQ( st.st_mode & 0777, 0600u );
}

// An entry that fails partway has written bytes where the directory then goes, some of them past the
// end record: the finished file ends at the end record, where readers look for it.
TEST_F( ZipWriterTest, FailedEntryLeavesNothingPastTheEnd )
{
	const std::string archive = Path( "cut.zip" );
	CZipWriterFile writer;
	ASSERT_TRUE( writer.BOpen( archive.c_str() ) );
	ASSERT_TRUE( writer.BAddBuffer( "kept", "kept", 4, 0 ) );
	{
		// A file-size limit stops the next entry's data partway.
		struct rlimit limitOld;
		ASSERT_EQ( 0, getrlimit( RLIMIT_FSIZE, &limitOld ) );
		// By default SIGXFSZ ends the process. Ignored, it lets the write over the limit fail with
		// an error that the writer can report.
		const sighandler_t pfnOld = signal( SIGXFSZ, SIG_IGN );
		// Just the soft limit is lowered; with the hard limit unchanged, the old value can be put
		// back.
		const struct rlimit limit = { 200000, limitOld.rlim_max };
		ASSERT_EQ( 0, setrlimit( RLIMIT_FSIZE, &limit ) );
		// Added at level 0, so the 400000 bytes are not compressed and must cross the limit of
		// 200000.
		const std::string big = MixedText( 400000, 4 );
		const bool bAdded = writer.BAddBuffer( "big", big.data(), uint32_t( big.size() ), 0 );
		// Limit and signal handler are restored before the assertions, because a failed ASSERT
		// leaves the function and would pass both on to later tests.
		setrlimit( RLIMIT_FSIZE, &limitOld );
		signal( SIGXFSZ, pfnOld );
		ASSERT_FALSE( bAdded );
		// Proves the setup: the failed entry really did fill the file up to the limit, far past
		// where the finished archive will end.
		ASSERT_EQ( GetFileSize( archive.c_str() ), 200000 );
	}
	ASSERT_TRUE( writer.BFinalize() );
	// Without the cut in BFinalize the file would still be 200000 bytes long.
	EXPECT_LT( GetFileSize( archive.c_str() ), 1000 );
	EXPECT_TRUE( BUnzipTests( archive ) );
	EXPECT_EQ( Output( k_strProbe + "count '" + archive + "'" ), "1 None\n" );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromFile( archive.c_str(), false ) );
	ASSERT_EQ( reader.GetEntryCount(), 1 );
	EXPECT_EQ( ExtractedBytes( reader, 0 ), "kept" );
}

TEST_F( ZipWriterTest, WritersFinaliseWhatTheyOpen )
{
	// Destroyed while open: reported, and the archive is still complete.
	const std::string first = Path( "first.zip" );
	{
		// Declared outside the writer's block, so it is still capturing when the writer's
		// destructor asserts.
		CAssertCapture asserts;
		{
			CZipWriterFile writer;
			ASSERT_TRUE( writer.BOpen( first.c_str() ) );
			ASSERT_TRUE( writer.BAddBuffer( "one", "1", 1, 6 ) );
		}
		EXPECT_EQ( asserts.CountOf( "CZipWriterFile was not finalized before destruction" ), 1 ) << asserts.All();
	}
	EXPECT_TRUE( BUnzipTests( first ) );

	// Reopened while open: reported, the first archive completed, the second one fine.
	const std::string second = Path( "second.zip" ), third = Path( "third.zip" );
	CZipWriterFile writer;
	ASSERT_TRUE( writer.BOpen( second.c_str() ) );
	ASSERT_TRUE( writer.BAddBuffer( "two", "22", 2, 6 ) );
	{
		CAssertCapture asserts;
		// BOpen finalises second.zip itself before it starts third.zip.
		ASSERT_TRUE( writer.BOpen( third.c_str() ) );
		EXPECT_EQ( asserts.CountOf( "CZipWriterFile was not finalized before reuse" ), 1 ) << asserts.All();
	}
	ASSERT_TRUE( writer.BAddBuffer( "three", "333", 3, 6 ) );
	ASSERT_TRUE( writer.BFinalize() );
	// One entry in each shows that "three" went to the third archive and that the second was
	// closed with just its own.
	for ( const std::string &archive : { first, second, third } )
	{
		SCOPED_TRACE( archive );
		CZipReader reader;
		ASSERT_TRUE( reader.BOpenFromFile( archive.c_str(), false ) );
		EXPECT_EQ( reader.GetEntryCount(), 1 );
	}
	{
		CAssertCapture asserts;
		EXPECT_TRUE( writer.BFinalize() ); // nothing open
		EXPECT_EQ( asserts.CountOf( "m_pZip" ), 1 ) << asserts.All();
		// The writer stays usable as an object after BFinalize, but adds fail until the next
		// BOpen.
		EXPECT_FALSE( writer.BAddBuffer( "late", "x", 1, 6 ) );
	}

	// A directory that is not there is not made.
	EXPECT_FALSE( writer.BOpen( Path( "missing/sub/x.zip" ).c_str() ) );
	// BOpen has to look for the directory itself, because the file writer would create it.
	EXPECT_FALSE( Exists( Path( "missing" ) ) );
	EXPECT_FALSE( writer.BAddBuffer( "x", "x", 1, 6 ) );

	// The buffer writer hands out its buffer only when finalised; a refused entry changes nothing.
	CUtlBuffer buf;
	CZipWriterBuffer bufWriter;
	// Before BInit there is no archive, so the add fails without an assertion being expected.
	EXPECT_FALSE( bufWriter.BAddBuffer( "early", "x", 1, 6 ) );
	ASSERT_TRUE( bufWriter.BInit( &buf ) );
	const std::string big = MixedText( 300000, 9 );
	// An absolute name and a directory name with data are both refused. The data is large so that
	// bytes written before the refusal would show up in the finished archive.
	EXPECT_FALSE( bufWriter.BAddBuffer( "/abs", big.data(), uint32_t( big.size() ), 6 ) );
	EXPECT_FALSE( bufWriter.BAddBuffer( "dir/", big.data(), uint32_t( big.size() ), 6 ) );
	ASSERT_TRUE( bufWriter.BAddBuffer( "ok", "fine", 4, 6 ) );
	// Null until the archive is finalised, even though the caller owns the buffer.
	EXPECT_EQ( bufWriter.GetBuffer(), nullptr );
	ASSERT_TRUE( bufWriter.BFinalize() );
	EXPECT_EQ( bufWriter.GetBuffer(), &buf );
	// The archive object still exists after BFinalize, unlike in the file writer, but it takes no
	// further entries.
	EXPECT_FALSE( bufWriter.BAddBuffer( "after", "x", 1, 6 ) );
	const std::string archive = Path( "buffer.zip" );
	WriteText( archive, BufferContents( buf ) );
	EXPECT_TRUE( BUnzipTests( archive ) );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( buf.Base(), size_t( buf.TellPut() ), false ) );
	ASSERT_EQ( reader.GetEntryCount(), 1 );
	EXPECT_EQ( ExtractedBytes( reader, 0 ), "fine" );
}

namespace
{
// Read function over a file descriptor. pread does not move the file position, so reads and writes
// can share one descriptor. An error counts as 0 bytes and a short read is returned as it is.
size_t PRead( void *pContext, uint64_t ulOffset, void *pDest, size_t cub )
{
	const ssize_t n = pread( *static_cast< int * >( pContext ), pDest, cub, off_t( ulOffset ) );
	return n < 0 ? 0 : size_t( n );
}

// Counterpart of PRead; a result other than cub tells the archive that the write fell short.
size_t PWrite( void *pContext, uint64_t ulOffset, const void *pData, size_t cub )
{
	const ssize_t n = pwrite( *static_cast< int * >( pContext ), pData, cub, off_t( ulOffset ) );
	return n < 0 ? 0 : size_t( n );
}
} // namespace

TEST_F( ZipWriterTest, AppendingToAnArchiveOfOtherMaking )
{
	const std::string made = Path( "made.zip" );
	ASSERT_TRUE( RunIn( m_dir, k_strProbe + "make '" + made + "'" ) );
	const std::string original = ReadText( made );
	const std::string added = MixedText( 20000, 4 );

	// From memory: the caller's bytes stay, the result comes back as a heap block.
	CZipArchive fromMemory;
	ASSERT_TRUE( fromMemory.BOpenFromMemory( original.data(), original.size(), 0 ) );
	// Without a write function the archive grows in memory, and BFinalizeHeap below hands the
	// block to the caller, who frees it through g_pMemAllocKestrel().
	ASSERT_TRUE( fromMemory.BInitWriterFromReader( nullptr, nullptr ) );
	ASSERT_TRUE( fromMemory.BAddMemory( "third.txt", added.data(), added.size(), 6 ) );
	void *pHeap = nullptr;
	size_t cubHeap = 0;
	ASSERT_TRUE( fromMemory.BFinalizeHeap( &pHeap, &cubHeap ) );
	WriteText( Path( "appended-memory.zip" ), std::string( static_cast< const char * >( pHeap ), cubHeap ) );
	g_pMemAllocKestrel()->Free( pHeap );
	// The in-memory append must not have changed the caller's copy, which the file on disk still
	// shows in its first state.
	EXPECT_EQ( ReadText( made ), original );

	// In a file, through read and write functions: new entries overwrite the old directory.
	const std::string inPlace = Path( "appended-file.zip" );
	WriteText( inPlace, original );
	// Opened for reading and writing, since PRead and PWrite use the same descriptor.
	int fd = open( inPlace.c_str(), O_RDWR );
	ASSERT_GE( fd, 0 );
	CZipArchive fromFile;
	ASSERT_TRUE( fromFile.BOpenWithReader( PRead, &fd, original.size(), 0 ) );
	// The refusal must also leave fromFile open for reading, as the next call starts from it
	// again.
	EXPECT_FALSE( fromFile.BInitWriterFromReader( nullptr, nullptr ) ); // a file needs somewhere to write
	ASSERT_TRUE( fromFile.BInitWriterFromReader( PWrite, &fd ) );
	ASSERT_TRUE( fromFile.BAddMemory( "third.txt", added.data(), added.size(), 6 ) );
	ASSERT_TRUE( fromFile.BFinalize() );
	close( fd );

	for ( const char *pszArchive : { "appended-memory.zip", "appended-file.zip" } )
	{
		SCOPED_TRACE( pszArchive );
		// The trailing space in the names searched for marks the end of a name in unzip's output.
		const std::string tested = Output( "unzip -t '" + Path( pszArchive ) + "'" );
		EXPECT_NE( tested.find( "testing: first.txt " ), std::string::npos ) << tested;
		EXPECT_NE( tested.find( "testing: second/stored.bin " ), std::string::npos ) << tested;
		EXPECT_NE( tested.find( "testing: third.txt " ), std::string::npos ) << tested;
		EXPECT_NE( tested.find( "No errors detected" ), std::string::npos ) << tested;
		CZipReader reader;
		ASSERT_TRUE( reader.BOpenFromFile( Path( pszArchive ).c_str(), true ) );
		// Two entries from the probe and the one appended.
		ASSERT_EQ( reader.GetEntryCount(), 3 );
		// Compares the first 15 characters, the length of "made by python ".
		EXPECT_EQ( ExtractedBytes( reader, reader.FindEntry( "first.txt", false, true ) ).substr( 0, 15 ), "made by python " );
		EXPECT_EQ( ExtractedBytes( reader, reader.FindEntry( "third.txt", false, true ) ), added );
	}
}

TEST_F( ZipWriterTest, EntriesCopiedFromOtherArchivesKeepTheirBytes )
{
	const std::string plain = Path( "plain.zip" ), streamed = Path( "streamed.zip" );
	ASSERT_TRUE( RunIn( m_dir, k_strProbe + "make '" + plain + "' && " + k_strProbe + "make-streamed '" + streamed + "'" ) );
	const std::string plainBytes = ReadText( plain ), streamedBytes = ReadText( streamed );
	CZipArchive plainZip, streamedZip;
	ASSERT_TRUE( plainZip.BOpenFromMemory( plainBytes.data(), plainBytes.size(), 0 ) );
	int fdStreamed = open( streamed.c_str(), O_RDONLY );
	ASSERT_GE( fdStreamed, 0 );
	// The second source is read through a descriptor, so copying is tried from memory and from a
	// file; the descriptor has to stay open until the copies are done.
	ASSERT_TRUE( streamedZip.BOpenWithReader( PRead, &fdStreamed, streamedBytes.size(), 0 ) );

	// Behind a 10-byte reserve, so every copied header lands at another offset than in its source;
	// the streamed entries bring their data descriptors along.
	CZipArchive copy;
	ASSERT_TRUE( copy.BInitHeapWriter( 10, 0 ) );
	// The archive being written cannot be its own source.
	EXPECT_FALSE( copy.BAddFromReader( copy, 0 ) ); // not open for reading
	ASSERT_TRUE( copy.BAddFromReader( plainZip, 0 ) );
	ASSERT_TRUE( copy.BAddFromReader( streamedZip, 0 ) );
	ASSERT_TRUE( copy.BAddFromReader( streamedZip, 1 ) );
	// The streamed archive has entries 0 and 1, so index 2 is refused, and the copies already made
	// must survive that.
	EXPECT_FALSE( copy.BAddFromReader( streamedZip, 2 ) );
	void *pHeap = nullptr;
	size_t cubHeap = 0;
	ASSERT_TRUE( copy.BFinalizeHeap( &pHeap, &cubHeap ) );
	const std::string zip( static_cast< const char * >( pHeap ), cubHeap );
	g_pMemAllocKestrel()->Free( pHeap );
	// Closed before the descriptor it reads through.
	streamedZip.Close();
	close( fdStreamed );
	// The reserve is part of the finished block and is filled with zeros; readers still have to
	// find the entries behind it.
	EXPECT_EQ( zip.substr( 0, 10 ), std::string( 10, '\0' ) );

	const std::string file = Path( "copied.zip" );
	WriteText( file, zip );
	EXPECT_TRUE( BUnzipTests( file ) );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), false ) );
	ASSERT_EQ( reader.GetEntryCount(), 3 );
	// Entry 0 of both sources holds the same data, once with and once without a data descriptor.
	EXPECT_EQ( ExtractedBytes( reader, 0 ), ExtractedBytes( reader, 1 ) );
	// The second streamed entry holds each byte value once, from 0 to 255, so a byte altered in
	// copying would be noticed.
	std::string allBytes;
	for ( int i = 0; i < 256; ++i )
		allBytes += char( i );
	EXPECT_EQ( ExtractedBytes( reader, 2 ), allBytes );
}

TEST_F( ZipWriterTest, LocalHeadersCanBeAligned )
{
	CUtlBuffer buf;
	// A lambda without captures, which converts to the plain function pointer BInitWriter takes;
	// the buffer comes in as the context.
	static const auto s_pfnPut = []( void *pContext, uint64_t ulOffset, const void *pData, size_t cub ) -> size_t {
		auto *pBuf = static_cast< CUtlBuffer * >( pContext );
		pBuf->SeekPut( CUtlBuffer::SEEK_FROM_START, int( ulOffset ) );
		pBuf->Put( pData, int( cub ) );
		return cub;
	};
	CZipArchive zip;
	// The refusal leaves zip ready for another BInitWriter, which the next line relies on.
	EXPECT_FALSE( zip.BInitWriter( s_pfnPut, &buf, 0, 48 ) ); // not a power of two
	ASSERT_TRUE( zip.BInitWriter( s_pfnPut, &buf, 0, 64 ) );
	for ( const char *pszName : { "a", "bb", "ccc" } )
		ASSERT_TRUE( zip.BAddMemory( pszName, "some data here", 14, 0 ) );
	ASSERT_TRUE( zip.BFinalize() );
	CZipArchive reader;
	ASSERT_TRUE( reader.BOpenFromMemory( buf.Base(), size_t( buf.TellPut() ), 0 ) );
	ASSERT_EQ( reader.GetEntryCount(), 3u );
	for ( uint32_t i = 0; i < 3; ++i )
	{
		ZipEntryStat_t stat;
		ASSERT_TRUE( reader.BGetEntryStat( i, &stat ) );
		EXPECT_EQ( stat.m_ulLocalHeaderOffset % 64, 0u ) << i;
		// A header of 30 bytes, a name of up to 3 and 14 bytes of data come to at most 47, so the
		// next header falls on the very next multiple of 64: 0, 64 and 128.
		EXPECT_EQ( stat.m_ulLocalHeaderOffset, 64 * i );
	}
}

TEST_F( ZipWriterTest, SingleBufferZips )
{
	const std::string data = MixedText( 50000, 8 );
	// Starts empty, so ZipBufferToMemory has to grow it to the worst case itself.
	CUtlMemory< uint8_t > mem;
	uint32_t cubZip = 0;
	void *pZip = ZipBufferToMemory( data.data(), uint32_t( data.size() ), mem, &cubZip );
	ASSERT_EQ( pZip, mem.Base() );
	ASSERT_GT( cubZip, 0u );
	EXPECT_LT( cubZip, data.size() );
	const std::string file = Path( "single.zip" );
	WriteText( file, std::string( static_cast< const char * >( pZip ), cubZip ) );
	const std::vector< std::string > listing = PythonListing( file, "py" );
	// The testzip line and the single entry.
	ASSERT_EQ( listing.size(), 2u );
	EXPECT_EQ( listing[ 0 ], "testzip None" );
	EXPECT_EQ( listing[ 1 ].substr( 0, 2 ), "z|" );
	EXPECT_EQ( ReadText( Path( "py/0" ) ), data );

	std::vector< uint8_t > small( 200 );
	CAssertCapture asserts;
	// A value other than 0, to show that the failing call resets it.
	cubZip = 1;
	EXPECT_EQ( ZipBufferToFixedMemory( data.data(), uint32_t( data.size() ), small.data(), uint32_t( small.size() ), &cubZip ), nullptr );
	EXPECT_EQ( cubZip, 0u );
	// The 200-byte block is too small for the data, so the add step fails and not the start or the
	// finish.
	EXPECT_EQ( asserts.CountOf( "compression failed in mz_zip_writer_add_mem" ), 1 ) << asserts.All();
}

TEST_F( ZipWriterTest, SixteenBitEntryCountsGetAZip64Record )
{
	// 65535 is the largest count the 16-bit field holds and is also the value that sends readers
	// to the Zip64 record, so it needs that record while 65534 does not.
	for ( uint32_t cEntries : { 65534u, 65535u } )
	{
		SCOPED_TRACE( cEntries );
		CZipWriterBuffer writer;
		ASSERT_TRUE( writer.BInit( nullptr ) );
		for ( uint32_t i = 0; i < cEntries; ++i )
		{
			char szName[ 16 ];
			// Five digits give names of equal length, and the name tells the index: "e65533" must
			// be entry 65533.
			snprintf( szName, sizeof( szName ), "e%05u", i );
			ASSERT_TRUE( writer.BAddBuffer( szName, nullptr, 0, 0 ) ) << i;
		}
		// The 65536th entry is refused, and the archive must still finalise with the others.
		if ( cEntries == 65535 )
		{
			EXPECT_FALSE( writer.BAddBuffer( "one more", nullptr, 0, 0 ) );
		}
		ASSERT_TRUE( writer.BFinalize() );
		const std::string zip = BufferContents( *writer.GetBuffer() );
		const uint32_t cExpected = cEntries;

		// The end record is 22 bytes long when it has no comment, and its total entry count lies
		// at offset 10.
		const size_t ulEnd = zip.size() - 22;
		EXPECT_EQ( GetLE( zip, ulEnd + 10, 2 ), cExpected );
		const bool bZip64 = cExpected == 65535;
		// The Zip64 locator takes the 20 bytes right before the end record; its signature must be
		// there for the full archive and absent for the other.
		EXPECT_EQ( GetLE( zip, ulEnd - 20, 4 ) == 0x07064b50, bZip64 );
		if ( bZip64 )
		{
			// The Zip64 record is 56 bytes long and lies right before the locator, whose field at
			// offset 8 must point to it.
			const size_t ulRecord = ulEnd - 20 - 56;
			EXPECT_EQ( GetLE( zip, ulEnd - 20 + 8, 8 ), ulRecord );
			EXPECT_EQ( GetLE( zip, ulRecord, 4 ), 0x06064b50u );
			// The record's size field leaves out the signature and itself: 56 - 12 = 44.
			EXPECT_EQ( GetLE( zip, ulRecord + 4, 8 ), 44u );
			// The version made by and the version needed, both 4.5, where Zip64 came in.
			EXPECT_EQ( GetLE( zip, ulRecord + 12, 2 ), 45u );
			EXPECT_EQ( GetLE( zip, ulRecord + 14, 2 ), 45u );
			// The entry counts for this disk and in total, equal in an archive of one part.
			EXPECT_EQ( GetLE( zip, ulRecord + 24, 8 ), 65535u );
			EXPECT_EQ( GetLE( zip, ulRecord + 32, 8 ), 65535u );
			// Size and offset of the directory still fit the classic record, so both records must
			// give the same values.
			EXPECT_EQ( GetLE( zip, ulRecord + 40, 8 ), GetLE( zip, ulEnd + 12, 4 ) );
			EXPECT_EQ( GetLE( zip, ulRecord + 48, 8 ), GetLE( zip, ulEnd + 16, 4 ) );
		}

		const std::string file = Path( "count.zip" );
		WriteText( file, zip );
		EXPECT_TRUE( BUnzipTests( file ) );
		EXPECT_EQ( Output( k_strProbe + "count '" + file + "'" ), std::to_string( cExpected ) + " None\n" );
		CZipReader reader;
		ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), true ) );
		EXPECT_EQ( reader.GetEntryCount(), int( cExpected ) );
		EXPECT_EQ( reader.FindEntry( "e65533", false, true ), 65533 );

		// A full archive takes no more entries by appending either.
		CZipArchive archive;
		ASSERT_TRUE( archive.BOpenFromMemory( zip.data(), zip.size(), 0 ) );
		// With 65534 entries there is room for one more and appending may start; with 65535 it is
		// refused at once.
		EXPECT_EQ( archive.BInitWriterFromReader( nullptr, nullptr ), !bZip64 );
	}
}
