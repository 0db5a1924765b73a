// The system resolver behind the lookup flags, and the entry points that return every address.
#include "common/net/hostresolve.h"

#include <atomic>
#include <sys/socket.h>
#include <type_traits>

#include "common/net/hosttext.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/threadtools_id.h"

namespace
{
std::atomic< PFNGetAddrInfo > s_pfnGetAddrInfo{ nullptr };
std::atomic< PFNFreeAddrInfo > s_pfnFreeAddrInfo{ nullptr };
std::atomic< PFNGetNameInfo > s_pfnGetNameInfo{ nullptr };

// Turns the lookup flag into getaddrinfo hints. An unknown flag asserts and leaves the hints
// zeroed, which means AF_UNSPEC, so the look-up still goes ahead.
addrinfo HintsForLookupFlag( int eLookupFlag )
{
	addrinfo hints = {};
	switch ( eLookupFlag )
	{
	case k_nDNSLookupIPv4:
		hints.ai_family = AF_INET;
		break;
	case k_nDNSLookupIPv6OrMapped:
		hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
		hints.ai_family = AF_INET6;
		break;
	case k_nDNSLookupConfigured:
		hints.ai_flags = AI_ADDRCONFIG;
		hints.ai_family = AF_UNSPEC;
		break;
	case k_nDNSLookupAll:
		hints.ai_flags = AI_V4MAPPED | AI_ALL;
		hints.ai_family = AF_UNSPEC;
		break;
	case k_nDNSLookupIPv6Only:
		hints.ai_family = AF_INET6;
		break;
	default:
		AssertMsg( false, "BResolveHostString - unexpected DNS lookup flag '%d'\n", eLookupFlag );
		break;
	}
	return hints;
}

// Stores one answer: into the single output, or into a new element of the vector. CIPAndPort
// targets take the answer's port as well.
template < class TAddress >
void StoreAnswer( const addrinfo &answer, TAddress *pTarget )
{
	uint16_t *pusPort = nullptr;
	// CIPAddress has no m_usPort, so this must be if constexpr: an ordinary if would not compile
	// for that type. The port pointer then stays null.
	if constexpr ( std::is_same_v< TAddress, CIPAndPort > )
		pusPort = &pTarget->m_usPort;
	pTarget->BSetFromSockadr( answer.ai_addr, answer.ai_addrlen, pusPort );
}

// Shared by both BResolveHostString overloads. Answers are stored only after the resolver has
// succeeded, so a false result leaves the vector and the single output as they were.
template < class TAddress >
bool ResolveHost( const char *pszHost, int eLookupFlag, CUtlVector< TAddress > *pvecAddressesOut, TAddress *pSingleOutput )
{
	Assert( pvecAddressesOut != nullptr || pSingleOutput != nullptr );
	if ( ( !pvecAddressesOut && !pSingleOutput ) || Q_isempty( pszHost ) )
		return false;
	// Only a warning; the look-up still runs and blocks.
	if ( ThreadInMainThread() )
		SpewMsg( "about to perform blocking dns call from the main thread.  consider refactoring.\n" );

	PFNGetAddrInfo pfnGetAddrInfo = s_pfnGetAddrInfo.load();
	PFNFreeAddrInfo pfnFreeAddrInfo = s_pfnFreeAddrInfo.load();
	// The answer list must be released by the partner of the function that built it, so if either
	// replacement is null the system's pair is used for both.
	if ( !pfnGetAddrInfo || !pfnFreeAddrInfo )
	{
		pfnGetAddrInfo = getaddrinfo;
		pfnFreeAddrInfo = freeaddrinfo;
	}

	addrinfo hints = HintsForLookupFlag( eLookupFlag );
	addrinfo *pAnswers = nullptr;
	int nError = pfnGetAddrInfo( pszHost, nullptr, &hints, &pAnswers );
	if ( nError == EAI_FAMILY && hints.ai_family == AF_INET6 )
	{
		// No IPv6 on this host: ask for IPv4 instead.
		hints.ai_family = AF_INET;
		// AI_V4MAPPED has a meaning only for AF_INET6 requests, so the flags go together with the
		// family.
		hints.ai_flags = 0;
		// A failed call need not leave the result pointer null, and the check below depends on it.
		pAnswers = nullptr;
		nError = pfnGetAddrInfo( pszHost, nullptr, &hints, &pAnswers );
	}
	if ( nError != 0 || !pAnswers )
	{
		if ( nError == 0 && pAnswers )
			pfnFreeAddrInfo( pAnswers );
		return false;
	}

	for ( const addrinfo *pAnswer = pAnswers; pAnswer; pAnswer = pAnswer->ai_next )
	{
		// The single output wins when both targets are given: it takes the first answer and the
		// loop ends, leaving the vector untouched.
		if ( pSingleOutput )
		{
			StoreAnswer( *pAnswer, pSingleOutput );
			break;
		}
		// Append may move the vector's storage, so the element is reached by its index afterwards
		// and not through a pointer kept from before.
		const int iElement = pvecAddressesOut->Append( TAddress() );
		if ( iElement >= 0 )
			StoreAnswer( *pAnswer, &pvecAddressesOut->Element( iElement ) );
	}
	pfnFreeAddrInfo( pAnswers );
	return true;
}
} // namespace

bool BResolveHostString( const char *pszHost, int eLookupFlag, CUtlVector< CIPAddress > *pvecAddressesOut, CIPAddress *pSingleOutput )
{
	return ResolveHost( pszHost, eLookupFlag, pvecAddressesOut, pSingleOutput );
}

bool BResolveHostString( const char *pszHost, int eLookupFlag, CUtlVector< CIPAndPort > *pvecAddressesOut, CIPAndPort *pSingleOutput )
{
	return ResolveHost( pszHost, eLookupFlag, pvecAddressesOut, pSingleOutput );
}

bool ResolveHostStringToAddresses( const char *pszHost, int eLookupFlag, CUtlVector< CIPAddress > *pvecAddressesOut )
{
	Assert( pszHost );
	if ( !pszHost )
		return false;
	CIPAddress addr;
	uint16_t usIgnoredPort;
	// Numeric text gives one element without a look-up. Text that only begins like an address
	// fails the second test and is split as a name below.
	if ( addr.BSetFromString( pszHost, &usIgnoredPort ) && BNumericHostTextIsWhole( pszHost, addr ) )
	{
		pvecAddressesOut->Append( addr );
		return true;
	}
	char szName[ k_cchMaxHostName + 1 ];
	const char *pszPort;
	if ( !BSplitHostText( pszHost, szName, &pszPort ) )
		return false;
	return BResolveHostString( szName, eLookupFlag, pvecAddressesOut, static_cast< CIPAddress * >( nullptr ) );
}

bool ResolveHostStringToAddressesAndPorts( const char *pszHost, int eLookupFlag, CUtlVector< CIPAndPort > *pvecAddressesOut )
{
	Assert( pszHost );
	if ( !pszHost )
		return false;
	CIPAndPort addr;
	if ( addr.BSetFromString( pszHost, &addr.m_usPort ) && BNumericHostTextIsWhole( pszHost, addr ) )
	{
		pvecAddressesOut->Append( addr );
		return true;
	}
	char szName[ k_cchMaxHostName + 1 ];
	const char *pszPort;
	uint16_t usPort = 0;
	// Bad port text fails before the look-up. Without a port usPort stays 0, and the new elements
	// get 0.
	if ( !BSplitHostText( pszHost, szName, &pszPort ) || ( pszPort && !BParseHostPort( pszPort, &usPort ) ) )
		return false;
	// Marks where this call's answers begin. With two elements already present and three answers
	// for "example.com:8080", elements 2 to 4 get port 8080 and elements 0 and 1 are left alone.
	const int cBefore = pvecAddressesOut->Count();
	if ( !BResolveHostString( szName, eLookupFlag, pvecAddressesOut, static_cast< CIPAndPort * >( nullptr ) ) )
		return false;
	// Only the answers of this call take the port; what the caller had in the vector keeps its own.
	for ( int i = cBefore; i < pvecAddressesOut->Count(); ++i )
		pvecAddressesOut->Element( i ).m_usPort = usPort;
	return true;
}

bool BResolveAddressToHostName( const CIPAddress &adr, char *pchHostName, uint32_t cchHostName )
{
	if ( !pchHostName || cchHostName == 0 )
		return false;
	pchHostName[ 0 ] = '\0';
	CIPAndPort adrLookup;
	// Assigns only the address part of the CIPAndPort; the port is set separately on the next
	// line.
	static_cast< CIPAddress & >( adrLookup ) = adr;
	adrLookup.m_usPort = 0;
	sockaddr_storage addr = {};
	const size_t cubAddr = adrLookup.ToSockadr( &addr, sizeof( addr ) );
	if ( cubAddr == 0 )
		return false;
	PFNGetNameInfo pfnGetNameInfo = s_pfnGetNameInfo.load();
	if ( !pfnGetNameInfo )
		pfnGetNameInfo = getnameinfo;
	// The flags are 0, without NI_NAMEREQD, so an address that has no name yields its numeric text
	// instead of an error.
	if ( pfnGetNameInfo( reinterpret_cast< const sockaddr * >( &addr ), socklen_t( cubAddr ), pchHostName, cchHostName, nullptr, 0, 0 ) != 0 )
	{
		// The failed call may have written to the buffer, so it is emptied again to keep the
		// promise of an empty result.
		pchHostName[ 0 ] = '\0';
		return false;
	}
	return true;
}

void SetNameInfoForTesting( PFNGetNameInfo pfnGetNameInfo )
{
	s_pfnGetNameInfo.store( pfnGetNameInfo );
}

void SetHostResolverForTesting( PFNGetAddrInfo pfnGetAddrInfo, PFNFreeAddrInfo pfnFreeAddrInfo )
{
	s_pfnGetAddrInfo.store( pfnGetAddrInfo );
	s_pfnFreeAddrInfo.store( pfnFreeAddrInfo );
}
