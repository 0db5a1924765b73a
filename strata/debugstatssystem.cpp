// Debug statistics: the list of named counters and its process-wide instance.
#include "debugstatssystem_internal.h"

#include <cstring>

#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

namespace
{
constexpr char k_szDebugStatsFile[] = "strata/debugstatssystem";
} // namespace

CDebugStatsSystem::~CDebugStatsSystem()
{
	// A node some holder still registers stays allocated: the holder may bump it after this.
	for ( DebugStatNode_t *pNode = m_pHead; pNode; )
	{
		// Read first, because the node may be deleted below.
		DebugStatNode_t *pNext = pNode->m_pNext;
		if ( pNode->m_nRefCount.load() == 0 )
		{
			// The name came from this allocator in AddStat and the node from new, so each goes
			// back its own way.
			g_pMemAllocKestrel()->Free( pNode->m_pszName, k_szDebugStatsFile, __LINE__ );
			delete pNode;
		}
		pNode = pNext;
	}
	m_pHead = nullptr;
}

// Comparing lengths first keeps memcmp within both names and stops a prefix from matching. Case
// matters.
DebugStatNode_t *CDebugStatsSystem::FindStat( const char *pszName )
{
	if ( !pszName )
		return nullptr;
	const size_t cchName = strlen( pszName );
	for ( DebugStatNode_t *pNode = m_pHead; pNode; pNode = pNode->m_pNext )
	{
		if ( strlen( pNode->m_pszName ) == cchName && memcmp( pNode->m_pszName, pszName, cchName ) == 0 )
			return pNode;
	}
	return nullptr;
}

// Returns the counter inside the node. Nodes do not move, so the address stays valid while it is
// registered. A null name shares the node of the empty name.
std::atomic< int64_t > *CDebugStatsSystem::AddStat( const char *pszName )
{
	if ( !pszName )
		pszName = "";
	DebugStatNode_t *pNode = FindStat( pszName );
	if ( !pNode )
	{
		pNode = new DebugStatNode_t;
		const size_t cubName = strlen( pszName ) + 1;
		pNode->m_pszName = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cubName, k_szDebugStatsFile, __LINE__ ) );
		memcpy( pNode->m_pszName, pszName, cubName );
		pNode->m_nCounter.store( 0 );
		pNode->m_nRefCount.store( 0 );
		// New nodes go to the front, so the list runs from newest to oldest.
		pNode->m_pNext = m_pHead;
		m_pHead = pNode;
	}
	// Reached for new and found nodes alike: a new one goes from 0 to 1, a second holder makes it
	// 2.
	pNode->m_nRefCount.fetch_add( 1 );
	return &pNode->m_nCounter;
}

// Compares addresses without reading through pCounter, so null or a foreign address just returns
// false. The node stays listed with its value, and a later AddStat of that name picks it up again.
bool CDebugStatsSystem::ReleaseStat( const std::atomic< int64_t > *pCounter )
{
	for ( DebugStatNode_t *pNode = m_pHead; pNode; pNode = pNode->m_pNext )
	{
		if ( &pNode->m_nCounter == pCounter )
		{
			pNode->m_nRefCount.fetch_sub( 1 );
			return true;
		}
	}
	return false;
}

void CDebugStatsSystem::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CDebugStatsSystem", this, pchName );
	for ( const DebugStatNode_t *pNode = m_pHead; pNode; pNode = pNode->m_pNext )
	{
		validator.ClaimMemory( pNode );
		validator.ClaimMemory( pNode->m_pszName );
	}
	validator.Pop();
}

IDebugStatsSystem *DebugStatsSystem()
{
	// Built on the first call, so counters registered during static initialisation find it ready.
	static CDebugStatsSystem s_system;
	return &s_system;
}

void ValidateDebugStatsSystem( CValidator &validator )
{
	static_cast< const CDebugStatsSystem * >( DebugStatsSystem() )->Validate( validator, "DebugStatsSystem()" );
}
