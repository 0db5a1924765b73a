// Test helpers for the storage queries: installs a fake outside program (a shell script from testdata)
// with the mode a test asks for, and sets an environment variable for the life of a scope.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

// Copies the script and sets its mode; false when it cannot be written.
inline bool InstallFakeProgram( const std::string &source, const std::string &destination, mode_t mode )
{
	std::ifstream in( source, std::ios::binary );
	std::ofstream out( destination, std::ios::binary | std::ios::trunc );
	if ( !in || !out )
		return false;
	out << in.rdbuf();
	out.close();
	return out.good() && chmod( destination.c_str(), mode ) == 0;
}

class CScopedEnv
{
public:
	// A null value unsets the variable.
	CScopedEnv( const char *pszName, const char *pszValue ) : m_strName( pszName )
	{
		const char *pszOld = getenv( pszName );
		m_bHadValue = pszOld != nullptr;
		if ( pszOld )
			m_strOld = pszOld;
		if ( pszValue )
			setenv( pszName, pszValue, 1 );
		else
			unsetenv( pszName );
	}
	~CScopedEnv()
	{
		if ( m_bHadValue )
			setenv( m_strName.c_str(), m_strOld.c_str(), 1 );
		else
			unsetenv( m_strName.c_str() );
	}
	CScopedEnv( const CScopedEnv & ) = delete;
	CScopedEnv &operator=( const CScopedEnv & ) = delete;

private:
	std::string m_strName;
	std::string m_strOld;
	bool m_bHadValue = false;
};
