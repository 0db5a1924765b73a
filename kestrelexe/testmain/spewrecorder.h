// Spew of one test, recorded instead of printed (assertions included), from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zuza0/dbg.h"

// Routes spew into a static list for as long as the object lives, because the output hook is a
// plain function with no object to write to. All instances share that list and the hook, so only
// one should exist at a time: a second empties the list, and the first destructor to run resets
// the hook for both.
class CSpewRecorder
{
public:
	CSpewRecorder()
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		Entries().clear();
		SetSpewOutputFunc( Record );
	}
	~CSpewRecorder() { SetSpewOutputFunc( nullptr ); }
	CSpewRecorder( const CSpewRecorder & ) = delete;
	CSpewRecorder &operator=( const CSpewRecorder & ) = delete;

	std::vector< std::string > Lines( SpewType_t eType ) const
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		std::vector< std::string > vecLines;
		for ( const auto &entry : Entries() )
		{
			if ( entry.first == eType )
				vecLines.push_back( entry.second );
		}
		return vecLines;
	}

private:
	static std::mutex &Mutex()
	{
		static std::mutex s_Mutex;
		return s_Mutex;
	}
	static std::vector< std::pair< SpewType_t, std::string > > &Entries()
	{
		static std::vector< std::pair< SpewType_t, std::string > > s_vecEntries;
		return s_vecEntries;
	}
	static SpewRetval_t Record( SpewType_t eType, const char *pchMsg )
	{
		std::lock_guard< std::mutex > lock( Mutex() );
		Entries().emplace_back( eType, pchMsg );
		return SPEW_CONTINUE;
	}
};
