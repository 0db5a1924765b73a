// Opening one of the program's own files by its name for reading, whatever stands there instead, as
// a stdio stream; the descriptor form is the platform core's (zuza0/fileopenregular.h). Any thread;
// nothing here keeps state.
#pragma once

#include "zuza0/fileopenregular.h"

#include <cstdio>

// The same as a read-only stdio stream: null unless *peOpen is Opened (errno set when Failed).
FILE *OpenRegularFileStream( const char *pszPath, bool bFollowLink, ERegularFileOpen *peOpen, struct stat *pst );
