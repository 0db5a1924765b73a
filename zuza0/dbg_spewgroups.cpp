// Spew groups: the sorted table of named channels with console and log-file levels, and group spew.
// Lookups take no lock; the table is grown by the logger before other threads spew through it.
#include "zuza0/dbg.h"

#include "zuza0/dbg_hooks.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"

#include <cstring>
#include <strings.h>

namespace
{
// ShortenSourcePath cuts this to "src/zuza0/dbg" in the printed assertion line; the allocator
// calls get the whole text.
const char k_szSpewSourceFile[] = "/data/src/zuza0/dbg";
// Reported line of the null-name assertion, which log readers know by this number.
constexpr uint32_t k_nLineNullGroupName = 566;

// Budget group of the profiler scope around group lookups.
constexpr int k_nSpewProfileBudgetGroup = 13;

// Entries are plain bytes with the name held inside, which is what lets Realloc and memmove shift
// them.
struct SpewGroup_t
{
	char m_szGroupName[ MAX_GROUP_NAME_LENGTH ];
	int32_t m_nConsoleLevel;
	int32_t m_nLogLevel;
};

// Sorted by CompareGroupNames without duplicates; the binary search depends on both. "*" is not
// stored here, its levels are the two defaults below. The pointer stays null until the first named
// group is added, and with a count of 0 FindGroup does not touch it.
SpewGroup_t *s_pSpewGroups = nullptr;
int32_t s_nGroupCount = 0;
int32_t s_nDefaultConsoleLevel = 0;
int32_t s_nDefaultLogLevel = 0;

// Only the characters an entry can hold take part, so a name cut to fit finds its own entry again.
int CompareGroupNames( const char *pchLeft, const char *pchRight )
{
	return strncasecmp( pchLeft, pchRight, MAX_GROUP_NAME_LENGTH - 1 );
}

bool IsDefaultsName( const char *pGroupName ) { return pGroupName[ 0 ] == '*' && pGroupName[ 1 ] == '\0'; }

// Binary search; the insertion index when the name is not in the table.
bool FindGroup( const char *pGroupName, int *pIndex )
{
	// Entries before nLow sort below the name and entries after nHigh sort above it, so once the
	// bounds cross, nLow is the insertion index. With alpha, mid, zeta and the name "b": mid is
	// too high and nHigh becomes 0, alpha is too low and nLow becomes 1, and the search ends with
	// index 1, between alpha and mid.
	int nLow = 0;
	int nHigh = s_nGroupCount - 1;
	while ( nLow <= nHigh )
	{
		const int nMid = nLow + ( nHigh - nLow ) / 2;
		const int nCmp = CompareGroupNames( pGroupName, s_pSpewGroups[ nMid ].m_szGroupName );
		if ( nCmp == 0 )
		{
			*pIndex = nMid;
			return true;
		}
		if ( nCmp < 0 )
			nHigh = nMid - 1;
		else
			nLow = nMid + 1;
	}
	*pIndex = nLow;
	return false;
}

int ConsoleLevelOf( const char *pGroupName )
{
	// The scope closes when this function returns, so the profiler measures the lookup and not the
	// output that may follow in GroupSpewV.
	CDbgProfileScope scope( "IsSpewActive", k_nSpewProfileBudgetGroup );
	int nIndex;
	if ( pGroupName && FindGroup( pGroupName, &nIndex ) )
		return s_pSpewGroups[ nIndex ].m_nConsoleLevel;
	return s_nDefaultConsoleLevel;
}

void GroupSpewV( SpewType_t spewType, const char *pGroupName, int nLevel, const char *pMsgFormat, va_list args )
{
	// With a console level of 3, a message of level 3 passes and one of level 4 is dropped. The
	// log level plays no part, not even for SpewGroupLog.
	if ( nLevel <= ConsoleLevelOf( pGroupName ) )
		SpewMessageV( spewType, nullptr, 0, pMsgFormat, args );
}
} // namespace

#define KESTREL_SPEW_GROUP_FUNC( name, type ) \
	void name( const char *pGroupName, int nLevel, const char *pMsgFormat, ... ) \
	{ \
		va_list args; \
		va_start( args, pMsgFormat ); \
		GroupSpewV( type, pGroupName, nLevel, pMsgFormat, args ); \
		va_end( args ); \
	}

KESTREL_SPEW_GROUP_FUNC( SpewGroupMsg, SPEW_MESSAGE )
KESTREL_SPEW_GROUP_FUNC( SpewGroupWarning, SPEW_WARNING )
KESTREL_SPEW_GROUP_FUNC( SpewGroupLog, SPEW_LOG )

bool IsSpewActive( const char *pGroupName, int nLevel ) { return ConsoleLevelOf( pGroupName ) >= nLevel; }

bool IsSpewLogActive( const char *pGroupName, int nLevel )
{
	int nIndex;
	if ( pGroupName && FindGroup( pGroupName, &nIndex ) )
		return s_pSpewGroups[ nIndex ].m_nLogLevel >= nLevel;
	return s_nDefaultLogLevel >= nLevel;
}

void SpewSetGroupLevel( const char *pGroupName, int nConsoleLevel, int nLogLevel )
{
	// FindGroup hands the name to strncasecmp, which must not get null, so the call has to end
	// here.
	if ( !pGroupName )
	{
		KESTREL_ASSERT_BREAK_IF( AssertFailed( k_szSpewSourceFile, k_nLineNullGroupName, "pGroupName" ) );
		return;
	}
	// Handled before the lookup, which keeps "*" out of the sorted table.
	if ( IsDefaultsName( pGroupName ) )
	{
		s_nDefaultConsoleLevel = nConsoleLevel;
		s_nDefaultLogLevel = nLogLevel;
		return;
	}
	// The assertion does not end the call: the name goes on to be stored cut to size.
	if ( strlen( pGroupName ) >= static_cast< size_t >( MAX_GROUP_NAME_LENGTH ) )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( k_szSpewSourceFile, __LINE__, "strlen( pGroupName ) < MAX_GROUP_NAME_LENGTH" ) );

	int nIndex;
	if ( !FindGroup( pGroupName, &nIndex ) )
	{
		const size_t cubNew = sizeof( SpewGroup_t ) * ( s_nGroupCount + 1 );
		IMemAlloc *pMemAlloc = g_pMemAllocKestrel();
		// Growing may move the table, so a name pointer obtained from SpewGetGroupByIndex does not
		// outlast the adding of a group. nIndex stays usable because it is a position, not a
		// pointer.
		s_pSpewGroups = static_cast< SpewGroup_t * >( s_pSpewGroups
			? pMemAlloc->Realloc( s_pSpewGroups, cubNew, k_szSpewSourceFile, __LINE__, false )
			: pMemAlloc->Alloc( cubNew, k_szSpewSourceFile, __LINE__, 0, false ) );
		// Needs the old count: inserting at 1 among 3 entries moves the 2 entries from 1 on up by
		// one. An insertion at the end moves zero bytes.
		memmove( &s_pSpewGroups[ nIndex + 1 ], &s_pSpewGroups[ nIndex ], sizeof( SpewGroup_t ) * ( s_nGroupCount - nIndex ) );
		++s_nGroupCount;
		// Written on insertion only, so a later call with other capitals changes the levels but
		// keeps the first spelling.
		Plat_strncpy( s_pSpewGroups[ nIndex ].m_szGroupName, pGroupName, sizeof( s_pSpewGroups[ nIndex ].m_szGroupName ) );
	}
	s_pSpewGroups[ nIndex ].m_nConsoleLevel = nConsoleLevel;
	s_pSpewGroups[ nIndex ].m_nLogLevel = nLogLevel;
}

void SpewSetGroupLevelIfUnchanged( const char *pGroupName, int nNewConsoleLevel, int nExpectedConsoleLevel, int nNewLogLevel, int nExpectedLogLevel )
{
	int nIndex;
	// A group not in the table, "*" included, is left alone rather than created.
	if ( !pGroupName || !FindGroup( pGroupName, &nIndex ) )
		return;
	if ( s_pSpewGroups[ nIndex ].m_nConsoleLevel == nExpectedConsoleLevel && s_pSpewGroups[ nIndex ].m_nLogLevel == nExpectedLogLevel )
		SpewSetGroupLevel( pGroupName, nNewConsoleLevel, nNewLogLevel );
}

void SpewSetGroupSingleLevel( const char *pGroupName, int nLevel ) { SpewSetGroupLevel( pGroupName, nLevel, nLevel ); }

void SpewSetGroupSingleLevelIfUnchanged( const char *pGroupName, int nNewLevel, int nExpectedConsoleLevel )
{
	int nIndex;
	if ( !pGroupName || !FindGroup( pGroupName, &nIndex ) )
		return;
	// Only the console level is compared, yet both are overwritten: levels 5 and 6 with an
	// expected 5 and a new 1 become 1 and 1.
	if ( s_pSpewGroups[ nIndex ].m_nConsoleLevel == nExpectedConsoleLevel )
		SpewSetGroupLevel( pGroupName, nNewLevel, nNewLevel );
}

bool SpewFindGroup( const char *pGroupName, int *pIndex )
{
	// The index handed out is a table position, one less than what SpewGetGroupByIndex takes for
	// the same group. For a missing name it is the insertion index, for a null name 0.
	int nIndex = 0;
	const bool bFound = pGroupName && FindGroup( pGroupName, &nIndex );
	if ( pIndex )
		*pIndex = nIndex;
	return bFound;
}

bool SpewGetGroupLevels( const char *pGroupName, int *pConsoleLevel, int *pLogLevel )
{
	int nIndex;
	const bool bFound = pGroupName && FindGroup( pGroupName, &nIndex );
	// A missing group yields 0, not the default levels.
	if ( pConsoleLevel )
		*pConsoleLevel = bFound ? s_pSpewGroups[ nIndex ].m_nConsoleLevel : 0;
	if ( pLogLevel )
		*pLogLevel = bFound ? s_pSpewGroups[ nIndex ].m_nLogLevel : 0;
	return bFound;
}

// The extra one is "*", which SpewGetGroupByIndex serves at index 0.
int SpewGetGroupCount() { return s_nGroupCount + 1; }

bool SpewGetGroupByIndex( int nIndex, const char **ppGroupName, int *pConsoleLevel, int *pLogLevel )
{
	const char *pchName = "";
	int nConsole = 0;
	int nLog = 0;
	bool bFound = true;
	if ( nIndex == 0 )
	{
		pchName = "*";
		nConsole = s_nDefaultConsoleLevel;
		nLog = s_nDefaultLogLevel;
	}
	else if ( nIndex > 0 && nIndex <= s_nGroupCount )
	{
		const SpewGroup_t &group = s_pSpewGroups[ nIndex - 1 ];
		// Points into the table itself; the caller does not own it.
		pchName = group.m_szGroupName;
		nConsole = group.m_nConsoleLevel;
		nLog = group.m_nLogLevel;
	}
	else
	{
		bFound = false;
	}
	if ( ppGroupName )
		*ppGroupName = pchName;
	if ( pConsoleLevel )
		*pConsoleLevel = nConsole;
	if ( pLogLevel )
		*pLogLevel = nLog;
	return bFound;
}
