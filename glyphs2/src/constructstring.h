// Text construction of the localized string table over 32-bit wide characters: positional
// parameters ("%s1" .. "%s9", "%s:" for the tenth) and named variables ("%name%") from a KeyValues.
// Output sizes are in bytes; the output is always terminated when it holds at least one character.
#pragma once

#include <cstdarg>

class KeyValues;

constexpr int k_nMaxConstructStringParameters = 10;

// Up to ten wide-string parameters are taken from args. A placeholder beyond nParameters stays as
// written; a bad placeholder warns and a null parameter asserts, each ending the output there.
void LocalizeConstructStringV( wchar_t *pwchOut, int cubOut, const wchar_t *pwchFormat, int nParameters, va_list args );

// Copies a token's value, replacing "%name%" with the variable's wide text and "%%" with one '%';
// "%s" and a digit stay for a later LocalizeConstructStringV. Without variables the names stay.
void LocalizeConstructStringFromValue( wchar_t *pwchOut, int cubOut, const wchar_t *pwchValue, KeyValues *pVariables );
