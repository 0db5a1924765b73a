// The key-name pool: pages of names, a hash table of chains that readers walk without a lock, the
// conditional-symbol table, the recent-names ring and the leak tracker.
#include "keyvaluessystem_internal.h"

#include <climits>
#include <cstring>

#include "raro1/murmurhash3.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"
#include "zuza0/validator.h"

namespace
{
constexpr char k_szKeyValuesSystemFile[] = "strata/keyvaluessystem";

// Names that NamesEqual accepts as equal must hash alike, because FindInChain compares hashes
// before it looks at the text.
int32_t HashName( const char *name, size_t length )
{
	return ( int32_t )MurmurHash3_32( name, length, CKeyValuesSystem::k_unHashSeed, true );
}

// Ignores case, so names that differ only in case share one symbol. INT_MAX leaves the end of the
// strings as the limit.
bool NamesEqual( const char *a, const char *b )
{
	return Q_strnicmp( a, b, INT_MAX ) == 0;
}

// Holds a reader-writer lock for writing for a scope.
class CWriteLock
{
public:
	explicit CWriteLock( CThreadRWLock &lock ) : m_Lock( lock ) { m_Lock.LockForWrite(); }
	~CWriteLock() { m_Lock.UnlockWrite(); }
	CWriteLock( const CWriteLock & ) = delete;
	CWriteLock &operator=( const CWriteLock & ) = delete;

private:
	CThreadRWLock &m_Lock;
};

class CReadLock
{
public:
	explicit CReadLock( CThreadRWLock &lock ) : m_Lock( lock ) { m_Lock.LockForRead(); }
	~CReadLock() { m_Lock.UnlockRead(); }
	CReadLock( const CReadLock & ) = delete;
	CReadLock &operator=( const CReadLock & ) = delete;

private:
	CThreadRWLock &m_Lock;
};

// Drops one leading dollar sign, so "$NAME" and "NAME" reach the same symbol. An empty string
// comes back unchanged.
const char *SkipDollar( const char *name )
{
	return *name == '$' ? name + 1 : name;
}
} // namespace

CKeyValuesSystem::CKeyValuesSystem()
{
	CWriteLock lock( m_PoolLock );
	m_rgpPages[ 0 ] = static_cast< char * >( g_pMemAllocKestrel()->Alloc( k_cubPage, k_szKeyValuesSystemFile, __LINE__ ) );
	// Offset 0 holds an empty string, which frees symbol 0 to mean "no name". The used count
	// starts at 1, so the first name added gets symbol 1.
	m_rgpPages[ 0 ][ 0 ] = '\0';
	m_nPages = 1;
	m_unPoolBytesUsed.store( 1, std::memory_order_release );
	m_rgRecentKeys[ 0 ] = 0;
	m_nRecentWriteIndex = 1;
}

CKeyValuesSystem::~CKeyValuesSystem()
{
	if ( m_LeakTrack.Count() > 0 )
	{
		Plat_StderrPrintf( "Leaked KeyValues (%u):\n", ( unsigned )m_LeakTrack.Count() );
		// Tally by name, in the order the names are first met in the map's node storage.
		CUtlMap< int32_t, uint32_t > mapCounts;
		CUtlVector< int32_t > vecOrder;
		// MaxElement() bounds the storage indexes, some of which may be free, hence the validity
		// test.
		for ( int i = 0; i < m_LeakTrack.MaxElement(); ++i )
		{
			if ( !m_LeakTrack.IsValidIndex( i ) )
				continue;
			const int32_t nSymbol = m_LeakTrack[ i ];
			const int nIndex = mapCounts.Find( nSymbol );
			if ( mapCounts.IsValidIndex( nIndex ) )
				++mapCounts[ nIndex ];
			else
			{
				mapCounts.Insert( nSymbol, 1 );
				vecOrder.Append( nSymbol );
			}
		}
		for ( int i = 0; i < vecOrder.Count(); ++i )
			Plat_StderrPrintf( "%s (%u)\n", GetStringForSymbol( ( HKeySymbol )vecOrder[ i ] ), mapCounts[ mapCounts.Find( vecOrder[ i ] ) ] );
	}

	// Must come after the leak report, which reads its names from these pages.
	for ( uint32_t i = 0; i < m_nPages; ++i )
		g_pMemAllocKestrel()->Free( m_rgpPages[ i ], k_szKeyValuesSystemFile, __LINE__ );
	// The items belong to the chains for the pool's whole life: dropping them here is no leak.
	m_HashItemMemPool.Clear();
}

void CKeyValuesSystem::RegisterKeyValuesSize( uint64_t size )
{
	AssertMsg( size < INT_MAX, "size < INT_MAX" );
	uint64_t ulCurrent = m_ulMaxKeyValuesSize.load();
	// Keeps the maximum without a lock. A failed exchange reloads ulCurrent, so the loop ends once
	// size is stored or another thread has stored something at least as large.
	while ( size > ulCurrent && !m_ulMaxKeyValuesSize.compare_exchange_weak( ulCurrent, size ) )
	{
	}
}

// Walks from pItem, which must not be null, and needs no lock. The symbol is loaded with acquire
// before nHash is read, so a non-zero symbol guarantees that its hash is visible. On a miss,
// *ppLast receives the last item, where a new one can be attached; on a hit it is left alone.
HKeySymbol CKeyValuesSystem::FindInChain( HashItem_t *pItem, int32_t nHash, const char *name, HashItem_t **ppLast )
{
	for ( ;; )
	{
		const HKeySymbol symbol = pItem->symbol.load( std::memory_order_acquire );
		if ( symbol != 0 && pItem->nHash == nHash && NamesEqual( name, GetStringForSymbol( symbol ) ) )
			return symbol;
		HashItem_t *pNext = pItem->pNext.load( std::memory_order_acquire );
		if ( !pNext )
		{
			*ppLast = pItem;
			return 0;
		}
		pItem = pNext;
	}
}

// Looks up without a lock first, so known names cost no locking. Only a missing name with bCreate
// set takes the write lock, and the second search continues from the last item seen instead of the
// bucket head. Returns 0 for a null or empty name, for an unknown one without bCreate, and when
// the pool refuses it.
HKeySymbol CKeyValuesSystem::GetSymbolForString( const char *name, bool bCreate )
{
	if ( !name || !*name )
		return 0;

	const size_t length = strlen( name );
	const int32_t nHash = HashName( name, length );
	HashItem_t *pLast = nullptr;
	HKeySymbol symbol = FindInChain( &m_rgBuckets[ ( uint32_t )nHash & ( k_nBuckets - 1 ) ], nHash, name, &pLast );
	if ( symbol != 0 || !bCreate )
		return symbol;

	CWriteLock lock( m_PoolLock );
	// Another thread may have appended to the chain since the walk.
	symbol = FindInChain( pLast, nHash, name, &pLast );
	if ( symbol != 0 )
		return symbol;

	// The length passed on includes the terminator. The cap keeps a huge length from wrapping to a
	// small one in the 32-bit cast.
	symbol = AddStringToPool( name, length > k_cubPool ? k_cubPool : ( uint32_t )length + 1 );
	if ( symbol == 0 )
		return 0;

	if ( pLast->symbol.load( std::memory_order_relaxed ) == 0 )
	{
		// Only a bucket head is ever free, and only before anything follows it.
		pLast->nHash = nHash;
		// Stored after nHash and with release, so a reader that sees the symbol also sees the
		// hash.
		pLast->symbol.store( symbol, std::memory_order_release );
	}
	else
	{
		// Filled in completely before it is linked. The release store into pLast->pNext publishes
		// all of it at once, which is why the stores before it can be relaxed.
		HashItem_t *pItem = AllocItem();
		pItem->nHash = nHash;
		pItem->symbol.store( symbol, std::memory_order_relaxed );
		pItem->pNext.store( nullptr, std::memory_order_relaxed );
		pLast->pNext.store( pItem, std::memory_order_release );
	}
	return symbol;
}

CKeyValuesSystem::HashItem_t *CKeyValuesSystem::AllocItem()
{
	// A growing pool never answers null: running out of memory ends the process.
	return new ( m_HashItemMemPool.Alloc() ) HashItem_t();
}

// The caller holds m_PoolLock for writing, and length includes the terminator. The symbol returned
// is the name's byte position across all pages; 0 means that it was refused, with an assert.
HKeySymbol CKeyValuesSystem::AddStringToPool( const char *name, uint32_t length )
{
	if ( length > k_cubMaxName )
	{
		AssertMsgFailed( __FILE__, __LINE__, "CKeyValuesSystem::AddStringToPool: key name too long (%u chars)", length );
		return 0;
	}

	const uint32_t unUsed = m_unPoolBytesUsed.load( std::memory_order_relaxed );
	// Splits the position into page and offset: 40000 gives page 1 and offset 40000 - 32768 =
	// 7232.
	uint32_t nPage = unUsed >> 15;
	uint32_t nOffset = unUsed & ( k_cubPage - 1 );
	// A name is not split across pages. At offset 32760 a length of 10 would reach 32770, past
	// 32767, so the name starts the next page and the tail of this one stays unused.
	if ( nOffset + length > k_cubPage - 1 )
	{
		++nPage;
		nOffset = 0;
	}
	if ( unUsed >= k_cubPool || nPage >= k_nMaxPages )
	{
		AssertMsgFailed( __FILE__, __LINE__, "CKeyValuesSystem::AddStringToPool: out of memory" );
		return 0;
	}

	// A page is allocated when the first name lands on it.
	if ( nPage == m_nPages )
	{
		char *pPage = static_cast< char * >( g_pMemAllocKestrel()->Alloc( k_cubPage, k_szKeyValuesSystemFile, __LINE__ ) );
		if ( unUsed > 25165823 )
			AssertMsgFailed( __FILE__, __LINE__, "CKeyValuesSystem::AddStringToPool: over 75%% full (%u bytes left)", k_cubPool - unUsed );
		m_rgpPages[ nPage ] = pPage;
		++m_nPages;
	}

	memcpy( m_rgpPages[ nPage ] + nOffset, name, length - 1 );
	m_rgpPages[ nPage ][ nOffset + length - 1 ] = '\0';
	const HKeySymbol symbol = nPage * k_cubPage + nOffset;
	// Publishes the page and its bytes to lock-free readers of GetStringForSymbol.
	m_unPoolBytesUsed.store( symbol + length, std::memory_order_release );

	// A ring: once it is full, each new name overwrites the oldest entry.
	m_rgRecentKeys[ m_nRecentWriteIndex ] = symbol;
	if ( ++m_nRecentWriteIndex >= ( int32_t )k_nRecentKeys )
		m_nRecentWriteIndex = 0;
	return symbol;
}

// Takes no lock. The acquire load pairs with the release store in AddStringToPool, so a symbol
// below the used count has its page and text in place. Symbol 0 and symbols not handed out yet
// give an empty string, not null.
const char *CKeyValuesSystem::GetStringForSymbol( HKeySymbol symbol )
{
	if ( symbol == 0 || symbol >= m_unPoolBytesUsed.load( std::memory_order_acquire ) )
		return "";
	return m_rgpPages[ symbol >> 15 ] + ( symbol & ( k_cubPage - 1 ) );
}

HKeySymbol CKeyValuesSystem::GetSymbolForStringPublishPool( const char *name, void **ppPoolOut )
{
	// Every thread that makes a KeyValues stores the same address here, so the store is atomic.
	if ( ppPoolOut )
		__atomic_store_n( ppPoolOut, static_cast< void * >( m_rgpPages ), __ATOMIC_RELAXED );
	return GetSymbolForString( name, true );
}

void CKeyValuesSystem::AddKeyValuesToLeakTrack( const void *pKeyValues, HKeySymbol nameSymbol )
{
	CWriteLock lock( m_LeakLock );
	// Adding the same address again replaces its name, so an object is listed once.
	m_LeakTrack.InsertOrReplace( pKeyValues, ( int32_t )nameSymbol );
}

void CKeyValuesSystem::RemoveKeyValuesFromLeakTrack( const void *pKeyValues )
{
	CWriteLock lock( m_LeakLock );
	m_LeakTrack.Remove( pKeyValues );
}

int CKeyValuesSystem::GetLeakTrackCountForTesting()
{
	CReadLock lock( m_LeakLock );
	return m_LeakTrack.Count();
}

void CKeyValuesSystem::SetConditionalSymbol( const char *name, bool value )
{
	if ( !name )
		return;
	// Has to come before the lock, because GetSymbolForString takes m_PoolLock itself when it adds
	// a name.
	const HKeySymbol symbol = GetSymbolForString( SkipDollar( name ), true );
	CWriteLock lock( m_PoolLock );
	m_mapConditionalSymbolTable.InsertOrReplace( symbol, value );
}

bool CKeyValuesSystem::EvaluateConditionalSymbol( const char *name )
{
	if ( !name )
		return false;
	// Looks up without creating, so asking about unknown symbols does not grow the pool. Unknown
	// names and a lone "$" give 0 and count as false.
	const HKeySymbol symbol = GetSymbolForString( SkipDollar( name ), false );
	if ( symbol == 0 )
		return false;
	CReadLock lock( m_PoolLock );
	const int nIndex = m_mapConditionalSymbolTable.Find( symbol );
	return m_mapConditionalSymbolTable.IsValidIndex( nIndex ) && m_mapConditionalSymbolTable[ nIndex ];
}

void CKeyValuesSystem::WriteStatistics( CUtlString &out )
{
	// Held for the whole report, so no name is added between the totals and the walk over the
	// chains.
	CWriteLock lock( m_PoolLock );
	out.AppendFormat( "String pool bytes used %u, max %u, %u pools\n", m_unPoolBytesUsed.load(), k_cubPool, m_nPages );

	uint32_t nNames = 0, nLongest = 0, nCollisions = 0;
	CUtlMap< uint32_t, uint32_t > mapHistogram;
	for ( uint32_t b = 0; b < k_nBuckets; ++b )
	{
		uint32_t nInBucket = 0;
		for ( HashItem_t *pItem = &m_rgBuckets[ b ]; pItem; pItem = pItem->pNext.load() )
		{
			const HKeySymbol symbol = pItem->symbol.load();
			if ( symbol == 0 )
				continue;
			++nNames;
			++nInBucket;
			const uint32_t nLength = ( uint32_t )strlen( GetStringForSymbol( symbol ) );
			if ( nLength > nLongest )
				nLongest = nLength;
			// Counts an item once if any earlier one in its chain has the same full hash, so three
			// names with one hash make 2 collisions. Sharing a bucket alone is not counted.
			for ( HashItem_t *pEarlier = &m_rgBuckets[ b ]; pEarlier != pItem; pEarlier = pEarlier->pNext.load() )
			{
				if ( pEarlier->symbol.load() != 0 && pEarlier->nHash == pItem->nHash )
				{
					++nCollisions;
					break;
				}
			}
		}
		// Empty buckets are tallied too, under size 0.
		const int nIndex = mapHistogram.Find( nInBucket );
		if ( mapHistogram.IsValidIndex( nIndex ) )
			++mapHistogram[ nIndex ];
		else
			mapHistogram.Insert( nInBucket, 1 );
	}

	// The average divides all pool bytes used, so it includes terminators and unused page tails.
	// With no names it is 0 and the division is skipped.
	out.AppendFormat( "Total number of strings %u, longest string size %u, avg size %u\n", nNames, nLongest, nNames ? m_unPoolBytesUsed.load() / nNames : 0u );
	out.AppendFormat( "Total of %u buckets with %u hash collisions\n", k_nBuckets, nCollisions );
	out.AppendFormat( "Bucket size : count\n" );
	for ( int i = mapHistogram.FirstInOrder(); mapHistogram.IsValidIndex( i ); i = mapHistogram.NextInOrder( i ) )
		out.AppendFormat( "%u : %u\n", mapHistogram.Key( i ), mapHistogram[ i ] );
}

void CKeyValuesSystem::PrintStatistics()
{
	CUtlString strReport;
	WriteStatistics( strReport );
	// WriteStatistics has released the lock by now, so nothing is printed while it is held. The
	// "%s" keeps percent signs in the report from being read as formats.
	SpewMsg( "%s", strReport.Get() );
}

void CKeyValuesSystem::PrintStatistics( CUtlString *pOut )
{
	if ( !pOut )
		return;
	WriteStatistics( *pOut );
}

void CKeyValuesSystem::DumpRecentKeys( uint32_t count )
{
	CWriteLock lock( m_PoolLock );
	const uint32_t n = count < k_nRecentKeys ? count : k_nRecentKeys;
	SpewMsg( "CKeyValuesSystem dumping last %u keys added to system (oldest first):\n", n );
	for ( uint32_t i = 0; i < n; ++i )
	{
		// Starts n slots behind the write position and wraps. In a ring of 8 with write index 2
		// and n of 3, this visits (2 + 8 - 3 + i) % 8, that is 7, 0, 1. Adding the ring size first
		// keeps the value from going negative.
		const uint32_t nIndex = ( uint32_t )( m_nRecentWriteIndex + ( int32_t )k_nRecentKeys - ( int32_t )n + ( int32_t )i ) % k_nRecentKeys;
		const HKeySymbol symbol = m_rgRecentKeys[ nIndex ];
		// Slots not written yet hold 0 and are skipped, so fewer than n names may appear.
		if ( symbol != 0 )
			SpewMsg( "   %s\n", GetStringForSymbol( symbol ) );
	}
}

void CKeyValuesSystem::Validate( CValidator &validator, const char *pchName )
{
	CReadLock lock( m_PoolLock );
	validator.Push( "CKeyValuesSystem", this, pchName );
	for ( uint32_t i = 0; i < m_nPages; ++i )
		validator.ClaimMemory( m_rgpPages[ i ] );
	m_HashItemMemPool.Validate( validator, "m_HashItemMemPool" );
	{
		// The one place here that holds both locks: the pool lock first, then the leak lock. Code
		// that needs both must keep this order to avoid a deadlock.
		CReadLock leakLock( m_LeakLock );
		m_LeakTrack.Validate( validator, "m_LeakTrack" );
	}
	m_mapConditionalSymbolTable.Validate( validator, "m_mapConditionalSymbolTable" );
	validator.Pop();
}

IKeyValuesSystem *KeyValuesSystem()
{
	// Built on the first call and destroyed at normal process exit, which is when its leak report
	// is printed.
	static CKeyValuesSystem s_KeyValuesSystem;
	return &s_KeyValuesSystem;
}

void ValidateKeyValuesSystem( CValidator &validator )
{
	static_cast< CKeyValuesSystem * >( KeyValuesSystem() )->Validate( validator, "KeyValuesSystem()" );
}
