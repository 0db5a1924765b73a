// The user-interface languages of the platform: ELanguage values (-1 None, 0 to 31) with their short
// names (the names of localization files and of the "Language" setting), locales, web codes, Windows
// language identifiers, right-to-left flag and realm; the display order; the fallbacks between
// related languages; and further languages that have names but no records. Constant data: every
// operation may run on any thread and returns static texts.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "raro1/utlvector.h"

// Lookups by name: the first record whose field equals pchName ignoring ASCII case; a null name or
// no match gives the caller's default.
ELanguage LanguageFromShortName( const char *pchName, ELanguage eDefault );
ELanguage LanguageFromWebCode( const char *pchName, ELanguage eDefault );
// By short name among the further languages; answers their own value (-1 to 73).
int ExtraLanguageFromShortName( const char *pchName, int nDefault );
// By locale ("pt-BR", "es_419", "no", "zh_XC"): a hyphen in third place counts as an underscore, a name
// matches the first locale it begins with ("pt" gives Portuguese), names longer than six characters
// match nothing.
ELanguage LanguageFromLocaleName( const char *pchName, ELanguage eDefault );

// 1033 for a value without a record.
int LanguageToWindowsLCID( ELanguage eLanguage );
// Sub-languages count as their primary language (3082 gives Spanish) except 1028, 2052, 1046 and 2070,
// which have records of their own; 0 (English) when no record matches.
ELanguage LanguageFromWindowsLCID( int nLCID );

// Accessors by value. A value outside -1 to 31 reports "enum ELanguage order mismatched ..." and
// answers the fallback: "none", "none", "", "", "none", "", false, false in this order.
const char *LanguageShortNameOf( ELanguage eLanguage );
const char *LanguageLocaleOf( ELanguage eLanguage );
const char *LanguageWebCodeOf( ELanguage eLanguage );
const char *LanguageWebCodeWithEditionOf( ELanguage eLanguage ); // "zh-xc" for the China edition (29)
const char *LanguageSystemLocaleOf( ELanguage eLanguage );       // "" for None; "zh_CN" for 6, 7 and 29
const char *LanguageTagOf( ELanguage eLanguage );                // the regional code
bool LanguageIsRightToLeft( ELanguage eLanguage );
bool LanguageIsInRealm( ELanguage eLanguage, EKestrelRealm eRealm );

// True for 0 to 31; None is not a language.
bool LanguageIsValid( ELanguage eLanguage );

// The 31 languages in the order they are shown (every language but 29); the count goes to *pCount.
const ELanguage *LanguageDisplayOrder( int *pCount );

struct LanguageFallbackPair_t
{
	ELanguage m_eLanguage;
	ELanguage m_eFallback;
};

// 27 for 5, 5 for 27, 6 for 29, else -1.
ELanguage LanguageFallbackOf( ELanguage eLanguage );
// The 3 pairs behind LanguageFallbackOf; the count goes to *pCount.
const LanguageFallbackPair_t *LanguageFallbackPairs( int *pCount );

typedef CUtlVector< ELanguage, CUtlMemoryFixed< ELanguage, 3 > > LanguageFallbackChain_t;
// Replaces the chain's contents with: the language, its fallback when it has one, then English when
// the language is not English and the realm is global (1).
void BuildLanguageFallbackChain( ELanguage eLanguage, EKestrelRealm eRealm, LanguageFallbackChain_t &chain );
