// The wrapper script of the install tree, with a scripted stand-in for the bootstrapper that records
// each run's arguments and exits with the statuses it is given in turn; and whole starts of a sample
// installation through the wrapper as users' launchers start it (a relative name, a link to it).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrelexe/testmain/processrun.h"
#include "kestrelexe/testtools/samplerun.h"

namespace
{

// Exits with line n of <inst>/statuses on its n-th run (the last line once they run out) and appends
// "run n" and each argument in brackets to <inst>/runs ("leftover" first when an arguments file is
// still there). Before exiting it copies <inst>/leave<n> to the arguments file the wrapper names, or
// plants a link there to <inst>/plant<n>, and notes the file's directory in <inst>/argsdir (its owner
// and mode in <inst>/argsdirstat).
const char k_szFakeBootstrapper[] = R"script(#!/bin/sh
inst=$(cd "$(dirname "$0")/.." && pwd)
n=$(cat "$inst/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$inst/count"
{ echo "run $n"; [ -e "$KESTREL_RELAUNCH_ARGS_FILE" ] && echo leftover; for arg in "$@"; do printf '[%s]\n' "$arg"; done; } >> "$inst/runs"
dirname "$KESTREL_RELAUNCH_ARGS_FILE" > "$inst/argsdir"
stat -c '%u %a' "$(dirname "$KESTREL_RELAUNCH_ARGS_FILE")" > "$inst/argsdirstat"
[ -e "$inst/leave$n" ] && cp "$inst/leave$n" "$KESTREL_RELAUNCH_ARGS_FILE"
[ -e "$inst/plant$n" ] && ln -s "$inst/plant$n" "$KESTREL_RELAUNCH_ARGS_FILE"
status=$(sed -n "${n}p" "$inst/statuses")
[ -n "$status" ] || status=$(tail -n 1 "$inst/statuses")
exit "$status"
)script";

struct WrapperRun_t
{
	int m_nStatus;
	std::vector< std::string > m_vecRuns; // the runs file, line by line
};

// What a run leaves for the wrapper: the arguments file's bytes, or a link to a file with them.
struct LeftFile_t
{
	int m_nRun;
	std::string m_strBytes;
	bool m_bLink = false;
};

WrapperRun_t RunWrapper( const std::vector< int > &vecStatuses, const std::vector< std::string > &vecArgs,
	const std::vector< LeftFile_t > &vecLeft = {}, std::string *pstrArgsDir = nullptr, uid_t uidInstallOwner = uid_t( -1 ),
	std::string *pstrArgsDirStat = nullptr )
{
	CInstallCopy install;
	EXPECT_TRUE( install.BReady() );
	if ( uidInstallOwner != uid_t( -1 ) )
	{
		EXPECT_EQ( chown( install.Inst().c_str(), uidInstallOwner, gid_t( -1 ) ), 0 );
	}
	const std::string strFake = install.Inst() + "/linux32/duduzoziro";
	std::ofstream( strFake, std::ios::trunc ) << k_szFakeBootstrapper;
	EXPECT_EQ( chmod( strFake.c_str(), 0755 ), 0 );
	{
		std::ofstream statuses( install.Inst() + "/statuses" );
		for ( int nStatus : vecStatuses )
			statuses << nStatus << "\n";
	}
	for ( const LeftFile_t &left : vecLeft )
		std::ofstream( install.Inst() + ( left.m_bLink ? "/plant" : "/leave" ) + std::to_string( left.m_nRun ), std::ios::binary ) << left.m_strBytes;
	const ProcessResult_t result = install.Run( install.Inst() + "/duduzoziro.sh", vecArgs );
	if ( pstrArgsDir )
		*pstrArgsDir = SplitLines( ReadText( install.Inst() + "/argsdir" ) ).at( 0 );
	if ( pstrArgsDirStat )
		*pstrArgsDirStat = SplitLines( ReadText( install.Inst() + "/argsdirstat" ) ).at( 0 );
	return { result.m_nStatus, SplitLines( ReadText( install.Inst() + "/runs" ) ) };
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

std::vector< std::string > RunWithArgs( int nRun, const std::vector< std::string > &vecArgs )
{
	std::vector< std::string > vecLines = { "run " + std::to_string( nRun ) };
	// As the runs file holds them: an argument with a line break spans two lines.
	for ( const std::string &strArg : vecArgs )
	{
		for ( const std::string &strLine : SplitLines( "[" + strArg + "]" ) )
			vecLines.push_back( strLine );
	}
	return vecLines;
}

std::string NulTerminated( const std::vector< std::string > &vecArgs )
{
	std::string strBytes;
	for ( const std::string &strArg : vecArgs )
		strBytes += strArg + std::string( 1, '\0' );
	return strBytes;
}

std::vector< std::string > Concat( std::initializer_list< std::vector< std::string > > lists )
{
	std::vector< std::string > vecAll;
	for ( const std::vector< std::string > &vec : lists )
		vecAll.insert( vecAll.end(), vec.begin(), vec.end() );
	return vecAll;
}

TEST( Wrapper, ArgumentsLeftByARunReplaceTheRerunsArguments )
{
	typedef std::vector< std::string > Args_t;
	const Args_t vecGiven = { "-textclient", "-foo", "bar", "-language", "german" };
	const Args_t vecKept = { "-textclient", "-language", "german", "-verifyfiles" };
	const Args_t vecOdd = { "two words", "", "line\nbreak", "$HOME", "*", "a\"b'c", "-x=$(false)" };
	const std::string strKept = NulTerminated( vecKept );
	const std::string strOdd = NulTerminated( vecOdd );
	struct Case_t
	{
		const char *m_pchName;
		std::vector< int > m_vecStatuses;
		std::vector< LeftFile_t > m_vecLeft;
		std::vector< std::string > m_vecRuns;
	};
	const Case_t rgCases[] = {
		// The kept arguments stay for later reruns that leave nothing.
		{ "kept switches", { 42, 42, 0 }, { { 1, strKept } },
			Concat( { RunWithArgs( 1, vecGiven ), RunWithArgs( 2, vecKept ), RunWithArgs( 3, vecKept ) } ) },
		{ "taken as data, never evaluated", { 42, 0 }, { { 1, strOdd } }, Concat( { RunWithArgs( 1, vecGiven ), RunWithArgs( 2, vecOdd ) } ) },
		{ "an empty file leaves no arguments", { 42, 0 }, { { 1, "" } }, Concat( { RunWithArgs( 1, vecGiven ), RunWithArgs( 2, {} ) } ) },
		{ "a planted link is not read", { 42, 0 }, { { 1, strKept, true } },
			Concat( { RunWithArgs( 1, vecGiven ), RunWithArgs( 2, vecGiven ) } ) },
		// A run that asks for no relaunch leaves nothing for the next start of the wrapper.
		{ "no relaunch, no rerun", { 0 }, { { 1, strKept } }, RunWithArgs( 1, vecGiven ) },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		std::string strArgsDir;
		const WrapperRun_t run = RunWrapper( c.m_vecStatuses, vecGiven, c.m_vecLeft, &strArgsDir );
		EXPECT_EQ( run.m_nStatus, c.m_vecStatuses.back() );
		EXPECT_EQ( run.m_vecRuns, c.m_vecRuns );
		// The arguments file lived in a directory of the wrapper's own, gone with the wrapper.
		struct stat st;
		EXPECT_FALSE( strArgsDir.empty() );
		EXPECT_NE( lstat( strArgsDir.c_str(), &st ), 0 ) << strArgsDir;
	}
}

// Run as root, the bootstrapper may leave root for the install directory's owner, who must still be
// able to write the arguments file: the private directory (mode 700) belongs to that owner.
TEST( Wrapper, ArgumentsDirectoryBelongsToTheInstallOwnerWhenRunAsRoot )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	for ( const uid_t uidOwner : { uid_t( 0 ), uid_t( 65534 ) } )
	{
		SCOPED_TRACE( uidOwner );
		std::string strStat;
		const WrapperRun_t run = RunWrapper( { 0 }, {}, {}, nullptr, uidOwner, &strStat );
		EXPECT_EQ( run.m_nStatus, 0 );
		EXPECT_EQ( strStat, std::to_string( uidOwner ) + " 700" );
	}
}

// The wrapper finds its own folder however it is started: by a relative name while CDPATH is exported
// (cd would print the folder, or go to a folder of the same name elsewhere), through a chain of links
// to it from another folder (absolute and relative targets, found in PATH or named relatively), and in
// a folder whose name ends in a line break. Each start launches the client from the install itself.
TEST( Wrapper, FindsItsOwnFolderWhateverCDPATHHoldsThroughLinksAndWithAnyByteInItsName )
{
	struct Case_t
	{
		const char *m_pchName;
		const char *m_pchInstName;  // the install folder's name below the scratch root
		const char *m_pchCDPATH;    // exported as given, "<other>" standing for a folder beside the install
		const char *m_pchStartedAs; // relative to the scratch root (started there), or a name found in PATH
		bool m_bInPath;
	};
	const Case_t rgCases[] = {
		{ "relative, CDPATH with . first", "inst", ".:<other>", "inst/duduzoziro.sh", false },
		{ "relative, CDPATH with a same-named folder first", "inst", "<other>:.", "inst/duduzoziro.sh", false },
		{ "a link found in PATH", "inst", nullptr, "kestrel", true },
		{ "a relative name of a link, CDPATH exported", "inst", "<other>:.", "bin/kestrel", false },
		{ "a folder name ending in a line break", "inst\n", nullptr, "inst\n/duduzoziro.sh", false },
		{ "the same, through the link and CDPATH", "inst\n", ".:<other>", "bin/kestrel", false },
	};
	// One installation for every case (laying it out takes longer than a start), renamed as a case asks.
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	const std::string strRoot = sample.Root();
	std::string strInst = sample.Inst();
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const std::string strWanted = strRoot + "/" + c.m_pchInstName;
		if ( strWanted != strInst )
		{
			ASSERT_EQ( std::rename( strInst.c_str(), strWanted.c_str() ), 0 );
			strInst = strWanted;
		}
		// A folder of the install's name elsewhere, with a wrapper of its own that must never run.
		const std::string strOther = strRoot + "/other";
		std::filesystem::remove_all( strOther );
		std::filesystem::create_directories( strOther + "/" + c.m_pchInstName );
		WriteText( strOther + "/" + c.m_pchInstName + "/duduzoziro.sh", "#!/bin/sh\necho wrong wrapper\nexit 3\n" );
		// A launcher folder: bin/kestrel -> ../links/kestrel (relative) -> <install>/duduzoziro.sh.
		for ( const char *pchDir : { "/bin", "/links" } )
		{
			std::filesystem::remove_all( strRoot + pchDir );
			std::filesystem::create_directories( strRoot + pchDir );
		}
		std::filesystem::create_symlink( strInst + "/duduzoziro.sh", strRoot + "/links/kestrel" );
		std::filesystem::create_symlink( "../links/kestrel", strRoot + "/bin/kestrel" );

		std::vector< std::string > vecEnv = { "KSTUB_EXIT=0" };
		if ( c.m_pchCDPATH )
		{
			std::string strCDPATH = c.m_pchCDPATH;
			strCDPATH.replace( strCDPATH.find( "<other>" ), 7, strOther );
			vecEnv.push_back( "CDPATH=" + strCDPATH );
		}
		if ( c.m_bInPath )
			vecEnv.push_back( "PATH=" + strRoot + "/bin:/usr/bin:/bin" );
		// env starts the name from the scratch root, as a shell there would (through PATH when it has
		// no slash). The stand-in counts its runs from 0 again.
		std::filesystem::remove( sample.Install().Home() + "/.kestrelconsole-stub-runs" );
		const ProcessResult_t result = sample.Install().Run( "/usr/bin/env", { "-C", strRoot, c.m_pchStartedAs }, vecEnv );
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << ReadText( strRoot + "/stderr" );
		EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
		EXPECT_NE( result.m_strStdout.find( std::string( k_szStubLinePrefix ) + "argv[0]=" + strInst + "/linux32/duduzoziro\n" ), std::string::npos )
			<< result.m_strStdout;
		EXPECT_EQ( result.m_strStdout.find( "wrong wrapper" ), std::string::npos ) << result.m_strStdout;
	}
}

} // namespace
