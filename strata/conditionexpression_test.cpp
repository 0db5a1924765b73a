#include "strata/conditionexpression.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zuza0/testsupport/spewcapture.h"

namespace
{

std::vector< std::string > g_vecAsked;

// $T... symbols are true, everything else false; every question is recorded.
bool RecordingSymbol( const char *pszSymbol )
{
	g_vecAsked.push_back( pszSymbol );
	return pszSymbol[ 1 ] == 'T';
}

bool Evaluate( const char *pszExpression )
{
	bool bResult = !false;
	EXPECT_TRUE( EvaluateConditionExpression( &bResult, pszExpression, RecordingSymbol ) );
	return bResult;
}

} // namespace

TEST( ConditionExpression, NullExpressionLeavesTheResultAlone )
{
	bool bResult = true;
	EXPECT_FALSE( EvaluateConditionExpression( &bResult, nullptr, RecordingSymbol ) );
	EXPECT_TRUE( bResult );
}

TEST( ConditionExpression, GrammarAndSymbolQuestions )
{
	struct Case { const char *pszExpression; bool bExpected; std::vector< std::string > asked; int nErrors; };
	const Case cases[] = {
		{ "$T1", true, { "$T1" }, 0 },
		{ "  $T1 && $F2]", false, { "$T1", "$F2" }, 0 },
		{ "$F1 || ($T2 && !$F3)", true, { "$F1", "$T2", "$F3" }, 0 },
		{ "($F1 || $T2) && $T3", true, { "$F1", "$T2", "$T3" }, 0 },
		// Equal precedence, grouped from the left.
		{ "$T1 || $T2 && $F3", false, { "$T1", "$T2", "$F3" }, 0 },
		{ "0", false, {}, 0 },
		{ "000", false, {}, 0 },
		{ "007", true, {}, 0 },
		{ "$T_a9", true, { "$T_a9" }, 0 },
		// The closing character of a parenthesis is taken whatever it is.
		{ "($T1]", true, { "$T1" }, 0 },
		// A trailing character that cannot continue the expression ends it silently.
		{ "$T1 x", true, { "$T1" }, 0 },
		{ "$T1\t&& $F2", true, { "$T1" }, 0 },
		// Errors: one line per evaluation; a missing operand is false.
		{ "$T1 &&", false, { "$T1" }, 1 },
		{ "$T1 &&\t$T2", false, { "$T1" }, 1 },
		{ "$T1 &| $T2", true, { "$T1" }, 1 },
		{ "$T1 && && x", false, { "$T1" }, 1 },
		{ "", false, {}, 1 },
		{ "#", false, {}, 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpression );
		g_vecAsked.clear();
		CSpewCapture spew;
		EXPECT_EQ( c.bExpected, Evaluate( c.pszExpression ) );
		EXPECT_EQ( c.asked, g_vecAsked );
		EXPECT_EQ( ( size_t )c.nErrors, spew.Total() );
		EXPECT_EQ( c.nErrors, spew.Count( "Bad expression token: " ) );
	}
}

TEST( ConditionExpression, ErrorMessages )
{
	struct Case { std::string expression; std::string message; bool bExpected; };
	const Case cases[] = {
		// The level stops at a bad second operator character; what was built so far counts.
		{ "$T1 &| $T2", "Bad expression token: & |\n", true },
		{ "$T1 && #", "Bad expression token: # at 8 in $T1 && #\n", false },
		// Too long: the dollar sign or first digit, and where reading stopped.
		{ "$" + std::string( 126, 'T' ), "Bad expression token: $ at 127 in $TTT", false },
		{ std::string( 127, '1' ), "Bad expression token: 1 at 127 in 111", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.expression );
		CSpewCapture spew;
		EXPECT_EQ( c.bExpected, Evaluate( c.expression.c_str() ) );
		EXPECT_EQ( 1, spew.Count( c.message ) );
		EXPECT_EQ( 1u, spew.Total() );
	}

	// 125 characters after the dollar sign are still a name.
	g_vecAsked.clear();
	CSpewCapture spew;
	EXPECT_TRUE( Evaluate( ( "$" + std::string( 125, 'T' ) ).c_str() ) );
	EXPECT_EQ( 0u, spew.Total() );
}

TEST( ConditionExpression, NegationChainsNegateOnce )
{
	struct Case { const char *pszExpression; bool bExpected; };
	const Case cases[] = {
		{ "!$T1", false },
		{ "! $F1", true },
		{ "!!$T1", false },
		{ "!!!$F1", true },
		{ "!($F1 || $F2) && $T3", true },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.bExpected, Evaluate( c.pszExpression ) ) << c.pszExpression;
}

TEST( ConditionExpression, HostileNestingAndChainsDoNotExhaustTheStack )
{
	CSpewCapture spew;
	const std::string parens( 200000, '(' );
	EXPECT_FALSE( Evaluate( ( parens + "$T1" ).c_str() ) );
	EXPECT_EQ( 1, spew.Count( "Bad expression token: ( at" ) );

	std::string chain = "$T1";
	for ( int i = 0; i < 100000; ++i )
		chain += "&&1";
	EXPECT_TRUE( Evaluate( chain.c_str() ) );
	EXPECT_FALSE( Evaluate( ( std::string( 200000, '!' ) + "$T1" ).c_str() ) );
}
