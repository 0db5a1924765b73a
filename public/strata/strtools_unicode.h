// Unicode conversion between UTF-8, UTF-16 and UTF-32 (the platform's 32-bit wchar_t), with one policy
// for invalid input and one rule for short destinations. Sizes are in bytes and results count the
// terminator; a null destination measures. Units are in machine byte order, no byte-order mark is read or
// written. Nothing here keeps state; only the Q_ChangeCase wrappers allocate (for long texts).
// Case mapping follows the case pairs and unconditional full mappings of Unicode 8.0 (no Turkish rules).
#pragma once

#include <cstdint>

class CUtlString;
class CUtlStringBuilder;
template < class T >
class CUtlMemory;
template < class T, class A >
class CUtlVector;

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

// ---------------------------------------------------------------------------------------------
// Case mapping

// Simple mappings: the case pairs only (the two maps are exact inverses); any other code point maps to
// itself, so the dotless i, the long s or a titlecase digraph stay as they are.
uint32_t Q_UnicodeToUpper( uint32_t codePoint );
uint32_t Q_UnicodeToLower( uint32_t codePoint );
// The full upper mapping into pOut[ 3 ] (slots not used are zeroed); returns the code points written,
// 1 to 3. A code point whose simple mapping changes it keeps that single result.
int Q_UnicodeToUpperFull( uint32_t codePoint, uint32_t *pOut );
bool Q_UnicodeIsAlpha( uint32_t codePoint );

// The case request of the string conversions: 0 simple lower, UPPER simple upper, FULL full lower with the
// Greek final-sigma rule, FULL | UPPER full upper. Bit 2 is ignored; any other request is reported and
// served as simple upper. TURKISH is reported and otherwise ignored.
enum EStringCaseFlags : int
{
	STRINGCASE_FLAG_UPPER = 1,
	STRINGCASE_FLAG_FULL = 8,
	STRINGCASE_FLAG_TURKISH = 16,
};

// The conversion loop with a mapping step: NUL-terminated source to a different destination of the same
// form, under the rules of the converters above (invalid input, short destinations, measuring). The UTF-8
// form counts bytes; the UTF-16 and UTF-32 forms take and return code units. A full mapping that
// lengthens the text is never cut short by the end of the source. Source and destination must differ:
// the same buffer is reported and gets an empty string and the result 0.
int Q_UTF8ChangeCase( const char *pUTF8, char *pOut, int cubOut, int nStringCaseFlags, EUnicodeConvertFlags eFlags );
int Q_UTF16ChangeCase( const uchar16 *pUTF16, uchar16 *pOut, int cchOut, int nStringCaseFlags, EUnicodeConvertFlags eFlags );
int Q_UTF32ChangeCase( const uchar32 *pUTF32, uchar32 *pOut, int cchOut, int nStringCaseFlags, EUnicodeConvertFlags eFlags );

// In place on owned text; each returns the conversion's result (bytes for the strings, units for the
// vector, terminator counted). Short texts convert through a stack buffer, long ones through an exactly
// sized heap block that then becomes the owner's. A builder in its error state is left unchanged. The
// vector ends NUL-terminated, the terminator counted in its count.
int Q_ChangeCase( CUtlStringBuilder &sb, int nStringCaseFlags, EUnicodeConvertFlags eFlags );
int Q_ChangeCase( CUtlString &str, int nStringCaseFlags, EUnicodeConvertFlags eFlags );
int Q_ChangeCase( CUtlVector< wchar_t, CUtlMemory< wchar_t > > &vec, int nStringCaseFlags, EUnicodeConvertFlags eFlags );
