// Case mapping of single code points from the generated tables, and the in-place case conversions of
// owned texts. The string conversions themselves are the conversion loop (strtools_unicode_convert.cpp).

#include <cstring>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools_unicode.h"
#include "strata/strtools_unicode_case_tables.h"
#include "strata/strtools_unicode_casemap.h"
#include "zuza0/dbg.h"

namespace
{

#include "strata/strtools_unicode_case_tables.inc"

template < typename T, int N >
constexpr int ArrayCount( const T ( & )[ N ] )
{
	return N;
}

// Code points that move by a fixed offset, outside the tables' windows.
struct CaseOffsetRange_t
{
	uint32_t m_unFirst;
	// Inclusive, unlike the first-and-count form of the table ranges.
	uint32_t m_unLast;
	int32_t m_nDelta;
};

// Each row has its mirror in the lower table and the two must stay in step: U+FF41 - 32 is U+FF21,
// and U+FF21 + 32 is U+FF41.
const CaseOffsetRange_t k_rgUpperOffsets[] = {
	{ 0xFF41, 0xFF5A, -32 },
	{ 0x10428, 0x1044F, -40 },
	{ 0x10CC0, 0x10CF2, -64 },
	{ 0x118C0, 0x118DF, -32 },
};
const CaseOffsetRange_t k_rgLowerOffsets[] = {
	{ 0xFF21, 0xFF3A, 32 },
	{ 0x10400, 0x10427, 40 },
	{ 0x10C80, 0x10CB2, 64 },
	{ 0x118A0, 0x118BF, 32 },
};

// The range of the window's table that holds c, or null.
const CaseRange_t *FindRange( const CaseWindow_t *pWindows, int cWindows, uint32_t c )
{
	for ( int iWindow = 0; iWindow < cWindows; ++iWindow )
	{
		// The first window that contains c decides. If none of its ranges holds c the answer is
		// null, and later windows are not tried.
		const CaseWindow_t &window = pWindows[ iWindow ];
		if ( c < window.m_unFirst || c > window.m_unLast )
			continue;
		// The last entry whose first code point is at or below c.
		int lo = 0;
		// The ranges must be sorted by first code point, and a window needs at least one, since
		// entry 0 is read even when the loop doesn't run.
		int hi = window.m_cRanges;
		while ( hi - lo > 1 )
		{
			const int mid = ( lo + hi ) / 2;
			if ( c >= window.m_pRanges[ mid ].m_unFirst )
				lo = mid;
			else
				hi = mid;
		}
		const CaseRange_t &range = window.m_pRanges[ lo ];
		// The search only finds a candidate: c may lie below the first range or in the gap after
		// the one found, so both ends are checked.
		if ( c >= range.m_unFirst && c < uint32_t( range.m_unFirst ) + range.m_unCount )
			return &range;
		return nullptr;
	}
	return nullptr;
}

// Tries the fixed offsets first and then the windows. A code point found in neither is returned
// unchanged, so callers can pass any value.
uint32_t MapByPairs( uint32_t c, const CaseOffsetRange_t *pOffsets, int cOffsets, const CaseWindow_t *pWindows, int cWindows,
	const int32_t *pDeltas )
{
	for ( int i = 0; i < cOffsets; ++i )
	{
		if ( c >= pOffsets[ i ].m_unFirst && c <= pOffsets[ i ].m_unLast )
			return uint32_t( int64_t( c ) + pOffsets[ i ].m_nDelta );
	}
	const CaseRange_t *pRange = FindRange( pWindows, cWindows, c );
	if ( !pRange )
		return c;
	// Index 0 marks a range of alternating pairs. Code points at an even distance from its start
	// move by the first delta and those at an odd distance are already mapped: in a range starting
	// at 0x100, 0x100 and 0x102 move while 0x101 stays.
	if ( pRange->m_unIndex == 0 )
		return ( ( c - pRange->m_unFirst ) & 1 ) ? c : uint32_t( int64_t( c ) + pDeltas[ 0 ] );
	// Any other index selects one delta for the whole range. The 64-bit sum lets a negative delta
	// work on the unsigned code point.
	return uint32_t( int64_t( c ) + pDeltas[ pRange->m_unIndex ] );
}

// The expansion index of c in a full table, 0 for none.
int FullIndex( const CaseWindow_t *pWindows, int cWindows, uint32_t c )
{
	// Here index 0 means no expansion, not alternating pairs as in MapByPairs, so entry 0 of an
	// expansion table is never used.
	const CaseRange_t *pRange = FindRange( pWindows, cWindows, c );
	return pRange ? pRange->m_unIndex : 0;
}

// Letters for Q_UnicodeIsAlpha above the ASCII range.
const uint32_t k_rgunAlphaRanges[][ 2 ] = {
	{ 0x0041, 0x005A }, { 0x0061, 0x007A }, { 0x00AA, 0x00AA }, { 0x00B5, 0x00B5 }, { 0x00BA, 0x00BA }, { 0x00C0, 0x00D6 },
	{ 0x00D8, 0x00F6 }, { 0x00F8, 0x00FF }, { 0x0100, 0x02C1 }, { 0x0370, 0x0374 }, { 0x0376, 0x0377 }, { 0x037A, 0x037D },
	{ 0x037F, 0x037F }, { 0x0386, 0x0386 }, { 0x0388, 0x038A }, { 0x038C, 0x038C }, { 0x038E, 0x03A1 }, { 0x03A3, 0x03F5 },
	{ 0x03F7, 0x03FF }, { 0x0400, 0x0481 }, { 0x048A, 0x052F }, { 0x0E01, 0x0E3A }, { 0x0E40, 0x0E59 }, { 0x1E00, 0x1F15 },
	{ 0x1F18, 0x1F1D }, { 0x1F20, 0x1F45 }, { 0x1F48, 0x1F4D }, { 0x1F50, 0x1F57 }, { 0x1F59, 0x1F59 }, { 0x1F5B, 0x1F5B },
	{ 0x1F5D, 0x1F5D }, { 0x1F5F, 0x1F7D }, { 0x1F80, 0x1FB4 }, { 0x1FB6, 0x1FBC }, { 0x1FBE, 0x1FBE }, { 0x1FC2, 0x1FC4 },
	{ 0x1FC6, 0x1FCC }, { 0x1FD0, 0x1FD3 }, { 0x1FD6, 0x1FDB }, { 0x1FE0, 0x1FEC }, { 0x1FF2, 0x1FF4 }, { 0x1FF6, 0x1FFC },
	{ 0x3041, 0x3096 }, { 0x309D, 0x309F }, { 0x30A1, 0x30FA }, { 0x30FC, 0x30FF }, { 0x3400, 0x4DBF }, { 0x4E00, 0x9FFC },
	{ 0xAC00, 0xD7A3 }, { 0xFF10, 0xFF19 }, { 0xFF21, 0xFF3A }, { 0xFF41, 0xFF5A }, { 0xFF66, 0xFFBE }, { 0xFFC2, 0xFFC7 },
	{ 0xFFCA, 0xFFCF }, { 0xFFD2, 0xFFD7 }, { 0xFFDA, 0xFFDC },
};

constexpr int k_cchChangeCaseStack = 2000;
// Counted in wchar_t elements, while the limit above is in bytes.
constexpr int k_cwchChangeCaseStack = 1000;

} // namespace

CaseTablesView_t UnicodeCaseTablesUpper()
{
	// The simple views carry deltas and an expansion count of 0; the full views carry no deltas
	// and a count of expansions.
	return { s_rgUpperWindows, ArrayCount( s_rgUpperWindows ), s_rgUpperDeltas, ArrayCount( s_rgUpperDeltas ), 0 };
}

CaseTablesView_t UnicodeCaseTablesLower()
{
	return { s_rgLowerWindows, ArrayCount( s_rgLowerWindows ), s_rgLowerDeltas, ArrayCount( s_rgLowerDeltas ), 0 };
}

CaseTablesView_t UnicodeCaseTablesFullUpper()
{
	return { s_rgFullUpperWindows, ArrayCount( s_rgFullUpperWindows ), nullptr, 0, ArrayCount( s_rgFullUpperExpansions ) };
}

CaseTablesView_t UnicodeCaseTablesFullLower()
{
	return { s_rgFullLowerWindows, ArrayCount( s_rgFullLowerWindows ), nullptr, 0, ArrayCount( s_rgFullLowerExpansions ) };
}

uint32_t Q_UnicodeToUpper( uint32_t c )
{
	// 0xF7 is the division sign and has no case. 0xFF is left to the tables because its capital,
	// U+0178, is not 32 below it.
	if ( c < 0xFF )
		return ( ( c >= 'a' && c <= 'z' ) || ( c >= 0xE0 && c != 0xF7 ) ) ? c - 32 : c;
	return MapByPairs( c, k_rgUpperOffsets, ArrayCount( k_rgUpperOffsets ), s_rgUpperWindows, ArrayCount( s_rgUpperWindows ), s_rgUpperDeltas );
}

uint32_t Q_UnicodeToLower( uint32_t c )
{
	// 0xD7 is the multiplication sign, and 0xDF is already a small letter, so the range ends at
	// 0xDE. For example 0xC9 gives 0xE9.
	if ( c < 0x100 )
		return ( ( c >= 'A' && c <= 'Z' ) || ( c >= 0xC0 && c <= 0xDE && c != 0xD7 ) ) ? c + 32 : c;
	return MapByPairs( c, k_rgLowerOffsets, ArrayCount( k_rgLowerOffsets ), s_rgLowerWindows, ArrayCount( s_rgLowerWindows ), s_rgLowerDeltas );
}

// pOut needs room for three code points; the return value is how many are used. The simple mapping
// wins, and the expansion table is asked only when it leaves c unchanged, as it does for U+00DF.
int Q_UnicodeToUpperFull( uint32_t c, uint32_t *pOut )
{
	pOut[ 0 ] = Q_UnicodeToUpper( c );
	pOut[ 1 ] = 0;
	pOut[ 2 ] = 0;
	if ( pOut[ 0 ] != c )
		return 1;
	const int index = FullIndex( s_rgFullUpperWindows, ArrayCount( s_rgFullUpperWindows ), c );
	if ( index == 0 )
		return 1;
	const CaseExpansion3_t &expansion = s_rgFullUpperExpansions[ index ];
	int n = 0;
	// Shorter expansions are padded with zeros, so the first zero ends the copy.
	while ( n < 3 && expansion.m_rgun[ n ] != 0 )
	{
		pOut[ n ] = expansion.m_rgun[ n ];
		++n;
	}
	return n;
}

// pOut needs room for two. Unlike the upper version this doesn't apply the simple mapping: a code
// point without an expansion comes back unchanged with a count of 1, even a capital letter.
int UnicodeToLowerFull( uint32_t c, uint32_t *pOut )
{
	pOut[ 0 ] = c;
	pOut[ 1 ] = 0;
	const int index = FullIndex( s_rgFullLowerWindows, ArrayCount( s_rgFullLowerWindows ), c );
	if ( index == 0 )
		return 1;
	const CaseExpansion2_t &expansion = s_rgFullLowerExpansions[ index ];
	pOut[ 0 ] = expansion.m_rgun[ 0 ];
	pOut[ 1 ] = expansion.m_rgun[ 1 ];
	return pOut[ 1 ] ? 2 : 1;
}

bool Q_UnicodeIsAlpha( uint32_t c )
{
	if ( c < 0x80 )
		return ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' );
	// A binary search over [ lo, hi ), which relies on the ranges being sorted and not
	// overlapping. Both ends of a range are inclusive.
	int lo = 0;
	int hi = ArrayCount( k_rgunAlphaRanges );
	while ( lo < hi )
	{
		const int mid = ( lo + hi ) / 2;
		if ( c < k_rgunAlphaRanges[ mid ][ 0 ] )
			hi = mid;
		else if ( c > k_rgunAlphaRanges[ mid ][ 1 ] )
			lo = mid + 1;
		else
			return true;
	}
	return false;
}

ECaseMapMode CaseMapModeFromFlags( int nStringCaseFlags )
{
	AssertMsg( !( nStringCaseFlags & STRINGCASE_FLAG_TURKISH ), "!(nStringCaseFlags & STRINGCASE_FLAG_TURKISH)" );
	// Bit 2 is kept in the mask so that flags containing it reach the default case and are not
	// quietly ignored. The Turkish flag is not in the mask, so past the assert it has no effect on
	// the mode.
	switch ( nStringCaseFlags & ( STRINGCASE_FLAG_UPPER | 2 | STRINGCASE_FLAG_FULL ) )
	{
	case 0:
		return k_ECaseMapSimpleLower;
	case STRINGCASE_FLAG_UPPER:
		return k_ECaseMapSimpleUpper;
	case STRINGCASE_FLAG_FULL:
		return k_ECaseMapFullLower;
	case STRINGCASE_FLAG_FULL | STRINGCASE_FLAG_UPPER:
		return k_ECaseMapFullUpper;
	default:
		Assert( false );
		return k_ECaseMapSimpleUpper;
	}
}

int Q_ChangeCase( CUtlStringBuilder &sb, int nStringCaseFlags, EUnicodeConvertFlags eFlags )
{
	char rgchStack[ k_cchChangeCaseStack ];
	// With the measuring flag the return value is the full size, terminator included, even when
	// the output was cut. A result of exactly 2000 therefore still fits the stack buffer, and 2001
	// does not.
	const int cubNeeded = Q_UTF8ChangeCase( sb.Get(), rgchStack, sizeof( rgchStack ), nStringCaseFlags, eFlags | k_EUnicodeConvertMeasureTruncated );
	if ( cubNeeded > k_cchChangeCaseStack )
	{
		CUtlString strResult( ( size_t )cubNeeded );
		// The source is still the builder's own text, so the swap has to come after this call.
		const int cub = Q_UTF8ChangeCase( sb.Get(), strResult.Access(), cubNeeded, nStringCaseFlags,
			EUnicodeConvertFlags( eFlags & ~uint32_t( k_EUnicodeConvertDefault ) ) );
		// The builder takes the new block; the string leaves with the old text and frees it.
		sb.SwapWithUtlString( strResult );
		return cub;
	}
	// A builder already in an error state is left as it is, though the measured size is still
	// returned.
	if ( !sb.HasError() )
		sb.SetValue( rgchStack );
	return cubNeeded;
}

int Q_ChangeCase( CUtlString &str, int nStringCaseFlags, EUnicodeConvertFlags eFlags )
{
	CUtlStringBuilder sb;
	// The text moves into the builder and back by swapping, so this wrapper makes no copy of its
	// own. The second swap must be reached on every path, or str would be left with the builder's
	// initial content.
	sb.SwapWithUtlString( str );
	const int cub = Q_ChangeCase( sb, nStringCaseFlags, eFlags );
	sb.SwapWithUtlString( str );
	return cub;
}

int Q_ChangeCase( CUtlVector< wchar_t, CUtlMemory< wchar_t > > &vec, int nStringCaseFlags, EUnicodeConvertFlags eFlags )
{
	// The conversion gets only a pointer and finds the end by the terminator, so one must be
	// present. Testing for an empty vector first keeps the index from becoming -1. The added
	// terminator stays in the vector and is counted in the result.
	if ( vec.Count() == 0 || vec[ vec.Count() - 1 ] != 0 )
	{
		// A vector over full external memory cannot take the terminator; reading it would run past the end.
		if ( vec.Append( 0 ) < 0 )
			return 0;
	}

	wchar_t rgwchStack[ k_cwchChangeCaseStack ];
	// Sizes here are in elements, terminator included. For example a text that grows to 11
	// elements in an external block of 10 takes the new-block path, although the stack buffer held
	// it easily.
	const int cwchNeeded = Q_UTF32ChangeCase( vec.Base(), rgwchStack, k_cwchChangeCaseStack, nStringCaseFlags, eFlags | k_EUnicodeConvertMeasureTruncated );
	// A vector over external memory cannot grow, so a text longer than its block also takes a new one.
	if ( cwchNeeded > k_cwchChangeCaseStack || cwchNeeded > vec.NumAllocated() )
	{
		CUtlVector< wchar_t, CUtlMemory< wchar_t > > result;
		result.EnsureCapacity( cwchNeeded );
		result.SetCount( cwchNeeded );
		// Reads from vec while writing to result, so vec must keep its old block until the swap.
		const int cwch = Q_UTF32ChangeCase( vec.Base(), result.Base(), cwchNeeded, nStringCaseFlags,
			EUnicodeConvertFlags( eFlags & ~uint32_t( k_EUnicodeConvertDefault ) ) );
		// Only an abort on invalid input answers less than the measurement (0: the text is dropped).
		while ( result.Count() > cwch )
			result.Remove( result.Count() - 1 );
		// The vector takes the new block; the old one leaves with result (never freed when external).
		vec.Swap( result );
		return cwch;
	}
	// The result fits the memory already allocated, so this copy doesn't need to grow the vector,
	// which external memory could not do.
	vec.CopyFrom( rgwchStack, cwchNeeded );
	return cwchNeeded;
}
