// Recursive tree operations (delete, copy, move, merge, prune, size) and two directory look-ups.
// Paths are normalised first. Inside a tree nothing follows a symbolic link: every step works relative
// to an open directory descriptor and opens entries with O_NOFOLLOW, so a link, even one swapped in
// while a walk runs, is removed, copied or skipped as a link. The calling thread owns each call.
#pragma once

#include <cstdint>

class CUtlString;

// Removes the tree; false (and nothing removed) when the path is itself a symbolic link. Failed entries
// do not stop the walk; the answer is whether the directory itself was removed. When it stays because
// something below it did, errno is the cause of the first entry that stayed (EPERM for an immutable
// file, EACCES for a folder of another user's), not the ENOTEMPTY of the folders above it.
bool BRemoveDirectoryRecursive( const char *pszPath );
// True when nothing is at the path; a directory is removed recursively, anything else unlinked.
bool BDeleteFileOrDirectory( const char *pszPath );
// Copies src into dst (created). Links are recreated with the same text (above 1 MiB: failure), files
// are copied with their permission bits and modification time; without bOverwrite an existing
// destination entry is kept. Stops at the first failure; what was copied stays.
bool BCopyDirectoryRecursive( const char *pszSrc, const char *pszDst, bool bOverwrite );
// rename, else replace dst by a copy of src (as BCopyDirectoryRecursive makes it; an entry it cannot
// copy, such as a FIFO, fails it with EOPNOTSUPP) and remove src, only once the copy and its name were
// synced to the disk, and every directory made above dst into its parent. The copy is made beside dst
// and takes its place only once complete: a move that fails before that (the copy fails, a missing
// source) leaves dst as it was and nothing beside it. Once in place, the new tree stays at dst: a sync
// of its name that fails answers false with the new tree and the source both kept (errno the sync's);
// an old tree at dst that cannot be removed whole keeps what is left of it beside dst under its
// temporary name ("<dst>.<n>.tmp"), and the move answers false with the source whole (errno as
// BRemoveDirectoryRecursive tells it). The source is then renamed aside in its own folder
// ("<src>.<n>.tmp"), that name synced, and removed under it: what cannot be removed stays under that
// name and the move answers false with the cause of the entry that stayed, so a second run of the move
// never finds part of the source under its name, to copy over the complete dst. A source that cannot be
// set aside stays whole under its name and the move answers false. Past the rename, both paths are
// normalised once ("link/.." folds to the folder that holds the link) and each step takes them so. A
// dst that is src or one of its folders, decided by the folders' identity as the kernel resolves dst
// (through links, mounts and bind mounts; a dst still to be made by its deepest folder that exists), or
// an existing dst that holds src, is refused with EINVAL before anything moves or any folder is made. A
// src, or an existing dst, that is no folder answers false with ENOTDIR.
bool BMoveDirectory( const char *pszSrc, const char *pszDst );
// Merges src into dst: directories recursively (one it creates, dst and those above it included,
// synced into its parent before anything moves into it), other entries moved (as BMoveFile, so a file
// moved across file systems keeps its bits, times and owner, and its source goes only once the copy's
// name is synced) unless dst already has the name. The emptied source directories remain. A dst inside
// src (decided as for BMoveDirectory) is refused with EINVAL before anything moves or any folder is
// made; a dst that is src itself moves nothing and answers true.
bool BMoveDirectoryContents( const char *pszSrc, const char *pszDst );
// Removes every directory of the tree (the top included) that ends up empty; files are never touched.
void RemoveEmptyDirectories( const char *pszPath );
// Sum of the sizes of the non-directory entries (links count their own size), optionally recursive.
int64_t GetDirectorySize( const char *pszPath, bool bRecursive );

// The first entry of pszDir (alphabetical) whose resolved path is a block or character device with
// st_rdev equal to device; empty when none.
CUtlString FindDeviceNodeName( const char *pszDir, uint64_t device );
// The existing entry of pszPath's directory whose name equals the last component ignoring case, as
// "dir/Name" in pszOut; false when none matches or the result does not fit. The path is used as given.
bool BFindFileCaseInsensitive( const char *pszPath, char *pszOut, int cchOut );

// Told (directory path, entry name) after a removal has looked at an entry and before it acts on it,
// so a test can change the tree at that moment. Null removes it.
typedef void ( *DirTreeWalkHook_t )( const char *pszDirPath, const char *pszName );
void SetDirTreeWalkHookForTesting( DirTreeWalkHook_t pfnHook );

// The points of a directory move that copies (across file systems) at which a test may stop it: the
// copy stands complete beside the destination; it took the destination's name; that name was synced;
// the source is about to be removed. Null removes it. For tests only.
enum class EDirectoryMoveStep
{
	Copied,
	Swapped,
	DestinationSynced,
	SourceSetAside,
};
typedef void ( *DirectoryMoveStepHook_t )( EDirectoryMoveStep eStep );
void SetDirectoryMoveStepHookForTesting( DirectoryMoveStepHook_t pfnHook );
