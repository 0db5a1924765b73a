// The members of the name-table unit that have no row table: Bool_Name, the two answers for nothing,
// the two enumerations with coded names, and the language-code conversions.

#include "common/enum_names/enum_names.h"

#include <cstddef>
#include <cstdint>

#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{

// Indexed by ISO 639 code. The list is included once per table with one of its two line macros
// left empty, so each table takes entries from one kind of line only.
constexpr int32_t k_rgISO639ToLanguage[] = {
#define ISO639_TO_LANGUAGE( code, language ) language,
#define LANGUAGE_TO_ISO639( language, code )
#include "common/enum_names/enum_names_iso639.inc"
#undef ISO639_TO_LANGUAGE
#undef LANGUAGE_TO_ISO639
};

// One byte per entry, so the plain sizeof in ELanguage_ToISO639 is also the entry count; a wider
// element type would let that bound run past the end.
constexpr int8_t k_rgLanguageToISO639[] = {
#define ISO639_TO_LANGUAGE( code, language )
#define LANGUAGE_TO_ISO639( language, code ) code,
#include "common/enum_names/enum_names_iso639.inc"
#undef ISO639_TO_LANGUAGE
#undef LANGUAGE_TO_ISO639
};

// The tables are indexed by argument, so their lines must run from 0 without gaps.
constexpr int k_rgISO639Arguments[] = {
#define ISO639_TO_LANGUAGE( code, language ) code,
#define LANGUAGE_TO_ISO639( language, code )
#include "common/enum_names/enum_names_iso639.inc"
#undef ISO639_TO_LANGUAGE
#undef LANGUAGE_TO_ISO639
};
constexpr int k_rgLanguageArguments[] = {
#define ISO639_TO_LANGUAGE( code, language )
#define LANGUAGE_TO_ISO639( language, code ) language,
#include "common/enum_names/enum_names_iso639.inc"
#undef ISO639_TO_LANGUAGE
#undef LANGUAGE_TO_ISO639
};

// Runs at compile time: arguments 0, 1, 3 fail at i = 2, so a skipped or swapped line stops the
// build instead of shifting every later answer.
template < size_t N >
constexpr bool BRunsFromZero( const int ( &rgArguments )[ N ] )
{
	for ( size_t i = 0; i < N; ++i )
	{
		if ( rgArguments[ i ] != static_cast< int >( i ) )
			return false;
	}
	return true;
}

// Pins codes to 0..28 and, on the next line, languages to 0..31; a line added to the list means
// changing these numbers too.
static_assert( sizeof( k_rgISO639ToLanguage ) / sizeof( k_rgISO639ToLanguage[ 0 ] ) == 29 );
static_assert( sizeof( k_rgLanguageToISO639 ) / sizeof( k_rgLanguageToISO639[ 0 ] ) == 32 );
static_assert( BRunsFromZero( k_rgISO639Arguments ) && BRunsFromZero( k_rgLanguageArguments ) );

// The limit is the largest int, so whole strings are compared: "RACK" matches "rack", "rack2" does
// not.
bool BNameIs( const char *pchName, const char *pchCandidate )
{
	return Q_strnicmp( pchName, pchCandidate, 2147483647 ) == 0;
}

} // namespace

const char *Bool_Name( bool bValue )
{
	return bValue ? "true" : "false";
}

int EnumNames_NoValue()
{
	return 0;
}

const char *EnumNames_NoName()
{
	return "Unknown";
}

// Values 2 and 3 share one text, which EHostScope_FromName turns into 3, so 2 does not survive a
// round trip.
const char *EHostScope_Name( int nValue )
{
	switch ( nValue )
	{
	case 1: return "rack";
	case 2:
	case 3: return "external";
	case 4: return "all";
	default: return "unknown";
	}
}

// Unrecognised text gives 0 silently; null gives 0 as well but is reported first.
int EHostScope_FromName( const char *pchName )
{
	if ( !pchName )
	{
		Assert( pchName );
		return 0;
	}
	if ( BNameIs( pchName, "rack" ) )
		return 1;
	if ( BNameIs( pchName, "cm" ) || BNameIs( pchName, "cs" ) || BNameIs( pchName, "external" ) )
		return 3;
	if ( BNameIs( pchName, "all" ) )
		return 4;
	return 0;
}

const char *ENetTransportKind_Name( int nValue )
{
	switch ( nValue )
	{
	case 1: return "netfilter";
	case 2: return "websockets";
	default: return "unknown";
	}
}

int ENetTransportKind_FromName( const char *pchName )
{
	if ( !pchName )
	{
		Assert( pchName );
		return 0;
	}
	if ( BNameIs( pchName, "netfilter" ) )
		return 1;
	if ( BNameIs( pchName, "websockets" ) || BNameIs( pchName, "china" ) || BNameIs( pchName, "websocket" ) )
		return 2;
	return 0;
}

ELanguage ELanguage_FromISO639( int nCode )
{
	// Compared unsigned, so negative codes fall outside as well.
	if ( static_cast< unsigned >( nCode ) < sizeof( k_rgISO639ToLanguage ) / sizeof( k_rgISO639ToLanguage[ 0 ] ) )
		return static_cast< ELanguage >( k_rgISO639ToLanguage[ nCode ] );
	return static_cast< ELanguage >( -1 );
}

int ELanguage_ToISO639( ELanguage eLanguage )
{
	// A negative language turns into a huge unsigned value and fails the bound. The signed byte
	// keeps an entry of -1 as -1, the same answer as out of range.
	if ( static_cast< unsigned >( eLanguage ) < sizeof( k_rgLanguageToISO639 ) )
		return k_rgLanguageToISO639[ eLanguage ];
	return -1;
}
