// What a start makes under the user's home belongs to that home's user, even when the start runs as
// root with the user's HOME (as sudo may leave it): otherwise the user's own later starts could
// neither write nor replace it. Owners are given on the descriptor of the entry just made, never by
// path, and only to entries this process made; a process that is not root gives nothing. Any thread.
#pragma once

#include <sys/types.h>

// Whom an entry made at pchPath is given to: $HOME's owner, with that user's group (or the home's
// group when the user has no account). True only when the process runs as root, pchPath is $HOME or
// lies below it (by its text) and the home belongs to another user.
bool BHomeOwnerFor( const char *pchPath, uid_t *puid, gid_t *pgid );

// Opens pchPath as open(2) does with nFlags, never through a link at the last component (O_NOFOLLOW
// is added). With O_CREAT, a file this call makes in a folder of the home's owner is given to that
// user, with nMode less the umask, before the descriptor is answered (it is never open to root's
// group meanwhile); an existing one is opened as it is. One made that could not be given is removed
// again. -1 with errno on failure.
int OpenHomeEntry( const char *pchPath, int nFlags, mode_t nMode );

// Makes every missing level of the folder (mode 0777 less the umask), as CreateDirRecursive does;
// each level this call makes below the home in a folder of the home's owner is given to that user
// (a level that a link led to a folder of someone else's stays root's). Levels that stood there are
// passed through as they are, links included; a level made is entered only as itself. True when a
// folder is at the path afterwards and every level made was given.
bool BCreateHomeDirRecursive( const char *pchPath );
// The folders above the last component, the same way.
bool BCreateHomeDirForFile( const char *pchPath );
