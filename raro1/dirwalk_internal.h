// Descriptor-relative building blocks of the tree operations and moves: every step inside a tree
// names its entry relative to an open directory descriptor and never follows a symbolic link, so a
// link swapped in during a walk is acted on as a link, not as the directory it points to. Not public.
#pragma once

#include <sys/stat.h>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

namespace DirWalkInternal
{
// A directory descriptor (close-on-exec) or -1; a symbolic link at the name is refused.
int OpenDirectoryNoFollow( int dirfd, const char *pszName );
// A directory descriptor that follows links: for the top of a walk, which the caller named.
int OpenDirectoryFollow( const char *pszPath );
void CloseDirectory( int fd );

// The names in the directory except "." and "..", sorted like alphasort. False when it cannot be read.
bool ListNames( int dirfd, CUtlVector< CUtlString > &names );

// Copies the regular file srcName to dstName (created, or a regular file there replaced; never through
// a link) with its modification time and its permission bits, or the owner and bits of the file it
// replaces. Anything but a regular file is refused, so a FIFO or device in a tree can neither block nor
// flood the copy. The copy is built beside dstName (CFileReplacement) and renamed over it once
// complete and synced: a failed copy leaves dstName as it was.
bool CopyRegularFileAt( int srcDirFd, const char *pszSrcName, int dstDirFd, const char *pszDstName );

// Recreates the link srcName as dstName with the same text; links above 1 MiB are refused.
bool CopySymlinkAt( int srcDirFd, const char *pszSrcName, const struct stat &stSrc, int dstDirFd, const char *pszDstName );

// Removes whatever is at the name without following it: a directory through a descriptor-relative
// recursive removal (one it cannot open only when empty), anything else with unlinkat. True when the
// entry is gone; else errno is why it stayed: for a directory that stayed because something below it
// did, the cause of the first entry below that stayed, not the ENOTEMPTY of its own removal.
bool RemoveEntryAt( int dirfd, const char *pszName, const char *pszPathForHook );

// Removes every entry of the directory behind fd (see RemoveEntryAt), each one tried; false when one
// stayed, errno the cause of the first that did.
bool RemoveContentsAt( int fd, const char *pszPathForHook );

// Makes the directory behind fd writable for its owner, so its entries can be removed.
void MakeDirectoryWritable( int fd );

// The move of one entry (rename, else copy, rename the copy over the destination, sync its directory,
// then unlink the source): see BMoveFile.
bool MoveEntryAt( int srcDirFd, const char *pszSrcName, int dstDirFd, const char *pszDstName, bool bSkipRename );

// The test hook, told the path of each entry between listing its directory and acting on it.
void CallWalkHook( const char *pszDirPath, const char *pszName );
} // namespace DirWalkInternal
