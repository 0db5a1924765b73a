/*
 * Checks the conversions between enumeration values and their texts, mostly through tables of
 * cases. Small templates wrap the typed functions of each enumeration into int-based ones, so a
 * single loop can run cases of many enumerations. Assert reports are captured along the way,
 * because a missing name counts as correct only if it is reported when no default was given and
 * stays silent otherwise. The later tests call functions directly where the signature differs or
 * the exact report matters: validity checks, indexed entries, rows without a name, the hand-coded
 * names and the language codes.
 */
#include "common/enum_names/enum_names.h"

#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// Every enumeration's operations as int-typed function pointers, so one table of cases covers many.
typedef const char *( *NameFunc_t )( int nValue, const char *pchDefault );
// Holds the result as int, so fallbacks that differ by enumeration, such as -1 or 6, fit in one
// column of expected values.
typedef int ( *FromNameFunc_t )( const char *pchName );

// The wrapped function is a template argument, not a runtime one, so each instantiation is an
// ordinary function whose address fits NameFunc_t. The cast lets a case pass numbers that have no
// enumerator.
template < typename E, const char *( *F )( E, const char * ) >
const char *NameOf( int nValue, const char *pchDefault )
{
	return F( static_cast< E >( nValue ), pchDefault );
}

// Relies on E converting to int implicitly, so it compiles for unscoped enumerations only; an enum
// class would need a cast here.
template < typename E, E ( *F )( const char * ) >
int FromNameOf( const char *pchName )
{
	return F( pchName );
}

// Expands to two initialisers, the enumeration's spelling and its wrapped function, and so fills
// the first two fields of a case. The spelling is also what CheckNames expects to find in the
// report, so the two cannot drift apart.
#define NAME( E ) #E, &NameOf< E, &E##_Name >
#define FROM_NAME( E ) #E, &FromNameOf< E, &E##_FromName >

// Builds only the opening of the report: for EResult and 4 it gives "Missing String for EResult
// (4)", while the full text goes on with advice about defaults. It therefore serves for CountOf,
// not for comparing a whole report.
std::string MissingReport( const char *pchEnum, int nValue )
{
	return "Missing String for " + std::string( pchEnum ) + " (" + std::to_string( nValue ) + ")";
}

// One value and the text it must print. The first two fields come from NAME, so their order has to
// match that macro.
struct NameCase_t
{
	const char *pchEnum;
	NameFunc_t pfnName;
	int nValue;
	const char *pchExpected; // null: no row, so one report and "Unknown"
};

// Without a default: a row's name and no report, or exactly one report naming the enumeration and the
// value followed by "Unknown".
void CheckNames( const NameCase_t *pCases, size_t nCases )
{
	for ( size_t i = 0; i < nCases; ++i )
	{
		const NameCase_t &c = pCases[ i ];
		SCOPED_TRACE( std::string( c.pchEnum ) + " " + std::to_string( c.nValue ) );
		// Created anew for each case, so the counts below start at zero and a report from one case
		// cannot hide or spoil the next.
		CAssertCapture capture;
		const char *pchName = c.pfnName( c.nValue, nullptr );
		// A null name ends the whole function, not just this case, so the remaining cases go
		// unchecked after such a failure.
		ASSERT_NE( nullptr, pchName );
		if ( c.pchExpected )
		{
			EXPECT_STREQ( c.pchExpected, pchName );
			EXPECT_EQ( 0, capture.Count() ) << capture.All();
		}
		else
		{
			EXPECT_STREQ( "Unknown", pchName );
			// The total and the matching count are both 1, which together show that the single
			// report is the expected one and nothing else was raised.
			EXPECT_EQ( 1, capture.Count() ) << capture.All();
			EXPECT_EQ( 1, capture.CountOf( MissingReport( c.pchEnum, c.nValue ) ) ) << capture.All();
		}
	}
}

} // namespace

// The null cases cover a hole inside the range (4), the first value after the last row used here
// (132) and a negative value.
TEST( EnumNames, EResultNames )
{
	const NameCase_t cases[] = {
		{ NAME( EResult ), 1, "OK" },
		{ NAME( EResult ), 0, "No Result" },
		{ NAME( EResult ), 131, "Retry later" },
		{ NAME( EResult ), 81, "Reserved" },
		// Exact texts, letter case and punctuation included.
		{ NAME( EResult ), 113, "Cant remove item" },
		{ NAME( EResult ), 25, "Limit exceeded" },
		{ NAME( EResult ), 42, "No match" },
		{ NAME( EResult ), 51, "Request suspended/paused" },
		{ NAME( EResult ), 4, nullptr },
		{ NAME( EResult ), 132, nullptr },
		{ NAME( EResult ), -1, nullptr },
	};
	CheckNames( cases, std::size( cases ) );
}

// Two identical calls must give two reports, which rules out a once-only assert. The full text is
// compared here, unlike in CheckNames.
TEST( EnumNames, MissingNameReportsEveryTimeUnlessDefaultGiven )
{
	CAssertCapture capture;
	EXPECT_STREQ( "Unknown", EResult_Name( static_cast< EResult >( 4 ) ) );
	EXPECT_STREQ( "Unknown", EResult_Name( static_cast< EResult >( 4 ) ) );
	ASSERT_EQ( 2, capture.Count() ) << capture.All();
	EXPECT_EQ( 2, capture.CountOf( "Missing String for EResult (4). If this comes from user data or could be valid, provide a default to avoid asserting." ) )
		<< capture.All();

	// Drops the two reports above, so the final count of zero speaks only for the calls that pass
	// a default.
	capture.Clear();
	// An empty default is still a default: it is returned as given and silences the report. Only a
	// null or omitted one leads to "Unknown".
	EXPECT_STREQ( "", EResult_Name( static_cast< EResult >( 4 ), "" ) );
	EXPECT_STREQ( "fallback", EResult_Name( static_cast< EResult >( -1 ), "fallback" ) );
	EXPECT_STREQ( "OK", EResult_Name( k_EResultOK, "fallback" ) ); // a row beats the default
	EXPECT_EQ( 0, capture.Count() ) << capture.All();
}

// Covers tables whose rows are not a plain run of values: aliases, flags, negative values and odd
// texts. For flags, 3 is the two lowest bits together and has no row of its own, so it counts as
// missing even though 2 alone has a name.
TEST( EnumNames, RoadAndFirstRowNames )
{
	const NameCase_t cases[] = {
		// One value under several names: the first row's name is printed.
		{ NAME( ERegKeyRoot ), 1, "HKEY_LOCAL_MACHINE" },
		{ NAME( ERegKeyRoot ), 3, "HKEY_CLASSES_ROOT" },
		{ NAME( ERemoteStoragePlatform ), 2, "MacOS" },
		{ NAME( ERemoteStoragePlatform ), -1, "All" },
		{ NAME( EAppUpdateError ), 56, "Allowed playtime exceeded" },
		// Flag tables name single bits only.
		{ NAME( ERemoteStoragePlatform ), 3, nullptr },
		{ NAME( EAppState ), 3, nullptr },
		{ NAME( EAppType ), 1073741824, "shortcut" },
		{ NAME( EAppType ), 3, nullptr },
		// Rows out of numeric order.
		{ NAME( EPlatformType ), 6, "linux32" },
		{ NAME( EConnectionState ), 4, "unconnected" },
		{ NAME( EConnectionState ), 3, "disconnected" },
		// The bootstrapper's road.
		{ NAME( EUniverse ), 1, "Public" },
		{ NAME( EUniverse ), 5, nullptr },
		{ NAME( EKestrelRealm ), 1, "kestrelglobal" },
		{ NAME( EKestrelRealm ), 2, "kestrelchina" },
		{ NAME( EOSType ), -182, "linux510" },
		{ NAME( EOSType ), -186, "linux5x" },
		{ NAME( EOSType ), -204, nullptr },
		{ NAME( EHTTPMethod ), 1, "GET" },
		{ NAME( EHTTPStatusCode ), 504, "Gateway Time-out" },
		{ NAME( EHTTPStatusCode ), 418, "Unknown HTTP 4xx" },
		{ NAME( EHTTPStatusCode ), 309, nullptr },
		{ NAME( EConnectionMode ), 2, "host" },
		// Rows that print "Unknown" themselves are no missing names.
		{ NAME( EConnectivityTestResult ), 0, "Unknown" },
		{ NAME( EBluetoothDeviceType ), 1, "Unknown" },
		{ NAME( ECurrencyCode ), 0, "" },
		{ NAME( EStoreCategory ), 82, "category_82" },
		{ NAME( EStoreCategory ), 12, nullptr },
		{ NAME( EControllerConfigFeature ), 2, "feature_keboard" },
	};
	CheckNames( cases, std::size( cases ) );
}

// Text that matches no row gives the enumeration's own fallback, which need not be 0: -1 for
// EOSType, 1 for EFileIOError, 6 for EAccountServed. Several texts may lead to one value, as "OSX"
// and "macos" both give 2, while the name printed for 2 is "MacOS".
TEST( EnumNames, FromNameIsCaselessWholeTextWithFallback )
{
	struct Case
	{
		const char *pchEnum;
		FromNameFunc_t pfnFromName;
		const char *pchName;
		int nExpected;
	};
	const Case cases[] = {
		{ FROM_NAME( EOSType ), "Linux", -203 },
		{ FROM_NAME( EOSType ), "LINUX", -203 },
		{ FROM_NAME( EOSType ), "", -1 },
		{ FROM_NAME( EOSType ), "linux ", -1 },    // no trimming
		{ FROM_NAME( EOSType ), "linux 5.10", -1 }, // whole texts only
		{ FROM_NAME( EOSType ), "macos11.1", -79 },
		{ FROM_NAME( EOSType ), "win8.1", 14 },
		{ FROM_NAME( EOSType ), "linux510", -182 },
		{ FROM_NAME( EUniverse ), "beta", 2 },
		{ FROM_NAME( EUniverse ), "Kestrel", 0 },
		{ FROM_NAME( EKestrelRealm ), "KestrelChina", 2 },
		{ FROM_NAME( EConnectionMode ), "bogus", 0 },
		{ FROM_NAME( EConnectionState ), "Connected", 2 },
		{ FROM_NAME( EFileIOError ), "bogus", 1 },
		{ FROM_NAME( EZipFormat ), "ZSTD_DICT_ZORVIK", 8 },
		{ FROM_NAME( EZipFormat ), "zstd", 0 },
		{ FROM_NAME( EPassphrase ), "none", -2 },
		{ FROM_NAME( EPassphrase ), "bogus", -1 },
		{ FROM_NAME( ECompare ), "= OR IS NULL", 10 },
		{ FROM_NAME( ECompare ), "!=", 0 },
		{ FROM_NAME( ECurrencyCode ), "usd", 1 },
		{ FROM_NAME( ECurrencyCode ), "", 0 },
		{ FROM_NAME( ELeaderboardDisplayType ), "", 0 },
		{ FROM_NAME( EAccountServed ), "bogus", 6 },
		{ FROM_NAME( EPersonalQuestion ), "bogus", 6 },
		{ FROM_NAME( EAsyncGameSessionUserState ), "bogus", -1 },
		{ FROM_NAME( EAuthTokenPermission ), "WEB:STORE", 8 },
		{ FROM_NAME( ERemoteStoragePlatform ), "OSX", 2 },
		{ FROM_NAME( ERemoteStoragePlatform ), "macos", 2 },
		{ FROM_NAME( EPurchaseStatus ), "bogus", 2 },
	};
	CAssertCapture capture;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pchEnum ) + " \"" + c.pchName + "\"" );
		EXPECT_EQ( c.nExpected, c.pfnFromName( c.pchName ) );
	}
	// Unknown text is an ordinary answer, not an error, so the whole table must pass without a
	// report.
	EXPECT_EQ( 0, capture.Count() ) << capture.All();
}

// Null yields the same fallback as unknown text but is reported, once per call, hence 2 for the
// two calls.
TEST( EnumNames, FromNameOfNullAssertsAndFallsBack )
{
	CAssertCapture capture;
	EXPECT_EQ( -1, EOSType_FromName( nullptr ) );
	EXPECT_EQ( 1, EFileIOError_FromName( nullptr ) );
	EXPECT_EQ( 2, capture.Count() ) << capture.All();
}

// The functions take different types, so each is called while the table is built and only its bool
// is stored; the label is what identifies a failing case. Validity follows the rows, not the
// range: 418 passes while 419 does not, and the combined flags 3 fail.
TEST( EnumNames, IsValid )
{
	struct Case
	{
		const char *pchLabel;
		bool bValid;
		bool bExpected;
	};
	const Case cases[] = {
		{ "EHTTPStatusCode 418", EHTTPStatusCode_IsValid( static_cast< EHTTPStatusCode >( 418 ) ), true },
		{ "EHTTPStatusCode 599", EHTTPStatusCode_IsValid( static_cast< EHTTPStatusCode >( 599 ) ), true },
		{ "EHTTPStatusCode 419", EHTTPStatusCode_IsValid( static_cast< EHTTPStatusCode >( 419 ) ), false },
		{ "EHTTPStatusCode 509", EHTTPStatusCode_IsValid( static_cast< EHTTPStatusCode >( 509 ) ), false },
		{ "EConnectionState 0", EConnectionState_IsValid( static_cast< EConnectionState >( 0 ) ), false },
		{ "EConnectionState 4", EConnectionState_IsValid( k_EConnectionStateUnconnected ), true },
		{ "EConnectionMode 0", EConnectionMode_IsValid( static_cast< EConnectionMode >( 0 ) ), false },
		{ "EUniverse 4", EUniverse_IsValid( static_cast< EUniverse >( 4 ) ), true },
		{ "EUniverse 5", EUniverse_IsValid( k_EUniverseMax ), false },
		{ "EAppState 3", EAppState_IsValid( static_cast< EAppState >( 3 ) ), false },
		{ "EAppState 524288", EAppState_IsValid( static_cast< EAppState >( 524288 ) ), true },
		{ "ECurrencyCode 48", ECurrencyCode_IsValid( static_cast< ECurrencyCode >( 48 ) ), false },
		{ "EFileIOError 16", EFileIOError_IsValid( static_cast< EFileIOError >( 16 ) ), true },
		{ "EFileIOError 17", EFileIOError_IsValid( static_cast< EFileIOError >( 17 ) ), false },
		{ "EPassphrase -1", EPassphrase_IsValid( static_cast< EPassphrase >( -1 ) ), false },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.bExpected, c.bValid ) << c.pchLabel;
}

// With 7 entries the valid indexes are 0 to 6, so 7 is the first one past the end; -1 and 1 << 30
// probe both far sides.
TEST( EnumNames, GetEntryLeavesOutputsUntouchedOutOfRange )
{
	EXPECT_EQ( 7, ESignatureClass_Count() );
	for ( int nIndex : { 7, -1, 1 << 30 } )
	{
		SCOPED_TRACE( nIndex );
		// Both outputs start with values that no entry used here has, so any write on the failing
		// path would show.
		const char *pchName = "untouched";
		ESignatureClass eValue = static_cast< ESignatureClass >( 99 );
		EXPECT_FALSE( ESignatureClass_GetEntry( nIndex, &pchName, &eValue ) );
		EXPECT_STREQ( "untouched", pchName );
		EXPECT_EQ( 99, eValue );
	}
	const char *pchName = nullptr;
	ESignatureClass eValue = static_cast< ESignatureClass >( 99 );
	ASSERT_TRUE( ESignatureClass_GetEntry( 6, &pchName, &eValue ) );
	EXPECT_STREQ( "IncompatibleCheat", pchName );
	EXPECT_EQ( 6, eValue );
	// "Unknown" is here the text of row 0 itself and comes with a true result; it does not mean
	// that a name is missing.
	ASSERT_TRUE( ESignatureClass_GetEntry( 0, &pchName, &eValue ) );
	EXPECT_STREQ( "Unknown", pchName );
	EXPECT_EQ( 0, eValue );
}

// A row may exist with a null name. It still beats the default, so null comes back even when
// "default" is passed, and callers must be ready for it. Value 2 has no row at all and takes the
// usual path: one report and "Unknown".
TEST( EnumNames, NamelessRowsPrintNullWithoutReport )
{
	CAssertCapture capture;
	for ( int nValue : { 0, 1, 7, 15 } )
	{
		EXPECT_EQ( nullptr, EKestrelControllerConfigTemplateWorkshopFileID_Name( static_cast< EKestrelControllerConfigTemplateWorkshopFileID >( nValue ) ) ) << nValue;
		EXPECT_EQ( nullptr, EKestrelControllerConfigTemplateWorkshopFileID_Name( static_cast< EKestrelControllerConfigTemplateWorkshopFileID >( nValue ), "default" ) ) << nValue;
	}
	EXPECT_EQ( 0, capture.Count() ) << capture.All();
	EXPECT_STREQ( "Unknown", EKestrelControllerConfigTemplateWorkshopFileID_Name( static_cast< EKestrelControllerConfigTemplateWorkshopFileID >( 2 ) ) );
	EXPECT_EQ( 1, capture.CountOf( MissingReport( "EKestrelControllerConfigTemplateWorkshopFileID", 2 ) ) ) << capture.All();
}

TEST( EnumNames, CodedNames )
{
	CAssertCapture capture;
	struct NameCase
	{
		int nValue;
		const char *pchHostScope;
		const char *pchTransportKind;
	};
	// The same number goes to both enumerations: 3 is a host scope but no transport kind, so the
	// columns differ from there on.
	const NameCase names[] = {
		{ 0, "unknown", "unknown" },
		{ 1, "rack", "netfilter" },
		{ 2, "external", "websockets" },
		{ 3, "external", "unknown" },
		{ 4, "all", "unknown" },
		{ -1, "unknown", "unknown" },
	};
	for ( const NameCase &c : names )
	{
		EXPECT_STREQ( c.pchHostScope, EHostScope_Name( c.nValue ) ) << c.nValue;
		EXPECT_STREQ( c.pchTransportKind, ENetTransportKind_Name( c.nValue ) ) << c.nValue;
	}

	struct FromCase
	{
		const char *pchName;
		int nHostScope;
		int nTransportKind;
	};
	// Each text is also given to both converters, showing that a name of one enumeration falls
	// back to 0 in the other.
	const FromCase froms[] = {
		{ "RACK", 1, 0 },
		{ "CM", 3, 0 },
		{ "cs", 3, 0 },
		{ "External", 3, 0 },
		{ "all", 4, 0 },
		{ "NetFilter", 0, 1 },
		{ "websockets", 0, 2 },
		{ "China", 0, 2 },
		{ "WEBSOCKET", 0, 2 },
		{ "unknown", 0, 0 },
		{ "", 0, 0 },
	};
	for ( const FromCase &c : froms )
	{
		EXPECT_EQ( c.nHostScope, EHostScope_FromName( c.pchName ) ) << c.pchName;
		EXPECT_EQ( c.nTransportKind, ENetTransportKind_FromName( c.pchName ) ) << c.pchName;
	}
	// The hand-coded functions answer unknown values and texts silently, unlike the table-driven
	// names, so nothing may have been captured.
	EXPECT_EQ( 0, capture.Count() ) << capture.All();

	EXPECT_STREQ( "false", Bool_Name( false ) );
	EXPECT_STREQ( "true", Bool_Name( true ) );
	EXPECT_EQ( 0, EnumNames_NoValue() );
	EXPECT_STREQ( "Unknown", EnumNames_NoName() );
}

// One number is tried as a code and, separately, as a language; the two results are unrelated.
// Languages 6 and 7 both give code 6, but code 6 gives only language 6, so language 7 is lost on a
// round trip. Codes end at 28 and languages at 31, which makes 29 and 32 the first values outside.
// The smallest int is written as a subtraction because 2147483648 does not fit an int before the
// minus is applied.
TEST( EnumNames, LanguageCodeConversions )
{
	struct Case
	{
		int nArgument;
		int nFromISO639;
		int nToISO639;
	};
	const Case cases[] = {
		{ -1, -1, -1 },
		{ 0, 0, 0 },
		{ 6, 6, 6 },
		{ 7, 8, 6 }, // "ru" is Russian; both Chinese languages share "zh"
		{ 23, -1, 22 }, // "el" has no language
		{ 24, -1, -1 },
		{ 25, -1, 28 },
		{ 27, 31, -1 },
		{ 28, 25, -1 },
		{ 29, -1, -1 },
		{ 31, -1, 27 },
		{ 32, -1, -1 },
		{ -2147483647 - 1, -1, -1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nArgument );
		EXPECT_EQ( c.nFromISO639, ELanguage_FromISO639( c.nArgument ) );
		EXPECT_EQ( c.nToISO639, ELanguage_ToISO639( static_cast< ELanguage >( c.nArgument ) ) );
	}
}

#undef NAME
#undef FROM_NAME
