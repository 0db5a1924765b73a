// A thread's profile: node blocks, entering and leaving scopes, frames, enabling and suspending,
// clearing the tree and the frame listeners.
#include "zuza0/qprof.h"

#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof_internal.h"
#include "zuza0/validator.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
// The root's name key is this array's address, which no caller's literal can share.
const char k_szRootName[] = "Root";

int64_t Now()
{
	return QProfGetTicks();
}

void ReportUnbalancedExit()
{
	KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "m_nRecursions > 0" ) );
}

// The outermost exit of an open node adds its visit to the frame's time.
void CloseVisit( CQProfNode *pNode )
{
	// FoldFrame zeroes the call count, so a node left open across a frame mark and not entered
	// again adds no time here.
	if ( pNode->m_nCurFrameCalls )
	{
		// The timer holds the start until now and the duration afterwards: started at 100 and left
		// at 130, it becomes 30.
		pNode->m_nTimer = Now() - pNode->m_nTimer;
		pNode->m_nCurFrameTime += pNode->m_nTimer;
		pNode->m_pScopeRecord = nullptr;
	}
}
} // namespace

void *CQProfile::operator new( size_t cub )
{
	return g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ );
}

void CQProfile::operator delete( void *pMem )
{
	g_pMemAllocKestrel()->Free( pMem, __FILE__, __LINE__ );
}

CQProfile::CQProfile()
{
	// The root must be the first node allocated: ClearTree keeps slot 0 of block 0 and drops
	// everything else.
	m_pRoot = AllocNode( k_szRootName, nullptr, 0 );
	m_pCurrentNode = m_pRoot;
	BuildBudgetGroups();
}

CQProfile::~CQProfile()
{
	for ( int iBlock = 0; iBlock < m_vecNodeMemBlocks.Count(); ++iBlock )
	{
		NodeMemBlock_t &block = m_vecNodeMemBlocks[ iBlock ];
		// Only slots below m_iCurIndexToUse were ever constructed; the rest of the block is raw
		// memory and must not be destroyed.
		for ( int i = 0; i < block.m_iCurIndexToUse; ++i )
			block.m_pNodes[ i ].~CQProfNode();
		g_pMemAllocKestrel()->Free( block.m_pNodes, __FILE__, __LINE__ );
	}
	for ( int i = 0; i < QPROF_BUDGETGROUP_MAX; ++i )
		g_pMemAllocKestrel()->Free( m_pBudgetGroups[ i ].m_pszName, __FILE__, __LINE__ );
	g_pMemAllocKestrel()->Free( m_pBudgetGroups, __FILE__, __LINE__ );
}

// A block never grows or moves once allocated, so node pointers stay valid while
// m_vecNodeMemBlocks itself grows. Nodes are not freed singly; their blocks go in ClearTree or the
// destructor.
CQProfNode *CQProfile::AllocNode( const char *pszName, CQProfNode *pParent, int nBudgetGroup )
{
	if ( m_vecNodeMemBlocks.Count() == 0 || m_vecNodeMemBlocks[ m_vecNodeMemBlocks.Count() - 1 ].m_iCurIndexToUse >= m_nNodesPerBlock )
	{
		// Raw memory: a node is built only when it is handed out.
		NodeMemBlock_t block;
		block.m_iCurIndexToUse = 0;
		block.m_pNodes = static_cast< CQProfNode * >( g_pMemAllocKestrel()->Alloc( sizeof( CQProfNode ) * m_nNodesPerBlock, __FILE__, __LINE__ ) );
		m_vecNodeMemBlocks.AddToTail( block );
	}
	NodeMemBlock_t &block = m_vecNodeMemBlocks[ m_vecNodeMemBlocks.Count() - 1 ];
	return new ( &block.m_pNodes[ block.m_iCurIndexToUse++ ] ) CQProfNode( pszName, pParent, nBudgetGroup, this );
}

bool CQProfile::EnterScope( const char *pszName, int nBudgetGroup, const void *pScopeRecord )
{
	// Disabling takes full effect only at the root. If Disable is called inside an open scope,
	// nested scopes are still tracked until the outermost one is left, which keeps entries and
	// exits paired.
	if ( m_nEnabled == 0 && m_bAtRoot )
		return false;

	CQProfNode *pNode = m_pCurrentNode;
	// Direct recursion stays on the current node. Recursion through another scope does not: A, B,
	// A gives a second A node below B.
	if ( pNode->m_pszNameKey != pszName )
		pNode = pNode->FindOrAddChild( pszName, nBudgetGroup );
	m_pCurrentNode = pNode;

	// The group number comes from the caller, so it is checked before it indexes the array.
	if ( pNode->m_nBudgetGroup >= 0 && pNode->m_nBudgetGroup < QPROF_BUDGETGROUP_MAX )
		m_pBudgetGroups[ pNode->m_nBudgetGroup ].m_nFlags |= 4;

	// Only the outermost entry starts the timer: a scope recursing three deep counts three calls
	// but its time once.
	if ( pNode->m_nRecursions++ == 0 )
	{
		pNode->m_nTimer = Now();
		pNode->m_pScopeRecord = pScopeRecord;
	}
	++pNode->m_nCurFrameCalls;
	m_bAtRoot = false;
	return true;
}

bool CQProfile::ExitScope()
{
	// The same test as in EnterScope, so an exit is ignored in the state in which an entry would
	// have been.
	if ( m_bAtRoot && m_nEnabled == 0 )
		return false;

	CQProfNode *pNode = m_pCurrentNode;
	if ( pNode->m_nRecursions < 1 )
		ReportUnbalancedExit();
	else
	{
		// An inner recursive exit keeps the node current and its timer running; only the last one
		// closes the visit and moves to the parent.
		if ( --pNode->m_nRecursions > 0 )
		{
			m_bAtRoot = pNode == m_pRoot;
			return m_bAtRoot;
		}
		CloseVisit( pNode );
	}

	if ( !m_bAtRoot && pNode->m_pParent )
		m_pCurrentNode = pNode->m_pParent;
	m_bAtRoot = m_pCurrentNode == m_pRoot;
	return m_bAtRoot;
}

// Works on the root directly, leaving m_pCurrentNode and m_bAtRoot as they are, so the root can
// time a whole frame while scopes come and go below it.
void CQProfile::OpenRootScope()
{
	if ( m_pRoot->m_nRecursions++ == 0 )
		m_pRoot->m_nTimer = Now();
	++m_pRoot->m_nCurFrameCalls;
}

void CQProfile::CloseRootScope()
{
	if ( m_pRoot->m_nRecursions < 1 )
	{
		ReportUnbalancedExit();
		return;
	}
	if ( --m_pRoot->m_nRecursions > 0 )
	{
		m_bAtRoot = m_pCurrentNode == m_pRoot;
		return;
	}
	CloseVisit( m_pRoot );
}

// Walks the blocks rather than the tree, reaching each node once without recursion. The peak is
// the largest time in one frame, not in one call: visits of 3 and 2 ms in the same frame count as
// 5.
void CQProfile::FoldFrame()
{
	for ( int iBlock = 0; iBlock < m_vecNodeMemBlocks.Count(); ++iBlock )
	{
		NodeMemBlock_t &block = m_vecNodeMemBlocks[ iBlock ];
		for ( int i = 0; i < block.m_iCurIndexToUse; ++i )
		{
			CQProfNode &node = block.m_pNodes[ i ];
			node.m_nPrevFrameCalls = node.m_nCurFrameCalls;
			node.m_nPrevFrameTime = node.m_nCurFrameTime;
			node.m_nTotalCalls += node.m_nCurFrameCalls;
			node.m_nTotalTime += node.m_nCurFrameTime;
			node.m_nPeak = std::max( node.m_nPeak, node.m_nCurFrameTime );
			node.m_nCurFrameCalls = 0;
			node.m_nCurFrameTime = 0;
		}
	}
}

// The order matters: closing the root puts the frame's time into m_nCurFrameTime, the spike check
// and the listeners run while the current-frame figures still stand, and only then does FoldFrame
// zero them and the root reopen.
void CQProfile::MarkFrame( const char *pszThreadName )
{
	const bool bProfiling = m_nEnabled != 0;
	if ( bProfiling )
	{
		++m_nFrameCount;
		CloseRootScope();
	}
	if ( m_pThreadEntry )
		m_pThreadEntry->CheckForSpike();

	if ( bProfiling )
	{
		for ( int i = 0; i < m_vecListeners.Count(); ++i )
			m_vecListeners[ i ]->OnProfiledFrame();
		FoldFrame();
		OpenRootScope();
		// The first name given is kept; later calls do not replace it.
		if ( !m_szThreadName[ 0 ] && pszThreadName )
			Plat_strncpy( m_szThreadName, pszThreadName, sizeof( m_szThreadName ) );
	}
	else
	{
		for ( int i = 0; i < m_vecListeners.Count(); ++i )
			m_vecListeners[ i ]->OnUnprofiledFrame();
	}
	// Runs last: bProfiling was read at the top, so a change made here does not alter how this
	// frame was handled.
	if ( m_pThreadEntry )
		m_pThreadEntry->RunControlStep();
}

// Calls nest: two calls need two of Disable, and only the step from 0 to 1 opens the root.
void CQProfile::Enable()
{
	if ( m_nEnabled++ == 0 )
		OpenRootScope();
}

void CQProfile::Disable()
{
	// Below 0 the count would read as profiling again.
	if ( m_nEnabled <= 0 )
		return;
	if ( --m_nEnabled == 0 )
		CloseRootScope();
}

// Banks the time so far of each open node, and Unsuspend restarts their timers, so the pause is
// left out. Entered at 100, suspended at 130, resumed at 200 and left at 210, a scope gets 30 + 10
// = 40. The two calls must alternate, since a second Suspend would save a count of 0.
void CQProfile::Suspend()
{
	m_nSavedEnabled = m_nEnabled;
	m_nEnabled = 0;
	if ( m_bAtRoot )
		return;
	// Open scopes are exactly the current node and its ancestors.
	const int64_t nNow = Now();
	for ( CQProfNode *pNode = m_pCurrentNode; pNode; pNode = pNode->m_pParent )
	{
		if ( pNode->m_nRecursions > 0 )
			pNode->m_nCurFrameTime += nNow - pNode->m_nTimer;
	}
}

void CQProfile::Unsuspend()
{
	m_nEnabled = m_nSavedEnabled;
	if ( m_bAtRoot )
		return;
	const int64_t nNow = Now();
	for ( CQProfNode *pNode = m_pCurrentNode; pNode; pNode = pNode->m_pParent )
	{
		if ( pNode->m_nRecursions > 0 )
			pNode->m_nTimer = nNow;
	}
}

// Block 0 survives with the root in it, so m_pRoot stays valid; later blocks are destroyed and
// freed. Pointers to other nodes must not be used afterwards.
void CQProfile::ClearTree()
{
	IMemAlloc *pMemAlloc = g_pMemAllocKestrel();
	for ( int iBlock = m_vecNodeMemBlocks.Count() - 1; iBlock >= 0; --iBlock )
	{
		NodeMemBlock_t &block = m_vecNodeMemBlocks[ iBlock ];
		const int iFirstToDrop = iBlock == 0 ? 1 : 0; // the root stays
		for ( int i = iFirstToDrop; i < block.m_iCurIndexToUse; ++i )
			block.m_pNodes[ i ].~CQProfNode();
		block.m_iCurIndexToUse = iFirstToDrop;
		if ( iBlock > 0 )
			pMemAlloc->Free( block.m_pNodes, __FILE__, __LINE__ );
	}
	m_vecNodeMemBlocks.SetCount( std::min( m_vecNodeMemBlocks.Count(), 1 ) );
	if ( !( m_vecNodeMemBlocks.Count() == 1 && m_vecNodeMemBlocks[ 0 ].m_iCurIndexToUse == 1 ) )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "m_vecNodeMemBlocks.size() == 1 && block.m_iCurIndexToUse == 1" ) );

	// Must come before ClearData, which follows m_pChild and would walk into destroyed nodes.
	m_pRoot->m_pChild = nullptr;
	m_pRoot->m_pSibling = nullptr;
	m_pRoot->ClearData();
	// Any scope still open pointed into the dropped nodes.
	m_pCurrentNode = m_pRoot;
	m_bAtRoot = true;
	m_nFrameCount = 0;
}

void CQProfile::ClearPeaks()
{
	for ( int iBlock = 0; iBlock < m_vecNodeMemBlocks.Count(); ++iBlock )
	{
		NodeMemBlock_t &block = m_vecNodeMemBlocks[ iBlock ];
		for ( int i = 0; i < block.m_iCurIndexToUse; ++i )
			block.m_pNodes[ i ].m_nPeak = 0;
	}
}

// 0 stands for a profile without a thread entry.
int CQProfile::ThreadId() const
{
	return m_pThreadEntry ? m_pThreadEntry->m_nThreadId : 0;
}

void CQProfile::AddFrameListener( IQProfFrameListener *pListener )
{
	m_ListenerLock.Lock();
	// A listener added twice is stored once, so it is called once per frame.
	bool bPresent = false;
	for ( int i = 0; i < m_vecListeners.Count() && !bPresent; ++i )
		bPresent = m_vecListeners[ i ] == pListener;
	if ( !bPresent )
		m_vecListeners.AddToTail( pListener );
	m_ListenerLock.Unlock();
}

void CQProfile::RemoveFrameListener( IQProfFrameListener *pListener )
{
	// Going down from the end keeps the indices still to be visited valid after a removal.
	for ( int i = m_vecListeners.Count() - 1; i >= 0; --i )
	{
		if ( m_vecListeners[ i ] == pListener )
			m_vecListeners.Remove( i );
	}
}

// Compares text, unlike FindOrAddChild. The whole sibling list is tried before any children, and
// then the children of the last sibling come first, so with a repeated name the match need not be
// the first in call graph order.
CQProfNode *CQProfile::FindNodeByName( CQProfNode *pStart, const char *pszName )
{
	if ( !pStart || !pszName )
		return nullptr;
	if ( strcmp( pStart->m_pszName, pszName ) == 0 )
		return pStart;
	if ( CQProfNode *pFound = FindNodeByName( pStart->m_pSibling, pszName ) )
		return pFound;
	return FindNodeByName( pStart->m_pChild, pszName );
}

void CQProfile::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CQProfile", this, pchName );
	validator.ClaimMemory( m_pBudgetGroups );
	for ( int i = 0; i < QPROF_BUDGETGROUP_MAX; ++i )
		validator.ClaimMemory( m_pBudgetGroups[ i ].m_pszName );
	validator.ClaimMemory( m_vecNodeMemBlocks.Base() );
	for ( int iBlock = 0; iBlock < m_vecNodeMemBlocks.Count(); ++iBlock )
		validator.ClaimMemory( m_vecNodeMemBlocks[ iBlock ].m_pNodes );
	validator.ClaimMemory( m_vecListeners.Base() );
	m_pRoot->Validate( validator, "m_pRoot" );
	validator.Pop();
}
