// Test helpers: the host's handshake messages (struct header with no jobs) and records of a session
// key, as byte strings to put on a connection.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/netfilter/netfilterrecord.h"

// Puts the EMsg in four little-endian bytes, so 1303, which is 0x517, starts the message with 17
// 05 00 00 in hex.
inline std::string ChannelStructMsg( uint32_t eMsg, const std::vector< uint8_t > &vecBody )
{
	std::string str = { char( eMsg ), char( eMsg >> 8 ), char( eMsg >> 16 ), char( eMsg >> 24 ) };
	// Fills the rest of the 20-byte header; all bits set mean that no job is named.
	str.append( 16, char( 0xFF ) );
	str.append( vecBody.begin(), vecBody.end() );
	return str;
}

// Joins the values with the lowest byte of each first, whatever the machine's own byte order.
inline std::vector< uint8_t > ChannelUint32s( std::initializer_list< uint32_t > values )
{
	std::vector< uint8_t > vec;
	for ( uint32_t un : values )
	{
		for ( int i = 0; i < 4; ++i )
			vec.push_back( uint8_t( un >> ( 8 * i ) ) );
	}
	return vec;
}

// The challenge goes in at whatever length it has, so a test can also build odd requests: none
// gives 28 bytes, 16 bytes give 44.
inline std::string ChannelRequest( uint32_t unVersion, uint32_t unUniverse, const std::vector< uint8_t > &vecChallenge = {} )
{
	std::vector< uint8_t > vecBody = ChannelUint32s( { unVersion, unUniverse } );
	vecBody.insert( vecBody.end(), vecChallenge.begin(), vecChallenge.end() );
	return ChannelStructMsg( 1303, vecBody );
}

inline std::string ChannelResult( uint32_t eResult )
{
	return ChannelStructMsg( 1305, ChannelUint32s( { eResult } ) );
}

// Empty when the cipher fails.
inline std::string ChannelRecord( const std::string &strPlain, uint32_t unCounter, const uint8_t *pubSessionKey )
{
	// Even an empty plaintext makes a 32-byte record, so an empty return value cannot be mistaken
	// for one.
	std::string str( NetFilterRecordSize( ( uint32_t )strPlain.size() ), '\0' );
	if ( !BNetFilterEncryptRecord( reinterpret_cast< const uint8_t * >( strPlain.data() ), ( uint32_t )strPlain.size(), unCounter, pubSessionKey,
			 reinterpret_cast< uint8_t * >( str.data() ), ( uint32_t )str.size() ) )
		return {};
	return str;
}

// A record as "counter:plaintext", or "FAIL".
inline std::string ChannelOpen( std::string strRecord, const uint8_t *pubSessionKey )
{
	// The string was taken by value because it is decrypted in place; the caller's record stays as
	// it was.
	uint32_t cubPlain = 0, unCounter = 0;
	if ( !BNetFilterDecryptRecord( reinterpret_cast< uint8_t * >( strRecord.data() ), ( uint32_t )strRecord.size(), pubSessionKey, &cubPlain,
			 &unCounter ) )
		return "FAIL";
	// The plaintext has moved to the front of the buffer, and the cut drops the leftover bytes
	// behind it. Plaintext "abc" under counter 7 reads "7:abc".
	return std::to_string( unCounter ) + ":" + strRecord.substr( 0, cubPlain );
}
