// The packages a manifest names for this system (a package section, or its sub-section for the
// closest OS type at or below the running one), where they lie in a package directory, and the digest
// checks of a package file, over memory or read in chunks from a descriptor.
#pragma once

#include <cstdint>

#include "raro1/platformenums.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class KeyValues;

struct UpdaterPackage_t
{
	CUtlString m_strPath;	// "<package dir>/<file>", the "zipqz" file when the section has one
	CUtlString m_strDigest; // SHA-256 as hexadecimal text ("sha2qz" or "sha2"), may be empty
	uint64_t m_ulSize = 0;
	int32_t m_nSortKey = 0; // "size" of a section with a "zipqz" copy, else 0
};

// Appends the manifest's packages in manifest order; eOSType -1 takes the running system's. Sections
// without a "file" (or "zipqz") are no packages; a name that is not a plain file name gets an empty
// path, so the package is never found. Answers the count afterwards.
int GetPackageFilesInManifest( KeyValues *pManifest, const char *pchPackageDir, CUtlVector< UpdaterPackage_t > &vecPackages,
	EOSType eOSType = EOSType( -1 ) );

// With an expected SHA-256 the data must hash to it; without one the SHA-1 in the file name's last
// ".<40 hex digits>" must match.
bool BCheckPackageDigest( const char *pchFileName, const char *pchExpectedSha256Hex, const void *pData, uint64_t cubData );
// The same over the file behind fd, read from its start in chunks; *pcubFile gets its size.
bool BCheckPackageDigestOfFile( const char *pchFileName, const char *pchExpectedSha256Hex, int fd, uint64_t *pcubFile );

// The same check fed in pieces.
class CPackageDigest
{
public:
	CPackageDigest( const char *pchFileName, const char *pchExpectedSha256Hex );
	~CPackageDigest();
	CPackageDigest( const CPackageDigest & ) = delete;
	CPackageDigest &operator=( const CPackageDigest & ) = delete;
	void Update( const void *pData, size_t cubData );
	// Once, after the last Update.
	bool BMatches();

private:
	struct evp_md_ctx_st *m_pCtx = nullptr;
	CUtlString m_strExpected; // hexadecimal; empty when nothing can match
	bool m_bFailed = false;
};

// The last path component.
const char *PackageFileName( const char *pchPath );
