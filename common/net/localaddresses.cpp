// This machine's addresses, subnets and host name, and the optional table of named addresses.
#include "common/net/netmisc.h"

#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

// InitLocalAddresses fills both lists with loopback as the last entry. No lock is taken here, so a
// rebuild must not overlap with readers.
CUtlVector< CIPAddress > g_vecIPv4ThisBox;
CUtlVector< CIPAddress > g_vecIPv6ThisBox;
CIPAddress g_unPublicIPThisBox;
CIPAddress g_unPrivateIPThisBox;
CIPRangeList g_LocalSubnetsThisBox;
// Null means there is no table. The code here only reads through the pointer, so whoever sets it
// must keep the table alive while it is set.
CUtlVector< NamedAddressEntry_t > *g_pNamedAddressTable = nullptr;

namespace
{
// Sets only the number, in host order, and relies on a fresh CIPAddress being IPv4.
CIPAddress LoopbackIPv4()
{
	CIPAddress addr;
	addr.m_unIPv4 = INADDR_LOOPBACK;
	return addr;
}

// Relies on the other fifteen bytes of a fresh address being zero, which makes this ::1.
CIPAddress LoopbackIPv6()
{
	CIPAddress addr;
	addr.m_usType = k_EIPTypeV6;
	addr.m_rgubIPv6[ 15 ] = 1;
	return addr;
}

// Tests for fe80::/10. The mask keeps the top two bits of the second byte, so febf:: matches (0xBF
// gives 0x80) and fec0:: doesn't (0xC0 stays 0xC0).
bool BIsLinkLocalIPv6( const CIPAddress &addr )
{
	return addr.GetType() == k_EIPTypeV6 && addr.m_rgubIPv6[ 0 ] == 0xFE && ( addr.m_rgubIPv6[ 1 ] & 0xC0 ) == 0x80;
}

// The address of one interface entry; false for families other than IPv4 and IPv6.
bool BInterfaceAddress( const sockaddr *pSockaddr, CIPAddress *pAddr )
{
	if ( pSockaddr->sa_family == AF_INET )
		return pAddr->BSetFromSockadr( pSockaddr, sizeof( sockaddr_in ), nullptr );
	if ( pSockaddr->sa_family == AF_INET6 )
		return pAddr->BSetFromSockadr( pSockaddr, sizeof( sockaddr_in6 ), nullptr );
	return false;
}

void AddInterfaceSubnet( const CIPAddress &addr, const sockaddr *pNetmask )
{
	CIPAddress mask;
	if ( addr.GetType() != k_EIPTypeV4 || !pNetmask || pNetmask->sa_family != AF_INET || !mask.BSetFromSockadr( pNetmask, sizeof( sockaddr_in ), nullptr ) )
		return;
	IPV4Range_t range = { addr.m_unIPv4 & mask.m_unIPv4, addr.m_unIPv4 | ~mask.m_unIPv4 };
	// A mask of 0 would give the range 0 to 0xFFFFFFFF and make every IPv4 address count as local.
	if ( range.m_unFirst != 0 )
		g_LocalSubnetsThisBox.m_vecIPFilterRanges.Append( { range } );
}

CIPAddress ElementOrEmpty( const CUtlVector< CIPAddress > &vec, int i )
{
	return vec.IsValidIndex( i ) ? vec[ i ] : CIPAddress();
}
} // namespace

// Clears the lists first, so it can be called again without doubling them. The public and private
// addresses are left as they were.
void InitLocalAddresses()
{
	g_vecIPv4ThisBox.RemoveAll();
	g_vecIPv6ThisBox.RemoveAll();
	g_LocalSubnetsThisBox.m_vecIPFilterRanges.RemoveAll();
	g_LocalSubnetsThisBox.m_vecIPFilterRangesV6.RemoveAll();

	ifaddrs *pInterfaces = nullptr;
	if ( getifaddrs( &pInterfaces ) != 0 )
	{
		// Without an interface list only the loopback addresses are known and the subnets stay
		// empty, so BIsInLocalSubnet is false even for 127.0.0.1.
		g_vecIPv4ThisBox.Append( LoopbackIPv4() );
		g_vecIPv6ThisBox.Append( LoopbackIPv6() );
		return;
	}

	char szDefaultInterface[ 64 ];
	GetDefaultRouteInterface( szDefaultInterface, sizeof( szDefaultInterface ) );
	for ( const ifaddrs *pEntry = pInterfaces; pEntry; pEntry = pEntry->ifa_next )
	{
		CIPAddress addr;
		// ifa_addr is null for an interface without an address, so that test has to come before
		// the family is read.
		if ( !pEntry->ifa_addr || !BInterfaceAddress( pEntry->ifa_addr, &addr ) || BIsLinkLocalIPv6( addr ) || !addr.IsValid() )
			continue;
		// Loopback addresses are kept out of the lists here because one per family is appended at
		// the end; their subnet is still recorded below.
		if ( !addr.BIsLoopback() )
		{
			CUtlVector< CIPAddress > &vec = addr.GetType() == k_EIPTypeV4 ? g_vecIPv4ThisBox : g_vecIPv6ThisBox;
			const bool bDefaultInterface = szDefaultInterface[ 0 ] && pEntry->ifa_name && strcmp( pEntry->ifa_name, szDefaultInterface ) == 0;
			if ( bDefaultInterface && vec.Count() >= 2 )
				vec.InsertAt( 0, addr );
			else
				vec.Append( addr );
		}
		AddInterfaceSubnet( addr, pEntry->ifa_netmask );
	}
	// Lookups need sorted ranges, and two addresses in the same network have added the same range
	// twice, which merges into one.
	g_LocalSubnetsThisBox.Finalize();
	freeifaddrs( pInterfaces );

	g_vecIPv4ThisBox.Append( LoopbackIPv4() );
	g_vecIPv6ThisBox.Append( LoopbackIPv6() );
}

int GetLocalAddressCount()
{
	return g_vecIPv4ThisBox.Count() + g_vecIPv6ThisBox.Count();
}

int GetIPv4AddressCount()
{
	return g_vecIPv4ThisBox.Count();
}

// An index past the end asserts, then still returns an empty address instead of reading outside
// the list.
CIPAddress GetIPv4ThisBox( int iIP )
{
	Assert( 0 != g_vecIPv4ThisBox.Count() );
	Assert( iIP < g_vecIPv4ThisBox.Count() );
	return ElementOrEmpty( g_vecIPv4ThisBox, iIP );
}

int GetIPv6AddressCount()
{
	return g_vecIPv6ThisBox.Count();
}

CIPAddress GetIPv6ThisBox( int iIP )
{
	Assert( 0 != g_vecIPv6ThisBox.Count() );
	Assert( iIP < g_vecIPv6ThisBox.Count() );
	return ElementOrEmpty( g_vecIPv6ThisBox, iIP );
}

// Numbers both lists as one, IPv4 first: with two IPv4 addresses, index 2 is the first IPv6 one.
CIPAddress GetLocalAddress( int iIP )
{
	Assert( 0 != ( g_vecIPv4ThisBox.Count() + g_vecIPv6ThisBox.Count() ) );
	if ( iIP < g_vecIPv4ThisBox.Count() )
		return ElementOrEmpty( g_vecIPv4ThisBox, iIP );
	return ElementOrEmpty( g_vecIPv6ThisBox, iIP - g_vecIPv4ThisBox.Count() );
}

void SetPublicIPThisBox( const CIPAddress &unIP )
{
	// Setting the same address again is quiet. A different one asserts but is stored all the same.
	Assert( !g_unPublicIPThisBox.HasIP() || unIP == g_unPublicIPThisBox );
	g_unPublicIPThisBox = unIP;
}

void SetPrivateIPThisBox( const CIPAddress &unIP )
{
	Assert( !g_unPrivateIPThisBox.HasIP() || unIP == g_unPrivateIPThisBox );
	g_unPrivateIPThisBox = unIP;
}

CIPAddress GetPublicIPThisBox()
{
	return g_unPublicIPThisBox;
}

CIPAddress GetPrivateIPThisBox()
{
	return g_unPrivateIPThisBox;
}

bool BHasPrivateIPThisBox()
{
	return g_unPrivateIPThisBox.IsValid();
}

void SetDefaultPublicAndPrivateIPThisBox()
{
	if ( g_vecIPv4ThisBox.Count() == 0 )
		return;
	if ( !g_unPublicIPThisBox.IsValid() )
		SetPublicIPThisBox( g_vecIPv4ThisBox[ 0 ] );
	if ( !g_unPrivateIPThisBox.IsValid() )
		SetPrivateIPThisBox( g_vecIPv4ThisBox[ 0 ] );
}

bool BIsLocalAddress( const CIPAddress &addr )
{
	// Answered without the lists, so it holds before InitLocalAddresses and for loopback addresses
	// no list contains.
	if ( addr.BIsLoopback() )
		return true;
	const CUtlVector< CIPAddress > &vec = addr.GetType() == k_EIPTypeV4 ? g_vecIPv4ThisBox : g_vecIPv6ThisBox;
	return vec.HasElement( addr );
}

bool BIsInLocalSubnet( const CIPAddress &addr )
{
	// InitLocalAddresses collects IPv4 networks only, so a plain IPv6 address is not found here.
	return g_LocalSubnetsThisBox.BContains( addr );
}

void GetLocalSubnets( CUtlVector< CNetMask > &vecOut )
{
	g_LocalSubnetsThisBox.GetSubnets( vecOut );
}

void GetHostNameThisBox( char *pchOut, int cchOut, bool bPreferTableName )
{
	if ( !pchOut || cchOut < 1 )
		return;
	if ( bPreferTableName )
	{
		if ( const NamedAddressEntry_t *pEntry = FindNamedAddressEntry( g_unPublicIPThisBox ) )
		{
			Q_strncpy( pchOut, pEntry->m_szName, size_t( cchOut ) );
			return;
		}
	}
	const bool bGotName = gethostname( pchOut, size_t( cchOut ) ) == 0;
	// POSIX leaves open whether a truncated name is terminated, so the last byte is set in any
	// case.
	pchOut[ cchOut - 1 ] = '\0';
	if ( bGotName && pchOut[ 0 ] )
		return;

	Assert( g_vecIPv4ThisBox.Count() > 0 );
	// Drops any partial name, so the caller gets an empty string when there is no address either.
	pchOut[ 0 ] = '\0';
	if ( GetLocalAddressCount() > 0 )
		GetLocalAddress( 0 ).ToString( pchOut, uint32_t( cchOut ), nullptr );
}

CIPAddress ResolveNamedAddress( const char *pszName, uint8_t eLookupFlag )
{
	if ( g_pNamedAddressTable && pszName )
	{
		for ( const NamedAddressEntry_t &entry : *g_pNamedAddressTable )
		{
			// The first row with the name and a permitted family wins. IPv6 rows are passed over
			// when eLookupFlag is 0, so a later IPv4 row of the same name can still match.
			if ( strcmp( entry.m_szName, pszName ) == 0 && ( entry.m_Address.GetType() != k_EIPTypeV6 || eLookupFlag != 0 ) )
				return entry.m_Address;
		}
	}
	CIPAddress addr;
	// The outcome isn't reported separately; callers have to look at the address returned.
	addr.BSetFromHostString( pszName, eLookupFlag, nullptr );
	return addr;
}

// The pointer leads into the table itself, so it is good only as long as the table isn't changed
// or destroyed.
const NamedAddressEntry_t *FindNamedAddressEntry( const CIPAddress &addr )
{
	if ( !g_pNamedAddressTable )
		return nullptr;
	for ( const NamedAddressEntry_t &entry : *g_pNamedAddressTable )
	{
		if ( entry.m_Address == addr )
			return &entry;
	}
	return nullptr;
}

void ValidateGlobals_NetMisc( CValidator &validator )
{
	validator.Push( "NetMisc globals", nullptr, "ValidateGlobals_NetMisc" );
	g_LocalSubnetsThisBox.Validate( validator, "g_LocalSubnetsThisBox" );
	g_vecIPv4ThisBox.Validate( validator, "g_vecIPv4ThisBox" );
	g_vecIPv6ThisBox.Validate( validator, "g_vecIPv6ThisBox" );
	validator.Pop();
}
