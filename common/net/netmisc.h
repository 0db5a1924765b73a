// Process-wide network facts and small utilities: this machine's own addresses, subnets and host name,
// the classes a peer address falls in (this machine, the private 10 network, the operator's built-in
// ranges), socket error names and the text of a listening address. The address lists are filled only
// by InitLocalAddresses and the setters, which belong to start-up; readers take no lock. Until then
// the lists are empty and only loopback addresses count as local.
#pragma once

#include <cstdint>

#include "common/net/iprangelist.h"
#include "raro1/ipaddress.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CValidator;

// ---------------------------------------------------------------------------------------------
// This machine

extern CUtlVector< CIPAddress > g_vecIPv4ThisBox; // 127.0.0.1 last
extern CUtlVector< CIPAddress > g_vecIPv6ThisBox; // no link-local ones; ::1 last
extern CIPAddress g_unPublicIPThisBox;            // IPv4 0.0.0.0 until set
extern CIPAddress g_unPrivateIPThisBox;           // IPv4 0.0.0.0 until set
extern CIPRangeList g_LocalSubnetsThisBox;        // the IPv4 subnets of the interfaces

// An optional table of named addresses that an embedding program may provide; null otherwise.
struct NamedAddressEntry_t
{
	char m_szName[ 255 ];
	CIPAddress m_Address;
};
extern CUtlVector< NamedAddressEntry_t > *g_pNamedAddressTable;

// Rebuilds the lists and subnets from the interfaces (getifaddrs); addresses of the default-route
// interface move to the front. Without interface data the lists are just the loopback addresses.
void InitLocalAddresses();

int GetLocalAddressCount();
int GetIPv4AddressCount();
CIPAddress GetIPv4ThisBox( int iIP );
int GetIPv6AddressCount();
CIPAddress GetIPv6ThisBox( int iIP );
// Index over the IPv4 addresses, then the IPv6 ones.
CIPAddress GetLocalAddress( int iIP );

// Changing an address that is already set asserts, then replaces it.
void SetPublicIPThisBox( const CIPAddress &unIP );
void SetPrivateIPThisBox( const CIPAddress &unIP );
CIPAddress GetPublicIPThisBox();
CIPAddress GetPrivateIPThisBox();
bool BHasPrivateIPThisBox();
// Each of the two that is not set yet becomes the first IPv4 address.
void SetDefaultPublicAndPrivateIPThisBox();

// Loopback, or equal to one of this machine's addresses.
bool BIsLocalAddress( const CIPAddress &addr );
bool BIsInLocalSubnet( const CIPAddress &addr );
void GetLocalSubnets( CUtlVector< CNetMask > &vecOut );

// The host name (with bPreferTableName, the table's name for the public address first); without one,
// the text of the first local address; the empty string when there is neither.
void GetHostNameThisBox( char *pchOut, int cchOut, bool bPreferTableName );
// The interface of the IPv4 default route from the kernel's route table; empty when unknown.
void GetDefaultRouteInterface( char *pchOut, int cchOut );
// Reads the route table from pszPath instead of "/proc/net/route"; null restores it.
void SetRouteFilePathForTesting( const char *pszPath );

// The named address (an IPv6 entry only when eLookupFlag is not 0), else the host text resolved.
CIPAddress ResolveNamedAddress( const char *pszName, uint8_t eLookupFlag );
const NamedAddressEntry_t *FindNamedAddressEntry( const CIPAddress &addr );

// Text a client can reach a listener by. eFormat: 0 numeric; 2 numeric for a valid address, else the
// name; 3 the name when there is one, else numeric; other values the name. The port is left out when
// it is usDefaultPort. False for a null output or port 0.
bool BFormatListenAddress( CUtlString *pOut, const CIPAndPort &addrListening, const char *pszHostname, int eFormat, uint16_t usDefaultPort );

// Reports the address lists and subnets to the validator.
void ValidateGlobals_NetMisc( CValidator &validator );

// ---------------------------------------------------------------------------------------------
// Address classes

// IPv4 inside one of the operator's built-in ranges; false for every other type.
bool BIsInBuiltInIPRanges( const CIPAddress &addr );
// IPv4 inside 10.0.0.0/8; other types follow CIPAddress::BIsPrivate.
bool BIsInPrivate10Network( const CIPAddress &addr );
// False for IPv6; otherwise private, in the built-in ranges, or in the 10 network.
bool BIsBuiltInOrPrivateAddress( const CIPAddress &addr );
bool BIsBuiltInAddressA( const CIPAddress &addr );
bool BIsBuiltInAddressB( const CIPAddress &addr );
CIPAddress GetBuiltInDefaultAddress();

// ---------------------------------------------------------------------------------------------
// Socket errors

// The calling thread's errno.
int GetLastSocketError();
// "EBADF", "EWOULDBLOCK" and so on for the errors sockets report; "[no name available]" otherwise.
const char *GetSocketErrorName( int nError );

// ---------------------------------------------------------------------------------------------
// Resolution in a job

// Host text with an optional port, resolved on a pool thread while the running job waits (inside a
// job only); an empty IPv4 address with port 0 when it does not resolve or the wait times out.
CIPAndPort YieldingResolveHostNameOrIPWithPort( const char *pszHost, uint8_t eLookupFlag );
// The address part of the same.
CIPAddress YieldingResolveHostNameOrIP( const char *pszHost, uint8_t eLookupFlag );
