/*
 * Runs real shell commands through the runners and checks the exit status, the output they hand
 * back and the text they spew about the command. A CSpewCapture held in a test's scope records
 * those spews, which makes the final command line with its prefix and redirections visible. The
 * line runner is mostly driven through one helper that gathers the callback's lines. The
 * two-output form is checked through the names of its temporary files and a marker file that shows
 * whether a command ran.
 */
#include "common/linuxhelpers/linuxhelpers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/linuxhelpers/testsupport/commandenvprefix.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "strata/strtools.h"
#include "zuza0/testsupport/fdcapture.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
struct CommandLines_t
{
	int nResult;
	std::vector< std::string > vecLines;
};

// The callback may hold the local result by reference because RunCommand calls it on this thread
// and is done with it on return. Each line is copied into a std::string, so nothing depends on the
// runner's buffer afterwards.
CommandLines_t RunCollectingLines( const char *pchCommand, bool bFoldStderr, bool bPrefix )
{
	CommandLines_t result;
	result.nResult = LinuxHelpers::RunCommand(
		pchCommand, [ &result ]( const char *pchLine ) { result.vecLines.emplace_back( pchLine ); }, bFoldStderr, bPrefix );
	return result;
}

// Compares whole spews, not parts of them, so a lost blank or line feed in the runner's text makes
// this false.
bool BSpewed( const CSpewCapture &spew, const std::string &strText )
{
	for ( const std::string &str : spew.Spews() )
	{
		if ( str == strText )
			return true;
	}
	return false;
}
} // namespace

TEST( LinuxHelpersRunCommand, OutputReachesTheCallbackLineByLine )
{
	struct Case
	{
		const char *pszCommand;
		std::vector< std::string > vecLines;
	};
	// In the first case the carriage return ends "a" and the line feed then ends an empty line,
	// while "b" arrives although nothing terminates it. In the second, three backspaces follow
	// "10%" but only the first hands over a line; the other two just erase, so neither "10" nor
	// "1" appears.
	const Case cases[] = {
		{ "printf 'a\\r\\nb'", { "a", "", "b" } },
		{ "printf '10%%\\b\\b\\b20%%'", { "10%", "20%" } },
		{ "printf 'a\\000b\\n'", { "ab" } },
		{ "printf 'x\\n\\ny'", { "x", "", "y" } },
		{ "true", {} },
		{ "{ echo out; echo err >&2; }", { "out" } },
	};
	CSpewCapture spew;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszCommand );
		const CommandLines_t result = RunCollectingLines( c.pszCommand, false, false );
		EXPECT_EQ( result.nResult, 0 );
		EXPECT_EQ( result.vecLines, c.vecLines );
	}
	// The braces make the runner's trailing redirection cover both echoes. Without them it would
	// apply to the last command of the list only.
	const CommandLines_t folded = RunCollectingLines( "{ echo out; echo err >&2; }", true, false );
	EXPECT_EQ( folded.vecLines, ( std::vector< std::string >{ "out", "err" } ) );
}

TEST( LinuxHelpersRunCommand, BuiltTextForEachFlagCombination )
{
	struct Case
	{
		bool bFold;
		bool bCallback;
		bool bPrefix;
		std::string strSpew;
	};
	// The blanks are part of the expectation. With no prefix two blanks follow the colon, and with
	// a callback there is no output redirection, which leaves one blank before the line feed.
	const Case cases[] = {
		{ true, true, false, "RunCommand:  exit 4 2>&1 \n" },
		{ false, true, true, "RunCommand: " + k_strCommandEnvPrefix + " exit 4 2>/dev/null \n" },
		{ true, false, true, "RunCommand: " + k_strCommandEnvPrefix + " exit 4 2>&1 >/dev/null\n" },
		{ false, false, false, "RunCommand:  exit 4 2>/dev/null >/dev/null\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.strSpew );
		CSpewCapture spew;
		const LinuxHelpers::OutputCallback_t fnIgnore = []( const char * ) {};
		// An empty std::function selects the discarding form, while fnIgnore is a real callback
		// that does nothing. The status 4 must come through under either form.
		EXPECT_EQ( LinuxHelpers::RunCommand( "exit 4", c.bCallback ? fnIgnore : LinuxHelpers::OutputCallback_t(), c.bFold, c.bPrefix ), 4 );
		EXPECT_TRUE( BSpewed( spew, c.strSpew ) );
	}
}

TEST( LinuxHelpersRunCommand, CommandAlreadyStartingWithThePrefixGetsNoSecondOne )
{
	std::string strCommand = k_strCommandEnvPrefix + "exit 0";
	// Lower-casing the whole command shows that the test for an existing prefix ignores case. The
	// "exit 0" part is lower case already, so the command still runs.
	Q_strlower( strCommand.data() );
	CSpewCapture spew;
	EXPECT_EQ( LinuxHelpers::RunCommand( strCommand.c_str(), LinuxHelpers::OutputCallback_t(), false, true ), 0 );
	EXPECT_EQ( spew.Count( "Command line is already escaped: " + strCommand ), 1 );
	// The command counts as having no prefix added, hence the two blanks after the colon as in the
	// plain case.
	EXPECT_TRUE( BSpewed( spew, "RunCommand:  " + strCommand + " 2>/dev/null >/dev/null\n" ) );
}

TEST( LinuxHelpersRunCommand, PrefixGivesTheChildTheSystemPaths )
{
	CScopedEnv path( "PATH", "/usr/bin:/bin:/kestrel-own" );
	CScopedEnv libraryPath( "LD_LIBRARY_PATH", "/kestrel-own-lib" );
	struct Case
	{
		const char *pszSystemPath;
		const char *pszSystemLibraryPath;
		bool bPrefix;
		std::vector< std::string > vecSeen;
	};
	// Set but empty differs from unset: empty SYSTEM_ variables replace the paths with nothing,
	// and only unset ones (nullptr) fall back to the current values. The last row shows that
	// without the flag the SYSTEM_ variables have no effect.
	const Case cases[] = {
		{ "/usr/bin:/bin:/kestrel-system", "/kestrel-system-lib", true, { "/usr/bin:/bin:/kestrel-system", "/kestrel-system-lib" } },
		{ "", "", true, { "", "" } },
		{ nullptr, nullptr, true, { "/usr/bin:/bin:/kestrel-own", "/kestrel-own-lib" } },
		{ "/usr/bin:/bin:/kestrel-system", "/kestrel-system-lib", false, { "/usr/bin:/bin:/kestrel-own", "/kestrel-own-lib" } },
	};
	CSpewCapture spew;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << ( c.pszSystemPath ? c.pszSystemPath : "(unset)" ) << " prefix " << c.bPrefix );
		CScopedEnv systemPath( "SYSTEM_PATH", c.pszSystemPath );
		CScopedEnv systemLibraryPath( "SYSTEM_LD_LIBRARY_PATH", c.pszSystemLibraryPath );
		// The program is named by its absolute path because in the second case the child's PATH is
		// empty. It prints one value per line in argument order, and an empty value gives an empty
		// line.
		const CommandLines_t result = RunCollectingLines( "/usr/bin/printenv PATH LD_LIBRARY_PATH", false, c.bPrefix );
		EXPECT_EQ( result.nResult, 0 );
		EXPECT_EQ( result.vecLines, c.vecSeen );
	}
}

TEST( LinuxHelpersRunCommand, WithoutCallbackOutputIsDiscardedAndStatusKept )
{
	CSpewCapture spew;
	// The child inherits this process's standard output, so text that was not redirected away
	// would show up in this capture.
	CFdCapture stdoutCapture( stdout );
	EXPECT_EQ( LinuxHelpers::RunCommand( "{ echo kestrel-discarded; exit 3; }", LinuxHelpers::OutputCallback_t(), true, false ), 3 );
	EXPECT_EQ( stdoutCapture.Text().find( "kestrel-discarded" ), std::string::npos );
}

TEST( LinuxHelpersRunCommand, CommandKilledBySignal )
{
	CSpewCapture spew;
	// The shell replaces $$ with its own process id, so the shell itself dies by the signal.
	// Killing a child of the shell instead would come back as a normal exit with status 137.
	EXPECT_EQ( RunCollectingLines( "kill -9 $$", false, false ).nResult, -1 );
	EXPECT_EQ( LinuxHelpers::RunCommand( "kill -9 $$", LinuxHelpers::OutputCallback_t(), false, false ), -1 );
	EXPECT_EQ( spew.Count( "RunCommand: command exited unexpectedly: kill -9 $$\n" ), 2 );

	CUtlString strStdout, strStderr;
	// This overload returns uint8_t, which has no room for -1, so its failure value is 255.
	EXPECT_EQ( LinuxHelpers::RunCommandGetOutput( "kill -9 $$", strStdout, strStderr, false, false ), 255 );
	EXPECT_EQ( spew.Count( "RunCommandGetOutput: command exited unexpectedly: kill -9 $$\n" ), 1 );
}

TEST( LinuxHelpersRunCommand, OneOutputFormJoinsNonEmptyLines )
{
	CSpewCapture spew;
	// The initial text shows that old contents are replaced rather than appended to.
	CUtlString strOutput( "stale" );
	EXPECT_EQ( LinuxHelpers::RunCommandGetOutput( "printf 'a\\n\\nb\\n'; exit 5", strOutput, false, false ), 5 );
	EXPECT_STREQ( strOutput.Get(), "ab" );
}

TEST( LinuxHelpersRunCommand, TwoOutputFormSplitsOrFoldsAndRemovesItsFiles )
{
	// Each output names the file it went to, so the test can see both are gone afterwards.
	const char *pszCommand = "{ readlink /proc/self/fd/1; readlink /proc/self/fd/2 >&2; exit 6; }";
	CSpewCapture spew;
	CUtlString strStdout, strStderr;
	EXPECT_EQ( LinuxHelpers::RunCommandGetOutput( pszCommand, strStdout, strStderr, false, false ), 6 );
	// Drops the line feed that readlink prints after the name, since Exists needs the bare path.
	const std::string strOutFile = std::string( strStdout.Get() ).substr( 0, strStdout.Length() - 1 );
	const std::string strErrFile = std::string( strStderr.Get() ).substr( 0, strStderr.Length() - 1 );
	// A reverse search limited to position 0 is a prefix test; the rest of the name varies from
	// run to run.
	EXPECT_EQ( strOutFile.rfind( "/tmp/cmd-stdout.", 0 ), 0u ) << strStdout.Get();
	EXPECT_EQ( strErrFile.rfind( "/tmp/cmd-stderr.", 0 ), 0u ) << strStderr.Get();
	EXPECT_FALSE( Exists( strOutFile ) );
	EXPECT_FALSE( Exists( strErrFile ) );

	// When folded, descriptor 2 is a duplicate of descriptor 1, so both readlink calls print the
	// same name and the output is one line twice.
	EXPECT_EQ( LinuxHelpers::RunCommandGetOutput( pszCommand, strStdout, strStderr, true, false ), 6 );
	const std::string strFolded = strStdout.Get();
	const size_t nBreak = strFolded.find( '\n' );
	ASSERT_NE( nBreak, std::string::npos );
	EXPECT_EQ( strFolded, strFolded.substr( 0, nBreak + 1 ) + strFolded.substr( 0, nBreak + 1 ) ) << "both lines name the stdout file";
	EXPECT_STREQ( strStderr.Get(), "" );
	EXPECT_FALSE( Exists( strFolded.substr( 0, nBreak ) ) );

	// Here a NUL ends the text, giving "ab" from "ab\0cd", whereas the line runner drops the NUL
	// and carries on.
	EXPECT_EQ( LinuxHelpers::RunCommandGetOutput( "{ printf 'ab\\000cd'; printf 'e\\000f' >&2; }", strStdout, strStderr, false, false ), 0 );
	EXPECT_STREQ( strStdout.Get(), "ab" );
	EXPECT_STREQ( strStderr.Get(), "e" );
}

TEST( LinuxHelpersRunCommand, TwoOutputFormRefusesTextItWouldHaveToCut )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strMarker = dir.Path( "ran" );
	// The 8,200 filler characters alone exceed the limit. The colon command ignores its arguments,
	// so the text is valid and harmless, and touch leaves a trace if even the first part runs.
	const std::string strCommand = "touch '" + strMarker + "'; : " + std::string( 8200, 'x' );
	CSpewCapture spew;
	CUtlString strStdout( "kept" ), strStderr;
	EXPECT_EQ( LinuxHelpers::RunCommandGetOutput( strCommand.c_str(), strStdout, strStderr, false, false ), 255 );
	// The spew itself cuts long texts, so only the start of the command is in it.
	EXPECT_EQ( spew.Count( "RunCommandGetOutput: command too long: touch '" + strMarker + "'; : xxx" ), 1 );
	// Must be checked before the line runner is called below, because that run creates the same
	// marker.
	EXPECT_FALSE( Exists( strMarker ) );

	// The line runner has no such limit.
	EXPECT_EQ( LinuxHelpers::RunCommand( strCommand.c_str(), LinuxHelpers::OutputCallback_t(), false, false ), 0 );
	EXPECT_TRUE( Exists( strMarker ) );
}
