// The check that keeps a tree move from putting the tree inside itself, where its copy or merge would
// nest until the disk is full. Not public.
#pragma once

namespace DirWalkInternal
{
// Whether a move of the tree at the absolute pszSrc to the absolute pszDst would put it inside itself:
// the folder at pszDst, or where it does not exist the deepest folder of its path that does, is the
// source or one of the folders below it (bWhole), or one strictly below it (a merge onto the source
// itself moves nothing). With bWhole also whether an existing pszDst holds the source: the copy would
// replace the tree the source lies in, and the source's removal would then remove part of the new
// tree. Decided by the identity (device and inode) of the folders, not by their names, so that a
// destination reached through a link, a mount or a bind mount of one of the source's folders is seen
// as what it is. A source that is not there, or a destination's level that cannot be looked at for
// another reason than its absence, answers false: the move then fails on it by itself.
bool BMoveWouldNest( const char *pszSrc, const char *pszDst, bool bWhole );
} // namespace DirWalkInternal
