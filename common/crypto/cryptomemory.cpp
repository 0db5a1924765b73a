// Crypto allocations: the swappable allocator pointer and the wipe-before-free rule.
#include "common/crypto/cryptomemory.h"

#include <atomic>
#include <cstring>

#include "zuza0/memalloc.h"

namespace
{
// One atomic pointer, null by default, picks the allocator for each crypto allocation and free;
// the lookup is repeated per call, so an override counts from the next one.
std::atomic< IMemAlloc * > s_pCryptoMemAllocOverride{ nullptr };
} // namespace

IMemAlloc *CryptoMemAlloc()
{
	IMemAlloc *pAlloc = s_pCryptoMemAllocOverride.load( std::memory_order_acquire );
	return pAlloc ? pAlloc : g_pMemAllocKestrel();
}

void SetCryptoMemAllocForTesting( IMemAlloc *pAlloc )
{
	s_pCryptoMemAllocOverride.store( pAlloc, std::memory_order_release );
}

void CryptoWipe( void *pData, size_t cubData )
{
	if ( pData && cubData )
		explicit_bzero( pData, cubData );
}

void *CryptoAlloc( size_t cubData, const char *pchFile, int nLine )
{
	return CryptoMemAlloc()->Alloc( cubData, pchFile, nLine );
}

void CryptoFreeWiped( void *pData, const char *pchFile, int nLine )
{
	if ( !pData )
		return;
	// One lookup serves both the size query and the free, so a swap between them cannot split the
	// block across two allocators.
	IMemAlloc *pAlloc = CryptoMemAlloc();
	CryptoWipe( pData, pAlloc->GetSize( pData ) );
	pAlloc->Free( pData, pchFile, nLine );
}
