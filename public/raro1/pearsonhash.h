// 16-bit Pearson hash of a NUL-terminated string: two 8-bit Pearson hashes over the characters at
// even and at odd positions. Not stored or exchanged anywhere, so the permutation is our own.
#pragma once

#include <cstdint>

uint16_t PearsonHash16( const char *pchString );
// ASCII a-z are hashed as A-Z.
uint16_t PearsonHash16Caseless( const char *pchString );
