// The search-path list: adding, dropping and removing entries, path-ID records, the write path and the
// "//PATHID/" prefix of names.
#include <cstring>

#include "filesystem/basefilesystem.h"
#include "filesystem/basefilesystem_internal.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"

namespace
{
// Capacity with the terminator, so a stored directory has at most 511 characters, its trailing
// slash included.
constexpr int k_cchSearchPath = 512;

// The form every directory entry is stored in: '/' separators and one trailing '/' (empty stays empty).
void NormaliseDirectory( char ( &szPath )[ k_cchSearchPath ], const char *pszPath, bool bAppendSlash )
{
	Q_strncpy( szPath, pszPath ? pszPath : "", sizeof( szPath ) );
	const size_t len = strlen( szPath );
	// An empty path gets no slash, since "/" would name the root. A closing backslash counts as a
	// slash because Q_FixSlashes turns it into one: "a\" becomes "a/", not "a//". At 511
	// characters there is no room left and the text stays without a slash.
	if ( bAppendSlash && len > 0 && szPath[ len - 1 ] != '/' && szPath[ len - 1 ] != '\\' && len + 1 < sizeof( szPath ) )
	{
		szPath[ len ] = '/';
		szPath[ len + 1 ] = '\0';
	}
	Q_FixSlashes( szPath, '/' );
}
} // namespace

// Only pack entries have something to close. The visit stamp is not freed here, because other
// entries may still point to it; DestroySearchPath settles that.
CBaseFileSystem::CSearchPath::~CSearchPath()
{
	if ( m_bIsPackFile && m_hPackFile && m_pOwner )
	{
		// Read before the Close, since the stream is the key for both the pack handle list and the
		// handles to detach.
		FILE *pStream = static_cast< CFileHandle * >( m_hPackFile )->m_pStream;
		const int i = m_pOwner->m_PackFileHandles.Find( pStream );
		if ( i >= 0 )
			m_pOwner->m_PackFileHandles.Remove( i );
		// Handles opened inside the pack would otherwise keep a stream that is closed here.
		m_pOwner->DetachHandlesFromStream( pStream, m_hPackFile );
		m_pOwner->Close( m_hPackFile );
	}
}

// Appends without looking for a record of the same path ID, so callers search m_PathIDInfos first.
// A value of -1 (no opinion) gives a record that is not only-when-named.
CBaseFileSystem::CPathIDInfo *CBaseFileSystem::CreatePathIDInfo( unsigned short pathID, int nOnlyWhenNamed )
{
	CPathIDInfo *pInfo = new CPathIDInfo;
	pInfo->m_bOnlyWhenNamed = ( nOnlyWhenNamed == 1 );
	pInfo->m_PathID = pathID;
	pInfo->m_pszPathID = g_PathIDTable.String( pathID );
	m_PathIDInfos.Append( pInfo );
	return pInfo;
}

CBaseFileSystem::CPathIDInfo *CBaseFileSystem::FindOrAddPathIDInfo( unsigned short pathID, int nOnlyWhenNamed )
{
	for ( CPathIDInfo *pInfo : m_PathIDInfos )
	{
		if ( pInfo->m_PathID == pathID )
		{
			// With -1 the rule already recorded stays as it is.
			if ( nOnlyWhenNamed != -1 )
				pInfo->m_bOnlyWhenNamed = ( nOnlyWhenNamed != 0 );
			return pInfo;
		}
	}
	return CreatePathIDInfo( pathID, nOnlyWhenNamed );
}

CBaseFileSystem::CSearchPath *CBaseFileSystem::FindFirstPlainPath( const char *pszPathID )
{
	// Find rather than AddString, so that a mere question adds no symbol. An unknown path ID gives
	// 0xFFFF and matches no entry, while a null one accepts the first directory.
	const unsigned short pathID = pszPathID ? ( unsigned short )g_PathIDTable.Find( pszPathID ) : 0xFFFF;
	for ( CSearchPath &searchPath : m_SearchPaths )
	{
		if ( searchPath.m_bIsPackFile )
			continue;
		if ( !pszPathID || ( pathID != 0xFFFF && searchPath.GetPathIDSymbol() == pathID ) )
			return &searchPath;
	}
	return nullptr;
}

void CBaseFileSystem::DestroySearchPath( int iPath, bool bFastRemove )
{
	// Entries of one directory share one stamp; it goes with the last of them (or passes to a
	// remaining user when its owner goes first).
	CSearchPath &searchPath = m_SearchPaths[ iPath ];
	// Both values are copied out before the removal, after which the reference no longer names
	// this entry.
	int32_t *pStamp = searchPath.m_pVisitStamp;
	const bool bOwner = searchPath.m_bOwnsVisitStamp;
	if ( bFastRemove )
		m_SearchPaths.FastRemove( iPath );
	else
		m_SearchPaths.Remove( iPath );
	if ( !pStamp )
		return;
	// The removed entry is already out of the list, so a match here is another user of the stamp.
	// With one directory under A and B, removing A makes B the owner, and removing B then frees
	// the stamp.
	for ( CSearchPath &other : m_SearchPaths )
	{
		if ( other.m_pVisitStamp == pStamp )
		{
			if ( bOwner )
				other.m_bOwnsVisitStamp = true;
			return;
		}
	}
	delete pStamp;
}

void CBaseFileSystem::AddSearchPath( const char *pPath, const char *pathID, SearchPathAdd_t addType )
{
	if ( !pPath )
		return;
	if ( strstr( pPath, ".bsp" ) )
	{
		AddMapPack( pPath, pathID, addType );
		return;
	}

	char szPath[ k_cchSearchPath ];
	NormaliseDirectory( szPath, pPath, true );
	// Both texts become symbols, so the loop below compares numbers. The symbol table ignores
	// case, which makes "main" and "MAIN" one path ID.
	const unsigned short pathSymbol = g_PathIDTable.AddString( szPath );
	const unsigned short pathIDSymbol = g_PathIDTable.AddString( pathID );

	int32_t *pLentStamp = nullptr;
	for ( int i = 0; i < m_SearchPaths.Count(); ++i )
	{
		CSearchPath &searchPath = m_SearchPaths[ i ];
		if ( searchPath.m_Path != pathSymbol )
			continue;
		// Same directory under another path ID: a separate entry, but it lends its stamp so that
		// VisitOnce lets one search try the directory once.
		if ( searchPath.GetPathIDSymbol() != pathIDSymbol )
		{
			if ( !pLentStamp )
				pLentStamp = searchPath.m_pVisitStamp;
			continue;
		}
		// A tail add leaves an existing entry where it stands, and a head add has nothing to do
		// when the entry is already first.
		if ( addType == PATH_ADD_TO_TAIL || i == 0 )
			return;
		// Present further down: it moves to the head. A stamp lent by another path ID survives this.
		DestroySearchPath( i, false );
		// The removal moved the following entries down by one, so the index steps back to look at
		// the one now in this place.
		--i;
	}

	// At the tail the directory comes before its packs, which follow it; at the head the packs go in
	// first and the directory in front of them.
	int iNew;
	if ( addType == PATH_ADD_TO_TAIL )
	{
		iNew = m_SearchPaths.InsertAt( m_SearchPaths.Count() );
	}
	else
	{
		AddZipPacks( szPath, addType );
		iNew = m_SearchPaths.InsertAt( 0 );
	}
	if ( iNew < 0 )
		return;

	CSearchPath &searchPath = m_SearchPaths[ iNew ];
	searchPath.m_pOwner = this;
	searchPath.m_Path = pathSymbol;
	searchPath.m_pszPath = g_PathIDTable.String( pathSymbol );
	searchPath.m_pPathIDInfo = nullptr;
	for ( CPathIDInfo *pInfo : m_PathIDInfos )
	{
		if ( pInfo->m_PathID == pathIDSymbol )
		{
			searchPath.m_pPathIDInfo = pInfo;
			break;
		}
	}
	// A record made earlier by SetPathIDOnlyWhenNamed is found above, so its rule also governs
	// entries added later.
	if ( !searchPath.m_pPathIDInfo )
		searchPath.m_pPathIDInfo = CreatePathIDInfo( pathIDSymbol, -1 );
	if ( pLentStamp )
	{
		searchPath.m_pVisitStamp = pLentStamp;
	}
	else
	{
		searchPath.m_pVisitStamp = new int32_t( 0 );
		searchPath.m_bOwnsVisitStamp = true;
	}
	// Done last: inserting packs can move the list's storage, after which searchPath must not be
	// used.
	if ( addType == PATH_ADD_TO_TAIL )
		AddZipPacks( szPath, addType );
}

bool CBaseFileSystem::DropSearchPath( const char *pPath, const char *pathID )
{
	char szPath[ k_cchSearchPath ];
	// A path with ".bsp" in it names a file and gets no trailing slash.
	NormaliseDirectory( szPath, pPath, !pPath || !strstr( pPath, ".bsp" ) );
	const unsigned short pathSymbol = g_PathIDTable.AddString( szPath );
	const unsigned short pathIDSymbol = g_PathIDTable.AddString( pathID );
	// The path ID counts as known because AddString has just interned it. With a null pathID the
	// filter spares only-when-named entries.
	const SearchFilter_t filter = { pathID != nullptr, true, pathIDSymbol };

	bool bRemoved = false;
	// Going backwards, a removal shifts only entries that were already judged.
	for ( int i = m_SearchPaths.Count() - 1; i >= 0; --i )
	{
		const CSearchPath &searchPath = m_SearchPaths[ i ];
		const bool bPathMatches = !pPath || !*pPath || searchPath.m_Path == pathSymbol;
		if ( bPathMatches && PassesPathIDRule( searchPath, filter ) )
		{
			DestroySearchPath( i, false );
			bRemoved = true;
		}
	}
	return bRemoved;
}

// Does not keep the order: the last entry fills the hole, so removing B from A, B, C, D leaves A,
// D, C. The backward walk ensures that the moved entry has already been checked.
void CBaseFileSystem::RemoveSearchPaths( const char *pathID )
{
	for ( int i = m_SearchPaths.Count() - 1; i >= 0; --i )
	{
		if ( Q_stricmp( m_SearchPaths[ i ].GetPathIDString(), pathID ? pathID : "" ) == 0 )
			DestroySearchPath( i, true );
	}
}

void CBaseFileSystem::ClearSearchPaths()
{
	// Entries go one by one so that their stamps are freed. The path-ID records stay, and with
	// them the only-when-named rules.
	for ( int i = m_SearchPaths.Count() - 1; i >= 0; --i )
		DestroySearchPath( i, false );
	m_SearchPaths.Purge();
	m_PackFileHandles.Purge();
}

void CBaseFileSystem::SetPathIDOnlyWhenNamed( const char *pPathID, bool bOnlyWhenNamed )
{
	const unsigned short pathIDSymbol = g_PathIDTable.AddString( pPathID );
	for ( CPathIDInfo *pInfo : m_PathIDInfos )
	{
		if ( pInfo->m_PathID == pathIDSymbol )
		{
			pInfo->m_bOnlyWhenNamed = bOnlyWhenNamed;
			return;
		}
	}
	CreatePathIDInfo( pathIDSymbol, bOnlyWhenNamed ? 1 : 0 );
}

void CBaseFileSystem::ReportSearchPaths()
{
	Warning( -1, "---------------\n" );
	Warning( -1, "Paths:\n" );
	for ( const CSearchPath &searchPath : m_SearchPaths )
		Warning( -1, "\"%s\" \"%s\"\n", searchPath.GetPathString(), searchPath.GetPathIDString() );
}

// Tries the named path ID, then DEFAULT_WRITE_PATH, then the first directory of any path ID, and
// finally a fixed text, so the result is never null. Packs are passed over at each step. A path ID
// without a directory is reported but still falls through.
const char *CBaseFileSystem::GetWritePath( const char *pszPathID )
{
	if ( pszPathID )
	{
		const unsigned short pathIDSymbol = g_PathIDTable.Find( pszPathID );
		if ( pathIDSymbol != 0xFFFF )
		{
			for ( const CSearchPath &searchPath : m_SearchPaths )
			{
				if ( !searchPath.m_bIsPackFile && searchPath.GetPathIDSymbol() == pathIDSymbol )
					return searchPath.GetPathString();
			}
		}
		Warning( -1, "Requested non-existent write path %s!\n", pszPathID );
	}
	const unsigned short defaultSymbol = g_PathIDTable.Find( "DEFAULT_WRITE_PATH" );
	if ( defaultSymbol != 0xFFFF )
	{
		for ( const CSearchPath &searchPath : m_SearchPaths )
		{
			if ( !searchPath.m_bIsPackFile && searchPath.GetPathIDSymbol() == defaultSymbol )
				return searchPath.GetPathString();
		}
	}
	for ( const CSearchPath &searchPath : m_SearchPaths )
	{
		if ( !searchPath.m_bIsPackFile )
			return searchPath.GetPathString();
	}
	return ".\\";
}

void CBaseFileSystem::ParsePathIDPrefix( const char **ppszName, const char **ppszPathID, char *pszBuffer )
{
	const char *pszName = *ppszName;
	if ( !pszName || pszName[ 0 ] != '/' || pszName[ 1 ] != '/' )
		return;
	// Neither argument is changed here, so the caller goes on with its own path ID and the whole
	// text as the name.
	if ( *ppszPathID )
	{
		FS_ASSERT_TEXT( false, "false" );
		Warning( -1, "FS:  Specified two path IDs (%s, %s).\n", pszName, *ppszPathID );
		return;
	}
	const char *pszID = pszName + 2;
	const char *pszSlash = strchr( pszID, '/' );
	size_t cchID = pszSlash ? ( size_t )( pszSlash - pszID ) : strlen( pszID );
	// An overlong ID is cut to fit, but the name still starts after the real slash.
	if ( cchID > ( size_t )k_cchPathIDPrefixBuffer - 1 )
		cchID = k_cchPathIDPrefixBuffer - 1;
	memcpy( pszBuffer, pszID, cchID );
	pszBuffer[ cchID ] = '\0';
	*ppszPathID = pszBuffer[ 0 ] == '*' ? nullptr : pszBuffer;
	*ppszName = pszSlash ? pszSlash + 1 : pszID + strlen( pszID );
}

CBaseFileSystem::SearchFilter_t CBaseFileSystem::MakeSearchFilter( const char *pszPathID ) const
{
	SearchFilter_t filter;
	filter.m_bPathIDGiven = pszPathID != nullptr;
	filter.m_PathID = pszPathID ? ( unsigned short )g_PathIDTable.Find( pszPathID ) : 0xFFFF;
	// Given but unknown differs from not given: the first matches no entry, the second all but the
	// only-when-named ones.
	filter.m_bPathIDKnown = filter.m_PathID != 0xFFFF;
	return filter;
}

bool CBaseFileSystem::PassesPathIDRule( const CSearchPath &searchPath, const SearchFilter_t &filter ) const
{
	if ( filter.m_bPathIDGiven )
		return filter.m_bPathIDKnown && searchPath.GetPathIDSymbol() == filter.m_PathID;
	return !searchPath.m_pPathIDInfo || !searchPath.m_pPathIDInfo->m_bOnlyWhenNamed;
}

// Asking also marks the directory as visited, so ask only for entries that passed
// PassesPathIDRule. Otherwise a filtered-out entry would use up the stamp and hide a qualifying
// one that shares it. The marks lapse when m_nVisitStamp changes.
bool CBaseFileSystem::VisitOnce( CSearchPath &searchPath ) const
{
	if ( !searchPath.m_pVisitStamp )
		return true;
	if ( *searchPath.m_pVisitStamp == m_nVisitStamp )
		return false;
	*searchPath.m_pVisitStamp = m_nVisitStamp;
	return true;
}
