// Base64 and base64url text of byte strings.
#include "common/crypto/crypto.h"

#include <cstring>

#include "common/crypto/crypto_internal.h"
#include "raro1/utlstring.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"

namespace
{
constexpr char k_rgchBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t k_cGroupsPerLine = 18; // 72 characters
const char k_szSourceFile[] = "common/crypto/crypto_base64";

// Per byte: the 6-bit value of a Base64 digit (only '+' to 'z' can be one), k_nEnd for the terminator
// and '=', k_nNotDigit for everything else.
constexpr int k_nNotDigit = -1;
// Both special values are negative, so one test for a value below zero tells a digit from anything
// else.
constexpr int k_nEnd = -2;
// Lookup table with one entry per byte value, built at compile time by its constexpr constructor.
struct CBase64DecodeTable
{
	constexpr CBase64DecodeTable() : m_rgnValue()
	{
		// The fill has to come before the digits are entered. Zero is the value of 'A', so an
		// entry left at zero would read as that digit.
		for ( int i = 0; i < 256; ++i )
			m_rgnValue[ i ] = k_nNotDigit;
		for ( int i = 0; i < 64; ++i )
			m_rgnValue[ ( unsigned char )k_rgchBase64[ i ] ] = int8_t( i );
		m_rgnValue[ int( '\0' ) ] = k_nEnd;
		m_rgnValue[ int( '=' ) ] = k_nEnd;
	}

	int8_t m_rgnValue[ 256 ];
};
constexpr CBase64DecodeTable k_decodeTable;

// Exact size of the encoded text with its terminator, computed in 64 bits because the result can
// exceed 32. For 55 bytes and a two-character break: 19 groups give 4 * 19 + 1 = 77, the groups
// fill 2 lines, and 77 + 2 * 2 = 81. Empty input still counts one line break, as Base64Encode
// writes one.
uint64_t MaxOutput( uint64_t cubData, size_t cchLineBreak )
{
	const uint64_t cGroups = ( cubData + 2 ) / 3;
	uint64_t cch = 4 * cGroups + 1;
	if ( cchLineBreak )
	{
		const uint64_t cLines = ( cGroups + k_cGroupsPerLine - 1 ) / k_cGroupsPerLine;
		cch += cchLineBreak * ( cLines ? cLines : 1 );
	}
	return cch;
}

// Clamps rather than wraps, so a huge size can't turn into a small one that a caller would then
// allocate.
uint32_t SaturatedUint32( uint64_t n )
{
	return n > UINT32_MAX ? UINT32_MAX : uint32_t( n );
}
} // namespace

uint32_t CCrypto::Base64EncodeMaxOutput( uint32_t cubData, const char *pszLineBreak )
{
	return SaturatedUint32( MaxOutput( cubData, pszLineBreak ? strlen( pszLineBreak ) : 0 ) );
}

// *pcchEncodedData is the capacity on entry, terminator included. On success it becomes the text
// length without the terminator; for a size query or a buffer that is too small it becomes the
// size from Base64EncodeMaxOutput.
bool CCrypto::Base64Encode( const void *pData, uint32_t cubData, char *pchEncodedData, uint32_t *pcchEncodedData, const char *pszLineBreak )
{
	CQProfScope scope( "CCrypto::Base64Encode", k_nBudgetGroupEncryption );
	if ( pcchEncodedData == nullptr )
	{
		Assert( pcchEncodedData );
		return false;
	}
	// A null output buffer asks for the size. This is answered before pData is looked at, so the
	// data may be null here even with a non-zero count.
	if ( pchEncodedData == nullptr )
	{
		AssertMsg( *pcchEncodedData == 0, "NULL output buffer with non-zero size passed to Base64Encode" );
		*pcchEncodedData = Base64EncodeMaxOutput( cubData, pszLineBreak );
		return true;
	}
	if ( pData == nullptr && cubData != 0 )
	{
		Assert( pData );
		return false;
	}

	const size_t cchLineBreak = pszLineBreak ? strlen( pszLineBreak ) : 0;
	const uint8_t *pubData = static_cast< const uint8_t * >( pData );
	// Kept in a local because *pcchEncodedData is overwritten with the result on the way out.
	const uint32_t cchCapacity = *pcchEncodedData;
	uint64_t cchWritten = 0;
	uint32_t cGroupsLeftOnLine = k_cGroupsPerLine;
	// Room for n more characters, keeping one byte for the terminator.
	const auto BHasRoom = [ & ]( uint64_t cch ) { return cchCapacity != 0 && cchCapacity - 1 - cchWritten >= cch; };
	// Does no room check of its own: callers must have confirmed space for the break first.
	const auto WriteLineBreak = [ & ] {
		memcpy( pchEncodedData + cchWritten, pszLineBreak, cchLineBreak );
		cchWritten += cchLineBreak;
		cGroupsLeftOnLine = k_cGroupsPerLine;
	};

	bool bFits = cchCapacity != 0;
	uint32_t cubLeft = cubData;
	while ( bFits && cubLeft >= 3 )
	{
		// The groups up to the next line break, checked for room at once: each group needs room for
		// itself and a line break after it.
		uint32_t cGroups = cubLeft / 3;
		// With line breaks a batch ends at the end of the line; without them it can take all whole
		// groups left.
		if ( cchLineBreak && cGroups > cGroupsLeftOnLine )
			cGroups = cGroupsLeftOnLine;
		if ( !BHasRoom( uint64_t( cGroups ) * 4 + cchLineBreak ) )
			cGroups = 1; // one at a time, so a failure stops where the room ends
		// The room for a break is claimed together with the group, so the WriteLineBreak at the
		// end of this loop needs no second check.
		if ( !( bFits = BHasRoom( cchLineBreak + 4 ) ) )
			break;
		char *pchOut = pchEncodedData + cchWritten;
		for ( uint32_t i = 0; i < cGroups; ++i )
		{
			// Three bytes make 24 bits, cut into four 6-bit digits from the top. "abc" is
			// 0x616263, which splits into 24, 22, 9 and 35, or "YWJj".
			const uint32_t unGroup = ( uint32_t( pubData[ 0 ] ) << 16 ) | ( uint32_t( pubData[ 1 ] ) << 8 ) | pubData[ 2 ];
			pchOut[ 0 ] = k_rgchBase64[ ( unGroup >> 18 ) & 63 ];
			pchOut[ 1 ] = k_rgchBase64[ ( unGroup >> 12 ) & 63 ];
			pchOut[ 2 ] = k_rgchBase64[ ( unGroup >> 6 ) & 63 ];
			pchOut[ 3 ] = k_rgchBase64[ unGroup & 63 ];
			pchOut += 4;
			pubData += 3;
		}
		cchWritten += uint64_t( cGroups ) * 4;
		cubLeft -= cGroups * 3;
		// Without line breaks the counter stays put, since a batch may then hold more groups than
		// a line does.
		if ( cchLineBreak )
			cGroupsLeftOnLine -= cGroups;
		// The break is written here if another whole group follows. Otherwise the tail or the
		// closing step writes it, so 54 bytes end in one break and not two.
		if ( cchLineBreak && cubLeft >= 3 && cGroupsLeftOnLine == 0 )
			WriteLineBreak();
	}
	// One or two bytes remain. They still produce four characters, with '=' in place of the digits
	// that carry no data.
	if ( bFits && cubLeft > 0 )
	{
		if ( ( bFits = BHasRoom( cchLineBreak + 4 ) ) )
		{
			if ( cchLineBreak && cGroupsLeftOnLine == 0 )
				WriteLineBreak();
			// The second byte is read only if it exists; its bits are zero otherwise. A lone "a"
			// gives 0x610000, digits 24 and 16, hence "YQ==".
			const uint32_t unGroup = ( uint32_t( pubData[ 0 ] ) << 16 ) | ( cubLeft == 2 ? uint32_t( pubData[ 1 ] ) << 8 : 0 );
			pchEncodedData[ cchWritten++ ] = k_rgchBase64[ ( unGroup >> 18 ) & 63 ];
			pchEncodedData[ cchWritten++ ] = k_rgchBase64[ ( unGroup >> 12 ) & 63 ];
			pchEncodedData[ cchWritten++ ] = cubLeft == 2 ? k_rgchBase64[ ( unGroup >> 6 ) & 63 ] : '=';
			pchEncodedData[ cchWritten++ ] = '=';
		}
	}
	// Closes the last line, full or not, and gives empty input its single break. The check is
	// needed again because the tail's check covered just one break, which may have been used
	// before the tail.
	if ( bFits && cchLineBreak )
	{
		if ( ( bFits = BHasRoom( cchLineBreak ) ) )
			WriteLineBreak();
	}

	if ( !bFits )
	{
		// Whatever was written so far becomes a terminated string. With zero capacity there is no
		// byte to put the terminator in.
		if ( cchCapacity != 0 )
			pchEncodedData[ cchWritten ] = '\0';
		*pcchEncodedData = Base64EncodeMaxOutput( cubData, pszLineBreak );
		AssertMsg( false, "CCrypto::Base64Encode: insufficient output buffer (up to n*4/3+5 bytes required, plus linebreaks)" );
		return false;
	}
	pchEncodedData[ cchWritten ] = '\0';
	*pcchEncodedData = uint32_t( cchWritten );
	return true;
}

bool CCrypto::Base64Encode( const void *pData, uint32_t cubData, char *pchEncodedData, uint32_t cchEncodedData, bool bInsertLineBreaks )
{
	const uint64_t cchNeeded = MaxOutput( cubData, bInsertLineBreaks ? 1 : 0 );
	// This only reports the sizes. The call below does its own room check and returns the failure.
	if ( cchEncodedData < cchNeeded )
		AssertMsg( false, "CCrypto::Base64Encode: insufficient output buffer for encoding, needed %d got %d\n", int( cchNeeded ), int( cchEncodedData ) );
	uint32_t cchInOut = cchEncodedData;
	return Base64Encode( pData, cubData, pchEncodedData, &cchInOut, bInsertLineBreaks ? "\n" : nullptr );
}

// Sizes the string with Base64EncodeMaxOutput and encodes straight into it; a failed encode gives
// an empty string.
CUtlString CCrypto::Base64EncodeToString( const void *pData, uint32_t cubData, const char *pszLineBreak )
{
	uint32_t cchEncoded = Base64EncodeMaxOutput( cubData, pszLineBreak );
	CUtlString strEncoded( size_t{ cchEncoded } );
	if ( !Base64Encode( pData, cubData, strEncoded.Access(), &cchEncoded, pszLineBreak ) )
		strEncoded.Clear();
	return strEncoded;
}

// Encodes as plain Base64 into a temporary buffer, then swaps the two differing digits and drops
// the padding. strOut is assigned after the encoding is done, and becomes empty if that failed.
void CCrypto::Base64UrlEncode( CUtlString &strOut, const void *pData, uint32_t cubData )
{
	uint32_t cchEncoded = SaturatedUint32( MaxOutput( cubData, 0 ) );
	char *pchEncoded = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cchEncoded, k_szSourceFile, __LINE__ ) );
	if ( !Base64Encode( pData, cubData, pchEncoded, &cchEncoded, nullptr ) )
		pchEncoded[ 0 ] = '\0';
	// Padding can only stand at the end, so the first '=' is where the text is cut.
	for ( char *pch = pchEncoded; *pch; ++pch )
	{
		if ( *pch == '+' )
			*pch = '-';
		else if ( *pch == '/' )
			*pch = '_';
		else if ( *pch == '=' )
		{
			*pch = '\0';
			break;
		}
	}
	strOut = pchEncoded;
	g_pMemAllocKestrel()->Free( pchEncoded, k_szSourceFile, __LINE__ );
}

bool CCrypto::Base64Decode( const char *pchData, void *pDecodedData, uint32_t *pcubDecodedData, bool bIgnoreInvalidCharacters )
{
	// UINT32_MAX stands for no length limit: the terminator, or an earlier '=', ends the scan.
	return Base64Decode( pchData, UINT32_MAX, pDecodedData, pcubDecodedData, bIgnoreInvalidCharacters );
}

// *pcubDecodedData is the capacity on entry and the number of bytes decoded on return. Missing
// padding is accepted. The result is false for a character that may not be skipped or for a buffer
// that is too small, and the bytes decoded up to then stay in the buffer.
bool CCrypto::Base64Decode( const char *pchData, uint32_t cchData, void *pDecodedData, uint32_t *pcubDecodedData, bool bIgnoreInvalidCharacters )
{
	CQProfScope scope( "CCrypto::Base64Decode", k_nBudgetGroupEncryption );
	if ( pcubDecodedData == nullptr )
	{
		Assert( pcubDecodedData );
		return false;
	}
	if ( pchData == nullptr || cchData == 0 )
	{
		*pcubDecodedData = 0;
		return true;
	}
	const bool bSizeQuery = pDecodedData == nullptr;
	if ( bSizeQuery )
		AssertMsg( *pcubDecodedData == 0, "NULL output buffer with non-zero size passed to Base64Decode" );
	// A size query runs the same decoding with a practically unlimited capacity and just counts
	// the bytes.
	const uint32_t cubCapacity = bSizeQuery ? UINT32_MAX : *pcubDecodedData;
	uint8_t *pubOut = static_cast< uint8_t * >( pDecodedData );
	uint32_t cubDecoded = 0;

	// Writes the bytes that fit; false when some did not.
	const auto BEmit = [ & ]( const uint8_t *pubBytes, uint32_t cub ) {
		for ( uint32_t i = 0; i < cub; ++i )
		{
			if ( cubDecoded == cubCapacity )
				return false;
			if ( !bSizeQuery )
				pubOut[ cubDecoded ] = pubBytes[ i ];
			++cubDecoded;
		}
		return true;
	};

	// Pending digits of an unfinished group: three give two bytes, two give one, one gives nothing.
	const auto BEmitTail = [ & ]( uint32_t unPending ) {
		// The marker bit tells how many digits are pending: bit 18 for three, bit 12 for two.
		// Three must be tested first, because bit 12 is then a data bit. For "YW" the accumulator
		// is 4096 + 24 * 64 + 22 = 5654, and 5654 >> 4 cut to a byte is 97, 'a'.
		if ( unPending & 0x40000 )
		{
			const uint8_t rgubTail[ 2 ] = { uint8_t( unPending >> 10 ), uint8_t( unPending >> 2 ) };
			return BEmit( rgubTail, 2 );
		}
		if ( unPending & 0x1000 )
		{
			const uint8_t ubTail = uint8_t( unPending >> 4 );
			return BEmit( &ubTail, 1 );
		}
		return true;
	};

	// Six bits a digit above a marker bit: the marker reaching bit 24 means four digits are in.
	uint32_t unAccumulator = 1;
	const int8_t *const rgnValue = k_decodeTable.m_rgnValue;
	for ( uint32_t i = 0; i < cchData; ++i )
	{
		// Whole groups of four digits go straight to the output. Each byte is looked at only after
		// the one before it proved to be a digit, so the scan never passes the terminator.
		while ( unAccumulator == 1 && !bSizeQuery && cchData - i >= 4 && cubCapacity - cubDecoded >= 3 )
		{
			const int nValue0 = rgnValue[ ( unsigned char )pchData[ i ] ];
			if ( nValue0 < 0 )
				break;
			const int nValue1 = rgnValue[ ( unsigned char )pchData[ i + 1 ] ];
			if ( nValue1 < 0 )
				break;
			const int nValue2 = rgnValue[ ( unsigned char )pchData[ i + 2 ] ];
			if ( nValue2 < 0 )
				break;
			const int nValue3 = rgnValue[ ( unsigned char )pchData[ i + 3 ] ];
			if ( nValue3 < 0 )
				break;
			const uint32_t unGroup = ( uint32_t( nValue0 ) << 18 ) | ( uint32_t( nValue1 ) << 12 ) | ( uint32_t( nValue2 ) << 6 ) | uint32_t( nValue3 );
			pubOut[ cubDecoded ] = uint8_t( unGroup >> 16 );
			pubOut[ cubDecoded + 1 ] = uint8_t( unGroup >> 8 );
			pubOut[ cubDecoded + 2 ] = uint8_t( unGroup );
			cubDecoded += 3;
			i += 4;
		}
		// The fast loop may have consumed the last character, leaving nothing to read at i.
		if ( i >= cchData )
			break;

		// Unsigned, so that bytes from 0x80 up don't become negative table indexes.
		const unsigned char ch = ( unsigned char )pchData[ i ];
		const int nValue = rgnValue[ ch ];
		if ( nValue == k_nEnd )
			break;
		if ( nValue < 0 )
		{
			// Skipping leaves the accumulator as it is, so a group may be split by whitespace or
			// ignored characters.
			if ( bIgnoreInvalidCharacters || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' )
				continue;
			// The digits read so far still count, as at the end of the text.
			BEmitTail( unAccumulator );
			*pcubDecodedData = cubDecoded;
			return false;
		}
		unAccumulator = ( unAccumulator << 6 ) | uint32_t( nValue );
		if ( unAccumulator & 0x1000000 )
		{
			const uint8_t rgubGroup[ 3 ] = { uint8_t( unAccumulator >> 16 ), uint8_t( unAccumulator >> 8 ), uint8_t( unAccumulator ) };
			// Back to the bare marker, which also lets the fast loop start again at the next
			// character.
			unAccumulator = 1;
			if ( !bSizeQuery && cubCapacity - cubDecoded >= 3 )
			{
				pubOut[ cubDecoded ] = rgubGroup[ 0 ];
				pubOut[ cubDecoded + 1 ] = rgubGroup[ 1 ];
				pubOut[ cubDecoded + 2 ] = rgubGroup[ 2 ];
				cubDecoded += 3;
				continue;
			}
			// Reached for a size query or with fewer than three bytes of room. In the latter case
			// BEmit fills the buffer to its end, so the count reported is the full capacity.
			if ( !BEmit( rgubGroup, 3 ) )
			{
				AssertMsg( false, "CCrypto::Base64Decode: insufficient output buffer (up to n*3/4+2 bytes required)" );
				*pcubDecodedData = cubCapacity;
				return false;
			}
		}
	}

	if ( !BEmitTail( unAccumulator ) )
	{
		AssertMsg( false, "CCrypto::Base64Decode: insufficient output buffer (up to n*3/4+2 bytes required)" );
		*pcubDecodedData = cubCapacity;
		return false;
	}
	*pcubDecodedData = cubDecoded;
	return true;
}

// Translates the text to padded plain Base64 and hands it to Base64Decode. A negative cchData
// means the text is terminated; otherwise it is an upper limit and an earlier terminator still
// ends the text.
bool CCrypto::Base64UrlDecode( void *pDecodedData, uint32_t *pcubDecodedData, const char *pchData, int cchData )
{
	if ( pcubDecodedData == nullptr )
	{
		Assert( pcubDecodedData );
		return false;
	}
	const size_t cchText = pchData == nullptr ? 0 : cchData < 0 ? strlen( pchData ) : strnlen( pchData, size_t( cchData ) );
	// A remainder of one character holds just 6 bits, too few for a byte. *pcubDecodedData is left
	// unchanged in this case.
	if ( cchText % 4 == 1 )
		return false;
	if ( cchText == 0 )
	{
		*pcubDecodedData = 0;
		return true;
	}

	// Remainders of 2 and 3 need two and one '='; the third extra character is for the terminator.
	CUtlString strText( cchText + 3 );
	char *pchText = strText.Access();
	// The other characters pass through unchanged, so '+' and '/' are accepted as well.
	for ( size_t i = 0; i < cchText; ++i )
		pchText[ i ] = pchData[ i ] == '-' ? '+' : pchData[ i ] == '_' ? '/' : pchData[ i ];
	size_t cch = cchText;
	for ( ; cch % 4 != 0; ++cch )
		pchText[ cch ] = '=';
	pchText[ cch ] = '\0';
	// Passing true makes the decoder skip characters outside the alphabet instead of failing on
	// them.
	return Base64Decode( pchText, uint32_t( cch ), pDecodedData, pcubDecodedData, true );
}
