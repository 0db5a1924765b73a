// CIPAddress::BSetFromHostString: numeric text, else the five-second cache of recent answers, else the
// resolver. The cache only ever adds answers, overwriting its slots in turn.
#include "common/net/hostresolve.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "common/net/hosttext.h"
#include "strata/strtools.h"
#include "zuza0/threadtools_mutex.h"

namespace
{
constexpr int k_cHostCacheSlots = 8;
constexpr int64_t k_cSecondsHostCacheEntryLife = 5;

struct HostCacheSlot_t
{
	char m_szName[ k_cchMaxHostName + 1 ];
	int64_t m_nExpiry; // time() seconds
	// A type of 0 matches no lookup flag, so an empty slot is never returned.
	uint16_t m_usType; // 0 while the slot is empty
	uint8_t m_rgubAddress[ 16 ];
};

struct HostCache_t
{
	CThreadMutex m_Mutex;
	HostCacheSlot_t m_rgSlots[ k_cHostCacheSlots ] = {};
	uint32_t m_unNextSlot = 0;
};

// Built on first use, which C++ makes safe when several threads arrive together.
HostCache_t &HostCache()
{
	static HostCache_t s_Cache;
	return s_Cache;
}

std::atomic< int64_t ( * )() > s_pfnNowForTesting{ nullptr };

int64_t Now()
{
	// Loaded once into a local, so a clock swapped between the test and the call cannot leave a
	// null pointer to call.
	int64_t ( *pfnNow )() = s_pfnNowForTesting.load();
	return pfnNow ? pfnNow() : int64_t( time( nullptr ) );
}

// The cache key is the name alone, so an answer fetched under one flag can serve another. An IPv4
// answer satisfies k_nDNSLookupAll, but k_nDNSLookupIPv6Only passes over it.
bool BSlotTypeAllowed( uint16_t usType, int eLookupFlag )
{
	switch ( eLookupFlag )
	{
	case k_nDNSLookupIPv4:
		return usType == k_EIPTypeV4;
	case k_nDNSLookupIPv6OrMapped:
	case k_nDNSLookupConfigured:
	case k_nDNSLookupAll:
		return usType == k_EIPTypeV4 || usType == k_EIPTypeV6;
	case k_nDNSLookupIPv6Only:
		return usType == k_EIPTypeV6;
	default:
		return false;
	}
}

bool BSlotAddressIsZero( const HostCacheSlot_t &slot )
{
	static const uint8_t k_rgubZero[ 16 ] = {};
	// An IPv4 address fills only the first four bytes, so the other twelve are not compared.
	const size_t cub = slot.m_usType == k_EIPTypeV4 ? sizeof( uint32_t ) : 16;
	return memcmp( slot.m_rgubAddress, k_rgubZero, cub ) == 0;
}

// The first live slot for the name that the flag allows, copied into *pAddress.
bool BFindCachedAddress( const char *pszName, int eLookupFlag, CIPAddress *pAddress )
{
	const int64_t nNow = Now();
	HostCache_t &cache = HostCache();
	cache.m_Mutex.Lock();
	bool bFound = false;
	for ( const HostCacheSlot_t &slot : cache.m_rgSlots )
	{
		// An entry is dead from its expiry second on: stored at 100 it expires at 105, so it is
		// used at 104 but not at 105. Names compare without regard to case, as in DNS.
		if ( strcasecmp( slot.m_szName, pszName ) != 0 || slot.m_nExpiry <= nNow || !BSlotTypeAllowed( slot.m_usType, eLookupFlag ) ||
			BSlotAddressIsZero( slot ) )
			continue;
		*pAddress = CIPAddress();
		pAddress->m_usType = slot.m_usType;
		memcpy( pAddress->m_rgubIPv6, slot.m_rgubAddress, sizeof( slot.m_rgubAddress ) );
		bFound = true;
		break;
	}
	cache.m_Mutex.Unlock();
	return bFound;
}

void StoreCachedAddress( const char *pszName, const CIPAddress &address )
{
	const int64_t nNow = Now();
	HostCache_t &cache = HostCache();
	cache.m_Mutex.Lock();
	// The counter runs on and the remainder picks the slot, so a count of 9 overwrites slot 1.
	// Older entries for the same name are not looked for and simply age out.
	HostCacheSlot_t &slot = cache.m_rgSlots[ cache.m_unNextSlot++ % k_cHostCacheSlots ];
	Q_strncpy( slot.m_szName, pszName, sizeof( slot.m_szName ) );
	slot.m_nExpiry = nNow + k_cSecondsHostCacheEntryLife;
	slot.m_usType = address.m_usType;
	memcpy( slot.m_rgubAddress, address.m_rgubIPv6, sizeof( slot.m_rgubAddress ) );
	cache.m_Mutex.Unlock();
}
} // namespace

bool CIPAddress::BSetFromHostString( const char *pszHost, int eLookupFlag, uint16_t *pusPortOut )
{
	*this = CIPAddress();
	if ( pusPortOut )
		*pusPortOut = 0;
	if ( Q_isempty( pszHost ) )
		return false;
	// Numeric text is tried first, so an address never reaches the cache or the resolver.
	if ( BSetFromString( pszHost, pusPortOut ) )
	{
		if ( BNumericHostTextIsWhole( pszHost, *this ) )
			return true;
		// A name that merely starts like an address ("1.2.3.4.example.com") is looked up as a name.
		*this = CIPAddress();
		if ( pusPortOut )
			*pusPortOut = 0;
	}

	char szName[ k_cchMaxHostName + 1 ];
	const char *pszPort;
	if ( !BSplitHostText( pszHost, szName, &pszPort ) )
		return false;
	// The port is parsed before any look-up, so bad port text fails without waiting for the
	// resolver. The cache holds no ports.
	if ( pszPort && pusPortOut && !BParseHostPort( pszPort, pusPortOut ) )
		return false;

	if ( BFindCachedAddress( szName, eLookupFlag, this ) )
		return true;
	if ( !BResolveHostString( szName, eLookupFlag, static_cast< CUtlVector< CIPAddress > * >( nullptr ), this ) )
	{
		*this = CIPAddress();
		return false;
	}
	// Only successes are stored; after a failure the next call asks the resolver again.
	StoreCachedAddress( szName, *this );
	return true;
}

void SetHostNameCacheClockForTesting( int64_t ( *pfnNow )() )
{
	s_pfnNowForTesting.store( pfnNow );
}

void ResetHostNameCacheForTesting()
{
	HostCache_t &cache = HostCache();
	cache.m_Mutex.Lock();
	// Zero bytes make each slot empty. This holds only while HostCacheSlot_t stays plain data.
	memset( cache.m_rgSlots, 0, sizeof( cache.m_rgSlots ) );
	cache.m_unNextSlot = 0;
	cache.m_Mutex.Unlock();
}
