// Path tools: "." and ".." removal, absolute and relative forms, the working directory.

#include "strata/strtools.h"

#include <cctype>
#include <cstring>
#include <unistd.h>

#include "zuza0/dbg.h"

namespace
{
// Removes n characters at p (p is inside a terminated string).
void EraseAt( char *p, size_t n )
{
	// The ranges overlap, hence memmove; the extra 1 carries the terminator along.
	memmove( p, p + n, strlen( p + n ) + 1 );
}
} // namespace

bool Q_RemoveDotSlashes( char *pPath, char sep )
{
	if ( !pPath )
		return false;

	char *p = pPath;
	if ( p[ 0 ] && p[ 1 ] == ':' )
		p += 2; // a drive prefix is kept as it is

	// Has to come first, because the component pass recognises no separator but sep. It starts
	// behind the drive prefix, so ".." cannot remove that: "c:a\..\b" becomes "c:b".
	Q_FixSlashes( p, sep );
	return Q_RemoveDotComponents( p, sep );
}

// Edits p in place; only sep divides components. On false the string may already be partly
// reduced, as "a/../../b" is to "../b", so callers must not use it as a result.
bool Q_RemoveDotComponents( char *p, char sep )
{
	if ( !p )
		return false;

	// "/./" -> "/", looking again at the same place so that chains disappear.
	for ( size_t i = 0; p[ i ]; )
	{
		// Erases the dot and the second separator, so the first one can start another match:
		// "a/././b" shrinks twice at index 1.
		if ( p[ i ] == sep && p[ i + 1 ] == '.' && p[ i + 2 ] == sep )
			EraseAt( p + i + 1, 2 );
		else
			++i;
	}

	size_t len = strlen( p );
	// Only the dot goes, so "a/." becomes "a/" and still reads as a directory.
	if ( len > 2 && p[ len - 2 ] == sep && p[ len - 1 ] == '.' )
		p[ --len ] = '\0';
	if ( len >= 2 && p[ 0 ] == '.' && p[ 1 ] == sep )
		EraseAt( p, 2 );

	// Each ".." component takes the directory before it along; the scan restarts after every removal.
	for ( size_t i = 0; p[ i ]; )
	{
		if ( p[ i ] != '.' || p[ i + 1 ] != '.' )
		{
			++i;
			continue;
		}
		const bool bEndsComponent = p[ i + 2 ] == sep || p[ i + 2 ] == '\0';
		if ( i == 0 )
		{
			// A leading ".." has no directory before it to remove.
			if ( bEndsComponent )
				return false;
			++i;
			continue;
		}
		// Names that merely contain two dots, such as "b..", "..b" or "...", are not components
		// and stay.
		if ( p[ i - 1 ] != sep || !bEndsComponent )
		{
			++i;
			continue;
		}
		if ( i - 1 == 0 )
			return false; // "/.." climbs above the root

		size_t iPrev = i - 1; // the sep before ".."
		bool bFound = false;
		while ( iPrev-- > 0 )
		{
			if ( p[ iPrev ] == sep )
			{
				bFound = true;
				break;
			}
		}
		// With a separator found, the erased part runs from it through "..", and the next
		// separator closes the gap: in "a/b/../c", i is 4, iPrev is 1 and five characters go.
		// Otherwise the directory begins the string and the separator after ".." must go as well,
		// or "a/../c" would turn into the absolute "/c".
		if ( bFound )
			EraseAt( p + iPrev, ( i + 2 ) - iPrev ); // "a/b/../c" -> "a/c"
		else
			EraseAt( p, i + 2 + ( p[ i + 2 ] == sep ? 1 : 0 ) ); // "a/../c" -> "c"
		// The text has shifted, and a following ".." may now have a new neighbour: "a/b/c/../../d"
		// becomes "a/b/../d", then "a/d".
		i = 0;
	}
	return true;
}

bool Q_NormalizePath( char *pDest, int destSize, const char *pSrc, char sep, bool bLowercase )
{
	if ( !pDest || destSize <= 0 )
		return false;
	Q_strncpy( pDest, pSrc, size_t( destSize ) );
	if ( bLowercase )
		Q_strlower( pDest );
	// Runs must go before the dots: ".." would otherwise take the empty component between two
	// slashes, and "a//../b" would end as "a/b" instead of "b".
	Q_CollapseDoubleSlashes( pDest );
	return Q_RemoveDotSlashes( pDest, sep );
}

bool Q_IsAbsolutePath( const char *pPath )
{
	return pPath && pPath[ 0 ] == '/';
}

bool Q_AssertAbsolutePath( const char *pPath )
{
	// The assert is the only sign of a relative path; the return value is true either way.
	Assert( Q_IsAbsolutePath( pPath ) );
	return true;
}

// An absolute pPath is used alone; a relative one is put behind pStartingDir, which in turn is put
// behind the working directory unless it is absolute. pOut is cleared before the inputs are read,
// so neither of them may share its buffer.
bool Q_MakeAbsolutePath( char *pOut, int outLen, const char *pPath, const char *pStartingDir )
{
	if ( !pOut || outLen <= 0 )
		return false;
	pOut[ 0 ] = '\0';
	if ( !pPath )
		return false;

	// Room for one character more than fits tells a cut result from a complete one.
	const size_t cchOut = size_t( outLen );
	size_t pos = 0;
	bool bCut = false;
	auto append = [ & ]( const char *pch ) {
		size_t cch = strlen( pch );
		// Equality is also too long, because the terminator needs a byte. A later, shorter piece
		// could still fit after one was skipped, so bCut stays set and is tested once at the end.
		if ( pos + cch >= cchOut )
		{
			bCut = true;
			return;
		}
		memcpy( pOut + pos, pch, cch + 1 );
		pos += cch;
	};
	auto appendSlash = [ & ]() {
		if ( pos > 0 && pOut[ pos - 1 ] != '/' )
			append( "/" );
	};

	if ( Q_IsAbsolutePath( pPath ) )
	{
		append( pPath );
	}
	else
	{
		if ( Q_IsAbsolutePath( pStartingDir ) )
		{
			append( pStartingDir );
		}
		else
		{
			if ( !getcwd( pOut, cchOut ) )
			{
				AssertMsg( false, "Q_MakeAbsolutePath: _getcwd failed." );
				pOut[ 0 ] = '\0';
				return false;
			}
			// getcwd wrote straight into pOut, so the append position has to catch up.
			pos = strlen( pOut );
			if ( pStartingDir && pStartingDir[ 0 ] )
			{
				appendSlash();
				append( pStartingDir );
			}
		}
		appendSlash();
		append( pPath );
	}

	// Length is judged before dots are removed, so a path that would fit only after reduction
	// fails as well.
	if ( bCut )
	{
		pOut[ 0 ] = '\0';
		return false;
	}
	if ( !Q_RemoveDotSlashes( pOut, '/' ) )
	{
		AssertMsg( false, "Q_RemoveDotSlashes failed for \"%s\".", pOut );
		pOut[ 0 ] = '\0';
		return false;
	}
	return true;
}

bool Q_MakeRelativePath( const char *pFullPath, const char *pDirectory, char *pRelativePath, int nBufLen )
{
	if ( nBufLen <= 0 || !pRelativePath )
		return false;
	pRelativePath[ 0 ] = '\0';
	if ( !pFullPath || !pFullPath[ 0 ] || !pDirectory )
		return false;

	// These point just behind the last shared directory in each path, so what is left of
	// pDirectory gives the steps up and what is left of pFullPath the tail.
	const char *pCommonFull = nullptr;
	const char *pCommonDir = nullptr;
	for ( size_t i = 0;; ++i )
	{
		const char chFull = pFullPath[ i ];
		const char chDir = pDirectory[ i ];
		if ( chDir == '\0' )
		{
			// The directory ended on a component boundary of the full path, so it matches whole
			// even without a trailing slash. In "/a/bc" against "/a/b" the next character is 'c',
			// and the earlier boundary stands.
			if ( chFull == '/' )
			{
				pCommonFull = pFullPath + i + 1;
				pCommonDir = pDirectory + i;
			}
			break;
		}
		// Letter case is ignored in the comparison, but the output keeps the spelling of
		// pFullPath. The test also ends the loop when pFullPath runs out, since chDir is not zero
		// here.
		if ( tolower( ( unsigned char )chFull ) != tolower( ( unsigned char )chDir ) )
			break;
		if ( chFull == '/' )
		{
			pCommonFull = pFullPath + i + 1;
			pCommonDir = pDirectory + i + 1;
		}
	}
	if ( !pCommonFull )
		return false;

	const size_t cchBuf = size_t( nBufLen );
	size_t pos = 0;
	auto addUp = [ & ]() {
		// Three characters and a terminator; the next piece overwrites that terminator.
		if ( cchBuf - pos < 4 )
			return false;
		memcpy( pRelativePath + pos, "../", 4 );
		pos += 3;
		return true;
	};
	for ( const char *p = pCommonDir; *p; ++p )
	{
		if ( *p == '/' && !addUp() )
		{
			pRelativePath[ 0 ] = '\0';
			return false;
		}
	}
	const size_t cchDirRest = strlen( pCommonDir );
	// A last component without a trailing slash needs its own step: "x/y" has one slash and one
	// open end, so two steps.
	if ( cchDirRest > 0 && pCommonDir[ cchDirRest - 1 ] != '/' && !addUp() )
	{
		pRelativePath[ 0 ] = '\0';
		return false;
	}

	const size_t cchRest = strlen( pCommonFull );
	if ( pos + cchRest > cchBuf - 1 )
	{
		pRelativePath[ 0 ] = '\0';
		return false;
	}
	memcpy( pRelativePath + pos, pCommonFull, cchRest + 1 );
	return true;
}

bool Q_GetCurrentDirectory( char *pBuf, int size )
{
	if ( !pBuf || size <= 0 )
		return false;
	// getcwd fails when the path and its terminator do not fit, so false can also mean a small
	// buffer.
	return getcwd( pBuf, size_t( size ) ) != nullptr;
}

bool Q_SetCurrentDirectory( const char *pPath )
{
	return pPath && chdir( pPath ) == 0;
}
