// The value routines of CHTTPUtil: content codings, status classes, range values, redirect targets
// and the result code of a status.
#include "common/http/httputil.h"

#include <cstring>

#include "strata/strtools.h"
#include "strata/strtools_path.h"

namespace
{
// Stops at the terminating NUL too, since NUL is not a blank, so a string of blanks alone is not
// overrun.
const char *SkipBlanks( const char *pch )
{
	while ( CHTTPUtil::BIsBlank( *pch ) )
		++pch;
	return pch;
}

// Parameters after a coding that set its quality to zero: ";", "q" or "Q", "=", then "0" with at
// most three decimals that are all zero ("0", "0.", "0.0", "0.000"). Blanks may stand between them.
bool BIsZeroQuality( const char *pch )
{
	pch = SkipBlanks( pch );
	if ( *pch != ';' )
		return false;
	pch = SkipBlanks( pch + 1 );
	if ( *pch != 'q' && *pch != 'Q' )
		return false;
	pch = SkipBlanks( pch + 1 );
	if ( *pch != '=' )
		return false;
	pch = SkipBlanks( pch + 1 );
	if ( *pch != '0' )
		return false;
	if ( *++pch != '.' )
		return true;
	++pch;
	// Takes at most two zeros and leaves the third decimal to the test below: "0.001" stops on the
	// 1 and is not zero, "0.000" stops on the last 0 and is.
	for ( int nDecimal = 0; nDecimal < 2 && *pch == '0'; ++nDecimal )
		++pch;
	return !( *pch >= '1' && *pch <= '9' );
}

// Unsigned decimal digits at *ppch (at least one, no overflow); *ppch moves past them.
bool BParseDecimal( const char **ppch, uint64_t *pulValue )
{
	const char *pch = *ppch;
	uint64_t ulValue = 0;
	for ( ; *pch >= '0' && *pch <= '9'; ++pch )
	{
		const uint64_t ulDigit = ( uint64_t )( *pch - '0' );
		// Tested before the multiplication, which would wrap. With 1844674407370955161 read so
		// far, a next digit 5 still fits (the largest uint64_t) and a 6 is refused.
		if ( ulValue > ( UINT64_MAX - ulDigit ) / 10 )
			return false;
		ulValue = ulValue * 10 + ulDigit;
	}
	if ( pch == *ppch )
		return false;
	*ppch = pch;
	*pulValue = ulValue;
	return true;
}

// "<first>-<last>" at *ppch; *ppch moves past it.
bool BParseFirstAndLast( const char **ppch, uint64_t *pulFirst, uint64_t *pulLast )
{
	const char *pch = *ppch;
	uint64_t ulFirst, ulLast;
	// Works on copies, so a failure leaves *ppch and both outputs as they were.
	if ( !BParseDecimal( &pch, &ulFirst ) || *pch != '-' )
		return false;
	++pch;
	if ( !BParseDecimal( &pch, &ulLast ) )
		return false;
	*ppch = pch;
	*pulFirst = ulFirst;
	*pulLast = ulLast;
	return true;
}

} // namespace

// Walks the comma-separated elements. The first one that names the coding decides at once; a "*"
// is only remembered, because the name may still follow: under "*, gzip;q=0" gzip is refused and
// br accepted.
bool CHTTPUtil::BIsEncodingAcceptable( const char *pchAcceptEncoding, const char *pchCoding )
{
	const size_t cchCoding = strlen( pchCoding );
	bool bWildcardSeen = false;
	bool bWildcardAccepts = false;
	// A null list reads as an empty one.
	const char *pch = pchAcceptEncoding ? pchAcceptEncoding : "";
	for ( ;; )
	{
		while ( BIsBlank( *pch ) || *pch == ',' )
			++pch;
		if ( !*pch )
			break;
		// Only a prefix match so far; what follows the coding shows whether the token ends there.
		// Without the length test an empty coding would match every element.
		if ( cchCoding && strncmp( pch, pchCoding, cchCoding ) == 0 )
		{
			const char *pchAfter = SkipBlanks( pch + cchCoding );
			if ( !*pchAfter || *pchAfter == ',' )
				return true;
			if ( *pchAfter == ';' )
				return !BIsZeroQuality( pchAfter );
			// A longer token that only starts with the coding.
		}
		else if ( *pch == '*' )
		{
			const char *pchAfter = SkipBlanks( pch + 1 );
			if ( !*pchAfter || *pchAfter == ',' || *pchAfter == ';' )
			{
				// With several wildcards the last one counts.
				bWildcardSeen = true;
				bWildcardAccepts = !BIsZeroQuality( pchAfter );
			}
		}
		while ( *pch && *pch != ',' )
			++pch;
	}
	// A wildcard settles "identity" as well, so "*;q=0" refuses it when the list does not name it.
	if ( bWildcardSeen )
		return bWildcardAccepts;
	return strcmp( pchCoding, "identity" ) == 0;
}

bool CHTTPUtil::BStatusCodeAllowsBody( EHTTPStatusCode eStatus )
{
	// The cast allows plain numbers as labels, whether or not the enum names them.
	switch ( ( int )eStatus )
	{
	case 100:
	case 101:
	case 204:
	case 205:
	case 304:
		return false;
	default:
		return true;
	}
}

bool CHTTPUtil::BStatusCodeIsRedirect( EHTTPStatusCode eStatus )
{
	switch ( ( int )eStatus )
	{
	case 301:
	case 302:
	case 303:
	case 307:
	case 308:
		return true;
	default:
		return false;
	}
}

bool CHTTPUtil::BMethodAllowsRequestBody( EHTTPMethod eMethod )
{
	return eMethod == k_EHTTPMethodPOST || eMethod == k_EHTTPMethodPUT || eMethod == k_EHTTPMethodPATCH;
}

bool CHTTPUtil::BParseRangeHeader( uint64_t *pulFirst, uint64_t *pulLast, const char *pchValue )
{
	const char *pch = Q_AfterPrefix( pchValue, "bytes=" );
	// The numbers are stored before the end is checked: "bytes=0-499,600-700" returns false with 0
	// and 499 already written, so use the outputs only after true.
	return pch && BParseFirstAndLast( &pch, pulFirst, pulLast ) && !*pch;
}

bool CHTTPUtil::BParseContentRange( uint64_t *pulFirst, uint64_t *pulLast, const char *pchValue )
{
	const char *pch = Q_AfterPrefix( pchValue, "bytes " );
	return pch && BParseFirstAndLast( &pch, pulFirst, pulLast ) && ( !*pch || *pch == '/' );
}

CUtlString CHTTPUtil::BuildRedirectURL( const char *pchHost, const char *pchCurrentPath, const char *pchLocation, bool bHTTPS )
{
	const char *pchScheme = bHTTPS ? "https" : "http";
	if ( Q_AfterPrefixCaseless( pchLocation, "http://" ) || Q_AfterPrefixCaseless( pchLocation, "https://" ) )
		return CUtlString( pchLocation );
	// Must come before the single "/" test, which would take "//cdn/p" for a path on the current
	// host.
	if ( pchLocation[ 0 ] == '/' && pchLocation[ 1 ] == '/' )
		return CUtlString::FromFormat( "%s:%s", pchScheme, pchLocation );
	if ( pchLocation[ 0 ] == '/' )
		return CUtlString::FromFormat( "%s://%s%s", pchScheme, pchHost, pchLocation );

	// Relative to the directory of the current path; the query is kept out of the normalising.
	CUtlString strPath;
	// The directory keeps its slash: "/a/b/c" gives "/a/b/". A path without any slash counts as
	// the root.
	const char *pchLastSlash = strrchr( pchCurrentPath, '/' );
	if ( pchLastSlash )
		strPath.SetDirect( pchCurrentPath, ( size_t )( pchLastSlash - pchCurrentPath + 1 ) );
	else
		strPath = "/";
	const char *pchQuery = strchr( pchLocation, '?' );
	// For "../x?y=1" only "../x" is appended; "/a/b/../x" becomes "/a/x" and "?y=1" is put back
	// unchanged in the result.
	strPath.Append( pchLocation, pchQuery ? ( size_t )( pchQuery - pchLocation ) : strlen( pchLocation ) );
	Q_RemoveDotSlashes( strPath.Access(), '/' );
	return CUtlString::FromFormat( "%s://%s%s%s", pchScheme, pchHost, strPath.Get(), pchQuery ? pchQuery : "" );
}

EResult CHTTPUtil::EResultFromHTTPStatus( EHTTPStatusCode eStatus )
{
	// Only 200 is a success here; 201, 204 or 206 end in the default as k_EResultFail. Status 0
	// counts as a timeout.
	switch ( ( int )eStatus )
	{
	case 0:
	case 408:
	case 504:
		return k_EResultTimeout;
	case 200:
		return k_EResultOK;
	case 400:
		return k_EResultInvalidParam;
	case 401:
		return k_EResultNotLoggedOn;
	case 403:
		return k_EResultAccessDenied;
	case 404:
		return k_EResultFileNotFound;
	case 500:
		return k_EResultIOFailure;
	case 502:
	case 503:
		return k_EResultBusy;
	default:
		return k_EResultFail;
	}
}
