// Test helper: collects every spew (assertions included) while alive, answering "continue" so no
// assertion breaks. One capture at a time; safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "zuza0/dbg.h"

class CSpewCapture
{
public:
	CSpewCapture()
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		Texts().clear();
		SetSpewOutputFunc( Record );
	}
	~CSpewCapture() { SetSpewOutputFunc( nullptr ); }
	CSpewCapture( const CSpewCapture & ) = delete;
	CSpewCapture &operator=( const CSpewCapture & ) = delete;

	// How many spews contain the text.
	int Count( const std::string &needle ) const
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		int nCount = 0;
		for ( const std::string &text : Texts() )
			nCount += text.find( needle ) != std::string::npos;
		return nCount;
	}
	size_t Total() const
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		return Texts().size();
	}
	// Every spew text so far, in the order it arrived.
	std::vector< std::string > Spews() const
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		return Texts();
	}

private:
	static std::mutex &Mutex()
	{
		static std::mutex s_mutex;
		return s_mutex;
	}
	static std::vector< std::string > &Texts()
	{
		static std::vector< std::string > s_vecTexts;
		return s_vecTexts;
	}
	static SpewRetval_t Record( SpewType_t, const char *pszText )
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		Texts().emplace_back( pszText );
		return SPEW_CONTINUE;
	}
};
