// The wrapper script of the install tree, with a scripted stand-in for the bootstrapper that records
// each run's arguments and exits with the statuses it is given in turn.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "kestrelexe/testmain/processrun.h"

namespace
{

// Exits with line n of <inst>/statuses on its n-th run (the last line once they run out) and appends
// "run n" and each argument in brackets to <inst>/runs.
const char k_szFakeBootstrapper[] = R"(#!/bin/sh
inst=$(cd "$(dirname "$0")/.." && pwd)
n=$(cat "$inst/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$inst/count"
{ echo "run $n"; for arg in "$@"; do printf '[%s]\n' "$arg"; done; } >> "$inst/runs"
status=$(sed -n "${n}p" "$inst/statuses")
[ -n "$status" ] || status=$(tail -n 1 "$inst/statuses")
exit "$status"
)";

struct WrapperRun_t
{
	int m_nStatus;
	std::vector< std::string > m_vecRuns; // the runs file, line by line
};

WrapperRun_t RunWrapper( const std::vector< int > &vecStatuses, const std::vector< std::string > &vecArgs )
{
	CInstallCopy install;
	EXPECT_TRUE( install.BReady() );
	const std::string strFake = install.Inst() + "/linux32/duduzoziro";
	std::ofstream( strFake, std::ios::trunc ) << k_szFakeBootstrapper;
	EXPECT_EQ( chmod( strFake.c_str(), 0755 ), 0 );
	{
		std::ofstream statuses( install.Inst() + "/statuses" );
		for ( int nStatus : vecStatuses )
			statuses << nStatus << "\n";
	}
	const ProcessResult_t result = install.Run( install.Inst() + "/duduzoziro.sh", vecArgs );
	return { result.m_nStatus, SplitLines( ReadWholeFile( install.Inst() + "/runs" ) ) };
}

std::vector< std::string > RunLines( int cRuns )
{
	std::vector< std::string > vecLines;
	for ( int i = 1; i <= cRuns; ++i )
		vecLines.push_back( "run " + std::to_string( i ) );
	return vecLines;
}

TEST( Wrapper, RerunsOnlyOnStatus42AtMostFiveTimes )
{
	struct Case_t
	{
		const char *m_pchName;
		std::vector< int > m_vecStatuses;
		int m_cRuns;
		int m_nStatus;
	};
	const Case_t rgCases[] = {
		{ "relaunch twice, then done", { 42, 42, 0 }, 3, 0 },
		{ "an error ends at once", { 254 }, 1, 254 },
		{ "relaunch forever", { 42 }, 6, 42 },
		{ "other statuses pass through", { 42, 1 }, 2, 1 },
		{ "the fifth relaunch still runs", { 42, 42, 42, 42, 42, 7 }, 6, 7 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const WrapperRun_t run = RunWrapper( c.m_vecStatuses, {} );
		EXPECT_EQ( run.m_nStatus, c.m_nStatus );
		EXPECT_EQ( run.m_vecRuns, RunLines( c.m_cRuns ) );
	}
}

TEST( Wrapper, EveryRunGetsTheArgumentsUnchanged )
{
	const std::vector< std::string > vecArgs = { "-dev", "two words", "", "  lead and trail  ", "*", "$HOME", "a\"b'c" };
	const WrapperRun_t run = RunWrapper( { 42, 0 }, vecArgs );
	EXPECT_EQ( run.m_nStatus, 0 );
	std::vector< std::string > vecExpected;
	for ( int i = 1; i <= 2; ++i )
	{
		vecExpected.push_back( "run " + std::to_string( i ) );
		for ( const std::string &strArg : vecArgs )
			vecExpected.push_back( "[" + strArg + "]" );
	}
	EXPECT_EQ( run.m_vecRuns, vecExpected );
}

} // namespace
