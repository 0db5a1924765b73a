// Construction, body, validation and the two header helpers of a request (Basic authorization and
// the X-Forwarded-For address).
#include "common/http/httprequest.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/http/httpheadernames.h"
#include "raro1/ipaddress.h"
#include "raro1/keyvalues.h"
#include "zuza0/validator.h"

// The header section exists from construction on, so the methods below use it without a null
// check.
CHTTPRequest::CHTTPRequest()
	: m_eRequestMethod( ( EHTTPMethod )0 ), m_pkvRequestHeaders( new KeyValues( g_symHTTPRequestHeaders ) ), m_pBodyProvider( nullptr ),
	  m_strURL( "/" )
{
}

CHTTPRequest::~CHTTPRequest()
{
	// Only the header section is deleted by hand; m_pBodyProvider is not owned and is left alone.
	m_pkvRequestHeaders->Delete();
}

// Reports each block of memory the request owns to the validator, nested under one entry for the
// request itself.
void CHTTPRequest::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPRequest", this, pchName );
	validator.ClaimMemory( m_pkvRequestHeaders );
	m_pkvRequestHeaders->Validate( validator, "m_pkvRequestHeaders" );
	m_vecGetParams.Validate( validator, "m_vecGetParams" );
	for ( const CHTTPRequestParam &param : m_vecGetParams )
		param.Validate( validator, "m_vecGetParams[]" );
	m_vecPostParams.Validate( validator, "m_vecPostParams" );
	for ( const CHTTPRequestParam &param : m_vecPostParams )
		param.Validate( validator, "m_vecPostParams[]" );
	m_treePostParamNameHashes.Validate( validator, "m_treePostParamNameHashes" );
	// A string without a block of its own returns null from Access and has nothing to claim.
	for ( CUtlString *pString : { &m_strURL, &m_strHostname, &m_strRawQueryString } )
		if ( pString->Access() )
			validator.ClaimMemory( pString->Access() );
	validator.Push( "CUtlBuffer", &m_bufBody, "m_bufBody" );
	// Externally allocated memory belongs to someone else, so it is not claimed as the request's.
	if ( m_bufBody.Base() && !m_bufBody.IsExternallyAllocated() )
		validator.ClaimMemory( m_bufBody.Base() );
	// Closes the buffer's entry; the second Pop closes the request's.
	validator.Pop();
	validator.Pop();
}

bool CHTTPRequest::SetBodyData( const void *pvData, uint32_t cubData )
{
	// Put appends, so without this a second call would add to the earlier body instead of
	// replacing it.
	m_bufBody.Clear();
	m_bufBody.Put( pvData, ( int )cubData );
	return true;
}

void CHTTPRequest::TakeBodyBuffer( CUtlBuffer &buf ) { m_bufBody.MoveFrom( buf ); }

void CHTTPRequest::SetBasicAuthorization( const char *pchUser, const char *pchPassword )
{
	// The whole "user:password" is encoded: cutting it would send other credentials than asked.
	CUtlString strCredentials;
	// Null counts as empty but the colon stays: user "a" without a password gives "a:". With
	// password "b" the header becomes "Basic YTpi".
	strCredentials.Format( "%s:%s", pchUser ? pchUser : "", pchPassword ? pchPassword : "" );
	CUtlString strValue( "Basic " );
	strValue += CCrypto::Base64EncodeToString( strCredentials.Get(), ( uint32_t )strCredentials.Length(), nullptr );
	// The key is created if missing, so calling again replaces the earlier credentials.
	m_pkvRequestHeaders->FindKey( "Authorization", true )->SetString( strValue );
}

bool CHTTPRequest::BGetXForwardedForAddress( CIPAddress *pAddress )
{
	KeyValues *pkvForwardedFor = m_pkvRequestHeaders->FindKey( "X-Forwarded-For" );
	const char *pchValue = pkvForwardedFor ? pkvForwardedFor->GetString( nullptr ) : nullptr;
	if ( !pchValue )
		return false;
	// Proxies append the address they received from, so the last entry is the nearest client.
	const char *pchLast = strrchr( pchValue, ',' );
	// Without a comma the whole value is the single entry; with one, the blanks that usually
	// follow it are skipped next.
	pchLast = pchLast ? pchLast + 1 : pchValue;
	while ( *pchLast == ' ' || *pchLast == '\t' )
		++pchLast;

	// Parsed into a local first, so *pAddress stays untouched when the result is false. The port
	// is read and dropped.
	CIPAddress address;
	uint16_t usPort;
	if ( !address.BSetFromString( pchLast, &usPort ) )
		return false;
	*pAddress = address;
	return true;
}
