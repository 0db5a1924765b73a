// Substring substitution and slices (Python-like indices with this system's wrap rules).
#include <cstdlib>
#include <cstring>

#include "strata/strtools.h"

namespace
{
// Copies n characters, cut to destSize - 1, and terminates; destSize 0 writes nothing.
void CopyCut( char *pDest, int destSize, const char *pSrc, long long n )
{
	if ( destSize <= 0 )
		return;
	if ( n < 0 )
		n = 0;
	if ( n > destSize - 1 )
		n = destSize - 1;
	memcpy( pDest, pSrc, ( size_t )n );
	pDest[ n ] = '\0';
}

// A negative index i counts from the end: n - (|i| mod n), so -n is n, not 0.
long long FromEnd( long long i, long long n )
{
	return n - ( ( -i ) % n );
}

// Appends n characters at *ppOut within *pnLeft bytes (terminator included); false when cut.
bool AppendBoundedSubst( char **ppOut, int *pnLeft, const char *pSrc, size_t n )
{
	if ( ( long long )n + 1 > *pnLeft )
	{
		const size_t nFit = *pnLeft > 0 ? ( size_t )( *pnLeft - 1 ) : 0;
		memcpy( *ppOut, pSrc, nFit );
		( *ppOut )[ nFit ] = '\0';
		return false;
	}
	memcpy( *ppOut, pSrc, n );
	*ppOut += n;
	*pnLeft -= ( int )n;
	**ppOut = '\0';
	return true;
}

} // namespace

bool Q_StrSubst( const char *pIn, const char *pMatch, const char *pReplacement, int nMaxReplacements, char *pOut, int outLen,
	bool bCaseSensitive )
{
	if ( !pOut || outLen <= 0 )
		return false;
	if ( !pIn )
		pIn = "";
	if ( !pReplacement )
		pReplacement = "";
	// An empty match would be found at the same place for ever in the case-sensitive search; both
	// modes copy the input unchanged instead.
	if ( Q_isempty( pMatch ) )
	{
		Q_strncpy( pOut, pIn, ( size_t )outLen );
		return strlen( pIn ) < ( size_t )outLen;
	}
	const size_t nMatch = strlen( pMatch );
	const size_t nReplacement = strlen( pReplacement );
	char *pWrite = pOut;
	int nLeft = outLen;
	const char *pPos = pIn;
	for ( int nDone = 0; nMaxReplacements <= 0 || nDone < nMaxReplacements; ++nDone )
	{
		const char *pFound = bCaseSensitive ? strstr( pPos, pMatch ) : Q_stristr( pPos, pMatch );
		if ( !pFound )
			break;
		if ( !AppendBoundedSubst( &pWrite, &nLeft, pPos, ( size_t )( pFound - pPos ) ) )
			return false;
		if ( !AppendBoundedSubst( &pWrite, &nLeft, pReplacement, nReplacement ) )
			return false;
		pPos = pFound + nMatch;
	}
	Q_strncpy( pWrite, pPos, ( size_t )nLeft );
	return strlen( pPos ) < ( size_t )nLeft;
}

bool Q_StrSubstInPlace( char *pBuf, int bufSize, const char *pMatch, const char *pReplacement, bool bCaseSensitive )
{
	if ( !pBuf || bufSize <= 0 )
		return false;
	// Heap scratch: bufSize is the caller's and may be larger than is safe on the stack.
	char *pScratch = static_cast< char * >( malloc( ( size_t )bufSize ) );
	if ( !pScratch )
		return false;
	const bool bFit = Q_StrSubst( pBuf, pMatch, pReplacement, 0, pScratch, bufSize, bCaseSensitive );
	if ( bFit )
		Q_strncpy( pBuf, pScratch, ( size_t )bufSize );
	free( pScratch );
	return bFit;
}

void Q_StrSlice( const char *pStr, int start, int end, char *pDest, int destSize )
{
	if ( destSize <= 0 )
		return;
	const long long n = pStr ? ( long long )strlen( pStr ) : 0;
	long long s = start;
	long long e = end;
	if ( n == 0 || s >= n )
		return CopyCut( pDest, destSize, "", 0 );
	if ( s < 0 )
		s = FromEnd( s, n );
	if ( e < 0 )
		e = FromEnd( e, n );
	else if ( e > n )
		e %= n;
	if ( s >= e )
		return CopyCut( pDest, destSize, "", 0 );
	CopyCut( pDest, destSize, pStr + s, e - s );
}

void Q_StrLeft( const char *pStr, int nChars, char *pDest, int destSize )
{
	if ( destSize <= 0 )
		return;
	const long long n = pStr ? ( long long )strlen( pStr ) : 0;
	long long c = nChars;
	if ( n == 0 || c == 0 )
		return CopyCut( pDest, destSize, "", 0 );
	if ( c < 0 )
		c = FromEnd( c, n );
	else if ( c > n )
		c %= n;
	CopyCut( pDest, destSize, pStr, c );
}

void Q_StrRight( const char *pStr, int nChars, char *pDest, int destSize )
{
	if ( destSize <= 0 )
		return;
	const long long n = pStr ? ( long long )strlen( pStr ) : 0;
	const long long c = nChars;
	if ( n == 0 )
		return CopyCut( pDest, destSize, "", 0 );
	if ( c >= n )
		return Q_strncpy( pDest, pStr, ( size_t )destSize );
	if ( c > 0 )
		return CopyCut( pDest, destSize, pStr + n - c, c );
	if ( -c >= n )
		return CopyCut( pDest, destSize, "", 0 );
	CopyCut( pDest, destSize, pStr - c, n + c );
}
