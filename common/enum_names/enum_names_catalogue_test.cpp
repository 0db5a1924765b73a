// The whole catalogue, by loops over the data: every table against its catalogue line, and every
// operation against the first-row rule for every row.

#include "common/enum_names/enum_names.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/enum_names/enum_name_rows.h"
#include "raro1/testsupport/assertcapture.h"
#include "strata/strtools.h"

namespace
{

// One catalogue line with its functions behind int signatures, so that one loop can run over
// enumerations of different types.
struct CatalogueEntry_t
{
	const char *pchEnum;
	int nCatalogueRows;
	bool bListed;
	EnumNameRowSpan_t rows;
	const char *( *pfnName )( int nValue, const char *pchDefault );
	int ( *pfnFromName )( const char *pchName ); // null when the enumeration has no FromName
	int nFallback;
	bool ( *pfnIsValid )( int nValue ); // null when it has no IsValid
	int ( *pfnCount )();                // null when it has no Count and GetEntry
	bool ( *pfnGetEntry )( int nIndex, const char **ppchName, int *pnValue );
};

#define ROWS_LISTED true
#define ROWS_NOT_LISTED false

// These lambdas capture nothing, so they convert to the plain function pointers of
// CatalogueEntry_t; the casts bridge int and the enumeration.
#define ENTRY_NAME( E ) \
	[]( int nValue, const char *pchDefault ) { return E##_Name( static_cast< E >( nValue ), pchDefault ); }
#define ENTRY_FROMNAME( E ) []( const char *pchName ) { return static_cast< int >( E##_FromName( pchName ) ); }
#define ENTRY_ISVALID( E ) []( int nValue ) { return E##_IsValid( static_cast< E >( nValue ) ); }
#define ENTRY_COUNT( E ) []() { return E##_Count(); }
// eValue starts from the caller's number and is copied back even on failure, so the caller sees
// its own value unchanged unless GetEntry wrote to it.
#define ENTRY_GETENTRY( E ) \
	[]( int nIndex, const char **ppchName, int *pnValue ) \
	{ \
		E eValue = static_cast< E >( *pnValue ); \
		bool bFound = E##_GetEntry( nIndex, ppchName, &eValue ); \
		*pnValue = eValue; \
		return bFound; \
	}

// Built on the first call from the catalogue, each line expanding to one initializer, and kept for
// the whole run, so pointers into it stay valid.
const std::vector< CatalogueEntry_t > &Catalogue()
{
	static const std::vector< CatalogueEntry_t > s_entries = {
#define ENUM_NAMES_NAME( E, nRows, bListed ) \
	{ #E, nRows, bListed, EnumNameRows< E >::k_rows, ENTRY_NAME( E ), nullptr, 0, nullptr, nullptr, nullptr },
#define ENUM_NAMES_VALID( E, nRows, bListed ) \
	{ #E, nRows, bListed, EnumNameRows< E >::k_rows, ENTRY_NAME( E ), nullptr, 0, ENTRY_ISVALID( E ), nullptr, nullptr },
#define ENUM_NAMES_ENTRIES( E, nRows, bListed ) \
	{ #E, nRows, bListed, EnumNameRows< E >::k_rows, ENTRY_NAME( E ), nullptr, 0, nullptr, ENTRY_COUNT( E ), ENTRY_GETENTRY( E ) },
#define ENUM_NAMES_CONVERT( E, nRows, bListed, nFallback ) \
	{ #E, nRows, bListed, EnumNameRows< E >::k_rows, ENTRY_NAME( E ), ENTRY_FROMNAME( E ), nFallback, ENTRY_ISVALID( E ), nullptr, nullptr },
#define ENUM_NAMES_CONVERT_ENTRIES( E, nRows, bListed, nFallback ) \
	{ #E, nRows, bListed, EnumNameRows< E >::k_rows, ENTRY_NAME( E ), ENTRY_FROMNAME( E ), nFallback, ENTRY_ISVALID( E ), ENTRY_COUNT( E ), ENTRY_GETENTRY( E ) },
#include "common/enum_names/enum_names_catalogue.inc"
	};
	return s_entries;
}

// Compares texts, not pointers; null when the catalogue has no such enumeration.
const CatalogueEntry_t *FindEntry( const char *pchEnum )
{
	for ( const CatalogueEntry_t &entry : Catalogue() )
	{
		if ( std::string( entry.pchEnum ) == pchEnum )
			return &entry;
	}
	return nullptr;
}

// The first row, in table order, with the value or the caseless name.
const EnumNameRow_t *FirstRowWithValue( EnumNameRowSpan_t rows, int nValue )
{
	// A second scan written apart from the family operations, so the tests don't check them
	// against themselves.
	for ( const EnumNameRow_t &row : rows )
	{
		if ( row.m_nValue == nValue )
			return &row;
	}
	return nullptr;
}

// Nameless rows are skipped, as a null name can't be compared.
const EnumNameRow_t *FirstRowWithName( EnumNameRowSpan_t rows, const char *pchName )
{
	for ( const EnumNameRow_t &row : rows )
	{
		if ( row.m_pchName && Q_stricmp( row.m_pchName, pchName ) == 0 )
			return &row;
	}
	return nullptr;
}

// Turns "Busy" into "bUSY" to test the caseless match; digits and punctuation stay as they are.
std::string Swapcase( const char *pch )
{
	std::string s( pch );
	for ( char &c : s )
		c = std::isupper( static_cast< unsigned char >( c ) ) ? std::tolower( c ) : std::toupper( c );
	return s;
}

} // namespace

TEST( EnumNamesCatalogue, ShapeOfTheUnit )
{
	int nFromName = 0, nIsValid = 0, nEntries = 0, nNotListed = 0;
	for ( const CatalogueEntry_t &entry : Catalogue() )
	{
		nFromName += entry.pfnFromName != nullptr;
		nIsValid += entry.pfnIsValid != nullptr;
		nEntries += entry.pfnCount != nullptr;
		nNotListed += !entry.bListed;
	}
	EXPECT_EQ( 117u, Catalogue().size() );
	EXPECT_EQ( 69, nFromName );
	// Only the ENUM_NAMES_VALID form has IsValid without FromName, so 70 against 69 means one such
	// line.
	EXPECT_EQ( 70, nIsValid );
	EXPECT_EQ( 2, nEntries );
	EXPECT_EQ( 24, nNotListed );

	// A few catalogue lines, so a slip in the catalogue itself shows too.
	struct Case
	{
		const char *pchEnum;
		int nRows;
	};
	const Case cases[] = { { "EResult", 131 }, { "EOSType", 90 }, { "EHTTPStatusCode", 60 }, { "EStoreCategory", 78 },
		{ "ECurrencyCode", 48 }, { "EPaymentMethod", 167 }, { "EControllerType", 40 } };
	for ( const Case &c : cases )
	{
		const CatalogueEntry_t *pEntry = FindEntry( c.pchEnum );
		// Stops here on a missing name, since the next line dereferences the pointer.
		ASSERT_NE( nullptr, pEntry ) << c.pchEnum;
		EXPECT_EQ( c.nRows, pEntry->nCatalogueRows ) << c.pchEnum;
	}
}

TEST( EnumNamesCatalogue, ListedTablesHoldTheCataloguedRowCount )
{
	for ( const CatalogueEntry_t &entry : Catalogue() )
	{
		if ( entry.bListed )
		{
			EXPECT_EQ( static_cast< size_t >( entry.nCatalogueRows ), entry.rows.size() ) << entry.pchEnum;
		}
	}
}

TEST( EnumNamesCatalogue, EveryRowFollowsTheFirstRowRule )
{
	CAssertCapture capture;
	for ( const CatalogueEntry_t &entry : Catalogue() )
	{
		for ( const EnumNameRow_t &row : entry.rows )
		{
			SCOPED_TRACE( std::string( entry.pchEnum ) + " " + std::to_string( row.m_nValue ) );
			// pFirst can't be null, since row itself matches. With rows { 1, "a" } and { 1, "b" },
			// the second row is looked up by 1 too and must give "a".
			const EnumNameRow_t *pFirst = FirstRowWithValue( entry.rows, row.m_nValue );
			// Compares pointers, so the answer must be the table's own string; for a nameless row
			// both sides are null.
			EXPECT_EQ( pFirst->m_pchName, entry.pfnName( row.m_nValue, nullptr ) );
			// A default must not replace the answer of a row that exists, even a null one.
			EXPECT_EQ( pFirst->m_pchName, entry.pfnName( row.m_nValue, "default" ) );
			if ( entry.pfnIsValid )
			{
				EXPECT_TRUE( entry.pfnIsValid( row.m_nValue ) );
			}
			if ( entry.pfnFromName && row.m_pchName )
			{
				// Where two rows share a name, this value may differ from the row's own.
				const int nFirst = FirstRowWithName( entry.rows, row.m_pchName )->m_nValue;
				EXPECT_EQ( nFirst, entry.pfnFromName( row.m_pchName ) ) << row.m_pchName;
				EXPECT_EQ( nFirst, entry.pfnFromName( Swapcase( row.m_pchName ).c_str() ) ) << row.m_pchName;
			}
		}
		if ( entry.pfnFromName )
		{
			EXPECT_EQ( entry.nFallback, entry.pfnFromName( "\x7fno such name" ) ) << entry.pchEnum;
		}
	}
	// Rows that are found, nameless ones included, must not raise a report, and neither may the
	// silent fallback.
	EXPECT_EQ( 0, capture.Count() ) << capture.All();
}

TEST( EnumNamesCatalogue, EntriesWalkTheRowsInOrder )
{
	for ( const CatalogueEntry_t &entry : Catalogue() )
	{
		if ( !entry.pfnCount )
			continue;
		SCOPED_TRACE( entry.pchEnum );
		EXPECT_EQ( entry.nCatalogueRows, entry.pfnCount() );
		// Covers one index below the range and one past it; -1 taken as unsigned is 4294967295 and
		// fails the bound.
		for ( int i = -1; i <= entry.nCatalogueRows; ++i )
		{
			const char *pchName = "untouched";
			int nValue = 12345;
			// The range is that of the rows, not of the catalogued count, which is larger for a
			// table not listed.
			const bool bInRange = i >= 0 && static_cast< size_t >( i ) < entry.rows.size();
			EXPECT_EQ( bInRange, entry.pfnGetEntry( i, &pchName, &nValue ) ) << i;
			EXPECT_EQ( bInRange ? entry.rows[ i ].m_pchName : "untouched", pchName ) << i;
			EXPECT_EQ( bInRange ? entry.rows[ i ].m_nValue : 12345, nValue ) << i;
		}
	}
}

// Tables whose rows are not listed run the operations over no rows: invented names or values would
// show up here as rows with names.
TEST( EnumNamesCatalogue, TablesNotListedHaveNoNames )
{
	CAssertCapture capture;
	for ( const CatalogueEntry_t &entry : Catalogue() )
	{
		if ( entry.bListed )
			continue;
		SCOPED_TRACE( entry.pchEnum );
		for ( const EnumNameRow_t &row : entry.rows )
			EXPECT_EQ( nullptr, row.m_pchName ) << row.m_nValue;

		// AttribCapabilityGroup's only value: catalogued, but its name is not listed, so it has no row.
		const int nValue = 1023;
		// A row with 1023 would answer before the default or the report is reached, and the checks
		// below would test nothing.
		ASSERT_EQ( nullptr, FirstRowWithValue( entry.rows, nValue ) );
		// Reports of the table before would otherwise still be counted.
		capture.Clear();
		EXPECT_STREQ( "default", entry.pfnName( nValue, "default" ) );
		EXPECT_EQ( 0, capture.Count() ) << capture.All();
		EXPECT_STREQ( "Unknown", entry.pfnName( nValue, nullptr ) );
		EXPECT_EQ( 1, capture.CountOf( "Missing String for " + std::string( entry.pchEnum ) + " (1023)" ) ) << capture.All();

		if ( entry.pfnFromName )
		{
			// Nameless rows are skipped, so even the empty text matches nothing.
			EXPECT_EQ( entry.nFallback, entry.pfnFromName( "" ) );
			EXPECT_EQ( entry.nFallback, entry.pfnFromName( entry.pchEnum ) );
		}
		if ( entry.pfnIsValid )
		{
			// A nameless row would make its value valid, so this also shows that no such row has a
			// value from -1 to the catalogued count.
			for ( int n = -1; n <= entry.nCatalogueRows; ++n )
				EXPECT_FALSE( entry.pfnIsValid( n ) ) << n;
		}
	}
	// The count comes from the catalogue and the fallbacks are handed through, whatever rows the
	// tables hold.
	EXPECT_EQ( 40, EControllerType_Count() );
	EXPECT_EQ( -1, EControllerType_FromName( "bogus" ) );
	EXPECT_EQ( 2, EPurchaseStatus_FromName( "bogus" ) );
}

#undef ROWS_LISTED
#undef ROWS_NOT_LISTED
#undef ENTRY_NAME
#undef ENTRY_FROMNAME
#undef ENTRY_ISVALID
#undef ENTRY_COUNT
#undef ENTRY_GETENTRY
#undef ENUM_NAMES_NAME
#undef ENUM_NAMES_VALID
#undef ENUM_NAMES_ENTRIES
#undef ENUM_NAMES_CONVERT
#undef ENUM_NAMES_CONVERT_ENTRIES
