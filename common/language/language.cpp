// The language table: the records, the further languages, the display order and the fallback pairs
// are the data files of this folder; everything here scans them in table order.

#include "common/language/language.h"

#include <cstring>

#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{

// The members stand in the order of the initializer that LANGUAGE_RECORD builds, so a member that
// is moved or added here needs the same change in that macro.
struct Language_t
{
	const char *m_pchDisplayName;
	const char *m_pchShortName; // the name of localization files and settings
	const char *m_pchLocale;
	const char *m_pchLanguageCode; // two letters, or a region form such as "zh-cn"
	const char *m_pchRegionalCode;
	ELanguage m_eLanguage;
	// Not unique: 5 and 27 both carry 1034, and None carries 0.
	int32_t m_nWindowsLCID;
	bool m_bRightToLeft;
	EKestrelRealm m_eRealm;
};

// A numbering of its own that overlaps ELanguage: "english" is value 0 there and has no row here.
// A value of one table must not be passed to the functions of the other.
struct ExtraLanguage_t
{
	const char *m_pchDisplayName;
	const char *m_pchShortName;
	int32_t m_nValue;
};

// The table is constexpr so that the static_asserts below can check the order of the included rows
// while compiling.
constexpr Language_t s_LanguageNames[] = {
#define LANGUAGE_RECORD( display, shortname, locale, code, regional, value, lcid, rtl, realm ) \
	{ display, shortname, locale, code, regional, static_cast< ELanguage >( value ), lcid, rtl, static_cast< EKestrelRealm >( realm ) },
#include "common/language/language_names.inc"
#undef LANGUAGE_RECORD
};

constexpr ExtraLanguage_t s_ExtraLanguageNames[] = {
#define EXTRA_LANGUAGE( display, shortname, value ) { display, shortname, value },
#include "common/language/language_extra.inc"
#undef EXTRA_LANGUAGE
};

// language_order.inc holds two kinds of row. This pass defines FALLBACK_PAIR as nothing, so only
// the display order remains; the next table includes the same file with the roles exchanged.
constexpr ELanguage s_rgDisplayOrder[] = {
#define DISPLAY_ORDER( language ) static_cast< ELanguage >( language ),
#define FALLBACK_PAIR( language, fallback )
#include "common/language/language_order.inc"
#undef DISPLAY_ORDER
#undef FALLBACK_PAIR
};

constexpr LanguageFallbackPair_t s_rgFallbackPairs[] = {
#define DISPLAY_ORDER( language )
#define FALLBACK_PAIR( language, fallback ) { static_cast< ELanguage >( language ), static_cast< ELanguage >( fallback ) },
#include "common/language/language_order.inc"
#undef DISPLAY_ORDER
#undef FALLBACK_PAIR
};

constexpr int k_nLanguageRecords = sizeof( s_LanguageNames ) / sizeof( s_LanguageNames[ 0 ] );
constexpr int k_nDisplayOrder = sizeof( s_rgDisplayOrder ) / sizeof( s_rgDisplayOrder[ 0 ] );
constexpr int k_nFallbackPairs = sizeof( s_rgFallbackPairs ) / sizeof( s_rgFallbackPairs[ 0 ] );

// Serves both as the value of the None record and as the answer "no fallback".
constexpr ELanguage k_eLanguageNone = static_cast< ELanguage >( -1 );
constexpr ELanguage k_eLanguageEnglish = static_cast< ELanguage >( 0 );
constexpr ELanguage k_eLanguageChinaEdition = static_cast< ELanguage >( 29 );

// The China edition's own locale name and web code, which its record does not carry.
constexpr const char k_szChinaEditionLocale[] = "zh_XC";
constexpr const char k_szChinaEditionWebCode[] = "zh-xc";

// Holds when index i carries value i - 1: None (-1) at index 0, English (0) at index 1, the China
// edition (29) at index 30.
constexpr bool BRecordsInValueOrder()
{
	for ( int i = 0; i < k_nLanguageRecords; ++i )
	{
		if ( s_LanguageNames[ i ].m_eLanguage != i - 1 )
			return false;
	}
	return true;
}

// The same rule for the further languages: i starts at -1 and advances after each comparison, so
// the 75 rows must carry -1 to 73 without a gap.
constexpr bool BExtrasInValueOrder()
{
	int i = -1;
	for ( const ExtraLanguage_t &extra : s_ExtraLanguageNames )
	{
		if ( extra.m_nValue != i++ )
			return false;
	}
	return true;
}

// FindRecord turns a value straight into an index and relies on this order. A row added to a data
// file needs the count here raised as well.
static_assert( k_nLanguageRecords == 33 && BRecordsInValueOrder(), "the record of value v must be at index v + 1" );
static_assert( sizeof( s_ExtraLanguageNames ) / sizeof( s_ExtraLanguageNames[ 0 ] ) == 75 && BExtrasInValueOrder() );
static_assert( k_nDisplayOrder == 31 && k_nFallbackPairs == 3 );

// The bound is the largest int, so the comparison runs to the end of both texts: "GERMAN" equals
// "german", but "german " with a trailing blank does not.
bool BSameName( const char *pchA, const char *pchB )
{
	return Q_strnicmp( pchA, pchB, 2147483647 ) == 0;
}

// The record of a value; null, after the report, for a value without one.
const Language_t *FindRecord( ELanguage eLanguage )
{
	// The range is tested before the table is indexed: -2 would give index -1, and 32 would give
	// index 33, one past the last record.
	if ( eLanguage >= -1 && eLanguage < k_nLanguageRecords - 1 && s_LanguageNames[ eLanguage + 1 ].m_eLanguage == eLanguage )
		return &s_LanguageNames[ eLanguage + 1 ];
	// The negated literal is false, so this reports whenever it is reached and its text becomes
	// the message. Callers still have to handle the null that follows.
	Assert( !"enum ELanguage order mismatched from Language_t s_LanguageNames, fix it!" );
	return nullptr;
}

} // namespace

// "none" is a name like the others and gives -1, so a caller that passes -1 as the default cannot
// tell that match from a miss.
ELanguage LanguageFromShortName( const char *pchName, ELanguage eDefault )
{
	if ( !pchName )
		return eDefault;
	for ( const Language_t &record : s_LanguageNames )
	{
		if ( BSameName( pchName, record.m_pchShortName ) )
			return record.m_eLanguage;
	}
	return eDefault;
}

ELanguage LanguageFromWebCode( const char *pchName, ELanguage eDefault )
{
	if ( !pchName )
		return eDefault;
	// Records 6 and 29 share "zh-cn" and the scan meets 6 first, so the row order decides the
	// answer. An empty name equals None's empty code and gives -1.
	for ( const Language_t &record : s_LanguageNames )
	{
		if ( BSameName( pchName, record.m_pchLanguageCode ) )
			return record.m_eLanguage;
	}
	return eDefault;
}

int ExtraLanguageFromShortName( const char *pchName, int nDefault )
{
	if ( !pchName )
		return nDefault;
	for ( const ExtraLanguage_t &extra : s_ExtraLanguageNames )
	{
		if ( BSameName( pchName, extra.m_pchShortName ) )
			return extra.m_nValue;
	}
	return nDefault;
}

ELanguage LanguageFromLocaleName( const char *pchName, ELanguage eDefault )
{
	if ( !pchName )
		return eDefault;

	// The name is compared over its whole length from a six-character work copy; no locale is longer,
	// so a longer name ("en_US.UTF-8") can match nothing.
	const size_t nLength = strlen( pchName );
	// This test precedes the copy, so six characters and the terminator fit szWork and nothing is
	// cut.
	if ( nLength > 6 )
		return eDefault;
	char szWork[ 7 ];
	Q_strncpy( szWork, pchName, sizeof( szWork ) );
	size_t nCompare = nLength;
	// The length test comes first, so that the third character belongs to the name. "pt-BR"
	// becomes "pt_BR" and is compared over five characters.
	if ( nLength > 2 && szWork[ 2 ] == '-' )
	{
		szWork[ 2 ] = '_';
	}
	else if ( nLength == 2 && Q_strnicmp( pchName, "no", 2 ) == 0 )
	{
		// Else "no" would match the "none" of the None record before Norwegian's "no_NO".
		Q_strncpy( szWork, "no_", sizeof( szWork ) );
		// The length grows with the text; comparing two characters would leave the added
		// underscore out and let "none" match again.
		nCompare = 3;
	}

	// Only nCompare characters count, so a short name takes the first row that begins with it:
	// "pt" gives 11 before 22, and "zh" gives 6.
	for ( const Language_t &record : s_LanguageNames )
	{
		if ( Q_strnicmp( szWork, record.m_pchLocale, nCompare ) == 0 )
			return record.m_eLanguage;
	}
	// Tried after the records, so that "zh" has already been answered with 6 and only a longer
	// form such as "zh_XC" gets here.
	if ( Q_strnicmp( szWork, k_szChinaEditionLocale, nCompare ) == 0 )
		return k_eLanguageChinaEdition;
	return eDefault;
}

// Scans instead of calling FindRecord, so a value without a record gets 1033 with no report.
int LanguageToWindowsLCID( ELanguage eLanguage )
{
	for ( const Language_t &record : s_LanguageNames )
	{
		if ( record.m_eLanguage == eLanguage )
			return record.m_nWindowsLCID;
	}
	return 1033;
}

// The low ten bits name the primary language and 0x400 selects its default sub-language: 3082 is
// 0xC0A, which becomes 0x00A and then 0x40A, or 1034. An input of 0 becomes 1024, so it does not
// match the 0 of the None record.
ELanguage LanguageFromWindowsLCID( int nLCID )
{
	// These four identify languages that share a primary language with another record.
	if ( nLCID != 1028 && nLCID != 2052 && nLCID != 1046 && nLCID != 2070 )
		nLCID = ( nLCID & 0x3FF ) | 0x400;
	// 1034 stands in two records; the earlier one, 5, is the answer.
	for ( const Language_t &record : s_LanguageNames )
	{
		if ( record.m_nWindowsLCID == nLCID )
			return record.m_eLanguage;
	}
	return k_eLanguageEnglish;
}

// The text for a missing record is also the name of the None record, so only the report tells the
// two apart.
const char *LanguageShortNameOf( ELanguage eLanguage )
{
	const Language_t *pRecord = FindRecord( eLanguage );
	return pRecord ? pRecord->m_pchShortName : "none";
}

const char *LanguageLocaleOf( ELanguage eLanguage )
{
	const Language_t *pRecord = FindRecord( eLanguage );
	return pRecord ? pRecord->m_pchLocale : "none";
}

const char *LanguageWebCodeOf( ELanguage eLanguage )
{
	const Language_t *pRecord = FindRecord( eLanguage );
	return pRecord ? pRecord->m_pchLanguageCode : "";
}

const char *LanguageWebCodeWithEditionOf( ELanguage eLanguage )
{
	const Language_t *pRecord = FindRecord( eLanguage );
	if ( !pRecord )
		return "";
	return eLanguage == k_eLanguageChinaEdition ? k_szChinaEditionWebCode : pRecord->m_pchLanguageCode;
}

const char *LanguageSystemLocaleOf( ELanguage eLanguage )
{
	// Looked up before the special cases, so that a value without a record is still reported.
	const Language_t *pRecord = FindRecord( eLanguage );
	if ( !pRecord )
		return "none";
	// None's record has the text "none" as its locale, which names no locale, so it is replaced
	// here.
	if ( eLanguage == k_eLanguageNone )
		return "";
	// The system offers one Chinese locale for all three Chinese languages.
	if ( eLanguage == 6 || eLanguage == 7 || eLanguage == k_eLanguageChinaEdition )
		return "zh_CN";
	return pRecord->m_pchLocale;
}

const char *LanguageTagOf( ELanguage eLanguage )
{
	const Language_t *pRecord = FindRecord( eLanguage );
	return pRecord ? pRecord->m_pchRegionalCode : "";
}

bool LanguageIsRightToLeft( ELanguage eLanguage )
{
	const Language_t *pRecord = FindRecord( eLanguage );
	return pRecord && pRecord->m_bRightToLeft;
}

bool LanguageIsInRealm( ELanguage eLanguage, EKestrelRealm eRealm )
{
	const Language_t *pRecord = FindRecord( eLanguage );
	return pRecord && pRecord->m_eRealm == eRealm;
}

// Compares the range only, so callers can test an untrusted value without raising the report that
// the accessors make.
bool LanguageIsValid( ELanguage eLanguage )
{
	return eLanguage >= 0 && eLanguage < k_nLanguageRecords - 1;
}

// The array has no end marker; a caller that walks it needs the count.
const ELanguage *LanguageDisplayOrder( int *pCount )
{
	if ( pCount )
		*pCount = k_nDisplayOrder;
	return s_rgDisplayOrder;
}

// Pairs are read in one direction: 29 leads to 6, but 6 leads nowhere. 5 and 27 need a row each to
// point at one another.
ELanguage LanguageFallbackOf( ELanguage eLanguage )
{
	for ( const LanguageFallbackPair_t &pair : s_rgFallbackPairs )
	{
		if ( pair.m_eLanguage == eLanguage )
			return pair.m_eFallback;
	}
	return k_eLanguageNone;
}

const LanguageFallbackPair_t *LanguageFallbackPairs( int *pCount )
{
	if ( pCount )
		*pCount = k_nFallbackPairs;
	return s_rgFallbackPairs;
}

// Takes a single fallback step, because 5 and 27 name each other and following the pairs further
// would not end. 27 in realm 1 gives 27, 5, 0, which fills the three places of the chain type.
// Duplicates are not removed, so a pair that falls back to English would list it twice in realm 1.
void BuildLanguageFallbackChain( ELanguage eLanguage, EKestrelRealm eRealm, LanguageFallbackChain_t &chain )
{
	chain.RemoveAll();
	chain.Append( eLanguage );
	const ELanguage eFallback = LanguageFallbackOf( eLanguage );
	if ( eFallback != k_eLanguageNone )
		chain.Append( eFallback );
	// English is the last resort only in the global realm.
	if ( eLanguage != k_eLanguageEnglish && eRealm == 1 )
		chain.Append( k_eLanguageEnglish );
}
