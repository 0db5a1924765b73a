/*
 * Keeps a response's status, headers and body, with the setter checking a field before it enters
 * the owned KeyValues section. The constructor and Reset set up the same starting state
 * separately, so a new member has to be handled in both.
 */
#include "common/http/httpresponse.h"

#include "common/http/httputil.h"
#include "raro1/keyvalues.h"
#include "rtime.h"
#include "zuza0/validator.h"

namespace
{

constexpr EHTTPStatusCode k_eInitialStatus = ( EHTTPStatusCode )500;
constexpr char k_szHTTPDateFormat[] = "%a, %d %b %Y %H:%M:%S GMT";

} // namespace

CHTTPResponse::CHTTPResponse() : m_eStatusCode( k_eInitialStatus ), m_pkvResponseHeaders( new KeyValues( "ResponseHeaders" ) ) {}

CHTTPResponse::~CHTTPResponse() { m_pkvResponseHeaders->Delete(); }

void CHTTPResponse::SetHeaderValue( const char *pchName, const char *pchValue )
{
	if ( !CHTTPUtil::BIsValidHeaderField( pchName, pchValue, true ) )
	{
		AssertMsg( false, "CHTTPResponse::SetHeaderValue: invalid header field" );
		return;
	}
	m_pkvResponseHeaders->FindKey( pchName, true )->SetString( pchValue );
}

void CHTTPResponse::Reset()
{
	// The section is replaced, not emptied, so a pointer obtained from GetResponseHeaders before
	// this call must not be used after it.
	m_pkvResponseHeaders->Delete();
	m_pkvResponseHeaders = new KeyValues( "ResponseHeaders" );
	m_eStatusCode = k_eInitialStatus;
	m_bufBody.Clear();
}

void CHTTPResponse::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPResponse", this, pchName );
	validator.ClaimMemory( m_pkvResponseHeaders );
	m_pkvResponseHeaders->Validate( validator, "m_pkvResponseHeaders" );
	validator.Push( "CUtlBuffer", &m_bufBody, "m_bufBody" );
	// An external block belongs to someone else, so it isn't claimed here.
	if ( m_bufBody.Base() && !m_bufBody.IsExternallyAllocated() )
		validator.ClaimMemory( m_bufBody.Base() );
	validator.Pop();
	validator.Pop();
}

void CHTTPResponse::SetExpiresIn( uint32_t unSeconds )
{
	// Read once, so that the two dates differ by exactly unSeconds even if the clock moves on.
	const RTime32 rtimeNow = CRTime::RTime32TimeCur();
	char szDate[ 128 ];
	CRTime::RTime32Strftime( szDate, rtimeNow, k_szHTTPDateFormat, false );
	SetHeaderValue( "Date", szDate );
	CRTime::RTime32Strftime( szDate, rtimeNow + unSeconds, k_szHTTPDateFormat, false );
	SetHeaderValue( "Expires", szDate );
}
