// What the registry finds at its own file names. Only a file is read or replaced there: anything else
// at the name (a symbolic link, a folder, a pipe) is renamed aside by the name itself, never followed,
// so a link planted there never leads a save, as the user or as root with the user's HOME, to write the
// file it names. Internal to the registry library; callers hold the named mutex.
#pragma once

class CUtlString;

// True when the name holds a file or nothing. Another entry there is renamed to "<path>.aside"
// (".aside.2" and on while that is taken) and reported with the path and what it was; false, reported
// with the errno, when it could not be.
bool BRegistryNameHoldsFileOrNothing( const char *pchPath );

// True when an entry stands at the path and is not a file, with what it is in *pstrFound.
bool BWrongEntryAt( const char *pchPath, CUtlString *pstrFound );
