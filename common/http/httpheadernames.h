// The header names the HTTP code looks up by key symbol. They are interned into the key-name pool
// during static initialisation, all in one unit and in a fixed order, before anything else can
// intern them: a name's first spelling is the one that goes on the wire, which is why
// "accept-encoding", "accept-charset" and "user-agent" are sent in lower case. Written once before
// main and only read afterwards.
#pragma once

#include "strata/keyvaluessystem.h"

extern HKeySymbol g_symHTTPHeaderSetCookie;
extern HKeySymbol g_symHTTPRequestHeaders; // the name of a request's header section
extern HKeySymbol g_symHTTPHeaderCacheControl;
extern HKeySymbol g_symHTTPHeaderConnection;
extern HKeySymbol g_symHTTPHeaderContentDisposition;
extern HKeySymbol g_symHTTPHeaderContentEncoding;
extern HKeySymbol g_symHTTPHeaderContentLength;
extern HKeySymbol g_symHTTPHeaderContentTransferEncoding;
extern HKeySymbol g_symHTTPHeaderContentType;
extern HKeySymbol g_symHTTPHeaderDate;
extern HKeySymbol g_symHTTPHeaderExpires;
extern HKeySymbol g_symHTTPHeaderHost;
extern HKeySymbol g_symHTTPHeaderCookie;
extern HKeySymbol g_symHTTPHeaderPragma;
extern HKeySymbol g_symHTTPHeaderAccept;
extern HKeySymbol g_symHTTPHeaderAcceptEncoding;
extern HKeySymbol g_symHTTPHeaderAcceptCharset;
extern HKeySymbol g_symHTTPHeaderUserAgent;
extern HKeySymbol g_symHTTPHeaderTransferEncoding;
extern HKeySymbol g_symHTTPHeaderRange;
