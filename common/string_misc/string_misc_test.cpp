/*
 * Exercises the scratch buffers and the duration, build-timestamp and replacement helpers by
 * comparing their output with exact texts. The buffer tests lean on rotation: a thread cycles
 * through five buffers, so a sixth call meets the first again. The formatting tests run tables of
 * cases and then pass short buffers to check where the text is cut.
 */
#include "common/string_misc/string_misc.h"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlstring.h"
#include "zuza0/validator.h"

namespace
{

// Records claimed addresses in a set so a test can count and look them up. The bool argument is
// ignored, so both of its values share one set.
class CClaimSet : public IValidatorClaimTracker
{
public:
	bool IsClaimed( const void *pKey, bool ) override { return m_claimed.count( pKey ) != 0; }
	void Claim( const void *pKey, bool ) override { m_claimed.insert( pKey ); }
	const void *Find( const void *pKey ) override { return IsClaimed( pKey, false ) ? pKey : nullptr; }

	std::set< const void * > m_claimed;
};

TEST( TempTextBuffer, FiveBuffersRotate )
{
	EXPECT_EQ( GetTempTextBufferSize(), 1024 );
	char *rgpch[ 6 ];
	for ( char *&pch : rgpch )
		pch = GetTempTextBuffer();
	// The range stops before the sixth pointer, which is expected to repeat the first.
	const std::set< char * > distinct( rgpch, rgpch + 5 );
	EXPECT_EQ( distinct.size(), 5u );
	EXPECT_EQ( rgpch[ 5 ], rgpch[ 0 ] );

	// A text survives the next four calls and the whole buffer is writable.
	memset( rgpch[ 0 ], 'x', 1023 );
	rgpch[ 0 ][ 1023 ] = '\0';
	// The sixth call above returned rgpch[ 0 ], so these four calls take the other four buffers. A
	// fifth would overwrite the text under test.
	for ( int i = 0; i < 4; ++i )
		strcpy( GetTempTextBuffer(), "other" );
	EXPECT_EQ( strspn( rgpch[ 0 ], "x" ), 1023u );
}

TEST( TempTextBuffer, ValidationClaimsEveryBuffer )
{
	for ( int i = 0; i < 5; ++i )
		GetTempTextBuffer(); // this thread now owns all five
	CClaimSet claims;
	CValidator validator( 0, false, &claims );
	validator.Push( "test", nullptr, "root" );
	ValidateTempTextBuffers( validator );
	validator.Pop();
	// At least this thread's five buffers and the list's array.
	EXPECT_GE( claims.m_claimed.size(), 6u );
	// Five more calls go once round the rotation, so they return the same five buffers that the
	// walk should have claimed.
	for ( int i = 0; i < 5; ++i )
		EXPECT_TRUE( validator.IsClaimed( GetTempTextBuffer() ) );
}

TEST( FormatDuration, Forms )
{
	struct Case
	{
		int cSecs;
		const char *pszExpected;
	};
	// 90061 is 86400 + 3600 + 60 + 1, one of each unit. The largest int is 24855 days plus 11647
	// seconds, which is 03:14:07.
	const Case cases[] = {
		{ 0, "00:00:00" },
		{ 59, "00:00:59" },
		{ 3661, "01:01:01" },
		{ 86399, "23:59:59" },
		{ 86400, "1d 00:00:00" },
		{ 90061, "1d 01:01:01" },
		{ 2147483647, "24855d 03:14:07" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cSecs );
		char sz[ 32 ];
		FormatDuration( c.cSecs, sz, sizeof( sz ) );
		EXPECT_STREQ( sz, c.pszExpected );
	}
}

TEST( FormatDuration, MisuseIsReportedAndBounded )
{
	CAssertCapture capture;
	FormatDuration( 5, nullptr, 10 );
	EXPECT_EQ( capture.CountOf( "pchBuffer" ), 1 ) << capture.All();

	char sz[ 32 ];
	// A negative value is reported yet still formatted. Division truncates toward zero, so -3661
	// splits into -1 hour, -1 minute and -1 second.
	FormatDuration( -3661, sz, sizeof( sz ) );
	EXPECT_EQ( capture.CountOf( "cSecs >= 0" ), 1 );
	EXPECT_STREQ( sz, "-1:-1:-1" );

	char szSmall[ 6 ];
	memset( szSmall, '#', sizeof( szSmall ) );
	// Size 5 leaves room for four characters and the terminator; the sixth byte keeps its '#' to
	// show that nothing was written past the size.
	FormatDuration( 90061, szSmall, 5 );
	EXPECT_STREQ( szSmall, "1d 0" );
	EXPECT_EQ( szSmall[ 5 ], '#' );
}

TEST( FormatBuildTimestamp, Forms )
{
	struct Case
	{
		const char *pszDate;
		const char *pszTime;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "jul 14 2025", "09:05:00", "20250714090500" },
		{ "Dec  1 1999", "23:59:58", "19991201235958" },
		{ "DEC 31 2030", "00:00:01", "20301231000001" },
		{ "Xyz 11 2000", "ab:cd:ef", "20001311000000" },
		{ "Feb", "12", "00000200120000" }, // too short for day and year: they read as 0
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszDate );
		char sz[ 32 ];
		FormatBuildTimestamp( c.pszDate, c.pszTime, sz, sizeof( sz ) );
		EXPECT_STREQ( sz, c.pszExpected );
	}

	// Nine bytes hold the eight date digits and the terminator, so the time is cut off entirely.
	char szCut[ 9 ];
	FormatBuildTimestamp( "Jan 02 2024", "10:11:12", szCut, sizeof( szCut ) );
	EXPECT_STREQ( szCut, "20240102" );
}

TEST( ReplaceInString, Overloads )
{
	CUtlString str( "a %N% b %N%" );
	EXPECT_STREQ( ReplaceInString( str, "%N%", "x" ).Get(), "a x b x" );

	str = "[v]";
	EXPECT_STREQ( ReplaceInString( str, "v", CUtlString() ).Get(), "[]" );
	str = "[v]";
	EXPECT_STREQ( ReplaceInString( str, "v", CUtlString( "long" ) ).Get(), "[long]" );

	str = "n=%n%, %n%";
	EXPECT_STREQ( ReplaceInString( str, "%n%", -42 ).Get(), "n=-42, -42" );
	str = "u=%u%";
	// This value is above the int range; formatted as signed 32-bit it would read -294967296.
	EXPECT_STREQ( ReplaceInString( str, "%u%", 4000000000u ).Get(), "u=4000000000" );

	// Without the target the string keeps its very block.
	str = "nothing here";
	const char *pchBlock = str.Get();
	EXPECT_EQ( &ReplaceInString( str, "%n%", 7 ), &str );
	EXPECT_EQ( str.Get(), pchBlock );
	ReplaceInString( str, "%u%", 7u );
	EXPECT_EQ( str.Get(), pchBlock );
	EXPECT_STREQ( str.Get(), "nothing here" );
}

} // namespace
