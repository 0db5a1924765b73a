/*
 * Tests ids that pack four fields into 64 bits: from the top, a reserved bit, a 13-bit system id,
 * a 30-bit start time in seconds after k_unGIDTimeBase and a 20-bit sequence count. The start time
 * comes from the wall clock when InitGIDSystem runs, so a test that checks it sets the fake clock
 * first. The generator is process-wide state and refuses a second initialisation, which is why the
 * fixture resets it around each test. Text forms, field limits, validity checks and fatal misuse
 * are covered as well.
 */
#include "common/gid/gid.h"

#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

class GIDTest : public testing::Test
{
protected:
	void SetUp() override { ResetGIDSystemForTesting(); }
	void TearDown() override
	{
		// The clock override outlives a single test, so it is put back to zero before the
		// generator is reset.
		SetGIDWallClockForTesting( 0 );
		ResetGIDSystemForTesting();
	}

	// The result is copied into a std::string before the stack buffer goes out of scope.
	static std::string Render( GID_t gid )
	{
		char sz[ 255 ];
		return RenderGID( sz, gid );
	}
};

TEST_F( GIDTest, LocalInitAndSequence )
{
	SetGIDWallClockForTesting( k_unGIDTimeBase + 10 ); // 2005-01-01 08:00:10 UTC
	InitGIDSystem( 0, false );
	// GetCurrentGID only peeks: the first GetNextGID below still returns this same value.
	EXPECT_EQ( GetCurrentGID().ToUint64(), 10ull << 20 );

	const GID_t gidFirst = GetNextGID();
	const GID_t gidSecond = GetNextGID();
	EXPECT_EQ( gidFirst.ToUint64(), 10ull << 20 );
	EXPECT_EQ( gidSecond.ToUint64(), ( 10ull << 20 ) + 1 );
	// The fields are written in upper-case hex, padded to 4, 8 and 5 digits, so a start time of 10
	// reads 0000000A.
	EXPECT_EQ( Render( gidFirst ), "0000_0000000A_00000" );
	EXPECT_EQ( Render( gidSecond ), "0000_0000000A_00001" );
	EXPECT_EQ( GetCurrentGID().ToUint64(), ( 10ull << 20 ) + 2 );
}

TEST_F( GIDTest, ClockAtOrBeforeTheBaseGivesStartTimeZero )
{
	// The second clock lies before the base; a plain unsigned subtraction would wrap to 4294966296
	// instead of giving 0.
	for ( uint32_t unClock : { k_unGIDTimeBase, k_unGIDTimeBase - 1000 } )
	{
		// Needed on the second pass, since another rack initialisation without a reset ends the
		// process.
		ResetGIDSystemForTesting();
		SetGIDWallClockForTesting( unClock );
		InitGIDSystem( 7, true );
		EXPECT_EQ( GetCurrentGID().UnStartTime(), 0u );
		EXPECT_EQ( GetCurrentGID().UsSysID(), 7u );
	}
}

TEST_F( GIDTest, RackInitKeepsItsSystemId )
{
	SetGIDWallClockForTesting( k_unGIDTimeBase + 0x123456 );
	InitGIDSystem( 5, true );
	const GID_t gid = GetNextGID();
	EXPECT_EQ( gid.UsSysID(), 5u );
	EXPECT_EQ( gid.UnStartTime(), 0x123456u );
	EXPECT_EQ( gid.UnSequentialCount(), 0u );
	EXPECT_EQ( Render( gid ), "0005_00123456_00000" );
}

TEST_F( GIDTest, StartTimeBeyondThirtyBitsIsReportedAndCut )
{
	// Must exist before InitGIDSystem, which is where the assertion is raised.
	CAssertCapture capture;
	SetGIDWallClockForTesting( k_unGIDTimeBase + ( 1u << 30 ) + 3 ); // in 2039
	InitGIDSystem( 0, false );
	EXPECT_EQ( capture.CountOf( "GID StartTime out of range" ), 1 ) << capture.All();
	// Only the low 30 bits stay: 2^30 + 3 becomes 3, and nothing spills into the system id.
	EXPECT_EQ( GetCurrentGID().UnStartTime(), 3u );
}

TEST_F( GIDTest, SequenceCarriesIntoTheStartTime )
{
	SetGIDWallClockForTesting( k_unGIDTimeBase + 1 );
	InitGIDSystem( 0, false );
	// Uses up all 1048576 counts of start time 1. The next id is ( 1 << 20 ) + 2^20, which is 2 <<
	// 20: start time 2, count 0.
	for ( uint32_t i = 0; i < ( 1u << 20 ); ++i )
		GetNextGID();
	const GID_t gid = GetNextGID();
	EXPECT_EQ( gid.UnStartTime(), 2u );
	EXPECT_EQ( gid.UnSequentialCount(), 0u );
}

TEST_F( GIDTest, TextForms )
{
	EXPECT_EQ( Render( k_GIDNil ), "*" );
	EXPECT_EQ( GIDFromString( "*" ), k_GIDNil );
	EXPECT_EQ( GIDFromString( "" ), k_GIDNil );
	EXPECT_EQ( GIDFromString( nullptr ), k_GIDNil );
	// Two fields instead of three, and below a field that is not hex: malformed text gives the nil
	// id.
	EXPECT_EQ( GIDFromString( "12_34" ), k_GIDNil );
	EXPECT_EQ( GIDFromString( "zz_1_2" ), k_GIDNil );

	struct Case
	{
		uint32_t unSysID;
		uint32_t unStartTime;
		uint32_t unCount;
	};
	// All zeros, then the largest value of each field (13, 30 and 20 bits), then two mixed cases.
	const Case cases[] = { { 0, 0, 0 }, { 0x1FFF, 0x3FFFFFFF, 0xFFFFF }, { 1, 0x0A, 2 }, { 0x123, 0x2345678, 0xABCDE } };
	for ( const Case &c : cases )
	{
		GID_t gid( 0 );
		gid.SetSysID( c.unSysID );
		gid.SetStartTime( c.unStartTime );
		gid.SetSequentialCount( c.unCount );
		const std::string strText = Render( gid );
		SCOPED_TRACE( strText );
		EXPECT_EQ( GIDFromString( strText.c_str() ), gid );
		EXPECT_EQ( GIDFromString( ( strText + " \n" ).c_str() ), gid ); // trailing white space is skipped
		// Puts an extra zero in front of the start time, as in 0001_00000000A_00002: the parser
		// goes by the underscores, not by fixed widths.
		EXPECT_EQ( GIDFromString( ( strText.substr( 0, 5 ) + "0" + strText.substr( 5 ) ).c_str() ), gid );
	}
	// Short fields and lower-case digits are accepted too.
	EXPECT_EQ( GIDFromString( "1f_a_b" ).ToUint64(), ( 0x1Full << 50 ) | ( 0xAull << 20 ) | 0xB );
}

TEST_F( GIDTest, OutOfRangeFieldsAreReportedAndCut )
{
	CAssertCapture capture;
	// 0x2000 is 2^13, one more than the system id can hold; its low 13 bits are all zero, so the
	// id reads 0 while the other two fields survive.
	const GID_t gid = GIDFromString( "2000_00000001_00002" );
	EXPECT_EQ( capture.CountOf( "GID SysID out of range" ), 1 ) << capture.All();
	EXPECT_EQ( gid.UsSysID(), 0u );
	EXPECT_EQ( gid.UnStartTime(), 1u );
	EXPECT_EQ( gid.UnSequentialCount(), 2u );

	capture.Clear();
	// 0x40000001 is 2^30 + 1 and is cut to 1; 0x100003 is 2^20 + 3 and is cut to 3.
	const GID_t gidCut = GIDFromString( "1_40000001_100003" );
	EXPECT_EQ( capture.CountOf( "GID StartTime out of range" ), 1 ) << capture.All();
	EXPECT_EQ( capture.CountOf( "GID SequentialCount out of range" ), 1 );
	EXPECT_EQ( gidCut.UnStartTime(), 1u );
	EXPECT_EQ( gidCut.UnSequentialCount(), 3u );
	// The reserved top bit must stay clear even after oversized input.
	EXPECT_EQ( gidCut.ToUint64() >> 63, 0u );

	// A setter keeps the other fields.
	GID_t gidSet( ( 3ull << 50 ) | ( 4ull << 20 ) | 5 );
	gidSet.SetStartTime( 9 );
	EXPECT_EQ( gidSet.ToUint64(), ( 3ull << 50 ) | ( 9ull << 20 ) | 5 );
}

TEST_F( GIDTest, Validity )
{
	SetGIDWallClockForTesting( k_unGIDTimeBase + 1000 );
	// The sequence count is left at 0, since the cases differ only in system id and start time.
	const auto Make = []( uint32_t unSysID, uint32_t unStart ) {
		GID_t gid( 0 );
		gid.SetSysID( unSysID );
		gid.SetStartTime( unStart );
		return gid;
	};
	struct Case
	{
		const char *pszName;
		GID_t gid;
		bool bRequireSysID;
		// An absolute time in the clock's own seconds, not an offset from the base as the start
		// time is; the cases with no minimum pass 0.
		uint32_t unMinStart;
		bool bValid;
	};
	// The clock stands at offset 1000, so a start time of 1000 is accepted and 1001 is refused.
	// The minimum is inclusive: 500 passes and 499 does not.
	const Case cases[] = {
		{ "now", Make( 0, 1000 ), false, 0, true },
		{ "from the future", Make( 0, 1001 ), false, 0, false },
		{ "system id required", Make( 0, 500 ), true, 0, false },
		{ "system id present", Make( 2, 500 ), true, 0, true },
		{ "older than the minimum", Make( 2, 499 ), false, k_unGIDTimeBase + 500, false },
		{ "at the minimum", Make( 2, 500 ), false, k_unGIDTimeBase + 500, true },
		{ "reserved bit", GID_t( ( 1ull << 63 ) | ( 10ull << 20 ) ), false, 0, false },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( BIsValidGID( c.gid, c.bRequireSysID, c.unMinStart ), c.bValid ) << c.pszName;
}

using GIDDeathTest = GIDTest;

// EXPECT_EXIT runs its statement in a child process, so an initialisation made there never reaches
// the parent, and each case starts from the state SetUp left.
TEST_F( GIDDeathTest, MisuseEndsTheProcess )
{
	EXPECT_EXIT(
		{
			InitGIDSystem( 0, false );
			InitGIDSystem( 0, false );
		},
		testing::ExitedWithCode( 1 ), "Duplicate local initialization of GID system" );
	EXPECT_EXIT( InitGIDSystem( 5, false ), testing::ExitedWithCode( 1 ), "Only SysID zero supported for non-rack boxes" );
	EXPECT_EXIT(
		{
			InitGIDSystem( 5, true );
			InitGIDSystem( 0, false );
		},
		testing::ExitedWithCode( 1 ), "Cannot initialize GID system as local after rack" );
	EXPECT_EXIT(
		{
			InitGIDSystem( 5, true );
			InitGIDSystem( 5, true );
		},
		testing::ExitedWithCode( 1 ), "Duplicate rack initialization of GID system" );
	// 8192 is 2^13, one past the largest system id, 0x1FFF.
	EXPECT_EXIT( InitGIDSystem( 8192, true ), testing::ExitedWithCode( 1 ), "GID Sys ID overflow" );
	// Nothing has initialised the generator in the parent, so the child asks for an id too early.
	EXPECT_EXIT( GetNextGID(), testing::ExitedWithCode( 1 ), "GID System not inited" );
}

} // namespace
