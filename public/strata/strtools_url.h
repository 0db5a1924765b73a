// String tools for URL text: percent-encoding and decoding, host extraction and domain tests, query
// parameters and splitting a URL into components. Stateless; safe from any thread on distinct buffers.
// The container types are only declared here, so that this header can sit inside strtools.h; callers of
// the parameter functions include raro1/utlvector.h and raro1/utlmap.h.
#pragma once

class CUtlString;
struct CDefCaselessStringLess;
template < class T >
class CUtlMemory;
template < class T, class A >
class CUtlVector;
template < class K, class V, class I, class L, class LK >
class CUtlMap;

// Parameters keyed without regard to ASCII case; a repeated key keeps its last value.
typedef CUtlMap< const char *, const char *, int, CDefCaselessStringLess, const char * > CURLParamMap;
typedef CUtlMap< CUtlString, CUtlString, int, CDefCaselessStringLess, CUtlString > CURLQueryParamMap;
typedef CUtlVector< const char *, CUtlMemory< const char * > > CURLComponentVector;

// Percent-encodes srcLen bytes (NULs included): ASCII letters, digits, '-', '.' and '_' stay, a space
// becomes '+' (%20 in the Raw form), every other byte %XX. pDest needs 3 x srcLen + 1 bytes; a buffer
// too small is reported and left empty.
void Q_URLEncode( char *pDest, int destLen, const char *pSrc, int srcLen );
void Q_URLEncodeRaw( char *pDest, int destLen, const char *pSrc, int srcLen );
void Q_URLEncodeToString( CUtlString &out, const char *pSrc, int srcLen );

// Decodes %XX (either case) and, except in the Raw form, '+' as a space; a '%' without two hex digits
// after it stays as written, a '%' with fewer than two characters after it ends the text. Returns the
// decoded length. The result is counted text: it is terminated only when the length is below destLen,
// so decoding in place with destLen = srcLen keeps every byte. destLen below srcLen is refused (0).
int Q_URLDecode( char *pDest, int destLen, const char *pSrc, int srcLen );
int Q_URLDecodeRaw( char *pDest, int destLen, const char *pSrc, int srcLen );

// The host of a URL (without user information, port, path, query or fragment) into pHost; true when it
// is a valid host name. A "kestrel://openurl/" or "kestrel://openurl_external/" prefix is skipped.
bool Q_ExtractURLHost( const char *pURL, char *pHost, int cchHost );
// The URL's host is pDomain (one leading '.' ignored) or a sub-domain of it; ASCII-caseless.
bool Q_URLHostMatchesDomain( const char *pURL, const char *pDomain );
// The last two labels of a domain name; null when it has no '.' after its first character.
const char *Q_GetBaseDomain( const char *szDomainName );
// The text after the first '.', null when there is none or nothing follows it.
const char *Q_SkipFirstDomainLabel( const char *szDomainName );
bool Q_IsKestrelCloseURL( const char *pURL );
// The rest of a "kestrel://openurl_external/" URL into out.
bool Q_GetExternalOpenURL( const char *pURL, CUtlString &out );

// Sets key=value in the URL's query, replacing the key's value where it is already there and keeping
// the parameters after it. The value is inserted as given: callers pass text already encoded with
// Q_URLEncode, so that '&', '=' and '#' in it cannot split or end the parameter.
void Q_URLSetParameter( const char *pKey, const char *pValue, char *pURL, int cchURL );
void Q_URLSetParameterInt( const char *pKey, int nValue, char *pURL, int cchURL );

// Splits pURL in place: pURL keeps the scheme, components receive the host and the path parts, params
// the query's key=value pairs (separated by '&' or ';'; a key without '=' maps to null). False without
// "://", for an empty key before '=', or for a value containing '='. The pointers point into pURL.
bool Q_ParseURLComponents( char *pURL, CURLComponentVector &components, CURLParamMap &params );
// The query's key=value pairs (separated by '&'; later '=' belong to the value), not decoded; nothing
// when pPrefix is given and the URL does not start with it (case-sensitive).
void Q_ParseURLQueryParams( const char *pURL, const char *pPrefix, CURLQueryParamMap &params );

// The text with the user information of every URL ("user:pass@" after "://") replaced by "***@"; a
// bare "user:pass@host" word (or the value after '=') is masked the same way, so that a proxy setting
// or a command line can be logged without its password.
CUtlString RedactURLUserInfo( const char *pchText );
// One proxy setting ("scheme://user:password@host:port" or "user:password@host:port") with everything
// between its "://" (or its start) and its last '@' replaced by "***": a password may hold any
// character, '/', '#', '?', quotes and '@' among them. Unchanged without an '@' there.
CUtlString RedactProxyUserInfo( const char *pchProxy );
