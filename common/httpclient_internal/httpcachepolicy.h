// The rule book of the response cache: which requests are looked up, which responses are stored and
// for how long they are fresh, and whether a stored response may be served as it is or must first be
// revalidated. A subset of HTTP caching: directives are found anywhere in the Cache-Control text,
// without regard to case. Pure decisions on requests, responses and times; no disk, no dispatch.
#pragma once

#include <cstdint>

class CHTTPClientRequest;
class CHTTPClientResponse;

// Responses with bodies above this size are never stored.
constexpr uint32_t k_cubHTTPCacheMaxBody = 4 * 1024 * 1024;

// Whether the directive's name occurs in the Cache-Control text.
bool BHasCacheDirective( const char *pchCacheControl, const char *pchName );
// The directive's decimal value ("name=value"); false when the directive is missing or has no value.
// A value that is not a number reads as 0.
bool BGetCacheDirectiveValue( const char *pchCacheControl, const char *pchName, int64_t *pnValue );

// Whether a request may be answered from the cache: GET or HEAD, not bypassed, https only when
// allowed, and no conditional header of the caller's own.
bool BShouldCheckCache( const CHTTPClientRequest &request, bool bBypassCache, bool bAllowHTTPSCaching );

// Whether a completed exchange may be stored. *pbInvalidate (when given) is set for the methods that
// change the resource (POST, PUT, DELETE, PATCH), whose stored responses are then to be removed.
bool BIsResponseCacheable( const CHTTPClientRequest &request, CHTTPClientResponse &response, bool bSuccessful,
	bool bAllowHTTPSCaching, bool *pbInvalidate );

// Seconds a response stays fresh from the moment it is stored (rtNow); never negative.
int64_t ComputeFreshnessLifetime( CHTTPClientResponse &response, uint32_t rtNow );

// Whether a stored response of lifetime nLifetime and age unAge must be revalidated before it answers
// a request with the given Cache-Control. pchURL names the request in the log lines.
bool BCachedResponseNeedsValidation( const char *pchURL, const char *pchRequestCacheControl, const char *pchCachedResponseCacheControl,
	int64_t nLifetime, uint32_t unAge );

// "Age" on a stored response about to be used.
void SetCachedResponseAge( CHTTPClientResponse &response, uint32_t unAge );
// The "100 127.0.0.1 stale" warning, added to any earlier one, when the response is served stale.
void AddStaleWarningIfStale( CHTTPClientResponse &response, int64_t nLifetime, uint32_t unAge );

// Turns the response into the cache's 504 answer (status and a small HTML body).
void SetGatewayTimeoutResponse( CHTTPClientResponse &response );
