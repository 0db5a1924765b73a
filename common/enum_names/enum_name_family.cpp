// The family operations of the name tables: plain scans in table order, so the first row that
// matches wins whichever direction is asked. The largest table has 167 rows; a scan beats any index
// for tables this small and keeps them constant data.

#include "common/enum_names/enum_name_rows.h"

#include "strata/strtools.h"
#include "zuza0/dbg.h"

const char *EnumNames_Name( const char *pchEnumName, EnumNameRowSpan_t rows, int32_t nValue, const char *pchDefault )
{
	for ( const EnumNameRow_t &row : rows )
	{
		// A nameless row is still a row: its null is the answer, with no default and no report.
		if ( row.m_nValue == nValue )
			return row.m_pchName;
	}
	if ( pchDefault )
		return pchDefault;
	// Never fatal: a log line with "Unknown" beats stopping the caller over a name.
	AssertMsg( false, "Missing String for %s (%d). If this comes from user data or could be valid, provide a default to avoid asserting.", pchEnumName, nValue );
	return "Unknown";
}

int32_t EnumNames_FromName( EnumNameRowSpan_t rows, const char *pchName, int32_t nFallback )
{
	// Callers test for null first; one report here instead of one from every row's compare.
	if ( !pchName )
	{
		Assert( pchName );
		return nFallback;
	}
	for ( const EnumNameRow_t &row : rows )
	{
		if ( row.m_pchName && Q_strnicmp( row.m_pchName, pchName, 2147483647 ) == 0 )
			return row.m_nValue;
	}
	return nFallback;
}

bool EnumNames_IsValid( EnumNameRowSpan_t rows, int32_t nValue )
{
	for ( const EnumNameRow_t &row : rows )
	{
		if ( row.m_nValue == nValue )
			return true;
	}
	return false;
}

bool EnumNames_GetEntry( EnumNameRowSpan_t rows, int nIndex, const char **ppchName, int32_t *pnValue )
{
	// Taken as unsigned, a negative index is out of range as well.
	if ( static_cast< size_t >( static_cast< unsigned >( nIndex ) ) >= rows.size() )
		return false;
	*ppchName = rows[ nIndex ].m_pchName;
	*pnValue = rows[ nIndex ].m_nValue;
	return true;
}
