// The names a start keeps its own state under (the package folder, its records, manifests and
// packages) and what damage may leave at one of them: a power cut, a bad disk or a stray command can
// put a folder where a file belongs, a file or a dangling link where the folder belongs. Such an entry
// is never removed or written through: it is renamed aside, whole and within its folder, to
// "<name>.aside" (".aside.2" and on while those are taken; nothing is ever replaced), a symbolic link
// as itself (raro1/fileaside.h). The caller then makes the entry as it would a missing one. Every
// entry set aside is logged with its path and what stood there; failed saves are named by their path
// and errno. The last component of a path is never followed. Any thread; nothing here keeps state.
#pragma once

#include <sys/stat.h>

#include <functional>

#include "raro1/utlstring.h"

using StateEntryLog_t = std::function< void( const char * ) >;

// How a failed save names its cause: "<path>: <strerror> (errno <n>)".
CUtlString DescribeFailedSave( const char *pchPath, int nErrno );

// Leaves the name free or holding a regular file, so that a file can be saved there by replacing it:
// anything else found there is set aside. False (errno set, the failure logged) when it could not be.
bool BSetAsideUnlessFile( const char *pchPath, const StateEntryLog_t &fnLog );
// Leaves the name free or holding a folder (a link, even to a folder, is set aside: nothing below it
// would be the updater's own); making a missing folder is the caller's. False (errno set, the failure
// logged) when what stood there could not be set aside.
bool BSetAsideUnlessFolder( const char *pchPath, const StateEntryLog_t &fnLog );
// Sets aside whatever stands at the name (st: its lstat) where pchBelongs ("a file", "a folder")
// belongs; as above.
bool BSetAsideStateEntry( const char *pchPath, const struct stat &st, const char *pchBelongs, const StateEntryLog_t &fnLog );
// A folder of this process's user at the name that its owner may not enter, list or change (a stray
// chmod leaves one) gets its owner's read, write and search rights back, its other bits kept. The
// change is made on a descriptor of the folder itself, never through a link, checked, and logged with
// the path and what stood there. Anything else at the name, and a folder of another user, is left as
// it is: true, as when the rights are back; false (errno set, the failure logged) when they are not.
bool BRestoreOwnFolderRights( const char *pchPath, const StateEntryLog_t &fnLog );
