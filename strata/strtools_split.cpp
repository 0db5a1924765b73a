// Splitting at separator strings, number and comma lists, and joining pieces back together.
#include <algorithm>
#include <cinttypes>
#include <type_traits>
#include <cstring>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"

namespace
{

// Walks the matches of several caseless separators in order. Each separator is searched once and again
// only after the walk has passed its cached match, so many separators stay linear in practice.
class CSeparatorWalk
{
public:
	// Keeps the caller's arrays without copying them, so both must outlive the walk, and ppScratch
	// needs nSeparators slots. Each slot holds the next known match of its separator, or null once
	// there is none.
	CSeparatorWalk( const char *pString, const char **ppSeparators, const char **ppScratch, int nSeparators )
		: m_ppSeparators( ppSeparators ), m_ppScratch( ppScratch ), m_nSeparators( nSeparators )
	{
		// Q_stristr returns null for an empty separator, so its slot stays null and it is never
		// chosen. Each match therefore has a length above zero and the walk moves forward.
		for ( int i = 0; i < m_nSeparators; ++i )
			m_ppScratch[ i ] = Q_stristr( pString, m_ppSeparators[ i ] );
	}

	// The earliest match (ties: the separator listed first); false when none is left.
	bool Next( const char **ppMatch, int *pnLength )
	{
		int iBest = -1;
		for ( int i = 0; i < m_nSeparators; ++i )
		{
			// The strict comparison keeps the lower index when two matches start at the same
			// place.
			if ( m_ppScratch[ i ] && ( iBest < 0 || m_ppScratch[ i ] < m_ppScratch[ iBest ] ) )
				iBest = i;
		}
		if ( iBest < 0 )
			return false;
		*ppMatch = m_ppScratch[ iBest ];
		*pnLength = ( int )strlen( m_ppSeparators[ iBest ] );
		// Matches that begin inside the one just taken are searched again from its end. In "1ab2"
		// with "a" and "ab", "a" wins at offset 1, and the cached "ab" at the same offset is
		// looked for again in "b2" and becomes null.
		const char *pAfter = *ppMatch + *pnLength;
		for ( int i = 0; i < m_nSeparators; ++i )
		{
			if ( m_ppScratch[ i ] && m_ppScratch[ i ] < pAfter )
				m_ppScratch[ i ] = Q_stristr( pAfter, m_ppSeparators[ i ] );
		}
		return true;
	}

private:
	const char **m_ppSeparators;
	const char **m_ppScratch;
	int m_nSeparators;
};

// Hands append each stretch between matches as a pointer and a length; the stretch is not
// terminated, so append has to copy by length.
template < class FnAppend >
void SplitWith( const char *pString, const char **ppSeparators, const char **ppScratch, int nSeparators, bool bIncludeEmptyStrings,
	FnAppend append )
{
	if ( !pString )
		return;
	CSeparatorWalk walk( pString, ppSeparators, ppScratch, nSeparators );
	const char *pPos = pString;
	const char *pMatch;
	int nLength;
	while ( walk.Next( &pMatch, &nLength ) )
	{
		// With empties included, ",a," gives an empty piece before the first comma and then "a".
		if ( pMatch > pPos || bIncludeEmptyStrings )
			append( pPos, ( size_t )( pMatch - pPos ) );
		pPos = pMatch + nLength;
	}
	// The text after the last match is added only if it is not empty, even when
	// bIncludeEmptyStrings is set, so "a," gives one piece.
	if ( *pPos )
		append( pPos, strlen( pPos ) );
}

// Adds an empty string first and fills it in place, and stores the text only if Append returned a
// usable index.
void AppendPiece( CUtlVector< CUtlString > &out, const char *p, size_t n )
{
	const int i = out.Append( CUtlString() );
	if ( i >= 0 )
		out[ i ].SetDirect( p, n );
}

// pFormat goes to a printf-style call together with a T, so each caller must pass the conversion
// that fits its type.
template < class T >
void JoinNumbers( char sep, const CUtlVector< T > &values, CUtlString &out, const char *pFormat )
{
	CUtlStringBuilder sb;
	// Eight characters for each value is an estimate, not a bound: a uint64_t can take 20 digits
	// plus the separator.
	const size_t nReserve = ( size_t )values.Count() * 8;
	if ( nReserve > CUtlStringBuilder::Data::k_nInlineChars )
		sb.PrepareBuffer( 0, false, nReserve );
	for ( int i = 0; i < values.Count(); ++i )
	{
		if ( i > 0 )
			sb.AppendChar( sep );
		const T value = values[ i ];
		bool bOneDigit;
		// The lower bound matters for signed types: without it -7 would pass as one digit and come
		// out as the character '0' - 7.
		if constexpr ( std::is_signed_v< T > )
			bOneDigit = value >= 0 && value <= 9;
		else
			bOneDigit = value <= 9;
		if ( bOneDigit )
			sb.AppendChar( char( '0' + value ) );
		else
			sb.AppendFormat( pFormat, value );
	}
	out = static_cast< CUtlStringBuilder && >( sb );
}

} // namespace

void Q_SplitString( const char *pString, const char **ppSeparators, const char **ppScratch, int nSeparators, CUtlVector< CUtlString > &out,
	bool bIncludeEmptyStrings )
{
	out.Purge();
	SplitWith( pString, ppSeparators, ppScratch, nSeparators, bIncludeEmptyStrings,
		[ &out ]( const char *p, size_t n ) { AppendPiece( out, p, n ); } );
}

// Each piece is a separate new[] allocation that passes to the caller, who must release it with
// delete[].
void Q_SplitStringToPointers( const char *pString, const char **ppSeparators, const char **ppScratch, int nSeparators, CUtlVector< char * > &out,
	bool bIncludeEmptyStrings )
{
	out.RemoveAll();
	SplitWith( pString, ppSeparators, ppScratch, nSeparators, bIncludeEmptyStrings, [ &out ]( const char *p, size_t n ) {
		char *pPiece = new char[ n + 1 ];
		memcpy( pPiece, p, n );
		pPiece[ n ] = '\0';
		out.Append( pPiece );
	} );
}

// Empties pieces but adds to separators. A run of adjacent separators becomes one entry: "a, b,c"
// with "," and " " gives the pieces a, b, c and the separators ", " and ",".
void Q_SplitStringKeepSeparators( const char *pString, const char **ppSeparators, int nSeparators, CUtlVector< CUtlString > &pieces,
	CUtlVector< CUtlString > &separators )
{
	pieces.Purge();
	// With no separators the whole text is a single piece, and separators is left as it was.
	if ( !pString || nSeparators <= 0 )
	{
		if ( pString && *pString )
			AppendPiece( pieces, pString, strlen( pString ) );
		return;
	}
	CUtlVector< const char * > scratch;
	// The slots have to exist before the walk is constructed, because its constructor fills them.
	scratch.SetCount( nSeparators );
	CSeparatorWalk walk( pString, ppSeparators, scratch.Base(), nSeparators );
	const char *pPos = pString;
	const char *pMatch;
	int nLength;
	// Whether this call's last entry in separators may be extended by an adjacent separator.
	bool bAfterSeparator = false;
	while ( walk.Next( &pMatch, &nLength ) )
	{
		if ( pMatch > pPos )
		{
			AppendPiece( pieces, pPos, ( size_t )( pMatch - pPos ) );
			// Text between two separators ends the run, so the next separator starts a new entry.
			bAfterSeparator = false;
		}
		if ( bAfterSeparator && separators.Count() > 0 )
			separators[ separators.Count() - 1 ].Append( pMatch, ( size_t )nLength );
		else
			AppendPiece( separators, pMatch, ( size_t )nLength );
		bAfterSeparator = true;
		pPos = pMatch + nLength;
	}
	if ( *pPos )
		AppendPiece( pieces, pPos, strlen( pPos ) );
}

// A null or empty item adds no text but still gets its separator, so its position stays visible:
// "a", null, "", "d" joined with "-" gives "a---d".
CUtlString Q_JoinStrings( const CUtlVector< const char * > &items, const char *pSeparator )
{
	CUtlStringBuilder sb;
	for ( int i = 0; i < items.Count(); ++i )
	{
		if ( i > 0 && !Q_isempty( pSeparator ) )
			sb.Append( pSeparator );
		if ( !Q_isempty( items[ i ] ) )
			sb.Append( items[ i ] );
	}
	return CUtlString( static_cast< CUtlStringBuilder && >( sb ) );
}

void Q_JoinInts( char sep, const CUtlVector< int32_t > &values, CUtlString &out )
{
	JoinNumbers( sep, values, out, "%d" );
}

void Q_JoinUInts( char sep, const CUtlVector< uint32_t > &values, CUtlString &out )
{
	JoinNumbers( sep, values, out, "%u" );
}

void Q_JoinUInt64s( char sep, const CUtlVector< uint64_t > &values, CUtlString &out )
{
	// PRIu64 supplies the right length modifier on platforms where uint64_t is a different
	// underlying type.
	JoinNumbers( sep, values, out, "%" PRIu64 );
}

CUtlString Q_JoinInts( char sep, const CUtlVector< int32_t > &values )
{
	CUtlString out;
	Q_JoinInts( sep, values, out );
	return out;
}

CUtlString Q_JoinUInts( char sep, const CUtlVector< uint32_t > &values )
{
	CUtlString out;
	Q_JoinUInts( sep, values, out );
	return out;
}

CUtlString Q_JoinUInt64s( char sep, const CUtlVector< uint64_t > &values )
{
	CUtlString out;
	Q_JoinUInt64s( sep, values, out );
	return out;
}

// Zero-length tokens are skipped, but a token of blanks is trimmed to nothing and still converted:
// "  ,4" gives 0 and 4. A null string also leaves out empty.
int Q_SplitStringToIntVector( const char *pString, char sep, CUtlVector< int > &out )
{
	out.RemoveAll();
	if ( !pString )
		return 0;
	const char *p = pString;
	while ( *p )
	{
		const char *pEnd = strchr( p, sep );
		if ( !pEnd )
			pEnd = p + strlen( p );
		if ( pEnd > p )
		{
			// A token keeps at most its first 31 bytes.
			char szToken[ 32 ];
			// The size passed includes the terminator, so a two-character token passes 3. The cap
			// of 32 keeps the copy inside szToken.
			Q_strncpy( szToken, p, std::min( sizeof( szToken ), ( size_t )( pEnd - p ) + 1 ) );
			Q_TrimWhitespace( szToken );
			out.Append( Q_atoi( szToken ) );
		}
		// Steps over a separator but stays on the terminator, so the loop condition never reads
		// beyond the string.
		p = *pEnd ? pEnd + 1 : pEnd;
	}
	return out.Count();
}

bool Q_IsInCommaList( const char *pItem, const char *pList )
{
	// An empty item is refused even if the list contains an empty slot, as in "alpha,,beta".
	if ( Q_isempty( pItem ) || !pList )
		return false;
	const size_t nItem = strlen( pItem );
	const char *pSearch = pList;
	while ( const char *pMatch = Q_stristr( pSearch, pItem ) )
	{
		const char *pEnd = pMatch + nItem;
		const bool bStartOk = pMatch == pSearch || pMatch[ -1 ] == ',';
		// Rejects an item that is only the beginning of a longer one: "gam" in "alpha,gamma" is
		// followed by 'm'.
		const bool bEndOk = *pEnd == '\0' || *pEnd == ',';
		if ( bStartOk && bEndOk )
			return true;
		pSearch = pEnd;
	}
	return false;
}
