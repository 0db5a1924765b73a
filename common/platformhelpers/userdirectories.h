// The desktop user's well-known directories: home, and desktop, documents, downloads, pictures and
// videos as the XDG user-directories file gives them, and the platform's per-user data directory.
// Reads the environment and that file on every call and keeps nothing; any thread.
#pragma once

#include <cstdint>

#include "raro1/pathstring.h"
#include "raro1/utlstring.h"

enum ESystemDirectory : int32_t
{
	k_ESystemDirectoryHome = 1,
	k_ESystemDirectoryDesktop = 2,
	k_ESystemDirectoryDocuments = 3,
	k_ESystemDirectoryDownloads = 4,
	k_ESystemDirectoryPictures = 5,
	k_ESystemDirectoryVideos = 6,
	k_ESystemDirectoryKestrelUserData = 7,
};

// The directory the user-directories file ($XDG_CONFIG_HOME, else $HOME/.config, "/user-dirs.dirs")
// gives for the name ("DESKTOP", "DOCUMENTS", ...); the last matching line wins, and only absolute
// and "$HOME/" values count. Null when HOME is unset, the file cannot be read or nothing matches.
// The caller frees the text through g_pMemAllocKestrel().
char *GetUserDirFromXDGConfig( const char *pchName );
// The file's answer, else "/tmp" without HOME, else $HOME/Desktop for "DESKTOP" and $HOME otherwise.
CUtlString GetUserDirectory( const char *pchName );
// The directory of a kind; empty for home (and the data directory) without HOME, and for an invalid
// kind (with an assertion, reported once per process). The data directory is $HOME/.kestrel/ with
// links resolved when it exists.
CPathString GetSystemDirectory( ESystemDirectory eDirectory );
