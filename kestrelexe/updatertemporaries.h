// The names of the temporaries the updater writes into its package folder while a file there is being
// replaced, and the sweep that removes the ones a killed run left behind. A name counts only when it
// has exactly a form the updater makes, so a package or manifest that merely ends in ".tmp" stays.
// The sweep is safe only while nothing else writes the folder: the updater runs it once, as its first
// pass begins.
#pragma once

#include <functional>
#include <string>

#include "raro1/utlstring.h"

class CUpdaterRoot;

// A package body while it downloads: "<target path>.<8 lower-case hex digits>.tmp".
CUtlString FormatPackageDownloadTemporary( const char *pchTargetPath );
// A package an elevated start copies in: ".<file name>.staged".
std::string FormatStagedCopyTemporary( const char *pchFileName );
// One of those two, or a durable replacement's "<name>.<decimal>.tmp" (the installed manifest copy, the
// installed-files record, the beta file).
bool BIsUpdaterTemporaryName( const char *pchName );

// Removes every regular file directly in pchDir (relative to the root) whose name is an updater
// temporary: never a directory, a link, anything below or outside it, nor through a linked pchDir.
// Each removal is a change of the fault seam. fnLog gets a line for every file removed and for every
// one that could not be; a missing folder is not a failure. Answers how many were removed.
int RemoveUpdaterTemporaries( CUpdaterRoot &root, const char *pchDir, const std::function< void( const char * ) > &fnLog );
