/*
 * Runs log instances against real files in scratch directories and checks names, contents and byte
 * counts. Most tests set a prefix, open, write and close, then read the files back from disk.
 * Expected torn-off names are built here from a stamp, separately from the code under test. The
 * tear-off setting and the retry pause are shared by the whole process, so the tests that change
 * them put them back at the end.
 */
#include "common/logging/loginstance.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "raro1/convar.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "rtime.h"

namespace
{
std::string TornOffName( const std::string &prefix, uint32_t unStamp )
{
	char sz[ 32 ];
	snprintf( sz, sizeof( sz ), ".%10u.txt", unStamp );
	return prefix + sz;
}

ConVar &TearOffSetting()
{
	ConCommandBase *pBase = ConCommandBase::FindCommandBase( "@bEnableLogTearOff" );
	EXPECT_NE( pBase, nullptr );
	return *static_cast< ConVar * >( pBase );
}

// Goes through WriteV, so each call also runs the size check that can tear the file off.
void WriteLine( CLogInstance &instance, const char *pchFormat, ... ) __attribute__( ( format( printf, 2, 3 ) ) );
void WriteLine( CLogInstance &instance, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	instance.WriteV( pchFormat, args );
	va_end( args );
}

class LogInstance : public ::testing::Test
{
protected:
	// A fatal failure here keeps the test body from running without a directory.
	void SetUp() override { ASSERT_TRUE( m_dir.IsValid() ); }
	std::string Prefix() const { return m_dir.Path( "x" ); }
	std::string Current() const { return Prefix() + ".current.txt"; }

	CScratchDir m_dir;
};
} // namespace

TEST_F( LogInstance, OpenRenamesALeftoverCurrentFileWithTheStamp )
{
	WriteText( Current(), "from the last run\n" );
	CLogInstance instance( true, false, 0, -1 );
	instance.SetPrefix( Prefix().c_str() );
	ASSERT_TRUE( instance.BOpenLogFile( false ) );

	const std::string tornOff = TornOffName( Prefix(), CRTime::RTime32TimeCur() );
	EXPECT_EQ( ReadText( tornOff ), "from the last run\n" );
	EXPECT_STREQ( instance.GetPreviousFilename().Get(), tornOff.c_str() );
	EXPECT_STREQ( instance.GetCurrentFilename().Get(), Current().c_str() );
	// The stamp is right-aligned in ten characters.
	EXPECT_NE( tornOff.find( std::to_string( CRTime::RTime32TimeCur() ) + ".txt" ), std::string::npos );
	// The 15 characters are the dot, the ten of the padded stamp and ".txt".
	EXPECT_EQ( tornOff.size(), Prefix().size() + 15 );

	instance.CloseLogFile();
	EXPECT_EQ( ReadText( Current() ), "Log started.\nLog stopped.\n" );
	// The opening and closing lines have 13 bytes each. Closing resets the count for the file but
	// not the total.
	EXPECT_EQ( instance.GetBytesTotal(), 26u );
	EXPECT_EQ( instance.GetBytesInFile(), 0u );
	EXPECT_FALSE( instance.BHasOpenFile() );
}

// Since 37 and 120 share no factor, the products reach each of the 120 stamps once: 1000, 1037,
// 1074, 1111, 1028 and so on. There is no current file to tear off, so pruning to 99 removes the
// 21 lowest, 1000 to 1020.
TEST_F( LogInstance, RotationKeepsTheNinetyNineNewestTornOffFiles )
{
	// Stamps 1000..1119, written in an order that is not the stamp order.
	for ( uint32_t i = 0; i < 120; ++i )
		WriteText( TornOffName( Prefix(), 1000 + ( i * 37 ) % 120 ), "old\n" );
	// Does not match the pattern "x.*.txt", so the rotation must leave it alone.
	WriteText( m_dir.Path( "other.5.txt" ), "not ours\n" );
	CLogInstance instance( false, false, 0, 3 );
	instance.SetPrefix( Prefix().c_str() );
	ASSERT_TRUE( instance.BOpenLogFile( false ) );
	for ( uint32_t unStamp = 1000; unStamp < 1120; ++unStamp )
		EXPECT_EQ( Exists( TornOffName( Prefix(), unStamp ) ), unStamp >= 1021 ) << unStamp;
	EXPECT_TRUE( Exists( m_dir.Path( "other.5.txt" ) ) );
	// Not the main instance: the current name is not tracked.
	EXPECT_TRUE( instance.GetCurrentFilename().IsEmpty() );
	instance.CloseLogFile();
}

TEST_F( LogInstance, PersistentLogsExpireByAgeNotByCount )
{
	const uint32_t unNow = CRTime::RTime32TimeCur();
	// The cutoff is two days before today's midnight, which on a 24-hour day is at most three days
	// back. The extra hour puts the second file past it whatever the time of day, while the last
	// two are far too young.
	const uint32_t rgunStamps[] = { unNow - 10 * 86400, unNow - 3 * 86400 - 3600, unNow - 3600, unNow - 60 };
	for ( uint32_t unStamp : rgunStamps )
		WriteText( TornOffName( Prefix(), unStamp ), "old\n" );
	CLogInstance instance( false, true, 2, -1 );
	instance.SetPrefix( Prefix().c_str() );
	ASSERT_TRUE( instance.BOpenLogFile( false ) );
	EXPECT_FALSE( Exists( TornOffName( Prefix(), rgunStamps[ 0 ] ) ) );
	EXPECT_FALSE( Exists( TornOffName( Prefix(), rgunStamps[ 1 ] ) ) );
	EXPECT_TRUE( Exists( TornOffName( Prefix(), rgunStamps[ 2 ] ) ) );
	EXPECT_TRUE( Exists( TornOffName( Prefix(), rgunStamps[ 3 ] ) ) );
	instance.CloseLogFile();

	CAssertCapture asserts;
	// The constructor asserts on zero days but still builds the instance.
	CLogInstance noDays( false, true, 0, -1 );
	EXPECT_EQ( asserts.CountOf( "cDaysKeepPersistentLogFiles > 0" ), 1 );
}

TEST_F( LogInstance, TearOffAtFiftyMebibytesUnlessDisabled )
{
	const uint64_t cubLimit = CLogInstance::k_cubTearOffSize;
	for ( const bool bEnabled : { true, false } )
	{
		SCOPED_TRACE( bEnabled );
		// Each pass gets its own directory, so the second doesn't find the first one's files.
		CScratchDir dir;
		const std::string prefix = dir.Path( "big" );
		TearOffSetting().SetValue( bEnabled ? 1 : 0 );
		CLogInstance instance( true, false, 0, -1 );
		instance.SetPrefix( prefix.c_str() );
		ASSERT_TRUE( instance.BOpenLogFile( false ) );
		// Fill to two bytes short of the limit without the size check, then write byte by byte.
		const std::string chunk( 1 << 20, 'a' );
		while ( instance.GetBytesInFile() + chunk.size() <= cubLimit - 2 )
			instance.WriteString( chunk.c_str() );
		instance.WriteString( std::string( cubLimit - 2 - instance.GetBytesInFile(), 'a' ).c_str() );
		ASSERT_EQ( instance.GetBytesInFile(), cubLimit - 2 );
		WriteLine( instance, "b" );
		EXPECT_EQ( instance.GetBytesInFile(), cubLimit - 1 );
		EXPECT_TRUE( instance.GetPreviousFilename().IsEmpty() );
		WriteLine( instance, "c" ); // reaches the limit
		if ( bEnabled )
		{
			ASSERT_FALSE( instance.GetPreviousFilename().IsEmpty() );
			std::ifstream tornOff( instance.GetPreviousFilename().Get(), std::ios::binary | std::ios::ate );
			// The closing line is written after the limit was reached, which adds its 13 bytes to
			// the torn-off file.
			EXPECT_EQ( static_cast< uint64_t >( tornOff.tellg() ), cubLimit + 13 );
			std::string tail( 15, 0 );
			tornOff.seekg( -15, std::ios::end );
			tornOff.read( tail.data(), 15 );
			EXPECT_EQ( tail, "bcLog stopped.\n" );
			// The new current file holds just its opening line.
			EXPECT_EQ( instance.GetBytesInFile(), 13u );
			instance.CloseLogFile();
			EXPECT_EQ( ReadText( prefix + ".current.txt" ), "Log started.\nLog stopped.\n" );
		}
		else
		{
			EXPECT_TRUE( instance.GetPreviousFilename().IsEmpty() );
			EXPECT_EQ( instance.GetBytesInFile(), cubLimit );
			// Past the limit, further writes must still leave the file in place while the setting
			// is 0.
			WriteLine( instance, "d" );
			EXPECT_TRUE( instance.GetPreviousFilename().IsEmpty() );
			instance.CloseLogFile();
		}
	}
	TearOffSetting().SetValue( 1 );
}

TEST_F( LogInstance, TwoTearOffsInOneSecondKeepBothFiles )
{
	CLogInstance instance( true, false, 0, -1 );
	instance.SetPrefix( Prefix().c_str() );
	ASSERT_TRUE( instance.BOpenLogFile( false ) );
	WriteLine( instance, "first\n" );
	ASSERT_TRUE( instance.BTearOffLogFile() );
	// Copied into a string of its own because the next tear-off replaces the instance's previous
	// name.
	const std::string first = instance.GetPreviousFilename().Get();
	WriteLine( instance, "second\n" );
	ASSERT_TRUE( instance.BTearOffLogFile() );
	const std::string second = instance.GetPreviousFilename().Get();

	const uint32_t unStamp = CRTime::RTime32TimeCur();
	EXPECT_EQ( first, TornOffName( Prefix(), unStamp ) );
	// The first file already holds this second's name, so the second one moves on to the next.
	EXPECT_EQ( second, TornOffName( Prefix(), unStamp + 1 ) );
	EXPECT_EQ( ReadText( first ), "Log started.\nfirst\nLog stopped.\n" );
	EXPECT_EQ( ReadText( second ), "Log started.\nsecond\nLog stopped.\n" );
	instance.CloseLogFile();

	// Both names still parse as torn-off files: with 97 more and the current one torn off at the
	// next open there are 100, and pruning removes only the oldest.
	for ( uint32_t i = 0; i < 97; ++i )
		WriteText( TornOffName( Prefix(), unStamp + 2 + i ), "later\n" );
	ASSERT_TRUE( instance.BOpenLogFile( false ) );
	EXPECT_FALSE( Exists( first ) );
	EXPECT_TRUE( Exists( second ) );
	// The search for a free second runs before the pruning, so it steps over all 99 names present,
	// from unStamp to unStamp + 98, and lands on unStamp + 99.
	EXPECT_EQ( instance.GetPreviousFilename().Get(), TornOffName( Prefix(), unStamp + 99 ) );
	instance.CloseLogFile();
}

TEST_F( LogInstance, WritesCutLongLinesAndSkipALeadingNewline )
{
	CLogInstance instance( true, false, 0, -1 );
	instance.SetPrefix( Prefix().c_str() );
	ASSERT_TRUE( instance.BOpenLogFile( false ) );
	WriteLine( instance, "\n" ); // right after the open: at a line start
	const std::string longLine( 2000, 'b' );
	WriteLine( instance, "%s", longLine.c_str() );
	// The newline comes in as an argument here, so the format is not a bare "\n" and the text is
	// kept.
	WriteLine( instance, "%d%s", 7, "\n" );
	instance.WriteString( "string\n" );
	// Read before the close, so it lacks the 13 bytes of the closing line that are added back in
	// the comparison below.
	const uint64_t cubTotal = instance.GetBytesTotal();
	instance.CloseLogFile();

	// Of the 2000 characters 1019 remain, which with "...\n" make 1023. The newline written first
	// doesn't appear at all.
	const std::string expected = "Log started.\n" + std::string( 1019, 'b' ) + "...\n" + "7\n" + "string\n" + "Log stopped.\n";
	EXPECT_EQ( ReadText( Current() ), expected );
	EXPECT_EQ( cubTotal + 13, expected.size() );
}

TEST_F( LogInstance, RenameClosesTheOldFileAndOpensUnderTheNewPrefix )
{
	CLogInstance instance( true, false, 0, -1 );
	instance.SetPrefix( Prefix().c_str() );
	ASSERT_TRUE( instance.BOpenLogFile( false ) );
	WriteLine( instance, "before\n" );
	const std::string newPrefix = m_dir.Path( "y" );
	ASSERT_TRUE( instance.BRenameLogFile( newPrefix.c_str() ) );
	WriteLine( instance, "after\n" );
	EXPECT_STREQ( instance.GetCurrentFilename().Get(), ( newPrefix + ".current.txt" ).c_str() );
	instance.CloseLogFile();
	// The old file stays under its current name, because a rename of the log moves no file on
	// disk.
	EXPECT_EQ( ReadText( Current() ), "Log started.\nbefore\nLog stopped.\n" );
	EXPECT_EQ( ReadText( newPrefix + ".current.txt" ), "Log started.\nafter\nLog stopped.\n" );
}

TEST_F( LogInstance, WithoutAFileNothingIsWritten )
{
	CLogInstance instance( true, false, 0, -1 );
	WriteLine( instance, "dropped\n" );
	instance.WriteString( "dropped\n" );
	// Flushing and closing succeed without a file, so callers needn't check for one first.
	EXPECT_TRUE( instance.BFlush() );
	EXPECT_TRUE( instance.BCloseLogFile() );
	EXPECT_EQ( instance.GetBytesTotal(), 0u );
}

TEST_F( LogInstance, UncreatableFileTriesFortyEightOtherPrefixes )
{
	WriteText( m_dir.Path( "file" ), "a regular file\n" );
	// The directory part is a regular file, so no name below it can be created, whatever suffix
	// the retries add.
	const std::string prefix = m_dir.Path( "file/log" );
	// Without this the 48 retries could sleep for up to 12 seconds.
	CLogInstance::SetOpenRetryPauseMaxForTesting( 0 );
	CLogInstance instance( true, false, 0, -1 );
	instance.SetPrefix( prefix.c_str() );
	EXPECT_FALSE( instance.BOpenLogFile( false ) );
	// A single failed attempt leaves the prefix as it was; only the retries change it.
	EXPECT_STREQ( instance.GetPrefix(), prefix.c_str() );
	EXPECT_FALSE( instance.BOpenLogFile( true ) );
	EXPECT_STREQ( instance.GetPrefix(), ( prefix + "-48" ).c_str() );
	EXPECT_FALSE( instance.BOpened() );
	EXPECT_TRUE( instance.GetCurrentFilename().IsEmpty() );
	CLogInstance::SetOpenRetryPauseMaxForTesting( 250 );
}

TEST( LogFileNames, BuildLogFilePrefixAndFileTimes )
{
	EXPECT_STREQ( CLogger::BuildLogFilePrefix( "name", false ), "name" );
	EXPECT_STREQ( CLogger::BuildLogFilePrefix( "name", true ), "plogs/name" );
	CAssertCapture asserts;
	EXPECT_STREQ( CLogger::BuildLogFilePrefix( nullptr, false ), "" );
	EXPECT_EQ( asserts.CountOf( "NULL != pchFileName" ), 1 );

	EXPECT_EQ( FileTimeToUnixMilliseconds( 116444736000000000ull ), 0u );
	// The first value maps to 0, so it is the Unix epoch counted in units of 100 ns, and 10000
	// units make one millisecond.
	EXPECT_EQ( FileTimeToUnixMilliseconds( 116444736000000000ull + 15 * 10000 ), 15u );
}

TEST( LogFileSettings, RegisteredWithTheirDefaults )
{
	struct Case
	{
		const char *pchName;
		const char *pchDefault;
		uint32_t unFlags;
	};
	const Case cases[] = { { "@bEnableLogTearOff", "1", 0 }, { "log_files_always_flush", "0", 4 } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		ConCommandBase *pBase = ConCommandBase::FindCommandBase( c.pchName );
		ASSERT_NE( pBase, nullptr );
		// Must stop the test before the cast below, which is valid only for a setting and not for
		// a command.
		ASSERT_FALSE( pBase->IsCommand() );
		EXPECT_STREQ( static_cast< const ConVar * >( pBase )->GetDefault(), c.pchDefault );
		EXPECT_EQ( pBase->GetFlags(), c.unFlags );
	}
}
