// Cacheability, freshness and revalidation decisions of the response cache.
#include "common/httpclient_internal/httpcachepolicy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/enum_names/enum_names.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient_internal/httpcacherecord.h"
#include "raro1/keyvalues.h"
#include "rtime.h"
#include "strata/strtools.h"

namespace
{

// An absent header becomes an empty text, in which no directive is found, so callers can search
// the result without a null check.
const char *CacheControl( KeyValues *pkvHeaders )
{
	const char *pchValue = CacheHeaderValue( pkvHeaders, "Cache-Control" );
	return pchValue ? pchValue : "";
}

// 0 when absent or unreadable.
uint32_t HeaderTime( KeyValues *pkvHeaders, const char *pchName )
{
	const char *pchValue = CacheHeaderValue( pkvHeaders, pchName );
	return pchValue ? CRTime::RTime32FromHTTPDateString( pchValue ) : 0;
}

// Zero, negative and unreadable values count as exceeded even at age 0. Otherwise the age must be
// strictly greater: max-age=40 still admits an age of 40 and refuses 41.
bool BRequestMaxAgeExceeded( const char *pchRequestCacheControl, uint32_t unAge )
{
	int64_t nMaxAge = 0;
	return BGetCacheDirectiveValue( pchRequestCacheControl, "max-age", &nMaxAge ) && ( nMaxAge <= 0 || ( int64_t )unAge > nMaxAge );
}

} // namespace

bool BHasCacheDirective( const char *pchCacheControl, const char *pchName )
{
	return pchCacheControl && Q_stristr( pchCacheControl, pchName ) != nullptr;
}

// Only the first occurrence of the name is looked at. On false *pnValue is left as it was, which
// is why callers start it at 0. Blanks around '=' are skipped and strtoll stops at the first
// non-digit, so "max-age = 60, public" gives 60.
bool BGetCacheDirectiveValue( const char *pchCacheControl, const char *pchName, int64_t *pnValue )
{
	const char *pch = pchCacheControl ? Q_stristr( pchCacheControl, pchName ) : nullptr;
	if ( !pch )
		return false;
	pch += strlen( pchName );
	while ( *pch == ' ' || *pch == '\t' )
		++pch;
	if ( *pch != '=' )
		return false;
	++pch;
	while ( *pch == ' ' || *pch == '\t' )
		++pch;
	*pnValue = strtoll( pch, nullptr, 10 );
	return true;
}

bool BShouldCheckCache( const CHTTPClientRequest &request, bool bBypassCache, bool bAllowHTTPSCaching )
{
	if ( bBypassCache || ( request.m_bHTTPS && !bAllowHTTPSCaching ) )
		return false;
	if ( request.m_eRequestMethod != k_EHTTPMethodGET && request.m_eRequestMethod != k_EHTTPMethodHEAD )
		return false;
	// A caller that sends its own condition holds its own copy and expects the server's verdict on
	// it. The header's presence is enough, even with an empty value.
	for ( const char *pchConditional : { "If-Modified-Since", "If-None-Match", "If-Unmodified-Since", "If-Match", "If-Range" } )
	{
		if ( CacheHeaderValue( request.m_pkvRequestHeaders, pchConditional ) )
			return false;
	}
	return true;
}

// The checks run from the exchange as a whole to its headers, and the first refusal ends them.
// *pbInvalidate is only ever set to true, never cleared, so the caller must start it at false.
bool BIsResponseCacheable( const CHTTPClientRequest &request, CHTTPClientResponse &response, bool bSuccessful,
	bool bAllowHTTPSCaching, bool *pbInvalidate )
{
	if ( !bSuccessful )
		return false;

	switch ( request.m_eRequestMethod )
	{
	case k_EHTTPMethodGET:
	case k_EHTTPMethodHEAD:
		break;
	// This is decided before the status is looked at: a POST that completed with a 404 still asks
	// for the stored responses to be removed, while one that failed outright does not.
	case k_EHTTPMethodPOST:
	case k_EHTTPMethodPUT:
	case k_EHTTPMethodDELETE:
	case k_EHTTPMethodPATCH:
		if ( pbInvalidate )
			*pbInvalidate = true;
		return false;
	default:
		return false;
	}

	bool bNeedsExplicitFreshness = false;
	switch ( ( int )response.GetStatusCode() )
	{
	case 200:
	case 300:
	case 301:
	case 308:
	case 410:
		break;
	// Temporary redirects need a stated lifetime: max-age, s-maxage or an Expires later than Date.
	// An ETag alone, enough for a 200, does not get a 302 stored.
	case 302:
	case 307:
		bNeedsExplicitFreshness = true;
		break;
	default:
		return false;
	}

	if ( request.m_bHTTPS && !bAllowHTTPSCaching )
		return false;
	// A range answer is only part of the resource and must not be stored as the whole. Zero in
	// both fields means that no range was asked for.
	if ( request.m_pHTTPStreamingResponseHandler || request.m_ulRangeStart || request.m_ulRangeEnd )
		return false;
	if ( ( uint32_t )response.GetBodyBuffer()->TellPut() > k_cubHTTPCacheMaxBody )
		return false;

	KeyValues *pkvResponse = response.GetResponseHeaders();
	const char *pchContentRange = CacheHeaderValue( pkvResponse, "Content-Range" );
	if ( pchContentRange && pchContentRange[ 0 ] )
		return false;
	// The whole value is compared, so a list such as "Accept-Encoding, User-Agent" is refused even
	// though it contains the accepted name.
	const char *pchVary = CacheHeaderValue( pkvResponse, "Vary" );
	if ( pchVary && pchVary[ 0 ] && Q_stricmp( pchVary, "Accept-Encoding" ) != 0 )
		return false;

	const char *pchRequestCC = CacheControl( request.m_pkvRequestHeaders );
	const char *pchResponseCC = CacheControl( pkvResponse );
	if ( BHasCacheDirective( pchResponseCC, "private" ) )
		return false;
	// An answer to a request with credentials may be meant for that user alone, so the server has
	// to mark it public before it is stored.
	if ( CacheHeaderValue( request.m_pkvRequestHeaders, "Authorization" ) && !BHasCacheDirective( pchResponseCC, "public" ) )
		return false;
	if ( BHasCacheDirective( pchRequestCC, "no-store" ) || BHasCacheDirective( pchResponseCC, "no-store" ) )
		return false;

	// An unreadable Expires reads as 0 and so is never later than Date.
	const bool bExpiresLater = CacheHeaderValue( pkvResponse, "Expires" ) && CacheHeaderValue( pkvResponse, "Date" ) &&
		HeaderTime( pkvResponse, "Date" ) < HeaderTime( pkvResponse, "Expires" );
	// Presence is enough here: a response with max-age=0 is stored too, and its lifetime of 0 then
	// makes it stale from the start.
	const bool bExplicit = BHasCacheDirective( pchResponseCC, "max-age" ) || BHasCacheDirective( pchResponseCC, "s-maxage" );
	if ( bNeedsExplicitFreshness && !bExplicit && !bExpiresLater )
		return false;
	if ( bExplicit )
		return true;
	// A validator makes a response worth keeping even when its lifetime comes out as 0, since a
	// conditional request can confirm it later without a new body.
	if ( CacheHeaderValue( pkvResponse, "ETag" ) || CacheHeaderValue( pkvResponse, "Last-Modified" ) )
		return true;
	return bExpiresLater;
}

// The first source that yields a value decides: s-maxage, max-age, Expires minus Date, then a
// guess from Last-Modified. A directive without a value, such as a bare "max-age", falls through
// to the dates.
int64_t ComputeFreshnessLifetime( CHTTPClientResponse &response, uint32_t rtNow )
{
	KeyValues *pkvResponse = response.GetResponseHeaders();
	const char *pchResponseCC = CacheControl( pkvResponse );
	int64_t nValue = 0;
	if ( BGetCacheDirectiveValue( pchResponseCC, "s-maxage", &nValue ) || BGetCacheDirectiveValue( pchResponseCC, "max-age", &nValue ) )
		return nValue < 0 ? 0 : nValue;

	const uint32_t rtExpires = HeaderTime( pkvResponse, "Expires" );
	const uint32_t rtDate = HeaderTime( pkvResponse, "Date" );
	// Both times come from the server, so an error in its clock cancels out. Once both are
	// readable they settle the matter, even with 0, and Last-Modified is not consulted.
	if ( rtExpires && rtDate )
		return rtExpires > rtDate ? ( int64_t )( rtExpires - rtDate ) : 0;

	// A Last-Modified after the response's own Date, or after now, says nothing about how stable the
	// resource is (a skewed clock or a made-up value); the age it would give wraps as unsigned.
	const uint32_t rtLastModified = HeaderTime( pkvResponse, "Last-Modified" );
	if ( rtLastModified && rtLastModified <= rtNow && ( !rtDate || rtLastModified <= rtDate ) )
	{
		const uint32_t unAge = rtNow - rtLastModified;
		// The longer a resource has gone unchanged, the longer it is trusted: two days give 600 s,
		// two hours 60 s, ten minutes 5 s, and a minute or less nothing. The bounds are strict, so
		// exactly 86400 gives 60.
		if ( unAge > 86400 )
			return 600;
		if ( unAge > 3600 )
			return 60;
		if ( unAge > 60 )
			return 5;
	}
	return 0;
}

// The stored response's own directives come first, then the request's demands, which can force
// validation of a fresh response as well. The request's max-stale comes last and can only excuse
// staleness, not override an earlier demand.
bool BCachedResponseNeedsValidation( const char *pchURL, const char *pchRequestCacheControl, const char *pchCachedResponseCacheControl,
	int64_t nLifetime, uint32_t unAge )
{
	if ( BHasCacheDirective( pchCachedResponseCacheControl, "must-revalidate" ) || BHasCacheDirective( pchCachedResponseCacheControl, "no-cache" ) )
	{
		HTTPClientSpew( 4, 5, "Cached response for %s includes must-revalidate or no-cache cache control so must be revalidated\n", pchURL );
		return true;
	}

	// A lifetime of 0 is stale even at age 0, while an age equal to a positive lifetime is still
	// fresh.
	const bool bStale = nLifetime <= 0 || nLifetime < ( int64_t )unAge;
	if ( bStale )
		HTTPClientSpew( 4, 5, "Cached data for %s has exceeded freshness lifetime of %lld, forcing validation\n", pchURL, ( long long )nLifetime );

	const bool bMaxAgeExceeded = BRequestMaxAgeExceeded( pchRequestCacheControl, unAge );
	// no-cache forces validation by itself; max-age only decides whether a line is logged.
	if ( BHasCacheDirective( pchRequestCacheControl, "no-cache" ) )
	{
		if ( bMaxAgeExceeded )
			HTTPClientSpew( 4, 5, "Cached data for %s exceeds request max-age cache-control, forcing validation\n", pchURL );
		return true;
	}
	if ( bMaxAgeExceeded )
	{
		HTTPClientSpew( 4, 5, "Cached data for %s exceeds request max-age cache-control, forcing validation\n", pchURL );
		return true;
	}
	int64_t nMinFresh = 0;
	// With lifetime 60 and age 30 there are 30 s left: min-fresh=20 is met and min-fresh=40 is
	// not. A stale response has nothing left, so a positive min-fresh rules it out before
	// max-stale is considered.
	if ( BGetCacheDirectiveValue( pchRequestCacheControl, "min-fresh", &nMinFresh ) && nMinFresh > 0 && nLifetime - ( int64_t )unAge < nMinFresh )
	{
		HTTPClientSpew( 4, 5, "Cached data for %s exceeds request min-fresh cache-control, forcing validation\n", pchURL );
		return true;
	}
	if ( !bStale )
		return false;

	if ( !BHasCacheDirective( pchRequestCacheControl, "max-stale" ) )
		return true;
	int64_t nMaxStale = 0;
	// Without a value, max-stale accepts a stale response of whatever age.
	if ( !BGetCacheDirectiveValue( pchRequestCacheControl, "max-stale", &nMaxStale ) )
	{
		HTTPClientSpew( 4, 5, "Cached data for %s is stale, but allowed via max-stale cache-control with no value\n", pchURL );
		return false;
	}
	if ( ( int64_t )unAge < nMaxStale )
	{
		HTTPClientSpew( 4, 5, "Cached data for %s is stale, but allowed via max-stale=%lld cache control\n", pchURL, ( long long )nMaxStale );
		return false;
	}
	return true;
}

void SetCachedResponseAge( CHTTPClientResponse &response, uint32_t unAge )
{
	char szAge[ 16 ];
	snprintf( szAge, sizeof( szAge ), "%u", unAge );
	response.SetHeaderValue( "Age", szAge );
}

void AddStaleWarningIfStale( CHTTPClientResponse &response, int64_t nLifetime, uint32_t unAge )
{
	if ( nLifetime >= ( int64_t )unAge )
		return;
	const char *pchWarning = CacheHeaderValue( response.GetResponseHeaders(), "Warning" );
	if ( !pchWarning )
	{
		response.SetHeaderValue( "Warning", "100 127.0.0.1 stale" );
		return;
	}
	// The new warning is joined to the earlier text with a comma, the way HTTP combines several
	// values in one header.
	CUtlString strWarning( pchWarning );
	strWarning += ",100 127.0.0.1 stale";
	response.SetHeaderValue( "Warning", strWarning );
}

void SetGatewayTimeoutResponse( CHTTPClientResponse &response )
{
	const EHTTPStatusCode eStatus = ( EHTTPStatusCode )504;
	response.SetStatusCode( eStatus );
	const char *pchName = EHTTPStatusCode_Name( eStatus, "" );
	char szBody[ 1024 ];
	const int cch = snprintf( szBody, sizeof( szBody ), "<html>\n<head>\n<title>%d %s</title>\n</head>\n<body>\n<h1>%s</h1>\n</body>\n</html>",
		504, pchName, pchName );
	// cch leaves out the terminating zero, so the body is the HTML alone.
	response.SetDecodedBodyData( szBody, ( uint32_t )cch );
}
