// GET and POST parameters of a request: setting, finding (with the POST-parameter name index),
// typed values and URL-encoded form text.
#include <cstring>

#include "common/http/httprequest.h"
#include "raro1/murmurhash3.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"
#include "strata/strtools_url.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

namespace
{

constexpr uint32_t k_unParamNameHashSeed = 1047;
// Linear look-ups switch to the name index after this many mismatches in a row.
constexpr int k_cLinearMismatchesBeforeIndex = 8;
// Node indices are 16 bits and 0xFFFF is the invalid one.
constexpr int k_cMaxIndexedPostParams = 65535;

uint32_t HashParamName( const char *pchName )
{
	return MurmurHash3_32( pchName, strlen( pchName ), k_unParamNameHashSeed, true );
}

bool BParamNameMatches( const CHTTPRequestParam &param, const char *pchName, bool bCaseSensitive )
{
	return bCaseSensitive ? strcmp( param.GetName(), pchName ) == 0 : Q_strnicmp( param.GetName(), pchName, ( size_t )-1 ) == 0;
}

CHTTPRequestParam *FindParamLinear( CHTTPRequestParamVector &vecParams, const char *pchName, bool bCaseSensitive )
{
	for ( CHTTPRequestParam &param : vecParams )
		if ( BParamNameMatches( param, pchName, bCaseSensitive ) )
			return &param;
	return nullptr;
}

// The text of a parameter that has a value, else null.
const char *ValueText( const CHTTPRequestParam *pParam )
{
	return pParam && pParam->GetValueLength() ? pParam->GetValue() : nullptr;
}

bool BoolFromText( const char *pchValue ) { return Q_stricmp( pchValue, "true" ) == 0 || Q_atoi( pchValue ) != 0; }

} // namespace

// ---------------------------------------------------------------------------------------------
// CHTTPRequestParam

CHTTPRequestParam::CHTTPRequestParam( const CHTTPRequestParam &other )
	: m_strName( other.m_strName ), m_strFileName( other.m_strFileName ), m_strContentType( other.m_strContentType )
{
	SetValue( other.m_pchValue, other.m_cubValue );
}

CHTTPRequestParam &CHTTPRequestParam::operator=( const CHTTPRequestParam &other )
{
	if ( this != &other )
	{
		m_strName = other.m_strName;
		m_strFileName = other.m_strFileName;
		m_strContentType = other.m_strContentType;
		SetValue( other.m_pchValue, other.m_cubValue );
	}
	return *this;
}

CHTTPRequestParam::~CHTTPRequestParam()
{
	if ( m_pchValue )
		g_pMemAllocKestrel()->Free( m_pchValue, __FILE__, __LINE__ );
}

void CHTTPRequestParam::SetValue( const void *pvValue, uint32_t cubValue )
{
	// The new copy is made before the old block goes: the bytes may be this parameter's own.
	char *pchValue = static_cast< char * >( g_pMemAllocKestrel()->Alloc( ( size_t )cubValue + 1, __FILE__, __LINE__ ) );
	if ( cubValue )
		memcpy( pchValue, pvValue, cubValue );
	pchValue[ cubValue ] = '\0';
	if ( m_pchValue )
		g_pMemAllocKestrel()->Free( m_pchValue, __FILE__, __LINE__ );
	m_pchValue = pchValue;
	m_cubValue = cubValue;
}

void CHTTPRequestParam::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CHTTPRequestParam", this, pchName );
	for ( const CUtlString *pString : { &m_strName, &m_strFileName, &m_strContentType } )
		if ( const char *pchBlock = const_cast< CUtlString * >( pString )->Access() )
			validator.ClaimMemory( pchBlock );
	if ( m_pchValue )
		validator.ClaimMemory( m_pchValue );
	validator.Pop();
}

// ---------------------------------------------------------------------------------------------
// Setting and finding

void CHTTPRequest::SetGETParamRaw( const char *pchName, const void *pvValue, uint32_t cubValue )
{
	m_strRawQueryString.Clear();
	CHTTPRequestParam *pParam = FindParamLinear( m_vecGetParams, pchName, true );
	if ( !pParam )
		pParam = &m_vecGetParams[ m_vecGetParams.InsertAt( m_vecGetParams.Count() ) ];
	pParam->SetName( pchName );
	pParam->SetValue( pvValue, cubValue );
}

void CHTTPRequest::SetPOSTParamRaw( const char *pchName, const void *pvValue, uint32_t cubValue, const char *pchFileName,
	const char *pchContentType )
{
	CHTTPRequestParam *pParam = FindPOSTParam( pchName, true );
	if ( !pParam )
	{
		const int iParam = m_vecPostParams.InsertAt( m_vecPostParams.Count() );
		pParam = &m_vecPostParams[ iParam ];
		if ( m_treePostParamNameHashes.Count() )
		{
			// A built index numbers every parameter or is dropped: past what 16-bit nodes can
			// number, a parameter missing from it would never be found.
			if ( m_vecPostParams.Count() >= k_cMaxIndexedPostParams )
				m_treePostParamNameHashes.Purge();
			else
				Verify( m_treePostParamNameHashes.Insert( HashParamName( pchName ) ) == iParam );
		}
	}
	pParam->SetName( pchName );
	pParam->SetValue( pvValue, cubValue );
	if ( pchFileName )
		pParam->SetFileName( pchFileName );
	if ( pchContentType )
		pParam->SetContentType( pchContentType );
}

CHTTPRequestParam *CHTTPRequest::FindGETParam( const char *pchName, bool bCaseSensitive )
{
	return FindParamLinear( m_vecGetParams, pchName, bCaseSensitive );
}

CHTTPRequestParam *CHTTPRequest::FindPOSTParam( const char *pchName, bool bCaseSensitive )
{
	if ( m_treePostParamNameHashes.Count() )
		return FindPOSTParamIndexed( pchName, bCaseSensitive );

	for ( int iParam = 0; iParam < m_vecPostParams.Count(); ++iParam )
	{
		if ( BParamNameMatches( m_vecPostParams[ iParam ], pchName, bCaseSensitive ) )
			return &m_vecPostParams[ iParam ];
		// Every parameter before this one has missed too.
		if ( iParam + 1 == k_cLinearMismatchesBeforeIndex && BPopulatePostParamNameHashes() )
			return FindPOSTParamIndexed( pchName, bCaseSensitive );
	}
	return nullptr;
}

CHTTPRequestParam *CHTTPRequest::FindPOSTParamIndexed( const char *pchName, bool bCaseSensitive )
{
	Assert( (int) m_treePostParamNameHashes.Count() == (int) m_vecPostParams.Count() );
	const uint32_t unHash = HashParamName( pchName );
	uint16_t iNode = m_treePostParamNameHashes.Find( unHash );
	if ( iNode == m_treePostParamNameHashes.InvalidIndex() )
		return nullptr;
	// Equal hashes sit in parameter order: start from the first of them.
	for ( uint16_t iPrev = m_treePostParamNameHashes.PrevInOrder( iNode );
		  iPrev != m_treePostParamNameHashes.InvalidIndex() && m_treePostParamNameHashes[ iPrev ] == unHash;
		  iPrev = m_treePostParamNameHashes.PrevInOrder( iPrev ) )
		iNode = iPrev;
	for ( ; iNode != m_treePostParamNameHashes.InvalidIndex() && m_treePostParamNameHashes[ iNode ] == unHash;
		  iNode = m_treePostParamNameHashes.NextInOrder( iNode ) )
	{
		Assert( m_vecPostParams.IsValidIndex( iNode ) );
		if ( m_vecPostParams.IsValidIndex( iNode ) && BParamNameMatches( m_vecPostParams[ iNode ], pchName, bCaseSensitive ) )
			return &m_vecPostParams[ iNode ];
	}
	return nullptr;
}

bool CHTTPRequest::BPopulatePostParamNameHashes()
{
	if ( m_vecPostParams.Count() >= k_cMaxIndexedPostParams )
	{
		Assert( m_vecPostParams.Count() < 65535 );
		return false;
	}
	// Emptied slots are handed out lowest first, so inserting in parameter order makes node i
	// parameter i; an equal hash goes to the right of the ones before it.
	m_treePostParamNameHashes.RemoveAll();
	for ( int iIndex = 0; iIndex < m_vecPostParams.Count(); ++iIndex )
	{
		const int iNode = m_treePostParamNameHashes.Insert( HashParamName( m_vecPostParams[ iIndex ].GetName() ) );
		Assert( iNode == iIndex );
	}
	return true;
}

CHTTPRequestParam *CHTTPRequest::FindParam( const char *pchName, bool bCaseSensitive )
{
	CHTTPRequestParam *pParam = FindPOSTParam( pchName, bCaseSensitive );
	return pParam ? pParam : FindGETParam( pchName, bCaseSensitive );
}

void CHTTPRequest::GetPOSTParamsByName( const char *pchName, CUtlVector< const CHTTPRequestParam * > &vecOut, bool bCaseSensitive )
{
	for ( const CHTTPRequestParam &param : m_vecPostParams )
		if ( BParamNameMatches( param, pchName, bCaseSensitive ) )
			vecOut.Append( &param );
}

// ---------------------------------------------------------------------------------------------
// Typed values: one conversion per type, applied to each of the three sources.

#define HTTP_PARAM_GETTERS( Type, Suffix, Convert )                                                   \
	Type CHTTPRequest::GetGETParam##Suffix( const char *pchName, Type defaultValue, bool bCaseSensitive ) \
	{                                                                                                 \
		const char *pchValue = ValueText( FindGETParam( pchName, bCaseSensitive ) );                  \
		return pchValue ? Convert( pchValue ) : defaultValue;                                         \
	}                                                                                                 \
	Type CHTTPRequest::GetPOSTParam##Suffix( const char *pchName, Type defaultValue, bool bCaseSensitive ) \
	{                                                                                                 \
		const char *pchValue = ValueText( FindPOSTParam( pchName, bCaseSensitive ) );                 \
		return pchValue ? Convert( pchValue ) : defaultValue;                                         \
	}                                                                                                 \
	Type CHTTPRequest::GetParam##Suffix( const char *pchName, Type defaultValue, bool bCaseSensitive )  \
	{                                                                                                 \
		const char *pchValue = ValueText( FindParam( pchName, bCaseSensitive ) );                     \
		return pchValue ? Convert( pchValue ) : defaultValue;                                         \
	}

namespace
{
const char *StringFromText( const char *pchValue ) { return pchValue; }
int32_t IntFromText( const char *pchValue ) { return Q_atoi( pchValue ); }
uint32_t Uint32FromText( const char *pchValue ) { return ( uint32_t )Q_strtoui64( pchValue, nullptr, 10 ); }
int64_t Int64FromText( const char *pchValue ) { return Q_strtoi64( pchValue, nullptr, 10 ); }
uint64_t Uint64FromText( const char *pchValue ) { return Q_strtoui64( pchValue, nullptr, 10 ); }
float FloatFromText( const char *pchValue ) { return Q_atof( pchValue ); }
} // namespace

HTTP_PARAM_GETTERS( const char *, String, StringFromText )
HTTP_PARAM_GETTERS( bool, Bool, BoolFromText )
HTTP_PARAM_GETTERS( int32_t, Int, IntFromText )
HTTP_PARAM_GETTERS( uint32_t, Uint32, Uint32FromText )
HTTP_PARAM_GETTERS( int64_t, Int64, Int64FromText )
HTTP_PARAM_GETTERS( uint64_t, Uint64, Uint64FromText )
HTTP_PARAM_GETTERS( float, Float, FloatFromText )

#undef HTTP_PARAM_GETTERS

// ---------------------------------------------------------------------------------------------
// URL-encoded text

namespace
{

// Appends one "name=value" segment; iEquals is the index of its first '=' within the segment.
void AppendURLEncodedPair( const char *pchSegment, int cchSegment, int iEquals, CHTTPRequestParamVector &vecParams )
{
	// Decoded in place in a copy: decoding never lengthens the text, and the decoded value keeps
	// its NULs because its length is counted. Each part gets one byte more than its text for the
	// terminator the decoder always writes: the '=' after the name, the appended NUL after the value.
	CUtlVector< char > vecText;
	vecText.CopyFrom( pchSegment, cchSegment );
	vecText.Append( '\0' );
	char *pchName = vecText.Base();
	char *pchValue = pchName + iEquals + 1;
	const int cchValueText = cchSegment - iEquals - 1;
	const int cchValue = Q_URLDecode( pchValue, cchValueText + 1, pchValue, cchValueText );
	const int cchName = Q_URLDecode( pchName, iEquals + 1, pchName, iEquals );

	CHTTPRequestParam &param = vecParams[ vecParams.InsertAt( vecParams.Count() ) ];
	param.m_strName.SetDirect( pchName, ( size_t )cchName );
	param.SetValue( pchValue, ( uint32_t )cchValue );
}

} // namespace

void CHTTPRequest::RetrieveURLEncodedData( const char *pchData, int cubData, CHTTPRequestParamVector &vecParams )
{
	if ( !pchData || cubData <= 0 )
		return;
	if ( pchData[ 0 ] == '?' )
	{
		if ( cubData < 2 )
			return;
		++pchData;
		--cubData;
	}

	int iSegment = 0;
	int iEquals = -1;
	for ( int i = 0; i <= cubData; ++i )
	{
		if ( i < cubData && pchData[ i ] != '&' )
		{
			if ( pchData[ i ] == '=' && iEquals < 0 )
				iEquals = i - iSegment;
			continue;
		}
		if ( iEquals >= 0 )
			AppendURLEncodedPair( pchData + iSegment, i - iSegment, iEquals, vecParams );
		iSegment = i + 1;
		iEquals = -1;
	}
}
