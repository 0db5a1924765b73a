// Files and links put in place of what is at their destination only once complete, through a
// temporary made beside it and renamed over it: a write or a link that fails leaves what was there, and
// nothing else. The destination's directory is reached beneath a root without following links; the
// temporary is claimed in it exclusively (never through a link, never taking a name already there),
// and the rename and the clean-up go through that same directory. No shared state: any thread.
#pragma once

#include <cstddef>

#include "raro1/filewriter.h"
#include "raro1/utlstring.h"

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
	// destination, as a rewrite in place would have kept them.
	bool BOpen( const char *pszRoot, const char *pszRelPath, bool bKeepOwnerAndMode );
	CFileWriter &Writer() { return m_writer; }
	// Syncs and closes the temporary and renames it over the destination; false (and the temporary
	// gone) when that fails or nothing is open.
	bool BCommit();

private:
	void Discard();

	int m_fdDir = -1;
	CUtlString m_strName;
	CUtlString m_strTemp;
	CFileWriter m_writer{ false };
};
