/*
 * Checks how configuration text and key trees change variables, and how command lines are split
 * and read as typed arguments. The configuration tests write text to a scratch file, apply it, and
 * then compare values, lock state and captured messages. Their variables and commands are local
 * objects that join the global list when constructed and leave it when destroyed, so each test
 * uses only its own names. The replication guard is global too and has to be reset after each of
 * these tests. The argument tests work on local CCommandArgs objects and need no fixture.
 */
#include "raro1/convar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{

constexpr char k_szRefused[] = "Attempted to change replicated CVar when you are not the GM";

// Only fills the callback slot: the configuration code reports or skips commands and does not
// dispatch them.
void IgnoreCommand( void *, void *, const ConCommand * )
{
}

class ConVarConfigTest : public testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		SpewSetGroupLevel( "console", 1, 1 );
	}
	// The guard outlives a test that turns it on, and would make later tests refuse changes to
	// replicated variables.
	void TearDown() override { ConCommandBase::SetReplicationGuard( false ); }

	// Reuses one file name, so a second call in a test acts as a later configuration file.
	void Apply( const std::string &text )
	{
		WriteText( m_dir.Path( "test.cfg" ), text );
		ConVar::ApplyConfigFile( m_dir.Path( "test.cfg" ).c_str() );
	}

	CScratchDir m_dir;
};

TEST_F( ConVarConfigTest, FileSetsAndLocksVariables )
{
	ConVar alpha( "@cfgtest.alpha", "1", 0 );
	ConVar beta( "@cfgtest.beta", "default", 0 );
	ConVar gamma( "@cfgtest.gamma", "0", 0 );
	ConVar untouched( "@cfgtest.untouched", "same", 0 );
	ConCommand command( "cfgtest_command", IgnoreCommand );
	CSpewCapture spew;
	// Names match without regard to case. After the unknown name, "5" is looked up as a name,
	// matches nothing and is skipped, so the gamma pair is still read properly. For the command
	// only its name is consumed, so beta and its quoted value follow as a normal pair.
	Apply( "// settings\n"
		   "@CfgTest.Alpha 7\n"
		   "@cfgtest.nosuchvariable 5 @cfgtest.gamma 2\n" // the unknown name's value is read as a name
		   "cfgtest_command @cfgtest.beta \"two words\" /* a block\n comment */\n"
		   "@cfgtest.untouched" );                          // no value before the end: nothing
	EXPECT_STREQ( "7", alpha.GetString() );
	EXPECT_STREQ( "two words", beta.GetString() );
	EXPECT_STREQ( "2", gamma.GetString() );
	EXPECT_STREQ( "same", untouched.GetString() );
	EXPECT_EQ( 1, spew.Count( "ConCommand 'cfgtest_command' not currently supported in config file\n" ) );

	// Set from a file, a variable refuses changes by code until it is unlocked.
	EXPECT_TRUE( alpha.IsLocked() );
	// The text ends after this name, so the loop stops before it reaches the locking step.
	EXPECT_FALSE( untouched.IsLocked() );
	EXPECT_FALSE( alpha.SetValue( "8" ) );
	// The single refusal comes from the SetValue call above; applying the file caused none.
	EXPECT_EQ( 1, spew.Count( k_szRefused ) );
	EXPECT_STREQ( "7", alpha.GetString() );
	// A later file sets it again.
	Apply( "@cfgtest.alpha 9" );
	// ApplyConfigFile unlocks the variable before setting it, so the lock left by the first file
	// does not block the second.
	EXPECT_STREQ( "9", alpha.GetString() );

	// A file that cannot be read changes nothing.
	ConVar::ApplyConfigFile( m_dir.Path( "missing.cfg" ).c_str() );
	ConVar::ApplyConfigFile( nullptr );
	EXPECT_STREQ( "9", alpha.GetString() );
}

// The guard makes SetValue refuse a replicated variable, but ApplyConfigFile locks it whatever
// SetValue returned.
TEST_F( ConVarConfigTest, GuardedVariableIsLockedUnchanged )
{
	ConVar replicated( "@cfgtest.replicated", "old", FCVAR_REPLICATED );
	ConCommandBase::SetReplicationGuard( true );
	CSpewCapture spew;
	Apply( "@cfgtest.replicated new" );
	EXPECT_STREQ( "old", replicated.GetString() );
	EXPECT_TRUE( replicated.IsLocked() );
	EXPECT_EQ( 1, spew.Count( k_szRefused ) );
}

// Tokens longer than the reader takes are refused whole, never used cut short.
TEST_F( ConVarConfigTest, OverlongTokensAreRefused )
{
	// One "@" and 8,190 letters make 8,191 bytes, exactly the longest token accepted.
	const std::string strLongName = "@" + std::string( ConVar::k_cchMaxConfigToken - 1, 'n' );
	ConVar longName( strLongName.c_str(), "initial", 0 );
	ConVar plain( "@cfgtest.plain", "initial", 0 );
	CSpewCapture spew;

	// As a name: one byte over matches nothing, even though its first 8,191 bytes name a variable.
	Apply( strLongName + "x 5 @cfgtest.plain 6" );
	// With the extra "x" the name has 8,192 bytes. The token buffer has room for that many plus
	// the terminator, so the length exceeds the limit and the token is known to be cut. The "5" is
	// then tried as a name, and the plain pair after it still applies.
	EXPECT_STREQ( "initial", longName.GetString() );
	EXPECT_FALSE( longName.IsLocked() );
	EXPECT_STREQ( "6", plain.GetString() );
	Apply( strLongName + " 5" );
	EXPECT_STREQ( "5", longName.GetString() );

	// As a value: the variable stays as it was, unlocked, and the warning names it.
	plain.SetLocked( false );
	// The earlier file locked this variable, so it was unlocked first to show that a refused value
	// does not lock it. The last name has no value and changes nothing either.
	Apply( "@cfgtest.plain " + std::string( 9000, 'v' ) + " @cfgtest.plain" );
	EXPECT_STREQ( "6", plain.GetString() );
	EXPECT_FALSE( plain.IsLocked() );
	EXPECT_EQ( 1, spew.Count( "Config file value for '@cfgtest.plain' is longer than 8191 bytes" ) );
	// The quotes do not count towards the limit: a quoted value of exactly 8,191 bytes is stored
	// whole.
	Apply( "@cfgtest.plain \"" + std::string( ConVar::k_cchMaxConfigToken, 'v' ) + "\"" );
	EXPECT_EQ( std::string( ConVar::k_cchMaxConfigToken, 'v' ), plain.GetString() );
}

// Covers each way a key can be passed over: wrong prefix, locked or guarded variable, unknown
// name, deeper nesting and a command.
TEST_F( ConVarConfigTest, KeyValuesOverrides )
{
	ConVar first( "@kvtest.first", "1", 0 );
	ConVar second( "@kvtest.second", "2", 0 );
	ConVar locked( "@kvtest.locked", "3", 0 );
	ConVar guarded( "@kvtest.guarded", "4", FCVAR_REPLICATED );
	ConVar section( "@kvtest.section", "5", 0 );
	ConCommand command( "kvtest_command", IgnoreCommand );
	locked.SetLocked( true );
	ConCommandBase::SetReplicationGuard( true );

	KeyValuesPtr pTree( new KeyValues( "config" ) );
	// The part after the prefix is matched without regard to case, and the integer is read back as
	// the text "10".
	pTree->FindKey( "convar_@KVTest.First", true )->SetInt( 10 );
	pTree->FindKey( "ConVar_@kvtest.second", true )->SetString( "20" ); // the prefix must match exactly
	pTree->FindKey( "convar_@kvtest.locked", true )->SetString( "30" );
	pTree->FindKey( "convar_@kvtest.guarded", true )->SetString( "40" );
	// The slash creates a sub-key, so the key for the variable is a section and GetString falls
	// back to "". The variable is therefore set to empty text, not left at "5".
	pTree->FindKey( "convar_@kvtest.section/inner", true )->SetString( "x" );
	pTree->FindKey( "convar_@kvtest.unknown", true )->SetString( "60" );
	pTree->FindKey( "nested/convar_@kvtest.second", true )->SetString( "70" ); // only direct sub-keys
	pTree->FindKey( "convar_kvtest_command", true )->SetString( "x" );
	CAssertCapture asserts;
	ConVar::ApplyKeyValuesOverrides( pTree.get() );
	// A null tree gives the loop no first key, so nothing happens.
	ConVar::ApplyKeyValuesOverrides( nullptr );
	EXPECT_STREQ( "10", first.GetString() );
	EXPECT_STREQ( "2", second.GetString() );
	EXPECT_STREQ( "3", locked.GetString() );
	EXPECT_STREQ( "4", guarded.GetString() );
	EXPECT_STREQ( "", section.GetString() ); // a section has no text
	// Unlike a configuration file, an override from a tree leaves the variable unlocked.
	EXPECT_FALSE( first.IsLocked() );
	EXPECT_EQ( 1, asserts.CountOf( "false" ) ); // the command
}

TEST( CommandArgs, Tokenize )
{
	struct Case { const char *pszLine; const char *pszCommand; std::vector< std::string > args; };
	const Case cases[] = {
		{ "  cmd  one \"two three\"  four", "cmd", { "one", "two three", "four" } },
		{ "cmd \"unterminated quote", "cmd", { "unterminated quote" } },
		{ "cmd \"\" x", "cmd", { "", "x" } },
		{ "cmd \"ab\"cd", "cmd", { "ab", "cd" } },
		{ "single", "single", {} },
		{ "", "", {} },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszLine );
		CCommandArgs args;
		// Old contents show that Tokenize replaces both the command and the arguments.
		args.Set( "old", "stale" );
		args.Tokenize( c.pszLine );
		EXPECT_STREQ( c.pszCommand, args.GetCommand() );
		std::vector< std::string > got;
		for ( int i = 1; i <= args.Count(); ++i )
			got.push_back( args.Arg( i ) );
		EXPECT_EQ( c.args, got );
	}

	std::string line = "many";
	// 35 arguments go past the limit of 30, so a31 to a35 are dropped and index 31 reads as "",
	// just like index 0.
	for ( int i = 1; i <= 35; ++i )
		line += " a" + std::to_string( i );
	CCommandArgs many;
	many.Tokenize( line.c_str() );
	EXPECT_EQ( 30, many.Count() );
	EXPECT_STREQ( "a30", many.Arg( 30 ) );
	EXPECT_STREQ( "", many.Arg( 31 ) );
	EXPECT_STREQ( "", many.Arg( 0 ) );
}

TEST( CommandArgs, SettersAndTypedArguments )
{
	CCommandArgs args;
	args.Set( "cmd", "a", nullptr, "", "b" );
	EXPECT_EQ( 2, args.Count() );
	CUtlVector< CUtlString > list;
	list.Append( CUtlString( "c" ) );
	list.Append( CUtlString( "" ) );
	list.Append( CUtlString( "d" ) );
	// The earlier "a" and "b" stay, "c" and "d" go after them, and the empty entry is skipped.
	args.SetFromList( "other", list );
	args.AddArgumentAtFront( "front" );
	args.AddArgument( "back" );
	EXPECT_STREQ( "other", args.GetCommand() );
	std::string joined;
	for ( int i = 1; i <= args.Count(); ++i )
		joined += std::string( args.Arg( i ) ) + ",";
	EXPECT_EQ( "front,a,b,c,d,back,", joined );

	// 4000000000 is too large for a signed 32-bit integer but fits an unsigned one; the last
	// number is the largest 64-bit unsigned value.
	args.Set( "n", "-12", "2.5", "4000000000", "18446744073709551615" );
	EXPECT_EQ( -12, args.ArgInt( 1 ) );
	EXPECT_FLOAT_EQ( 2.5f, args.ArgFloat( 2 ) );
	EXPECT_EQ( 4000000000u, args.ArgUint( 3 ) );
	EXPECT_EQ( 18446744073709551615ull, args.ArgUint64( 4 ) );
	uint64_t ulValue = 1;
	EXPECT_TRUE( args.BArgUint64( 3, &ulValue ) );
	EXPECT_EQ( 4000000000ull, ulValue );
	args.Set( "n", "x", "12x" );
	// "x" has no digits to read, while "12x" below is read up to the "x".
	EXPECT_FALSE( args.BArgUint64( 1, &ulValue ) );
	EXPECT_TRUE( args.BArgUint64( 2, &ulValue ) );
	EXPECT_EQ( 12u, ulValue );
	// There are only two arguments, so index 5 reads as "" and no digits are found.
	EXPECT_FALSE( args.BArgUint64( 5, &ulValue ) );
}

// Words that are not a prefix of "true" or "false" are read as numbers: "-1" is non-zero and so
// true, while "yes" reads as 0.
TEST( CommandArgs, ArgBool )
{
	struct Case { const char *pszArg; bool bExpected; };
	const Case cases[] = {
		{ "t", true }, { "tr", true }, { "TRUE", true }, { "f", false }, { "fa", false }, { "False", false },
		{ "0", false }, { "2", true }, { "-1", true }, { "truex", false }, { "yes", false },
	};
	for ( const Case &c : cases )
	{
		CCommandArgs args;
		args.AddArgument( c.pszArg );
		EXPECT_EQ( c.bExpected, args.ArgBool( 1 ) ) << c.pszArg;
	}
	// An empty argument, or none at all, is a prefix of "true".
	CCommandArgs empty;
	empty.Tokenize( "cmd \"\"" );
	EXPECT_TRUE( empty.ArgBool( 1 ) );
	// Index 2 is past the end, and Arg gives the same "" as for the empty argument.
	EXPECT_TRUE( empty.ArgBool( 2 ) );
}

TEST( CommandArgs, RequiredCounts )
{
	// The argument-count messages go to the "console" group at level 1.
	SpewSetGroupLevel( "console", 1, 1 );
	CCommandArgs args;
	args.Set( "cmd", "a", "b" );
	CSpewCapture spew;
	EXPECT_TRUE( args.BRequireArgs( 2 ) );
	EXPECT_TRUE( args.BRequireMaxArgs( 2 ) );
	EXPECT_TRUE( args.BRequireMaxArgs( 5 ) );
	// A check that passes prints nothing, so the list compared below holds only the two failures,
	// in call order.
	EXPECT_EQ( 0u, spew.Total() );
	EXPECT_FALSE( args.BRequireArgs( 3 ) );
	EXPECT_FALSE( args.BRequireMaxArgs( 1 ) );
	EXPECT_EQ( ( std::vector< std::string >{ "Incorrect number of arguments.  3 arguments required, 2 were given.\n", "Too many arguments. 1 arguments at most." } ),
		spew.Spews() );
}

} // namespace
