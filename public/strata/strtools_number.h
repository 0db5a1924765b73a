// String tools for numbers: number readers, display text for sizes and large numbers, hex text, and the
// code pages 437 and Windows-1252 to UTF-8. Readers never fail (non-numbers read as 0, overflow wraps).
// The pretty-printers return rotating static slots (use from one thread); everything else is re-entrant.
#pragma once

#include <cstdint>
#include <cwchar>

__extension__ typedef unsigned __int128 uint128_t;

// ---------------------------------------------------------------------------------------------
// Reading numbers. Accepted forms: an optional sign (Q_atoi/Q_atof only), then "0x"/"0X" and hex digits,
// a single quote and one byte (the byte's value, no closing quote needed), or decimal digits. No white
// space is skipped, and a leading zero does not mean octal.

// 32-bit arithmetic, wrapping. *ppEnd (when given) is just past the number, or pStr when there was none.
int Q_atoi( const char *pStr, const char **ppEnd = nullptr );
// As Q_atoi plus a fraction after one '.' and an exponent after 'e'/'E' (itself read by Q_atoi).
// Accumulates in double precision.
float Q_atof( const char *pStr, const char **ppEnd = nullptr );
// Skips leading blanks and tabs; no sign. Anything that is not a number gives 0.
uint64_t Q_atoui64( const char *pStr );
// As Q_atoui64, without the character-literal form.
uint128_t Q_atoui128( const char *pStr );

// The C library's strtoll/strtoull/wcstoll/wcstoull.
int64_t Q_strtoi64( const char *pStr, char **ppEnd, int base );
uint64_t Q_strtoui64( const char *pStr, char **ppEnd, int base );
int64_t Q_wcstoi64( const wchar_t *pStr, wchar_t **ppEnd, int base );
uint64_t Q_wcstoui64( const wchar_t *pStr, wchar_t **ppEnd, int base );
// Not implemented: each asserts and returns 0.
int64_t strata_wcstoi64( const wchar_t *pStr, wchar_t **ppEnd, int base );
uint64_t strata_wcstoui64( const wchar_t *pStr, wchar_t **ppEnd, int base );

// An optional '+'/'-' then only digits and dots ("" and "1.2.3" count); false for null.
bool Q_IsNumericString( const char *pStr );

// ---------------------------------------------------------------------------------------------
// Display text with the locale's thousands separator. Each function rotates through 8 static slots of
// 32 bytes, so a result stays valid for the next 7 calls of the same function; use from one thread.

// "1.50 KB", "1,024 bytes", "3 GB", "2.50 Mbps": units of 1024 (binary) or 1000, bytes or bits/second.
const char *Q_PrettySize( int nDecimalPlaces, bool bBinaryUnits, bool bBitsPerSecond, float value );
// The value in decimal, right-aligned with spaces to width characters (at most 31).
const char *Q_PrettyNumber( int64_t value, int width = 0 );

// ---------------------------------------------------------------------------------------------
// Hex text

// Two lower-case digits per byte, as many whole bytes as fit with the terminator; always terminated.
void Q_binarytohex( const uint8_t *pIn, int inputbytes, char *pOut, int outsize );
// Zero-fills pOut, then converts min(numchars, length) characters rounded down to even, two per byte,
// while pOut has room; a non-hex character counts as 0.
void Q_hextobinary( const char *pIn, int numchars, uint8_t *pOut, int maxoutputbytes );
// The same for wide input; characters above 0x7F count as 0.
void Q_hextobinaryW( const wchar_t *pIn, int numchars, uint8_t *pOut, int maxoutputbytes );
// True when len is at least 2 and even and the first len characters are hex digits.
bool Q_IsHexString( const char *pStr, int len );
bool Q_IsHexStringW( const wchar_t *pStr, int len );
// "0123456789ABCDEF"[nValue & 15].
char Q_HexDigitChar( int nValue );
// 0-15 for a hex digit in either case, -1 otherwise.
int Q_HexCharValue( char c );

// ---------------------------------------------------------------------------------------------
// Code pages to UTF-8: nInLen bytes (strlen when negative; a NUL inside stays U+0000). Returns the
// bytes written with the terminator, as the counted UTF-32 to UTF-8 converter does.

int Q_CP437ToUTF8( const char *pIn, int nInLen, char *pOut, int cubOut );
int Q_CP1252ToUTF8( const char *pIn, int nInLen, char *pOut, int cubOut );
