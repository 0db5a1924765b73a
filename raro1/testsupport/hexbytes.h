// Test helper: the bytes a string of hex digit pairs spells ("c3a9" is two bytes); anything shorter
// than a pair, such as a fixture's "-", spells nothing.
#pragma once

#include <string>

inline std::string BytesFromHex( const std::string &hex )
{
	std::string bytes;
	for ( size_t i = 0; i + 1 < hex.size(); i += 2 )
		bytes.push_back( char( std::stoi( hex.substr( i, 2 ), nullptr, 16 ) ) );
	return bytes;
}
