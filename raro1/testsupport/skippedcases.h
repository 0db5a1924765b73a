// Test helper: the cases of a table that could not run here, with their reasons, gathered so that the
// test skips only after the cases that could run were checked: a skip hides none of their results. A
// forked child tells a case it cannot run by answering "skip: <why>" (ReportFromChild in forkedchild.h).
#pragma once

#include <set>
#include <string>

class CSkippedCases
{
public:
	// Each reason is kept once.
	void Add( const std::string &strWhy ) { m_setReasons.insert( strWhy ); }
	// When the child's report says it could not run, adds "<strCase>: <why>" and answers true.
	bool BAddIfSkipped( const std::string &strCase, const std::string &strReport )
	{
		constexpr char k_szSkip[] = "skip: ";
		if ( strReport.rfind( k_szSkip, 0 ) != 0 )
			return false;
		Add( strCase + ": " + strReport.substr( sizeof( k_szSkip ) - 1 ) );
		return true;
	}
	bool BAny() const { return !m_setReasons.empty(); }
	// The reasons, "; " between them.
	std::string Text() const
	{
		std::string strText;
		for ( const std::string &strWhy : m_setReasons )
			strText += ( strText.empty() ? "" : "; " ) + strWhy;
		return strText;
	}

private:
	std::set< std::string > m_setReasons;
};
