// The base user directory: where a user's platform data lives for a universe and realm, under the
// home directory ($HOME when set and not empty, else the password database's entry of the real user).
// Computed afresh on every call; callers that need one answer per process cache it. Reads the variables
// HOME, KestrelUniverse and KestrelRealm and the file system; any thread.
#pragma once

#include "common/enum_names/enum_names.h"

// Writes the directory into pchBuf (terminated within cchBuf) and returns pchBuf. A universe or realm
// of 0 comes from KestrelUniverse / KestrelRealm, else 1; values out of range count as 1. Without a
// home directory the result is empty. A folder at ~/.kestrel/<name> is named by its real path, except
// for a process as root with another user's HOME: that keeps the name below the home, so what is
// written there is written as the home's user (homeowner.h).
char *ComputeBaseUserDir( EUniverse eUniverse, EKestrelRealm eRealm, char *pchBuf, int cchBuf );
