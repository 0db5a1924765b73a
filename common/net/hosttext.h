// Host text as the resolution entry points read it: "name", "name:port" or a numeric address with an
// optional port. Pure functions over the caller's text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raro1/ipaddress.h"

constexpr size_t k_cchMaxHostName = 255;

// Whether the numeric parse that gave `parsed` took the whole text. IPv6 text is only ever accepted
// whole; dotted IPv4 must be exactly four decimal parts with an optional ":port" of digits, so that
// "1.2.3.4.example.com" is a name and not the address 1.2.3.4.
bool BNumericHostTextIsWhole( const char *pszHost, const CIPAddress &parsed );

// The name part (up to the first ':') into szName, and the text after the ':' in *ppszPort (null
// without one). False, with nothing usable, when the name is longer than k_cchMaxHostName.
bool BSplitHostText( const char *pszHost, char ( &szName )[ k_cchMaxHostName + 1 ], const char **ppszPort );

// A port written as decimal digits only, 0 to 65535.
bool BParseHostPort( const char *pszPort, uint16_t *pusPort );
