// Where the updater keeps its files (all named after one base name of the product's command-line
// client, the client beta and the platform), the probes that decide where the package directory goes
// and whether the process may write, and the small file operations the update steps share. Paths are
// built in 4096-byte buffers (longer ones are cut) with '/' separators; the directories they are built
// from keep every byte (a backslash in an install's path is part of a folder's name). Nothing here logs.
#pragma once

#include <cstdint>

#include "raro1/utlstring.h"
#include "zuza0/threadtools_mutex.h"

class KeyValues;

constexpr int k_cchUpdaterPath = 4096;

// Keeps only ASCII letters, digits and '_': the one rule for beta names and the manifest suffix, so
// neither can name anything outside the package directory.
CUtlString SanitizeUpdaterName( const char *pchName );

// "linuxarm64", or the (sanitised) value of "-forcemanifestsuffix" when that leaves some text.
CUtlString GetManifestPlatform();

// "<dir>/kestrel_cmd_[<beta>_]<platform>"; the beta part only for a non-empty pchClientBeta.
void GetManifestBaseName( char *pchBuf, int cchBuf, const char *pchDir, const char *pchClientBeta );
// In "<install dir>/package" ("./package" for a null install dir): the base name + ".installed" and
// + ".manifest".
void GetInstalledRecordPath( char *pchBuf, int cchBuf, const char *pchInstallDir, const char *pchClientBeta );
void GetInstalledManifestPath( char *pchBuf, int cchBuf, const char *pchInstallDir, const char *pchClientBeta );
// Relative to the current directory (the install directory): "package/tmp" and "package/beta".
void GetUnzipTempDir( char *pchBuf, int cchBuf );
void GetClientBetaFilePath( char *pchBuf, int cchBuf );
// "<install dir>/package/kestrel_cmd_metrics.bin".
void GetMetricsFilePath( char *pchBuf, int cchBuf, const char *pchInstallDir );

// Creates "<dir>/.writable" exclusively and removes it again; whatever stood at that name is removed
// first, and neither step ever follows a symbolic link. True when the file could be created. When the
// name is taken all the same (another probe's file, or a folder there), a name of this probe's own
// (".writable.<pid>.<n>") answers instead: false only where no file can be created. Leaves no file.
bool BCanWriteDirectory( const char *pchDir );
// The same probe on the current directory.
bool BIsInstallDirWritable();

// Gives what fd is open on to the owner of the install directory open as fdInstallDir (O_PATH will
// do), group unchanged; true when fstat and fchown succeeded. Owners are given on descriptors only:
// whoever may write a folder could swap a name in it for a link to any file between a look-up of the
// name and a chown of it.
bool BChownToInstallDirOwner( int fdInstallDir, int fd );
// Opens the folder pchName (one name, no '/') in dirFd (AT_FDCWD: the current directory) to be given
// away: never through a link at the name, and only when fstat shows a directory. -1 otherwise.
int OpenDirectoryToChown( int dirFd, const char *pchName );
// More than 262,144,000 bytes free under the current directory; *pnRequiredMB = 250 when given. When
// the free space cannot be found out at all the answer is true, with *pbUnknown (when given) set, so
// the caller can log that the check was skipped.
bool BHasEnoughFreeDiskSpace( uint32_t *pnRequiredMB, bool *pbUnknown = nullptr );
// "linux32/duduzoziro" and "duduzoziro.sh", caselessly, with a leading "./" ignored.
bool BIsBootstrapperFile( const char *pchRelativePath );
// Writes kv and its following peers as KeyValues text (a signature section after the saved one
// survives), through a temporary beside the file renamed over it (the file layer's replacement), so a
// failed save leaves the old file whole. False with errno set when the temporary cannot be made or not
// every byte reached the disk (the temporary is removed), or the rename fails (a folder at the name:
// EISDIR). A link at the name would be replaced as itself: callers set such entries aside first.
bool BSaveKeyValuesToFile( KeyValues *pKV, const char *pchPath );
// *ppKV, first storing a new unnamed empty tree there when it is null.
KeyValues *GetOrCreateKeyValues( KeyValues **ppKV );

// Whether any supplementary group of the process is root's (true when they cannot be read).
bool BAnyGroupIsRoot();

// The package directory: "<install dir>/package" when the current directory is writable, else
// "<base user dir>/package"; decided on first use and kept. Any thread.
class CUpdaterPackageDir
{
public:
	// The directories are known only once the updater has latched its universe; they must be set
	// before the first GetPackageDir.
	void SetDirectories( const char *pchInstallDir, const char *pchBaseUserDir );

	const char *GetPackageDir();
	// Settles the package directory at once (before anyone asked for it).
	void SetPackageDirForTesting( const char *pchDir );
	// For a process running as root: becomes the install directory's owner for good (real, effective
	// and saved user and group ids, the owner's supplementary groups), so nothing it loads can regain
	// root, then settles the package directory. Nothing happens when not root; a root-owned install
	// keeps root. False when the directory cannot be read or the owner's ids did not take completely.
	bool DropPrivilegesToInstallDirOwner();

private:
	CUtlString m_strInstallDir;
	CUtlString m_strBaseUserDir;
	CUtlString m_strPackageDir;
	CThreadMutex m_Mutex;
};
