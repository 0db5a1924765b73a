// The package side of the download step: which packages a manifest lists for this system (its OS
// sub-sections walked from the system's version down), where they go in the package directory, and
// the checks a downloaded package must pass (its listed size and the SHA-1 its file name carries, or a
// SHA-256 from the manifest) before it is saved. The step itself is CKestrelUpdater::BDownloadUpdate
// (updaterdownload.cpp). Nothing here touches the network.
#pragma once

#include <cstdint>

#include "raro1/platformenums.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CUtlBuffer;
class KeyValues;

// The system a package list is chosen for.
struct PackageSelection_t
{
	EOSType m_eOSType = EOSType( -1 ); // the forced type, else the running system's
	bool m_b64Bit = false;
	bool m_bAllOSVersions = false; // "-allosvers": every version sub-section, from the newest
	bool m_bAllOSArches = false;   // "-allosarches": the 64-bit sub-section and the plain one
};

// The system's selection from the updater's switches (eForcedOSType -1: the running system).
PackageSelection_t GetPackageSelection( EOSType eForcedOSType, bool bAllOSVersions, bool bAllOSArches );

// Appends, per top-level section of the manifest in order, the chosen entries: "<package dir>/<name>"
// (the "zipqz" name when there is one, else "file"), its digest ("sha2qz" or "sha2"; pDigests may be
// null) and its size (the number after the "zipqz" name's last '_', else "size"). An entry without a
// file name is skipped. Returns the number of paths afterwards.
int GetPackageFilesInManifest( KeyValues *pManifest, const PackageSelection_t &selection, const char *pchPackageDir,
	CUtlVector< CUtlString > &vecPaths, CUtlVector< CUtlString > *pDigests, CUtlVector< uint64_t > &vecSizes );

// The size the manifest lists for a package base name ("<section>" or "<section>_<sub-section>");
// false when it lists none.
bool BGetListedPackageSize( KeyValues *pManifest, const char *pchBaseName, uint64_t *pulSize );
// The size the manifest lists for a package base name equals unSize.
bool BCheckPackageFileSize( KeyValues *pManifest, const char *pchBaseName, uint64_t unSize );

// With a SHA-256 (64 hex digits) the data's SHA-256 must match it; without one, the 40 hex digits
// right after the file name's last '.' must be the data's SHA-1.
bool BCheckPackageDigest( const char *pchFileName, const char *pchExpectedSha256Hex, const void *pData, uint32_t cubData );

// The 40 hex digits right after the file name's last '.' are the SHA-1 (20 bytes).
bool BPackageNameCarriesSHA1( const char *pchFileName, const uint8_t *pubSHA1 );

// The last component of a path ('/' separated).
const char *PackageFileNameOfPath( const char *pchPath );
// A package's base name: the file name of the URL path cut at its first ".zip." (at most 4095
// characters).
CUtlString PackageBaseNameOfURL( const char *pchURLPath );
