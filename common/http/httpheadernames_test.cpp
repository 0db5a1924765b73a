/*
 * Checks that each header-name symbol was set before the test ran, in table order and with the
 * expected spelling. The list repeats the rows of the initialiser, so a change of order or letter
 * case there must be made here as well.
 */
#include "common/http/httpheadernames.h"

#include <gtest/gtest.h>

namespace
{

TEST( HTTPHeaderNames, InternedBeforeMainInOrderWithTheirSpelling )
{
	const struct
	{
		HKeySymbol hSymbol;
		const char *pszName;
	} names[] = {
		{ g_symHTTPHeaderSetCookie, "Set-Cookie" },
		{ g_symHTTPRequestHeaders, "RequestHeaders" },
		{ g_symHTTPHeaderCacheControl, "Cache-Control" },
		{ g_symHTTPHeaderConnection, "Connection" },
		{ g_symHTTPHeaderContentDisposition, "Content-Disposition" },
		{ g_symHTTPHeaderContentEncoding, "Content-Encoding" },
		{ g_symHTTPHeaderContentLength, "Content-Length" },
		{ g_symHTTPHeaderContentTransferEncoding, "Content-Transfer-Encoding" },
		{ g_symHTTPHeaderContentType, "Content-Type" },
		{ g_symHTTPHeaderDate, "Date" },
		{ g_symHTTPHeaderExpires, "Expires" },
		{ g_symHTTPHeaderHost, "Host" },
		{ g_symHTTPHeaderCookie, "Cookie" },
		{ g_symHTTPHeaderPragma, "Pragma" },
		{ g_symHTTPHeaderAccept, "Accept" },
		{ g_symHTTPHeaderAcceptEncoding, "accept-encoding" },
		{ g_symHTTPHeaderAcceptCharset, "accept-charset" },
		{ g_symHTTPHeaderUserAgent, "user-agent" },
		{ g_symHTTPHeaderTransferEncoding, "Transfer-Encoding" },
		{ g_symHTTPHeaderRange, "Range" },
	};
	// The pool numbers names in the order it takes them, so rising symbols mean that order.
	HKeySymbol hPrevious = INVALID_KEY_SYMBOL;
	for ( const auto &name : names )
	{
		SCOPED_TRACE( name.pszName );
		// Strictly greater, so two names sharing one symbol fail as well, and the first must lie
		// above INVALID_KEY_SYMBOL.
		EXPECT_GT( name.hSymbol, hPrevious );
		hPrevious = name.hSymbol;
		// The comparison is case-sensitive: "Accept-Encoding" in the pool would fail against
		// "accept-encoding".
		EXPECT_STREQ( KeyValuesSystem()->GetStringForSymbol( name.hSymbol ), name.pszName );
		// The way back, from text to symbol, must give the same number.
		EXPECT_EQ( KeyValuesSystem()->GetSymbolForString( name.pszName, false ), name.hSymbol );
	}
}

} // namespace
