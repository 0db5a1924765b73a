/*
 * Exercises the child-environment builder by what a receiver would really see: entry lists, a map,
 * shell text, a packed buffer and a descriptor stream. Cases that need an exact or altered
 * environment run in a child process, so this process keeps its own; its output comes back as
 * NUL-separated records. Assert and message captures check that bad input is reported as well as
 * handled. The last test covers the separate helper that reads a variable as a bool.
 */
#include "common/environmenthelpers/environmenthelpers.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/environmenthelpers/testsupport/childoutput.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

extern char **environ;

namespace
{
using Records_t = std::vector< std::string >;

// Counts from the end, starting at 1 for the last entry. The set variables come after the
// inherited ones, so their positions are known only from that side. A list that is too short gives
// an empty string, which fails the comparison instead of reading out of range.
std::string EntryOfLast( const CUtlVector< CUtlString > &vec, int nFromEnd )
{
	return vec.Count() >= nFromEnd ? vec[ vec.Count() - nFromEnd ].Get() : std::string();
}

bool BContains( const CUtlVector< CUtlString > &vec, const char *pchEntry )
{
	for ( const CUtlString &str : vec )
	{
		if ( str == pchEntry )
			return true;
	}
	return false;
}

// Runs the probe with exactly the given environment (entries no process could set for itself).
Records_t ProbeRecords( const std::vector< std::string > &vecArgs, const std::vector< std::string > &vecEnv )
{
	// The pointers refer to the strings of the two parameters, which outlive the call below; the
	// casts are needed because execve takes pointers to non-const char.
	std::vector< char * > vecArgv{ const_cast< char * >( KESTREL_ENVPROBE ) };
	for ( const std::string &str : vecArgs )
		vecArgv.push_back( const_cast< char * >( str.c_str() ) );
	vecArgv.push_back( nullptr );
	std::vector< char * > vecEnvp;
	for ( const std::string &str : vecEnv )
		vecEnvp.push_back( const_cast< char * >( str.c_str() ) );
	vecEnvp.push_back( nullptr );
	// A successful execve never returns, so the lambda reaches its end only when the probe could
	// not be started.
	const ChildOutput_t output = RunChildCapturingOutput( [ & ] { execve( KESTREL_ENVPROBE, vecArgv.data(), vecEnvp.data() ); } );
	EXPECT_EQ( output.m_nExitStatus, 0 );
	return SplitNulRecords( output.m_strOutput );
}
} // namespace

// The closing "asserts=" record is the number of reports. Two entries, "" and "==", have no name:
// the list reports each once, giving 2, while the map splits the filtered entries a second time
// and reports them again, giving 4. Setting or unsetting one spelling drops every inherited
// spelling, so "path" removes both Path and PATH.
TEST( ChildEnvironmentBuilder, InheritedEntriesAsStringsAndMap )
{
	const std::vector< std::string > vecEnv = { "", "==", "A=b=c", "_KESTREL_SETENV_MANAGER=1", "_kestrel_setenv_manager=1", "Path=x", "PATH=y",
		"X=old", "x=old2" };
	struct Case
	{
		const char *pszName;
		std::vector< std::string > vecArgs;
		Records_t vecExpected;
	};
	const Case cases[] = {
		// Nameless entries are reported and passed on; only the exact manager mark is dropped.
		{ "strings, nothing set", { "strings" },
			{ "", "==", "A=b=c", "_kestrel_setenv_manager=1", "Path=x", "PATH=y", "X=old", "x=old2", "asserts=2" } },
		{ "strings, Path then PATH set", { "strings", "set", "Path", "a", "set", "PATH", "b" },
			{ "", "==", "A=b=c", "_kestrel_setenv_manager=1", "X=old", "x=old2", "Path=b", "asserts=2" } },
		{ "strings, X unset then x set", { "strings", "unset", "X", "set", "x", "1" },
			{ "", "==", "A=b=c", "_kestrel_setenv_manager=1", "Path=x", "PATH=y", "x=1", "asserts=2" } },
		{ "strings, a unset", { "strings", "unset", "a" },
			{ "", "==", "_kestrel_setenv_manager=1", "Path=x", "PATH=y", "X=old", "x=old2", "asserts=2" } },
		// The map is ordered by bytes: Path and PATH are two keys, and nameless entries are skipped.
		{ "map, nothing set", { "map" },
			{ "A=b=c", "PATH=y", "Path=x", "X=old", "_kestrel_setenv_manager=1", "x=old2", "asserts=4" } },
		{ "map, path set", { "map", "set", "path", "z" }, { "A=b=c", "X=old", "_kestrel_setenv_manager=1", "path=z", "x=old2", "asserts=4" } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( ProbeRecords( c.vecArgs, vecEnv ), c.vecExpected );
	}
}

// Set and unset calls for one name in mixed case must act on a single variable, whose first
// spelling is kept and whose last value wins.
TEST( ChildEnvironmentBuilder, OneEntryPerNameWhateverTheCase )
{
	CScopedEnv inherited( "KESTREL_CEB_CASE", "inherited" );
	CChildEnvironmentBuilder builder;
	builder.SetVar( "Kestrel_Ceb_Case", "a" );
	builder.SetVar( "KESTREL_CEB_CASE", "b" );
	builder.UnsetVar( "KESTREL_CEB_GONE" );
	builder.SetVar( "kestrel_ceb_gone", "back" );
	EXPECT_STREQ( builder.GetVar( "kestrel_ceb_case" ).Get(), "b" );
	EXPECT_STREQ( builder.GetVar( "KESTREL_CEB_MISSING" ).Get(), "" );

	CUtlVector< CUtlString > vecEntries;
	// Left in the vector on purpose: the call must empty its output before filling it.
	vecEntries.Append( CUtlString( "stale=1" ) );
	ASSERT_TRUE( builder.GetEnvironmentStrings( vecEntries ) );
	EXPECT_FALSE( BContains( vecEntries, "stale=1" ) );
	EXPECT_FALSE( BContains( vecEntries, "KESTREL_CEB_CASE=inherited" ) );
	// Kestrel_Ceb_Case was set first and holds the earlier slot, so it comes second from the end.
	EXPECT_EQ( EntryOfLast( vecEntries, 2 ), "Kestrel_Ceb_Case=b" );
	EXPECT_EQ( EntryOfLast( vecEntries, 1 ), "kestrel_ceb_gone=back" );

	// Unsetting again takes the name out of the set ones and keeps it from the child.
	builder.UnsetVar( "KESTREL_CEB_case" );
	EXPECT_STREQ( builder.GetVar( "KESTREL_CEB_CASE" ).Get(), "" );
	ASSERT_TRUE( builder.GetEnvironmentStrings( vecEntries ) );
	// The name has moved from the set map to the unset one, so the inherited value is still held
	// back and does not reappear.
	EXPECT_FALSE( BContains( vecEntries, "KESTREL_CEB_CASE=inherited" ) );
	EXPECT_EQ( EntryOfLast( vecEntries, 1 ), "kestrel_ceb_gone=back" );
}

// Of the 4 reports, the 2 from SetVar carry its joint condition; UnsetVar and GetVar add one each.
// KEPT still being "1" shows that a null value neither clears nor removes a variable.
TEST( ChildEnvironmentBuilder, NullArgumentsAreReportedAndChangeNothing )
{
	CChildEnvironmentBuilder builder;
	builder.SetVar( "KEPT", "1" );
	CAssertCapture asserts;
	builder.SetVar( nullptr, "v" );
	builder.SetVar( "KEPT", nullptr );
	builder.UnsetVar( nullptr );
	EXPECT_STREQ( builder.GetVar( nullptr ).Get(), "" );
	EXPECT_EQ( asserts.CountOf( "pchVar && pchValue" ), 2 );
	EXPECT_EQ( asserts.Count(), 4 ) << asserts.All();
	EXPECT_STREQ( builder.GetVar( "KEPT" ).Get(), "1" );
}

// Run in a child because clearenv would wipe the test's own environment. A takes the first slot
// and B the second; unsetting A frees the first, C moves in, and so C is listed before B. The
// inherited "a" goes too, since A stays unset.
TEST( ChildEnvironmentBuilder, ExecEnvironmentListsInheritedThenSetInSlotOrder )
{
	const ChildOutput_t output = RunChildCapturingOutput( [] {
		clearenv();
		setenv( "KEEP", "1", 1 );
		setenv( "a", "old", 1 );
		setenv( "_KESTREL_SETENV_MANAGER", "1", 1 );
		CChildEnvironmentBuilder builder;
		builder.SetVar( "A", "1" );
		builder.SetVar( "B", "2" );
		builder.UnsetVar( "A" );
		builder.SetVar( "C", "3" ); // takes the slot A freed
		CUtlVector< CUtlString > vecEntries;
		if ( !builder.GetEnvironmentStrings( vecEntries ) )
			return;
		// Its pointers lead into vecEntries, so that vector must stay unchanged until execve has
		// taken the array.
		CNullTerminatedStringArray array( vecEntries );
		char szEnv[] = "env";
		char szNul[] = "-0";
		char *const rgpArgs[] = { szEnv, szNul, nullptr };
		execve( "/usr/bin/env", rgpArgs, array.BuildNullTerminatedStringArray() );
	} );
	EXPECT_EQ( output.m_nExitStatus, 0 );
	// 7 + 4 + 4 bytes. The length is given explicitly because the text holds NULs, at the first of
	// which the string would otherwise end.
	EXPECT_EQ( output.m_strOutput, std::string( "KEEP=1\0C=3\0B=2\0", 15 ) );
}

// If the first name reached the shell unquoted, its second half would run as a command and create
// a file Y; the cd into the scratch directory makes that visible there. The removed B is checked
// by really running the text, not only by comparing it.
TEST( ChildEnvironmentBuilder, ShellAssignmentsQuoteValuesAndLeaveOutNonNames )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CChildEnvironmentBuilder builder;
	builder.SetVar( "X;touch Y", "v" );
	builder.SetVar( "A", "x y" );
	builder.UnsetVar( "B" );
	builder.SetVar( "C", "it's" );
	CUtlStringBuilder sb;
	CAssertCapture asserts;
	EXPECT_TRUE( builder.FormatShellAssignments( sb ) );
	// A quote inside a value closes the quoted part, appears escaped, and opens a new one.
	EXPECT_STREQ( sb.Get(), "env -u B A='x y' C='it'\\''s'" );
	EXPECT_EQ( asserts.CountOf( "X;touch Y" ), 1 ) << asserts.All();

	// The removed variable is inherited by the shell; the command must not see it, not even empty.
	const std::string strCommand = "cd '" + dir.Dir() + "' && " + sb.Get() + " /usr/bin/env -0";
	const ChildOutput_t output = RunChildCapturingOutput( [ & ] {
		setenv( "B", "inherited", 1 );
		execl( "/bin/sh", "sh", "-c", strCommand.c_str(), nullptr );
	} );
	EXPECT_EQ( output.m_nExitStatus, 0 );
	int nSeen = 0;
	for ( const std::string &strRecord : SplitNulRecords( output.m_strOutput ) )
	{
		// The rest of the inherited environment is printed as well, so only the two expected
		// records are counted, not the total.
		nSeen += strRecord == "A=x y" || strRecord == "C=it's";
		// rfind with position 0 gives 0 only when the record starts with "B=", so an empty B would
		// be caught too.
		EXPECT_NE( strRecord.rfind( "B=", 0 ), 0u ) << strRecord;
	}
	EXPECT_EQ( nSeen, 2 ) << output.m_strOutput;
	EXPECT_FALSE( Exists( dir.Path( "Y" ) ) );
}

// At 8 bytes the second record would end exactly at the buffer's end, 4 + 3 + 1 = 8, leaving no
// closing NUL, so the call fails with the first record already written. At 4 bytes even the first
// does not fit and the buffer is all zeros. The literals are split so that a NUL followed by the
// digit 1 is not read as one octal escape.
TEST( ChildEnvironmentBuilder, WriteToBufferPacksNamesAndValues )
{
	CChildEnvironmentBuilder builder;
	builder.SetVar( "A", "1" );
	builder.SetVar( "BB", "" );
	builder.UnsetVar( "GONE" );
	// A, 1, BB and the empty value take 2 + 2 + 3 + 1 bytes; the block needs one more closing NUL.
	const std::string strRecords( "A\0" "1\0" "BB\0" "\0", 8 );
	struct Case
	{
		uint32_t cubBuffer;
		bool bExpected;
		std::string strExpected;
	};
	const Case cases[] = {
		{ 12, true, strRecords + std::string( 4, '\0' ) },
		{ 9, true, strRecords + std::string( 1, '\0' ) },
		{ 8, false, std::string( "A\0" "1\0", 4 ) + std::string( 4, '\0' ) },
		{ 4, false, std::string( 4, '\0' ) },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cubBuffer );
		// Filled with 'x', so each zero found later must have been written by the call.
		std::string strBuffer( c.cubBuffer, 'x' );
		EXPECT_EQ( builder.WriteToBuffer( strBuffer.data(), c.cubBuffer ), c.bExpected );
		EXPECT_EQ( strBuffer, c.strExpected );
	}
	char ch = 'x';
	EXPECT_FALSE( builder.WriteToBuffer( nullptr, 8 ) );
	EXPECT_FALSE( builder.WriteToBuffer( &ch, 0 ) );
	EXPECT_EQ( ch, 'x' );
}

// The pipe cases also show that a descriptor which cannot be synced still counts as success. Only
// the exact spelling LD_LIBRARY_PATH is skipped; the lower-case one is streamed like any other.
TEST( ChildEnvironmentBuilder, WriteToEnvFDStreamsRecordsToFilesAndPipes )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	struct Case
	{
		const char *pszName;
		bool bPipe;
		std::vector< std::pair< const char *, const char * > > vecVars;
		std::string strExpected;
	};
	const Case cases[] = {
		{ "file, exact library path left out", false, { { "A", "1" }, { "LD_LIBRARY_PATH", "/lib" }, { "B", "x=y" } },
			std::string( "A=1\0B=x=y\0", 10 ) },
		{ "pipe, other spelling written", true, { { "ld_library_path", "/lib" }, { "A", "" } }, std::string( "ld_library_path=/lib\0A=\0", 24 ) },
		{ "pipe, nothing set", true, {}, std::string() },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CChildEnvironmentBuilder builder;
		for ( const auto &var : c.vecVars )
			builder.SetVar( var.first, var.second );
		const std::string strPath = dir.Path( "env.bin" );
		int rgfd[ 2 ] = { -1, -1 };
		if ( c.bPipe )
			ASSERT_EQ( pipe( rgfd ), 0 );
		else
			rgfd[ 1 ] = open( strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600 );
		ASSERT_GE( rgfd[ 1 ], 0 );
		builder.SetEnvFD( rgfd[ 1 ] );
		EXPECT_EQ( builder.WriteToEnvFD(), 0 );
		// Must come before the read loop: while a write end is open, read waits for more instead
		// of returning 0. Writing before anyone reads works because these few bytes fit in the
		// pipe.
		close( rgfd[ 1 ] );
		std::string strWritten;
		if ( c.bPipe )
		{
			char rgch[ 256 ];
			ssize_t n;
			while ( ( n = read( rgfd[ 0 ], rgch, sizeof( rgch ) ) ) > 0 )
				strWritten.append( rgch, size_t( n ) );
			close( rgfd[ 0 ] );
		}
		else
		{
			strWritten = ReadText( strPath );
		}
		EXPECT_EQ( strWritten, c.strExpected );
	}
}

TEST( ChildEnvironmentBuilder, WriteToEnvFDFailures )
{
	CChildEnvironmentBuilder builder;
	builder.SetVar( "A", "1" );
	EXPECT_EQ( builder.WriteToEnvFD(), -1 ) << "no descriptor";

	int rgfd[ 2 ];
	ASSERT_EQ( pipe( rgfd ), 0 );
	// With no reader left, a write to the pipe fails with EPIPE.
	close( rgfd[ 0 ] );
	struct sigaction ignore = {}, previous = {};
	ignore.sa_handler = SIG_IGN;
	// By default SIGPIPE would end the test process before write could return its error. The
	// previous handling is put back right after the call.
	sigaction( SIGPIPE, &ignore, &previous );
	CSpewCapture spew;
	builder.SetEnvFD( rgfd[ 1 ] );
	EXPECT_EQ( builder.WriteToEnvFD(), -1 );
	sigaction( SIGPIPE, &previous, nullptr );
	close( rgfd[ 1 ] );
	// One message only, because the first failed record ends the whole write.
	EXPECT_EQ( spew.Count( "WriteToEnvFD: write failed, aborted: Broken pipe" ), 1 );
}

// Digits count up to the first other character, so "12abc" is 12 and "abc" is 0. 4294967296 is 2
// to the 32nd, whose low 32 bits are zero, hence false; one more leaves 1, hence true.
TEST( ChildEnvironmentBuilder, EnvironmentBool )
{
	struct Case
	{
		const char *pszValue; // null: unset
		bool bExpected;
	};
	const Case cases[] = {
		{ nullptr, false }, { "0", false }, { "00", false }, { "abc", false }, { "", false }, { "4294967296", false },
		{ "1", true }, { "-1", true }, { "12abc", true }, { "4294967297", true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszValue ? c.pszValue : "(unset)" );
		CScopedEnv env( "KESTREL_CEB_BOOL", c.pszValue );
		EXPECT_EQ( BGetEnvironmentBool( "KESTREL_CEB_BOOL" ), c.bExpected );
	}
}
