// The installed-files record: every file, directory and symbolic link the installed packages put into
// the install directory, with size, modification time and CRC-32, sealed by a SHA-1 over its text and
// tied to the running OS type. Reading, writing, and the walk that checks an install tree against it.
// Paths in the record are relative to the install directory and use '/'; none may hold a ','.
#pragma once

#include <cstdint>
#include <functional>

#include "raro1/utlhashmap.h"
#include "raro1/utlstring.h"

// Sizes that mark an entry as something other than a regular file.
constexpr int64_t k_nInstalledFileSizeDirectory = -1;
constexpr int64_t k_nInstalledFileSizeSymlink = -2;

constexpr int k_nInstalledFilesRecordVersion = 3;

// The key the failed-items table gets when no record could be read at all; repair treats it as beyond repair.
constexpr const char *k_pchInstalledFilesWholeInstall = "<install>";

struct InstalledFileInfo
{
	int64_t m_nSize = 0;	  // bytes of a file; k_nInstalledFileSizeDirectory or k_nInstalledFileSizeSymlink
	int32_t m_nModTime = 0;	  // seconds since 1970 (UTC), as the package's zip entry says
	uint32_t m_uChecksum = 0; // CRC-32 of the contents; of the target text for a symbolic link
};

// Keyed by relative path, caselessly; inserting a present path replaces its value.
typedef CUtlHashMap< CUtlString, InstalledFileInfo, CDefCaselessStringEquals, CDefCaselessStringHash, const char * >
	InstalledFilesTable_t;

// A bootstrap file (BIsBootstrapperFile), a path without extension, or one ending in ".dylib", ".so"
// or ".sh" (any case).
bool BIsInstalledFileExecutable( const char *pchRelativePath );

// A path the record may hold: a plain relative path under the install directory (BIsSafeUpdaterPath),
// with one trailing '/' for a directory.
bool BIsRecordablePath( const char *pchPath );

// Writes the entry lines in caseless path order, then the OS type, format version and SHA-1 lines,
// replacing the file durably (the old record stays whole until the new one is written). False for a
// table holding a path BIsRecordablePath refuses, or when the file could not be written.
bool WriteInstalledFilesRecord( const char *pchPath, const InstalledFilesTable_t &table );

// Adds the record's entries to table and returns the table's entry count. An unreadable file returns
// 0 and leaves the table alone. A line whose path BIsRecordablePath refuses is dropped. Strict
// (bLenient false): a malformed entry line, another OS type, another version or a missing or wrong
// SHA-1 empties the table. Nothing after the SHA-1 line is read.
int ReadInstalledFilesRecord( const char *pchPath, InstalledFilesTable_t &table, bool bLenient );

// What one verification walk needs from its owner (the updater).
struct CInstalledFilesVerifier
{
	CUtlString m_strInstallDir;		  // entry paths are taken relative to it
	CUtlString m_strRecordPath;		  // the record to verify against
	bool m_bNoBootstrapperUpdate = false; // skip the bootstrap files
	// Asked before every entry; true ends the walk with a false answer. Once true it must stay true,
	// so the owner can tell a stop from a damaged install by asking again. May be empty.
	std::function< bool() > m_fnShouldStop;
	// Gets every progress and failure line (the bootstrap log). May be empty.
	std::function< void( const char * ) > m_fnLog;
};

// Verification depths.
constexpr int k_nVerifyAllChecksums = 3;
constexpr int k_nVerifyExecutableChecksums = 2;
constexpr int k_nVerifySizesOnly = 1;
constexpr int k_nVerifyQuick = 0; // executable sizes at the top level, under "bin/" and the runtime dir

// Checks the install directory against the record in depth nMode (3 and above, 2, 1, 0 and below).
// Without bRequireRecord a missing record passes. With pFailed every failed entry is added to it
// (an unreadable record adds k_pchInstalledFilesWholeInstall) and the walk goes on; without, the
// first failure answers false. True when nothing failed and the walk was not stopped. Changes
// nothing on disk.
bool BVerifyInstalledFilesInDir( const CInstalledFilesVerifier &ctx, bool bRequireRecord, InstalledFilesTable_t *pFailed,
	int nMode );
