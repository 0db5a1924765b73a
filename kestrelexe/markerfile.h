// The empty marker files a start keeps in the user's directories (".crash", ".forceupdate"): made and
// refreshed by their own names, never through a link. Whatever else stands at a marker's name (a
// symbolic link, a pipe, a socket, a device) is removed by that name and the marker made anew; a folder
// there is left alone. The same clearing serves the other files a start makes there by their own names
// (standard error's file, the bootstrap log). Each such find and each failure is logged (the bootstrap
// log while an updater exists, else a spew warning) with the path and what was found or the errno.
// Any thread.
#pragma once

// Creates the marker (and its missing folders) or refreshes the times of the file there. True when a
// marker file stands at the path afterwards.
bool BTouchMarkerFile( const char *pchPath );

// Frees the name for a file the start makes there itself: anything but a regular file is removed by
// its name. False only when such an entry stays (a folder, or one that could not be removed).
bool BClearWrongEntryAt( const char *pchPath );
