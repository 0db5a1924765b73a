// The names of the temporaries the updater leaves in its package folder when it is killed while a file
// there is being replaced, and the sweep that removes them. A name counts only when it has exactly a
// form the updater makes or made, so a package or manifest that merely ends in ".tmp" stays. The sweep
// is safe only while nothing else writes the folder: the updater runs it once, as its first pass begins.
#pragma once

#include <functional>

class CUpdaterRoot;

// A file replacement's "<name>.<decimal>.tmp" (every file the updater replaces: a downloaded or staged
// package, the installed manifest copy, the installed-files record, the beta file). Also the two forms
// earlier builds gave a package while it downloaded ("<name>.<8 lower-case hex digits>.tmp") and while
// an elevated start copied it in (".<name>.staged"): nothing makes them any more, but a build killed
// mid-run may have left them in an install that this one updates.
bool BIsUpdaterTemporaryName( const char *pchName );

// Removes every regular file directly in pchDir (relative to the root) whose name is an updater
// temporary: never a directory, a link, anything below or outside it, nor through a linked pchDir.
// Each removal is a change of the fault seam. fnLog gets a line for every file removed and for every
// one that could not be; a missing folder is not a failure. Answers how many were removed.
int RemoveUpdaterTemporaries( CUpdaterRoot &root, const char *pchDir, const std::function< void( const char * ) > &fnLog );
