// The cache of warm receive blocks: a fixed set of slots, each empty or holding one block, so that a
// block is handed on by one atomic exchange and can never be taken twice.
#include "common/net/recvblockcache.h"

#include <atomic>

#include "stat.h"
#include "zuza0/memalloc.h"
#include "zuza0/sanitizers.h"

#if KESTREL_ASAN
#include <sanitizer/asan_interface.h>
// A cached block is nobody's: a late reader of a block already given back is reported.
#define RECVBLOCK_POISON( pub ) ASAN_POISON_MEMORY_REGION( pub, k_cubRecvBlock )
#define RECVBLOCK_UNPOISON( pub ) ASAN_UNPOISON_MEMORY_REGION( pub, k_cubRecvBlock )
#else
#define RECVBLOCK_POISON( pub ) ( ( void )( pub ) )
#define RECVBLOCK_UNPOISON( pub ) ( ( void )( pub ) )
#endif

namespace
{
// Frame time between two looks at whether the cache is still in use.
constexpr int64_t k_cMicroSecIdleBeforeFree = 250000;

std::atomic< uint8_t * > s_rgpubCached[ k_cMaxCachedRecvBlocks ];
std::atomic< bool > s_bTakenSinceLook{ false };
// Main thread only (the network core's frame).
int64_t s_lLastLook = 0;

void FreeBlock( uint8_t *pub )
{
	g_pMemAllocKestrel()->Free( pub, __FILE__, __LINE__ );
}
} // namespace

uint8_t *TakeRecvBlock()
{
	s_bTakenSinceLook.store( true, std::memory_order_relaxed );
	for ( std::atomic< uint8_t * > &slot : s_rgpubCached )
	{
		if ( slot.load( std::memory_order_relaxed ) == nullptr )
			continue;
		if ( uint8_t *pub = slot.exchange( nullptr, std::memory_order_acquire ) )
		{
			RECVBLOCK_UNPOISON( pub );
			return pub;
		}
	}
	return static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( k_cubRecvBlock, __FILE__, __LINE__ ) );
}

void GiveBackRecvBlock( uint8_t *pub )
{
	if ( !pub )
		return;
	RECVBLOCK_POISON( pub );
	for ( std::atomic< uint8_t * > &slot : s_rgpubCached )
	{
		uint8_t *pubExpected = nullptr;
		if ( slot.load( std::memory_order_relaxed ) == nullptr && slot.compare_exchange_strong( pubExpected, pub, std::memory_order_release ) )
			return;
	}
	RECVBLOCK_UNPOISON( pub );
	FreeBlock( pub );
}

void FreeIdleRecvBlocks()
{
	const int64_t lNow = CSTime::LServerTimeCur();
	// A clock set back (tests do) looks at once rather than after the time it went back by.
	if ( lNow >= s_lLastLook && lNow - s_lLastLook < k_cMicroSecIdleBeforeFree )
		return;
	s_lLastLook = lNow;
	if ( !s_bTakenSinceLook.exchange( false, std::memory_order_relaxed ) )
		FreeAllRecvBlocks();
}

void FreeAllRecvBlocks()
{
	for ( std::atomic< uint8_t * > &slot : s_rgpubCached )
	{
		if ( uint8_t *pub = slot.exchange( nullptr, std::memory_order_acquire ) )
		{
			RECVBLOCK_UNPOISON( pub );
			FreeBlock( pub );
		}
	}
}

int GetCachedRecvBlockCount()
{
	int cCached = 0;
	for ( const std::atomic< uint8_t * > &slot : s_rgpubCached )
		cCached += slot.load( std::memory_order_relaxed ) != nullptr;
	return cCached;
}
