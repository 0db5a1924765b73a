/*
 * Checks the Unicode decoders, encoders, converters, in-place repairs and string helpers against
 * hand-written inputs with exact results. Single characters come first, then whole conversions
 * into exact, short, tiny and null destinations, then the policies for invalid input, and last the
 * repairs, validators and counters. Converter results are sizes in bytes that include the
 * terminator, while 0 means a null source, a destination too small for one unit, or a stop under
 * the fail policy. Several tests fill the destination with a marker first, so that a write past
 * the reported end, or one where nothing should be written, can be seen.
 */
#include "strata/strtools_unicode.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// The conversion loop tests the skip bit before the fail bit and replaces when neither is set.
const EUnicodeConvertFlags k_eReplace = k_EUnicodeConvertReplaceInvalid;
const EUnicodeConvertFlags k_eSkip = k_EUnicodeConvertSkipInvalid;
const EUnicodeConvertFlags k_eFail = k_EUnicodeConvertFailOnInvalid;
// Not a policy but an addition to one: when the destination is full, the result becomes the size
// the whole text needs.
const EUnicodeConvertFlags k_eMeasure = k_EUnicodeConvertMeasureTruncated;

// Five characters in six bytes; as UTF-16 that is five units and a terminator, 12 bytes.
const char *const k_pszHello = "h\xC3\xA9llo"; // héllo, é as two bytes

} // namespace

TEST( UnicodeDecode, UTF8SequenceLengthsAndValidity )
{
	// The length is the number of bytes consumed, on errors too, since that is where decoding
	// resumes. An invalid sequence yields '?' as its code point.
	struct Case { const char *psz; int len; uint32_t cp; bool bError; };
	// A broken sequence ends before the first byte that cannot continue it, so the 'A' after E4 is
	// still read as a character. The literals are split there because a hex escape would otherwise
	// take the 'A' as another digit. In the pair form, ED A0 BD is 0xD83D and ED B8 80 is 0xDE00,
	// which join to 0x10000 + ( 0x3D << 10 ) + 0x200 = 0x1F600.
	const Case cases[] = {
		{ "A", 1, 'A', false },
		{ "", 1, 0, false },
		{ "\x7F", 1, 0x7F, false },
		{ "\xC2\x80", 2, 0x80, false },
		{ "\xDF\xBF", 2, 0x7FF, false },
		{ "\xE0\xA0\x80", 3, 0x800, false },
		{ "\xEF\xBF\xBD", 3, 0xFFFD, false },
		{ "\xF0\x90\x80\x80", 4, 0x10000, false },
		{ "\xF4\x8F\xBF\xBD", 4, 0x10FFFD, false },
		{ "\xED\xA0\xBD\xED\xB8\x80", 6, 0x1F600, false }, // surrogate pair as two 3-byte sequences
		{ "\xC0\x80", 2, '?', true },                      // overlong zero
		{ "\xE0\x80\x80", 3, '?', true },                  // overlong
		{ "\xF0\x80\x80\x80", 4, '?', true },              // overlong
		{ "\xE4" "A", 1, '?', true },                      // lead without continuation
		{ "\xE4\xB8" "A", 2, '?', true },
		{ "\xF0\x9F\x98" "A", 3, '?', true },
		{ "\x80", 1, '?', true },                          // stray continuation
		{ "\xF8\x88\x80\x80\x80", 1, '?', true },          // lead beyond 0xF7
		{ "\xED\xA0\x80", 3, '?', true },                  // lone high surrogate
		{ "\xED\xB0\x80", 3, '?', true },                  // lone low surrogate
		{ "\xEF\xBF\xBE", 3, '?', true },                  // U+FFFE
		{ "\xEF\xBF\xBF", 3, '?', true },                  // U+FFFF
		{ "\xEF\xB7\x90", 3, '?', true },                  // U+FDD0
		{ "\xEF\xB7\xAF", 3, '?', true },                  // U+FDEF
		{ "\xEF\xB7\xB0", 3, 0xFDF0, false },
		{ "\xF0\x9F\xBF\xBE", 4, '?', true },              // U+1FFFE
		{ "\xF4\x90\x80\x80", 4, '?', true },              // above U+10FFFF
		{ "\xED\xAF\xBF\xED\xBF\xBF", 6, '?', true },      // pair form of U+10FFFF, a non-character
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::PrintToString( std::string( c.psz ) ) );
		// Both outputs start with values the case does not expect, so a decoder that leaves one
		// unset fails.
		uint32_t cp = 0xDEAD;
		bool bError = !c.bError;
		EXPECT_EQ( c.len, Q_DecodeUTF8( c.psz, &cp, &bError ) );
		EXPECT_EQ( c.cp, cp );
		EXPECT_EQ( c.bError, bError );
	}
}

TEST( UnicodeDecode, UTF16UnitsAndValidity )
{
	struct Case { std::u16string s; int len; uint32_t cp; bool bError; };
	const Case cases[] = {
		{ u"A", 1, 'A', false },
		{ std::u16string( { 0xD83D, 0xDE00 } ), 2, 0x1F600, false },
		{ std::u16string( { 0xDBFF, 0xDFFD } ), 2, 0x10FFFD, false },
		{ std::u16string( { 0xDBFF, 0xDFFF } ), 2, '?', true },
		{ std::u16string( { 0xDE00 } ), 1, '?', true },
		{ std::u16string( { 0xD83D, 'A' } ), 1, '?', true },
		{ std::u16string( { 0xD83D } ), 1, '?', true },
		{ std::u16string( { 0xFFFE } ), 1, '?', true },
		{ std::u16string( { 0xFDD5 } ), 1, '?', true },
	};
	for ( const Case &c : cases )
	{
		uint32_t cp = 0;
		bool bError = !c.bError;
		EXPECT_EQ( c.len, Q_DecodeUTF16( c.s.c_str(), &cp, &bError ) ) << std::hex << int( c.s[ 0 ] );
		EXPECT_EQ( c.cp, cp );
		EXPECT_EQ( c.bError, bError );
	}
}

TEST( UnicodeDecode, EncodersAndLengths )
{
	struct Case { uint32_t cp; const char *pszUTF8; int len16; };
	// Values on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
	// 0x10000. The encoders do not judge validity: 0xFFFF and 0x10FFFF are non-characters and are
	// still encoded.
	const Case cases[] = {
		{ 0x41, "A", 1 }, { 0x7F, "\x7F", 1 }, { 0x80, "\xC2\x80", 1 }, { 0x7FF, "\xDF\xBF", 1 },
		{ 0x800, "\xE0\xA0\x80", 1 }, { 0xFFFF, "\xEF\xBF\xBF", 1 }, { 0x10000, "\xF0\x90\x80\x80", 2 },
		{ 0x10FFFF, "\xF4\x8F\xBF\xBF", 2 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cp );
		// Four bytes is the longest sequence, with no room for a terminator, so the text is
		// compared by the returned length.
		char rgch[ 4 ];
		int len8 = Q_EncodeUTF8( c.cp, rgch );
		EXPECT_EQ( std::string( c.pszUTF8 ), std::string( rgch, len8 ) );
		EXPECT_EQ( len8, Q_UTF8CharLength( c.cp ) );
		uchar16 rgu[ 2 ];
		EXPECT_EQ( c.len16, Q_EncodeUTF16( c.cp, rgu ) );
		EXPECT_EQ( c.len16, Q_UTF16CharLength( c.cp ) );
	}
	uchar16 rgu[ 2 ];
	// 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, go on 0xD800 and its lower ten, 0x200,
	// on 0xDC00.
	Q_EncodeUTF16( 0x1F600, rgu );
	EXPECT_EQ( 0xD83D, rgu[ 0 ] );
	EXPECT_EQ( 0xDE00, rgu[ 1 ] );

	EXPECT_TRUE( Q_IsValidCodePoint( 0 ) );
	// The highest valid code point is 0x10FFFD, because the last two values of each plane are
	// non-characters; 0x5FFFF below fails for the same reason.
	EXPECT_TRUE( Q_IsValidCodePoint( 0x10FFFD ) );
	EXPECT_FALSE( Q_IsValidCodePoint( 0x110000 ) );
	EXPECT_FALSE( Q_IsValidCodePoint( 0xD800 ) );
	EXPECT_FALSE( Q_IsValidCodePoint( 0xDFFF ) );
	EXPECT_FALSE( Q_IsValidCodePoint( 0x5FFFF ) );
}

TEST( UnicodeConvert, ShortDestinationsNeverSplitACharacter )
{
	uchar16 rgu[ 8 ];
	EXPECT_EQ( 12, Q_UTF8ToUTF16( k_pszHello, rgu, 12, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( std::u16string( u"h\u00e9llo" ), rgu );

	memset( rgu, 0xAB, sizeof( rgu ) );
	// Ten bytes are five units: four characters and the terminator. The sixth unit must keep its
	// marker.
	EXPECT_EQ( 10, Q_UTF8ToUTF16( k_pszHello, rgu, 10, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( std::u16string( u"h\u00e9ll" ), rgu );
	EXPECT_EQ( 0xABAB, rgu[ 5 ] );

	// The text is cut as before, but the result counts the four units written, the 'o' that did
	// not fit and the terminator: 6 * 2 = 12.
	EXPECT_EQ( 12, Q_UTF8ToUTF16( k_pszHello, rgu, 10, k_eMeasure ) );
	EXPECT_EQ( std::u16string( u"h\u00e9ll" ), rgu );
	EXPECT_EQ( 10, Q_UTF8ToUTF16( k_pszHello, rgu, 11, k_EUnicodeConvertDefault ) ); // an odd byte holds no unit

	// A 4-byte character with fewer than five bytes of room is not written.
	const uchar32 rgEmoji[] = { 'a', 0x1F600, 'b', 0 };
	char sz[ 8 ];
	memset( sz, '#', sizeof( sz ) );
	// After 'a' the emoji needs 1 + 4 + 1 = 6 bytes and only 5 exist. Conversion stops there; the
	// 'b', which would fit, is not pulled forward.
	EXPECT_EQ( 2, Q_UTF32ToUTF8( rgEmoji, sz, 5, k_EUnicodeConvertDefault ) );
	EXPECT_STREQ( "a", sz );
	EXPECT_EQ( '#', sz[ 2 ] );
	EXPECT_EQ( 6, Q_UTF32ToUTF8( rgEmoji, sz, 6, k_EUnicodeConvertDefault ) );
	EXPECT_STREQ( "a\xF0\x9F\x98\x80", sz );
	// One byte written, four for the emoji, one for 'b' and one for the terminator.
	EXPECT_EQ( 7, Q_UTF32ToUTF8( rgEmoji, sz, 5, k_eMeasure ) );
	EXPECT_STREQ( "a", sz );
	EXPECT_EQ( 7, Q_UTF32ToUTF8( rgEmoji, nullptr, 0, k_eReplace ) );

	// A surrogate pair in UTF-16 needs both units plus the terminator.
	EXPECT_EQ( 4, Q_UTF32ToUTF16( rgEmoji, rgu, 6, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( 'a', rgu[ 0 ] );
	EXPECT_EQ( 0, rgu[ 1 ] );
}

TEST( UnicodeConvert, MeasuringAndTinyDestinations )
{
	EXPECT_EQ( 12, Q_UTF8ToUTF16( k_pszHello, nullptr, 0, k_EUnicodeConvertDefault ) );
	// With a null destination the size argument plays no part.
	EXPECT_EQ( 24, Q_UTF8ToUTF32( k_pszHello, nullptr, 123, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( 1, Q_UTF16ToUTF8( u"", nullptr, 0, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( 2, Q_UTF8ToUTF16( "", nullptr, 0, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( 4, Q_UTF8ToUTF32( "", nullptr, 0, k_EUnicodeConvertDefault ) );

	uchar32 rgw[ 2 ] = { 'x', 'x' };
	// Less than one whole unit of room leaves no place even for a terminator, so the result is 0
	// and the buffer is untouched.
	for ( int cub = 0; cub < 4; ++cub )
		EXPECT_EQ( 0, Q_UTF8ToUTF32( "a", rgw, cub, k_EUnicodeConvertDefault ) ) << cub;
	EXPECT_EQ( 'x', rgw[ 0 ] );
	uchar16 rgu[ 1 ] = { 'x' };
	EXPECT_EQ( 0, Q_UTF8ToUTF16( "a", rgu, 1, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( 'x', rgu[ 0 ] );
	char ch = 'x';
	EXPECT_EQ( 0, Q_UTF16ToUTF8( u"a", &ch, 0, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( 'x', ch );
	// Room for exactly the terminator gives an empty string and the result 1, distinct from the 0
	// above.
	EXPECT_EQ( 1, Q_UTF16ToUTF8( u"a", &ch, 1, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( '\0', ch );
}

TEST( UnicodeConvert, InvalidInputPolicies )
{
	struct Case { const char *pszIn; EUnicodeConvertFlags eFlags; std::u16string expected; int result; };
	// Skipping the only character leaves an empty string of size 2, whereas failing returns 0.
	// Failing also discards what was already written, as "ab\xFF" shows.
	const Case cases[] = {
		{ "\xC0\x80", k_eReplace, u"?", 4 },
		{ "\xC0\x80", k_eSkip, u"", 2 },
		{ "\xC0\x80", k_eFail, u"", 0 },
		{ "\xC0\x80", k_eSkip | k_eFail, u"", 2 }, // skipping wins
		{ "\xE4" "A", k_eReplace, u"?A", 6 },
		{ "a\xED\xA0\x80" "b", k_eReplace, u"a?b", 8 },
		{ "a\xEF\xBF\xBE" "b\xEF\xB7\x90\xF4\x90\x80\x80", k_eReplace, u"a?b??", 12 },
		{ "a\xEF\xBF\xBE" "b", k_eSkip, u"ab", 6 },
		{ "ab\xFF" "cd", k_eFail, u"", 0 },
		{ "x\xED\xA0\xBD\xED\xB8\x80", k_eFail, std::u16string( { 'x', 0xD83D, 0xDE00 } ), 8 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::PrintToString( std::string( c.pszIn ) ) + " flags " + std::to_string( c.eFlags ) );
		uchar16 rgu[ 16 ];
		EXPECT_EQ( c.result, Q_UTF8ToUTF16( c.pszIn, rgu, sizeof( rgu ), c.eFlags ) );
		EXPECT_EQ( c.expected, rgu );
		// Measuring follows the same policy: it sizes a buffer for exactly this text.
		EXPECT_EQ( c.result, Q_UTF8ToUTF16( c.pszIn, nullptr, 0, c.eFlags ) );
	}
}

TEST( UnicodeConvert, MeasureAfterFullDestination )
{
	// Four units hold "abc" and its terminator. The full size under replacing is three written,
	// 'd', '?', 'f' and the terminator: 7 * 2 = 14; skipping drops the '?' and gives 12.
	uchar16 rgu[ 4 ];
	// "abc" fits, "d" does not; the rest is measured under the policy.
	EXPECT_EQ( 14, Q_UTF8ToUTF16( "abcd\xFF" "f", rgu, 8, k_eMeasure ) );
	EXPECT_EQ( std::u16string( u"abc" ), rgu );
	EXPECT_EQ( 12, Q_UTF8ToUTF16( "abcd\xFF" "f", rgu, 8, k_eMeasure | k_eSkip ) );
	// Under fail, the invalid byte stops the measurement: written units plus the one that did not fit,
	// with no unit for the terminator; the truncated text stays.
	EXPECT_EQ( 8, Q_UTF8ToUTF16( "abcd\xFF" "f", rgu, 8, k_eMeasure | k_eFail ) );
	EXPECT_EQ( std::u16string( u"abc" ), rgu );
	// The character that did not fit counts its full size.
	EXPECT_EQ( 12, Q_UTF8ToUTF16( "abc\xF0\x9F\x98\x80", rgu, 8, k_eMeasure ) );
}

TEST( UnicodeConvert, SurrogatePairFormInEveryConverter )
{
	// U+1F600 written as two three-byte surrogates. The decoder joins them without an error, so
	// even the fail policy lets them through.
	const char *pszPairForm = "\xED\xA0\xBD\xED\xB8\x80";
	uchar16 rgu[ 4 ];
	EXPECT_EQ( 6, Q_UTF8ToUTF16( pszPairForm, rgu, sizeof( rgu ), k_eFail ) );
	EXPECT_EQ( 0xD83D, rgu[ 0 ] );
	EXPECT_EQ( 0xDE00, rgu[ 1 ] );
	uchar32 rgw[ 2 ];
	EXPECT_EQ( 8, Q_UTF8ToUTF32( pszPairForm, rgw, sizeof( rgw ), k_eFail ) );
	EXPECT_EQ( uchar32( 0x1F600 ), rgw[ 0 ] );

	// The validator is stricter than the decoder and rejects the pair form. Repair rewrites its
	// six bytes as the four-byte sequence, after which the text is valid.
	EXPECT_FALSE( Q_IsValidUTF8( pszPairForm ) );
	char sz[] = "\xED\xA0\xBD\xED\xB8\x80";
	EXPECT_EQ( 5, Q_RepairUTF8( sz, k_eFail ) );
	EXPECT_STREQ( "\xF0\x9F\x98\x80", sz );
	EXPECT_TRUE( Q_IsValidUTF8( sz ) );
}

TEST( UnicodeConvert, UTF16Sources )
{
	struct Case { std::u16string in; std::string expected; };
	const Case cases[] = {
		{ std::u16string( { 0xD83D, 0xDE00 } ), "\xF0\x9F\x98\x80" },
		{ std::u16string( { 0xDE00 } ), "?" },
		{ std::u16string( { 0xD83D, 'A' } ), "?A" },
		{ std::u16string( { 'x', 0xFFFF, 'y' } ), "x?y" },
	};
	for ( const Case &c : cases )
	{
		char sz[ 16 ];
		EXPECT_EQ( int( c.expected.size() + 1 ), Q_UTF16ToUTF8( c.in.c_str(), sz, sizeof( sz ), k_EUnicodeConvertDefault ) );
		EXPECT_EQ( c.expected, sz );
	}
	uchar32 rgw[ 4 ];
	const uchar16 rgPair[] = { 0xD83D, 0xDE00, 0 };
	EXPECT_EQ( 8, Q_UTF16ToUTF32( rgPair, rgw, sizeof( rgw ), k_eFail ) );
	EXPECT_EQ( uchar32( 0x1F600 ), rgw[ 0 ] );
}

TEST( UnicodeConvert, CountedSourcesConvertZeroUnits )
{
	// No terminator follows the 'b', so only the count bounds the read.
	const uchar32 rgw[] = { 'a', 0, 'b' };
	char sz[ 8 ];
	memset( sz, '#', sizeof( sz ) );
	EXPECT_EQ( 4, Q_UTF32ToUTF8N( rgw, 3, sz, sizeof( sz ), k_EUnicodeConvertDefault ) );
	// The zero in the middle is converted like any other character, so memcmp is needed; a string
	// compare would stop there.
	EXPECT_EQ( 0, memcmp( sz, "a\0b\0", 4 ) );
	EXPECT_EQ( 4, Q_UTF32ToUTF8N( rgw, 3, nullptr, 0, k_EUnicodeConvertDefault ) );

	uchar16 rgu[ 4 ];
	EXPECT_EQ( 8, Q_UTF32ToUTF16N( rgw, 3, rgu, sizeof( rgu ), k_EUnicodeConvertDefault ) );
	EXPECT_EQ( 'b', rgu[ 2 ] );
	EXPECT_EQ( 0, rgu[ 3 ] );

	// Both counts mean an empty source. Passed on unclamped, -5 would select the terminated walk
	// and convert the "a".
	for ( int cch : { 0, -5 } )
	{
		sz[ 0 ] = '#';
		EXPECT_EQ( 1, Q_UTF32ToUTF8N( rgw, cch, sz, sizeof( sz ), k_EUnicodeConvertDefault ) );
		EXPECT_EQ( '\0', sz[ 0 ] );
	}
}

TEST( UnicodeConvert, NullSourceAsserts )
{
	CAssertCapture capture;
	char sz[ 4 ] = "xyz";
	EXPECT_EQ( 0, Q_UTF16ToUTF8( nullptr, sz, sizeof( sz ), k_EUnicodeConvertDefault ) );
	EXPECT_STREQ( "", sz );
	// With no destination either, the null source still asserts and returns 0, which makes the
	// second captured message.
	EXPECT_EQ( 0, Q_UTF32ToUTF8N( nullptr, 3, nullptr, 0, k_EUnicodeConvertDefault ) );
	EXPECT_EQ( 2, capture.CountOf( "invalid input pointer" ) ) << capture.All();
}

TEST( UnicodeRepair, RepairsInPlace )
{
	char sz[] = "a\xC0\x80" "b\xE4" "c";
	EXPECT_EQ( 6, Q_RepairUTF8( sz, k_eReplace ) );
	EXPECT_STREQ( "a?b?c", sz );
	char szSkip[] = "a\xC0\x80" "b\xE4" "c";
	EXPECT_EQ( 4, Q_RepairUTF8( szSkip, k_eSkip ) );
	EXPECT_STREQ( "abc", szSkip );
	char szFail[] = "a\xC0\x80" "b";
	// A failed repair destroys the text: the buffer is left empty, without the "a" that came
	// before the error.
	EXPECT_EQ( 0, Q_RepairUTF8( szFail, k_eFail ) );
	EXPECT_STREQ( "", szFail );

	uchar16 rgu[] = { 'a', 0xDE00, 0xD83D, 0xDE00, 0 };
	// The lone low surrogate becomes '?', while the pair after it stays whole: four units and the
	// terminator, 10 bytes.
	EXPECT_EQ( 10, Q_RepairUTF16( rgu, k_eReplace ) );
	EXPECT_EQ( std::u16string( { 'a', '?', 0xD83D, 0xDE00 } ), rgu );

	uchar32 rgw[] = { 'a', 0xD800, 0x110000, 'b', 0 };
	// A surrogate and a value above 0x10FFFF are both dropped, leaving two units and the
	// terminator.
	EXPECT_EQ( 12, Q_RepairUTF32( rgw, k_eSkip ) );
	EXPECT_EQ( std::wstring( L"ab" ), rgw );
}

TEST( UnicodeStrings, ValidationCountsAndAdvance )
{
	EXPECT_TRUE( Q_IsValidUTF8( "h\xC3\xA9llo \xF0\x9F\x98\x80" ) );
	EXPECT_FALSE( Q_IsValidUTF8( "a\xE4" "A" ) );
	EXPECT_TRUE( Q_IsValidUTF8( "" ) );
	const uchar16 rgGood[] = { 'a', 0xD83D, 0xDE00, 0 };
	const uchar16 rgBad[] = { 'a', 0xDE00, 0 };
	EXPECT_TRUE( Q_IsValidUTF16( rgGood ) );
	EXPECT_FALSE( Q_IsValidUTF16( rgBad ) );
	EXPECT_TRUE( Q_IsValidUTF32( L"a\U0001F600" ) );
	const uchar32 rgBad32[] = { 'a', 0xFDD0, 0 };
	EXPECT_FALSE( Q_IsValidUTF32( rgBad32 ) );

	// Each invalid sequence is one step: 'a', E4, 'A', the 4-byte emoji.
	const char *psz = "a\xE4" "A\xF0\x9F\x98\x80";
	EXPECT_EQ( 4, Q_UTF8CharCount( psz ) );
	// Three steps of one byte each, as the invalid E4 is passed alone.
	EXPECT_EQ( psz + 3, Q_UTF8Advance( psz, 3 ) );
	// A count beyond the end stops at the terminator, and a negative one does not move.
	EXPECT_EQ( psz + 7, Q_UTF8Advance( psz, 100 ) );
	EXPECT_EQ( psz, Q_UTF8Advance( psz, -1 ) );
	EXPECT_EQ( 2, Q_UTF16CharCount( rgGood ) );
	// Two characters but three units, since the pair counts as one character.
	EXPECT_EQ( rgGood + 3, Q_UTF16Advance( rgGood, 2 ) );
	EXPECT_EQ( 2, Q_UTF32Len( L"ab" ) );
	const uchar32 *pw = L"abc";
	EXPECT_EQ( pw + 2, Q_UTF32Advance( pw, 2 ) );
}
