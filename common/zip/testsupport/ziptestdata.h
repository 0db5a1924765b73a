// Test helpers of the archive tests: compressible text from a seed, a buffer's contents as a string,
// little-endian fields patched into archive bytes, single-entry zips and the fields that make them
// lie, a zip of one link with any text, and shell commands run in a scratch directory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/zip/deflatebuffer.h"
#include "common/zip/zipcodecmemory.h"
#include "common/zip/zipwriter.h"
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

// Offsets inside a single-entry zip (one-letter name) of ZipToBuffer: the entry's data, and the
// central header's CRC-32 and sizes, counted from the end.
constexpr size_t k_ulZipData = 30 + 1;
constexpr size_t k_cubZipTail = ( 46 + 1 ) + 22;
constexpr size_t k_ulCentralCRCFromEnd = k_cubZipTail - 16;
constexpr size_t k_ulCentralCompressedFromEnd = k_cubZipTail - 20;
constexpr size_t k_ulCentralUncompressedFromEnd = k_cubZipTail - 24;

// The bytes as a single-entry zip of ZipToBuffer.
inline std::string ZipOf( const std::string &data )
{
	CUtlBuffer buf;
	uint32_t cub = 0;
	ZipToBuffer( data.data(), uint32_t( data.size() ), buf, &cub );
	return BufferContents( buf );
}

// Adds nDelta to the 32-bit central-header field ulFromEnd bytes before the zip's end.
inline void AddToCentral( std::string &zip, size_t ulFromEnd, int64_t nDelta )
{
	const size_t ofs = zip.size() - ulFromEnd;
	PutLE( zip, ofs, uint64_t( int64_t( GetLE( zip, ofs, 4 ) ) + nDelta ), 4 );
}

// A single-entry zip of ZipOf as it is, then damaged or lying about its entry (its stream, stated
// sizes, compressed size or CRC-32) in ways that make the entry's extraction fail.
struct ZipEntryLie_t
{
	const char *m_pszName;
	bool m_bExtracts;
	void ( *m_pfnApply )( std::string &zip );
};
inline const ZipEntryLie_t k_rgZipEntryLies[] = {
	{ "intact", true, []( std::string & ) {} },
	{ "reserved block type", false, []( std::string &zip ) { zip[ k_ulZipData ] = char( zip[ k_ulZipData ] | 0x06 ); } },
	{ "byte flipped mid-stream", false, []( std::string &zip ) { zip[ ( zip.size() - k_cubZipTail + k_ulZipData ) / 2 ] ^= 0x55; } },
	{ "code lengths of the first block damaged", false, []( std::string &zip ) { zip[ k_ulZipData + 6 ] ^= 0x10; } },
	{ "stated size one more", false, []( std::string &zip ) { AddToCentral( zip, k_ulCentralUncompressedFromEnd, 1 ); } },
	{ "stated size one fewer", false, []( std::string &zip ) { AddToCentral( zip, k_ulCentralUncompressedFromEnd, -1 ); } },
	{ "stated size twice the data", false,
	  []( std::string &zip ) { AddToCentral( zip, k_ulCentralUncompressedFromEnd, int64_t( GetLE( zip, zip.size() - k_ulCentralUncompressedFromEnd, 4 ) ) ); } },
	{ "stated size zero", false, []( std::string &zip ) { PutLE( zip, zip.size() - k_ulCentralUncompressedFromEnd, 0, 4 ); } },
	{ "compressed size cut short", false, []( std::string &zip ) { AddToCentral( zip, k_ulCentralCompressedFromEnd, -16 ); } },
	{ "CRC-32 off", false, []( std::string &zip ) { AddToCentral( zip, k_ulCentralCRCFromEnd, 1 ); } },
};

// A zip of the one link pszName whose text is target, even bytes the writer's C-string interface
// cannot take (a NUL): the writer stores a stand-in text of the same length, which is then overwritten
// in the stored data and both CRC-32 fields set to match. Empty when the writer refused.
inline std::string LinkZipOf( const char *pszName, const std::string &target )
{
	CZipWriterBuffer writer;
	writer.BInit( nullptr );
	const bool bAdded = writer.BAddSymlink( pszName, std::string( target.size(), '#' ).c_str() );
	writer.BFinalize();
	if ( !bAdded || !writer.GetBuffer() )
		return std::string();
	std::string zip = BufferContents( *writer.GetBuffer() );
	const size_t ofsCentral = zip.find( "PK\x01\x02" );
	if ( ofsCentral == std::string::npos )
		return std::string();
	const uint32_t unCRC = ZipCRC32( 0, target.data(), target.size() );
	zip.replace( 30 + GetLE( zip, 26, 2 ) + GetLE( zip, 28, 2 ), target.size(), target );
	PutLE( zip, 14, unCRC, 4 );
	PutLE( zip, ofsCentral + 16, unCRC, 4 );
	return zip;
}

// True when the command exits 0 run by the shell in the directory.
inline bool RunIn( const CScratchDir &dir, const std::string &command )
{
	return std::system( ( "cd '" + dir.Dir() + "' && " + command ).c_str() ) == 0;
}
