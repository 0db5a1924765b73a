/*
 * Exercises the one process-wide command line through its public interface. Because that object is
 * shared, tests that replace the arguments hold a CCommandLineScope, which puts the earlier ones
 * back. Registered options are not restored: apart from the static pair, what a test registers
 * stays in the list for later tests. Most tests follow one path: SetArgs replaces the arguments,
 * Option turns a name into a handle, and Args or GetCmdLine shows the outcome.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scratchdir.h"
#include "strata/commandline.h"
#include "zuza0/platform.h"
#include "zuza0/testsupport/spewcapture.h"

// Registered before main like every switch of the program.
static CCommandLineOption s_optStatic( "-statictestswitch", "A switch registered at static initialisation" );
// Shares the handle of the object above. Static objects are destroyed in reverse order, so this
// one removes the entry and the other then finds it gone.
static CCommandLineOption s_optStaticAgain( "-STATICTESTSWITCH", "Same switch, other spelling" );

// The saved process arguments as they were during static initialisation (the test framework later
// takes its own switches out of the vector in place).
static const std::vector< std::string > s_vecSavedArgs = [] {
	int argc = 0;
	char **argv = Plat_GetCommandLineArgs( &argc );
	std::vector< std::string > args;
	for ( int i = 0; i < argc; ++i )
		args.emplace_back( argv[ i ] ? argv[ i ] : "" );
	return args;
}();

namespace
{

KestrelStdLib::ICommandLine *Cmd()
{
	return CommandLine();
}

// Puts the process command line back as it was when the scope began: a test that replaces it must not
// leave its arguments to the tests after it.
class CCommandLineScope
{
public:
	// Copies the texts, because the pointers from GetParm do not outlive the replacement of the
	// arguments.
	CCommandLineScope()
	{
		for ( int i = 0; i < Cmd()->ParmCount(); ++i )
			m_vecArgs.emplace_back( Cmd()->GetParm( i ) );
	}
	~CCommandLineScope()
	{
		std::vector< char * > argv;
		for ( std::string &s : m_vecArgs )
			argv.push_back( s.data() );
		// Ends the array with a null as main's argv does; the count passed below leaves it out.
		argv.push_back( nullptr );
		Cmd()->CreateCmdLine( ( int )m_vecArgs.size(), argv.data() );
	}
	// A copy would restore the arguments a second time, at the end of its own life.
	CCommandLineScope( const CCommandLineScope & ) = delete;
	CCommandLineScope &operator=( const CCommandLineScope & ) = delete;

private:
	std::vector< std::string > m_vecArgs;
};

// Replaces the process command line with "prog" followed by the arguments.
void SetArgs( const std::vector< std::string > &args )
{
	std::vector< std::string > storage = { "prog" };
	storage.insert( storage.end(), args.begin(), args.end() );
	// Pointers are collected only after storage is complete, since an insertion may move the
	// strings.
	std::vector< char * > argv;
	for ( std::string &s : storage )
		argv.push_back( s.data() );
	Cmd()->CreateCmdLine( ( int )argv.size(), argv.data() );
}

// The arguments without the program name at index 0.
std::vector< std::string > Args()
{
	std::vector< std::string > out;
	for ( int i = 1; i < Cmd()->ParmCount(); ++i )
		out.emplace_back( Cmd()->GetParm( i ) );
	return out;
}

// Repeated calls with one name give the same handle, so tests can call this inline. The name is
// stored as a pointer, so pass literals.
HParam Option( const char *pszName )
{
	return Cmd()->RegisterOption( pszName, "" );
}

void WriteFile( const std::string &path, const std::string &text )
{
	// Binary mode keeps "\r\n" as written on every platform. The stream closes on return, before
	// the file is read back.
	std::ofstream out( path, std::ios::binary );
	out << text;
}

} // namespace

// Needs the original arguments, which is why every test that replaces them restores them
// afterwards.
TEST( CommandLine, StartsFromTheProcessArguments )
{
	ASSERT_FALSE( s_vecSavedArgs.empty() );
	// Static option objects already created the command line from the saved arguments.
	ASSERT_EQ( Cmd()->ParmCount(), ( int )s_vecSavedArgs.size() );
	for ( int i = 0; i < Cmd()->ParmCount(); ++i )
		EXPECT_EQ( Cmd()->GetParm( i ), s_vecSavedArgs[ i ] );
	EXPECT_NE( s_optStatic.m_hParam, KestrelStdLib::ICommandLine::InvalidHParam() );
	// The two spellings differ only in case and share one entry, whose help text is that of the
	// first registration.
	EXPECT_EQ( s_optStatic.m_hParam, s_optStaticAgain.m_hParam );
	EXPECT_STREQ( Cmd()->GetOptionHelp( s_optStatic ), "A switch registered at static initialisation" );
}

TEST( CommandLine, CheckParmAndValues )
{
	const CCommandLineScope restore;
	struct Case
	{
		std::vector< std::string > args;
		const char *pszOption;
		const char *pszMatch;     // null: absent
		const char *pszValue;     // null: no value
		// 0 means not found, since index 0 is the program name.
		int nFindIndex;
	};
	// An empty value and no value are different outcomes: "-foo=" gives "", a lone "-foo" gives
	// null. In the "--" case CheckParm reports nothing while FindParm still answers 3.
	const Case cases[] = {
		{ { "-foo", "bar" }, "-foo", "-foo", "bar", 1 },
		{ { "-FOO=3" }, "-foo", "-FOO=3", "3", 1 },
		{ { "-foobar" }, "-foo", nullptr, nullptr, 0 },
		{ { "-foo", "-bar" }, "-foo", "-foo", nullptr, 1 },
		{ { "-foo", "+x" }, "-foo", "-foo", nullptr, 1 },
		{ { "-foo" }, "-foo", "-foo", nullptr, 1 },
		{ { "x", "-foo=" }, "-foo", "-foo=", "", 2 },
		{ { "-a", "--", "-foo" }, "-foo", nullptr, nullptr, 3 },
		{ { "-foo", "1", "-foo", "2" }, "-foo", "-foo", "1", 1 },
		// A name ending in '=' takes the rest of the argument, whatever follows the name.
		{ { "-n=7" }, "-n=", "-n=7", "7", 1 },
		{ { "-N=" }, "-n=", "-N=", "", 1 },
		{ { "-nx" }, "-n=", nullptr, nullptr, 0 },
		{ {}, "-foo", nullptr, nullptr, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::PrintToString( c.args ) + " " + c.pszOption );
		SetArgs( c.args );
		const HParam h = Option( c.pszOption );
		ASSERT_NE( h, KestrelStdLib::ICommandLine::InvalidHParam() );
		// A sentinel: with a valid handle, CheckParm must overwrite it with null even when the
		// switch is absent.
		const char *pszValue = "untouched";
		const char *pszMatch = Cmd()->CheckParm( h, &pszValue );
		if ( c.pszMatch )
			EXPECT_STREQ( pszMatch, c.pszMatch );
		else
			EXPECT_EQ( pszMatch, nullptr );
		if ( c.pszValue )
			EXPECT_STREQ( pszValue, c.pszValue );
		else
			EXPECT_EQ( pszValue, nullptr );
		EXPECT_STREQ( Cmd()->ParmValue( h, "dflt" ), c.pszValue ? c.pszValue : "dflt" );
		EXPECT_EQ( Cmd()->FindParm( h ), c.nFindIndex );
	}
}

TEST( CommandLine, NumericValues )
{
	const CCommandLineScope restore;
	// Covers a value in the next argument, one behind '=', a hexadecimal one (0x10 is 16) and, in
	// last place, a switch with no value, which falls back to the default.
	SetArgs( { "-i", "42", "-f=2.5", "-x", "0x10", "-bare" } );
	EXPECT_EQ( Cmd()->ParmValueInt( Option( "-i" ), 7 ), 42 );
	EXPECT_EQ( Cmd()->ParmValueInt( Option( "-x" ), 7 ), 16 );
	EXPECT_EQ( Cmd()->ParmValueInt( Option( "-bare" ), 7 ), 7 );
	EXPECT_EQ( Cmd()->ParmValueInt( Option( "-missing" ), 7 ), 7 );
	EXPECT_FLOAT_EQ( Cmd()->ParmValueFloat( Option( "-f" ), 1.0f ), 2.5f );
	EXPECT_FLOAT_EQ( Cmd()->ParmValueFloat( Option( "-missing" ), 1.0f ), 1.0f );
}

TEST( CommandLine, InvalidHandlesAnswerAbsent )
{
	const CCommandLineScope restore;
	SetArgs( { "-foo", "bar" } );
	// Three ways to have no usable name: the invalid handle, an index beyond the registered
	// entries, and a live entry whose name is empty.
	const HParam handles[] = { KestrelStdLib::ICommandLine::InvalidHParam(), 100000, Option( "" ) };
	for ( HParam h : handles )
	{
		SCOPED_TRACE( h );
		const char *pszValue = "untouched";
		EXPECT_EQ( Cmd()->CheckParm( h, &pszValue ), nullptr );
		// Unlike an absent switch, an unusable handle leaves the output pointer as it was.
		EXPECT_STREQ( pszValue, "untouched" );
		EXPECT_STREQ( Cmd()->ParmValue( h, "d" ), "d" );
		EXPECT_EQ( Cmd()->ParmValueInt( h, 5 ), 5 );
		EXPECT_EQ( Cmd()->FindParm( h ), 0 );
		Cmd()->AppendParm( h, "x" );
		Cmd()->RemoveParm( h );
		EXPECT_EQ( Args(), ( std::vector< std::string >{ "-foo", "bar" } ) );
	}
	EXPECT_EQ( Cmd()->GetOptionNameIfValid( 100000 ), nullptr );
	EXPECT_EQ( Cmd()->GetOptionNameIfValid( -1 ), nullptr );
}

TEST( CommandLine, RegistrationIsCaselessAndOrdered )
{
	// The names must be new to the list: one registered earlier would keep its old place and break
	// the order checked at the end.
	const HParam hFoo = Cmd()->RegisterOption( "-regfoo", "first help" );
	EXPECT_EQ( Cmd()->RegisterOption( "-RegFoo", "second help" ), hFoo );
	EXPECT_STREQ( Cmd()->GetOptionHelp( hFoo ), "first help" );
	const HParam hBar = Cmd()->RegisterOption( "-regbar", "bar help" );
	EXPECT_NE( hBar, hFoo );
	EXPECT_EQ( Cmd()->RegisterOption( nullptr, "h" ), KestrelStdLib::ICommandLine::InvalidHParam() );
	EXPECT_EQ( Cmd()->RegisterOption( "-x", nullptr ), KestrelStdLib::ICommandLine::InvalidHParam() );

	std::vector< std::string > names;
	for ( HParam h = Cmd()->FirstOption(); h != KestrelStdLib::ICommandLine::InvalidHParam(); h = Cmd()->NextOption( h ) )
		names.emplace_back( Cmd()->GetOptionName( h ) );
	// ASSERT, because the indexing below subtracts from the size.
	ASSERT_GE( names.size(), 3u );
	EXPECT_EQ( names[ 0 ], "-statictestswitch" );
	EXPECT_EQ( names[ names.size() - 2 ], "-regfoo" );
	EXPECT_EQ( names[ names.size() - 1 ], "-regbar" );
}

TEST( CommandLine, PrintOptionsListsEveryOption )
{
	// PrintOptions writes to the "console" group at level 1, so the group's level is set before
	// the capture starts.
	SpewSetGroupLevel( "console", 1, 1 );
	Cmd()->RegisterOption( "-printme", "printed help" );
	CSpewCapture spew;
	Cmd()->PrintOptions();
	EXPECT_EQ( spew.Count( "----------------------------------------\n" ), 2 );
	EXPECT_EQ( spew.Count( "Command line options:\n" ), 1 );
	EXPECT_EQ( spew.Count( "\"-printme\" : printed help\n" ), 1 );
	EXPECT_EQ( spew.Count( "\"-statictestswitch\" : A switch registered at static initialisation\n" ), 1 );
}

TEST( CommandLine, JoinedLineIsQuoted )
{
	const CCommandLineScope restore;
	SetArgs( { "-a", "it's", "" } );
	// A single quote inside an argument closes the quoting, adds an escaped quote and opens it
	// again. The empty argument stays visible as ''.
	EXPECT_STREQ( Cmd()->GetCmdLine(), "'prog' '-a' 'it'\\''s' ''" );
	// Zero arguments still count as created, so the next Cmd() call does not bring the process
	// arguments back.
	Cmd()->CreateCmdLine( 0, nullptr );
	EXPECT_STREQ( Cmd()->GetCmdLine(), "" );
	EXPECT_EQ( Cmd()->ParmCount(), 0 );
}

TEST( CommandLine, AppendAndRemove )
{
	const CCommandLineScope restore;
	SetArgs( { "-keep" } );
	Cmd()->AppendParm( Option( "-n" ), "5" );
	// The name already ends in '=', so the result is "-m=5" and not "-m==5".
	Cmd()->AppendParm( Option( "-m=" ), "5" );
	Cmd()->AppendParm( Option( "-n" ), "6" ); // an existing occurrence stays
	EXPECT_EQ( Args(), ( std::vector< std::string >{ "-keep", "-n=5", "-m=5", "-n=6" } ) );
	EXPECT_STREQ( Cmd()->GetCmdLine(), "'prog' '-keep' '-n=5' '-m=5' '-n=6'" );
	// The earlier "-n=5" wins over the appended "-n=6", since the search stops at the first match.
	EXPECT_STREQ( Cmd()->ParmValue( Option( "-n" ), "" ), "5" );

	SetArgs( { "-a", "-v", "value", "-b" } );
	Cmd()->RemoveParm( Option( "-v" ) ); // only the switch goes; its value stays
	EXPECT_EQ( Args(), ( std::vector< std::string >{ "-a", "value", "-b" } ) );
	EXPECT_STREQ( Cmd()->GetCmdLine(), "'prog' '-a' 'value' '-b'" );
	Cmd()->RemoveParm( Option( "-absent" ) );
	EXPECT_EQ( Args().size(), 3u );
}

TEST( CommandLine, GetParmOutOfRangeAsserts )
{
	const CCommandLineScope restore;
	SetArgs( { "-x" } );
	CAssertCapture asserts;
	// The count itself is the first index past the end; -1 covers the other side.
	EXPECT_STREQ( Cmd()->GetParm( Cmd()->ParmCount() ), "" );
	EXPECT_STREQ( Cmd()->GetParm( -1 ), "" );
	EXPECT_EQ( asserts.CountOf( "m_vecParms.IsValidIndex( nIndex )" ), 2 );
	EXPECT_STREQ( Cmd()->GetParm( 1 ), "-x" );
}

TEST( CommandLine, ParameterFiles )
{
	const CCommandLineScope restore;
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	WriteFile( dir.Path( "two.txt" ), "-x 1\r\n-y\n" );
	WriteFile( dir.Path( "empty.txt" ), "" );
	// Holds an "@" token naming a real file, so a second level of expansion would show up as "-x 1
	// -y".
	WriteFile( dir.Path( "nested.txt" ), "@" + dir.Path( "two.txt" ) + " 'a b'" );
	const std::string two = "@" + dir.Path( "two.txt" );
	const std::string empty = "@" + dir.Path( "empty.txt" );
	const std::string nested = "@" + dir.Path( "nested.txt" );
	const std::string missing = "@" + dir.Path( "missing.txt" );

	struct Case
	{
		std::vector< std::string > args;
		std::vector< std::string > expanded;
		// Expected number of "not found" messages, which is also checked against everything
		// spewed, so any other message fails the case.
		int nSkipLines;
	};
	const Case cases[] = {
		{ { "-a", two, "-b" }, { "-a", "-x", "1", "-y", "-b" }, 0 },
		{ { empty, "-b" }, { "-b" }, 0 },
		{ { missing, two }, { missing, "-x", "1", "-y" }, 1 },
		{ { missing }, { missing }, 1 },
		// Tokens from a file are not expanded again.
		{ { nested }, { two, "a b" }, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::PrintToString( c.args ) );
		// Also resets the once-only state, so every case expands anew.
		SetArgs( c.args );
		const std::string lineBefore = Cmd()->GetCmdLine();
		CSpewCapture spew;
		Cmd()->ExpandParameterFiles();
		EXPECT_EQ( Args(), c.expanded );
		EXPECT_STREQ( Cmd()->GetParm( 0 ), "prog" );
		EXPECT_EQ( spew.Count( "Parameter file '" + dir.Path( "missing.txt" ) + "' not found, skipping...\n" ), c.nSkipLines );
		EXPECT_EQ( ( int )spew.Total(), c.nSkipLines );
		if ( c.expanded == c.args )
		{
			EXPECT_EQ( Cmd()->GetCmdLine(), lineBefore ); // nothing loaded: nothing changes
		}
	}

	// The joined line takes a file's text as it is, after a blank.
	SetArgs( { two } );
	Cmd()->ExpandParameterFiles();
	// "\r\n" became two blanks and the final "\n" one, hence the double blank and the trailing
	// one. The file's text is not quoted, unlike the program name.
	EXPECT_STREQ( Cmd()->GetCmdLine(), "'prog' -x 1  -y " );

	// Once per creation: a second call leaves the "@" token from the file alone; a new creation
	// expands again.
	SetArgs( { nested } );
	Cmd()->ExpandParameterFiles();
	Cmd()->ExpandParameterFiles();
	EXPECT_EQ( Args(), ( std::vector< std::string >{ two, "a b" } ) );
	SetArgs( { two } );
	Cmd()->ExpandParameterFiles();
	EXPECT_EQ( Args(), ( std::vector< std::string >{ "-x", "1", "-y" } ) );
}
