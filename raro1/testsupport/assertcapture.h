// Test helper: records the assertions raised while it lives (they answer "continue"), so a test can
// check which expression texts were reported. One capture at a time; safe from any thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "zuza0/dbg.h"

class CAssertCapture
{
public:
	CAssertCapture() : m_pfnPrevious( GetSpewOutputFunc() )
	{
		s_pActive = this;
		SetSpewOutputFunc( Record );
	}
	~CAssertCapture()
	{
		SetSpewOutputFunc( m_pfnPrevious );
		s_pActive = nullptr;
	}
	CAssertCapture( const CAssertCapture & ) = delete;
	CAssertCapture &operator=( const CAssertCapture & ) = delete;

	int Count() const
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return ( int )m_vecAsserts.size();
	}

	// How many recorded assertions contain the text.
	int CountOf( const std::string &text ) const
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		int n = 0;
		for ( const std::string &s : m_vecAsserts )
			n += s.find( text ) != std::string::npos;
		return n;
	}

	// The assertion texts, for test failure messages.
	std::string All() const
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		std::string all;
		for ( const std::string &s : m_vecAsserts )
			all += s;
		return all;
	}

	void Clear()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_vecAsserts.clear();
	}

private:
	static SpewRetval_t Record( SpewType_t type, const char *pchText )
	{
		if ( type == SPEW_ASSERT && s_pActive )
		{
			std::lock_guard< std::mutex > lock( s_pActive->m_mutex );
			s_pActive->m_vecAsserts.push_back( pchText );
			return SPEW_CONTINUE;
		}
		fputs( pchText, stdout );
		return SPEW_CONTINUE;
	}

	inline static CAssertCapture *s_pActive = nullptr;
	decltype( GetSpewOutputFunc() ) m_pfnPrevious;
	mutable std::mutex m_mutex;
	std::vector< std::string > m_vecAsserts;
};
