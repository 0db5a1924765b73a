// Host-name resolution: host text (a name, "name:port" or a numeric address) to addresses through the
// system resolver. Every look-up blocks its thread, and one made on the main thread is announced.
// CIPAddress::BSetFromHostString (declared with the class) keeps recent answers for five seconds in a
// process-wide cache of eight slots behind one mutex, which is never held across the resolver; any
// thread may call. Host text whose name part is longer than 255 characters, or whose port is not a
// decimal number up to 65535, fails without a look-up.
#pragma once

#include <cstdint>
#include <netdb.h>
#include <sys/socket.h>

#include "raro1/ipaddress.h"
#include "raro1/utlvector.h"

// The lookup flag: which address families the resolver is asked for.
enum
{
	k_nDNSLookupIPv4 = 0,         // AF_INET
	k_nDNSLookupIPv6OrMapped = 1, // AF_INET6, IPv4 answers mapped when the host has no IPv6
	k_nDNSLookupConfigured = 2,   // the families this host is configured for
	k_nDNSLookupAll = 3,          // every answer, IPv4 ones mapped
	k_nDNSLookupIPv6Only = 4,     // AF_INET6
};

// Resolves a name (no port) with the system resolver: the first answer into pSingleOutput (its port
// untouched), or every answer appended to pvecAddressesOut in the resolver's order.
bool BResolveHostString( const char *pszHost, int eLookupFlag, CUtlVector< CIPAddress > *pvecAddressesOut, CIPAddress *pSingleOutput );
// The same with the port of each answer (0, since no service is asked for).
bool BResolveHostString( const char *pszHost, int eLookupFlag, CUtlVector< CIPAndPort > *pvecAddressesOut, CIPAndPort *pSingleOutput );

// Append every address of host text: one for a numeric address, else every answer for the name (the
// port is dropped, or given to each appended element). pszHost must not be null.
bool ResolveHostStringToAddresses( const char *pszHost, int eLookupFlag, CUtlVector< CIPAddress > *pvecAddressesOut );
bool ResolveHostStringToAddressesAndPorts( const char *pszHost, int eLookupFlag, CUtlVector< CIPAndPort > *pvecAddressesOut );

// The name of an address (port 0) by the system's reverse look-up: at most cchHostName bytes with the
// terminator; the numeric text when the address has no name. False, with the buffer empty, when the
// look-up fails.
bool BResolveAddressToHostName( const CIPAddress &adr, char *pchHostName, uint32_t cchHostName );

// Test seams. A replacement resolver with getaddrinfo's contract and the matching release function
// (null for both restores the system's); a replacement reverse look-up with getnameinfo's (null
// restores the system's); the cache's clock in seconds (null restores time()); and an empty cache
// with its slot counter back at 0.
typedef int ( *PFNGetAddrInfo )( const char *pszNode, const char *pszService, const addrinfo *pHints, addrinfo **ppResult );
typedef void ( *PFNFreeAddrInfo )( addrinfo *pResult );
void SetHostResolverForTesting( PFNGetAddrInfo pfnGetAddrInfo, PFNFreeAddrInfo pfnFreeAddrInfo );
typedef int ( *PFNGetNameInfo )( const sockaddr *pAddr, socklen_t cubAddr, char *pchHost, socklen_t cchHost, char *pchService, socklen_t cchService, int nFlags );
void SetNameInfoForTesting( PFNGetNameInfo pfnGetNameInfo );
void SetHostNameCacheClockForTesting( int64_t ( *pfnNow )() );
void ResetHostNameCacheForTesting();
