// Text forms of UUIDs: braced, dashed and plain hex, narrow and wide.

#include "strata/strtools.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "zuza0/dbg.h"

namespace
{

struct UUIDForm_t
{
	const char *m_pszScan;
	const wchar_t *m_pwszScan;
	const char *m_pszPrint;
	const wchar_t *m_pwszPrint;
	int m_cch;
};

#define UUID_SCAN_BRACED "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}"
#define UUID_SCAN_DASHED "%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X"
#define UUID_SCAN_PLAIN "%8X%4X%4X%2X%2X%2X%2X%2X%2X%2X%2X"
#define UUID_PRINT_BRACED "{%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X}"
#define UUID_PRINT_DASHED "%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X"
#define UUID_PRINT_PLAIN "%.8X%.4X%.4X%.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X"
#define WIDE_( s ) L##s
#define WIDE( s ) WIDE_( s )

// Indexed by the flags; form 1 has no text of its own (FormFor).
const UUIDForm_t k_rgForms[] = {
	{ UUID_SCAN_BRACED, WIDE( UUID_SCAN_BRACED ), UUID_PRINT_BRACED, WIDE( UUID_PRINT_BRACED ), 38 },
	{ nullptr, nullptr, nullptr, nullptr, 38 },
	{ UUID_SCAN_DASHED, WIDE( UUID_SCAN_DASHED ), UUID_PRINT_DASHED, WIDE( UUID_PRINT_DASHED ), 36 },
	{ UUID_SCAN_PLAIN, WIDE( UUID_SCAN_PLAIN ), UUID_PRINT_PLAIN, WIDE( UUID_PRINT_PLAIN ), 32 },
};
constexpr int k_cFields = 11;

bool BValidFlags( int flags, const char *pszFunction )
{
	if ( flags >= 0 && flags <= 3 )
		return true;
	AssertMsg( false, "Invalid flags in %s", pszFunction );
	return false;
}

// The form that reads or writes under the flags: form 1 writes as form 0 and reads the braced form only
// when the text starts with '{', else the dashed one.
const UUIDForm_t &FormFor( int flags, bool bBraced )
{
	if ( flags == 1 )
		return k_rgForms[ bBraced ? 0 : 2 ];
	return k_rgForms[ flags ];
}

// The fields are scanned into full unsigned ints first: "%2X" stores a whole unsigned int, so scanning
// straight into the narrower fields would write past them.
bool SetFromFields( int cRead, const unsigned ( &rgun )[ k_cFields ], UUID_t *pOut )
{
	if ( cRead != k_cFields )
		return false;
	pOut->m_unFirst = rgun[ 0 ];
	pOut->m_usSecond = uint16_t( rgun[ 1 ] );
	pOut->m_usThird = uint16_t( rgun[ 2 ] );
	for ( int i = 0; i < 8; ++i )
		pOut->m_rgubRest[ i ] = uint8_t( rgun[ 3 + i ] );
	return true;
}

#define UUID_FIELDS_OUT( a ) &a[ 0 ], &a[ 1 ], &a[ 2 ], &a[ 3 ], &a[ 4 ], &a[ 5 ], &a[ 6 ], &a[ 7 ], &a[ 8 ], &a[ 9 ], &a[ 10 ]
#define UUID_FIELDS_IN( p ) \
	unsigned( p->m_unFirst ), unsigned( p->m_usSecond ), unsigned( p->m_usThird ), unsigned( p->m_rgubRest[ 0 ] ), unsigned( p->m_rgubRest[ 1 ] ), \
		unsigned( p->m_rgubRest[ 2 ] ), unsigned( p->m_rgubRest[ 3 ] ), unsigned( p->m_rgubRest[ 4 ] ), unsigned( p->m_rgubRest[ 5 ] ), \
		unsigned( p->m_rgubRest[ 6 ] ), unsigned( p->m_rgubRest[ 7 ] )

} // namespace

bool Q_ConvertStringToUUID( const char *pStr, int flags, UUID_t *pOut )
{
	memset( pOut, 0, sizeof( *pOut ) );
	if ( !BValidFlags( flags, "Q_ConvertStringToUUID" ) || !pStr )
		return false;
	unsigned rgun[ k_cFields ];
	const int cRead = sscanf( pStr, FormFor( flags, pStr[ 0 ] == '{' ).m_pszScan, UUID_FIELDS_OUT( rgun ) );
	return SetFromFields( cRead, rgun, pOut );
}

bool Q_ConvertStringToUUID( const wchar_t *pStr, int flags, UUID_t *pOut )
{
	memset( pOut, 0, sizeof( *pOut ) );
	if ( !BValidFlags( flags, "Q_ConvertStringToUUID" ) || !pStr )
		return false;
	unsigned rgun[ k_cFields ];
	const int cRead = swscanf( pStr, FormFor( flags, pStr[ 0 ] == L'{' ).m_pwszScan, UUID_FIELDS_OUT( rgun ) );
	return SetFromFields( cRead, rgun, pOut );
}

bool Q_ConvertUUIDToString( const UUID_t *pIn, int flags, char *pBuf, int bufSize )
{
	if ( !BValidFlags( flags, "Q_ConvertUUIDToString" ) )
		return false;
	const UUIDForm_t &form = FormFor( flags, true );
	if ( bufSize < form.m_cch + 1 )
		return false;
	return snprintf( pBuf, size_t( bufSize ), form.m_pszPrint, UUID_FIELDS_IN( pIn ) ) == form.m_cch;
}

bool Q_ConvertUUIDToString( const UUID_t *pIn, int flags, wchar_t *pBuf, int bufSize )
{
	if ( !BValidFlags( flags, "Q_ConvertUUIDToString" ) )
		return false;
	const UUIDForm_t &form = FormFor( flags, true );
	if ( bufSize < form.m_cch + 1 )
		return false;
	return swprintf( pBuf, size_t( bufSize ), form.m_pwszPrint, UUID_FIELDS_IN( pIn ) ) == form.m_cch;
}
