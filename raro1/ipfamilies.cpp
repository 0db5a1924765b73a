// Bookkeeping of the address families a host was found in.
#include "raro1/ipaddress.h"

#include "zuza0/dbg.h"

// Adds one found address type to the record: IPv4Only plus an IPv6 address gives DualStack, while
// IPv4Only plus another IPv4 address stays as it is. Unknown and DNSFailed hold no family, so the
// new one replaces them.
EHostIPFamilies AddIPFamily( EHostIPFamilies eFamilies, uint16_t usType )
{
	// Takes Unknown as the lowest enumerator and DNSFailed as the highest; a value outside them
	// asserts and comes back unchanged.
	const bool bKnownFamilies = eFamilies >= k_EHostIPFamiliesUnknown && eFamilies <= k_EHostIPFamiliesDNSFailed;
	if ( !bKnownFamilies || ( usType != k_EIPTypeV4 && usType != k_EIPTypeV6 ) )
	{
		Assert( false );
		return eFamilies;
	}
	const bool bHasOther = usType == k_EIPTypeV4
		? ( eFamilies == k_EHostIPFamiliesIPv6Only || eFamilies == k_EHostIPFamiliesDualStack )
		: ( eFamilies == k_EHostIPFamiliesIPv4Only || eFamilies == k_EHostIPFamiliesDualStack );
	if ( bHasOther )
		return k_EHostIPFamiliesDualStack;
	return usType == k_EIPTypeV4 ? k_EHostIPFamiliesIPv4Only : k_EHostIPFamiliesIPv6Only;
}

bool BIPFamiliesOverlap( EHostIPFamilies eServerFamilies, EHostIPFamilies eClientFamilies, bool bDefault )
{
	// Tested before the server's value, so an undetermined client gets bDefault whatever the
	// server has.
	if ( eClientFamilies == k_EHostIPFamiliesUnknown || eClientFamilies == k_EHostIPFamiliesDNSFailed )
		return bDefault;
	const bool bClientIPv4 = eClientFamilies == k_EHostIPFamiliesIPv4Only || eClientFamilies == k_EHostIPFamiliesDualStack;
	const bool bClientIPv6 = eClientFamilies == k_EHostIPFamiliesIPv6Only || eClientFamilies == k_EHostIPFamiliesDualStack;
	switch ( eServerFamilies )
	{
	case k_EHostIPFamiliesIPv4Only:
		return bClientIPv4;
	case k_EHostIPFamiliesIPv6Only:
		return bClientIPv6;
	case k_EHostIPFamiliesDualStack:
		// A server with both families matches whichever one the client has.
		return true;
	case k_EHostIPFamiliesUnknown:
	case k_EHostIPFamiliesDNSFailed:
		return bDefault;
	default:
		AssertMsg( false, "BIPFamiliesOverlap - unknown eServerFamilies value %d", int( eServerFamilies ) );
		return false;
	}
}
