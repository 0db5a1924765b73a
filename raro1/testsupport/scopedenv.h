// Test helper: sets or unsets an environment variable for the life of a scope, then restores what
// was there before (a variable that was absent is unset again).
#pragma once

#include <cstdlib>
#include <string>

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
