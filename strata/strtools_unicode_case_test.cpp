/*
 * Checks the Unicode case mappings at three levels: the generated range tables, the functions that
 * map one code point, and the string conversions built on them. Expected values come from literals
 * pinned in the tests and from a reference that perl's output fills once and ExpectedUpper,
 * ExpectedLower and ExpectedFull reduce to the tables' rules. ChangeCase32 and ChangeCase8
 * measure, convert into a buffer of that size and return the text, so a check made through them
 * also tests measuring. Tests that can meet the Greek final sigma use the UnicodeChangeCase
 * fixture, because that rule depends on the process-wide locale.
 */
#include "strata/strtools_unicode.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools_unicode_case_tables.h"

namespace
{

// Inclusive: loops run with <= and arrays indexed by code point need one entry more.
constexpr uint32_t k_unMaxCodePoint = 0x10FFFF;

// Case data of this machine's Unicode database, read fresh through perl at test time.
struct UnicodeCaseData
{
	// Indexed by code point and false until an 'A' line covers it, so without reference data no
	// code point counts as old enough.
	std::vector< bool > m_vecAgeOK = std::vector< bool >( k_unMaxCodePoint + 1 );
	// A code point without an entry maps to itself; see Simple.
	std::map< uint32_t, uint32_t > m_mapUpper, m_mapLower;
	std::map< uint32_t, std::vector< uint32_t > > m_mapFullUpper, m_mapFullLower;
	// Lines that held at least two numbers. It stays 0 when perl prints nothing usable, which the
	// comparison test turns into a failure.
	int m_cLines = 0;

	uint32_t Simple( const std::map< uint32_t, uint32_t > &map, uint32_t c ) const
	{
		auto it = map.find( c );
		return it == map.end() ? c : it->second;
	}
	// Checks the source as well as its targets. The targets index the vector directly, so they
	// must not exceed k_unMaxCodePoint.
	bool BAllAgeOK( uint32_t c, const std::vector< uint32_t > &vec ) const
	{
		for ( uint32_t u : vec )
		{
			if ( !m_vecAgeOK[ u ] )
				return false;
		}
		return m_vecAgeOK[ c ];
	}

	// The rules the tables follow: a simple mapping counts only as one of a pair of inverse mappings
	// between code points of Unicode 8.0 or older.
	uint32_t ExpectedUpper( uint32_t c ) const
	{
		// The way back must lead to c again. U+00B5 has the upper mapping U+039C, but that lowers
		// to U+03BC, so U+00B5 is expected to stay unchanged.
		const uint32_t u = Simple( m_mapUpper, c );
		return u != c && m_vecAgeOK[ c ] && m_vecAgeOK[ u ] && Simple( m_mapLower, u ) == c ? u : c;
	}
	uint32_t ExpectedLower( uint32_t c ) const
	{
		// The mirror image of ExpectedUpper: U+2126 lowers to U+03C9, whose upper mapping is
		// U+03A9, so U+2126 stays as it is.
		const uint32_t l = Simple( m_mapLower, c );
		return l != c && m_vecAgeOK[ c ] && m_vecAgeOK[ l ] && Simple( m_mapUpper, l ) == c ? l : c;
	}
	// The full mapping, used only where the simple one leaves the code point alone.
	std::vector< uint32_t > ExpectedFull( uint32_t c, uint32_t simple, const std::map< uint32_t, std::vector< uint32_t > > &full ) const
	{
		// The simple pair wins even where a longer full mapping exists: U+1F80 gives the single
		// U+1F88, not U+1F08 U+0399.
		if ( simple != c )
			return { simple };
		auto it = full.find( c );
		// One code point that is too new anywhere in the expansion discards the whole expansion,
		// and c maps to itself.
		if ( it != full.end() && BAllAgeOK( c, it->second ) )
			return it->second;
		return { c };
	}
	std::vector< uint32_t > ExpectedFullUpper( uint32_t c ) const { return ExpectedFull( c, ExpectedUpper( c ), m_mapFullUpper ); }
	std::vector< uint32_t > ExpectedFullLower( uint32_t c ) const
	{
		// CCaseMapStep::Map asks UnicodeToLowerFull only from 0x100 up, so below that the simple
		// mapping is the whole answer.
		return c < 0x100 ? std::vector< uint32_t >{ ExpectedLower( c ) } : ExpectedFull( c, ExpectedLower( c ), m_mapFullLower );
	}
};

const UnicodeCaseData &MachineCaseData()
{
	// Perl runs on the first call only; later calls share the same finished data.
	static const UnicodeCaseData s_data = [] {
		UnicodeCaseData data;
		for ( const std::string &text : CommandOutputLines( "perl " KESTREL_TESTDATA_DIR "/unicode_case_reference.pl" ) )
		{
			// A usable line is a letter, one separator and at least one digit. The check also
			// keeps substr( 2 ) from throwing on a shorter line.
			if ( text.size() < 3 )
				continue;
			std::istringstream line( text.substr( 2 ) );
			line >> std::hex;
			std::vector< uint32_t > vec;
			uint32_t un;
			// Stops at the end of the line or at the first token that is not a hex number.
			while ( line >> un )
				vec.push_back( un );
			if ( vec.size() < 2 )
				continue;
			++data.m_cLines;
			const std::vector< uint32_t > rest( vec.begin() + 1, vec.end() );
			switch ( text[ 0 ] )
			{
			case 'A':
				// Both ends are inclusive: the values 41 and 5A mark the 26 code points from 'A'
				// to 'Z'. The second bound keeps the index inside the vector.
				for ( uint32_t c = vec[ 0 ]; c <= vec[ 1 ] && c <= k_unMaxCodePoint; ++c )
					data.m_vecAgeOK[ c ] = true;
				break;
			case 'S':
				// An 'S' line holds the code point, its upper mapping and its lower mapping, in
				// that order.
				data.m_mapUpper[ vec[ 0 ] ] = vec[ 1 ];
				data.m_mapLower[ vec[ 0 ] ] = vec[ 2 ];
				break;
			case 'U':
				data.m_mapFullUpper[ vec[ 0 ] ] = rest;
				break;
			case 'L':
				data.m_mapFullLower[ vec[ 0 ] ] = rest;
				break;
			}
		}
		return data;
	}();
	return s_data;
}

std::vector< uint32_t > FullUpperOf( uint32_t c )
{
	// Filled with ones, so that a slot the function fails to clear differs from the zero expected
	// below.
	uint32_t rgun[ 3 ] = { 1, 1, 1 };
	const int n = Q_UnicodeToUpperFull( c, rgun );
	for ( int i = n; i < 3; ++i )
		EXPECT_EQ( rgun[ i ], 0u ) << "slot " << i << " of U+" << std::hex << c;
	return std::vector< uint32_t >( rgun, rgun + n );
}

// A whole UTF-32 string through the conversion loop, sized by measuring first.
std::wstring ChangeCase32( const std::wstring &in, int nCaseFlags, EUnicodeConvertFlags eFlags = k_EUnicodeConvertDefault )
{
	// The measured length includes the terminator: U+00DF under full upper measures 3.
	const int cwch = Q_UTF32ChangeCase( in.c_str(), nullptr, 0, nCaseFlags, eFlags );
	// A failed conversion measures 0; the one zero element still gives wcslen a terminator to
	// find, and the result is an empty string.
	std::wstring out( size_t( cwch > 0 ? cwch : 1 ), L'\0' );
	const int cwchWritten = Q_UTF32ChangeCase( in.c_str(), out.data(), cwch, nCaseFlags, eFlags );
	EXPECT_EQ( cwchWritten, cwch );
	// Drops the terminator. Text after an embedded zero would be lost too, so U+0000 cannot be
	// tested through this helper.
	out.resize( wcslen( out.c_str() ) );
	return out;
}

std::string ChangeCase8( const std::string &in, int nCaseFlags, EUnicodeConvertFlags eFlags = k_EUnicodeConvertDefault )
{
	// The same two passes as ChangeCase32, counted in bytes.
	const int cub = Q_UTF8ChangeCase( in.c_str(), nullptr, 0, nCaseFlags, eFlags );
	std::string out( size_t( cub > 0 ? cub : 1 ), '\0' );
	EXPECT_EQ( Q_UTF8ChangeCase( in.c_str(), out.data(), cub, nCaseFlags, eFlags ), cub );
	out.resize( strlen( out.c_str() ) );
	return out;
}

std::vector< uint32_t > CodePoints( const std::wstring &s )
{
	return std::vector< uint32_t >( s.begin(), s.end() );
}

// Lower case has no flag of its own: it is the absence of STRINGCASE_FLAG_UPPER.
constexpr int k_nSimpleLower = 0;
constexpr int k_nSimpleUpper = STRINGCASE_FLAG_UPPER;
constexpr int k_nFullLower = STRINGCASE_FLAG_FULL;
constexpr int k_nFullUpper = STRINGCASE_FLAG_FULL | STRINGCASE_FLAG_UPPER;

// The final-sigma rule asks the C library whether neighbours are letters, as under the program's locale.
class UnicodeChangeCase : public ::testing::Test
{
protected:
	// Without a locale that knows Greek letters, iswalpha could deny that a letter precedes the
	// sigma, and the expected U+03C2 would not appear. A failed assertion here keeps the test body
	// from running.
	void SetUp() override { ASSERT_NE( nullptr, setlocale( LC_ALL, "C.UTF-8" ) ); }
	// The locale belongs to the whole process, so tests that run later would otherwise inherit it.
	void TearDown() override { setlocale( LC_ALL, "C" ); }
};

TEST( UnicodeCaseTables, CommittedDataHasItsDerivedShape )
{
	struct Case
	{
		const char *pszName;
		CaseTablesView_t view;
		// Ranges per window, in window order. A cDeltas of 0 marks a full table, whose indices
		// select expansions instead of deltas.
		std::vector< int > vecEntries;
		int cDeltas;
	};
	const Case cases[] = {
		{ "upper", UnicodeCaseTablesUpper(), { 70, 23, 48, 12 }, 68 },
		{ "lower", UnicodeCaseTablesLower(), { 57, 23, 53, 20 }, 68 },
		{ "full upper", UnicodeCaseTablesFullUpper(), { 10, 12, 86, 11 }, 0 },
		{ "full lower", UnicodeCaseTablesFullLower(), { 6, 31 }, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		std::vector< int > vecEntries;
		for ( int i = 0; i < c.view.m_cWindows; ++i )
		{
			const CaseWindow_t &window = c.view.m_pWindows[ i ];
			vecEntries.push_back( window.m_cRanges );
			// Sorted, disjoint and inside the window, so bisection finds every entry.
			for ( int j = 0; j < window.m_cRanges; ++j )
			{
				const CaseRange_t &range = window.m_pRanges[ j ];
				EXPECT_GE( range.m_unFirst, window.m_unFirst );
				// The last code point is first + count - 1: a run of 47 from U+0101 ends at
				// U+012F.
				EXPECT_LE( range.m_unFirst + range.m_unCount - 1u, window.m_unLast );
				EXPECT_GE( range.m_unCount, 1 );
				if ( j > 0 )
				{
					// Ranges may touch but not overlap; one that starts exactly where the previous
					// one ends passes.
					EXPECT_GE( range.m_unFirst, window.m_pRanges[ j - 1 ].m_unFirst + window.m_pRanges[ j - 1 ].m_unCount );
				}
				// The same index field is bounded by the number of deltas in a pair table and by
				// the number of expansions in a full one.
				EXPECT_LT( range.m_unIndex, c.cDeltas ? c.view.m_cDeltas : c.view.m_cExpansions );
				if ( !c.cDeltas )
				{
					// Row 0 of the expansions is empty, so index 0 would map to nothing. In pair
					// tables 0 is legal and means an alternating run.
					EXPECT_NE( range.m_unIndex, 0 );
				}
			}
		}
		EXPECT_EQ( vecEntries, c.vecEntries );
		EXPECT_EQ( c.view.m_cDeltas, c.cDeltas );
	}

	// Telling entries: the first of each window and a few long runs.
	struct Entry
	{
		bool bUpper;
		uint32_t unFirst;
		int nCount;
		int32_t nDelta; // 0: alternating
	};
	// The run of 47 from U+0101 maps its 24 even offsets, U+0101, U+0103 up to U+012F, each to the
	// code point just below. U+AB70 is 43888, and 43888 - 38864 = 5024 = U+13A0, which is where
	// the last lower entry starts its way back.
	const Entry entries[] = {
		{ true, 0x0101, 47, 0 },
		{ true, 0x03B1, 17, -32 },
		{ true, 0x0430, 32, -32 },
		{ true, 0x0450, 16, -80 },
		{ true, 0x1F00, 8, 8 },
		{ true, 0xAB70, 80, -38864 },
		{ false, 0x0100, 47, 0 },
		{ false, 0x0391, 17, 32 },
		{ false, 0x13A0, 80, 38864 },
	};
	for ( const Entry &e : entries )
	{
		SCOPED_TRACE( e.unFirst );
		const CaseTablesView_t view = e.bUpper ? UnicodeCaseTablesUpper() : UnicodeCaseTablesLower();
		const CaseRange_t *pFound = nullptr;
		for ( int i = 0; i < view.m_cWindows; ++i )
		{
			for ( int j = 0; j < view.m_pWindows[ i ].m_cRanges; ++j )
			{
				// A plain scan over all windows, so the lookup does not rely on the sorting
				// checked above.
				if ( view.m_pWindows[ i ].m_pRanges[ j ].m_unFirst == e.unFirst )
					pFound = &view.m_pWindows[ i ].m_pRanges[ j ];
			}
		}
		// Must end the test on a missing entry, because the next lines dereference the pointer.
		ASSERT_NE( pFound, nullptr );
		EXPECT_EQ( pFound->m_unCount, e.nCount );
		// Delta slot 0 holds the unit step of alternating runs, so index 0 is reported as 0
		// instead of being looked up.
		EXPECT_EQ( pFound->m_unIndex ? view.m_pDeltas[ pFound->m_unIndex ] : 0, e.nDelta );
	}
	// The step's direction: U+0101 goes down to U+0100 for upper, and U+0100 goes up to U+0101 for
	// lower.
	EXPECT_EQ( UnicodeCaseTablesUpper().m_pDeltas[ 0 ], -1 );
	EXPECT_EQ( UnicodeCaseTablesLower().m_pDeltas[ 0 ], 1 );
}

TEST( UnicodeCaseTables, PairMapsAreExactInversesWithTheirCounts )
{
	int cUpper = 0;
	int cLower = 0;
	for ( uint32_t c = 0; c <= k_unMaxCodePoint; ++c )
	{
		const uint32_t u = Q_UnicodeToUpper( c );
		if ( u != c )
		{
			++cUpper;
			// Checked in both directions, this makes the maps inverses, which is why both totals
			// below must be the same number.
			EXPECT_EQ( Q_UnicodeToLower( u ), c ) << std::hex << c;
		}
		const uint32_t l = Q_UnicodeToLower( c );
		if ( l != c )
		{
			++cLower;
			EXPECT_EQ( Q_UnicodeToUpper( l ), c ) << std::hex << c;
		}
	}
	EXPECT_EQ( cUpper, 1223 );
	EXPECT_EQ( cLower, 1223 );

	// The code points that reach the full tables: the simple mapping leaves them, the full one changes them.
	int cFullUpper = 0;
	int cFullLower = 0;
	// Range entries store their first code point in 16 bits, so no full mapping can start above
	// U+FFFF.
	for ( uint32_t c = 0; c <= 0xFFFF; ++c )
	{
		uint32_t rgun[ 3 ];
		const int n = Q_UnicodeToUpperFull( c, rgun );
		// Counts an expansion as well as a change to one other code point. U+00DF counts because n
		// is 2; U+1F80 does not, since the simple mapping already changes it.
		cFullUpper += Q_UnicodeToUpper( c ) == c && ( n > 1 || rgun[ 0 ] != c );
		// Leaves out what never reaches the full lower table: the Latin-1 range, the capital sigma
		// with its own rule, and invalid code points, which the decoder rejects before mapping.
		if ( c >= 0x100 && c != 0x03A3 && Q_UnicodeToLower( c ) == c && Q_IsValidCodePoint( c ) )
		{
			const wchar_t rgwch[ 2 ] = { wchar_t( c ), 0 };
			cFullLower += ChangeCase32( rgwch, k_nFullLower ) != std::wstring( rgwch );
		}
	}
	EXPECT_EQ( cFullUpper, 93 );
	EXPECT_EQ( cFullLower, 10 );
}

// Every code point of Unicode 8.0 against the rules applied to this machine's data: the Latin-1 fast
// path, the fixed offset ranges, the windows' bisection and the full tables all meet it somewhere.
TEST_F( UnicodeChangeCase, EveryCodePointAgreesWithTheMachinesUnicodeData )
{
	const UnicodeCaseData &data = MachineCaseData();
	// With no reference every code point would be skipped below and the loop would pass without
	// checking anything.
	ASSERT_GT( data.m_cLines, 1000 ) << "perl with Unicode::UCD is needed to derive the reference";
	int cChecked = 0;
	for ( uint32_t c = 0; c <= k_unMaxCodePoint; ++c )
	{
		// The machine's database may be newer than the tables and map code points that they leave
		// alone.
		if ( !data.m_vecAgeOK[ c ] )
			continue;
		++cChecked;
		SCOPED_TRACE( testing::Message() << "U+" << std::hex << c );
		ASSERT_EQ( Q_UnicodeToUpper( c ), data.ExpectedUpper( c ) );
		ASSERT_EQ( Q_UnicodeToLower( c ), data.ExpectedLower( c ) );
		ASSERT_EQ( FullUpperOf( c ), data.ExpectedFullUpper( c ) );
		// U+0000 would end the string at once, and the decoder would not hand an invalid code
		// point to the mapping. Both have still been checked through the direct functions above.
		if ( c == 0 || !Q_IsValidCodePoint( c ) )
			continue;
		const wchar_t rgwch[ 2 ] = { wchar_t( c ), 0 };
		ASSERT_EQ( CodePoints( ChangeCase32( rgwch, k_nFullUpper ) ), data.ExpectedFullUpper( c ) );
		// A lone U+03A3 has no letter before it, so it becomes U+03C3, the same as its simple
		// mapping, and needs no exception here.
		ASSERT_EQ( CodePoints( ChangeCase32( rgwch, k_nFullLower ) ), data.ExpectedFullLower( c ) );
		ASSERT_EQ( CodePoints( ChangeCase32( rgwch, k_nSimpleUpper ) ), std::vector< uint32_t >{ data.ExpectedUpper( c ) } );
		ASSERT_EQ( CodePoints( ChangeCase32( rgwch, k_nSimpleLower ) ), std::vector< uint32_t >{ data.ExpectedLower( c ) } );
	}
	// Catches a reference whose age ranges arrived only in part.
	EXPECT_GT( cChecked, 200000 );
}

TEST_F( UnicodeChangeCase, EdgeCases )
{
	struct Case
	{
		const wchar_t *pwszIn;
		int nCaseFlags;
		const wchar_t *pwszExpected;
	};
	// The last sigma cases sit on both sides of the five-character lookahead. With four dots, the
	// fifth character read is 'a', so the sigma is not final and becomes U+03C3. With five dots
	// the lookahead is used up before 'a' is seen, and the sigma becomes U+03C2. A digit directly
	// after it also keeps it from being final, while a dot and a space do not.
	const Case cases[] = {
		// simple upper
		{ L"\u00FF", k_nSimpleUpper, L"\u0178" },
		{ L"\u00B5\u00DF\u0131", k_nSimpleUpper, L"\u00B5\u00DF\u0131" },
		{ L"\u01C6\u01C5", k_nSimpleUpper, L"\u01C4\u01C5" },
		{ L"\u0250\uAB70\uFB03", k_nSimpleUpper, L"\u2C6F\u13A0\uFB03" },
		{ L"\U00010428\U000118C0\U00010CC0\uFF41", k_nSimpleUpper, L"\U00010400\U000118A0\U00010C80\uFF21" },
		// simple lower
		{ L"\u0130\u1E9E\u2126", k_nSimpleLower, L"\u0130\u1E9E\u2126" },
		{ L"\u13A0\U00010400", k_nSimpleLower, L"\uAB70\U00010428" },
		// full upper
		{ L"stra\u00DFe", k_nFullUpper, L"STRASSE" },
		{ L"\uFB03", k_nFullUpper, L"FFI" },
		{ L"\u1F80", k_nFullUpper, L"\u1F88" },
		{ L"\u1F88\u0390", k_nFullUpper, L"\u1F08\u0399\u0399\u0308\u0301" },
		// full lower
		{ L"\u0130", k_nFullLower, L"i\u0307" },
		{ L"\u212A", k_nFullLower, L"k" },
		{ L"\u039F\u0394\u039F\u03A3", k_nFullLower, L"\u03BF\u03B4\u03BF\u03C2" },
		{ L"\u03A3", k_nFullLower, L"\u03C3" },
		{ L"\u039F\u0394\u039F\u03A3. ", k_nFullLower, L"\u03BF\u03B4\u03BF\u03C2. " },
		{ L"\u039F\u0394\u039F\u03A31", k_nFullLower, L"\u03BF\u03B4\u03BF\u03C31" },
		{ L"\u039F\u0394\u039F\u03A3....a", k_nFullLower, L"\u03BF\u03B4\u03BF\u03C3....a" },
		{ L"\u039F\u0394\u039F\u03A3.....a", k_nFullLower, L"\u03BF\u03B4\u03BF\u03C2.....a" },
		// Bit 2 of the request is ignored.
		{ L"Ab", k_nSimpleLower | 4, L"ab" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << "flags " << c.nCaseFlags << " in " << CodePoints( c.pwszIn ).size() );
		CAssertCapture asserts;
		EXPECT_EQ( CodePoints( ChangeCase32( c.pwszIn, c.nCaseFlags ) ), CodePoints( c.pwszExpected ) );
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}

	// Requests outside 0, 1, 8 and 9 are reported and served as simple upper; Turkish is reported only.
	struct Reported
	{
		int nCaseFlags;
		const char *pszExpected;
		const char *pszAssert;
	};
	// Request 10 contains the full bit, yet its ß must survive, which shows the fallback to simple
	// upper. The literals are split before "E" because the hex escape would otherwise take the E
	// as another digit.
	const Reported reported[] = {
		{ 10, "STRA\xC3\x9F" "E", "false" },
		{ 2, "STRA\xC3\x9F" "E", "false" },
		{ k_nFullUpper | STRINGCASE_FLAG_TURKISH, "STRASSE", "!(nStringCaseFlags & STRINGCASE_FLAG_TURKISH)" },
	};
	for ( const Reported &r : reported )
	{
		SCOPED_TRACE( r.nCaseFlags );
		CAssertCapture asserts;
		char rgch[ 32 ];
		EXPECT_EQ( Q_UTF8ChangeCase( "stra\xC3\x9F" "e", rgch, sizeof( rgch ), r.nCaseFlags, k_EUnicodeConvertDefault ),
			int( strlen( r.pszExpected ) + 1 ) );
		EXPECT_STREQ( rgch, r.pszExpected );
		// Matches the text of the asserted expression, so rewording that assertion breaks this
		// check. More than one report per call is accepted.
		EXPECT_GE( asserts.CountOf( r.pszAssert ), 1 ) << asserts.All();
	}
}

TEST_F( UnicodeChangeCase, ShortDestinationsAndMeasuring )
{
	// ß under full upper into 3 and 2 UTF-16 units: the expansion is cut only by the destination.
	const uchar16 rgSharpS[] = { 0x00DF, 0 };
	// The filler is not zero, so a missing terminator would show up in the string comparison.
	uchar16 rgOut[ 4 ] = { 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA };
	EXPECT_EQ( Q_UTF16ChangeCase( rgSharpS, rgOut, 3, k_nFullUpper, k_EUnicodeConvertDefault ), 3 );
	EXPECT_EQ( std::u16string( rgOut ), u"SS" );
	// Room for one S and the terminator: the expansion is split, and the return value counts what
	// was written.
	EXPECT_EQ( Q_UTF16ChangeCase( rgSharpS, rgOut, 2, k_nFullUpper, k_EUnicodeConvertDefault ), 2 );
	EXPECT_EQ( std::u16string( rgOut ), u"S" );
	// Same short buffer, but now the result is the length the whole text needs.
	EXPECT_EQ( Q_UTF16ChangeCase( rgSharpS, rgOut, 2, k_nFullUpper, k_EUnicodeConvertMeasureTruncated ), 3 );
	EXPECT_EQ( Q_UTF16ChangeCase( rgSharpS, nullptr, 0, k_nFullUpper, k_EUnicodeConvertDefault ), 3 );

	// Measuring with bit 3 from every cut point gives the length the full conversion writes, expansions,
	// the final sigma and invalid input included.
	const char *const rgpszTexts[] = {
		"stra\xC3\x9F\x65 \xEF\xAC\x83 \xE1\xBE\x80\xCE\x90",
		"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xC4\xB0x\xC4\xB0",
		"bad \xC0\x80 \xC3\x9F\xF0\x90\x90\x80",
	};
	for ( const char *pszText : rgpszTexts )
	{
		for ( int nCaseFlags : { k_nSimpleLower, k_nSimpleUpper, k_nFullLower, k_nFullUpper } )
		{
			for ( EUnicodeConvertFlags eFlags : { k_EUnicodeConvertReplaceInvalid, k_EUnicodeConvertSkipInvalid } )
			{
				SCOPED_TRACE( testing::Message() << pszText << " case " << nCaseFlags << " flags " << eFlags );
				const std::string full = ChangeCase8( pszText, nCaseFlags, eFlags );
				const int cubFull = int( full.size() + 1 );
				// Starts at 1, room for the terminator alone, and ends at the exact fit; the
				// returned length must not vary.
				for ( int cub = 1; cub <= cubFull; ++cub )
				{
					// The filler is not zero, so the string built from this buffer below relies on
					// the call to terminate it.
					std::vector< char > out( size_t( cub ), '\x7F' );
					EXPECT_EQ( Q_UTF8ChangeCase( pszText, out.data(), cub, nCaseFlags, eFlags | k_EUnicodeConvertMeasureTruncated ), cubFull );
					// What was written is a prefix of the full text, never cut inside a character.
					const std::string written( out.data() );
					EXPECT_EQ( full.compare( 0, written.size(), written ), 0 );
					EXPECT_TRUE( Q_IsValidUTF8( written.c_str() ) || eFlags == k_EUnicodeConvertReplaceInvalid );
				}
			}
		}
	}

	// Invalid input follows the converters' policies and never passes through the mapping.
	EXPECT_EQ( ChangeCase8( "a\xC0\x80z", k_nFullUpper, k_EUnicodeConvertReplaceInvalid ), "A?Z" );
	// C0 80 decodes as one invalid two-byte sequence (its value 0 is below 0x80). That is why
	// replacing gives a single '?' and skipping drops both bytes.
	EXPECT_EQ( ChangeCase8( "a\xC0\x80z", k_nFullUpper, k_EUnicodeConvertSkipInvalid ), "AZ" );
	char rgch[ 8 ] = "xxxxxxx";
	// The 'a' before the bad bytes was valid, but nothing of it remains: the result is 0 and the
	// buffer an empty string.
	EXPECT_EQ( Q_UTF8ChangeCase( "a\xC0\x80z", rgch, sizeof( rgch ), k_nFullUpper, k_EUnicodeConvertFailOnInvalid ), 0 );
	EXPECT_STREQ( rgch, "" );
}

TEST_F( UnicodeChangeCase, SameBufferAndNullSourceAreReported )
{
	CAssertCapture asserts;
	char rgch[ 16 ] = "abc";
	// Converting in place is refused, and the buffer is emptied, so the caller's text is lost.
	EXPECT_EQ( Q_UTF8ChangeCase( rgch, rgch, sizeof( rgch ), k_nSimpleUpper, k_EUnicodeConvertDefault ), 0 );
	EXPECT_STREQ( rgch, "" );
	EXPECT_EQ( asserts.CountOf( "in != out" ), 1 ) << asserts.All();

	wchar_t rgwch[ 4 ] = L"abc";
	EXPECT_EQ( Q_UTF32ChangeCase( rgwch, rgwch, 4, k_nFullUpper, k_EUnicodeConvertDefault ), 0 );
	EXPECT_EQ( rgwch[ 0 ], 0 );
	// One capture spans the whole test, so this count includes the report from the UTF-8 call
	// above.
	EXPECT_EQ( asserts.CountOf( "in != out" ), 2 ) << asserts.All();

	char rgchOut[ 4 ] = "xyz";
	EXPECT_EQ( Q_UTF8ChangeCase( nullptr, rgchOut, sizeof( rgchOut ), k_nSimpleUpper, k_EUnicodeConvertDefault ), 0 );
	EXPECT_STREQ( rgchOut, "" );
	EXPECT_EQ( asserts.CountOf( "invalid input pointer" ), 1 ) << asserts.All();
}

TEST_F( UnicodeChangeCase, OwnedTextsTakeTheStackOrTheHeapPath )
{
	// 1,000 times "ß" (2,000 bytes) grows to 2,000 "SS" under full upper: the builder's text of 3,000
	// bytes and more needs the heap path, which hands over a block of exactly the converted size.
	std::string text;
	// Each round adds three bytes and also yields three ("SSA"), so the text keeps its length of
	// 3,000 bytes.
	for ( int i = 0; i < 1000; ++i )
		text += "\xC3\x9F" "a";
	ASSERT_EQ( text.size(), 3000u );
	std::string expected;
	for ( int i = 0; i < 1000; ++i )
		expected += "SSA";

	CUtlStringBuilder sb;
	sb.PrepareBuffer( text.size(), false, 5000 );
	sb.SetValue( text.c_str() );
	// Makes sure the block starts out larger than needed; otherwise the capacity of 3,000 below
	// would not prove that it was replaced.
	ASSERT_GE( sb.Capacity(), 5000u );
	// The return value counts the terminator, whereas Capacity below does not.
	EXPECT_EQ( Q_ChangeCase( sb, k_nFullUpper, k_EUnicodeConvertDefault ), 3001 );
	EXPECT_EQ( std::string( sb.Get() ), expected );
	EXPECT_EQ( sb.Capacity(), 3000u );

	// A short text goes through the stack buffer; the builder keeps its block.
	CUtlStringBuilder sbShort;
	sbShort.PrepareBuffer( 10, false, 100 );
	sbShort.SetValue( "stra\xC3\x9F" "e" );
	EXPECT_EQ( Q_ChangeCase( sbShort, k_nFullUpper, k_EUnicodeConvertDefault ), 8 );
	EXPECT_STREQ( sbShort.Get(), "STRASSE" );
	EXPECT_EQ( sbShort.Capacity(), 100u );

	CUtlString str( text.c_str() );
	EXPECT_EQ( Q_ChangeCase( str, k_nFullUpper, k_EUnicodeConvertDefault ), 3001 );
	EXPECT_EQ( std::string( str.Get() ), expected );
	CUtlString strShort( "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3" );
	// Four Greek letters of two bytes each and the terminator make 9; the last letter is the final
	// sigma, CF 82.
	EXPECT_EQ( Q_ChangeCase( strShort, k_nFullLower, k_EUnicodeConvertDefault ), 9 );
	EXPECT_STREQ( strShort.Get(), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82" );
	CUtlString strEmpty;
	// Even an empty text counts its terminator, which sets it apart from the 0 of a failure.
	EXPECT_EQ( Q_ChangeCase( strEmpty, k_nFullUpper, k_EUnicodeConvertDefault ), 1 );
	EXPECT_STREQ( strEmpty.Get(), "" );

	// 1,500 wide characters: heap path, exactly sized; the unterminated vector gains its terminator.
	CUtlVector< wchar_t, CUtlMemory< wchar_t > > vec;
	// Far more than the result needs, so that the exact allocation below shows a new block.
	vec.EnsureCapacity( 4000 );
	for ( int i = 0; i < 1500; ++i )
		vec.Append( i % 2 ? L'b' : 0x00DF );
	// 750 ß become 1,500 characters, 750 'b' stay, and the terminator makes 2,251.
	EXPECT_EQ( Q_ChangeCase( vec, k_nFullUpper, k_EUnicodeConvertDefault ), 2251 );
	ASSERT_EQ( vec.Count(), 2251 );
	EXPECT_EQ( vec.NumAllocated(), 2251 );
	EXPECT_EQ( std::wstring( vec.Base() ).substr( 0, 6 ), L"SSBSSB" );
	EXPECT_EQ( vec[ 2250 ], 0 );

	// A short vector converts through the stack buffer into its own block.
	CUtlVector< wchar_t, CUtlMemory< wchar_t > > vecShort;
	vecShort.EnsureCapacity( 64 );
	for ( wchar_t wch : std::wstring( L"\u0130x" ) )
		vecShort.Append( wch );
	// U+0130 becomes i and U+0307; with x and the terminator that makes 4.
	EXPECT_EQ( Q_ChangeCase( vecShort, k_nFullLower, k_EUnicodeConvertDefault ), 4 );
	EXPECT_EQ( std::wstring( vecShort.Base() ), L"i\u0307x" );
	EXPECT_EQ( vecShort.NumAllocated(), 64 );

	// External memory never grows: a longer result moves to a block of the vector's own, and the
	// caller's memory is left alone.
	wchar_t rgwchExternal[ 3 ] = { 0x00DF, 0x00DF, 0 };
	// Wraps the caller's array of three, terminator included; the result needs five.
	CUtlVector< wchar_t, CUtlMemory< wchar_t > > vecExternal( rgwchExternal, 3, 3 );
	EXPECT_EQ( Q_ChangeCase( vecExternal, k_nFullUpper, k_EUnicodeConvertDefault ), 5 );
	EXPECT_EQ( std::wstring( vecExternal.Base() ), L"SSSS" );
	EXPECT_NE( vecExternal.Base(), rgwchExternal );
	EXPECT_EQ( rgwchExternal[ 0 ], 0x00DF );

	// An abort on invalid input leaves the vector empty.
	CUtlVector< wchar_t, CUtlMemory< wchar_t > > vecInvalid;
	vecInvalid.Append( L'a' );
	// A lone surrogate is never valid in UTF-32, so the conversion stops here.
	vecInvalid.Append( wchar_t( 0xD800 ) );
	EXPECT_EQ( Q_ChangeCase( vecInvalid, k_nSimpleUpper, k_EUnicodeConvertFailOnInvalid ), 0 );
	// Not even a terminator is left, so Base() must not be read as a string after a failure.
	EXPECT_EQ( vecInvalid.Count(), 0 );
}

TEST( UnicodeCaseMapping, IsAlphaRanges )
{
	struct Case
	{
		uint32_t c;
		bool bAlpha;
	};
	// Several entries sit on either side of a range's end, such as U+02C1 and U+02C2, or U+9FFC
	// and U+9FFD. U+10400 has a lower-case partner in the case tables and is still expected not to
	// count as a letter here.
	const Case cases[] = {
		{ 'a', true }, { 'Z', true }, { '0', false }, { 0x00AA, true }, { 0x00D7, false }, { 0x02C1, true }, { 0x02C2, false },
		{ 0x0375, false }, { 0x03A2, false }, { 0x03F6, false }, { 0x0482, false }, { 0x0E3B, false }, { 0x1FBE, true },
		{ 0x1FBD, false }, { 0x30FB, false }, { 0x30FC, true }, { 0x9FFC, true }, { 0x9FFD, false }, { 0xFF10, true },
		{ 0xFFDC, true }, { 0xFFDD, false }, { 0x10400, false },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( Q_UnicodeIsAlpha( c.c ), c.bAlpha ) << std::hex << c.c;
}

} // namespace
