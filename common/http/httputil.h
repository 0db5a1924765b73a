// CHTTPUtil: the stateless text routines of the HTTP stack. Scanning a received header block line by
// line into a KeyValues header tree, finding tokens and line ends in a byte range, joining repeated
// header values, the one validity check for header fields we write or store, content-coding lists
// with quality values, status classes, "Range" and "Content-Range" values, redirect targets and the
// result code of a status. No state; every routine may run on any thread on distinct data.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "raro1/utlstring.h"

class CHTTPHeaderIndex;
class CHTTPRequestHandle;
class CUtlBuffer;
class KeyValues;

class CHTTPUtil
{
public:
	// The blanks of header syntax: space and tab.
	static bool BIsBlank( char ch ) { return ch == ' ' || ch == '\t'; }

	// The next run of characters other than space and tab in [iStart, iEnd): *piSectionStart is its
	// first index, *piSectionEnd its last (inclusive). Both -1 when there is none; the end stays -1
	// when the run reaches iEnd.
	static void FindNextNonSpaceOrTabStringSection( const char *pchText, int iStart, int iEnd, int *piSectionStart, int *piSectionEnd );
	// The rest of the line from iStart, leading spaces and tabs skipped: *piStringStart is its first
	// character, *piStringEnd the last one before the line end (inclusive; trailing blanks stay). Only
	// indices below iLength - 1 are read, so a CR at the limit does not count. A line that is empty
	// after its blanks gives an end one before its start. Both -1 when only blanks (or nothing) lie
	// before the limit; the end stays -1 when no line end does.
	static void FindStringUntilCRLFStripLWS( const char *pchText, int iStart, int iLength, int *piStringStart, int *piStringEnd );

	// Reads the header line at *piPosition of the buffered data (up to the buffer's put position)
	// into pkvHeaders, a value joined to an earlier one of the same name with ","; folded lines are
	// joined with their leading blank. True with *piPosition past the line when a line was stored.
	// False in three cases, told apart by the flag and the bytes at the position: a malformed line
	// (*pbError set: an empty name, a control byte in the name or value, CR without LF), an
	// incomplete one (*pbError cleared; call again at the same position with more data), and the end
	// of the header block (CR LF at the position with more bytes after it; nothing changed). A line is
	// complete only once the byte after its CR LF has arrived, because that byte may continue it.
	// pScratch (optional) is emptied and used for the value. pRequestHandle (may be null) names the
	// request whose cookie container takes "Set-Cookie" values: each new value alone goes to the
	// installed Set-Cookie handler. pIndex (optional, kept by the caller for the response) finds the
	// header's node without walking the tree and counts the lines stored; without it the tree is
	// walked for every line, which suits only a handful of headers.
	static bool BFindNextHeader( CHTTPRequestHandle *pRequestHandle, const CUtlBuffer *pBuf, int *piPosition, KeyValues *pkvHeaders,
		bool *pbError, CUtlBuffer *pScratch, CHTTPHeaderIndex *pIndex = nullptr );
	// The cookie containers belong to the client layer above, which installs the hand-off (null: none).
	typedef void ( *SetCookieHandlerFunc_t )( CHTTPRequestHandle *pRequestHandle, const char *pchSetCookieValue );
	static void SetSetCookieHandler( SetCookieHandlerFunc_t pfnHandler );
	static SetCookieHandlerFunc_t GetSetCookieHandler();

	// Stores the value, or joins it to an existing text value of the header as "old,new". With pIndex
	// the header is found through it and the line counted, as in BFindNextHeader.
	static void AppendHeaderValue( KeyValues *pkvHeaders, const char *pchName, const char *pchValue, CHTTPHeaderIndex *pIndex = nullptr );

	// A header field we can write or store: the name is an HTTP token (optionally after one ':' of an
	// HTTP/2 pseudo-header when bAllowPseudoHeader) and the value, which may be null, holds no CR or
	// LF. Anything else would end the header line early and let the rest read as more headers.
	static bool BIsValidHeaderField( const char *pchName, const char *pchValue, bool bAllowPseudoHeader = false );

	// Whether a content coding (compared case-sensitively) may be used under an "Accept-Encoding"
	// list: named without a zero quality, else by a "*" without one; "identity" unless refused by name.
	static bool BIsEncodingAcceptable( const char *pchAcceptEncoding, const char *pchCoding );

	// False for 100, 101, 204, 205 and 304.
	static bool BStatusCodeAllowsBody( EHTTPStatusCode eStatus );
	// 301, 302, 303, 307 and 308.
	static bool BStatusCodeIsRedirect( EHTTPStatusCode eStatus );
	// POST, PUT and PATCH: the methods whose requests may carry a body.
	static bool BMethodAllowsRequestBody( EHTTPMethod eMethod );

	// "bytes=<first>-<last>" and nothing more; open and suffix ranges are refused.
	static bool BParseRangeHeader( uint64_t *pulFirst, uint64_t *pulLast, const char *pchValue );
	// "bytes <first>-<last>", then "/" (whatever follows it is not read) or the end.
	static bool BParseContentRange( uint64_t *pulFirst, uint64_t *pulLast, const char *pchValue );

	// The absolute URL that a "Location" value points to from a request to pchHost (as stored, a port
	// included) at pchCurrentPath: absolute http and https URLs unchanged, "//" on the request's
	// scheme, "/" on its host, anything else against the directory of the current path.
	static CUtlString BuildRedirectURL( const char *pchHost, const char *pchCurrentPath, const char *pchLocation, bool bHTTPS );

	// OK for 200; timeouts, refusals, missing files, busy servers and failed I/O by their statuses;
	// every other status is a plain failure.
	static EResult EResultFromHTTPStatus( EHTTPStatusCode eStatus );
};
