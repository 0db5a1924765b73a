// The running glibc's version as numbers, and the 2.31 test. No state; any thread.
#pragma once

#include "raro1/utlvector.h"

// The version text split at "." into numbers (the vector is emptied first); false when nothing
// resulted or pvecComponents is null.
bool BGetGlibcVersion( CUtlVector< int > *pvecComponents );
// True from 2.31 on (3.0 included). Fewer than two components: a warning, an assertion and false.
bool BGlibcVersionAtLeast_2_31( const CUtlVector< int > &vecComponents );
