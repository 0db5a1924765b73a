// Token scanners over NUL-terminated UTF-16 text, as the UTF-16 form of localization files needs
// them. White space is what iswspace reports. Nothing here allocates; tokens are cut to fit.
#pragma once

#include "strata/strtools_unicode.h"

// Skips white space and reads one token into pToken (cchToken units with the terminator). A quoted
// token honours backslash-n (line feed) and backslash-quote; the answer is the position after the
// token, or of the first unit not copied when the token did not fit (the next call reads the rest).
const uchar16 *ReadWideToken( const uchar16 *pText, uchar16 *pToken, int cchToken, bool *pbWasQuoted );
// As ReadWideToken, with backslash-quote as the only escape.
const uchar16 *ReadWideTokenQuotesOnly( const uchar16 *pText, uchar16 *pToken, int cchToken, bool *pbWasQuoted );
// The first unit that is NUL or not white space.
const uchar16 *SkipWideWhitespace( const uchar16 *pText );
// Past the next run of carriage returns and line feeds; stops at the NUL.
const uchar16 *SkipWideLine( const uchar16 *pText );
