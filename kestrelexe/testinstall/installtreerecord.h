// Test helper: the installed-files table of an install tree as it stands on disk, so tests and the
// fixture tool can write a record that verifies. The top-level "package" directory (the updater's own
// files, not installed content) is left out. Symbolic links are recorded, never followed.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "kestrelexe/installedfiles.h"
#include "raro1/checksum_crc.h"

namespace installtreerecord_detail
{
inline bool BRecordDir( const std::string &strRoot, const std::string &strRelDir, InstalledFilesTable_t &table )
{
	const std::string strDir = strRelDir.empty() ? strRoot : strRoot + "/" + strRelDir;
	DIR *pDir = opendir( strDir.c_str() );
	if ( !pDir )
		return false;
	bool bOk = true;
	while ( const dirent *pEnt = readdir( pDir ) )
	{
		const std::string strName = pEnt->d_name;
		if ( strName == "." || strName == ".." || ( strRelDir.empty() && strName == "package" ) )
			continue;
		const std::string strRel = strRelDir.empty() ? strName : strRelDir + "/" + strName;
		const std::string strPath = strRoot + "/" + strRel;
		struct stat st;
		if ( lstat( strPath.c_str(), &st ) != 0 )
		{
			bOk = false;
			continue;
		}
		InstalledFileInfo info;
		info.m_nModTime = ( int32_t )st.st_mtime;
		if ( S_ISLNK( st.st_mode ) )
		{
			char szTarget[ 4096 ];
			const ssize_t cch = readlink( strPath.c_str(), szTarget, sizeof( szTarget ) );
			if ( cch < 0 || cch >= ( ssize_t )sizeof( szTarget ) )
			{
				bOk = false;
				continue;
			}
			info.m_nSize = k_nInstalledFileSizeSymlink;
			info.m_uChecksum = CRC32_ProcessSingleBuffer( szTarget, ( int )cch );
			table.InsertOrReplace( CUtlString( strRel.c_str() ), info );
		}
		else if ( S_ISDIR( st.st_mode ) )
		{
			info.m_nSize = k_nInstalledFileSizeDirectory;
			table.InsertOrReplace( CUtlString( ( strRel + "/" ).c_str() ), info );
			bOk = BRecordDir( strRoot, strRel, table ) && bOk;
		}
		else if ( S_ISREG( st.st_mode ) )
		{
			std::ifstream file( strPath, std::ios::binary );
			const std::string strData( ( std::istreambuf_iterator< char >( file ) ), std::istreambuf_iterator< char >() );
			if ( !file.good() && !file.eof() )
			{
				bOk = false;
				continue;
			}
			info.m_nSize = ( int64_t )strData.size();
			info.m_uChecksum = CRC32_ProcessSingleBuffer( strData.data(), ( int )strData.size() );
			table.InsertOrReplace( CUtlString( strRel.c_str() ), info );
		}
	}
	closedir( pDir );
	return bOk;
}
} // namespace installtreerecord_detail

// Adds every directory ("name/", size -1), regular file (size, CRC-32) and symbolic link (size -2,
// CRC-32 of the target text) below strInstallDir to table, with relative '/' paths and the on-disk
// modification times. False when some part of the tree could not be read (what could is recorded).
inline bool RecordInstallTree( const std::string &strInstallDir, InstalledFilesTable_t &table )
{
	return installtreerecord_detail::BRecordDir( strInstallDir, "", table );
}
