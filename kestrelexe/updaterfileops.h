// The one layer through which the update steps change files in an install tree. Every path is
// relative to a root opened once as a directory descriptor and is checked by the same rules as a
// package entry name (plus no ','), so nothing is created, renamed or removed outside the root or
// through a symbolic link; "directory" always means what lstat says. Each change first passes the
// fault seam, which the tests use to stop or fail the Nth change and so prove crash consistency.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"

class CZipReader;

// A relative install path: the package entry name rules (no empty, absolute, "."/".." component,
// drive prefix, backslash or control character) and no ','. The installed-files record holds the same.
bool BIsSafeUpdaterPath( const char *pchRelPath );

// Fault seam, for tests only: once enabled, KESTREL_TEST_FAULT is read and every file change counts
// one. "kill:N" raises SIGKILL before the Nth change, "kill:<op>:N" before the Nth change of that kind
// (a name of the trace, such as "extract"), "enospc:N" fails the Nth change with ENOSPC,
// "enospc:<op>" (a name of the trace, such as "extract" or "write") fails every change of that kind
// with ENOSPC, as a full disk would; "count" (or anything else) only counts. "enospc:sync" and
// "enospc:close" fail the sync, or the close, of every file written beside its destination and
// renamed over it (the file layer's replacement: extractions, saves, downloaded and staged packages)
// with ENOSPC, as a disk that fills up before the data is written back would; those steps are no
// changes of their own and are never counted.
void EnableUpdaterFaultSeamForTesting();
// The same with the mode given (null: only count); the count starts again.
void SetUpdaterFaultForTesting( const char *pchFault );
// Changes counted since the seam was enabled (or last reset), and what they were ("op path" each).
int GetUpdaterFileOpCount();
std::vector< std::string > GetUpdaterFileOpTrace();
void ResetUpdaterFileOpCount();
// Counts one change; false (errno ENOSPC) when the seam fails it. Kills the process for "kill:N".
bool BUpdaterFileOpAllowed( const char *pchOp, const char *pchPath );

class CUpdaterRoot
{
public:
	CUpdaterRoot() = default;
	~CUpdaterRoot();
	CUpdaterRoot( const CUpdaterRoot & ) = delete;
	CUpdaterRoot &operator=( const CUpdaterRoot & ) = delete;

	// Opens the root directory (the path itself may hold links; nothing below it is followed).
	bool BOpen( const char *pchRoot );
	bool BIsOpen() const { return m_fdRoot >= 0; }
	const char *GetRoot() const { return m_strRoot.Get(); }
	int GetFd() const { return m_fdRoot; }

	// Reads. A path that breaks the rules or leads through a link answers false.
	bool BLstat( const char *pchRel, struct stat *pst ) const;
	bool BExists( const char *pchRel ) const;
	bool BIsDirectory( const char *pchRel ) const;
	bool BIsSymlink( const char *pchRel ) const;
	// The names in a directory (no "." or ".."), sorted.
	bool BListDirectory( const char *pchRel, std::vector< std::string > *pvecNames ) const;
	// Opens a directory below the root (O_DIRECTORY, no link followed on the way); -1 on failure.
	int OpenDirectory( const char *pchRel ) const;

	// Changes. Each is one step of the fault seam.
	// A folder as open as its parent, as MakeAddedFolder makes it (addedfolder.h).
	bool BCreateDirectory( const char *pchRel );
	// Every missing level; an existing non-directory in the way fails.
	bool BCreateDirectoryRecursive( const char *pchRel );
	bool BRename( const char *pchFrom, const char *pchTo );
	// A non-directory (file or link); a missing one counts as removed.
	bool BUnlink( const char *pchRel );
	// An empty directory.
	bool BRemoveDirectory( const char *pchRel );
	// A directory and everything in it, never following a link; a missing one counts as removed. With
	// bReclaimOwnFolders (for a leftover tree of the updater's own), a folder of this process's user
	// that its owner may not enter, list or empty first gets the owner's rights back.
	bool BRemoveTree( const char *pchRel, bool bReclaimOwnFolders = false );
	// Whatever is at the path: a directory with its contents, anything else itself.
	bool BRemoveAny( const char *pchRel, bool bReclaimOwnFolders = false );
	// Gives a folder of this process's user back its owner's read, write and search rights, its other
	// bits kept; never through a link. False for anything else at the path.
	bool BRestoreOwnerRights( const char *pchRel );
	// Extracts the entry to the path (links only when their target stays inside the root); a file has
	// the entry's mode, less any write bit for group or others, before it takes the name.
	bool BExtractEntry( const CZipReader &zip, int iEntry, const char *pchRel );
	// Replaces the file durably (temporary beside it, renamed over it); never deletes it first.
	bool BSaveFileReplacing( const char *pchRel, const CUtlBuffer &buf );

private:
	// Opens the directory holding pchRel's last component; *ppchName points at that component.
	int OpenParent( const char *pchRel, const char **ppchName ) const;
	// One change (a step of the fault seam) made by fnChange( parent fd, last component ), which
	// answers 0 or -1 with errno.
	bool BChangeAtParent( const char *pchRel, const char *pchOp, const std::function< int( int, const char * ) > &fnChange );

	int m_fdRoot = -1;
	CUtlString m_strRoot;
};

// An install path as the updater steps name it: slashes made '/', a leading "./" and one trailing '/'
// removed.
std::string NormalizeUpdaterPath( const char *pchPath );
