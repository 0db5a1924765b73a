// The lock-free list and queue. Every change of a head, tail or list pair is one 16-byte
// compare-and-swap of {pointer, word}; the word's sequence number changes with each reuse, so a
// compare-and-swap that read a pair before a node left and came back fails.
#include "zuza0/tslist.h"

#include <alloca.h>

#include "zuza0/arch.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/threadtools_interlocked.h"

#include "zuza0/sanitizers.h"

#if KESTREL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace
{
constexpr uint64_t k_ulDepthMask = 0xFFFF;
constexpr uint64_t k_ulSequenceMask = 0xFFFF0000;
constexpr uint64_t k_ulListPushStep = 0x10001; // depth + 1, sequence + 1
constexpr uint64_t k_ulWordMask = 0xFFFFFFFF;
constexpr uintptr_t k_unNodeAlignMask = 15;
// Elements up to this size are held in a fixed stack area while a pop is in flight.
constexpr size_t k_cubFixedHolding = 48;

// The thread sanitizer cannot see the 16-byte compare-and-swap (it is inline assembly): tell it that
// a successful swap publishes what the swapping thread wrote before, and a read of a pair sees it.
inline void AnnounceRelease( const volatile void *pPair )
{
#if KESTREL_TSAN
	__tsan_release( const_cast< void * >( pPair ) );
#else
	( void )pPair;
#endif
}

inline void AnnounceAcquire( const volatile void *pPair )
{
#if KESTREL_TSAN
	__tsan_acquire( const_cast< void * >( pPair ) );
#else
	( void )pPair;
#endif
}

// The halves are read one by one; a torn read only makes the following compare-and-swap fail.
TSLHead_t LoadPair( const TSLHead_t *pPair )
{
	TSLHead_t pair;
	pair.m_pNode = __atomic_load_n( &pPair->m_pNode, __ATOMIC_ACQUIRE );
	pair.m_ulWord = __atomic_load_n( &pPair->m_ulWord, __ATOMIC_ACQUIRE );
	AnnounceAcquire( pPair );
	return pair;
}

bool SwapPair( TSLHead_t *pPair, const TSLHead_t &newPair, const TSLHead_t &oldPair )
{
	AnnounceRelease( pPair );
	const bool bSwapped = ThreadInterlockedAssignIf128( pPair, &newPair, &oldPair );
	if ( bSwapped )
		AnnounceAcquire( pPair );
	return bSwapped;
}

// Links are read while other threads may reuse the node, so every access is atomic.
inline TSLNodeBase_t *LoadNext( const TSLNodeBase_t *pNode )
{
	return __atomic_load_n( &pNode->Next, __ATOMIC_ACQUIRE );
}

inline void StoreNext( TSLNodeBase_t *pNode, TSLNodeBase_t *pNext )
{
	__atomic_store_n( &pNode->Next, pNext, __ATOMIC_RELEASE );
}

void ZeroPair( TSLHead_t *pPair, const char *pchMisalignedText )
{
	if ( reinterpret_cast< uintptr_t >( pPair ) & k_unNodeAlignMask )
	{
		SpewError( "%s", pchMisalignedText );
		KESTREL_DEBUGGER_BREAK();
	}
	__atomic_store_n( &pPair->m_pNode, nullptr, __ATOMIC_RELAXED );
	__atomic_store_n( &pPair->m_ulWord, 0, __ATOMIC_RELEASE );
}

size_t WordCount( size_t nSize )
{
	return ( nSize + sizeof( uint64_t ) - 1 ) / sizeof( uint64_t );
}

void LoadWords( uint64_t *pDest, const void *pSource, size_t nWords )
{
	const uint64_t *pullSource = static_cast< const uint64_t * >( pSource );
	for ( size_t i = 0; i < nWords; ++i )
		pDest[ i ] = __atomic_load_n( &pullSource[ i ], __ATOMIC_RELAXED );
}

void StoreWords( void *pDest, const uint64_t *pSource, size_t nWords )
{
	uint64_t *pullDest = static_cast< uint64_t * >( pDest );
	for ( size_t i = 0; i < nWords; ++i )
		__atomic_store_n( &pullDest[ i ], pSource[ i ], __ATOMIC_RELAXED );
}

// Walks a chain of at most nLimit + 1 nodes; answers the length seen (nLimit + 1 means "longer").
int ChainLength( const TSLNodeBase_t *pNode, const TSLNodeBase_t *pEnd, int nLimit )
{
	int nCount = 0;
	while ( pNode && pNode != pEnd && nCount <= nLimit )
	{
		++nCount;
		pNode = LoadNext( pNode );
	}
	return nCount;
}

void ReportQueueFault( const char *pchText )
{
	SpewMsg( "%s", pchText );
	if ( Plat_IsDebuggerPresent() )
		KESTREL_DEBUGGER_BREAK();
}
} // namespace

void *TSListAllocNode( size_t nNodeSize )
{
	// 23 spare bytes: up to 15 to reach a 16-byte boundary, and 8 before the node for the raw address.
	uint8_t *pRaw = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( nNodeSize + 23, "public/zuza0/tslist", 140 ) );
	uint8_t *pNode = reinterpret_cast< uint8_t * >( ( reinterpret_cast< uintptr_t >( pRaw ) + 23 ) & ~k_unNodeAlignMask );
	memcpy( pNode - sizeof( pRaw ), &pRaw, sizeof( pRaw ) );
	return pNode;
}

void TSListFreeNode( void *pNode )
{
	if ( !pNode )
		return;
	uint8_t *pRaw;
	memcpy( &pRaw, static_cast< uint8_t * >( pNode ) - sizeof( pRaw ), sizeof( pRaw ) );
	g_pMemAllocKestrel()->Free( pRaw );
}

void TSListInternal::StoreElement( void *pNodeElement, const void *pSource, size_t nSize )
{
	const size_t nWords = WordCount( nSize );
	uint64_t ullFixed[ k_cubFixedHolding / sizeof( uint64_t ) ];
	uint64_t *pullWords = nSize <= k_cubFixedHolding ? ullFixed : static_cast< uint64_t * >( alloca( nWords * sizeof( uint64_t ) ) );
	pullWords[ nWords - 1 ] = 0;
	memcpy( pullWords, pSource, nSize );
	StoreWords( pNodeElement, pullWords, nWords );
}

// ---------------------------------------------------------------------------------------------
// CTSListBase

CTSListBase::CTSListBase()
{
	Init();
}

void CTSListBase::Init()
{
	ZeroPair( &m_Head, "CTSListBase: Misaligned list\n" );
}

bool CTSListBase::Push( TSLNodeBase_t *pNode )
{
	pNode = reinterpret_cast< TSLNodeBase_t * >( reinterpret_cast< uintptr_t >( pNode ) & ~k_unNodeAlignMask );
	for ( ;; )
	{
		const TSLHead_t oldHead = LoadPair( &m_Head );
		// The depth field would carry into the sequence number.
		if ( ( oldHead.m_ulWord & k_ulDepthMask ) == k_ulDepthMask )
		{
			AssertMsg( false, "CTSListBase: Push onto a full list (65535 nodes)" );
			return false;
		}
		StoreNext( pNode, oldHead.m_pNode );
		const TSLHead_t newHead = { pNode, ( oldHead.m_ulWord + k_ulListPushStep ) & k_ulWordMask };
		if ( SwapPair( &m_Head, newHead, oldHead ) )
			return true;
	}
}

TSLNodeBase_t *CTSListBase::Pop()
{
	for ( ;; )
	{
		const TSLHead_t oldHead = LoadPair( &m_Head );
		if ( !oldHead.m_pNode )
			return nullptr;
		// The node may already have left the list; then the swap below fails.
		const TSLHead_t newHead = { LoadNext( oldHead.m_pNode ), ( oldHead.m_ulWord - 1 ) & k_ulWordMask };
		if ( SwapPair( &m_Head, newHead, oldHead ) )
			return oldHead.m_pNode;
	}
}

TSLNodeBase_t *CTSListBase::ReplaceAll( TSLNodeBase_t *pChain, int32_t nDepth, int32_t *pOldDepth )
{
	for ( ;; )
	{
		const TSLHead_t oldHead = LoadPair( &m_Head );
		const TSLHead_t newHead = { pChain, ( oldHead.m_ulWord & k_ulSequenceMask ) | ( static_cast< uint64_t >( nDepth ) & k_ulDepthMask ) };
		if ( SwapPair( &m_Head, newHead, oldHead ) )
		{
			if ( pOldDepth )
				*pOldDepth = static_cast< int32_t >( oldHead.m_ulWord & k_ulDepthMask );
			return oldHead.m_pNode;
		}
	}
}

TSLNodeBase_t *CTSListBase::GetHead() const
{
	return LoadPair( &m_Head ).m_pNode;
}

int CTSListBase::Depth() const
{
	return static_cast< int >( LoadPair( &m_Head ).m_ulWord & k_ulDepthMask );
}

int CTSListBase::Sequence() const
{
	return static_cast< int >( ( LoadPair( &m_Head ).m_ulWord & k_ulSequenceMask ) >> 16 );
}

// ---------------------------------------------------------------------------------------------
// CTSQueueBase

CTSQueueBase::CTSQueueBase()
{
	ZeroPair( &m_Head, "CTSListBase: Misaligned list\n" );
	ZeroPair( &m_Tail, "CTSListBase: Misaligned list\n" );
}

void CTSQueueBase::Init( TSLNodeBase_t *pDummy )
{
	ZeroPair( &m_Head, "CTSListBase: Misaligned list\n" );
	pDummy = reinterpret_cast< TSLNodeBase_t * >( reinterpret_cast< uintptr_t >( pDummy ) & ~k_unNodeAlignMask );
	// As a push onto an empty list: {dummy, depth 1 and sequence 1}.
	const TSLHead_t head = { pDummy, k_ulListPushStep };
	__atomic_store_n( &m_Head.m_pNode, head.m_pNode, __ATOMIC_RELAXED );
	__atomic_store_n( &m_Head.m_ulWord, head.m_ulWord, __ATOMIC_RELAXED );
	__atomic_store_n( &m_Tail.m_pNode, head.m_pNode, __ATOMIC_RELAXED );
	__atomic_store_n( &m_Tail.m_ulWord, head.m_ulWord, __ATOMIC_RELAXED );
	StoreNext( pDummy, EndMarker() );
}

// The link of a node whose push has not linked it yet. A stale tail read can name a node that was
// popped, recycled and is being pushed again; were its link already the end marker, a push could
// attach to it before it is in the queue, and that element would overtake the ones pushed after it.
TSLNodeBase_t *CTSQueueBase::UnlinkedMarker() const
{
	return reinterpret_cast< TSLNodeBase_t * >( reinterpret_cast< uintptr_t >( EndMarker() ) + 1 );
}

void CTSQueueBase::PushNode( TSLNodeBase_t *pNode )
{
	TSLNodeBase_t *const pEnd = EndMarker();
	TSLNodeBase_t *const pUnlinked = UnlinkedMarker();
	StoreNext( pNode, pUnlinked );
	for ( ;; )
	{
		const TSLHead_t oldTail = LoadPair( &m_Tail );
		// The 64-bit compare-and-swap on the tail node's link (the link's own type, not an integer alias).
		TSLNodeBase_t *pFound = pEnd;
		__atomic_compare_exchange_n( &oldTail.m_pNode->Next, &pFound, pNode, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE );
		// The tail node's own push has linked it but not yet opened it for the next one.
		if ( pFound == pUnlinked )
		{
			Arch_SpinWaitHint();
			continue;
		}
		// Linked: open the new node, then swing the tail to it. Not linked: another push got there
		// first, so help it by swinging the tail to its node, then try again. A failed swing means
		// someone else did it.
		const bool bLinked = pFound == pEnd;
		if ( bLinked )
			StoreNext( pNode, pEnd );
		const TSLHead_t newTail = { bLinked ? pNode : pFound, ( oldTail.m_ulWord + 1 ) & k_ulWordMask };
		SwapPair( &m_Tail, newTail, oldTail );
		if ( bLinked )
			return;
	}
}

// Unlinks the first element: its words are copied into pullHeld and the old dummy node, now out of the
// queue, is returned; null when the queue is empty.
TSLNodeBase_t *CTSQueueBase::TakeFirst( uint64_t *pullHeld, size_t nOffset, size_t nWords )
{
	TSLNodeBase_t *const pEnd = EndMarker();
	for ( ;; )
	{
		const TSLHead_t oldHead = LoadPair( &m_Head );
		const TSLHead_t oldTail = LoadPair( &m_Tail );
		TSLNodeBase_t *const pNext = LoadNext( oldHead.m_pNode );
		const TSLHead_t headAgain = LoadPair( &m_Head );
		if ( headAgain.m_pNode != oldHead.m_pNode || headAgain.m_ulWord != oldHead.m_ulWord )
			continue;
		if ( pNext == pEnd || pNext == UnlinkedMarker() )
			return nullptr;
		if ( oldHead.m_pNode == oldTail.m_pNode )
		{
			// The tail lags behind a push that has linked its node but not yet moved the tail.
			const TSLHead_t newTail = { pNext, ( oldTail.m_ulWord + 1 ) & k_ulWordMask };
			SwapPair( &m_Tail, newTail, oldTail );
			continue;
		}
		// Copied before the swap: afterwards the successor is the queue's dummy and may be reused at once.
		LoadWords( pullHeld, reinterpret_cast< const uint8_t * >( pNext ) + nOffset, nWords );
		const TSLHead_t newHead = { pNext, ( oldHead.m_ulWord + 1 ) & k_ulWordMask };
		if ( SwapPair( &m_Head, newHead, oldHead ) )
			return oldHead.m_pNode;
	}
}

TSLNodeBase_t *CTSQueueBase::PopNode( size_t nOffset, size_t nSize )
{
	const size_t nWords = WordCount( nSize );
	uint64_t ullFixed[ k_cubFixedHolding / sizeof( uint64_t ) ];
	uint64_t *pullHeld = nSize <= k_cubFixedHolding ? ullFixed : static_cast< uint64_t * >( alloca( nWords * sizeof( uint64_t ) ) );
	TSLNodeBase_t *const pNode = TakeFirst( pullHeld, nOffset, nWords );
	if ( pNode )
		StoreWords( reinterpret_cast< uint8_t * >( pNode ) + nOffset, pullHeld, nWords );
	return pNode;
}

bool CTSQueueBase::PopItem( void *pDest, size_t nOffset, size_t nSize )
{
	const size_t nWords = WordCount( nSize );
	const bool bDirect = ( reinterpret_cast< uintptr_t >( pDest ) % sizeof( uint64_t ) ) == 0 && nSize % sizeof( uint64_t ) == 0;
	uint64_t ullFixed[ k_cubFixedHolding / sizeof( uint64_t ) ];
	uint64_t *pullHeld = bDirect ? static_cast< uint64_t * >( pDest )
		: nSize <= k_cubFixedHolding ? ullFixed
		: static_cast< uint64_t * >( alloca( nWords * sizeof( uint64_t ) ) );
	TSLNodeBase_t *const pNode = TakeFirst( pullHeld, nOffset, nWords );
	if ( !pNode )
		return false;
	if ( !bDirect )
		memcpy( pDest, pullHeld, nSize );
	// A free list that is full keeps the node out of circulation: it must not be freed while the
	// queue lives, and the push has already reported the fault.
	m_FreeList.Push( pNode );
	return true;
}

TSLNodeBase_t *CTSQueueBase::GetHeadNode() const
{
	return LoadPair( &m_Head ).m_pNode;
}

TSLNodeBase_t *CTSQueueBase::GetFirstNode() const
{
	return LoadNext( GetHeadNode() );
}

bool CTSQueueBase::ValidateQueue( int nExpectedCount )
{
	bool bValid = true;
	TSLNodeBase_t *const pEnd = EndMarker();
	const TSLHead_t head = LoadPair( &m_Head );
	const TSLHead_t tail = LoadPair( &m_Tail );

	if ( !tail.m_pNode || tail.m_pNode == pEnd )
	{
		ReportQueueFault( "CTSQueue bad tail pointer" );
		bValid = false;
	}
	else if ( LoadNext( tail.m_pNode ) != pEnd )
	{
		ReportQueueFault( "CTSQueue bad tail->Next value" );
		bValid = false;
	}

	if ( nExpectedCount == 0 )
	{
		if ( !head.m_pNode || LoadNext( head.m_pNode ) != pEnd )
		{
			ReportQueueFault( "CTSQueue bad peek pointer when empty" );
			bValid = false;
		}
		if ( head.m_pNode != tail.m_pNode )
		{
			ReportQueueFault( "CTSQueue m_HeadTailPair mismatch when empty" );
			bValid = false;
		}
	}

	// The dummy counts as one node.
	if ( ChainLength( head.m_pNode, pEnd, nExpectedCount + 1 ) != nExpectedCount + 1 )
	{
		ReportQueueFault( "CTSQueue bad node count" );
		bValid = false;
	}

	const int nFreeDepth = m_FreeList.Depth();
	if ( ChainLength( m_FreeList.GetHead(), nullptr, nFreeDepth ) != nFreeDepth )
	{
		ReportQueueFault( "CTSQueue freelist depth mismatch" );
		bValid = false;
	}
	return bValid;
}
