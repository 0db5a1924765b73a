#include "common/httpclient/httpredirecthandler.h"

#include "zuza0/validator.h"

namespace
{

// The stack grows by four entries at a time: chains are short.
constexpr int k_nRedirectStackGrowSize = 4;

} // namespace

CHTTPDefaultRedirectEnableHandler::CHTTPDefaultRedirectEnableHandler()
	: m_vecRedirectStack( k_nRedirectStackGrowSize ), m_nRedirectCount( 0 ), m_nMaxRedirects( k_nDefaultMaxRedirects )
{
}

CHTTPDefaultRedirectEnableHandler::~CHTTPDefaultRedirectEnableHandler() = default;

void CHTTPDefaultRedirectEnableHandler::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPDefaultRedirectEnableHandler", this, pchName );
	m_vecRedirectStack.Validate( validator, "m_vecRedirectStack" );
	for ( CUtlString &strURL : m_vecRedirectStack )
		if ( strURL.Access() )
			validator.ClaimMemory( strURL.Access() );
	validator.Pop();
}
