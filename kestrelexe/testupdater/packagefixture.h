// Test helpers for the apply, repair and staged-update tests: zip packages written by python3's
// zipfile (files as Unix mode 0644 entries unless given other bits or none, links as 0120777 entries,
// any name, hostile ones included), package files named and hashed as a content host names them,
// pending and installed manifests signed with the test manifest key, and a listing of an install tree
// (file bytes, link texts, directories) to compare.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/cryptokeys.h"
#include "common/crypto/kvsignature.h"
#include "common/zip/containerbuffer.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "kestrelexe/testtools/releasepackages.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/updaterfilelocations.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"

// Arms the fault seam for one scope ("count", "kill:N", "enospc:N"); afterwards it only counts.
class CUpdaterFaultScope
{
public:
	explicit CUpdaterFaultScope( const std::string &strMode ) { SetUpdaterFaultForTesting( strMode.c_str() ); }
	~CUpdaterFaultScope() { SetUpdaterFaultForTesting( "count" ); }
	CUpdaterFaultScope( const CUpdaterFaultScope & ) = delete;
	CUpdaterFaultScope &operator=( const CUpdaterFaultScope & ) = delete;
};

struct ZipItem_t
{
	enum EKind
	{
		k_EFile,
		k_EDirectory,
		k_ELink,
	};
	std::string m_strName;
	std::string m_strData; // file bytes or link text
	EKind m_eKind = k_EFile;
	int m_nFileMode = 0644; // a file's permission bits as the archive states them; 0: none, only a DOS attribute
};

inline ZipItem_t ZipFile( const std::string &strName, const std::string &strData )
{
	return ZipItem_t{ strName, strData, ZipItem_t::k_EFile };
}
// A file whose entry states the permission bits nFileMode (0: none at all).
inline ZipItem_t ZipFileWithMode( const std::string &strName, const std::string &strData, int nFileMode )
{
	return ZipItem_t{ strName, strData, ZipItem_t::k_EFile, nFileMode };
}
inline ZipItem_t ZipDir( const std::string &strName )
{
	return ZipItem_t{ strName, "", ZipItem_t::k_EDirectory };
}
inline ZipItem_t ZipLink( const std::string &strName, const std::string &strTarget )
{
	return ZipItem_t{ strName, strTarget, ZipItem_t::k_ELink };
}

inline std::string JsonText( const std::string &str )
{
	std::string strOut = "\"";
	for ( unsigned char c : str )
	{
		char sz[ 8 ];
		if ( c == '"' || c == '\\' || c < 0x20 || c >= 0x7f )
		{
			snprintf( sz, sizeof( sz ), "\\u%04x", c );
			strOut += sz;
		}
		else
		{
			strOut += char( c );
		}
	}
	return strOut + "\"";
}

// The archive, entries in the given order; names are stored as given (bytes 0x80-0xff as Latin-1).
inline bool BWriteZip( const std::string &strPath, const std::vector< ZipItem_t > &vecItems )
{
	std::string strJson = "[";
	for ( const ZipItem_t &item : vecItems )
	{
		strJson += ( strJson.size() > 1 ? "," : "" ) + std::string( "[" ) + JsonText( item.m_strName ) + "," + JsonText( item.m_strData ) + ","
				   + std::to_string( int( item.m_eKind ) ) + "," + std::to_string( item.m_nFileMode ) + "]";
	}
	strJson += "]";
	const std::string strJsonPath = strPath + ".json";
	const std::string strScriptPath = strPath + ".py";
	WriteWholeFile( strJsonPath, strJson );
	WriteWholeFile( strScriptPath,
		"import json, sys, warnings, zipfile\n"
		"warnings.simplefilter('ignore')  # a name given twice is given so on purpose\n"
		"items = json.load(open(sys.argv[2], encoding='utf-8'))\n"
		"with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
		"    for name, data, kind, mode in items:\n"
		"        zi = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))\n"
		"        zi.compress_type = zipfile.ZIP_DEFLATED\n"
		"        zi.create_system = 3\n"
		"        zi.external_attr = [((0o100000 | mode) << 16) if mode else 0x20, (0o40755 << 16) | 0x10, 0o120777 << 16][kind]\n"
		"        z.writestr(zi, data.encode('latin-1'))\n" );
	const int nStatus = system( ( "/usr/bin/python3 '" + strScriptPath + "' '" + strPath + "' '" + strJsonPath + "'" ).c_str() );
	unlink( strJsonPath.c_str() );
	unlink( strScriptPath.c_str() );
	return nStatus == 0;
}

// One package of a manifest: its section name, the file name in the package directory and its bytes.
using PackageFile_t = ReleasePackage_t;

// A package from a zip: plain ("<section>.zip.<sha1>") or wrapped in the LZMA container
// ("<section>.zip.qz.<sha1>_<size>").
inline PackageFile_t MakePackage( const std::string &strSection, const std::string &strZipBytes, bool bQZ = false )
{
	return MakeReleasePackage( strSection, strZipBytes, bQZ );
}

inline PackageFile_t MakeZipPackage( const std::string &strScratchPath, const std::string &strSection, const std::vector< ZipItem_t > &vecItems,
	bool bQZ = false )
{
	if ( !BWriteZip( strScratchPath, vecItems ) )
		return PackageFile_t{};
	const std::string strZip = ReadText( strScratchPath );
	unlink( strScratchPath.c_str() );
	return MakePackage( strSection, strZip, bQZ );
}

// The manifest text naming the packages, signed with the test manifest key unless bSign is false.
inline std::string BuildPackageManifestText( const std::string &strName, int nVersion, const std::vector< PackageFile_t > &vecPackages,
	bool bSign = true )
{
	KeyValuesPtr pManifest( new KeyValues( strName.c_str() ) );
	pManifest->FindKey( "version", true )->SetString( std::to_string( nVersion ).c_str() );
	AddReleasePackageSections( pManifest.get(), vecPackages );
	return ManifestSignedText( pManifest.get(), bSign );
}

// Writes the packages into strPackageDir and the pending manifest "<dir>/kestrel_cmd_[<beta>_]linuxarm64".
inline void WritePendingUpdate( const std::string &strPackageDir, int nVersion, const std::vector< PackageFile_t > &vecPackages,
	const char *pchBeta = "", bool bSign = true )
{
	mkdir( strPackageDir.c_str(), 0755 );
	for ( const PackageFile_t &package : vecPackages )
		WriteWholeFile( strPackageDir + "/" + package.m_strFile, package.m_strBytes );
	char szPath[ k_cchUpdaterPath ];
	GetManifestBaseName( szPath, sizeof( szPath ), strPackageDir.c_str(), pchBeta );
	const std::string strFile = szPath;
	WriteWholeFile( strFile, BuildPackageManifestText( strFile.substr( strFile.rfind( '/' ) + 1 ), nVersion, vecPackages, bSign ) );
}

// Every item below strRoot except the top-level "package": "d" for a directory, "l:<text>" for a
// link, "f:<bytes>" for a file.
inline void ListTreeInto( const std::string &strRoot, const std::string &strRel, std::map< std::string, std::string > &mapTree )
{
	DIR *pDir = opendir( ( strRoot + ( strRel.empty() ? "" : "/" + strRel ) ).c_str() );
	if ( !pDir )
		return;
	while ( const dirent *pEntry = readdir( pDir ) )
	{
		const std::string strName = pEntry->d_name;
		if ( strName == "." || strName == ".." || ( strRel.empty() && strName == "package" ) )
			continue;
		const std::string strItem = strRel.empty() ? strName : strRel + "/" + strName;
		const std::string strPath = strRoot + "/" + strItem;
		struct stat st;
		if ( lstat( strPath.c_str(), &st ) != 0 )
			continue;
		if ( S_ISDIR( st.st_mode ) )
		{
			mapTree[ strItem ] = "d";
			ListTreeInto( strRoot, strItem, mapTree );
		}
		else if ( S_ISLNK( st.st_mode ) )
		{
			char sz[ 4096 ];
			const ssize_t cch = readlink( strPath.c_str(), sz, sizeof( sz ) );
			mapTree[ strItem ] = "l:" + std::string( sz, size_t( cch > 0 ? cch : 0 ) );
		}
		else
		{
			mapTree[ strItem ] = "f:" + ReadText( strPath );
		}
	}
	closedir( pDir );
}

inline std::map< std::string, std::string > ListTree( const std::string &strRoot )
{
	std::map< std::string, std::string > mapTree;
	ListTreeInto( strRoot, "", mapTree );
	return mapTree;
}
