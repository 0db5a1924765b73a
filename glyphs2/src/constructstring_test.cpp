/*
 * Checks both kinds of text construction through CLocalizedStringTable: positional parameters with
 * ConstructString, and named variables with ConstructStringFromIndex and ConstructStringFromToken.
 * Helpers fill the output with '#' beforehand, so a missing terminator or an untouched buffer
 * shows up in the comparison. Output sizes are written as multiples of 4, the bytes of one wide
 * character.
 */
#include <gtest/gtest.h>
#include <string>

#include "glyphs2/src/localizedstringtable.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{

const wchar_t *const k_rgpwchParameters[ 10 ] = { L"one", L"two", L"three", L"four", L"five", L"six", L"seven", L"eight", L"nine", L"ten" };

// All ten parameters are passed whatever nParameters says, so a case may claim fewer or more than
// ten. cubOut must not exceed 256, the 64 characters of the buffer, and the bounded length keeps
// the read inside it even if no terminator was written.
std::wstring Construct( CLocalizedStringTable &table, const wchar_t *pwchFormat, int nParameters, int cubOut )
{
	wchar_t wszOut[ 64 ];
	std::fill( std::begin( wszOut ), std::end( wszOut ), L'#' );
	const wchar_t *const *p = k_rgpwchParameters;
	table.ConstructString( wszOut, cubOut, pwchFormat, nParameters, p[ 0 ], p[ 1 ], p[ 2 ], p[ 3 ], p[ 4 ], p[ 5 ], p[ 6 ], p[ 7 ], p[ 8 ], p[ 9 ] );
	return std::wstring( wszOut, wcsnlen( wszOut, 64 ) );
}

TEST( ConstructString, PositionalParameters )
{
	struct Case
	{
		const wchar_t *pwchFormat;
		int nParameters;
		int cubOut;
		const wchar_t *pwchExpected;
	};
	// The count decides what is replaced: with 1, "%s2" stays as written although a second
	// argument was passed. A size of 11 bytes is rounded down to two whole characters, so "abc"
	// gives "a", the same as 8 bytes.
	const Case cases[] = {
		{ L"%s2 before %s1", 2, 256, L"two before one" },
		{ L"%s2 before %s1", 1, 256, L"%s2 before one" },
		{ L"%s1 and %s9 and %s:", 10, 256, L"one and nine and ten" },
		{ L"%s1 of %s:", 12, 256, L"one of ten" },
		{ L"%s1", 0, 256, L"%s1" },
		{ L"%s1", -3, 256, L"%s1" },
		// A percent sign that starts no placeholder stays.
		{ L"100% %d %s", 1, 256, L"100% %d %s" },
		{ L"%s1%", 1, 256, L"one%" },
		{ L"", 1, 256, L"" },
		// Sizes are in bytes: 8 bytes hold one character and the terminator.
		{ L"abc", 0, 8, L"a" },
		{ L"abc", 0, 11, L"a" },
		{ L"abc", 0, 4, L"" },
		// A parameter that does not fit keeps three places for the format's rest and the terminator.
		{ L"[%s3]", 3, 4 * 6, L"[th]" },
		{ L"[%s3]!?", 3, 4 * 6, L"[th]!" },
		{ L"[%s1]", 1, 4 * 6, L"[on]" },
		{ L"[%s1]", 1, 4 * 7, L"[one]" },
	};
	CLocalizedStringTable table;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << std::string( c.pwchFormat, c.pwchFormat + wcslen( c.pwchFormat ) ) << " / " << c.nParameters << " / " << c.cubOut );
		EXPECT_EQ( Construct( table, c.pwchFormat, c.nParameters, c.cubOut ), c.pwchExpected );
	}
}

TEST( ConstructString, DegenerateOutputsAndFormats )
{
	CLocalizedStringTable table;
	wchar_t wszOut[ 4 ] = { L'#', L'#', L'#', L'#' };
	table.ConstructString( wszOut, 0, L"abc", 0 );
	// Three bytes are less than one wide character, so this counts as no room, just like 0.
	table.ConstructString( wszOut, 3, L"abc", 0 );
	EXPECT_EQ( wszOut[ 0 ], L'#' ) << "no room for a terminator, nothing written";
	// A null format still gives an empty, terminated string, because the terminator is written
	// before the format is looked at.
	table.ConstructString( wszOut, sizeof( wszOut ), nullptr, 0 );
	EXPECT_EQ( wszOut[ 0 ], 0 );
	table.ConstructString( nullptr, 64, L"abc", 0 );
}

TEST( ConstructString, BadPlaceholderWarnsAndEndsTheOutput )
{
	// The accepted range runs from '1' to ':', so '0' lies just below it and ';' just above. The
	// first format also holds a valid "%s1" after the bad one, which must not be reached.
	const wchar_t *rgpwchFormats[] = { L"ab%s0cd %s1", L"ab%sxcd", L"ab%s;" };
	CLocalizedStringTable table;
	for ( const wchar_t *pwchFormat : rgpwchFormats )
	{
		CSpewCapture spew;
		EXPECT_EQ( Construct( table, pwchFormat, 1, 256 ), L"ab" );
		// One warning per call, since the output ends at the first bad placeholder.
		EXPECT_EQ( spew.Count( "Bad format string in CLocalizeStringTable::ConstructString\n" ), 1 );
	}
}

TEST( ConstructString, NullParameterAssertsAndEndsTheOutput )
{
	CLocalizedStringTable table;
	CAssertCapture asserts;
	wchar_t wszOut[ 32 ];
	// The count of 2 covers the null argument, so the placeholder is in range and reaches the null
	// check. The cast gives the argument the pointer type that is read from the variable list.
	table.ConstructString( wszOut, sizeof( wszOut ), L"a %s2 b", 2, L"x", static_cast< const wchar_t * >( nullptr ) );
	EXPECT_EQ( std::wstring( wszOut ), L"a " );
	EXPECT_EQ( asserts.CountOf( "!(\"CLocalizedStringTable::ConstructString - Found a %s# escape sequence who's index was more than the number of args.\")" ), 1 )
		<< asserts.All();
}

// Holds a table and a set of variables built afresh for each test. Build stores a text under one
// token name, looks up its index and constructs from that, so the cases exercise the token path as
// well as the replacement.
class ConstructStringFromIndex : public testing::Test
{
protected:
	void SetUp() override
	{
		m_pVariables.reset( new KeyValues( "locvars" ) );
		m_pVariables->FindKey( "appname", true )->SetWString( L"Duduzoziro" );
		m_pVariables->FindKey( "a", true )->SetWString( L"low" );
		// The name is exactly 31 characters long, the most that is read from a placeholder, and
		// the value is set as a narrow string to cover its conversion to wide text.
		m_pVariables->FindKey( std::string( 31, 'v' ).c_str(), true )->SetString( "narrow" );
	}

	std::wstring Build( const wchar_t *pwchValue, KeyValues *pVariables, int cubOut )
	{
		// The same token name is added for every case, so the expected results rely on the latest
		// value replacing the one before.
		m_Table.AddToken( "Token", pwchValue, nullptr );
		wchar_t wszOut[ 128 ];
		std::fill( std::begin( wszOut ), std::end( wszOut ), L'#' );
		m_Table.ConstructStringFromIndex( wszOut, cubOut, m_Table.LookupTokenIndex( "Token" ), pVariables );
		return std::wstring( wszOut, wcsnlen( wszOut, 128 ) );
	}

	CLocalizedStringTable m_Table;
	KeyValuesPtr m_pVariables;
};

TEST_F( ConstructStringFromIndex, NamedVariables )
{
	struct Case
	{
		const wchar_t *pwchValue;
		bool bVariables;
		int cubOut;
		const wchar_t *pwchExpected;
	};
	// The placeholder has 40 letters and the variable's name 31, so a match shows that the surplus
	// is skipped rather than copied out.
	const std::wstring strLongName = L"%" + std::wstring( 40, L'v' ) + L"%";
	// U+0161 has the low byte 0x61, which is 'a', so it finds the variable "a". With 8 places "Hi
	// Dudu" takes seven and the terminator one; with 14, "Hi Duduzoziro" takes thirteen, leaving
	// no place for the "!".
	const Case cases[] = {
		{ L"Welcome to %appname%, 100%% sure", true, 512, L"Welcome to Duduzoziro, 100% sure" },
		{ L"Welcome to %appname%, 100%% sure", false, 512, L"Welcome to %appname%, 100% sure" },
		{ L"%s1 says %appname%", true, 512, L"%s1 says Duduzoziro" },
		{ L"%APPNAME% / %missing% / 50% off", true, 512, L"Duduzoziro /  / 50% off" },
		// Names are read 31 characters at most, each character cut to its low byte.
		{ strLongName.c_str(), true, 512, L"narrow" },
		{ L"%\u0161%", true, 512, L"low" },
		// A variable that does not fit fills the output and ends it.
		{ L"Hi %appname%!", true, 4 * 8, L"Hi Dudu" },
		{ L"Hi %appname%!", true, 4 * 14, L"Hi Duduzoziro" },
		{ L"abcdef", true, 4 * 4, L"abc" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << std::string( c.pwchValue, c.pwchValue + wcslen( c.pwchValue ) ) << " / " << c.cubOut );
		// Null variables are a case of their own: names then stay as written, whereas a name
		// missing from a given set becomes empty text.
		EXPECT_EQ( Build( c.pwchValue, c.bVariables ? m_pVariables.get() : nullptr, c.cubOut ), c.pwchExpected );
	}
}

TEST_F( ConstructStringFromIndex, UnknownIndexAndTinyOutputs )
{
	wchar_t wszOut[ 32 ];
	m_Table.ConstructStringFromIndex( wszOut, sizeof( wszOut ), glyphs::INVALID_LOCALIZE_STRING_INDEX, nullptr );
	EXPECT_EQ( std::wstring( wszOut ), L"[unknown string]" );
	// Five characters of room hold four of the fallback text and the terminator.
	m_Table.ConstructStringFromIndex( wszOut, 4 * 5, glyphs::INVALID_LOCALIZE_STRING_INDEX, nullptr );
	EXPECT_EQ( std::wstring( wszOut ), L"[unk" );
	// An index that was never handed out gets the same text as the invalid marker.
	m_Table.ConstructStringFromIndex( wszOut, sizeof( wszOut ), 12345, nullptr );
	EXPECT_EQ( std::wstring( wszOut ), L"[unknown string]" );

	// Sizes below one character write nothing at all.
	wszOut[ 0 ] = L'#';
	m_Table.ConstructStringFromIndex( wszOut, 3, glyphs::INVALID_LOCALIZE_STRING_INDEX, nullptr );
	// A negative size must count as no room too, not turn into a huge unsigned one.
	m_Table.ConstructStringFromIndex( wszOut, -4, glyphs::INVALID_LOCALIZE_STRING_INDEX, nullptr );
	EXPECT_EQ( wszOut[ 0 ], L'#' );
}

TEST_F( ConstructStringFromIndex, FromTokenFallsBackToTheName )
{
	m_Table.AddToken( "Known", L"Hello %appname%", nullptr );
	wchar_t wszOut[ 64 ];
	// The lookup passes over the leading '#' and ignores letter case, so "#known" finds "Known".
	m_Table.ConstructStringFromToken( wszOut, sizeof( wszOut ), "#known", m_pVariables.get() );
	EXPECT_EQ( std::wstring( wszOut ), L"Hello Duduzoziro" );
	// An unknown token's name is itself the output, decoded from UTF-8: the bytes C3 BC become the
	// single character U+00FC.
	m_Table.ConstructStringFromToken( wszOut, sizeof( wszOut ), "Unknown_\xC3\xBC", m_pVariables.get() );
	EXPECT_EQ( std::wstring( wszOut ), L"Unknown_\u00fc" );
}

} // namespace
