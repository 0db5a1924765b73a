// Path tools: separators, file names, extensions and directory parts.

#include "strata/strtools.h"

#include <cstring>

#include "zuza0/dbg.h"

namespace
{
inline bool IsSlash( char c )
{
	return c == '/' || c == '\\';
}

// From the second character on, every run of separators keeps only its last character; a leading
// pair survives so that a network-style "//host" prefix keeps its meaning.
template < typename FnIsSeparator >
void CollapseRuns( char *pPath, FnIsSeparator &&fnIsSeparator )
{
	// An empty string has to leave here: the copy starts at index 1, which would already be past
	// its terminator.
	if ( !pPath || !pPath[ 0 ] )
		return;
	// The write position never overtakes the read position, so one buffer is enough.
	char *pWrite = pPath + 1;
	for ( const char *pRead = pPath + 1; *pRead; ++pRead )
	{
		if ( fnIsSeparator( pRead[ 0 ] ) && fnIsSeparator( pRead[ 1 ] ) )
			continue; // the run keeps its last character
		*pWrite++ = *pRead;
	}
	*pWrite = '\0';
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Separators and slashes

void Q_FixSlashes( char *pPath, char sep )
{
	if ( !pPath )
		return;
	for ( char *p = pPath; *p; ++p )
	{
		if ( IsSlash( *p ) )
			*p = sep;
	}
}

// count limits the characters copied, not the buffer: the terminator comes on top, so pDest needs
// count + 1 bytes. With count 3, "a\b\c" fills four bytes with "a/b".
void Q_FixSlashesCopy( const char *pSrc, char *pDest, unsigned count, char sep )
{
	if ( !pSrc || !pDest )
		return;
	unsigned i = 0;
	for ( ; i < count && pSrc[ i ]; ++i )
		pDest[ i ] = IsSlash( pSrc[ i ] ) ? sep : pSrc[ i ];
	pDest[ i ] = '\0';
}

// Both slash forms count as one kind here, so the mixed run in "a/\b" shrinks to its last
// character, the backslash, which is not converted.
void Q_CollapseDoubleSlashes( char *pPath )
{
	CollapseRuns( pPath, IsSlash );
}

void Q_CollapseDoubleSeparators( char *pPath, char sep )
{
	CollapseRuns( pPath, [ sep ]( char c ) { return c == sep; } );
}

void Q_AppendSlash( char *pStr, int strSize )
{
	if ( !pStr )
		return;
	size_t len = strlen( pStr );
	// An empty string stays empty, since a slash there would turn "no directory" into the root.
	if ( len == 0 || pStr[ len - 1 ] == '/' )
		return;
	// Slash and terminator need len + 2 bytes. For "abc" in a 4-byte buffer, 3 + 1 >= 4 holds and
	// the string is left unchanged.
	if ( strSize <= 0 || len + 1 >= size_t( strSize ) )
	{
		SpewError( "Q_AppendSlash: ran out of space on %s.", pStr );
		return;
	}
	pStr[ len ] = '/';
	pStr[ len + 1 ] = '\0';
}

void Q_StripTrailingSlash( char *ppath )
{
	Assert( ppath );
	if ( !ppath )
		return;
	size_t len = strlen( ppath );
	// The length test keeps a lone "/" intact, as removing it would turn the root into an empty
	// path.
	if ( len >= 2 && ppath[ len - 1 ] == '/' )
		ppath[ len - 1 ] = '\0';
}

// ---------------------------------------------------------------------------------------------
// File names and extensions

const char *Q_UnqualifiedFileName( const char *pPath )
{
	if ( !pPath )
		return pPath;
	// The result points into pPath and lives only as long as that buffer. A path ending in a slash
	// gives an empty string, not null.
	const char *pSlash = strrchr( pPath, '/' );
	return pSlash ? pSlash + 1 : pPath;
}

void Q_GetFileBaseName( const char *in, char *out, int maxlen )
{
	Assert( maxlen >= 1 );
	Assert( in );
	Assert( out );
	if ( maxlen < 1 || !out )
		return;
	if ( !in || !in[ 0 ] )
	{
		out[ 0 ] = '\0';
		return;
	}

	const char *pStart = Q_UnqualifiedFileName( in );
	const char *pDot = strrchr( pStart, '.' );
	// Without a dot the name runs to the end of the input; pStart lies in the same string, so the
	// difference below is its length.
	const char *pEnd = pDot ? pDot : in + strlen( in ); // one past the last character kept
	size_t cch = size_t( pEnd - pStart );
	if ( cch > size_t( maxlen - 1 ) )
		cch = size_t( maxlen - 1 );
	memmove( out, pStart, cch );
	out[ cch ] = '\0';
}

const char *Q_GetFileExtension( const char *pPath )
{
	if ( !pPath )
		return nullptr;
	// Searching the file name alone keeps a dot in a directory, as in "dir.d/file", from being
	// taken for an extension.
	const char *pDot = strrchr( Q_UnqualifiedFileName( pPath ), '.' );
	if ( !pDot || !pDot[ 1 ] )
		return nullptr;
	return pDot + 1;
}

void Q_ExtractFileExtension( const char *pPath, char *pDest, int destSize )
{
	if ( !pDest || destSize <= 0 )
		return;
	const char *pExt = Q_GetFileExtension( pPath );
	if ( pExt )
		Q_strncpy( pDest, pExt, size_t( destSize ) );
	else
		pDest[ 0 ] = '\0';
}

void Q_StripExtension( const char *pIn, char *pOut, int outSize )
{
	if ( !pIn || !pOut || outSize <= 0 )
		return;
	size_t len = strlen( pIn );
	size_t cch = len;
	const char *pDot = strrchr( pIn, '.' );
	if ( pDot )
	{
		const char *pSlash = strrchr( pIn, '/' );
		const char *pBackslash = strrchr( pIn, '\\' );
		// The dot must come after the last separator of either form, or it belongs to a directory
		// and the whole path is kept.
		if ( ( !pSlash || pDot > pSlash ) && ( !pBackslash || pDot > pBackslash ) )
			cch = size_t( pDot - pIn );
	}
	if ( cch > size_t( outSize - 1 ) )
		cch = size_t( outSize - 1 );
	memmove( pOut, pIn, cch ); // pIn and pOut may be one buffer
	pOut[ cch ] = '\0';
}

void Q_EnsureExtension( char *path, const char *extension, int pathStringLength )
{
	Assert( path );
	Assert( pathStringLength >= 1 );
	Assert( extension );
	if ( !path || !extension || pathStringLength < 1 )
		return;
	Assert( extension[ 0 ] == '.' );

	// Index 0 is never looked at, so a lone dot-name such as ".profile" still gets the extension.
	for ( size_t i = strlen( path ); i-- > 1; )
	{
		if ( path[ i ] == '/' )
			break;
		// Whatever extension is already there wins: "file.dat" stays as it is when ".txt" is asked
		// for.
		if ( path[ i ] == '.' )
			return;
	}
	Q_strncat( path, extension, size_t( pathStringLength ), -1 );
}

void Q_ReplaceExtension( char *pPath, const char *pExtension, int pathStringLength )
{
	if ( !pPath || !pExtension || pathStringLength < 1 )
		return;
	// Stripping works in place, then the parts are appended: "file.dat" with "txt" becomes "file",
	// "file." and "file.txt". The dot is added only if pExtension lacks one.
	Q_StripExtension( pPath, pPath, pathStringLength );
	if ( pExtension[ 0 ] != '.' )
		Q_strncat( pPath, ".", size_t( pathStringLength ), -1 );
	Q_strncat( pPath, pExtension, size_t( pathStringLength ), -1 );
}

// ---------------------------------------------------------------------------------------------
// Directories

int Q_StripFilename( char *pPath )
{
	if ( !pPath )
		return 0;
	// The index runs from the last character down to 1, so a slash at index 0 is not found and
	// "/c" becomes empty. The return value is the new length: 3 for "a/b/c.txt".
	for ( size_t i = strlen( pPath ); i-- > 1; )
	{
		if ( pPath[ i ] == '/' )
		{
			pPath[ i ] = '\0';
			return int( i );
		}
	}
	pPath[ 0 ] = '\0';
	return 0;
}

bool Q_ExtractFilePath( const char *pPath, char *pDest, int destSize )
{
	Assert( destSize >= 1 );
	if ( destSize < 1 || !pDest )
		return false;
	// pDest may be pPath itself, and clearing it then would destroy the input before it is read.
	if ( pDest != pPath )
		pDest[ 0 ] = '\0';
	if ( !pPath || !pPath[ 0 ] )
		return false;

	// The directory part ends with the slash before the last character, so "a/b/" gives "a/".
	size_t cch = strlen( pPath ) - 1;
	// Stops just behind a slash, which is therefore kept: "a/b/c.txt" starts at 8 and ends at 4,
	// giving "a/b/". Without a slash it reaches 0 and the function answers false.
	while ( cch > 0 && pPath[ cch - 1 ] != '/' )
		--cch;
	if ( cch > size_t( destSize - 1 ) )
		cch = size_t( destSize - 1 );
	memmove( pDest, pPath, cch );
	pDest[ cch ] = '\0';
	return cch > 0;
}

bool Q_StripLastDirectory( char *dirName, int maxlen )
{
	Assert( dirName );
	if ( !dirName )
		return false;
	size_t len = strlen( dirName );
	Assert( len < size_t( maxlen ) );
	if ( len == 0 || !strcmp( dirName, "./" ) || !strcmp( dirName, ".\\" ) )
		return false;

	// One trailing slash is passed over, so "a/b/c/" and "a/b/c" both become "a/b/".
	size_t end = len;
	if ( dirName[ end - 1 ] == '/' )
		--end;
	for ( size_t i = end; i-- > 0; )
	{
		if ( dirName[ i ] == '/' )
		{
			dirName[ i + 1 ] = '\0';
			// Backslashes are converted only after the cut, so they play no part in choosing it:
			// "a\x/b/c" becomes "a/x/b/".
			Q_FixSlashes( dirName, '/' );
			return true;
		}
	}
	// A single relative name has "./" as its parent. The next call refuses "./", so a caller that
	// climbs in a loop comes to an end.
	Q_snprintf( dirName, size_t( maxlen ), ".%c", '/' );
	return true;
}

void Q_ComposeFileName( const char *pDir, const char *pFile, char *pDest, int destSize )
{
	if ( !pDest || destSize <= 0 )
		return;
	// A null part counts as empty, and an empty directory gets no slash, so the file name stays
	// relative.
	Q_strncpy( pDest, pDir ? pDir : "", size_t( destSize ) );
	Q_AppendSlash( pDest, destSize );
	Q_strncat( pDest, pFile ? pFile : "", size_t( destSize ), -1 );
	// Conversion comes last so that it covers backslashes from both parts.
	Q_FixSlashes( pDest, '/' );
}
