// Test-only: the signed content of a content host and of an install directory, made with the test
// keys (testtools/testkeys/, the private halves of the test tree's public keys): a package manifest
// "kestrel_cmd_<suffix>" signed for the manifest key, its file time set to its "version", and a hosts
// cache "update_hosts_cached[_<Universe>].qdf" signed with a universe's hosts-list key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clientupdatehostscache/testsupport/hostscachefile.h"
#include "raro1/platformenums.h"

class KeyValues;

// Reads a test key ("manifest", "hosts_public", "hosts_beta", "hosts_internal", "hosts_dev").
bool BLoadTestSigningKey( const char *pchName, CECSigningPrivateKey *pKey );
// The test key of a universe's hosts list; false for a universe without one.
bool BLoadTestHostsListKey( EUniverse eUniverse, CECSigningPrivateKey *pKey );

// A package the manifest lists and the content host serves: the directory zipped by the zip program
// (links kept as links), served as "<section>[_<sub>].zip.<sha1>" ("file", "size", "sha2") or, as a QZ
// copy, "<section>[_<sub>].zip.qz.<sha1 of the copy>_<its size>" ("zipqz", "sha2qz").
struct ContentPackage_t
{
	std::string m_strSection;
	std::string m_strSub; // an OS sub-section ("linux6x-64", "linux"); empty: the section itself
	std::string m_strSourceDir;
	bool m_bQZ = false;
};

struct ManifestContent_t
{
	std::optional< int64_t > m_nVersion = 1000; // absent: no "version" key
	std::string m_strOSType;                    // "ostype"; empty: none
	bool m_bSign = true;
	// Changes a byte of the signed text once the signature is made.
	bool m_bTamper = false;
	// Written beside a content host's manifest (BWriteContentManifest only).
	std::vector< ContentPackage_t > m_vecPackages;
};

// The tree as KeyValues text, signed first with the test manifest key when bSign holds.
std::string ManifestSignedText( KeyValues *pManifest, bool bSign );

// The manifest text, its top-level section named strName, with the package sections given (may be
// null).
std::string BuildManifestText( const std::string &strName, const ManifestContent_t &content, KeyValues *pPackageSections = nullptr );
// Writes "<dir>/kestrel_cmd_<suffix>" (the suffix as a content host names it, e.g. "linuxarm64" or
// "b_linuxarm64") with its modification time set to the version (when it has one), and its packages
// beside it.
bool BWriteContentManifest( const std::string &strDir, const std::string &strSuffix, const ManifestContent_t &content,
	std::string *pstrError );
// Writes the installed copy of an install tree (<inst>/package/kestrel_cmd_[<beta>_]linuxarm64.manifest).
bool BWriteInstalledManifest( const std::string &strInstDir, const char *pchClientBeta, const ManifestContent_t &content,
	std::string *pstrError );

// Writes "<dir>/update_hosts_cached[_<Universe>].qdf" for eFileUniverse, signed with eSigner's key
// (unsigned for a signer without one).
bool BWriteContentHostsCache( const std::string &strDir, EUniverse eFileUniverse, EUniverse eSigner, const HostsCacheFile_t &file,
	std::string *pstrError );
