// Moving one file: rename, else (across file systems) copy and unlink. A symbolic link moves as a link
// with the same text, so a relative target stays relative. Paths are normalised. Any thread.
#pragma once

// Renames unless bSkipRename; when that fails on one file system the answer is a second rename.
// Otherwise the entry is copied beside the destination (CFileReplacement: a link recreated, a regular
// file copied, synced and closed, keeping what a rename keeps as far as this process may: its owner,
// else its group, its permission bits, a set-id bit only with the owner or group it belongs to (see
// ReplacementOwner_t::Of), and both times; an old file there lends it nothing), the source unlinked and the copy renamed over the destination. A copy or unlink that
// fails leaves the destination as it was and answers false. Should that last rename fail, the copy,
// now the only one, stays beside the destination under its temporary name.
bool BMoveFile( const char *pszSrc, const char *pszDst, bool bSkipRename );
bool BMoveFile( const char *pszSrc, const char *pszDst );
// As BMoveFile, after clearing the destination (a directory tree, a link or a file) and creating the
// directories above it.
bool BMoveFileWithCreateDirectory( const char *pszSrc, const char *pszDst, bool bSkipRename );
