// The per-enumeration operations of enum_names.h: thin wrappers that hand each enumeration's rows,
// name and fallback to the family operations, generated from the catalogue.

#include "common/enum_names/enum_names.h"

#include "common/enum_names/enum_name_rows.h"

#define ROWS_LISTED true
#define ROWS_NOT_LISTED false

// A listed table must hold exactly the catalogued rows; one not listed keeps nameless rows at most.
#define ENUM_NAMES_CHECK_ROWS( E, nRows, bListed ) \
	static_assert( bListed ? EnumNameRows< E >::k_rows.size() == nRows : EnumNameRows< E >::k_rows.size() < nRows, \
		#E ": rows differ from the catalogue" );

// Each form below goes through this macro exactly once, so the row check runs for each catalogue
// line.
#define ENUM_NAMES_DEFINE_NAME( E, nRows, bListed ) \
	ENUM_NAMES_CHECK_ROWS( E, nRows, bListed ) \
	const char *E##_Name( E eValue, const char *pchDefault ) \
	{ \
		return EnumNames_Name( #E, EnumNameRows< E >::k_rows, eValue, pchDefault ); \
	}
#define ENUM_NAMES_DEFINE_ISVALID( E ) \
	bool E##_IsValid( E eValue ) \
	{ \
		return EnumNames_IsValid( EnumNameRows< E >::k_rows, eValue ); \
	}
// The fallback may be a number without an enumerator, such as -1; the fixed int32_t underlying
// type keeps the cast well defined.
#define ENUM_NAMES_DEFINE_FROMNAME( E, nFallback ) \
	E E##_FromName( const char *pchName ) \
	{ \
		return static_cast< E >( EnumNames_FromName( EnumNameRows< E >::k_rows, pchName, nFallback ) ); \
	}
// The count is the catalogue's, not the table's. For a table not listed, which has fewer rows,
// GetEntry therefore answers false for some indexes below the count. *pValue is written only on
// success, as nValue has no value otherwise.
#define ENUM_NAMES_DEFINE_ENTRIES( E, nRows ) \
	int E##_Count() \
	{ \
		return nRows; \
	} \
	bool E##_GetEntry( int nIndex, const char **ppchName, E *pValue ) \
	{ \
		int32_t nValue; \
		if ( !EnumNames_GetEntry( EnumNameRows< E >::k_rows, nIndex, ppchName, &nValue ) ) \
			return false; \
		*pValue = static_cast< E >( nValue ); \
		return true; \
	}

// The forms a catalogue line can take. enum_names.h undefines these same names after declaring the
// functions, so here the include expands the same lines into definitions.
#define ENUM_NAMES_NAME( E, nRows, bListed ) ENUM_NAMES_DEFINE_NAME( E, nRows, bListed )
#define ENUM_NAMES_VALID( E, nRows, bListed ) \
	ENUM_NAMES_DEFINE_NAME( E, nRows, bListed ) \
	ENUM_NAMES_DEFINE_ISVALID( E )
#define ENUM_NAMES_ENTRIES( E, nRows, bListed ) \
	ENUM_NAMES_DEFINE_NAME( E, nRows, bListed ) \
	ENUM_NAMES_DEFINE_ENTRIES( E, nRows )
#define ENUM_NAMES_CONVERT( E, nRows, bListed, nFallback ) \
	ENUM_NAMES_DEFINE_NAME( E, nRows, bListed ) \
	ENUM_NAMES_DEFINE_FROMNAME( E, nFallback ) \
	ENUM_NAMES_DEFINE_ISVALID( E )
#define ENUM_NAMES_CONVERT_ENTRIES( E, nRows, bListed, nFallback ) \
	ENUM_NAMES_CONVERT( E, nRows, bListed, nFallback ) \
	ENUM_NAMES_DEFINE_ENTRIES( E, nRows )
#include "common/enum_names/enum_names_catalogue.inc"
