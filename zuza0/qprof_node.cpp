// Profiler tree nodes: construction, children, clearing and the self-time queries.
#include "zuza0/qprof.h"

#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof_internal.h"
#include "zuza0/validator.h"

#include <cstring>

// The caller owns the copy and gives it back through g_pMemAllocKestrel()->Free, as ~CQProfNode
// does.
char *QProfCopyName( const char *pszName )
{
	const size_t cub = strlen( pszName ) + 1;
	char *pszCopy = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ ) );
	memcpy( pszCopy, pszName, cub );
	return pszCopy;
}

// Keeps the name twice: m_pszNameKey is the caller's own pointer, compared by address, and
// m_pszName is a copy for printing. Linking into the parent's child list is left to
// FindOrAddChild.
CQProfNode::CQProfNode( const char *pszName, CQProfNode *pParent, int nBudgetGroup, CQProfile *pOwner )
	: m_pszName( nullptr ), m_pszNameKey( pszName ), m_nTimer( 0 ), m_nRecursions( 0 ), m_nCurFrameCalls( 0 ),
	  m_nCurFrameTime( 0 ), m_nPrevFrameCalls( 0 ), m_nPrevFrameTime( 0 ), m_nTotalCalls( 0 ), m_nTotalTime( 0 ),
	  m_nPeak( 0 ), m_pParent( pParent ), m_pChild( nullptr ), m_pSibling( nullptr ), m_pScopeRecord( nullptr ),
	  m_nBudgetGroup( nBudgetGroup ), m_pOwner( pOwner )
{
	Assert( pszName );
	m_pszName = QProfCopyName( pszName ? pszName : "" );
}

CQProfNode::~CQProfNode()
{
	g_pMemAllocKestrel()->Free( m_pszName, __FILE__, __LINE__ );
}

// Compares addresses, not text, so equal names at different addresses become separate siblings;
// the sorted report lists merge them by text.
CQProfNode *CQProfNode::FindOrAddChild( const char *pszName, int nBudgetGroup )
{
	for ( CQProfNode *pChild = m_pChild; pChild; pChild = pChild->m_pSibling )
	{
		if ( pChild->m_pszNameKey == pszName )
			return pChild;
	}
	// Group 0 inherits this node's group: a child entered with 0 under a node of group 6 gets 6.
	CQProfNode *pChild = m_pOwner->AllocNode( pszName, this, nBudgetGroup ? nBudgetGroup : m_nBudgetGroup );
	// New children go to the head, so the list runs from newest to oldest.
	pChild->m_pSibling = m_pChild;
	m_pChild = pChild;
	return pChild;
}

// Leaves m_nTimer and m_nRecursions alone, so the exit of a visit in progress still balances.
void CQProfNode::ClearData()
{
	m_nCurFrameCalls = 0;
	m_nCurFrameTime = 0;
	m_nPrevFrameCalls = 0;
	m_nPrevFrameTime = 0;
	m_nTotalCalls = 0;
	m_nTotalTime = 0;
	m_nPeak = 0;
	for ( CQProfNode *pChild = m_pChild; pChild; pChild = pChild->m_pSibling )
		pChild->ClearData();
}

// Only direct children are subtracted, since their totals already hold their own descendants: 11
// ms with children of 4 and 5 ms leaves 2.
double CQProfNode::TotalSelfMs() const
{
	int64_t nTicks = m_nTotalTime;
	for ( const CQProfNode *pChild = m_pChild; pChild; pChild = pChild->m_pSibling )
		nTicks -= pChild->m_nTotalTime;
	return QProfTicksToMs( nTicks );
}

double CQProfNode::CurFrameSelfMs() const
{
	int64_t nTicks = m_nCurFrameTime;
	for ( const CQProfNode *pChild = m_pChild; pChild; pChild = pChild->m_pSibling )
		nTicks -= pChild->m_nCurFrameTime;
	return QProfTicksToMs( nTicks );
}

double CQProfNode::PrevFrameSelfMs() const
{
	int64_t nTicks = m_nPrevFrameTime;
	for ( const CQProfNode *pChild = m_pChild; pChild; pChild = pChild->m_pSibling )
		nTicks -= pChild->m_nPrevFrameTime;
	return QProfTicksToMs( nTicks );
}

// Truncates to whole ticks: 5 ms at 0.5 ms per tick is 10. A tick length of 0 gives 0 instead of a
// division by zero.
void CQProfNode::SetCurFrameTime( unsigned int unMilliseconds )
{
	m_nCurFrameTime = g_flPlatMillisecondsPerTick > 0.0 ? static_cast< int64_t >( unMilliseconds / g_flPlatMillisecondsPerTick ) : 0;
}

void CQProfNode::Validate( CValidator &validator, const char *pchName ) const
{
	// Nodes live inside their profile's node blocks, which the profile claims: only the name copy is a
	// block of the node's own. Each child is walked once.
	validator.Push( "CQProfNode", this, pchName );
	validator.ClaimMemory( m_pszName );
	for ( const CQProfNode *pChild = m_pChild; pChild; pChild = pChild->m_pSibling )
		pChild->Validate( validator, "pChild" );
	validator.Pop();
}
