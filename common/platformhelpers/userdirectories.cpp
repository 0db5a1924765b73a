// The user-directories file reader and the directory kinds.
#include "common/platformhelpers/userdirectories.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "raro1/useraccount.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

namespace
{
std::atomic< bool > s_bAssertedInvalidDirectory{ false };

const char *SkipBlanks( const char *pch )
{
	while ( *pch == ' ' || *pch == '\t' )
		++pch;
	return pch;
}

// The value of a line "XDG_<name>_DIR = "<value>"" for the name, with "$HOME/" expanded and
// backslash escapes taken; false when the line is about another name or its value is relative.
bool BParseUserDirLine( const char *pchLine, const char *pchName, const char *pchHome, CUtlString &strValue )
{
	// Each step moves past one part of the key or turns null, and null falls through to the single
	// test below. With HOME as /home/u, the line XDG_DESKTOP_DIR="$HOME/Desk" gives /home/u/Desk
	// for "DESKTOP".
	const char *pch = Q_AfterPrefix( SkipBlanks( pchLine ), "XDG_" );
	pch = pch ? Q_AfterPrefix( pch, pchName ) : nullptr;
	// Requiring "_DIR" straight after the name keeps "DOC" from matching XDG_DOCUMENTS_DIR.
	pch = pch ? Q_AfterPrefix( pch, "_DIR" ) : nullptr;
	if ( !pch )
		return false;
	pch = SkipBlanks( pch );
	if ( *pch != '=' )
		return false;
	pch = SkipBlanks( pch + 1 );
	if ( *pch != '"' )
		return false;
	++pch;

	CUtlStringBuilder sb;
	// The slash is part of the prefix, so a bare "$HOME" is refused below. An absolute value
	// consumes nothing here, and the loop copies its leading slash.
	if ( const char *pchRest = Q_AfterPrefix( pch, "$HOME/" ) )
	{
		sb.Append( pchHome );
		sb.Append( "/" );
		pch = pchRest;
	}
	else if ( *pch != '/' )
	{
		return false;
	}
	// Ends at the closing quote or at the end of the text; whatever follows the quote is ignored.
	for ( ; *pch && *pch != '"'; ++pch )
	{
		// A backslash is dropped and the next character taken literally, so \" doesn't end the
		// value. A backslash at the very end has nothing to escape and is kept.
		if ( *pch == '\\' && pch[ 1 ] )
			++pch;
		sb.AppendChar( *pch );
	}
	strValue = sb.Get();
	return true;
}

CPathString EmptyPath()
{
	return CPathString( CUtlString( "" ) );
}

CPathString UserDirectoryPath( const char *pchName )
{
	return CPathString( GetUserDirectory( pchName ) );
}
} // namespace

char *GetUserDirFromXDGConfig( const char *pchName )
{
	const char *pchHome = GetHomeVariable();
	if ( !pchHome || !pchName )
		return nullptr;
	const char *pchConfigHome = getenv( "XDG_CONFIG_HOME" );
	// An empty XDG_CONFIG_HOME counts as unset.
	const CUtlString strFile = pchConfigHome && *pchConfigHome ? CUtlString::FromFormat( "%s/user-dirs.dirs", pchConfigHome )
		: CUtlString::FromFormat( "%s/.config/user-dirs.dirs", pchHome );
	FILE *pFile = fopen( strFile.Get(), "re" );
	if ( !pFile )
		return nullptr;

	CUtlString strAnswer;
	bool bFound = false;
	char szLine[ 512 ];
	while ( fgets( szLine, sizeof( szLine ), pFile ) )
	{
		const size_t cchLine = strlen( szLine );
		// The last line of a file may lack the newline, so the character is checked before it is
		// cut.
		if ( cchLine > 0 && szLine[ cchLine - 1 ] == '\n' )
			szLine[ cchLine - 1 ] = '\0';
		CUtlString strValue;
		if ( BParseUserDirLine( szLine, pchName, pchHome, strValue ) )
		{
			// No break here: a later line for the same name replaces this one.
			strAnswer = strValue;
			bFound = true;
		}
	}
	fclose( pFile );
	if ( !bFound )
		return nullptr;

	// Allocated with g_pMemAllocKestrel() because the caller frees it there; the extra byte holds
	// the terminator. A failed allocation returns null, just like no match.
	char *pchResult = static_cast< char * >( g_pMemAllocKestrel()->AllocOrNull( strAnswer.Length() + 1 ) );
	if ( pchResult )
		memcpy( pchResult, strAnswer.Get(), strAnswer.Length() + 1 );
	return pchResult;
}

CUtlString GetUserDirectory( const char *pchName )
{
	if ( char *pchFromConfig = GetUserDirFromXDGConfig( pchName ) )
	{
		// The text is copied before its buffer is freed.
		CUtlString strDirectory( pchFromConfig );
		g_pMemAllocKestrel()->Free( pchFromConfig );
		return strDirectory;
	}
	const char *pchHome = GetHomeVariable();
	if ( !pchHome )
		return CUtlString( "/tmp" );
	// The null test matters: a null name gets no answer from the file and arrives here, then falls
	// to the home directory.
	if ( pchName && strcmp( pchName, "DESKTOP" ) == 0 )
		return CUtlString::FromFormat( "%s/Desktop", pchHome );
	return CUtlString( pchHome );
}

// Without HOME the kinds differ: home and user data are empty, while the ones that go through
// GetUserDirectory give "/tmp".
CPathString GetSystemDirectory( ESystemDirectory eDirectory )
{
	switch ( eDirectory )
	{
	case k_ESystemDirectoryHome:
	{
		const char *pchHome = GetHomeVariable();
		return pchHome ? CPathString( CUtlString( pchHome ) ) : EmptyPath();
	}
	case k_ESystemDirectoryDesktop:
		return UserDirectoryPath( "DESKTOP" );
	case k_ESystemDirectoryDocuments:
		return UserDirectoryPath( "DOCUMENTS" );
	case k_ESystemDirectoryDownloads:
		return UserDirectoryPath( "DOWNLOAD" );
	case k_ESystemDirectoryPictures:
		return UserDirectoryPath( "PICTURES" );
	case k_ESystemDirectoryVideos:
		return UserDirectoryPath( "VIDEOS" );
	case k_ESystemDirectoryKestrelUserData:
	{
		// Without HOME there is no such directory (rather than one under "(null)").
		const char *pchHome = GetHomeVariable();
		if ( !pchHome )
			return EmptyPath();
		char szPath[ 4095 ];
		Q_snprintf( szPath, sizeof( szPath ), "%s/.kestrel/%s", pchHome, "" );
		char szResolved[ PATH_MAX ];
		// realpath fails when the directory doesn't exist, and then the unresolved path is used.
		return CPathString( CUtlString( realpath( szPath, szResolved ) ? szResolved : szPath ) );
	}
	}
	// Each case above returns, so only a value outside the enum, such as 0 or 8, gets here.
	if ( !s_bAssertedInvalidDirectory.exchange( true ) )
		AssertMsg( false, "Invalid system directory %d", int( eDirectory ) );
	return EmptyPath();
}
