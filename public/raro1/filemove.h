// Moving one file: rename, else (across file systems) copy and unlink. A symbolic link moves as a link
// with the same text, so a relative target stays relative. Paths are normalised. Any thread.
#pragma once

// Renames unless bSkipRename; when that fails on one file system the answer is a second rename.
// Otherwise the entry is copied (a link recreated, a regular file copied with its mode and time) and
// the source unlinked; when the unlink fails the copy is removed again and the answer is false.
bool BMoveFile( const char *pszSrc, const char *pszDst, bool bSkipRename );
bool BMoveFile( const char *pszSrc, const char *pszDst );
// As BMoveFile, after clearing the destination (a directory tree, a link or a file) and creating the
// directories above it.
bool BMoveFileWithCreateDirectory( const char *pszSrc, const char *pszDst, bool bSkipRename );
