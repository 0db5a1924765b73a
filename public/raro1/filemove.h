// Moving one file: rename, else (across file systems) copy and unlink. A symbolic link moves as a link
// with the same text, so a relative target stays relative. Paths are normalised. Any thread.
#pragma once

// Renames unless bSkipRename; when that fails on one file system the answer is a second rename.
// Otherwise the entry is copied beside the destination (CFileReplacement: a link recreated, a regular
// file copied, synced and closed, keeping what a rename keeps as far as this process may: its owner,
// else its group, its permission bits, a set-id bit only with the owner or group it belongs to (see
// ReplacementOwner_t::Of), and both times; an old file there lends it nothing), renamed over the
// destination and the destination's directory synced; only then is the source unlinked, so that a
// crash never leaves the data under a temporary name only, or under none. A copy or rename that fails
// leaves the destination as it was and answers false; a directory sync or an unlink that fails answers
// false with both copies in place.
bool BMoveFile( const char *pszSrc, const char *pszDst, bool bSkipRename );
bool BMoveFile( const char *pszSrc, const char *pszDst );
// As BMoveFile, after creating the directories above the destination, each synced into its parent as
// it is made (one that fails keeps the source and answers false); a directory tree there, which a file
// cannot replace in one step, is moved aside for the move and removed once it succeeded. A move that
// fails puts the tree back: a copy the move left in its place goes, its source being there still.
// errno then tells why the move failed.
bool BMoveFileWithCreateDirectory( const char *pszSrc, const char *pszDst, bool bSkipRename );
