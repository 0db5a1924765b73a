// The two file-moving halves of applying an update: a package's zip archive is unpacked into the
// temporary directory (every file and link with an extra "_", unchanged items skipped, every item
// recorded in the new table), then the unpacked tree is moved over the install directory, each
// replaced item renamed aside with ".old" and listed so a failed commit can be reverted. All changes
// go through CUpdaterRoot, so the path rules and the fault seam hold for each of them.
#pragma once

#include <functional>

#include "kestrelexe/installedfiles.h"
#include "kestrelexe/unpackpathclaims.h"
#include "kestrelexe/updaterfileops.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CZipReader;

// What the steps need of the updater.
struct CUpdaterStepContext
{
	std::function< bool() > m_fnShouldStop;			  // the stop flag or the user's quit
	std::function< void( const char * ) > m_fnLog;	  // the bootstrap log
	std::function< void( const char * ) > m_fnError;  // a non-fatal error report
	// The status line: a text token and the text to show when it has no translation.
	std::function< void( const char *, const char * ) > m_fnStatus;
	bool m_bNoBootstrapperUpdate = false;

	bool BShouldStop() const { return m_fnShouldStop && m_fnShouldStop(); }
	void Log( const char *pchText ) const;
	void Error( const char *pchText ) const;
	void Status( const char *pchToken, const char *pchDefault ) const;
};

typedef CUtlVector< CUtlString > UpdaterRollbackList_t;

// Archive DOS times are read as local times eight hours behind UTC.
constexpr int k_nPackageTimeZoneOffset = -28800;
// The largest package a whole-buffer decode takes, and the longest entry name read from an archive.
constexpr uint32_t k_cubMaxDecodedPackage = 0x20000000;
constexpr int k_cchEntryName = 4096;

// Whether the environment asks for a log line per folder the unpack creates and per file the apply
// deletes ("KESTREL_BOOTSTRAP_LOG_VERBOSE" set).
bool BUpdaterVerboseLog();

// Unpacks the open archive into tempRoot (the temporary directory). Every item goes into newTable and
// leaves oldTable; a file or link with the size, time and CRC-32 that oldTable holds is not
// extracted. A name or link target that breaks the path rules, or a path that collides with what the
// apply's packages claimed before (claims, shared by every package of one apply), fails the whole
// package.
bool BUnzipPackage( const CUpdaterStepContext &ctx, CZipReader &zip, CUpdaterRoot &tempRoot, InstalledFilesTable_t &oldTable,
	InstalledFilesTable_t &newTable, CUnpackPathClaims &claims );

// Moves pchSourceRoot/pchRelDir over pchRelDir of the install root ("" for the root itself).
bool BCommitUpdatedFiles( const CUpdaterStepContext &ctx, CUpdaterRoot &root, const char *pchSourceRoot, const char *pchRelDir,
	UpdaterRollbackList_t &rollback );
// Puts the listed items back, last first; items that came back leave the list.
void RevertCommittedFiles( const CUpdaterStepContext &ctx, CUpdaterRoot &root, UpdaterRollbackList_t &rollback );
// Removes the listed items; true when all went.
bool BDeleteRollbackFiles( const CUpdaterStepContext &ctx, CUpdaterRoot &root, UpdaterRollbackList_t &rollback );

// Removes whatever is at pchRel, or when that fails renames it to the first free "<path>.<n>.delete"
// (n 1 to 9), which the next commit of its directory clears.
bool BRemoveOrRenameStale( const CUpdaterStepContext &ctx, CUpdaterRoot &root, const char *pchRel, const char *pchLogPrefix );
