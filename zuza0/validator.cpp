// The validation walk: nodes aggregated by (type name, member name, parent), claims and their
// propagation to the ancestors, the count-only totals and the locks taken for a walk.
#include "zuza0/validator.h"

#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The node index: (type name, member name, parent) -> pool slot, chained per bucket through the slots.
struct CValidator::NodeIndex_t
{
	static constexpr uint32_t k_nBuckets = 65536; // at least one bucket per node

	// Hashes the addresses of the names, not their text, as Push compares them too: equal text at
	// two addresses gives two nodes. The final mask works because the bucket count is a power of
	// two.
	static uint32_t Bucket( const char *pchTypeName, const char *pchMemberName, const CValObject *pParent )
	{
		uint64_t ulHash = reinterpret_cast< uintptr_t >( pchTypeName ) * 0x9E3779B97F4A7C15ull;
		ulHash ^= reinterpret_cast< uintptr_t >( pchMemberName ) * 0xC2B2AE3D27D4EB4Full;
		ulHash ^= reinterpret_cast< uintptr_t >( pParent ) * 0x165667B19E3779F9ull;
		// Brings high bits down, since only the low 16 bits choose the bucket.
		ulHash ^= ulHash >> 29;
		return static_cast< uint32_t >( ulHash ) & ( k_nBuckets - 1 );
	}

	// Both arrays hold pool slot numbers, and a negative one ends a chain. The constructor fills
	// only the heads; Push writes a slot's next entry before the slot joins a chain.
	int32_t m_rgiBucketHead[ k_nBuckets ];
	int32_t m_rgiNextInBucket[ CValidator::k_nMaxNodes ];
};

// Assertions whose reported text is the validator's own wording rather than the checked expression.
#define VALIDATOR_ASSERT( exp, text ) \
	do { if ( !( exp ) ) { KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, text ) ); } } while ( 0 )

namespace
{
// The validator's profiler scopes take the budget group of the scope they run in.
constexpr int k_nValidatorBudgetGroup = 0;

// Compiler type-information strings carry a decoration the reports do without.
const char *CleanTypeName( const char *pchTypeName )
{
	if ( !pchTypeName )
		return pchTypeName;
	// Skips four characters, so ".?AVCFoo@@" becomes "CFoo@@". The tests stop at the first
	// mismatch, so a short string is not read past its end. The result points into the caller's
	// string, so one input address gives one output address, which the lookup in Push relies on.
	if ( pchTypeName[ 0 ] == '.' && pchTypeName[ 1 ] == '?' && pchTypeName[ 2 ] == 'A' && pchTypeName[ 3 ] != '\0' )
		pchTypeName += 4;
	// Template names carry this second prefix: ".?AV?$CVec@H@@" ends up as "CVec@H@@".
	if ( pchTypeName[ 0 ] == '?' && pchTypeName[ 1 ] == '$' )
		pchTypeName += 2;
	return pchTypeName;
}
} // namespace

CValidator::CValidator( int32_t nValue, bool bJustCount, IValidatorClaimTracker *pTracker )
	: m_nValue( nValue ), m_bJustCount( bJustCount ), m_pClaimTracker( pTracker )
{
	// Counting needs neither pool nor index, so none is allocated.
	if ( m_bJustCount )
		return;
	m_nMaxValObjects = k_nMaxNodes;
	m_pNodeIndex = static_cast< NodeIndex_t * >( malloc( sizeof( NodeIndex_t ) ) );
	// Bytes of 0xFF make each 32-bit head -1, an empty bucket.
	if ( m_pNodeIndex )
		memset( m_pNodeIndex->m_rgiBucketHead, 0xFF, sizeof( m_pNodeIndex->m_rgiBucketHead ) );
	m_pValObjects = static_cast< CValObject * >( malloc( sizeof( CValObject ) * k_nMaxNodes ) );
	VALIDATOR_ASSERT( m_pValObjects != NULL, "m_pValObjects != NULL" );
	// Without its storage the validator ignores the walk instead of writing through null.
	if ( !m_pValObjects || !m_pNodeIndex )
		m_bPoolExhausted = true;
}

CValidator::~CValidator()
{
	free( m_pNodeIndex );
	// UnlockThreadMutexes asserts on a count-only validator, so this case only checks that no lock
	// was recorded; otherwise the locks of the walk are released here at the latest.
	if ( m_bJustCount )
		VALIDATOR_ASSERT( m_iThreadMutexValidationLock == 0, "m_iThreadMutexValidationLock == 0" );
	else
		UnlockThreadMutexes();
	free( m_pValObjects );
}

// Enters the child of the current node with this type and member name, creating it if needed.
// Objects pushed with the same names under one parent share a node, which keeps the address of the
// first. Each Push needs its Pop, which leads back to the parent.
void CValidator::Push( const char *pchTypeName, const void *pvObject, const char *pchMemberName )
{
	CQProfScope scope( "CValidator::Push", k_nValidatorBudgetGroup );
	if ( IsWalkIgnored() )
		return;
	const char *pchType = CleanTypeName( pchTypeName );

	// One slot always stays unused, and the test comes before the lookup, so a full pool ends the
	// walk even for a node that exists.
	if ( m_nValObjects >= m_nMaxValObjects - 1 )
	{
		// Everything after this is ignored, so the assertion comes once.
		m_bPoolExhausted = true;
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "CValidator : too many memory nodes to store, try again with a higher threshold value\n" ) );
		return;
	}

	const uint32_t unBucket = NodeIndex_t::Bucket( pchType, pchMemberName, m_pValObjectCur );
	for ( int32_t i = m_pNodeIndex->m_rgiBucketHead[ unBucket ]; i >= 0; i = m_pNodeIndex->m_rgiNextInBucket[ i ] )
	{
		CValObject &node = m_pValObjects[ i ];
		if ( node.m_pchTypeName == pchType && node.m_pchMemberName == pchMemberName && node.m_pParent == m_pValObjectCur )
		{
			// Only slots below m_nValObjects are live.
			if ( i < m_nValObjects )
			{
				m_pValObjectCur = &node;
				return;
			}
			break;
		}
	}

	const int32_t iNode = m_nValObjects++;
	CValObject &node = m_pValObjects[ iNode ];
	node.m_pchTypeName = pchType;
	node.m_pchMemberName = pchMemberName;
	node.m_pvObject = pvObject;
	node.m_pParent = m_pValObjectCur;
	node.m_pNext = nullptr;
	node.m_nOwnBlocks = 0;
	node.m_nBlocks = 0;
	node.m_cubBytes = 0;
	node.m_nDepth = m_pValObjectCur ? static_cast< uint16_t >( m_pValObjectCur->m_nDepth + 1 ) : 0;
	node.m_bNew = 0;
	// Nodes are appended in slot order, so the list runs parallel to the pool and a parent comes
	// before its children; Pop uses this to find the predecessor.
	if ( m_pValObjectLast )
		m_pValObjectLast->m_pNext = &node;
	else
		m_pValObjectFirst = &node;
	m_pValObjectLast = &node;
	// The old head must be saved as the new slot's successor before the next line overwrites it,
	// or the rest of the chain is lost.
	m_pNodeIndex->m_rgiNextInBucket[ iNode ] = m_pNodeIndex->m_rgiBucketHead[ unBucket ];
	m_pNodeIndex->m_rgiBucketHead[ unBucket ] = iNode;
	m_pValObjectCur = &node;
}

void CValidator::Pop()
{
	CQProfScope scope( "CValidator::Pop", k_nValidatorBudgetGroup );
	if ( IsWalkIgnored() )
		return;
	VALIDATOR_ASSERT( NULL != m_pValObjectCur, "NULL != m_pValObjectCur" );
	if ( !m_pValObjectCur )
		return;
	CValObject *pNode = m_pValObjectCur;
	// Moves to the parent first, so the walk stays balanced whether the node is kept or dropped.
	m_pValObjectCur = pNode->m_pParent;
	if ( pNode->m_cubBytes != 0 )
		return;

	// A node without bytes has only byteless descendants, all dropped already, so it is the newest
	// slot: the next Push takes it again.
	const int32_t iNode = static_cast< int32_t >( pNode - m_pValObjects );
	// Only the newest slot can be given back, which keeps the pool without holes.
	if ( iNode != m_nValObjects - 1 )
		return;
	const uint32_t unBucket = NodeIndex_t::Bucket( pNode->m_pchTypeName, pNode->m_pchMemberName, pNode->m_pParent );
	// Here pi points at the link itself, a bucket head or a next entry, so one assignment unlinks
	// the slot wherever it stands in the chain.
	for ( int32_t *pi = &m_pNodeIndex->m_rgiBucketHead[ unBucket ]; *pi >= 0; pi = &m_pNodeIndex->m_rgiNextInBucket[ *pi ] )
	{
		if ( *pi == iNode )
		{
			*pi = m_pNodeIndex->m_rgiNextInBucket[ iNode ];
			break;
		}
	}
	--m_nValObjects;
	// The slot before is also the predecessor in the list: dropping slot 2 of 0, 1, 2 makes slot 1
	// the last and clears its m_pNext.
	m_pValObjectLast = iNode > 0 ? &m_pValObjects[ iNode - 1 ] : nullptr;
	if ( m_pValObjectLast )
		m_pValObjectLast->m_pNext = nullptr;
	else
		m_pValObjectFirst = nullptr;
}

// A count-only validator just adds the allocator's size of the block to its sum. Otherwise the
// tracker is told and the block is counted at the current node and its ancestors.
void CValidator::ClaimBlock( const void *pvMem, bool bArray )
{
	if ( !pvMem || m_bPoolExhausted )
		return;
	if ( m_bJustCount )
	{
		m_cubJustCount += g_pMemAllocKestrel()->GetSize( const_cast< void * >( pvMem ) );
		return;
	}
	// Comes before the test for suspended claims, so suspension stops the counting but not the
	// tracker.
	if ( m_pClaimTracker )
		m_pClaimTracker->Claim( pvMem, bArray );
	VALIDATOR_ASSERT( NULL != m_pValObjectCur, "NULL != m_pValObjectCur" );
	if ( !m_pValObjectCur || m_nClaimsSuspended != 0 )
		return;
	// m_nOwnBlocks covers this node alone, while m_nBlocks includes the descendants: a claim at
	// depth 2 raises m_nBlocks in three nodes.
	m_pValObjectCur->m_nOwnBlocks++;
	for ( CValObject *pNode = m_pValObjectCur; pNode; pNode = pNode->m_pParent )
		pNode->m_nBlocks++;
	m_nClaims++;
}

void CValidator::ClaimMemory( const void *pvMem )
{
	CQProfScope scope( "CValidator::ClaimMemory", k_nValidatorBudgetGroup );
	ClaimBlock( pvMem, false );
}

void CValidator::ClaimArrayMemory( const void *pvMem, bool bArray )
{
	CQProfScope scope( "CValidator::ClaimArrayMemory", k_nValidatorBudgetGroup );
	ClaimBlock( pvMem, bArray );
}

void CValidator::ClaimAlignedMemory( const void *pvAligned )
{
	if ( !pvAligned )
		return;
	// The word just before an aligned block must hold the address of the real allocation, the
	// layout TSListAllocNode also uses; that address is what gets claimed.
	const void *pvAllocation;
	memcpy( &pvAllocation, static_cast< const char * >( pvAligned ) - sizeof( void * ), sizeof( pvAllocation ) );
	ClaimMemory( pvAllocation );
}

void CValidator::ClaimUntrackedMemory( uint64_t cubUntracked )
{
	CQProfScope scope( "CValidator::ClaimUntrackedMemory", k_nValidatorBudgetGroup );
	if ( m_bPoolExhausted )
		return;
	if ( m_bJustCount )
	{
		m_cubJustCount += cubUntracked;
		return;
	}
	for ( CValObject *pNode = m_pValObjectCur; pNode; pNode = pNode->m_pParent )
	{
		// Raising all ancestors too keeps the rule Pop depends on: a node without bytes has no
		// descendant with bytes. Each call counts as one block, whatever its size.
		pNode->m_cubBytes += cubUntracked;
		pNode->m_nBlocks++;
	}
}

bool CValidator::IsClaimed( const void *pvMem, bool bArray )
{
	CQProfScope scope( "CValidator::IsClaimed", k_nValidatorBudgetGroup );
	// False can therefore also mean that there is no tracker to ask.
	if ( !m_pClaimTracker || !pvMem )
		return false;
	return m_pClaimTracker->IsClaimed( pvMem, bArray );
}

void CValidator::ReportDoubleClaim( const char *pchName )
{
	if ( !m_bReportDoubleClaims )
		return;
	char szChain[ 2048 ];
	char szScratch[ 2048 ];
	Plat_strncpy( szChain, pchName ? pchName : "", sizeof( szChain ) );
	// Walks outwards and puts each name in front, through a second buffer because snprintf must
	// not read from its own target. With "m_pData" claimed in "m_Vec" under "g_Server" the text is
	// "g_Server m_Vec m_pData". An overlong chain loses its end, the innermost names.
	for ( const CValObject *pNode = m_pValObjectCur; pNode; pNode = pNode->m_pParent )
	{
		if ( snprintf( szScratch, sizeof( szScratch ), "%s %s", pNode->m_pchMemberName ? pNode->m_pchMemberName : "", szChain ) < 0 )
			break;
		memcpy( szChain, szScratch, sizeof( szChain ) );
	}
	SpewMsg( "%s double claimed!\n", szChain );
}

void CValidator::CheckTrackerClaim( const void *pKey )
{
	if ( m_bJustCount )
	{
		m_nClaims++;
		return;
	}
	IValidatorClaimTracker *pTracker = m_pClaimTracker;
	if ( !pTracker )
		return;
	if ( pTracker->Find( pKey ) != NULL )
	{
		// Asked before the claim below, which would otherwise make the check fail every time. A
		// repeated claim is reported and still passed on.
		VALIDATOR_ASSERT( !pTracker->IsClaimed( pKey, false ), "!pTracker->IsClaimed( pKey )" );
		pTracker->Claim( pKey, false );
	}
	else
	{
		VALIDATOR_ASSERT( pTracker->Find( pKey ) != NULL, "pTracker->Find( pKey ) != NULL" );
	}
}

// Handles are counted only in count-only mode. For sockets and files -1 means none and 0 counts;
// for connections 0 means none.
void CValidator::ClaimSocket( int hSocket )
{
	if ( m_bJustCount && hSocket != -1 )
		m_nSockets++;
}

void CValidator::ClaimFile( int hFile )
{
	if ( m_bJustCount && hFile != -1 )
		m_nFiles++;
}

void CValidator::ClaimConnection( uint32_t hConnection )
{
	if ( m_bJustCount && hConnection != 0 )
		m_nConnections++;
}

void CValidator::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CValidator", this, pchName );
	validator.ClaimMemory( m_pValObjects );
	validator.Pop();
}

// Blocks until the mutex is free and holds it until UnlockThreadMutexes or the destructor runs.
void CValidator::LockThreadMutex( pthread_mutex_t *pMutex )
{
	VALIDATOR_ASSERT( !m_bJustCount, "!m_bJustCount" );
	if ( m_bJustCount || !pMutex )
		return;
	VALIDATOR_ASSERT( m_iThreadMutexValidationLock < (int) ( sizeof( m_threadMutexValidationLock ) / sizeof( m_threadMutexValidationLock[ 0 ] ) ),
		"m_iThreadMutexValidationLock < (int) ( sizeof(m_threadMutexValidationLock)/sizeof(m_threadMutexValidationLock[0]) )" );
	// A lock that cannot be recorded could never be released: it is not taken.
	if ( m_iThreadMutexValidationLock >= k_nMaxValidationLocks )
		return;
	pthread_mutex_lock( pMutex );
	// Recorded only once held, so the array never names a mutex that this validator does not hold.
	m_threadMutexValidationLock[ m_iThreadMutexValidationLock++ ] = pMutex;
}

void CValidator::UnlockThreadMutexes()
{
	VALIDATOR_ASSERT( !m_bJustCount, "!m_bJustCount" );
	if ( m_bJustCount )
		return;
	// Releases in reverse order: with three recorded, slots 2, 1, 0. The counter ends at 0, so a
	// later call from the destructor finds nothing left to unlock.
	while ( m_iThreadMutexValidationLock > 0 )
		pthread_mutex_unlock( m_threadMutexValidationLock[ --m_iThreadMutexValidationLock ] );
}

void CValidator::SetLeakLists( ValidatorLeakList_t *pSockets, ValidatorLeakList_t *pFiles, ValidatorLeakList_t *pConnections )
{
	// Only the pointers are kept, so the lists stay the caller's and must outlive their use here.
	m_pSocketLeaks = pSockets;
	m_pFileLeaks = pFiles;
	m_pConnectionLeaks = pConnections;
}
