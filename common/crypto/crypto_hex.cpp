// Hexadecimal text of byte strings.
#include "common/crypto/crypto.h"

#include <cstring>

#include "common/crypto/crypto_internal.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

// Writes two upper-case digits for each byte and a terminator. Empty data with a valid pointer
// asserts but still succeeds, giving an empty string.
bool CCrypto::HexEncode( const void *pData, uint32_t cubData, char *pchEncodedData, uint32_t cchEncodedData )
{
	CQProfScope scope( "CCrypto::HexEncode", k_nBudgetGroupEncryption );
	Assert( pData );
	Assert( cubData );
	Assert( pchEncodedData );
	Assert( cchEncodedData > 0 );
	if ( pchEncodedData == nullptr || ( pData == nullptr && cubData != 0 ) )
		return false;
	// Computed in 64 bits, because doubling a cubData of 0x80000000 would wrap to 0 in 32 bits and
	// pass the test. Passing it also keeps 2 * i below within 32 bits.
	if ( uint64_t( cchEncodedData ) < uint64_t( cubData ) * 2 + 1 )
	{
		AssertMsg( false, "cchEncodedData >= ( cubData * 2 ) + 1" );
		// Leaves the caller an empty string rather than stale text, provided there is room for
		// even that.
		if ( cchEncodedData >= 1 )
			pchEncodedData[ 0 ] = '\0';
		return false;
	}

	static const char k_rgchHex[] = "0123456789ABCDEF";
	const uint8_t *pubData = static_cast< const uint8_t * >( pData );
	for ( uint32_t i = 0; i < cubData; ++i )
	{
		pchEncodedData[ 2 * i ] = k_rgchHex[ pubData[ i ] >> 4 ];
		pchEncodedData[ 2 * i + 1 ] = k_rgchHex[ pubData[ i ] & 15 ];
	}
	pchEncodedData[ 2 * uint64_t( cubData ) ] = '\0';
	return true;
}

// Skips every character that isn't a hex digit, even between the two digits of a byte: "0a:FF x1"
// gives 0A and FF, and the lone 1 is dropped.
bool CCrypto::HexDecode( const char *pchData, void *pDecodedData, uint32_t *pcubDecodedData )
{
	CQProfScope scope( "CCrypto::HexDecode", k_nBudgetGroupEncryption );
	Assert( pchData );
	Assert( pDecodedData );
	Assert( pcubDecodedData );
	if ( pchData == nullptr || pDecodedData == nullptr || pcubDecodedData == nullptr )
		return false;

	// The parameter holds the capacity on entry and the number of bytes written on return, also
	// when the buffer runs out.
	const uint32_t cubCapacity = *pcubDecodedData;
	Assert( *pcubDecodedData );
	uint8_t *pubOut = static_cast< uint8_t * >( pDecodedData );
	uint32_t cubDecoded = 0;
	const char *pch = pchData;
	for ( ;; )
	{
		if ( cubDecoded == cubCapacity )
		{
			// Full: only the end of the text, right after the last digit, succeeds.
			if ( *pch == '\0' )
				break;
			AssertMsg( false, "CCrypto::HexDecode: insufficient output buffer (input length %u, output size %u)",
				uint32_t( strlen( pchData ) ), cubCapacity );
			*pcubDecodedData = cubDecoded;
			return false;
		}
		int nHigh = -1;
		while ( *pch != '\0' && ( nHigh = Q_HexCharValue( *pch ) ) < 0 )
			++pch;
		if ( *pch == '\0' )
			break;
		++pch;
		int nLow = -1;
		while ( *pch != '\0' && ( nLow = Q_HexCharValue( *pch ) ) < 0 )
			++pch;
		// The text ended after a high digit, so the half byte is dropped and the call still
		// succeeds.
		if ( *pch == '\0' )
			break;
		++pch;
		pubOut[ cubDecoded++ ] = uint8_t( ( nHigh << 4 ) | nLow );
	}
	*pcubDecodedData = cubDecoded;
	return true;
}
