// The one way the file layer replaces a file: the new file is built under a temporary name beside the
// destination and renamed over it only once it was written, synced and closed without an error, so the
// destination is always either the old file or the whole new one. The temporary is created exclusively
// and never through a link, and every failure removes it. Works relative to a directory descriptor
// (AT_FDCWD with a path), which stays the caller's and must stay open until the replacement is done.
// One replacement an object; the calling thread owns it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "raro1/utlstring.h"

// Whose owner and permission bits the new file takes.
struct ReplacementOwner_t
{
	// A new file's: nMode less the umask, owned by this process.
	static ReplacementOwner_t NewFile( mode_t nMode ) { return { nullptr, nMode, false, false }; }
	// Those of st (a move's source, say), as mv and cp -p keep them: its owner where this process may
	// give the file away, else its group alone where it may, and every permission bit, except that a
	// set-user-id bit stays only with st's owner and a set-group-id bit only with st's group, and only
	// where this process may still give them once the file has that owner and group. On a file system
	// that keeps no modes (vfat, exfat) the file keeps the bits it has there. st is read by Create.
	static ReplacementOwner_t Of( const struct stat &st ) { return { &st, 0, false, false }; }
	// Those of a regular file at the destination (as Of), as a rewrite in place keeps them; a new
	// file's (nMode less the umask) when no regular file is there.
	static ReplacementOwner_t OldDestination( mode_t nMode ) { return { nullptr, nMode, true, false }; }
	// Exactly the bits nMode (the umask does not apply), with the owner and group the kernel gave the
	// file in its directory (a set-group-id directory's group, or its group on a file system mounted
	// with grpid): no owner is given. A set-group-id bit the kernel will not keep on that group is
	// dropped, as for Of.
	static ReplacementOwner_t ExactMode( mode_t nMode ) { return { nullptr, nMode, false, true }; }

	const struct stat *m_pst;
	mode_t m_nNewFileMode;
	bool m_bFromOldDestination;
	bool m_bExactMode;
};

// The points of a replacement a test can stop at, each once its step is done, to learn what the
// temporary grants then. A file that takes someone's owner and bits, or exact bits, passes all of
// them in this order; any other only Created and Synced.
enum class EFileReplacementStop
{
	Created,     // the temporary exists, still this process's alone
	Group,       // given its group, or kept the temporary's where that cannot be given
	Permissions, // given its permission bits
	Owner,       // given its owner, where it may be given
	SetIdBits,   // given the set-id bits its owner and group allow
	Synced,      // synced, still open and under its temporary name
};

class CFileReplacement
{
public:
	CFileReplacement() = default;
	~CFileReplacement() { Discard(); }
	CFileReplacement( const CFileReplacement & ) = delete;
	CFileReplacement &operator=( const CFileReplacement & ) = delete;

	// Creates the temporary file "<name>.<random>.tmp" beside pszName in dirFd, open read and write as
	// Fd(). A file that takes someone's owner and bits, or exact bits, is kept to this process (0600)
	// until Finish gives them to it after the last write, which would otherwise clear its set-id bits.
	// 0 or an errno: EEXIST when every name tried was taken, EACCES, ENOSPC, EMFILE and the like from
	// the open.
	int Create( int dirFd, const char *pszName, const ReplacementOwner_t &owner );
	// The temporary is a symbolic link with the text pszTarget instead; as Create otherwise.
	int CreateSymlink( int dirFd, const char *pszName, const char *pszTarget );

	int Fd() const { return m_fd; }
	const char *TemporaryName() const { return m_strTemp.Get(); }

	// Gives the file its owner and bits, syncs it and closes it (a link needs none of this); 0 or the
	// errno of the first step that failed, the temporary then removed. 0 means the file has the
	// permission bits asked, with a set-id bit only where it has the owner or group the bit belongs to
	// (one this process may not give, or the kernel drops, is left off), or that its file system keeps
	// no modes; a file left with other bits fails it (EPERM).
	int Finish();
	// Finishes, unless done, and only when that succeeded renames the temporary over the destination:
	// whatever stands there that is not a directory is replaced in one step, a link as a link. With
	// bSyncDirectory the directory is synced after the rename so that it survives a crash (best
	// effort: the destination is replaced already). 0 or an errno, the temporary then removed.
	int Commit( bool bSyncDirectory );
	// As Commit( true ), except that a directory sync that fails is answered too (its errno, with the
	// destination replaced already): for a caller that removes something, such as a move's source,
	// only once the new name would survive a crash.
	int CommitDurably();
	// Removes the temporary unless it was committed; the destructor does the same.
	void Discard();

private:
	// Takes over a temporary just made (fd -1 for a link), with no owner or bits to give yet.
	void Adopt( int dirFd, int fd, const char *pszName, const char *pszTemp );
	// The first step of Finish for a file that takes someone's owner and bits, or exact bits: the
	// group while the file is still 0600, then the permission bits while this process still owns it,
	// then the owner, then the set-id bits that owner and group allow, and a check of what the file
	// really has; 0 or an errno. No step grants anyone a right the finished file will not.
	int GiveOwnerAndMode();
	// The set-id bits the file behind st may not carry: the set-user-id bit unless st's owner is the
	// recorded one, the set-group-id bit unless its group is.
	mode_t SetIdBitsNotItsOwn( const struct stat &st ) const;
	// Finishes, unless done, and renames the temporary over the destination; 0 or an errno, the
	// temporary then removed.
	int Rename();
	void DropTemporary();
	// Tells the test hook, when one is set, that this replacement reached eStop.
	void Stop( EFileReplacementStop eStop ) const;

	int m_dirFd = -1;
	int m_fd = -1;
	CUtlString m_strName;
	CUtlString m_strTemp; // empty once committed or removed
	// The owner and bits Finish gives the file, when it takes someone's (or exact bits, with the
	// owner it has: m_bGiveOwner false).
	bool m_bGiveOwnerAndMode = false;
	bool m_bGiveOwner = false;
	uid_t m_uid = 0;
	gid_t m_gid = 0;
	mode_t m_nMode = 0;
};

// The steps of a replacement a test can fail.
enum class EFileReplacementStep
{
	Sync,
	Close,
	Mode,          // the fchmod that gives the file its permission bits, while this process owns it
	ModeIgnored,   // the same fchmod answers that it was done, and is not (any nErrno but 0)
	Rename,
	DirectorySync, // a directory's sync: the destination's after the rename, a moved tree's
};
// Makes that step of every replacement fail with nErrno (0 ends it), the directory sync that of every
// directory the file layer syncs. The sync, the close and the directory sync fail after being done, as
// a file system that runs out of room or reports a write-back error late would; the mode and the
// rename fail instead of being done, as a file system that keeps no modes or refuses the rename
// would, and an ignored mode is not done either, as vfat and exfat do with bits they cannot hold.
// For tests only.
void SetFileReplacementFaultForTesting( EFileReplacementStep eStep, int nErrno );
// Told each directory the file layer syncs, by a descriptor open on it, once its sync succeeded; an
// answer other than 0 is the errno that sync fails with instead. Null removes it. For tests only, which
// learn which directories were synced, and when, or fail the sync of one of them.
typedef int ( *DirectorySyncHook_t )( int fdDirectory );
void SetDirectorySyncHookForTesting( DirectorySyncHook_t pfnHook );

// Told each stop of every file replacement with the temporary's directory descriptor (or AT_FDCWD)
// and its name as the replacement made it. Null removes it. For tests only.
typedef void ( *FileReplacementStopHook_t )( EFileReplacementStop eStop, int dirFd, const char *pszTemporary );
void SetFileReplacementStopHookForTesting( FileReplacementStopHook_t pfnHook );
