/*
 * Pins down how the text-to-number readers treat signs, prefixes, overflow and malformed text.
 * Tables of literals pair each text with the wanted value and, for the readers that report an end
 * pointer, with the number of characters consumed. Null input to the readers is tested under an
 * assert capture, because they must assert as well as return zero there. The wide-character
 * readers are held to the same pattern: an assert and a zero.
 */
#include "strata/strtools_number.h"

#include <climits>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

struct IntCase
{
	const char *pszText;
	int nExpected;
	// Characters consumed from the start of the text; 0 means that no number was recognised.
	int nEndOffset;
};

TEST( NumberText, AtoiFormsAndEnd )
{
	// A sign counts only when a number follows, so "-" and "+-5" end at offset 0. The wrap rows
	// assume a 32-bit int: 4294967297 is 2^32 + 1, which leaves 1, and all ten digits are still
	// consumed.
	const IntCase cases[] = {
		{ "-42abc", -42, 3 },
		{ "+7", 7, 2 },
		{ "0x1F", 31, 4 },
		{ "0xfFz", 255, 4 },
		{ "-0x10", -16, 5 },
		{ "0X", 0, 1 },   // only the 0 is a number
		{ "0xg", 0, 1 },
		{ "'A", 65, 2 },
		{ "'A'", 65, 2 }, // no closing quote is read
		{ "'\xff", 255, 2 },
		{ "'", 0, 1 },    // stops at the terminator, never past it
		{ "-'A", -65, 3 },
		{ "0123", 123, 4 },
		{ "abc", 0, 0 },
		{ " 1", 0, 0 },   // no white-space skipping
		{ "+-5", 0, 0 },
		{ "-", 0, 0 },
		{ "", 0, 0 },
		{ "2147483647", INT_MAX, 10 },
		{ "2147483648", INT_MIN, 10 }, // overflow wraps
		{ "4294967297", 1, 10 },
		{ "-2147483648", INT_MIN, 11 },
		{ "0x100000001", 1, 11 },
	};
	for ( const IntCase &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		const char *pEnd = nullptr;
		EXPECT_EQ( Q_atoi( c.pszText, &pEnd ), c.nExpected );
		EXPECT_EQ( pEnd - c.pszText, c.nEndOffset );
		// A null end pointer must be accepted and must not change the value.
		EXPECT_EQ( Q_atoi( c.pszText, nullptr ), c.nExpected );
	}
}

struct FloatCase
{
	const char *pszText;
	float flExpected;
	int nEndOffset;
};

TEST( NumberText, AtofFormsAndEnd )
{
	// Two rows worth tracing: "1e'\x02" reads the character literal as exponent 2, giving 100, and
	// "1e400" lies beyond the float range, so infinity is wanted with all five characters
	// consumed.
	const FloatCase cases[] = {
		{ "1.5", 1.5f, 3 },
		{ "-2.25e2", -225.0f, 7 },
		{ "+1.5e3", 1500.0f, 6 },
		{ "1.5e", 1.5f, 4 },      // exponent without digits: the end is just after the e
		{ "1.5ex", 1.5f, 4 },
		{ "1.5E-1", 0.15f, 6 },
		{ "2e+2", 200.0f, 4 },
		{ "1e0x2", 100.0f, 5 },   // the exponent is read with Q_atoi, hex included
		{ "1e'\x02", 100.0f, 4 }, // ... and character literals
		{ "1.2.3", 1.2f, 3 },     // the second dot ends the number
		{ "5.", 5.0f, 2 },
		{ ".5", 0.5f, 2 },
		{ "-.25x", -0.25f, 4 },
		{ "0x10", 16.0f, 4 },
		{ "-0xA.5", -10.0f, 4 },  // hex has no fraction
		{ "0x", 0.0f, 0 },        // unlike Q_atoi, the end is the start
		{ "e5", 0.0f, 0 },
		{ ".", 0.0f, 0 },
		{ "-.e5", 0.0f, 0 },
		{ "'A", 65.0f, 2 },
		{ "-'A", -65.0f, 3 },
		{ " 1", 0.0f, 0 },
		{ "1e400", HUGE_VALF, 5 },
		{ "123456789012", 123456789012.0f, 12 },
	};
	for ( const FloatCase &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		const char *pEnd = nullptr;
		// Tolerates a few units in the last place, since values such as 0.15 have no exact float
		// form; equal infinities also match.
		EXPECT_FLOAT_EQ( Q_atof( c.pszText, &pEnd ), c.flExpected );
		EXPECT_EQ( pEnd - c.pszText, c.nEndOffset );
	}
}

TEST( NumberText, NullInputsAssert )
{
	CAssertCapture capture;
	// A non-null start value shows that the reader itself writes null to the end pointer.
	const char *pEnd = "sentinel";
	EXPECT_EQ( Q_atoi( nullptr, &pEnd ), 0 );
	EXPECT_EQ( pEnd, nullptr );
	EXPECT_EQ( capture.CountOf( "NULL buffer passed to Q_atoi()" ), 1 );

	pEnd = "sentinel";
	EXPECT_EQ( Q_atof( nullptr, &pEnd ), 0.0f );
	EXPECT_EQ( pEnd, nullptr );
	EXPECT_EQ( capture.CountOf( "NULL buffer passed to Q_atof()" ), 1 );

	// Starts the count afresh, so the 2 below stands for one assert from each unsigned reader.
	capture.Clear();
	EXPECT_EQ( Q_atoui64( nullptr ), 0u );
	EXPECT_TRUE( Q_atoui128( nullptr ) == 0 );
	EXPECT_EQ( capture.CountOf( ": str" ), 2 ) << capture.All();
}

TEST( NumberText, Atoui64 )
{
	struct Case
	{
		const char *pszText;
		uint64_t ullExpected;
	};
	// No sign is accepted, so "-1" and "+1" give 0. 18446744073709551616 is 2^64, one more than
	// the type holds, and wraps to 0.
	const Case cases[] = {
		{ "  \t18446744073709551615", UINT64_MAX },
		{ "18446744073709551616", 0 }, // wraps
		{ "0xFFFFFFFFFFFFFFFF", UINT64_MAX },
		{ "0x", 0 },
		{ "'A", 65 },
		{ "\t'\xff", 255 },
		{ "0123x", 123 },
		{ "-1", 0 },
		{ "+1", 0 },
		{ "\n1", 0 }, // only blanks and tabs are skipped
		{ "", 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( Q_atoui64( c.pszText ), c.ullExpected );
	}
}

TEST( NumberText, Atoui128 )
{
	// All bits set is 2^128 - 1, the first literal below; the second is one larger and wraps to 0.
	const uint128_t max = ~uint128_t( 0 );
	EXPECT_TRUE( Q_atoui128( "340282366920938463463374607431768211455" ) == max );
	EXPECT_TRUE( Q_atoui128( "340282366920938463463374607431768211456" ) == 0 );
	// A 1 followed by 31 hex zeros of four bits each: 31 * 4 = 124.
	EXPECT_TRUE( Q_atoui128( " 0x10000000000000000000000000000000" ) == uint128_t( 1 ) << 124 );
	EXPECT_TRUE( Q_atoui128( "18446744073709551616" ) == uint128_t( 1 ) << 64 );
	EXPECT_TRUE( Q_atoui128( "'A" ) == 0 ); // no character literal here
	EXPECT_TRUE( Q_atoui128( "-5" ) == 0 );
}

TEST( NumberText, IsNumericString )
{
	struct Case
	{
		const char *pszText;
		bool bExpected;
	};
	// The check filters characters and does not prove a value: "", "-" and "1.2.3" pass, while a
	// sign anywhere but in front fails.
	const Case cases[] = {
		{ "", true }, { "-", true }, { "1.2.3", true }, { "+12", true }, { "-.5", true },
		{ "1e5", false }, { " 1", false }, { "1-", false }, { "--1", false }, { "0x1", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( Q_IsNumericString( c.pszText ), c.bExpected );
	}
	EXPECT_FALSE( Q_IsNumericString( nullptr ) );
}

TEST( NumberText, WideReadersNotImplementedAssert )
{
	CAssertCapture capture;
	wchar_t *pEnd = nullptr;
	// The text holds a valid 12, so a result of 0 shows that nothing was parsed.
	EXPECT_EQ( strata_wcstoi64( L"12", &pEnd, 10 ), 0 );
	EXPECT_EQ( strata_wcstoui64( L"12", &pEnd, 10 ), 0u );
	EXPECT_EQ( capture.CountOf( "strata_wcstoi64 not implemented" ), 1 );
	EXPECT_EQ( capture.CountOf( "strata_wcstoui64 not implemented" ), 1 );
}

} // namespace
