// What stands at a path, in words a log line can carry: for code that finds the wrong kind of entry
// at a name of its own and says what it found. Any thread; no shared state.
#pragma once

#include <sys/stat.h>

class CUtlString;

// st is the entry's own lstat: "a symbolic link to '<its text>'", "a folder", "a pipe", "a socket",
// "a device", "a file", or "an entry of unknown kind".
CUtlString DescribeFileEntry( const char *pszPath, const struct stat &st );
