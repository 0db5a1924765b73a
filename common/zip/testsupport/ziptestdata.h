// Test helpers of the archive tests: compressible text from a seed, a buffer's contents as a string,
// little-endian fields patched into archive bytes, and shell commands run in a scratch directory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"

// Words, line breaks and two bytes above 0x7F, in an order set by the seed.
inline std::string MixedText( size_t cub, uint32_t seed )
{
	static const char *const rgpszWords[] = { "alpha ", "beta ", "gamma\n", "delta ", "\x80\xff" };
	std::string s;
	uint32_t x = seed;
	while ( s.size() < cub )
	{
		x = x * 1103515245u + 12345u;
		s += rgpszWords[ ( x >> 16 ) % 5 ];
	}
	s.resize( cub );
	return s;
}

inline std::string BufferContents( const CUtlBuffer &buf )
{
	return std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
}

inline void PutLE( std::string &s, size_t ofs, uint64_t v, int cub )
{
	for ( int i = 0; i < cub; ++i )
		s[ ofs + size_t( i ) ] = char( v >> ( 8 * i ) );
}

inline uint64_t GetLE( const std::string &s, size_t ofs, int cub )
{
	uint64_t v = 0;
	for ( int i = cub - 1; i >= 0; --i )
		v = ( v << 8 ) | uint8_t( s[ ofs + size_t( i ) ] );
	return v;
}

// True when the command exits 0 run by the shell in the directory.
inline bool RunIn( const CScratchDir &dir, const std::string &command )
{
	return std::system( ( "cd '" + dir.Dir() + "' && " + command ).c_str() ) == 0;
}
