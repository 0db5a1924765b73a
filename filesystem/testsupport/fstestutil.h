// Test helpers for the file-system object: a fresh object per test in a scratch directory, a checked
// file writer, a working-directory guard and a log function that records what it is told.
#pragma once

#include <climits>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/filesystem_stdio/filesystem_stdio.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

inline bool WriteTestFile( const std::string &path, const std::string &contents )
{
	FILE *pFile = fopen( path.c_str(), "wb" );
	if ( !pFile )
		return false;
	const bool bOk = fwrite( contents.data(), 1, contents.size(), pFile ) == contents.size();
	return fclose( pFile ) == 0 && bOk;
}

// Changes the working directory for its lifetime.
class CWorkingDirectoryGuard
{
public:
	explicit CWorkingDirectoryGuard( const std::string &dir )
	{
		if ( !getcwd( m_szSaved, sizeof( m_szSaved ) ) )
			m_szSaved[ 0 ] = '\0';
		m_bChanged = chdir( dir.c_str() ) == 0;
	}
	~CWorkingDirectoryGuard()
	{
		if ( m_szSaved[ 0 ] && chdir( m_szSaved ) != 0 )
			ADD_FAILURE() << "could not return to " << m_szSaved;
	}
	bool Changed() const { return m_bChanged; }

private:
	char m_szSaved[ PATH_MAX ];
	bool m_bChanged = false;
};

// Log functions are plain function pointers, so the record is process-wide.
struct LogCall_t
{
	std::string m_strName;
	std::string m_strAccess;
};
inline std::vector< LogCall_t > &LogCalls()
{
	static std::vector< LogCall_t > s_vecCalls;
	return s_vecCalls;
}
inline void RecordLogCall( const char *pszName, const char *pszAccess )
{
	LogCalls().push_back( { pszName, pszAccess } );
}

// The stdio object with every stat counted, so a test can see which entries a search tried.
class CCountingFileSystem : public CFileSystem_Stdio
{
public:
	bool FS_stat( const char *pszPath, FileStatRecord_t *pRecord ) override
	{
		m_vecStats.push_back( pszPath ? pszPath : "(null)" );
		return CFileSystem_Stdio::FS_stat( pszPath, pRecord );
	}
	std::vector< std::string > m_vecStats;
};

// A fresh object and a scratch directory per test; the object's own warnings stay quiet unless a
// test raises the level.
class FileSystemTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_scratch.IsValid() );
		m_fs.SetWarningLevel( -2 );
		LogCalls().clear();
	}
	// A directory inside the scratch directory (created), with its trailing '/'.
	std::string Dir( const std::string &name )
	{
		const std::string path = m_scratch.Path( name );
		mkdir( path.c_str(), 0755 );
		return path + "/";
	}

	CScratchDir m_scratch;
	CCountingFileSystem m_fs;
};
