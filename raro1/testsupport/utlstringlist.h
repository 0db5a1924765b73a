// Test helper: a vector of CUtlString as standard strings, so gtest can compare and print it.
#pragma once

#include <string>
#include <vector>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

inline std::vector< std::string > ToStd( const CUtlVector< CUtlString > &strings )
{
	std::vector< std::string > out;
	for ( int i = 0; i < strings.Count(); ++i )
		out.emplace_back( strings[ i ].Get() );
	return out;
}
