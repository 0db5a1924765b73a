/*
 * Checks the fixed spew group table through three views of the same levels: the logger's row, the
 * enabled checks and the platform spew group of the same name. Tests that change levels run under
 * a fixture that puts every group back to 0/0 afterwards, because the table is shared by the whole
 * process and the first level test expects untouched rows. Console output is checked by capturing
 * spews, and rejected groups by capturing asserts.
 */
#include <cstdarg>
#include <string>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// Puts every group back to its levels at start (0, 0) after a test that changed some.
class SpewGroupLevels : public ::testing::Test
{
protected:
	void TearDown() override
	{
		for ( int i = 0; i < k_ESpew_ArraySize; ++i )
			CLogger::SetSpewGroupLevels( ESpewGroup( i ), 0, 0 );
	}
};

struct Levels
{
	int32_t nConsole;
	int32_t nLogFile;
	bool operator==( const Levels & ) const = default;
};

// Starts both outputs at -99, a value no test sets, so a getter that left an output unwritten
// would show up in the comparison.
Levels RowLevels( ESpewGroup eGroup )
{
	Levels levels{ -99, -99 };
	CLogger::GetSpewGroupLevels( eGroup, &levels.nConsole, &levels.nLogFile );
	return levels;
}

// Reads the levels by name from the platform's spew groups instead of the logger's row, which lets
// a test see whether a set reached both places.
Levels PlatformLevels( const char *pchName )
{
	Levels levels{ -99, -99 };
	EXPECT_TRUE( SpewGetGroupLevels( pchName, &levels.nConsole, &levels.nLogFile ) ) << pchName;
	return levels;
}
} // namespace

// Row i must describe the group with value i, so the order here is the enum's order. A row left
// out at the end would be zero-filled and fail on its null name.
TEST( SpewGroups, NamesAndDefaultServerTypes )
{
	struct Row
	{
		const char *pchName;
		int32_t nServerType;
	};
	const Row rows[ k_ESpew_ArraySize ] = {
		{ "console", -2 }, { "publish", 8 }, { "bootstrap", 8 }, { "startup", -2 }, { "service", -2 }, { "fileop", -2 },
		{ "system", -2 }, { "smtp", -2 }, { "account", -2 }, { "job", -2 }, { "crypto", -2 }, { "network", -2 },
		{ "bulwark", -2 }, { "client", -2 }, { "content", -2 }, { "cloud", -2 }, { "logon", -2 }, { "clping", -2 },
		{ "threads", -2 }, { "test", -2 }, { "filetx", -2 }, { "stats", -2 }, { "srvping", 1 }, { "friends", -2 },
		{ "chat", 3 }, { "guestpass", 3 }, { "license", 3 }, { "p2p", -2 }, { "datacoll", 17 }, { "drm", 11 },
		{ "svcm", -2 }, { "httpclient", -2 }, { "httpserver", -2 }, { "networkmgr", -3 }, { "music", -2 }, { "parental", 69 },
		{ "vr", -3 }, { "inventory", -2 }, { "input", -3 }, { "streaming", -3 }, { "controller", -3 }, { "controller_ui", -3 },
		{ "metrics", -2 }, { "china", -2 }, { "html", -2 }, { "generic", -2 },
	};
	for ( int i = 0; i < k_ESpew_ArraySize; ++i )
	{
		SCOPED_TRACE( i );
		EXPECT_STREQ( GetSpewGroupName( ESpewGroup( i ) ), rows[ i ].pchName );
		EXPECT_EQ( GetSpewGroupDefaultServerType( ESpewGroup( i ) ), rows[ i ].nServerType );
	}
	// -1 and 46 sit just outside the valid range 0..45, while 1000 and INT32_MIN are far from it.
	// The enum has a fixed 32-bit underlying type, so these casts are well defined.
	for ( int nInvalid : { -1, 46, 1000, INT32_MIN } )
	{
		SCOPED_TRACE( nInvalid );
		EXPECT_STREQ( GetSpewGroupName( ESpewGroup( nInvalid ) ), "Invalid spew group" );
		EXPECT_EQ( GetSpewGroupDefaultServerType( ESpewGroup( nInvalid ) ), -1 );
	}
}

TEST_F( SpewGroupLevels, StartAtZeroAndInvalidGroupsReadAsOne )
{
	for ( int i = 0; i < k_ESpew_ArraySize; ++i )
		EXPECT_EQ( RowLevels( ESpewGroup( i ) ), ( Levels{ 0, 0 } ) ) << i;
	EXPECT_EQ( RowLevels( ESpewGroup( 46 ) ), ( Levels{ 1, 1 } ) );
	EXPECT_EQ( RowLevels( ESpewGroup( -1 ) ), ( Levels{ 1, 1 } ) );
	// An invalid group reads as level 1, and 1 >= 0 would pass a plain comparison. The checks must
	// therefore refuse the group itself, even for the lowest possible level.
	EXPECT_FALSE( CLogger::BConsoleLevelEnabled( ESpewGroup( 46 ), 0 ) );
	EXPECT_FALSE( CLogger::BLogFileLevelEnabled( ESpewGroup( -1 ), INT32_MIN ) );
}

TEST_F( SpewGroupLevels, SetStoresBothLevelsAndMirrorsThePlatformGroup )
{
	// Two different levels are used so that swapped columns would fail: 3 passes and 4 fails on
	// the console, 4 passes and 5 fails for the log file. The limit itself is included.
	CLogger::SetSpewGroupLevels( k_ESpewHTTPClient, 3, 4 );
	EXPECT_TRUE( CLogger::BConsoleLevelEnabled( k_ESpewHTTPClient, 3 ) );
	EXPECT_FALSE( CLogger::BConsoleLevelEnabled( k_ESpewHTTPClient, 4 ) );
	EXPECT_TRUE( CLogger::BLogFileLevelEnabled( k_ESpewHTTPClient, 4 ) );
	EXPECT_FALSE( CLogger::BLogFileLevelEnabled( k_ESpewHTTPClient, 5 ) );
	EXPECT_EQ( RowLevels( k_ESpewHTTPClient ), ( Levels{ 3, 4 } ) );
	EXPECT_EQ( PlatformLevels( "httpclient" ), ( Levels{ 3, 4 } ) );
	// Only the named group changed.
	EXPECT_EQ( RowLevels( k_ESpewHTTPServer ), ( Levels{ 0, 0 } ) );
}

TEST_F( SpewGroupLevels, SetIfUnchangedNeedsBothExpectedLevels )
{
	CLogger::SetSpewGroupLevels( k_ESpewNetwork, 2, 5 );
	struct Case
	{
		int32_t nExpectedConsole;
		int32_t nExpectedLogFile;
		Levels after;
	};
	const Case cases[] = {
		{ 3, 5, { 2, 5 } }, // wrong console level
		{ 2, 4, { 2, 5 } }, // wrong log-file level
		{ 2, 5, { 7, 8 } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( ::testing::Message() << c.nExpectedConsole << "/" << c.nExpectedLogFile );
		// Each case starts again from 2/5, so a change made by one case can't leak into the next.
		CLogger::SetSpewGroupLevels( k_ESpewNetwork, 2, 5 );
		// The arguments alternate new and expected: new console, expected console, new log file,
		// expected log file. With 2/5 stored, expecting 3/5 or 2/4 leaves both levels alone, and
		// only 2/5 stores 7/8.
		CLogger::SetSpewGroupLevelsIfUnchanged( k_ESpewNetwork, 7, c.nExpectedConsole, 8, c.nExpectedLogFile );
		EXPECT_EQ( RowLevels( k_ESpewNetwork ), c.after );
		EXPECT_EQ( PlatformLevels( "network" ), c.after );
	}
}

TEST_F( SpewGroupLevels, InvalidGroupAssertsAndChangesNothing )
{
	// Must match the logger's assert condition character for character, since captured asserts are
	// counted by this text.
	const char *pchAssert = "eGroup >= static_cast< ESpewGroup >( 0 ) && eGroup < k_ESpew_ArraySize";
	CAssertCapture asserts;
	CLogger::SetSpewGroupLevels( ESpewGroup( 46 ), 3, 4 );
	CLogger::SetSpewGroupLevels( ESpewGroup( -1 ), 3, 4 );
	// The expected levels 0/0 are what the valid groups hold at this point, so a match on levels
	// alone is not enough to get past the group check.
	CLogger::SetSpewGroupLevelsIfUnchanged( k_ESpew_ArraySize, 3, 0, 4, 0 );
	EXPECT_EQ( asserts.CountOf( pchAssert ), 3 ) << asserts.All();
	for ( int i = 0; i < k_ESpew_ArraySize; ++i )
		EXPECT_EQ( RowLevels( ESpewGroup( i ) ), ( Levels{ 0, 0 } ) ) << i;
	// The name given to invalid groups must not have become a platform group through the
	// mirroring.
	EXPECT_FALSE( SpewFindGroup( "Invalid spew group", nullptr ) );
}

TEST_F( SpewGroupLevels, ConsoleMessagePassesUpToTheGroupsConsoleLevel )
{
	// The log-file level 9 is well above both messages, so hiding the level 3 message proves that
	// only the console level decides.
	CLogger::SetSpewGroupLevels( k_ESpewContent, 2, 9 );
	CSpewCapture spew;
	LogGroupConsoleMsg( k_ESpewContent, 2, "shown %d\n", 2 );
	LogGroupConsoleMsg( k_ESpewContent, 3, "hidden %d\n", 3 );
	LogGroupConsoleMsg( ESpewGroup( 46 ), 0, "hidden invalid\n" );
	EXPECT_EQ( spew.Count( "shown 2\n" ), 1 );
	EXPECT_EQ( spew.Count( "hidden" ), 0 );
}
