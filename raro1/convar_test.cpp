/*
 * Checks console variables and commands from the outside: their text, numeric forms, bounds,
 * callbacks, locks, flags, list membership and reverts. Expected results are compared with the
 * variable's getters, with a shared callback log, and with captured asserts and spew. Constructing
 * a variable registers it at once, so a test's locals join process-wide state and leave it when
 * they are destroyed. The fixture resets the log before a test, and the accessor and replication
 * guard after it, so that one test does not colour the next.
 */
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/convar.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{

// Has to be global because a plain change callback is a bare function pointer and can carry no
// state. Entries read "name:old->new".
std::vector< std::string > g_vecCallbackLog;

// The variable already holds the new text when this runs, so the old text can only come from the
// argument. Both are copied into the log, since the old text is freed after the callbacks return.
void LogCallback( ConVar *pVar, const char *pOldValue )
{
	g_vecCallbackLog.push_back( std::string( pVar->GetName() ) + ":" + pOldValue + "->" + pVar->GetString() );
}

// Logs nothing. It only serves as a second plain callback, to provoke the assert on installing
// over an existing one.
void OtherCallback( ConVar *, const char * )
{
}

// The user data is a C string with two uses: it prefixes the log entry, and its pointer is the key
// for removing the callback.
void DataCallback( void *pUserData, ConVar *pVar, const char *pOldValue )
{
	g_vecCallbackLog.push_back( std::string( static_cast< const char * >( pUserData ) ) + ":" + pOldValue + "->" + pVar->GetString() );
}

// One expected value per numeric form, because the forms are stored separately and can disagree:
// the text "-3" gives n = -3 but un64 = 0.
struct Numbers
{
	float fl;
	int n;
	int64_t n64;
	uint64_t un64;
	double d;
};

void ExpectNumbers( const ConVar &var, const Numbers &expected )
{
	EXPECT_FLOAT_EQ( var.GetFloat(), expected.fl );
	EXPECT_EQ( var.GetInt(), expected.n );
	EXPECT_EQ( var.GetInt64(), expected.n64 );
	EXPECT_EQ( var.GetUint64(), expected.un64 );
	EXPECT_DOUBLE_EQ( var.GetDouble(), expected.d );
	// The boolean is expected to follow the int, not the float, so a value such as 0.5 would count
	// as false.
	EXPECT_EQ( var.GetBool(), expected.n != 0 );
}

// Compares addresses, not names, so another entry with the same name is not mistaken for this one.
bool IsListed( const ConCommandBase *pBase )
{
	for ( const ConCommandBase *p = ConCommandBase::GetCommandList(); p; p = p->GetNext() )
	{
		if ( p == pBase )
			return true;
	}
	return false;
}

class ConVarTest : public testing::Test
{
protected:
	void SetUp() override
	{
		g_vecCallbackLog.clear();
		// Refused changes are reported to the "console" group at level 1, and several tests count
		// those messages.
		SpewSetGroupLevel( "console", 1, 1 );
	}
	void TearDown() override
	{
		// Accessor and guard are static and outlive the test. Resetting them here also covers a
		// test that stopped early at a failed ASSERT.
		ConCommandBase::ClearAccessorForTesting();
		ConCommandBase::SetReplicationGuard( false );
	}
};

TEST_F( ConVarTest, DefaultTextGivesEveryNumber )
{
	struct Case
	{
		const char *pszDefault;
		Numbers numbers;
	};
	// Integer parsing stops at the first character that is no digit, so "2.75" gives 2. With a
	// 64-bit long, "9000000000" reaches the int as 9000000000 - 2 * 4294967296 = 410065408.
	const Case cases[] = {
		{ "1000", { 1000.0f, 1000, 1000, 1000, 1000.0 } },
		{ "", { 0, 0, 0, 0, 0 } },
		{ "2.75", { 2.75f, 2, 2, 2, 2.75 } },
		// The unsigned parser takes no sign; the int is strtol's long narrowed to int.
		{ "-3", { -3.0f, -3, -3, 0, -3.0 } },
		{ "9000000000", { 9e9f, ( int )9000000000LL, 9000000000LL, 9000000000ULL, 9e9 } },
		{ "18446744073709551615", { 1.8446744e19f, ( int )LONG_MAX, INT64_MAX, UINT64_MAX, 1.8446744073709552e19 } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszDefault );
		// The same name can be reused on each pass because the previous variable is destroyed at
		// the end of the loop body.
		ConVar var( "@test_default", c.pszDefault, 0 );
		EXPECT_STREQ( var.GetString(), c.pszDefault );
		EXPECT_STREQ( var.GetDefault(), c.pszDefault );
		EXPECT_TRUE( var.IsUnchanged() );
		ExpectNumbers( var, c.numbers );
	}
}

TEST_F( ConVarTest, BoundsClampEveryForm )
{
	ConVar var( "@test_bounded", "5", 0, "help", true, 0.0f, true, 10.0f );
	struct Case
	{
		const char *pszForm;
		// A lambda without captures converts to this pointer type, which lets one table reach all
		// the SetValue overloads.
		bool ( *pfnSet )( ConVar & );
		const char *pszText;
		float flExpected;
	};
	// The text shows which path was taken. Clamped text, float and double values are written with
	// six decimals ("10.000000"), clamped integers as integers ("10"), and text within bounds is
	// kept as given ("7").
	const Case cases[] = {
		{ "text 25", []( ConVar &v ) { return v.SetValue( "25" ); }, "10.000000", 10.0f },
		{ "text -4", []( ConVar &v ) { return v.SetValue( "-4" ); }, "0.000000", 0.0f },
		{ "text 7", []( ConVar &v ) { return v.SetValue( "7" ); }, "7", 7.0f },
		{ "int 25", []( ConVar &v ) { return v.SetValue( 25 ); }, "10", 10.0f },
		{ "int64 -1", []( ConVar &v ) { return v.SetValue( ( int64_t )-1 ); }, "0", 0.0f },
		{ "uint64 99", []( ConVar &v ) { return v.SetValue( ( uint64_t )99 ); }, "10", 10.0f },
		{ "float 12.5", []( ConVar &v ) { return v.SetValue( 12.5f ); }, "10.000000", 10.0f },
		{ "double 1e300", []( ConVar &v ) { return v.SetValue( 1e300 ); }, "10.000000", 10.0f },
		{ "float 2.5", []( ConVar &v ) { return v.SetValue( 2.5f ); }, "2.500000", 2.5f },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszForm );
		EXPECT_TRUE( c.pfnSet( var ) );
		EXPECT_STREQ( var.GetString(), c.pszText );
		// The casts are exact because the expected values that differ from whole numbers only lose
		// their fraction: 2.5 gives 2 in the integer forms.
		ExpectNumbers( var, { c.flExpected, ( int )c.flExpected, ( int64_t )c.flExpected, ( uint64_t )c.flExpected, ( double )c.flExpected } );
		EXPECT_FALSE( var.IsUnchanged() );
	}
	// Starts from -1, which is neither bound, so the comparisons below prove that both getters
	// wrote their argument.
	float flMin = -1, flMax = -1;
	EXPECT_TRUE( var.GetMin( flMin ) );
	EXPECT_TRUE( var.GetMax( flMax ) );
	EXPECT_EQ( flMin, 0.0f );
	EXPECT_EQ( flMax, 10.0f );
}

TEST_F( ConVarTest, OutOfRangeDefaultIsReportedNotCorrected )
{
	CAssertCapture asserts;
	ConVar var( "@test_badDefault", "50", 0, nullptr, true, 0.0f, true, 10.0f );
	// One assert for the default of 50 above the maximum of 10, and the value stays 50.
	EXPECT_EQ( asserts.Count(), 1 );
	EXPECT_EQ( var.GetInt(), 50 );
	EXPECT_STREQ( var.GetHelpText(), "" );
}

// Typed values far outside an integer's range saturate (no undefined conversion).
TEST_F( ConVarTest, TypedValuesOutsideIntegerRangeSaturate )
{
	ConVar var( "@test_huge", "0", 0 );
	EXPECT_TRUE( var.SetValue( 1e300 ) );
	EXPECT_EQ( var.GetInt(), INT_MAX );
	EXPECT_EQ( var.GetInt64(), INT64_MAX );
	EXPECT_EQ( var.GetUint64(), UINT64_MAX );
	EXPECT_TRUE( var.SetValue( -1e300 ) );
	EXPECT_EQ( var.GetInt(), INT_MIN );
	EXPECT_EQ( var.GetInt64(), INT64_MIN );
	// Only a minimum is active here; the final 0.0f is not used as a maximum because its switch is
	// false.
	ConVar bounded( "@test_hugeBound", "0", 0, nullptr, true, -1e30f, false, 0.0f );
	// Parsed as an integer this text would stop at the "e" and give -1. The clamp to -1e30 makes
	// the integer forms follow the bound instead, so the int saturates at INT_MIN.
	EXPECT_TRUE( bounded.SetValue( "-1e38" ) );
	EXPECT_EQ( bounded.GetInt(), INT_MIN );
	EXPECT_FLOAT_EQ( bounded.GetFloat(), -1e30f );
}

TEST_F( ConVarTest, TypedConstructors )
{
	ConVar varInt( "@test_tInt", -12, 0, "h" );
	// The casts on this line and the next pick the int64_t and uint64_t constructors.
	ConVar varInt64( "@test_tInt64", ( int64_t )-5000000000LL, 0, "h" );
	ConVar varUint64( "@test_tUint64", ( uint64_t )UINT64_MAX, 0, "h" );
	ConVar varFloat( "@test_tFloat", 0.1f, 0, "h" );
	ConVar varDouble( "@test_tDouble", 0.25, 0, "h" );
	EXPECT_STREQ( varInt.GetString(), "-12" );
	EXPECT_EQ( varInt.GetInt(), -12 );
	EXPECT_STREQ( varInt64.GetString(), "-5000000000" );
	EXPECT_EQ( varInt64.GetInt64(), -5000000000LL );
	EXPECT_STREQ( varUint64.GetString(), "18446744073709551615" );
	EXPECT_EQ( varUint64.GetUint64(), UINT64_MAX );
	// The default text is generated from the typed value and must stay readable for the life of
	// the variable.
	EXPECT_STREQ( varUint64.GetDefault(), "18446744073709551615" );
	EXPECT_STREQ( varFloat.GetString(), "0.100000" );
	EXPECT_EQ( varFloat.GetFloat(), 0.1f );                    // exactly the typed value
	EXPECT_DOUBLE_EQ( varFloat.GetDouble(), ( double )0.1f ); // not 0.1 parsed from text
	EXPECT_STREQ( varDouble.GetString(), "0.250000" );
	EXPECT_EQ( varDouble.GetDouble(), 0.25 );
}

TEST_F( ConVarTest, EqualsSignWarnsAndStores )
{
	ConVar var( "@test_eq", "3", 0 );
	CSpewCapture spew;
	// The number parsers find no digit before the "=", so all forms become 0 while the text is
	// stored unchanged.
	EXPECT_TRUE( var.SetValue( "=5" ) );
	EXPECT_EQ( spew.Count( "Hey, you just set @test_eq's number values to be 0." ), 1 );
	EXPECT_EQ( spew.Count( "Did you mean to do `@test_eq 5` instead?" ), 1 );
	EXPECT_STREQ( var.GetString(), "=5" );
	ExpectNumbers( var, { 0, 0, 0, 0, 0 } );
}

TEST_F( ConVarTest, NeverAsStringKeepsOnlyNumbers )
{
	ConVar var( "@test_never", "1", FCVAR_NEVER_AS_STRING );
	EXPECT_TRUE( var.SetValue( 7 ) );
	ExpectNumbers( var, { 7, 7, 7, 7, 7 } );
	// The text stays at the default from construction; later sets change only the numbers.
	EXPECT_STREQ( var.GetString(), "1" );
	EXPECT_TRUE( var.SetValue( "9" ) );
	EXPECT_EQ( var.GetInt(), 9 );
	EXPECT_STREQ( var.GetString(), "1" );
	// Its sets and immediate callbacks see the stand-in text.
	EXPECT_EQ( var.GetStringSet().Count(), 1 );
	// The set holds the single placeholder word, so it is found at index 0.
	EXPECT_EQ( var.GetStringSet().Find( CUtlString( "FCVAR_NEVER_AS_STRING" ) ), 0 );
	var.InstallChangeCallback( DataCallback, ( void * )"d", true );
	// The old half is the placeholder word, while the new half comes from GetString and is still
	// the default "1".
	EXPECT_EQ( g_vecCallbackLog, ( std::vector< std::string >{ "d:FCVAR_NEVER_AS_STRING->1" } ) );
	// A typed set cannot tell callbacks the old text.
	CAssertCapture asserts;
	EXPECT_TRUE( var.SetValue( 3.0f ) );
	EXPECT_EQ( asserts.CountOf( "m_vecCallbacks.Count() == 0" ), 1 );
	EXPECT_EQ( var.GetInt(), 3 );
}

TEST_F( ConVarTest, CallbacksSeeTheOldText )
{
	ConVar var( "@test_cb", "dflt", 0, "h", LogCallback );
	// Installing a plain callback calls it at once, with the old and new text equal.
	EXPECT_EQ( g_vecCallbackLog, ( std::vector< std::string >{ "@test_cb:dflt->dflt" } ) );
	var.SetValue( "one" );
	var.SetValue( 2 );
	// Passing false skips the immediate call, so the first "data" entry in the log is the one for
	// "three".
	var.InstallChangeCallback( DataCallback, ( void * )"data", false );
	var.SetValue( "three" );
	// Both callbacks get the same old text "2" for one change and run in the order they were
	// installed.
	EXPECT_EQ( g_vecCallbackLog, ( std::vector< std::string >{ "@test_cb:dflt->dflt", "@test_cb:dflt->one", "@test_cb:one->2",
									 "@test_cb:2->three", "data:2->three" } ) );

	g_vecCallbackLog.clear();
	var.RemoveChangeCallback( ( void * )"data" );
	var.SetValue( "four" );
	EXPECT_EQ( g_vecCallbackLog, ( std::vector< std::string >{ "@test_cb:three->four" } ) );

	CAssertCapture asserts;
	var.InstallChangeCallback( OtherCallback );
	// The second plain callback is reported but still added, which is why clearing with null below
	// has two entries to remove.
	EXPECT_EQ( asserts.CountOf( "m_vecCallbacks.Count() == 0 || !callback" ), 1 );
	var.InstallChangeCallback( static_cast< FnChangeCallback_t >( nullptr ) );
	EXPECT_EQ( var.GetChangeCallbackCount(), 0 );
	var.RemoveChangeCallback( nullptr );
	EXPECT_EQ( asserts.CountOf( "pData" ), 1 );
}

TEST_F( ConVarTest, LockedVariables )
{
	ConVar var( "@test_locked", "1", 0 );
	var.SetLocked( true );
	EXPECT_TRUE( var.BIsSetValueRefused() );
	CSpewCapture spew;
	EXPECT_FALSE( var.SetValue( "2" ) );
	EXPECT_FALSE( var.SetValue( 2 ) );
	// One message per refused call, from the text overload and the int overload alike.
	EXPECT_EQ( spew.Count( "Attempted to change replicated CVar when you are not the GM\n" ), 2 );
	EXPECT_STREQ( var.GetString(), "1" );

	EXPECT_FALSE( var.IsPending() );
	// Goes through in spite of the lock, and leaves the variable pending to record that.
	EXPECT_TRUE( var.SetValueUnchecked( "3" ) );
	EXPECT_TRUE( var.IsPending() );
	EXPECT_STREQ( var.GetString(), "3" );

	// While pending and not forced, the config text is only remembered for a later revert; the
	// live value stays "3".
	var.SetValueFromConfig( "4", false, true );
	EXPECT_STREQ( var.GetString(), "3" );
	EXPECT_STREQ( var.GetConfigValue(), "4" );
	EXPECT_TRUE( var.IsPending() );

	// Forcing applies the value, ends the pending state and, with the last argument false, marks
	// the variable unchanged.
	var.SetValueFromConfig( "5", true, false );
	EXPECT_STREQ( var.GetString(), "5" );
	EXPECT_STREQ( var.GetConfigValue(), "5" );
	EXPECT_FALSE( var.IsPending() );
	EXPECT_TRUE( var.IsUnchanged() );

	// Unlocked and not pending, a config value always applies.
	ConVar free( "@test_free", "1", 0 );
	// Longer than the "1" it replaces, so the value buffer has to grow.
	free.SetValueFromConfig( "a much longer config value than before", false, true );
	EXPECT_STREQ( free.GetString(), "a much longer config value than before" );
	EXPECT_FALSE( free.IsUnchanged() );
}

TEST_F( ConVarTest, ReplicationGuardRefusesFlaggedVariables )
{
	ConVar guarded( "@test_guarded", "1", FCVAR_REPLICATED );
	ConVar plain( "@test_plain", "1", 0 );
	ConCommandBase::SetReplicationGuard( true );
	EXPECT_FALSE( guarded.SetValue( "2" ) );
	EXPECT_TRUE( plain.SetValue( "2" ) );
	EXPECT_TRUE( guarded.SetValueUnchecked( "3" ) );
	// Pending is set by the guard just as by the lock, although this variable itself was never
	// locked.
	EXPECT_TRUE( guarded.IsPending() );
	ConCommandBase::SetReplicationGuard( false );
	// An ordinary set looks at lock and guard only, so the pending mark left from above does not
	// stop it.
	EXPECT_TRUE( guarded.SetValue( "4" ) );
	EXPECT_STREQ( guarded.GetString(), "4" );
}

TEST_F( ConVarTest, FlagWords )
{
	// The value splits into 0x4 in the low 32 bits and 0x400000000 above them. GetFlagsHigh
	// returns the upper part in place, not shifted down.
	ConVar var( "@test_flags", "0", 0x400000004ull );
	EXPECT_EQ( var.GetFlags(), 4u );
	EXPECT_EQ( var.GetFlagsHigh(), 0x400000000ull );
	EXPECT_TRUE( var.IsFlagSet( 4 ) );
	EXPECT_FALSE( var.IsFlagSet( 1 | 2 ) );
	var.AddFlags( 0x800000 );
	EXPECT_EQ( var.GetFlags(), 0x800004u );
	EXPECT_EQ( var.GetFlagsHigh(), 0x400000000ull );
}

TEST_F( ConVarTest, IntegerAndStringSets )
{
	ConVar var( "@test_sets", "1,2,,3", 0 );
	const CUtlSet< uint64_t > &ints = var.GetIntSet();
	// The empty piece between the two commas is dropped. Read as a number it would have added a 0
	// and made four members.
	EXPECT_EQ( ints.Count(), 3 );
	for ( uint64_t v : { 1, 2, 3 } )
		EXPECT_NE( ints.Find( v ), ints.InvalidIndex() ) << v;

	var.SetValue( "7,7,x,18446744073709551615" );
	// Must be fetched again: the set behind the earlier reference was deleted by SetValue. The
	// repeated 7 is stored once and "x" reads as 0, which leaves 7, 0 and UINT64_MAX.
	const CUtlSet< uint64_t > &changed = var.GetIntSet();
	EXPECT_EQ( changed.Count(), 3 );
	for ( uint64_t v : { ( uint64_t )7, ( uint64_t )0, UINT64_MAX } )
		EXPECT_NE( changed.Find( v ), changed.InvalidIndex() ) << v;

	const CUtlSet< CUtlString > &strings = var.GetStringSet();
	EXPECT_EQ( strings.Count(), 3 );
	EXPECT_NE( strings.Find( CUtlString( "x" ) ), strings.InvalidIndex() );
}

TEST_F( ConVarTest, GlobalListAndLookup )
{
	// Allocated on the heap so that they can be destroyed one at a time, in an order the test
	// chooses.
	ConVar *pFirst = new ConVar( "@test_listA", "1", 0 );
	ConVar *pSecond = new ConVar( "@test_listB", "1", 0 );
	ConVar unlisted( "@test_unlisted", "1", FCVAR_UNLISTED );
	// New entries go to the head of the list, so the latest listed one comes first.
	EXPECT_EQ( ConCommandBase::GetCommandList(), pSecond );
	EXPECT_EQ( pSecond->GetNext(), pFirst );
	EXPECT_FALSE( IsListed( &unlisted ) );
	// Lookup by name ignores case and does not find unlisted variables.
	EXPECT_EQ( ConCommandBase::FindCommandBase( "@TEST_LISTA" ), pFirst );
	EXPECT_EQ( ConCommandBase::FindCommandBase( "@test_unlisted" ), nullptr );

	// A variable that goes away leaves the list (no dangling entry).
	delete pFirst;
	EXPECT_EQ( ConCommandBase::FindCommandBase( "@test_listA" ), nullptr );
	delete pSecond;
	EXPECT_EQ( ConCommandBase::FindCommandBase( "@test_listB" ), nullptr );
}

TEST_F( ConVarTest, RemoveFlaggedReversesTheRest )
{
	ConVar a( "@test_rmA", "1", 0 );
	ConVar b( "@test_rmB", "1", 0x800000 );
	ConVar c( "@test_rmC", "1", 0 );
	ASSERT_EQ( ConCommandBase::GetCommandList(), &c );
	ConCommandBase::RemoveFlaggedCommands( 0x800000 );
	EXPECT_FALSE( IsListed( &b ) );
	std::vector< const ConCommandBase * > order;
	for ( const ConCommandBase *p = ConCommandBase::GetCommandList(); p; p = p->GetNext() )
	{
		// Entries from elsewhere in the program may be on the list too, so only these two are
		// looked at.
		if ( p == &a || p == &c )
			order.push_back( p );
	}
	// Before the call the order was c, b, a. Removing b also turned the remaining entries around,
	// giving a, c.
	EXPECT_EQ( order, ( std::vector< const ConCommandBase * >{ &a, &c } ) );
}

TEST_F( ConVarTest, RevertToConfiguredValues )
{
	ConVar var( "@test_revert", "dflt", 0x10 );
	var.SetValue( "changed" );
	var.RevertToConfig();
	EXPECT_STREQ( var.GetString(), "dflt" );

	// The override takes effect at once and from then on replaces the built-in default as the
	// target of a revert.
	var.SetConfigOverride( "override" );
	EXPECT_STREQ( var.GetString(), "override" );
	EXPECT_STREQ( var.GetEffectiveDefault(), "override" );
	var.SetValue( "changed" );
	var.RevertToConfig();
	EXPECT_STREQ( var.GetString(), "override" );

	var.SetValueFromConfig( "config", false, true );
	var.SetValue( "changed" );
	var.RevertToConfig();
	// A recorded config value wins over the override, which in turn wins over the default.
	EXPECT_STREQ( var.GetString(), "config" );

	// Revert-flagged compares caselessly with the effective default.
	ConVar same( "@test_revertSame", "abc", 0x10 );
	same.SetValue( "ABC" );
	var.SetValue( "changed" );
	ConVar::RevertFlagged( 0x10 );
	// "ABC" equals the default "abc" apart from case, so this variable is skipped and keeps its
	// text.
	EXPECT_STREQ( same.GetString(), "ABC" );
	EXPECT_STREQ( var.GetString(), "config" );

	var.SetLocked( true );
	var.SetValueUnchecked( "forced" );
	ASSERT_TRUE( var.IsPending() );
	CSpewCapture spew;
	var.RevertToConfig(); // pending cleared, but the lock still refuses the value
	EXPECT_FALSE( var.IsPending() );
	var.RevertToConfig();
	// The two messages come from different places: SetValue refuses during the first revert, and
	// RevertToConfig itself refuses the second once pending is cleared.
	EXPECT_EQ( spew.Count( "Attempted to change replicated CVar" ), 2 );
	EXPECT_STREQ( var.GetString(), "forced" );
}

TEST_F( ConVarTest, ChangedFlag )
{
	ConVar var( "@test_changed", "0", 0 );
	// Clears the class-wide change mark, which earlier sets may have left on.
	ConCommandBase::SetConVarsSaved( true );
	EXPECT_FALSE( ConCommandBase::BConVarsChanged() );
	var.SetValue( 1 );
	EXPECT_TRUE( ConCommandBase::BConVarsChanged() );
	EXPECT_FALSE( var.IsUnchanged() );
	// Affects this variable's own mark only; the class-wide one stays set.
	var.MarkUnchanged();
	EXPECT_TRUE( var.IsUnchanged() );
	EXPECT_FALSE( var.GetExtraFlag() );
	var.SetExtraFlag();
	EXPECT_TRUE( var.GetExtraFlag() );
	var.ClearExtraFlag();
	EXPECT_FALSE( var.GetExtraFlag() );
}

TEST_F( ConVarTest, AccessorLinksSameNamedVariables )
{
	ConVar original( "@test_linked", "orig", 0, "original help" );
	ConCommand listedCommand( "test_listedcmd", nullptr );
	{
		// Entries already on the list find themselves: nothing to link and nothing to warn about.
		CSpewCapture spew;
		// Marks the entries as registered even with no accessor given.
		ConCommandBase::RegisterAllWithAccessor( nullptr );
		EXPECT_EQ( spew.Total(), 0u );
	}
	EXPECT_TRUE( original.IsRegistered() );
	EXPECT_TRUE( listedCommand.IsRegistered() );
	EXPECT_EQ( original.GetParent(), &original );

	// An unlisted variable of the same name (any case) shares the listed one's value.
	ConVar alias( "@TEST_LINKED", "alias", FCVAR_UNLISTED );
	// The parent is found during construction, and reads and sets through the alias then go to it.
	EXPECT_EQ( alias.GetParent(), &original );
	EXPECT_STREQ( alias.GetString(), "orig" );
	EXPECT_STREQ( alias.GetHelpText(), "original help" );
	alias.SetValue( "shared" );
	EXPECT_STREQ( original.GetString(), "shared" );

	CSpewCapture spew;
	ConCommand command( "@test_linked", nullptr, "cmd", FCVAR_UNLISTED );
	// A command cannot share a variable's value, so the name clash is reported and the command is
	// registered on its own.
	EXPECT_EQ( spew.Count( "WARNING: unable to link @test_linked and @test_linked because one or more is a ConCommand.\n" ), 1 );
	EXPECT_TRUE( command.IsRegistered() );
}

TEST_F( ConVarTest, Commands )
{
	struct Seen
	{
		void *pContext;
		void *pContext2;
		const ConCommand *pCommand;
	};
	// Static, because the callback is a lambda that must convert to a function pointer and
	// therefore cannot capture a local.
	static Seen s_seen;
	int nContext = 0, nContext2 = 0;
	ConCommand command(
		"test_cmd",
		[]( void *p1, void *p2, const ConCommand *pCommand ) {
			s_seen = { p1, p2, pCommand };
		},
		"help", 0, nullptr, &nContext, &nContext2 );
	EXPECT_TRUE( command.IsCommand() );
	command.Dispatch();
	EXPECT_EQ( s_seen.pContext, &nContext );
	EXPECT_EQ( s_seen.pContext2, &nContext2 );
	EXPECT_EQ( s_seen.pCommand, &command );
	CUtlVector< CUtlString > suggestions;
	EXPECT_FALSE( command.CanAutoComplete() );
	// Without a completion callback the result is 0 and the output vector is left alone.
	EXPECT_EQ( command.AutoCompleteSuggest( "x", suggestions ), 0 );
	command.SetCompletionCallback( []( const char *pPartial, CUtlVector< CUtlString > &out ) {
		out.Append( CUtlString( pPartial ) );
		return out.Count();
	} );
	EXPECT_TRUE( command.CanAutoComplete() );
	EXPECT_EQ( command.AutoCompleteSuggest( "part", suggestions ), 1 );

	ConCommand noCallback( "test_cmd2", nullptr );
	CAssertCapture asserts;
	noCallback.Dispatch();
	// Dispatching a command without a callback asserts once and returns.
	EXPECT_EQ( asserts.Count(), 1 );
}

TEST_F( ConVarTest, ConditionalMsgFollowsTheValue )
{
	ConVar var( "@test_verbose", "0", 0 );
	CSpewCapture spew;
	var.ConditionalMsg( "quiet %d\n", 1 );
	var.SetValue( 1 );
	var.ConditionalMsg( "loud %d\n", 2 );
	EXPECT_EQ( spew.Count( "quiet" ), 0 );
	EXPECT_EQ( spew.Count( "loud 2\n" ), 1 );
}

TEST_F( ConVarTest, CopyString )
{
	for ( const char *psz : { ( const char * )nullptr, "", "text" } )
	{
		char *pszCopy = ConVar::CopyString( psz );
		ASSERT_NE( pszCopy, nullptr );
		EXPECT_STREQ( pszCopy, psz ? psz : "" );
		// Even an empty or null input yields a new buffer that the caller owns and must release
		// with free.
		EXPECT_NE( pszCopy, psz );
		free( pszCopy );
	}
}

} // namespace
