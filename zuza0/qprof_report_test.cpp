// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/qprof.h"
#include "zuza0/testsupport/qprofclock.h"

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Reports of profiles whose frames are scripted on the profiler's test clock.

namespace
{
using Clock = CQProfTestClock;

std::string g_strReport;

void CaptureReport( const char *pszText )
{
	g_strReport += pszText;
}

const char k_szNet[] = "Net";
const char k_szSend[] = "Send";
const char k_szRecv[] = "Recv";
const char k_szFile[] = "File";
const char k_szSleep[] = "Sleep";
const char k_szLog[] = "Log";

// Four frames of 34, 36, 38 and 42 ms, chosen so that no two rows tie in any sorted list:
//   Root (2 + f own) { Net (group 6, 2 own) { Send (4 + f), Recv (3, then 2) }, File (group 3, 6 own) { Send (2) },
//                      Sleep (group 1, 10, 12 in the last frame), Log (group 13, 1, three times) }
void ScriptGoldenFrames( CQProfile &profile )
{
	for ( uint64_t f = 0; f < 4; ++f )
	{
		Clock::AdvanceMs( 2 + f );
		Clock::Scope( profile, k_szNet, 6, 2, [ &profile, f ] {
			Clock::Scope( profile, k_szSend, 0, 4 + f );
			Clock::Scope( profile, k_szRecv, 0, 3 );
			Clock::Scope( profile, k_szRecv, 0, 2 );
		} );
		Clock::Scope( profile, k_szFile, 3, 6, [ &profile ] { Clock::Scope( profile, k_szSend, 0, 2 ); } );
		Clock::Scope( profile, k_szSleep, 1, f == 3 ? 12 : 10 );
		for ( int i = 0; i < 3; ++i )
			Clock::Scope( profile, k_szLog, 13, 1 );
		profile.MarkFrame( "Scripted" );
	}
}

std::string ReadTestData( const char *pszName )
{
	std::ifstream file( std::string( KESTREL_TESTDATA_DIR ) + "/" + pszName, std::ios::binary );
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

class QProfReport : public testing::Test
{
protected:
	void SetUp() override
	{
		g_strReport.clear();
		m_pProfile->SetOutputFunc( &CaptureReport );
		m_pProfile->Enable();
	}

	// The report of the profile so far, with these arguments.
	std::string Report( int nFlags, const char *pszStart = nullptr, int nBudgetGroup = -1 )
	{
		g_strReport.clear();
		m_pProfile->OutputReportFrom( nFlags, pszStart, nBudgetGroup );
		return g_strReport;
	}

	Clock m_clock;
	std::unique_ptr< CQProfile > m_pProfile = std::make_unique< CQProfile >();
};

// The rows of the first sorted list of a report: the lines between its rule and the blank line.
std::vector< std::string > ListRows( const std::string &strReport )
{
	std::vector< std::string > vecRows;
	const size_t nRule = strReport.find( "  -----" );
	if ( nRule == std::string::npos )
		return vecRows;
	std::istringstream lines( strReport.substr( strReport.find( '\n', nRule ) + 1 ) );
	for ( std::string strLine; std::getline( lines, strLine ) && !strLine.empty(); )
		vecRows.push_back( strLine );
	return vecRows;
}

TEST_F( QProfReport, GoldenReports )
{
	ScriptGoldenFrames( *m_pProfile );
	struct Case { int nFlags; const char *pszFile; };
	const Case cases[] = {
		{ 17, "qprof_report_17.txt" },
		{ 2, "qprof_report_2.txt" },
		{ 4, "qprof_report_4.txt" },
		{ 8 | 16 | 32 | 64 | 128 | 256 | 512, "qprof_report_lists.txt" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszFile );
		EXPECT_EQ( Report( c.nFlags ), ReadTestData( c.pszFile ) );
	}
}

TEST_F( QProfReport, Cases )
{
	static const char s_szRoot100[] = "Child";
	static char s_rgszNames[ 50 ][ 8 ];
	struct Case
	{
		const char *pszName;
		std::function< void( CQProfile & ) > fnScript;
		int nFlags;
		const char *pszStart;
		int nBudgetGroup;
		std::vector< std::string > vecExpected; // each must appear in the report
		int nRows;                              // rows of the first sorted list; -1: not checked
	};
	const Case cases[] = {
		{ "one row per scope name",
		  []( CQProfile &profile ) {
			  ScriptGoldenFrames( profile );
		  },
		  16, nullptr, -1,
		  // Send: 4 calls under Net (4+5+6+7 = 22 ms, peak 7) and 4 under File (8 ms, peak 2), of 150 ms.
		  { "                                                  Send           8      30.000 20.00%      30.000 20.00%       3.750       3.750       7.000\n" },
		  6 },
		{ "at most 20 rows with bit 9",
		  []( CQProfile &profile ) {
			  for ( int i = 0; i < 50; ++i )
			  {
				  snprintf( s_rgszNames[ i ], sizeof( s_rgszNames[ i ] ), "S%02d", i );
				  Clock::Scope( profile, s_rgszNames[ i ], 16, 1 + i );
			  }
			  profile.MarkFrame( "t" );
		  },
		  16 | 512, nullptr, -1, { "S49", "S30" }, 20 },
		{ "every row without bit 9",
		  []( CQProfile &profile ) {
			  for ( int i = 0; i < 50; ++i )
				  Clock::Scope( profile, s_rgszNames[ i ], 16, 1 + i );
			  profile.MarkFrame( "t" );
		  },
		  16, nullptr, -1, { "S00" }, 50 },
		{ "time accounted for",
		  []( CQProfile &profile ) {
			  Clock::AdvanceMs( 25 );
			  Clock::Scope( profile, s_szRoot100, 16, 75 );
			  profile.MarkFrame( "t" );
		  },
		  1, nullptr, -1, { "1 frames sampled for 0.10 seconds\n", "Average 10.00 fps, 100.00 ms per frame\n", "Peak 100.00 ms frame\n", "75.0 pct of time accounted for\n" }, -1 },
		{ "no frames", []( CQProfile & ) {}, 17, nullptr, -1, { "QPROF Report for Thread: 0 - \nNo samples during profile period.\n\t\n" }, -1 },
		{ "only sleep",
		  []( CQProfile &profile ) {
			  Clock::Scope( profile, k_szSleep, 1, 20 );
			  profile.MarkFrame( "sleeper" );
		  },
		  17, nullptr, -1, { "QPROF Report for Thread: 0 - sleeper\nThread did nothing but sleep during profile period.\n\t\n" }, -1 },
		{ "from a scope",
		  []( CQProfile &profile ) {
			  ScriptGoldenFrames( profile );
		  },
		  16, "File", -1, { "File", "Send           4       8.000" }, 2 },
		{ "one budget group",
		  []( CQProfile &profile ) {
			  ScriptGoldenFrames( profile );
		  },
		  16, nullptr, 13, { "Log          12      12.000" }, 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		m_pProfile = std::make_unique< CQProfile >();
		SetUp();
		c.fnScript( *m_pProfile );
		const std::string strReport = Report( c.nFlags, c.pszStart, c.nBudgetGroup );
		for ( const std::string &strExpected : c.vecExpected )
		{
			EXPECT_NE( strReport.find( strExpected ), std::string::npos ) << strExpected << "\nin\n" << strReport;
		}
		if ( c.nRows >= 0 )
		{
			EXPECT_EQ( static_cast< int >( ListRows( strReport ).size() ), c.nRows ) << strReport;
		}
	}
}

TEST_F( QProfReport, UnknownStartScopeReportsTheWholeTree )
{
	ScriptGoldenFrames( *m_pProfile );
	const int nFlags = 2 | 4 | 8;
	const std::string strWhole = Report( nFlags );
	EXPECT_EQ( Report( nFlags, "NoSuchScope" ), strWhole );
	EXPECT_NE( Report( nFlags, "Net" ), strWhole );
}

} // namespace
