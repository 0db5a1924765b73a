// Test-only: two releases of the whole product as a content host offers them, built in memory from this
// build's test tree and the stand-in client so that tests can serve, alter or mix their bytes:
// "client_linuxarm64" (a plain zip with the client module, a link to it and a "__MACOSX/" folder) and
// "bins_linuxarm64" (zip in the LZMA container with the bootstrapper, its wrapper, a tool and the
// language file), and the signed manifest naming them. The second release changes the tool, drops a
// notes file and leaves the rest as it was. Every entry has one fixed time, so unchanged files compare
// equal across releases.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrelexe/testtools/samplefixture.h"

class KeyValues;

struct ReleasePackage_t
{
	std::string m_strSection; // the manifest section, e.g. "bins_linuxarm64"
	std::string m_strFile;    // the name the host serves it under
	std::string m_strBytes;
	bool m_bQZ = false;
	std::string m_strSha2; // the digest the manifest names
};

// The text of the tool under bin/ in content version nRevision (1 or 2).
std::string ReleaseToolText( int nRevision );

// The packages of content version nRevision (1 or 2), the bins package with the files given (name, text)
// added to it.
bool BBuildReleasePackages( const SampleFixtureSources_t &sources, int nRevision, std::vector< ReleasePackage_t > *pvecPackages,
	std::string *pstrError, const std::vector< std::pair< std::string, std::string > > &vecAddedFiles = {} );
// A package made from a zip archive's bytes, wrapped in the LZMA container when bQZ holds.
ReleasePackage_t MakeReleasePackage( const std::string &strSection, const std::string &strZipBytes, bool bQZ );

// Adds a section per package to the manifest tree: "file" or "zipqz", "size", "sha2" or "sha2qz".
void AddReleasePackageSections( KeyValues *pManifest, const std::vector< ReleasePackage_t > &vecPackages );

inline constexpr char k_szManifestName[] = "kestrel_cmd_linuxarm64";

// The manifest k_szManifestName naming the packages, version nVersion (epoch seconds), ostype
// "linux", signed with the test manifest key unless bSign is false.
std::string BuildReleaseManifestText( int64_t nVersion, const std::vector< ReleasePackage_t > &vecPackages, bool bSign = true );

// Writes the packages and the manifest into strDir, the manifest's modification time set to its version.
bool BWriteRelease( const std::string &strDir, int64_t nVersion, const std::vector< ReleasePackage_t > &vecPackages,
	std::string *pstrError );
