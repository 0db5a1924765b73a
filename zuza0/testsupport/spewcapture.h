// Test helper: collects every spew (assertions included) with its type while alive, answering
// "continue" so no assertion breaks. One capture at a time; safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zuza0/dbg.h"

class CSpewCapture
{
public:
	CSpewCapture()
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		Entries().clear();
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
		for ( const auto &entry : Entries() )
			nCount += entry.second.find( needle ) != std::string::npos;
		return nCount;
	}
	size_t Total() const
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		return Entries().size();
	}
	// Every spew text so far, in the order it arrived.
	std::vector< std::string > Spews() const { return Collect( nullptr ); }
	// The spew texts of one type, in the order they arrived.
	std::vector< std::string > Spews( SpewType_t eType ) const { return Collect( &eType ); }

private:
	static std::mutex &Mutex()
	{
		static std::mutex s_mutex;
		return s_mutex;
	}
	static std::vector< std::pair< SpewType_t, std::string > > &Entries()
	{
		static std::vector< std::pair< SpewType_t, std::string > > s_vecEntries;
		return s_vecEntries;
	}
	static std::vector< std::string > Collect( const SpewType_t *pType )
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		std::vector< std::string > vecTexts;
		for ( const auto &entry : Entries() )
		{
			if ( !pType || entry.first == *pType )
				vecTexts.push_back( entry.second );
		}
		return vecTexts;
	}
	static SpewRetval_t Record( SpewType_t eType, const char *pszText )
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		Entries().emplace_back( eType, pszText );
		return SPEW_CONTINUE;
	}
};
