// CUtlStringBuilder: the slow paths (growth, replacement, formatting) behind the inline accessors.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "raro1/utlstring.h"
#include "raro1/utlstring_internal.h"
#include "raro1/utlvector.h"
#include "zuza0/qprof.h"

namespace
{
// The growth slack: half the length and 32, at most a million characters.
constexpr size_t k_nMaxSlack = 1000000;

// nBytes includes the terminator, so callers pass the character count plus 1. Blocks carry the
// same tag as those of CUtlString because they change hands in both directions.
char *AllocBuilderBlock( size_t nBytes, int nLine )
{
	return static_cast< char * >( g_pMemAllocKestrel()->Alloc( nBytes, k_szUtlStringSourceFile, nLine, 0, false ) );
}

// Null is accepted, since a builder in the error state may be in heap form without a block.
void FreeBuilderBlock( char *pch, int nLine )
{
	if ( pch )
		g_pMemAllocKestrel()->Free( pch, k_szUtlStringSourceFile, nLine );
}

} // namespace

// Never allocates: false means the length does not fit the present storage, or the builder is in
// the error state. It can also lengthen, in which case the added characters are not initialised.
bool CUtlStringBuilder::Data::TrySetLength( size_t nChars )
{
	if ( !IsHeap() )
	{
		if ( nChars > k_nInlineChars )
			return false;
		SetInlineLength( nChars );
		return true;
	}

	char *pch = HeapPointer();
	if ( HasError() || !pch || nChars > HeapCapacity() )
		return false;
	SetHeapLength( nChars );
	pch[ nChars ] = '\0';
	return true;
}

// Turns the inline form into a heap block of exactly the text's size: "raw" gets 4 bytes and
// capacity 3. If the allocation fails, the text is dropped and the builder is in the error state
// with no block.
bool CUtlStringBuilder::Data::MoveToHeap()
{
	CQProfScope scope( "CUtlStringBuilder::Data::MoveToHeap", k_nBudgetGroupRaro1 );
	// This is also true in the error state, so callers that need a usable block test HasError()
	// first.
	if ( IsHeap() )
		return true;

	const size_t nLength = Length();
	char *pch = AllocBuilderBlock( nLength + 1, __LINE__ );
	if ( !pch )
	{
		SetHeap( nullptr, 0, 0, k_nHeapFlag | k_nErrorFlag );
		return false;
	}
	// The characters must be copied out before SetHeap, which puts the heap form into the object
	// in place of the inline text.
	memcpy( pch, m_rgb, nLength );
	pch[ nLength ] = '\0';
	SetHeap( pch, nLength, nLength );
	return true;
}

// Works in either form and ends empty and inline. That also drops the error flag, which ClearError
// and AdoptBuffer rely on.
void CUtlStringBuilder::Data::FreeHeap()
{
	if ( IsHeap() )
		FreeBuilderBlock( HeapPointer(), __LINE__ );
	SetEmptyInline();
}

CUtlStringBuilder::CUtlStringBuilder( const char *pchFormat, ... )
{
	// VFormat reads the error flag and the length, so the object needs a valid state first.
	m_data.SetEmptyInline();
	va_list args;
	va_start( args, pchFormat );
	VFormat( pchFormat, args );
	va_end( args );
}

// Returns null in the error state, and also for a heap block without room, such as one taken by
// AdoptBuffer with length 0.
char *CUtlStringBuilder::GetWritable()
{
	Assert( !m_data.HasError() );
	if ( m_data.HasError() || ( m_data.IsHeap() && m_data.HeapCapacity() == 0 ) )
		return nullptr;
	return m_data.Access();
}

// Returns storage whose length is already set to nChars and whose terminator is written; the
// caller fills in the characters. With bCopyOld the old text is kept up to nChars, otherwise the
// content is unspecified. On failure it returns null and leaves the builder in the error state.
char *CUtlStringBuilder::InternalPrepareBuffer( size_t nChars, bool bCopyOld, size_t nMinCapacity )
{
	CQProfScope scope( "CUtlStringBuilder::InternalPrepareBuffer", k_nBudgetGroupRaro1 );
	Assert( nMinCapacity > Capacity() );
	Assert( nMinCapacity >= nChars );
	// Never hand out fewer characters than asked for, whatever the minimum says.
	nMinCapacity = std::max( nMinCapacity, nChars );

	if ( nMinCapacity > k_nMaxStringSize )
	{
		Assert( nMinCapacity <= k_nMaxStringSize );
		if ( !m_data.HasError() )
			SetError( true );
		return nullptr;
	}

	const size_t nOldLength = m_data.Length();
	// A heap text can come back inline here: an adopted block of capacity 11 that has to hold 12
	// characters is given up for the inline buffer.
	if ( nMinCapacity <= Data::k_nInlineChars )
	{
		if ( m_data.IsHeap() )
		{
			// The pointer is read first, because the copy below overwrites the object's own bytes.
			char *pchOld = m_data.HeapPointer();
			if ( bCopyOld && pchOld )
				memcpy( m_data.m_rgb, pchOld, std::min( nOldLength, nChars ) );
			FreeBuilderBlock( pchOld, __LINE__ );
		}
		m_data.SetInlineLength( nChars );
		return reinterpret_cast< char * >( m_data.m_rgb );
	}

	// Slack is added only when no larger minimum was asked for: 24 characters give 24 + 12 + 32 =
	// 68, while 4 characters with a minimum of 1000 give exactly 1000.
	const size_t nCapacity = nMinCapacity <= nChars ? nChars + std::min( nChars / 2 + 32, k_nMaxSlack ) : nMinCapacity;

	char *pchNew;
	if ( m_data.IsHeap() )
	{
		char *pchOld = m_data.HeapPointer();
		if ( bCopyOld )
		{
			// The result goes to pchNew first, so on failure m_data still refers to the old block.
			pchNew = static_cast< char * >( g_pMemAllocKestrel()->Realloc( pchOld, nCapacity + 1, k_szUtlStringSourceFile, __LINE__, false ) );
		}
		else
		{
			FreeBuilderBlock( pchOld, __LINE__ );
			// The freed block must be forgotten before allocating: if that fails, SetError keeps
			// whatever pointer is stored here.
			m_data.SetHeap( nullptr, 0, 0 );
			pchNew = AllocBuilderBlock( nCapacity + 1, __LINE__ );
		}
	}
	else
	{
		pchNew = AllocBuilderBlock( nCapacity + 1, __LINE__ );
		if ( pchNew && bCopyOld )
			memcpy( pchNew, m_data.m_rgb, std::min( nOldLength, nChars ) );
	}

	if ( !pchNew )
	{
		SetError( true );
		return nullptr;
	}

	pchNew[ nCapacity ] = '\0';
	m_data.SetHeap( pchNew, nChars, nCapacity );
	pchNew[ nChars ] = '\0';
	return pchNew;
}

void CUtlStringBuilder::SetValue( const char *pchText )
{
	if ( m_data.HasError() )
		return;
	const size_t nLength = pchText ? strlen( pchText ) : 0;
	char *pchOwn = m_data.Access();
	// The upper bound is inclusive, so a pointer to our own terminator counts as own text of
	// length 0 and empties the builder.
	if ( pchText && pchOwn && pchText >= pchOwn && pchText <= pchOwn + Length() )
	{
		// A tail of our own text: it is no longer than the text, so it moves within the buffer.
		memmove( pchOwn, pchText, nLength );
		SetLengthShrinking( nLength );
		return;
	}
	char *pch = PrepareBuffer( nLength );
	if ( pch )
		memcpy( pch, pchText, nLength );
}

// Copies exactly n characters without looking for a terminator, so pchText must have that many.
void CUtlStringBuilder::Append( const char *pchText, size_t n )
{
	if ( !n || m_data.HasError() )
		return;

	// The text may lie in our own buffer, which growth can move.
	const char *pchOwn = Get();
	const size_t nOldLength = Length();
	const bool bOwnText = pchText >= pchOwn && pchText < pchOwn + nOldLength;
	const size_t nOffset = bOwnText ? ( size_t )( pchText - pchOwn ) : 0;

	// Own text is found again by its offset: "lue" appending its first 3 characters grows to
	// length 6 and copies from offset 0 to offset 3.
	char *pch = PrepareBuffer( nOldLength + n, true );
	if ( pch )
		memmove( pch + nOldLength, bOwnText ? pch + nOffset : pchText, n );
}

size_t CUtlStringBuilder::Format( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	const size_t nLength = VFormat( pchFormat, args );
	va_end( args );
	return nLength;
}

size_t CUtlStringBuilder::VFormat( const char *pchFormat, va_list args )
{
	return VFormatAt( 0, pchFormat, args );
}

size_t CUtlStringBuilder::AppendFormat( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	const size_t nLength = VAppendFormat( pchFormat, args );
	va_end( args );
	return nLength;
}

// Returns the total length, not the characters added: "42-x" with "007" appended gives 7.
size_t CUtlStringBuilder::VAppendFormat( const char *pchFormat, va_list args )
{
	return VFormatAt( Length(), pchFormat, args );
}

// Formats twice, first to measure and then into the prepared buffer behind nOffset characters of
// kept text. The arguments must not point into this builder's text, which PrepareBuffer may move
// or cut before the second pass.
size_t CUtlStringBuilder::VFormatAt( size_t nOffset, const char *pchFormat, va_list args )
{
	if ( m_data.HasError() )
		return 0;

	va_list argsMeasure;
	// vsnprintf uses up its va_list, so measuring works on a copy and args stays fresh for the
	// second pass.
	va_copy( argsMeasure, args );
	int len = vsnprintf( nullptr, 0, pchFormat, argsMeasure );
	va_end( argsMeasure );
	// An empty or failed result asserts and changes nothing. Format then returns 0 although the
	// former text is still there.
	if ( len <= 0 )
	{
		Assert( len > 0 || HasError() );
		return nOffset;
	}

	char *pch = PrepareBuffer( nOffset + ( size_t )len, true );
	if ( !pch )
		return 0;
	len = vsnprintf( pch + nOffset, ( size_t )len + 1, pchFormat, args );
	Assert( len > 0 || HasError() );
	return Length();
}

void CUtlStringBuilder::AppendHex( const uint8_t *pubData, size_t cubData, bool bLowercase )
{
	if ( !cubData || m_data.HasError() )
		return;

	const size_t nOldLength = Length();
	char *pch = PrepareBuffer( nOldLength + 2 * cubData, true );
	if ( !pch )
		return;

	const char *pchDigits = bLowercase ? "0123456789abcdef" : "0123456789ABCDEF";
	pch += nOldLength;
	for ( size_t i = 0; i < cubData; ++i )
	{
		*pch++ = pchDigits[ pubData[ i ] >> 4 ];
		*pch++ = pchDigits[ pubData[ i ] & 0xF ];
	}
}

// Cutting to 0 keeps a heap block for reuse, unlike SetLengthInPlace( 0 ) and the trimming
// methods, which free it.
void CUtlStringBuilder::Truncate( size_t nChars )
{
	if ( !m_data.HasError() && nChars < Length() )
		m_data.TrySetLength( nChars );
}

// For 0 the result tells whether there was any text; for other lengths it tells whether the length
// fitted.
bool CUtlStringBuilder::SetLengthInPlace( size_t nChars )
{
	if ( m_data.HasError() )
		return false;
	if ( nChars == 0 )
	{
		const bool bHadText = Length() > 0;
		m_data.FreeHeap();
		return bHadText;
	}
	return m_data.TrySetLength( nChars );
}

// nChars must not exceed the current length, so TrySetLength cannot fail and its result is
// ignored.
void CUtlStringBuilder::SetLengthShrinking( size_t nChars )
{
	if ( nChars == 0 )
		m_data.FreeHeap();
	else
		m_data.TrySetLength( nChars );
}

size_t CUtlStringBuilder::ReplaceChar( char chFrom, char chTo )
{
	if ( m_data.HasError() || IsEmpty() )
		return 0;
	size_t cReplaced = 0;
	char *pch = m_data.Access();
	for ( size_t i = 0, n = Length(); i < n; ++i )
	{
		if ( pch[ i ] == chFrom )
		{
			pch[ i ] = chTo;
			++cReplaced;
		}
	}
	return cReplaced;
}

size_t CUtlStringBuilder::RemoveChar( char ch )
{
	if ( m_data.HasError() || IsEmpty() )
		return 0;
	char *pch = m_data.Access();
	const size_t nLength = Length();
	size_t nKept = 0;
	for ( size_t i = 0; i < nLength; ++i )
	{
		if ( pch[ i ] != ch )
			pch[ nKept++ ] = pch[ i ];
	}
	// Removing every character leaves length 0 but keeps a heap block.
	m_data.TrySetLength( nKept );
	return nLength - nKept;
}

size_t CUtlStringBuilder::RemoveWhitespace()
{
	if ( m_data.HasError() || IsEmpty() )
		return 0;
	char *pch = m_data.Access();
	const size_t nLength = Length();
	size_t nKept = 0;
	for ( size_t i = 0; i < nLength; ++i )
	{
		// isspace is undefined for negative values, which a plain char above 0x7F may have.
		if ( !isspace( ( unsigned char )pch[ i ] ) )
			pch[ nKept++ ] = pch[ i ];
	}
	m_data.TrySetLength( nKept );
	return nLength - nKept;
}

size_t CUtlStringBuilder::Trim()
{
	if ( m_data.HasError() || IsEmpty() )
		return 0;
	// Q_StrTrim edits the characters only; the stored length is stale until the next line sets it.
	const size_t nLength = ( size_t )Q_StrTrim( m_data.Access() );
	SetLengthShrinking( nLength );
	return nLength;
}

size_t CUtlStringBuilder::TrimTrailingWhitespace()
{
	if ( m_data.HasError() || IsEmpty() )
		return 0;
	const char *pch = m_data.Access();
	size_t nLength = Length();
	while ( nLength && isspace( ( unsigned char )pch[ nLength - 1 ] ) )
		--nLength;
	SetLengthShrinking( nLength );
	return nLength;
}

size_t CUtlStringBuilder::Replace( const char *pchTarget, const char *pchReplacement )
{
	return ReplaceInternal( pchTarget, pchReplacement, UtlStringSearchCaseSensitive );
}

size_t CUtlStringBuilder::ReplaceCaseless( const char *pchTarget, const char *pchReplacement )
{
	return ReplaceInternal( pchTarget, pchReplacement, Q_stristr );
}

// Collects all matches first, so the final length is known before anything moves. That length
// selects one of three ways: rewriting forwards in place, backwards in place, or backwards into a
// new block.
size_t CUtlStringBuilder::ReplaceInternal( const char *pchTarget, const char *pchReplacement, const char *( *pfnSearch )( const char *, const char * ) )
{
	CQProfScope scope( "CUtlStringBuilder::ReplaceInternal", k_nBudgetGroupRaro1 );
	if ( m_data.HasError() || IsEmpty() || Q_isempty( pchTarget ) )
		return 0;
	if ( !pchReplacement )
		pchReplacement = "";

	const size_t nTargetLength = strlen( pchTarget );
	const size_t nReplacementLength = strlen( pchReplacement );
	char *pszString = m_data.Access();
	const size_t nOldLength = Length();

	CUtlVector< const char * > vecMatches;
	vecMatches.EnsureCapacity( 8 );
	for ( const char *pch = pfnSearch( pszString, pchTarget ); pch; pch = pfnSearch( pch + nTargetLength, pchTarget ) )
		vecMatches.Append( pch );
	const size_t cReplacements = ( size_t )vecMatches.Count();
	if ( !cReplacements )
		return 0;

	// Matches do not overlap, so the subtraction cannot go below zero. "abcabc" with "bc" replaced
	// by "XYZ" gives 6 - 4 + 6 = 8.
	const size_t nNewLength = nOldLength - cReplacements * nTargetLength + cReplacements * nReplacementLength;
	if ( nNewLength == 0 )
	{
		m_data.FreeHeap();
		return cReplacements;
	}

	if ( nNewLength <= nOldLength )
	{
		// Shrinking: forwards in place, the write position never passes the read position.
		char *pstrNew = pszString;
		char *pchWrite = pszString;
		const char *pchRead = pszString;
		// For "abcabc" without "bc", the first "a" stays, reading resumes at 3, the second "a"
		// moves to 1, and the new length is 2.
		for ( const char *pchMatch : vecMatches )
		{
			memmove( pchWrite, pchRead, pchMatch - pchRead );
			pchWrite += pchMatch - pchRead;
			memcpy( pchWrite, pchReplacement, nReplacementLength );
			pchWrite += nReplacementLength;
			pchRead = pchMatch + nTargetLength;
		}
		memmove( pchWrite, pchRead, pszString + nOldLength - pchRead );
		// The characters are in place already; this call sets the new length and terminator. It
		// must not move the buffer, and a length within the old one gives it no reason to.
		Verify( PrepareBuffer( nNewLength ) == pstrNew );
		return cReplacements;
	}

	if ( nNewLength > k_nMaxStringSize )
	{
		// The length field could not hold the result.
		SetError( true );
		return 0;
	}

	// Growing: backwards from the last match, each tail moved up and the replacement put before it.
	char *pstrNew;
	char *pstrDestination;
	const bool bInPlace = nNewLength <= Capacity();
	if ( bInPlace )
	{
		// The matches point into the present buffer, so it must stay where it is, which the
		// capacity check ensures.
		pstrNew = PrepareBuffer( nNewLength, true );
		Assert( pstrNew == pszString );
		pstrDestination = pstrNew + nNewLength;
	}
	else
	{
		pstrNew = AllocBuilderBlock( nNewLength + 1, __LINE__ );
		if ( !pstrNew )
		{
			SetError( true );
			return 0;
		}
		pstrNew[ nNewLength ] = '\0';
		pstrDestination = pstrNew + nNewLength;
	}

	const char *pchSourceEnd = pszString + nOldLength;
	// For "abcabc" with "b" replaced by "XY", the last "c" moves from 5 to 7 and "XY" goes to 5.
	// Then "ca" moves from 2 to 3 and "XY" goes to 1. Going backwards, no unread text is
	// overwritten.
	for ( int i = vecMatches.Count() - 1; i >= 0; --i )
	{
		const char *pchTail = vecMatches[ i ] + nTargetLength;
		const size_t nTail = pchSourceEnd - pchTail;
		pstrDestination -= nTail;
		memmove( pstrDestination, pchTail, nTail );
		pstrDestination -= nReplacementLength;
		memcpy( pstrDestination, pchReplacement, nReplacementLength );
		pchSourceEnd = vecMatches[ i ];
	}

	// In place, the text before the first match is already where it belongs.
	if ( !bInPlace )
	{
		// The text before the first match.
		const size_t nHead = pchSourceEnd - pszString;
		pstrDestination -= nHead;
		memcpy( pstrDestination, pszString, nHead );
		Assert( pstrNew == pstrDestination );
		// The old text is released only now, after its last part has been copied.
		m_data.FreeHeap();
		m_data.SetHeap( pstrNew, nNewLength, nNewLength );
	}
	return cReplacements;
}

CUtlString CUtlStringBuilder::DetachToUtlString()
{
	CUtlString result;
	if ( m_data.HasError() )
		return result;
	if ( IsEmpty() )
	{
		m_data.FreeHeap();
		return result;
	}
	if ( !m_data.MoveToHeap() )
		return result;
	result.m_pchString = m_data.HeapPointer();
	// The block belongs to result now, so the builder forgets it without freeing it.
	m_data.SetEmptyInline();
	return result;
}

void CUtlStringBuilder::SwapWithUtlString( CUtlString &str )
{
	if ( m_data.HasError() )
		return;

	// str gives up its block first, so the swap below leaves nothing in detached to be freed.
	char *pchFormer = str.m_pchString;
	str.m_pchString = nullptr;
	CUtlString detached = DetachToUtlString();
	str.Swap( detached );

	// A CUtlString does not record its block size, so the text length is taken as the capacity. An
	// empty block is freed, leaving the builder inline.
	if ( pchFormer && *pchFormer )
	{
		const size_t nLength = strlen( pchFormer );
		m_data.SetHeap( pchFormer, nLength, nLength );
	}
	else
	{
		CUtlString::FreeBlock( pchFormer );
	}
}

// The caller owns the returned block. Unlike DetachToUtlString, an empty builder yields an
// allocated empty text, and null is returned only on an error, with both outputs 0.
char *CUtlStringBuilder::DetachBuffer( size_t *pnLen, size_t *pnCapacity )
{
	*pnLen = 0;
	*pnCapacity = 0;
	if ( m_data.HasError() || !m_data.MoveToHeap() )
		return nullptr;

	char *pch = m_data.HeapPointer();
	*pnLen = m_data.HeapLength();
	*pnCapacity = m_data.HeapCapacity();
	m_data.SetEmptyInline();
	return pch;
}

// The block must come from the allocator used here and have room for nLen + 1 bytes, as the
// terminator is written at nLen.
void CUtlStringBuilder::AdoptBuffer( char *pchBuffer, size_t nLen )
{
	// The caller hands over the block in any state; the old contents (and an error) go.
	m_data.FreeHeap();
	if ( !pchBuffer )
		return;
	pchBuffer[ nLen ] = '\0';
	m_data.SetHeap( pchBuffer, nLen, nLen );
}

// Only the first error is reported. The text moves to the heap because the flag shares byte 23
// with the inline length; it stays readable while edits are refused.
void CUtlStringBuilder::SetError( bool bAssert )
{
	if ( m_data.HasError() )
		return;
	if ( bAssert )
		AssertMsg( false, "Error State on string being set." );
	if ( !m_data.MoveToHeap() )
		return; // already in the error state, with no block
	m_data.m_rgb[ 23 ] = Data::k_nHeapFlag | Data::k_nErrorFlag;
}

// Clearing an error also discards the text kept with it; without an error nothing changes.
void CUtlStringBuilder::ClearError()
{
	if ( m_data.HasError() )
		m_data.FreeHeap();
}
