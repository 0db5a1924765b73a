// DER tag-and-length headers: the PKCS#8 wrapper is written with them and key DER is walked with them.
#include <cstring>

#include "common/crypto/crypto_internal.h"
#include "zuza0/dbg.h"

// Returns the header size, also when pubOut is null, so a caller can measure before writing. A
// length of 300 (0x012C) is written after the tag as 82 01 2C, and the result is 4.
uint32_t DERWriteHeader( uint8_t *pubOut, uint8_t ubTag, size_t cubLength )
{
	uint32_t cubLengthBytes;
	if ( cubLength < 128 )
		cubLengthBytes = 0;
	else if ( cubLength < 0x10000 )
		cubLengthBytes = 2;
	else if ( cubLength < 0x1000000 )
		cubLengthBytes = 3;
	else
		cubLengthBytes = 4;
	if ( pubOut )
	{
		pubOut[ 0 ] = ubTag;
		if ( cubLengthBytes == 0 )
			pubOut[ 1 ] = uint8_t( cubLength );
		else
		{
			// The high bit marks the long form; the low bits count the length bytes that follow,
			// highest byte first.
			pubOut[ 1 ] = uint8_t( 0x80 | cubLengthBytes );
			for ( uint32_t i = 0; i < cubLengthBytes; ++i )
				pubOut[ 2 + i ] = uint8_t( cubLength >> ( 8 * ( cubLengthBytes - 1 - i ) ) );
		}
	}
	return 2 + cubLengthBytes;
}

// On success the content pointer points into pubBuf, so it is valid as long as that buffer is. On
// failure both outputs are left unchanged.
bool DERReadHeader( const uint8_t *pubBuf, size_t cubBuf, uint8_t ubExpectTag, const uint8_t **ppubContent, size_t *pcubContent )
{
	const size_t buflen = cubBuf;
	if ( buflen < 2 )
	{
		AssertMsg( false, "buflen >= 2" );
		return false;
	}
	if ( pubBuf[ 0 ] != ubExpectTag )
	{
		AssertMsg( false, "buf[0] == expect_tag" );
		return false;
	}
	size_t encoded_len = pubBuf[ 1 ];
	size_t encoded_len_bytes = 0;
	if ( encoded_len >= 0x80 )
	{
		encoded_len_bytes = encoded_len & 0x7f;
		// A count of zero, the indefinite form, is rejected too.
		if ( encoded_len_bytes < 1 || encoded_len_bytes > sizeof( size_t ) )
		{
			AssertMsg( false, "encoded_len_bytes >= 1 && encoded_len_bytes <= sizeof(size_t)" );
			return false;
		}
		if ( buflen < 2 + encoded_len_bytes )
		{
			AssertMsg( false, "buflen >= 2 + encoded_len_bytes" );
			return false;
		}
		encoded_len = 0;
		for ( size_t i = 0; i < encoded_len_bytes; ++i )
		{
			if ( encoded_len > ( SIZE_MAX >> 8 ) )
			{
				AssertMsg( false, "ASN.1 length overflow" );
				return false;
			}
			encoded_len = ( encoded_len << 8 ) | pubBuf[ 2 + i ];
		}
	}
	// Subtracting can't wrap, as the header is known to fit; adding encoded_len to the header size
	// could overflow.
	if ( encoded_len > buflen - 2 - encoded_len_bytes )
	{
		AssertMsg( false, "2 + encoded_len_bytes + encoded_len <= buflen" );
		return false;
	}
	*ppubContent = pubBuf + 2 + encoded_len_bytes;
	*pcubContent = encoded_len;
	return true;
}
