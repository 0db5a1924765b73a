// A folder an update adds, made as open as the folder it is made in and never more so, whoever makes
// it and whatever its umask, as the files an update writes take their entry's mode:
// - it has its parent's permission bits, setgid and sticky included, where the parent hands down no
//   access list; where it hands one down, it has that list, as mkdir gives it;
// - where the parent belongs to another user than the one making it (root aside), that user keeps in it
//   what it has in the parent: an entry of its own with the parent owner's rights, under the mask the
//   folder has (one that lets the entry through where the folder has none), which it hands down too;
// - of the parent's group where the maker may give it that group (setgid gives it anyway), else its
//   group may do no more than others may in the parent;
// - where the file system keeps no access lists, the mode bits alone, as the parent's.
// A maker that cannot give a setgid folder's access list without losing the setgid bit (it is not in
// the folder's group) makes the folder inside a passing folder of its own whose default list is the one
// the new folder is to have, and moves it into place. Any thread.
#pragma once

// Makes pchName (one component) in the folder fdParent (any descriptor of it, O_PATH too). 0, or -1
// with errno: mkdir's answers (EEXIST for anything at the name), or the cause when the folder could not
// be given its rights, in which case none is left at the name.
int MakeAddedFolder( int fdParent, const char *pchName );

// Makes the last level of pchPath as MakeAddedFolder does; its parent must exist, and a folder already
// there counts as made. False with errno.
bool BMakeAddedFolderAtPath( const char *pchPath );

// Test seam: the file system keeps no access lists (false: as it answers).
void SetAddedFolderNoAccessListsForTesting( bool bNoAccessLists );
