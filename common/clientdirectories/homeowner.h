// What a start does under the user's home it does only as that home's user could, even when it runs
// as root with the user's HOME (as sudo may leave it): each call below acts with the user's
// file-system identity there (CHomeUserScope), so a link the user put on the way leads nowhere the
// user could not write, and what is made is the user's, with the bits the user's own start would give
// it. Elsewhere, and for a process that is not root, they act as the plain calls do. Any thread.
#pragma once

#include <sys/types.h>

// Opens pchPath as open(2) does with nFlags, never through a link at the last component (O_NOFOLLOW
// is added). -1 with errno on failure.
int OpenHomeEntry( const char *pchPath, int nFlags, mode_t nMode );

// Makes every missing level of the folder (mode 0777 less the umask), as CreateDirRecursive does.
// True when a folder is at the path afterwards.
bool BCreateHomeDirRecursive( const char *pchPath );
// The folders above the last component, the same way.
bool BCreateHomeDirForFile( const char *pchPath );

// Removes the entry by its name (a link goes, never what it names), as UnlinkFile does.
bool BRemoveHomeEntry( const char *pchPath );
