// The packages of a manifest as the apply, repair and staged hand-over use them (the download step's
// package list, with only plain file names kept inside the package directory), and the digest check
// of a package fed in pieces or read in chunks from a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrelexe/updaterdownload.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

struct UpdaterPackage_t
{
	CUtlString m_strPath;	// "<package dir>/<file>", the "zipqz" file when the section has one
	CUtlString m_strDigest; // SHA-256 as hexadecimal text ("sha2qz" or "sha2"), may be empty
	uint64_t m_ulSize = 0;
	bool m_bLZMA = false; // the LZMA-wrapped ("zipqz") copy
};

// The download step's package list of the manifest, in manifest order. A name that is not a plain
// file name gets an empty path, so the package is never found. Answers the count afterwards.
int GetManifestPackages( KeyValues *pManifest, const PackageSelection_t &selection, const char *pchPackageDir,
	CUtlVector< UpdaterPackage_t > &vecPackages );

// BCheckPackageDigest fed in pieces.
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

// The same check over the file behind fd, read from its start in chunks.
bool BCheckPackageDigestOfFile( const char *pchFileName, const char *pchExpectedSha256Hex, int fd );
