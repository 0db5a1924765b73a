// Sorting, merging, searching and prefix blocks of IP range lists.
#include "common/net/iprangelist.h"

#include <algorithm>
#include <typeinfo>

#include "zuza0/validator.h"

namespace
{
// Orders by first address, then by last, so ranges with the same start come shortest first.
template < class TEntry >
bool IPv4RangeLess( const TEntry &a, const TEntry &b )
{
	if ( a.m_Range.m_unFirst != b.m_Range.m_unFirst )
		return a.m_Range.m_unFirst < b.m_Range.m_unFirst;
	return a.m_Range.m_unLast < b.m_Range.m_unLast;
}

// Same order as for IPv4, built from operator< alone: bases count as equal when neither is less
// than the other.
template < class TEntry >
bool SubnetLess( const TEntry &a, const TEntry &b )
{
	if ( a.m_Range.m_BaseIP < b.m_Range.m_BaseIP )
		return true;
	if ( b.m_Range.m_BaseIP < a.m_Range.m_BaseIP )
		return false;
	return a.m_Range.m_LastIP < b.m_Range.m_LastIP;
}
} // namespace

// The binary searches in FindEntry need both vectors in this order, so entries added later require
// another sort.
template < class TData >
void CIPRangeListBase< TData >::SortEntries()
{
	std::sort( m_vecIPFilterRanges.begin(), m_vecIPFilterRanges.end(), IPv4RangeLess< RangeEntry_t< IPV4Range_t, TData > > );
	std::sort( m_vecIPFilterRangesV6.begin(), m_vecIPFilterRangesV6.end(), SubnetLess< RangeEntry_t< CNetMask, TData > > );
}

// Sorts only. Overlapping or adjacent ranges stay separate entries here, whereas
// CIPRangeList::Finalize also joins the IPv4 ones.
template < class TData >
void CIPRangeListBase< TData >::Finalize()
{
	SortEntries();
}

template < class TData >
IPRangeListFind_t CIPRangeListBase< TData >::FindEntry( const CIPAddress &addr ) const
{
	const IPRangeListFind_t notFound = { -1, k_EIPTypeV4 };
	if ( !addr.IsValid() )
		return notFound;

	// Works on a copy, since addr is const. An IPv4-mapped IPv6 address becomes plain IPv4 and can
	// match the IPv4 ranges.
	CIPAddress addrIPv4 = addr;
	addrIPv4.BConvertMappedToIPv4();
	if ( m_vecIPFilterRanges.Count() > 0 && addrIPv4.GetType() == k_EIPTypeV4 )
	{
		const uint32_t unAddr = addrIPv4.m_unIPv4;
		// Signed indexes matter: when the address lies below the first range, iHigh becomes -1 and
		// ends the loop.
		int iLow = 0, iHigh = m_vecIPFilterRanges.Count() - 1;
		while ( iLow <= iHigh )
		{
			const int iMid = iLow + ( iHigh - iLow ) / 2;
			const IPV4Range_t &range = m_vecIPFilterRanges[ iMid ].m_Range;
			if ( range.m_unFirst < unAddr && range.m_unLast < unAddr )
				iLow = iMid + 1;
			else if ( range.m_unFirst > unAddr )
				iHigh = iMid - 1;
			else
				return { iMid, k_EIPTypeV4 };
		}
	}

	if ( m_vecIPFilterRangesV6.Count() > 0 )
	{
		// Reached by IPv4 addresses too when no IPv4 range matched. In mapped form they can still
		// fall inside an IPv6 subnet that covers them.
		CIPAddress addrIPv6 = addr;
		addrIPv6.BConvertIPv4ToMapped();
		int iLow = 0, iHigh = m_vecIPFilterRangesV6.Count() - 1;
		while ( iLow <= iHigh )
		{
			const int iMid = iLow + ( iHigh - iLow ) / 2;
			const CNetMask &subnet = m_vecIPFilterRangesV6[ iMid ].m_Range;
			if ( subnet.m_BaseIP < addrIPv6 && subnet.m_LastIP < addrIPv6 )
				iLow = iMid + 1;
			else if ( addrIPv6 < subnet.m_BaseIP )
				iHigh = iMid - 1;
			else
				return { iMid, k_EIPTypeV6 };
		}
	}
	// The index -1 marks a miss; the type beside it then says nothing about the address.
	return notFound;
}

template < class TData >
void CIPRangeListBase< TData >::GetSubnets( CUtlVector< CNetMask > &vecOut ) const
{
	for ( const auto &entry : m_vecIPFilterRanges )
	{
		// 64-bit arithmetic: a block may end at 255.255.255.255 or span all 2^32 addresses.
		uint64_t ulStart = entry.m_Range.m_unFirst;
		const uint64_t ulLast = entry.m_Range.m_unLast;
		while ( ulStart <= ulLast )
		{
			int k = 0;
			while ( k < 32 && ( ulStart & ( ( uint64_t( 1 ) << ( k + 1 ) ) - 1 ) ) == 0 && ulStart + ( uint64_t( 1 ) << ( k + 1 ) ) - 1 <= ulLast )
				++k;
			const uint64_t ulBlock = uint64_t( 1 ) << k;
			CIPAddress base;
			base.m_unIPv4 = uint32_t( ulStart );
			CNetMask block;
			// A block of 2 addresses gives the mask 0xFFFFFFFE. For the full 2^32 block, ulBlock -
			// 1 is 0xFFFFFFFF and the mask becomes 0.
			block.SetFromIPv4AndNetmask( base, ~uint32_t( ulBlock - 1 ) );
			vecOut.Append( block );
			ulStart += ulBlock;
		}
	}
	for ( const auto &entry : m_vecIPFilterRangesV6 )
		vecOut.Append( entry.m_Range );
}

// The member bodies are in this source file, so another TData used elsewhere needs its own
// instantiation here.
template class CIPRangeListBase< void >;

void CIPRangeList::Finalize()
{
	SortEntries();
	// Merge in place: a range that starts at most one past the current one's end joins it. The end
	// is compared in 64 bits so that a range reaching 255.255.255.255 still absorbs what follows.
	int iCurrent = 0;
	// iCurrent stays put after a join, because the longer range may now reach the next one: 1-5,
	// 6-9, 8-20 becomes 1-9, 8-20 and then 1-20. Only IPv4 ranges are joined; IPv6 subnets are
	// just sorted.
	while ( iCurrent + 1 < m_vecIPFilterRanges.Count() )
	{
		IPV4Range_t &current = m_vecIPFilterRanges[ iCurrent ].m_Range;
		const IPV4Range_t &next = m_vecIPFilterRanges[ iCurrent + 1 ].m_Range;
		if ( uint64_t( next.m_unFirst ) <= uint64_t( current.m_unLast ) + 1 )
		{
			// The next range may end earlier, as 3-7 does after 1-20, so the larger end is kept.
			// This has to happen before Remove, since next refers to the element being removed.
			current.m_unLast = std::max( current.m_unLast, next.m_unLast );
			m_vecIPFilterRanges.Remove( iCurrent + 1 );
		}
		else
		{
			++iCurrent;
		}
	}
}

void CIPRangeList::Validate( CValidator &validator, const char *pchName ) const
{
	// Paired with the Pop below, so that both vectors are reported inside this object's entry.
	validator.Push( typeid( *this ).name(), this, pchName );
	m_vecIPFilterRanges.Validate( validator, "m_vecIPFilterRanges" );
	m_vecIPFilterRangesV6.Validate( validator, "m_vecIPFilterRangesV6" );
	validator.Pop();
}
