// Symbolic-link queries and creation. Any thread; no shared state.
#pragma once

class CUtlString;

// lstat of the normalised path finds a symbolic link.
bool BIsSymlink( const char *pszPath );
// The link text (at most 4096 bytes); the path is used as given. False when readlink fails.
bool BReadSymlink( const char *pszPath, CUtlString &out );
// Replaces whatever is at the link path (an empty directory or a non-directory) by a link to pszTarget,
// whose text is stored unchanged. On failure what was there stays.
bool BCreateSymlink( const char *pszLinkPath, const char *pszTarget );
// The normalised path or any of its ancestors below the root is a symbolic link.
bool BPathContainsSymlink( const char *pszPath );
