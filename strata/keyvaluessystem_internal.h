// The key-name pool object behind KeyValuesSystem(). Tests build their own instances to see a fresh
// pool; everything else reaches the process-wide one through the interface.
#pragma once

#include <atomic>
#include <cstdint>

#include "raro1/mempool.h"
#include "raro1/utlmap.h"
#include "raro1/utlstring.h"
#include "strata/keyvaluessystem.h"
#include "zuza0/threadtools_rwlock.h"

class CKeyValuesSystem final : public IKeyValuesSystem
{
public:
	static constexpr uint32_t k_cubPage = 32768;
	static constexpr uint32_t k_nMaxPages = 1024;
	static constexpr uint32_t k_cubPool = k_cubPage * k_nMaxPages; // 2^25: symbols stay within 25 bits
	static constexpr uint32_t k_cubMaxName = 1023;                // with the terminator
	static constexpr uint32_t k_nBuckets = 16384;
	static constexpr uint32_t k_nRecentKeys = 4096;
	static constexpr uint32_t k_nItemsPerBlob = 256;
	static constexpr uint32_t k_unHashSeed = 1047;

	CKeyValuesSystem();
	~CKeyValuesSystem() override;
	CKeyValuesSystem( const CKeyValuesSystem & ) = delete;
	CKeyValuesSystem &operator=( const CKeyValuesSystem & ) = delete;

	void RegisterKeyValuesSize( uint64_t size ) override;
	HKeySymbol GetSymbolForString( const char *name, bool bCreate = true ) override;
	const char *GetStringForSymbol( HKeySymbol symbol ) override;
	HKeySymbol GetSymbolForStringPublishPool( const char *name, void **ppPoolOut ) override;
	void AddKeyValuesToLeakTrack( const void *pKeyValues, HKeySymbol nameSymbol ) override;
	void RemoveKeyValuesFromLeakTrack( const void *pKeyValues ) override;
	void SetConditionalSymbol( const char *name, bool value ) override;
	bool EvaluateConditionalSymbol( const char *name ) override;
	void PrintStatistics() override;
	void PrintStatistics( CUtlString *pOut ) override;
	void DumpRecentKeys( uint32_t count ) override;

	void Validate( CValidator &validator, const char *pchName );

	uint32_t GetPoolBytesUsedForTesting() const { return m_unPoolBytesUsed.load( std::memory_order_acquire ); }
	uint32_t GetPageCountForTesting() const { return m_nPages; }
	uint64_t GetLargestKeyValuesSizeForTesting() const { return m_ulMaxKeyValuesSize.load(); }
	int GetLeakTrackCountForTesting();

private:
	// A chain item; bucket heads are items held inline. Successors are linked only once complete,
	// and nothing is ever unlinked, so readers walk chains without the lock.
	struct HashItem_t
	{
		int32_t nHash;
		std::atomic< HKeySymbol > symbol; // 0: a free head
		std::atomic< HashItem_t * > pNext;
	};
	static_assert( sizeof( HashItem_t ) == 16 );

	// Walks from pItem; returns the matching item's symbol, or 0 with *ppLast at the chain's end.
	HKeySymbol FindInChain( HashItem_t *pItem, int32_t nHash, const char *name, HashItem_t **ppLast );
	HKeySymbol AddStringToPool( const char *name, uint32_t length );
	HashItem_t *AllocItem();
	// The statistics report, under the pool lock held for writing.
	void WriteStatistics( CUtlString &out );

	std::atomic< uint64_t > m_ulMaxKeyValuesSize{ 32 };
	std::atomic< uint32_t > m_unPoolBytesUsed{ 0 };
	uint32_t m_nPages = 0;
	char *m_rgpPages[ k_nMaxPages ] = {};

	// Chain items beyond the bucket heads; never freed before the pool itself goes.
	CMemoryPool m_HashItemMemPool{ sizeof( HashItem_t ), k_nItemsPerBlob, CMemoryPool::GROW_FIXED };

	HashItem_t m_rgBuckets[ k_nBuckets ];
	CUtlMap< HKeySymbol, bool > m_mapConditionalSymbolTable;
	int32_t m_nRecentWriteIndex = 0;
	HKeySymbol m_rgRecentKeys[ k_nRecentKeys ] = {};

	CThreadRWLock m_PoolLock;
	CThreadRWLock m_LeakLock;
	CUtlMap< const void *, int32_t > m_LeakTrack;
};
