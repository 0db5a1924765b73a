/*
 * Checks the language table from two sides: the data files are expanded a second time here and
 * compared field by field with what the accessors return, and hand-written cases cover the
 * lookups, fallbacks and chains. Since both sides read the same data files, a wrong entry in them
 * shows only where a hand-written case names it. An assertion capture around the accessor calls
 * proves that valid values report nothing and that values without a record report once per call.
 * The cases use plain integers, which one helper converts to the enum.
 */
#include "common/language/language.h"

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// Also makes values that have no record, such as 32, -2 and 99.
ELanguage L( int n )
{
	return static_cast< ELanguage >( n );
}

// No record has this value, so getting it back proves that the lookup matched nothing.
const ELanguage k_eDefault = L( 99 );

// The asserted expression as source text, with its "!" and quotes. It must follow the wording of
// the Assert in FindRecord character by character.
const char k_szOrderMismatch[] = "!\"enum ELanguage order mismatched from Language_t s_LanguageNames, fix it!\"";

// Value and realm are plain int so that they can be compared and calculated with directly; the
// member order follows the macro below.
struct Record_t
{
	const char *pchDisplayName;
	const char *pchShortName;
	const char *pchLocale;
	const char *pchLanguageCode;
	const char *pchRegionalCode;
	int nValue;
	int nLCID;
	bool bRightToLeft;
	int nRealm;
};

// Finds an accessor that returns the wrong field or row, not a wrong entry in the data file.
const Record_t k_rgRecords[] = {
#define LANGUAGE_RECORD( display, shortname, locale, code, regional, value, lcid, rtl, realm ) \
	{ display, shortname, locale, code, regional, value, lcid, rtl, realm },
#include "common/language/language_names.inc"
#undef LANGUAGE_RECORD
};

struct Extra_t
{
	const char *pchDisplayName;
	const char *pchShortName;
	int nValue;
};

const Extra_t k_rgExtras[] = {
#define EXTRA_LANGUAGE( display, shortname, value ) { display, shortname, value },
#include "common/language/language_extra.inc"
#undef EXTRA_LANGUAGE
};

} // namespace

TEST( Language, EveryRecordThroughItsAccessors )
{
	// Stops the test at once, as the loop proves little with rows missing.
	ASSERT_EQ( 33u, std::size( k_rgRecords ) );
	// Created before the first accessor call, so that the count at the end covers the whole loop.
	CAssertCapture capture;
	for ( size_t i = 0; i < std::size( k_rgRecords ); ++i )
	{
		const Record_t &r = k_rgRecords[ i ];
		SCOPED_TRACE( r.pchShortName );
		EXPECT_EQ( static_cast< int >( i ) - 1, r.nValue ); // the record of v sits at v + 1
		const ELanguage e = L( r.nValue );
		EXPECT_STREQ( r.pchShortName, LanguageShortNameOf( e ) );
		EXPECT_STREQ( r.pchLocale, LanguageLocaleOf( e ) );
		EXPECT_STREQ( r.pchLanguageCode, LanguageWebCodeOf( e ) );
		EXPECT_STREQ( r.pchRegionalCode, LanguageTagOf( e ) );
		EXPECT_EQ( r.bRightToLeft, LanguageIsRightToLeft( e ) );
		EXPECT_TRUE( LanguageIsInRealm( e, static_cast< EKestrelRealm >( r.nRealm ) ) );
		// 3 - realm swaps the realms 1 and 2, so each record is asked about the realm it does not
		// belong to.
		EXPECT_FALSE( LanguageIsInRealm( e, static_cast< EKestrelRealm >( 3 - r.nRealm ) ) );
		EXPECT_EQ( r.nLCID, LanguageToWindowsLCID( e ) );
		// Short names lead back to their own value. Web codes get no such check, because 6 and 29
		// share one.
		EXPECT_EQ( r.nValue, LanguageFromShortName( r.pchShortName, k_eDefault ) );
		EXPECT_EQ( r.nValue >= 0, LanguageIsValid( e ) );
	}
	EXPECT_EQ( 0, capture.Count() ) << capture.All();
}

TEST( Language, ByShortNameAndWebCode )
{
	struct Case
	{
		const char *pchName;
		int nShortName;
		int nWebCode;
	};
	// Each name goes through both lookups, and 99 marks the one that must not match: "zh-cn" is a
	// web code but no short name.
	const Case cases[] = {
		{ "GERMAN", 1, 99 },
		{ "none", -1, 99 },
		{ "sc_schinese", 29, 99 },
		{ "german ", 99, 99 },
		{ "zh-cn", 99, 6 }, // 29 shares the code; the first record wins
		{ "ZH-TW", 99, 7 },
		{ "pt-br", 99, 22 },
		{ "", 99, -1 }, // None's empty code
		{ nullptr, 99, 99 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName ? c.pchName : "(null)" );
		EXPECT_EQ( c.nShortName, LanguageFromShortName( c.pchName, k_eDefault ) );
		EXPECT_EQ( c.nWebCode, LanguageFromWebCode( c.pchName, k_eDefault ) );
	}
}

TEST( Language, ByLocaleName )
{
	struct Case
	{
		const char *pchName;
		int nExpected;
	};
	// Covers both separators, either case, names cut to the language part, and the length limit:
	// "es_419" has six characters and can match, "es_419x" has seven.
	const Case cases[] = {
		{ "pt-BR", 22 },
		{ "es-419", 27 },
		{ "zh_TW", 7 },
		{ "no", 16 }, // not the None record's "none"
		{ "NO", 16 },
		{ "ms-MY", 31 },
		{ "ms_MY", 31 },
		{ "zh_XC", 29 },
		{ "zh-xc", 29 },
		{ "pt", 11 }, // a short name matches the first locale it begins with
		{ "zh", 6 },
		{ "es", 5 },
		{ "en_US", 0 },
		{ "en_US.UTF-8", 99 },
		{ "es_419x", 99 }, // longer than six characters matches nothing
		{ "xx", 99 },
		{ nullptr, 99 },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.nExpected, LanguageFromLocaleName( c.pchName, k_eDefault ) ) << ( c.pchName ? c.pchName : "(null)" );
}

TEST( Language, WindowsLanguageIdentifiers )
{
	struct Case
	{
		int nLCID;
		int nExpected;
	};
	// 2057 is 0x809 and is reduced to 0x409, or 1033. 9999 is 0x270F and becomes 0x70F, or 1807,
	// which no record has. The four exempt identifiers are looked up unchanged.
	const Case cases[] = {
		{ 3082, 5 },  // a Spanish sub-language counts as Spanish
		{ 1034, 5 },  // not 27, which shares it
		{ 2052, 6 },
		{ 1028, 7 },
		{ 1046, 22 },
		{ 2070, 11 },
		{ 2057, 0 },  // English (UK)
		{ 1086, 31 },
		{ 9999, 0 },  // in no record
		{ 0, 0 },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.nExpected, LanguageFromWindowsLCID( c.nLCID ) ) << c.nLCID;

	// 32 and -2 lie just outside the records and get the default, while None has a record and
	// gives its own 0.
	EXPECT_EQ( 1033, LanguageToWindowsLCID( L( 32 ) ) );
	EXPECT_EQ( 1033, LanguageToWindowsLCID( L( -2 ) ) );
	EXPECT_EQ( 0, LanguageToWindowsLCID( L( -1 ) ) );
	EXPECT_EQ( 1034, LanguageToWindowsLCID( L( 27 ) ) );
}

TEST( Language, SpecialCasesOfTheAccessors )
{
	// Shows that the special answers, including those for None, are given without a report.
	CAssertCapture capture;
	EXPECT_STREQ( "none", LanguageShortNameOf( L( -1 ) ) );
	EXPECT_STREQ( "zh_CN", LanguageSystemLocaleOf( L( 7 ) ) );
	EXPECT_STREQ( "zh_CN", LanguageSystemLocaleOf( L( 29 ) ) );
	EXPECT_STREQ( "", LanguageSystemLocaleOf( L( -1 ) ) );
	EXPECT_STREQ( "pt_BR", LanguageSystemLocaleOf( L( 22 ) ) );
	EXPECT_STREQ( "zh-xc", LanguageWebCodeWithEditionOf( L( 29 ) ) );
	EXPECT_STREQ( "zh-cn", LanguageWebCodeWithEditionOf( L( 6 ) ) );
	EXPECT_STREQ( "zh-cn", LanguageWebCodeOf( L( 29 ) ) );
	EXPECT_EQ( 0, capture.Count() ) << capture.All();
}

TEST( Language, ValueWithoutRecordReportsAndFallsBack )
{
	// Results are kept as std::string, so that they compare by content and the two bool accessors
	// fit the same table as "true" or "false".
	struct Case
	{
		const char *pchLabel;
		std::string strResult;
		std::string strFallback;
	};
	// The nearest values beyond either end of the table.
	for ( int nValue : { 32, -2 } )
	{
		SCOPED_TRACE( nValue );
		// A new capture for each value, so that the counts below start from zero.
		CAssertCapture capture;
		const ELanguage e = L( nValue );
		// Filling this array is what runs the eight accessors; the capture must already exist.
		const Case cases[] = {
			{ "ShortName", LanguageShortNameOf( e ), "none" },
			{ "Locale", LanguageLocaleOf( e ), "none" },
			{ "WebCode", LanguageWebCodeOf( e ), "" },
			{ "WebCodeWithEdition", LanguageWebCodeWithEditionOf( e ), "" },
			{ "SystemLocale", LanguageSystemLocaleOf( e ), "none" },
			{ "Tag", LanguageTagOf( e ), "" },
			{ "RightToLeft", LanguageIsRightToLeft( e ) ? "true" : "false", "false" },
			{ "InRealm", LanguageIsInRealm( e, static_cast< EKestrelRealm >( 1 ) ) ? "true" : "false", "false" },
		};
		for ( const Case &c : cases )
			EXPECT_EQ( c.strFallback, c.strResult ) << c.pchLabel;
		// One report for each accessor: the total rules out further assertions, and the count by
		// text rules out different ones.
		EXPECT_EQ( static_cast< int >( std::size( cases ) ), capture.Count() ) << capture.All();
		EXPECT_EQ( static_cast< int >( std::size( cases ) ), capture.CountOf( k_szOrderMismatch ) ) << capture.All();
		EXPECT_FALSE( LanguageIsValid( e ) );
	}
}

TEST( Language, DisplayOrderAndFallbacks )
{
	int nCount = 0;
	const ELanguage *pOrder = LanguageDisplayOrder( &nCount );
	ASSERT_EQ( 31, nCount );
	// A null count is allowed and gives the same static array.
	EXPECT_EQ( pOrder, LanguageDisplayOrder( nullptr ) );
	// 31 distinct valid values out of the 32 possible, with 29 absent, means that every other
	// language is present.
	std::set< int > seen;
	for ( int i = 0; i < nCount; ++i )
	{
		EXPECT_TRUE( LanguageIsValid( pOrder[ i ] ) ) << i;
		seen.insert( pOrder[ i ] );
	}
	EXPECT_EQ( 31u, seen.size() ); // every language once
	EXPECT_EQ( 0u, seen.count( 29 ) );
	EXPECT_STREQ( "arabic", LanguageShortNameOf( pOrder[ 0 ] ) );
	EXPECT_STREQ( "ukrainian", LanguageShortNameOf( pOrder[ 30 ] ) );

	const LanguageFallbackPair_t *pPairs = LanguageFallbackPairs( &nCount );
	ASSERT_EQ( 3, nCount );
	// Would fail if a language had two rows with different fallbacks, since the lookup stops at
	// the first.
	for ( int i = 0; i < nCount; ++i )
		EXPECT_EQ( pPairs[ i ].m_eFallback, LanguageFallbackOf( pPairs[ i ].m_eLanguage ) );
	struct Case
	{
		int nLanguage;
		int nFallback;
	};
	// 29 leads to 6, but 6 leads nowhere: only 5 and 27 point both ways.
	const Case cases[] = { { 5, 27 }, { 27, 5 }, { 29, 6 }, { 6, -1 }, { 0, -1 }, { -1, -1 } };
	for ( const Case &c : cases )
		EXPECT_EQ( c.nFallback, LanguageFallbackOf( L( c.nLanguage ) ) ) << c.nLanguage;
}

TEST( Language, FallbackChains )
{
	struct Case
	{
		int nLanguage;
		int nRealm;
		std::vector< int > vecExpected;
	};
	// Realm 1 adds English at the end and realm 2 does not; English itself is not added twice.
	const Case cases[] = {
		{ 27, 1, { 27, 5, 0 } }, // latam, spanish, english
		{ 27, 2, { 27, 5 } },
		{ 0, 1, { 0 } },
		{ 29, 1, { 29, 6, 0 } },
		{ 29, 2, { 29, 6 } },
		{ 3, 2, { 3 } },
	};
	// One chain serves all the cases, so entries left over from an earlier case would show.
	LanguageFallbackChain_t chain;
	chain.Append( L( 17 ) ); // whatever was there is replaced
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::to_string( c.nLanguage ) + " realm " + std::to_string( c.nRealm ) );
		BuildLanguageFallbackChain( L( c.nLanguage ), static_cast< EKestrelRealm >( c.nRealm ), chain );
		std::vector< int > vecChain( chain.begin(), chain.end() );
		EXPECT_EQ( c.vecExpected, vecChain );
	}
}

TEST( Language, FurtherLanguages )
{
	ASSERT_EQ( 75u, std::size( k_rgExtras ) );
	// Counts the rows whose display name is more than the short name with a capital first letter.
	int nRenamed = 0;
	for ( size_t i = 0; i < std::size( k_rgExtras ); ++i )
	{
		const Extra_t &x = k_rgExtras[ i ];
		SCOPED_TRACE( x.pchShortName );
		EXPECT_EQ( static_cast< int >( i ) - 1, x.nValue );
		EXPECT_EQ( x.nValue, ExtraLanguageFromShortName( x.pchShortName, -99 ) );
		std::string strCapitalised( x.pchShortName );
		// toupper is defined only for unsigned char values and EOF, so a plain char that may be
		// negative is converted first.
		strCapitalised[ 0 ] = static_cast< char >( std::toupper( static_cast< unsigned char >( strCapitalised[ 0 ] ) ) );
		nRenamed += strCapitalised != x.pchDisplayName;
	}
	EXPECT_EQ( 3, nRenamed ); // "Punjabi (Gurmukhi)", "K'iche'", "Punjabi (Shahmukhi)"
	EXPECT_STREQ( "K'iche'", k_rgExtras[ 31 ].pchDisplayName );
	// Index 31 holds value 30, and the short name is written without the apostrophes of the
	// display name.
	EXPECT_EQ( 30, ExtraLanguageFromShortName( "KICHE", -99 ) );
	// English has a record in the main table and is not among the further languages.
	EXPECT_EQ( -99, ExtraLanguageFromShortName( "english", -99 ) );
	EXPECT_EQ( -99, ExtraLanguageFromShortName( nullptr, -99 ) );
}
