// Test helper: makes a directory the working directory for one scope and returns to the previous one
// when the scope ends.
#pragma once

#include <unistd.h>

#include <string>

class CWorkingDirScope
{
public:
	explicit CWorkingDirScope( const std::string &strDir )
	{
		char szSaved[ 4096 ];
		if ( getcwd( szSaved, sizeof( szSaved ) ) )
			m_strSaved = szSaved;
		m_bChanged = chdir( strDir.c_str() ) == 0;
	}
	~CWorkingDirScope()
	{
		if ( !m_strSaved.empty() && chdir( m_strSaved.c_str() ) != 0 )
			m_strSaved.clear();
	}
	CWorkingDirScope( const CWorkingDirScope & ) = delete;
	CWorkingDirScope &operator=( const CWorkingDirScope & ) = delete;

	bool BChanged() const { return m_bChanged; }

private:
	std::string m_strSaved;
	bool m_bChanged = false;
};
