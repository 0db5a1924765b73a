/*
 * Defines the shared header-name symbols and fills them before main from one table. A single
 * static object does the work in its constructor, walking the table from top to bottom, so the
 * order of the rows is the order in which the names enter the pool.
 */
#include "common/http/httpheadernames.h"

#include "raro1/keyvalues.h"

// These hold no usable symbol until the constructor below has run.
HKeySymbol g_symHTTPHeaderSetCookie;
HKeySymbol g_symHTTPRequestHeaders;
HKeySymbol g_symHTTPHeaderCacheControl;
HKeySymbol g_symHTTPHeaderConnection;
HKeySymbol g_symHTTPHeaderContentDisposition;
HKeySymbol g_symHTTPHeaderContentEncoding;
HKeySymbol g_symHTTPHeaderContentLength;
HKeySymbol g_symHTTPHeaderContentTransferEncoding;
HKeySymbol g_symHTTPHeaderContentType;
HKeySymbol g_symHTTPHeaderDate;
HKeySymbol g_symHTTPHeaderExpires;
HKeySymbol g_symHTTPHeaderHost;
HKeySymbol g_symHTTPHeaderCookie;
HKeySymbol g_symHTTPHeaderPragma;
HKeySymbol g_symHTTPHeaderAccept;
HKeySymbol g_symHTTPHeaderAcceptEncoding;
HKeySymbol g_symHTTPHeaderAcceptCharset;
HKeySymbol g_symHTTPHeaderUserAgent;
HKeySymbol g_symHTTPHeaderTransferEncoding;
HKeySymbol g_symHTTPHeaderRange;

namespace
{

// One initialiser for all of them: within a unit, static initialisation runs in this order.
struct CHTTPHeaderNamesInit
{
	CHTTPHeaderNamesInit()
	{
		// Each row pairs a global with the exact text to intern for it. A new name needs a global
		// above, its extern declaration in the header and a row here; the test lists the same
		// names in the same order and should gain the row too.
		static const struct
		{
			HKeySymbol *pSymbol;
			const char *pszName;
		} s_rgNames[] = {
			{ &g_symHTTPHeaderSetCookie, "Set-Cookie" },
			{ &g_symHTTPRequestHeaders, "RequestHeaders" },
			{ &g_symHTTPHeaderCacheControl, "Cache-Control" },
			{ &g_symHTTPHeaderConnection, "Connection" },
			{ &g_symHTTPHeaderContentDisposition, "Content-Disposition" },
			{ &g_symHTTPHeaderContentEncoding, "Content-Encoding" },
			{ &g_symHTTPHeaderContentLength, "Content-Length" },
			{ &g_symHTTPHeaderContentTransferEncoding, "Content-Transfer-Encoding" },
			{ &g_symHTTPHeaderContentType, "Content-Type" },
			{ &g_symHTTPHeaderDate, "Date" },
			{ &g_symHTTPHeaderExpires, "Expires" },
			{ &g_symHTTPHeaderHost, "Host" },
			{ &g_symHTTPHeaderCookie, "Cookie" },
			{ &g_symHTTPHeaderPragma, "Pragma" },
			{ &g_symHTTPHeaderAccept, "Accept" },
			{ &g_symHTTPHeaderAcceptEncoding, "accept-encoding" },
			{ &g_symHTTPHeaderAcceptCharset, "accept-charset" },
			{ &g_symHTTPHeaderUserAgent, "user-agent" },
			{ &g_symHTTPHeaderTransferEncoding, "Transfer-Encoding" },
			{ &g_symHTTPHeaderRange, "Range" },
		};
		// Set-Cookie is therefore interned first and Range last.
		for ( const auto &name : s_rgNames )
			KeyValuesSymbolInit( name.pSymbol, name.pszName );
	}
} s_HTTPHeaderNamesInit;

} // namespace
