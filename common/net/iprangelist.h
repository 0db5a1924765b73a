// A set of IP addresses given as ranges: IPv4 ranges of first and last address, and subnets (normally
// IPv6 or IPv4-mapped). The owner appends entries to the two vectors, calls Finalize once (sort, and
// merge the IPv4 ranges), then asks whether an address is in the set or has it written as prefix
// blocks. Not thread-safe; readers of a finalized list need no lock as long as nobody changes it.
#pragma once

#include <cstdint>

#include "raro1/ipaddress.h"
#include "raro1/utlvector.h"

class CValidator;

// An IPv4 range in host order, both ends inclusive.
struct IPV4Range_t
{
	uint32_t m_unFirst;
	uint32_t m_unLast;
};

// A range entry carrying data of type TData; the lists here carry none.
template < class TRange, class TData >
struct RangeEntry_t;

template < class TRange >
struct RangeEntry_t< TRange, void >
{
	TRange m_Range;
};

// Where FindEntry found an address: the index of the entry (-1 when none) and which vector holds it
// (k_EIPTypeV4 for the IPv4 ranges, k_EIPTypeV6 for the subnets).
struct IPRangeListFind_t
{
	int m_iEntry;
	EIPType m_eKind;
};

template < class TData >
class CIPRangeListBase
{
public:
	CIPRangeListBase() = default;
	virtual ~CIPRangeListBase() = default;
	CIPRangeListBase( const CIPRangeListBase & ) = delete;
	CIPRangeListBase &operator=( const CIPRangeListBase & ) = delete;

	// Sorts both vectors by first, then last address.
	virtual void Finalize();

	// Binary search of a finalized list. Invalid addresses are never found. IPv4 and mapped addresses
	// are looked for in the IPv4 ranges, then (like IPv6 ones) in the subnets in their mapped form.
	IPRangeListFind_t FindEntry( const CIPAddress &addr ) const;
	bool BContains( const CIPAddress &addr ) const { return FindEntry( addr ).m_iEntry >= 0; }
	// Appends the list as prefix blocks: each IPv4 range cut into aligned blocks, then every subnet.
	void GetSubnets( CUtlVector< CNetMask > &vecOut ) const;

	CUtlVector< RangeEntry_t< IPV4Range_t, TData > > m_vecIPFilterRanges;
	CUtlVector< RangeEntry_t< CNetMask, TData > > m_vecIPFilterRangesV6;

protected:
	void SortEntries();
};

class CIPRangeList : public CIPRangeListBase< void >
{
public:
	// Sorts, then merges overlapping and adjacent IPv4 ranges (the subnets stay as they are).
	void Finalize() override;
	virtual void Validate( CValidator &validator, const char *pchName ) const;
};
