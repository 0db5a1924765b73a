// The budget groups of a profile: each profile keeps its own table of names and flags.
#include "zuza0/qprof.h"

#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof_internal.h"

#include <cstring>

namespace
{
// The position is the group number, so moving a name renumbers groups for callers that pass an
// index. Index 0, "Unaccounted", is also what BudgetGroupIndex returns for a name it does not
// find.
const char *const k_rgpszBudgetGroupNames[ QPROF_BUDGETGROUP_MAX ] = {
	"Unaccounted", "Sleeping", "GLYPHS", "FileSystem", "ClientDLL", "KestrelUI", "Network",
	"Encryption", "OverlayRendering", "OverlayInput", "IPC", "VeneerUI", "RunCallbacks", "Logger",
	"Jobs/Coroutines", "P2P", "ServerMain", "Streaming", "ThreadWorkItem", "Couchview", "raro1",
};

constexpr int32_t k_nDefaultBudgetGroupFlags = 0xFFFF;
} // namespace

void CQProfile::BuildBudgetGroups()
{
	m_pBudgetGroups = static_cast< BudgetGroup_t * >( g_pMemAllocKestrel()->Alloc( sizeof( BudgetGroup_t ) * QPROF_BUDGETGROUP_MAX, __FILE__, __LINE__ ) );
	for ( int i = 0; i < QPROF_BUDGETGROUP_MAX; ++i )
	{
		// Each name is a heap copy, not the literal, because SetBudgetGroup frees the old name
		// when it replaces one.
		m_pBudgetGroups[ i ].m_pszName = QProfCopyName( k_rgpszBudgetGroupNames[ i ] );
		m_pBudgetGroups[ i ].m_nFlags = k_nDefaultBudgetGroupFlags;
	}
}

// A name from the table stays valid only until SetBudgetGroup replaces it.
const char *CQProfile::BudgetGroupName( int nIndex ) const
{
	if ( nIndex == -1 )
		return "all";
	if ( nIndex < 0 || nIndex >= QPROF_BUDGETGROUP_MAX || !m_pBudgetGroups )
		return "unknown";
	return m_pBudgetGroups[ nIndex ].m_pszName;
}

int CQProfile::BudgetGroupIndex( const char *pszName ) const
{
	if ( !pszName || !m_pBudgetGroups )
		return 0;
	for ( int i = 0; i < QPROF_BUDGETGROUP_MAX; ++i )
	{
		if ( Plat_stricmp( m_pBudgetGroups[ i ].m_pszName, pszName ) == 0 )
			return i;
	}
	return 0;
}

int32_t CQProfile::BudgetGroupFlags( int nIndex ) const
{
	if ( nIndex < 0 || nIndex >= QPROF_BUDGETGROUP_MAX || !m_pBudgetGroups )
		return 0;
	return m_pBudgetGroups[ nIndex ].m_nFlags;
}

void CQProfile::SetBudgetGroup( int eGroup, int nFlags, const char *pszName )
{
	Assert( m_pBudgetGroups );
	// A negative index would write before the table just as a large one would write after it.
	if ( eGroup < 0 || eGroup >= QPROF_BUDGETGROUP_MAX )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "eGroup < QPROF_BUDGETGROUP_MAX" ) );
	// Execution may go on after the assertion, so the range is tested again before the table is
	// touched.
	if ( !m_pBudgetGroups || eGroup < 0 || eGroup >= QPROF_BUDGETGROUP_MAX )
		return;
	BudgetGroup_t &group = m_pBudgetGroups[ eGroup ];
	char *pszOld = group.m_pszName;
	// Copied before the old name is freed, so pszName may point at the group's current name.
	group.m_pszName = QProfCopyName( pszName ? pszName : "" );
	group.m_nFlags = nFlags;
	g_pMemAllocKestrel()->Free( pszOld, __FILE__, __LINE__ );
}

void CQProfile::BudgetGroupColor( int nIndex, int *pnRed, int *pnGreen, int *pnBlue, int *pnAlpha ) const
{
	static const int k_rgnLevels[ 4 ] = { 160, 255, 191, 223 };
	// Red takes bits 5 and 0, green bits 4 and 1, blue bits 3 and 2, each pair picking a level.
	// Index 16 sets only bit 4 and gives 160, 191, 160; index 64 wraps to the colour of 0.
	const int i = nIndex & 63;
	*pnRed = k_rgnLevels[ 2 * ( ( i >> 5 ) & 1 ) + ( i & 1 ) ];
	*pnGreen = k_rgnLevels[ 2 * ( ( i >> 4 ) & 1 ) + ( ( i >> 1 ) & 1 ) ];
	*pnBlue = k_rgnLevels[ ( i >> 2 ) & 3 ];
	*pnAlpha = 255;
}
