/*
 * Checks how conditions such as [$LINUX] evaluate for KeyValues. A table of expressions goes
 * through EvaluateConditionExpression with KeyValues::PlatformConditionSymbol as the symbol
 * callback, and each row gives the expected result and the one message, if any, that must be
 * spewed. The ChromeOS answer depends on the command line of the process, so a child process sets
 * the switch, asks for the symbol and reports the answer through its exit code.
 */
#include "raro1/keyvalues.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "strata/conditionexpression.h"
#include "zuza0/platform.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{

// Runs in a forked child: answers $CHROMEOS for a command line holding one switch.
[[noreturn]] void ExitWithChromeOSAnswer( const char *pszSwitch )
{
	// Static storage keeps the argument strings and the array valid until the process exits,
	// whatever the platform layer keeps of them.
	static char szProgram[] = "program";
	static char szSwitch[ 32 ];
	snprintf( szSwitch, sizeof( szSwitch ), "%s", pszSwitch );
	static char *rgpszArgs[] = { szProgram, szSwitch, nullptr };
	Plat_SetCommandLineForTesting( 2, rgpszArgs );
	_exit( KeyValues::PlatformConditionSymbol( "$CHROMEOS" ) ? 1 : 0 );
}

bool EvaluateForReader( const std::string &expression )
{
	bool bResult = false;
	// The call must succeed even for the malformed rows: those are told apart by their spew, not
	// by the return value.
	EXPECT_TRUE( EvaluateConditionExpression( &bResult, expression.c_str(), KeyValues::PlatformConditionSymbol ) );
	return bResult;
}

} // namespace

TEST( KeyValuesConditions, ReaderSymbolsAndGrammar )
{
	// Registered in upper case and looked up in lower case by a row below, so the lookup has to
	// ignore case.
	KeyValuesSystem()->SetConditionalSymbol( "KV_CONDITION_TEST_FEATURE", true );
	struct Case { std::string expression; bool bExpected; const char *pszError; };
	// In the row with a tab before the second $LINUX, the tab is at offset 9 and the message says
	// 10, one past it.
	const Case cases[] = {
		{ "$LINUX && !$WIN32", true, nullptr },
		{ "$POSIX || $WIN32 && $OSX", false, nullptr }, // (POSIX || WIN32) && OSX
		{ "!$WIN32", true, nullptr },
		{ "0", false, nullptr },
		{ "007", true, nullptr },
		{ "$1 && !$0", true, nullptr },
		{ "$linux64 && $LinuxArm64", true, nullptr },
		{ "$WINDOWS || $WIN64 || $VISTA || $WIN7 || $OSX1010 || $LINUX32 || $ANDROID || $ANDROID32 || $ANDROID64 || $X360 || $PS3", false, nullptr },
		{ "$NEVER_SET_SYMBOL", false, nullptr },
		{ "$kv_condition_test_feature", true, nullptr },
		{ "!!$LINUX", false, nullptr }, // several '!' negate once
		{ "$LINUX\t&& $WIN32", true, nullptr },
		{ "$LINUX &&", false, "Bad expression token: " },
		{ "$LINUX &&\t$LINUX", false, "Bad expression token: \t at 10 in $LINUX &&\t$LINUX\n" },
		{ "$" + std::string( 126, 'L' ), false, "Bad expression token: $ at 127 in $LLL" },
		{ "$LINUX &| $POSIX", true, "Bad expression token: & |\n" },
		{ "$LINUX |& $POSIX", true, "Bad expression token: | &\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.expression );
		CSpewCapture spew;
		EXPECT_EQ( c.bExpected, EvaluateForReader( c.expression ) );
		// The total is checked besides the text, so a row without an error text must spew nothing
		// and the others exactly one message.
		EXPECT_EQ( c.pszError ? 1u : 0u, spew.Total() );
		if ( c.pszError )
		{
			EXPECT_EQ( 1, spew.Count( c.pszError ) );
		}
	}

	EXPECT_TRUE( KeyValues::EvaluateConditional( "[$LINUX]" ) );
	EXPECT_FALSE( KeyValues::EvaluateConditional( "[$WIN32]" ) );
	EXPECT_FALSE( KeyValues::EvaluateConditional( "" ) );
	EXPECT_FALSE( KeyValues::EvaluateConditional( nullptr ) );
}

// The ChromeOS test is computed once per process, so each answer is taken in a freshly started child
// (not a fork, which would inherit an answer an earlier test of this program computed).
TEST( KeyValuesConditions, ChromeOSFollowsTheSwitch )
{
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	struct Case { const char *pszSwitch; int nExpected; };
	const Case cases[] = { { "-chromeos", 1 }, { "-other", 0 } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszSwitch );
		EXPECT_EXIT( ExitWithChromeOSAnswer( c.pszSwitch ), testing::ExitedWithCode( c.nExpected ), "" );
	}
}
