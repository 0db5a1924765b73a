// Little-endian field access for the zip, gzip and container formats; every field of those formats is
// little-endian whatever the machine.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t ZipLE16( const uint8_t *p )
{
	return uint16_t( p[ 0 ] | ( p[ 1 ] << 8 ) );
}

inline uint32_t ZipLE32( const uint8_t *p )
{
	return uint32_t( p[ 0 ] ) | ( uint32_t( p[ 1 ] ) << 8 ) | ( uint32_t( p[ 2 ] ) << 16 ) | ( uint32_t( p[ 3 ] ) << 24 );
}

inline uint64_t ZipLE64( const uint8_t *p )
{
	return uint64_t( ZipLE32( p ) ) | ( uint64_t( ZipLE32( p + 4 ) ) << 32 );
}

inline void ZipPutLE16( uint8_t *p, uint16_t v )
{
	p[ 0 ] = uint8_t( v );
	p[ 1 ] = uint8_t( v >> 8 );
}

inline void ZipPutLE32( uint8_t *p, uint32_t v )
{
	ZipPutLE16( p, uint16_t( v ) );
	ZipPutLE16( p + 2, uint16_t( v >> 16 ) );
}

#include "raro1/utlbuffer.h"

// Appends little-endian fields whatever the buffer's byte-order flags say.
inline void ZipPutLE32( CUtlBuffer &buf, uint32_t v )
{
	uint8_t rgub[ 4 ];
	ZipPutLE32( rgub, v );
	buf.Put( rgub, sizeof( rgub ) );
}

inline void ZipPutLE64( CUtlBuffer &buf, uint64_t v )
{
	ZipPutLE32( buf, uint32_t( v ) );
	ZipPutLE32( buf, uint32_t( v >> 32 ) );
}

// Room for cub more bytes at the put position; false when the buffer cannot hold them.
inline bool BZipReservePut( CUtlBuffer &buf, uint64_t cub )
{
	return cub <= uint64_t( INT32_MAX - buf.TellPut() ) && buf.CheckPut( int( cub ) );
}
