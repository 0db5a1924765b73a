/*
 * Runs FindProgramInPath against a scratch tree of directories in which "tool" is a plain file, an
 * executable or a directory. Each case sets PATH and the working directory, then compares the
 * returned path as text. Both are process-wide, so they are put back afterwards.
 */
#include "common/linuxhelpers/programsearch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"

TEST( ProgramSearch, FirstExecutableAlongPath )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	// "c/tool" is a directory with execute bits set, so it shows that the permission bits alone
	// are not enough for a match.
	for ( const char *pszSub : { "a", "b", "c", "c/tool", "d" } )
		ASSERT_EQ( mkdir( dir.Path( pszSub ).c_str(), 0755 ), 0 );
	WriteText( dir.Path( "a/tool" ), "" ); // not executable
	WriteText( dir.Path( "b/tool" ), "" );
	// Execute permission for the owner alone is enough to be found.
	ASSERT_EQ( chmod( dir.Path( "b/tool" ).c_str(), 0700 ), 0 );
	WriteText( dir.Path( "d/tool" ), "" );
	ASSERT_EQ( chmod( dir.Path( "d/tool" ).c_str(), 0755 ), 0 );

	struct Case
	{
		const char *pszName;
		std::string strPath; // "-": PATH unset
		const char *pszProgram;
		std::string strExpected;
		// The default "d" holds an executable "tool", so the empty PATH entry resolves to
		// "./tool". The slash case uses "." instead, from where "b/tool" can be reached.
		const char *pszWorkingDir = "d";
	};
	const Case cases[] = {
		{ "non-executable and directories passed over", dir.Path( "a" ) + ":" + dir.Path( "c" ) + ":" + dir.Path( "b" ) + ":" + dir.Path( "d" ), "tool",
			dir.Path( "b/tool" ) },
		{ "order of the entries", dir.Path( "d" ) + ":" + dir.Path( "b" ), "tool", dir.Path( "d/tool" ) },
		{ "an empty entry is the working directory", dir.Path( "a" ) + "::" + dir.Path( "b" ), "tool", "./tool" },
		{ "not found", dir.Path( "a" ), "tool", "" },
		{ "a name with a slash is not searched", dir.Path( "d" ), "b/tool", "b/tool", "." },
		{ "unset PATH: the system directories", "-", "sh", "/bin/sh" },
		{ "empty name", dir.Path( "d" ), "", "" },
	};
	char szPrevious[ 4096 ];
	// Remembered because the loop changes the working directory of the whole process.
	ASSERT_TRUE( getcwd( szPrevious, sizeof( szPrevious ) ) );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		ASSERT_EQ( chdir( dir.Path( c.pszWorkingDir ).c_str() ), 0 );
		// Scoped to one pass of the loop, so each case starts from the original PATH; a null value
		// stands for an unset variable.
		CScopedEnv path( "PATH", c.strPath == "-" ? nullptr : c.strPath.c_str() );
		EXPECT_EQ( std::string( FindProgramInPath( c.pszProgram ).Get() ), c.strExpected );
	}
	ASSERT_EQ( chdir( szPrevious ), 0 );
}
