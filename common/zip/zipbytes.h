// Little-endian field access for the zip, gzip and container formats; every field of those formats is
// little-endian whatever the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Zip format values the writers share: the deflate method, the earliest DOS date (1980-01-01, time
// 00:00:00) and the longest name a 16-bit length field holds.
constexpr uint16_t k_usZipMethodDeflate = 8;
constexpr uint16_t k_usZipDOSDate1980 = 0x0021;
constexpr size_t k_cchZipMaxName = 0xFFFF;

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

#include "common/enum_names/enum_names.h"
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

// Before a decoder of known output size runs: false with the final answer in *peResult for a size
// above the limit (25), an empty output (1 when the recorded CRC-32 is 0, else 53) or a buffer without
// room for it (2); true when cubOut bytes are reserved at the put position.
inline bool BReserveDecodedSize( CUtlBuffer &buf, uint32_t cubOut, uint32_t cubMaxOut, uint32_t unCRC, EResult *peResult )
{
	if ( cubOut > cubMaxOut )
		*peResult = k_EResultLimitExceeded;
	else if ( cubOut == 0 )
		*peResult = unCRC == 0 ? k_EResultOK : k_EResultDataCorruption;
	else if ( !BZipReservePut( buf, cubOut ) )
		*peResult = k_EResultFail;
	else
		return true;
	return false;
}
