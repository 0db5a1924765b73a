// A wrong entry at a name of the program's own: what stands there, in words a log line can carry, and
// moving it out of the way whole. The entry is renamed by its name (a symbolic link as itself, never
// followed) to a free name beside it, and nothing that stands at a name is ever replaced. Any thread;
// no shared state.
#pragma once

#include <sys/stat.h>

class CUtlString;

// st is the entry's own lstat: "a symbolic link to '<its text>'" (without the text when it cannot be
// read), "a folder" ("a folder its owner cannot enter", "... cannot empty" when the owner lacks those
// rights), "a pipe", "a socket", "a device", "a file", or "an entry of unknown kind".
CUtlString DescribeFileEntry( const char *pszPath, const struct stat &st );

// Renames the entry at pszPath itself to "<path>.aside", or while that is taken "<path>.aside.2",
// ".aside.3" and on (a bounded number of names). 0 with the name used in strAside; else the errno of
// the last rename: EEXIST when every name was taken, ENOENT when the entry went meanwhile.
int RenameEntryAside( const char *pszPath, CUtlString &strAside );
