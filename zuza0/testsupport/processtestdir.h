// Test helpers for the child-process tests: a fresh directory under the system's temporary directory
// that is removed with everything in it, and a whole file read back as text (empty when unreadable).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

class CTempDir
{
public:
	// pchPrefix names the directory ("<prefix>-XXXXXX"), so a leftover one shows which tests made it.
	explicit CTempDir( const char *pchPrefix )
	{
		std::string strTemplate = ( std::filesystem::temp_directory_path() / ( std::string( pchPrefix ) + "-XXXXXX" ) ).string();
		m_strPath = mkdtemp( strTemplate.data() ) ? strTemplate : std::string();
	}
	~CTempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all( m_strPath, ec );
	}
	CTempDir( const CTempDir & ) = delete;
	CTempDir &operator=( const CTempDir & ) = delete;

	const std::string &Path() const { return m_strPath; }
	std::string File( const char *pchName ) const { return m_strPath + "/" + pchName; }

private:
	std::string m_strPath;
};

inline std::string ReadFile( const std::string &strPath )
{
	std::ifstream file( strPath );
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}
