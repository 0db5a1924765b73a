// The file inside an install folder whose advisory lock keeps starts on the installation one at a
// time, opened so that only a user who may change the installation can ever hold it. Who may change
// it is who may write its folder: the folder's owner and root, its group when the group may write it,
// and everyone only when everyone may. The file's owner and bits say the same, so no other user can
// open it, and no other user can make a start wait by holding its lock. Any thread.
#pragma once

#include <functional>

// The lock file's name in the install folder.
inline constexpr char k_szInstallLockFileName[] = ".installlock";

// Opens the lock file of the folder fdDir (named pchDir in log lines), close-on-exec, without following
// a link. The lock file is a regular file of the folder's owner (of anyone when a group or everyone may
// write the folder and so replace the file anyway) that its owner may read, open to its group only when
// that is the folder's group and may write the folder, and to everyone only when everyone may. A missing
// one is made so (root gives it to the folder's owner) before it bears the name; when it cannot be, none
// is left there and the answer is -1. Any other entry at the name (a link, a folder, a file others could
// open, root's file in another user's folder, a file its owner may not read) is renamed aside in the
// same folder, with a line to fnLog (may be empty), and a new file takes its place. Answers the
// descriptor, or -1 with errno when none could be had: a user who may not change the installation gets
// EACCES, a read-only folder EROFS. It holds no lock yet.
int OpenInstallLockFile( int fdDir, const char *pchDir, const std::function< void( const char * ) > &fnLog );

// Test seams: the file system makes no unnamed files, and giving a new lock file its owner fails with
// nChownErrno (0: as the system answers). (false, 0) is how the process starts.
void SetInstallLockFaultsForTesting( bool bNoUnnamedFiles, int nChownErrno );
