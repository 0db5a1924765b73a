// Unicode conversion between UTF-8, UTF-16 and UTF-32 (the platform's 32-bit wchar_t), with one policy
// for invalid input and one rule for short destinations. Sizes are in bytes and results count the
// terminator; a null destination measures. Units are in machine byte order, no byte-order mark is read or
// written. Nothing here allocates or keeps state.
#pragma once

#include <cstdint>

typedef char16_t uchar16;
typedef wchar_t uchar32;
static_assert( sizeof( uchar32 ) == 4, "UTF-32 text is the platform's wide character, which must be 32 bits" );

// Policy word of every conversion.
enum EUnicodeConvertFlags : uint32_t
{
	k_EUnicodeConvertReplaceInvalid = 0,  // each invalid sequence becomes one '?'
	k_EUnicodeConvertSkipInvalid = 1,     // each invalid sequence is dropped (wins over fail)
	k_EUnicodeConvertFailOnInvalid = 2,   // the first invalid sequence empties the destination, result 0
	k_EUnicodeConvertDefault = 4,         // the value most callers pass; the conversion does not read it
	k_EUnicodeConvertMeasureTruncated = 8 // a full destination stops writing, not measuring
};

inline EUnicodeConvertFlags operator|( EUnicodeConvertFlags a, EUnicodeConvertFlags b )
{
	return EUnicodeConvertFlags( uint32_t( a ) | uint32_t( b ) );
}

// NUL-terminated converters: (source, destination, destination size in bytes, flags) -> bytes written
// including the terminator, or needed when the destination is null. Text is never cut inside a character.
int Q_UTF8ToUTF16( const char *pUTF8, uchar16 *pUTF16, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags );
int Q_UTF8ToUTF32( const char *pUTF8, uchar32 *pUTF32, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags );
int Q_UTF16ToUTF8( const uchar16 *pUTF16, char *pUTF8, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags );
int Q_UTF16ToUTF32( const uchar16 *pUTF16, uchar32 *pUTF32, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags );
int Q_UTF32ToUTF8( const uchar32 *pUTF32, char *pUTF8, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags );
int Q_UTF32ToUTF16( const uchar32 *pUTF32, uchar16 *pUTF16, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags );
// Counted converters: exactly cchSrc source units, a zero unit among them is an ordinary character.
int Q_UTF32ToUTF8N( const uchar32 *pUTF32, int cchSrc, char *pUTF8, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags );
int Q_UTF32ToUTF16N( const uchar32 *pUTF32, int cchSrc, uchar16 *pUTF16, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags );

// In-place repair of each form under the flags' policy; returns the new size in bytes with the terminator.
int Q_RepairUTF8( char *pUTF8, EUnicodeConvertFlags eFlags );
int Q_RepairUTF16( uchar16 *pUTF16, EUnicodeConvertFlags eFlags );
int Q_RepairUTF32( uchar32 *pUTF32, EUnicodeConvertFlags eFlags );

// One code point. The decoders return the units consumed (UTF-8: 1, 2, 3, 4, or 6 for a surrogate pair
// written as two 3-byte sequences); on invalid input *pCodePoint is '?' and *pbError is set. A decoder
// never consumes a terminator as part of a longer sequence. The encoders neither test validity nor
// terminate.
int Q_DecodeUTF8( const char *pUTF8, uint32_t *pCodePoint, bool *pbError );
int Q_DecodeUTF16( const uchar16 *pUTF16, uint32_t *pCodePoint, bool *pbError );
int Q_EncodeUTF8( uint32_t codePoint, char *pUTF8 );
int Q_EncodeUTF16( uint32_t codePoint, uchar16 *pUTF16 );
int Q_UTF8CharLength( uint32_t codePoint );
int Q_UTF16CharLength( uint32_t codePoint );
// Not above U+10FFFF, no surrogate, no U+xxFFFE/U+xxFFFF, not U+FDD0..U+FDEF.
bool Q_IsValidCodePoint( uint32_t codePoint );

// Whole NUL-terminated strings (null not accepted).
bool Q_IsValidUTF8( const char *pUTF8 ); // also false for the six-byte surrogate-pair form
bool Q_IsValidUTF16( const uchar16 *pUTF16 );
bool Q_IsValidUTF32( const uchar32 *pUTF32 );
int Q_UTF8CharCount( const char *pUTF8 );     // decoding steps; an invalid sequence counts once
int Q_UTF16CharCount( const uchar16 *pUTF16 );
int Q_UTF32Len( const uchar32 *pUTF32 );
// The position after nChars decoding steps, stopping early at the terminator.
const char *Q_UTF8Advance( const char *pUTF8, int nChars );
const uchar16 *Q_UTF16Advance( const uchar16 *pUTF16, int nChars );
const uchar32 *Q_UTF32Advance( const uchar32 *pUTF32, int nChars );
