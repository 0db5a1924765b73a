// CUtlString: exact-size blocks, so every change builds the new block before freeing the old one.
#include "raro1/utlstring.h"
#include "raro1/utlstring_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "raro1/utlvector.h"
#include "zuza0/qprof.h"

void CUtlString::ReportLengthOverflow()
{
	AssertMsg( false, "Assertion failed: length > k_cchMaxString" );
}

// nSize is the size of the block, terminator included: 16 leaves room for 15 characters. The text
// starts empty, and 0 allocates nothing.
CUtlString::CUtlString( size_t nSize ) : m_pchString( nullptr )
{
	if ( nSize )
	{
		m_pchString = AllocBlock( nSize, k_szUtlStringSourceFile, __LINE__ );
		m_pchString[ 0 ] = '\0';
	}
}

void CUtlString::SetValue( const char *pchString )
{
	CQProfScope scope( "CUtlString::SetValue", k_nBudgetGroupRaro1 );
	// Assigning the string's own pointer, or null to a null string, changes nothing.
	if ( pchString == m_pchString )
		return;

	// The copy comes first: the text may lie inside the block being replaced.
	char *pchNew = nullptr;
	// Null and empty text are both stored as a null pointer, so no block is allocated for them.
	if ( pchString && *pchString )
	{
		const size_t nLength = strlen( pchString );
		pchNew = AllocBlock( nLength + 1, k_szUtlStringSourceFile, __LINE__ );
		memcpy( pchNew, pchString, nLength + 1 );
	}
	FreeBlock( m_pchString );
	m_pchString = pchNew;
}

// Takes exactly n bytes, which need no terminator of their own. With n of 0 the old block is
// released and the string becomes null. The old block is freed last, so pchText may point into it.
void CUtlString::SetDirect( const char *pchText, size_t n )
{
	char *pchNew = nullptr;
	if ( n )
	{
		pchNew = AllocBlock( n + 1, k_szUtlStringSourceFile, __LINE__ );
		memcpy( pchNew, pchText, n );
		pchNew[ n ] = '\0';
	}
	FreeBlock( m_pchString );
	m_pchString = pchNew;
}

void CUtlString::Append( const char *pchText, size_t n )
{
	if ( !m_pchString )
	{
		SetDirect( pchText, n );
		return;
	}
	if ( !n )
		return;

	const size_t nOld = strlen( m_pchString );
	// The new block holds old text, added text and terminator: "abc" plus "de" takes 3 + 2 + 1 = 6
	// bytes. There is no spare room, so every append allocates and copies again.
	char *pchNew = AllocBlock( nOld + n + 1, k_szUtlStringSourceFile, __LINE__ );
	memcpy( pchNew, m_pchString, nOld );
	memcpy( pchNew + nOld, pchText, n ); // pchText may lie in the old block, which is still alive
	pchNew[ nOld + n ] = '\0';
	FreeBlock( m_pchString );
	m_pchString = pchNew;
}

int CUtlString::Format( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	const int nLength = VFormat( pchFormat, args );
	va_end( args );
	return nLength;
}

// The text is built in a separate buffer before the string changes, so an argument may point at
// this string's own text. If formatting fails, the negative result is returned and the old value
// stays.
int CUtlString::VFormat( const char *pchFormat, va_list args )
{
	CQProfScope scope( "CUtlString::VFormat", k_nBudgetGroupRaro1 );
	char *pchFormatted = nullptr;
	const int nLength = vasprintf( &pchFormatted, pchFormat, args );
	if ( nLength >= 0 && pchFormatted )
	{
		SetValue( pchFormatted );
		// vasprintf allocates with malloc and SetValue has made its own copy, so the buffer is
		// released here with free.
		free( pchFormatted );
	}
	return nLength;
}

int CUtlString::AppendFormat( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	const int nLength = VAppendFormat( pchFormat, args );
	va_end( args );
	return nLength;
}

int CUtlString::VAppendFormat( const char *pchFormat, va_list args )
{
	CQProfScope scope( "CUtlString::VAppendFormat", k_nBudgetGroupRaro1 );
	char *pchFormatted = nullptr;
	const int nLength = vasprintf( &pchFormatted, pchFormat, args );
	if ( nLength >= 0 && pchFormatted )
	{
		// An empty result appends nothing, and the current block is kept as it is.
		if ( nLength > 0 )
			Append( pchFormatted, ( size_t )nLength );
		free( pchFormatted );
	}
	return nLength;
}

CUtlString CUtlString::FromFormat( const char *pchFormat, ... )
{
	CUtlString result;
	va_list args;
	va_start( args, pchFormat );
	// The length is not passed on, so a failed format looks like an empty result to the caller.
	result.VFormat( pchFormat, args );
	va_end( args );
	return result;
}

size_t CUtlString::Replace( const char *pchTarget, const char *pchReplacement )
{
	return ReplaceInternal( pchTarget, pchReplacement, UtlStringSearchCaseSensitive );
}

size_t CUtlString::ReplaceCaseless( const char *pchTarget, const char *pchReplacement )
{
	return ReplaceInternal( pchTarget, pchReplacement, Q_stristr );
}

// Works in two passes: the first counts the matches to get the exact block size, the second
// copies. Both continue after the whole match, so matches do not overlap: "aaa" contains "aa"
// once. Returns the number of replacements, and 0 leaves the string unchanged.
size_t CUtlString::ReplaceInternal( const char *pchTarget, const char *pchReplacement, const char *( *pfnSearch )( const char *, const char * ) )
{
	CQProfScope scope( "CUtlString::ReplaceInternal", k_nBudgetGroupRaro1 );
	const size_t nTargetLength = pchTarget ? strlen( pchTarget ) : 0;
	Assert( nTargetLength > 0 );
	if ( nTargetLength == 0 || !m_pchString )
		return 0;
	if ( !pchReplacement )
		pchReplacement = "";
	const size_t nReplacementLength = strlen( pchReplacement );

	size_t cReplacements = 0;
	for ( const char *pch = pfnSearch( m_pchString, pchTarget ); pch; pch = pfnSearch( pch + nTargetLength, pchTarget ) )
		++cReplacements;
	if ( !cReplacements )
		return 0;

	// Block size, terminator included.
	const size_t nNewLength = strlen( m_pchString ) - cReplacements * nTargetLength + cReplacements * nReplacementLength + 1;
	// Replacing "-" with "--" in "a-b-c" needs 5 - 2 + 4 + 1 = 8 bytes. The old block stays alive
	// until the copy is done, so the replacement text may lie inside it.
	char *pstrNew = AllocBlock( nNewLength, k_szUtlStringSourceFile, __LINE__ );
	char *pstrDestination = pstrNew;
	// A size of 1 means that nothing but the terminator is left, as when "x" is removed from "xx",
	// so there is nothing to copy.
	if ( nNewLength > 1 )
	{
		size_t cActualReplacements = 0;
		const char *pstrSource = m_pchString;
		for ( const char *pch = pfnSearch( pstrSource, pchTarget ); pch; pch = pfnSearch( pstrSource, pchTarget ) )
		{
			// Each pass copies the text before the match, then the replacement, and moves the
			// source past the target.
			memcpy( pstrDestination, pstrSource, pch - pstrSource );
			pstrDestination += pch - pstrSource;
			memcpy( pstrDestination, pchReplacement, nReplacementLength );
			pstrDestination += nReplacementLength;
			pstrSource = pch + nTargetLength;
			++cActualReplacements;
		}
		const size_t nTail = strlen( pstrSource );
		memcpy( pstrDestination, pstrSource, nTail );
		pstrDestination += nTail;
		Assert( pstrNew + nNewLength == pstrDestination + 1 );
		Assert( cActualReplacements == cReplacements );
	}
	*pstrDestination = '\0';

	FreeBlock( m_pchString );
	m_pchString = pstrNew;
	return cReplacements;
}

size_t CUtlString::Trim()
{
	return m_pchString ? ( size_t )Q_StrTrim( m_pchString ) : 0;
}

size_t CUtlString::TrimSpaces()
{
	return m_pchString ? ( size_t )Q_TrimSpaces( m_pchString ) : 0;
}

// Shortens the text in place and returns the new length, whereas RemoveWhitespace returns how many
// characters were removed.
size_t CUtlString::TrimTrailingWhitespace()
{
	if ( !m_pchString )
		return 0;
	size_t nLength = strlen( m_pchString );
	// The cast matters because isspace is undefined for negative values, which a plain char can
	// hold for bytes above 0x7F.
	while ( nLength && isspace( ( unsigned char )m_pchString[ nLength - 1 ] ) )
		--nLength;
	m_pchString[ nLength ] = '\0';
	return nLength;
}

size_t CUtlString::RemoveWhitespace()
{
	if ( !m_pchString )
		return 0;
	// The write position never passes the read position, so the text can be packed in place. "a b
	// c" becomes "abc" and the result is 2.
	char *pchDest = m_pchString;
	size_t cRemoved = 0;
	for ( const char *pch = m_pchString; *pch; ++pch )
	{
		if ( isspace( ( unsigned char )*pch ) )
			++cRemoved;
		else
			*pchDest++ = *pch;
	}
	*pchDest = '\0';
	return cRemoved;
}

// Appends two digits for each byte, high half first: 0x1F becomes "1F", or "1f" in lowercase. Data
// that would exceed the length limit is refused as a whole, not cut short.
void CUtlString::AppendHex( const uint8_t *pubData, size_t cubData, bool bLowercase )
{
	if ( !cubData )
		return;

	const size_t existingLen = Length();
	const size_t cubInput = cubData;
	// The first comparison guards the subtraction, which would wrap around if the length had
	// already reached the limit.
	if ( !( existingLen < k_cchMaxString && cubInput * 2 < k_cchMaxString - existingLen ) )
	{
		Assert( existingLen < k_cchMaxString && cubInput * 2 < k_cchMaxString - existingLen );
		return;
	}

	const char *pchDigits = bLowercase ? "0123456789abcdef" : "0123456789ABCDEF";
	char *pchNew = AllocBlock( existingLen + 2 * cubInput + 1, k_szUtlStringSourceFile, __LINE__ );
	memcpy( pchNew, Get(), existingLen );
	char *pch = pchNew + existingLen;
	for ( size_t i = 0; i < cubInput; ++i )
	{
		*pch++ = pchDigits[ pubData[ i ] >> 4 ];
		*pch++ = pchDigits[ pubData[ i ] & 0xF ];
	}
	*pch = '\0';
	FreeBlock( m_pchString );
	m_pchString = pchNew;
}

// Cuts the text at the first limit reached, counting characters as whole sequences. True means
// that the kept text passed the check, whether or not it was shortened. A null string gives false,
// as does a malformed sequence, where the text is cut just before it.
bool CUtlString::TruncateUTF8( size_t nMaxChars, size_t nMaxBytes )
{
	if ( !m_pchString )
		return false;

	size_t nPos = 0;
	size_t nChars = 0;
	for ( ;; )
	{
		// nPos only moves past complete sequences, so a cut here never splits a character.
		if ( nChars >= nMaxChars || nPos >= nMaxBytes )
		{
			m_pchString[ nPos ] = '\0';
			return true;
		}

		const uint8_t chLead = ( uint8_t )m_pchString[ nPos ];
		if ( !chLead )
			return true;

		// The leading bits of the first byte give the sequence length: 0xC3 masked with 0xE0 is
		// 0xC0, so it starts a two-byte sequence. A continuation byte such as 0x80 in this
		// position matches no pattern and gives 0.
		size_t nSequence;
		if ( chLead < 0x80 )
			nSequence = 1;
		else if ( ( chLead & 0xE0 ) == 0xC0 )
			nSequence = 2;
		else if ( ( chLead & 0xF0 ) == 0xE0 )
			nSequence = 3;
		else if ( ( chLead & 0xF8 ) == 0xF0 )
			nSequence = 4;
		else if ( ( chLead & 0xFC ) == 0xF8 )
			nSequence = 5;
		else if ( ( chLead & 0xFE ) == 0xFC )
			nSequence = 6;
		else
			nSequence = 0;

		// The terminator is no continuation byte, so the check never runs past the text.
		bool bValid = nSequence != 0;
		for ( size_t i = 1; bValid && i < nSequence; ++i )
			bValid = ( ( uint8_t )m_pchString[ nPos + i ] & 0xC0 ) == 0x80;
		if ( !bValid )
		{
			m_pchString[ nPos ] = '\0';
			return false;
		}

		// A character that would cross the byte limit is dropped whole. With a limit of 4, a
		// two-byte character starting at offset 3 would end at 5, so the text ends at 3.
		if ( nPos + nSequence > nMaxBytes )
		{
			m_pchString[ nPos ] = '\0';
			return true;
		}
		nPos += nSequence;
		++nChars;
	}
}

// The pointer must be null before the assignment, because the assignment operator begins by
// freeing it.
CUtlString::CUtlString( CUtlStringBuilder &&builder ) : m_pchString( nullptr )
{
	*this = static_cast< CUtlStringBuilder && >( builder );
}

CUtlString &CUtlString::operator=( CUtlStringBuilder &&builder )
{
	// The old text is released before the builder is examined, so a builder with an error leaves
	// this string null rather than unchanged.
	FreeBlock( m_pchString );
	m_pchString = nullptr;
	if ( builder.HasError() )
		return *this;

	if ( builder.IsEmpty() )
	{
		// Unlike a detach, construction from an empty builder yields an empty block, not null.
		builder.m_data.FreeHeap();
		m_pchString = AllocBlock( 1, k_szUtlStringSourceFile, __LINE__ );
		m_pchString[ 0 ] = '\0';
		return *this;
	}

	// m_pchString is null at this point, so the swap hands the text over and leaves the temporary
	// with nothing to free.
	CUtlString detached = builder.DetachToUtlString();
	Swap( detached );
	return *this;
}

void CUtlString::SwapWithBuilder( CUtlStringBuilder &builder )
{
	builder.SwapWithUtlString( *this );
}
