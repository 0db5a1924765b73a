// Files and links put in place of what is at their destination only once complete, through the file
// layer's replacement (raro1/filereplace.h): a temporary made beside the destination and renamed over
// it only once written, synced and closed, so a write, a late write-back error or a link that fails
// leaves what was there, and nothing else. The destination's directory is reached beneath a root
// without following links, and the temporary is claimed, renamed and removed through that directory.
// No shared state: any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "raro1/filereplace.h"
#include "raro1/filewriter.h"

// Opens (O_PATH) the directory pszRelPath names under pszRoot, or the one above its last component,
// making each missing level and entering none through a symbolic link; -1 when that fails.
int OpenDirectoryBeneath( const char *pszRoot, const char *pszRelPath, bool bWithLastComponent );

// The directory part of pszPath ("." or "/" when it has none) into pszDir, made when missing; false
// when the path does not fit.
bool BMakeDirectoryOf( const char *pszPath, char *pszDir, size_t cchDir );

// A link to pszTarget at pszName in the directory fdDir, in place of a non-directory there; a
// directory there stays and the call fails.
bool BReplaceWithSymlinkAt( int fdDir, const char *pszName, const char *pszTarget );

// The file pszRoot/pszRelPath written through a synchronous writer on the temporary; it takes the
// destination's place only through BCommit, and a temporary never committed is removed.
class CFileBeside
{
public:
	CFileBeside() = default;
	~CFileBeside() { Discard(); }
	CFileBeside( const CFileBeside & ) = delete;
	CFileBeside &operator=( const CFileBeside & ) = delete;

	// With bKeepOwnerAndMode the temporary takes the owner and permission bits of a file at the
	// destination, as a rewrite in place would have kept them; otherwise a new file's (0666 less the umask).
	bool BOpen( const char *pszRoot, const char *pszRelPath, bool bKeepOwnerAndMode );
	// The file is owned as a new one made in that directory and has exactly the permission bits nMode
	// (the umask does not apply), given after the last write and before it takes its name.
	bool BOpenWithMode( const char *pszRoot, const char *pszRelPath, mode_t nMode );
	CFileWriter &Writer() { return m_writer; }
	// Syncs and closes the temporary and renames it over the destination only when the sync and the
	// close both succeeded; false (and the temporary gone) when anything failed or nothing is open.
	bool BCommit();

private:
	// Takes fdDir (closed on failure) and makes the temporary there with those owner and bits.
	bool BOpenIn( int fdDir, const char *pszName, const ReplacementOwner_t &owner );
	void Discard();

	int m_fdDir = -1;
	CFileReplacement m_replacement;
	CFileWriter m_writer{ false };
};
