// Classes of peer addresses: the operator's built-in ranges and addresses, and the private 10 network.
// The blocks are parsed once, on first use, by whichever thread comes first.
#include "common/net/netmisc.h"

#include <iterator>

#include "common/net/netsettings.h"
#include "zuza0/dbg.h"

namespace
{
struct ParsedBlocks_t
{
	CNetMask m_rgBuiltIn[ std::size( k_rgpszBuiltInIPRanges ) ];
	CNetMask m_Private10;
};

const ParsedBlocks_t &ParsedBlocks()
{
	// Initialisation of a function-local static is thread-safe in C++, so callers that arrive
	// meanwhile wait for the finished blocks and no lock is needed.
	static const ParsedBlocks_t s_Blocks = [] {
		ParsedBlocks_t blocks;
		for ( size_t i = 0; i < std::size( k_rgpszBuiltInIPRanges ); ++i )
			Verify( blocks.m_rgBuiltIn[ i ].BSetFromString( k_rgpszBuiltInIPRanges[ i ] ) );
		Verify( blocks.m_Private10.BSetFromString( "10.0.0.0/8" ) );
		return blocks;
	}();
	return s_Blocks;
}

bool BInBlock( const CNetMask &block, uint32_t unIPv4 )
{
	return block.m_BaseIP.GetType() == k_EIPTypeV4 && unIPv4 >= block.m_BaseIP.m_unIPv4 && unIPv4 <= block.m_LastIP.m_unIPv4;
}

CIPAddress IPv4( uint32_t unIPv4 )
{
	CIPAddress addr;
	addr.m_unIPv4 = unIPv4;
	return addr;
}
} // namespace

bool BIsInBuiltInIPRanges( const CIPAddress &addr )
{
	if ( addr.GetType() != k_EIPTypeV4 )
		return false;
	for ( const CNetMask &block : ParsedBlocks().m_rgBuiltIn )
	{
		if ( BInBlock( block, addr.m_unIPv4 ) )
			return true;
	}
	return false;
}

bool BIsInPrivate10Network( const CIPAddress &addr )
{
	if ( addr.GetType() == k_EIPTypeV4 )
		return BInBlock( ParsedBlocks().m_Private10, addr.m_unIPv4 );
	return addr.BIsPrivate();
}

bool BIsBuiltInOrPrivateAddress( const CIPAddress &addr )
{
	if ( addr.GetType() == k_EIPTypeV6 )
		return false;
	if ( addr.BIsPrivate() )
		return true;
	if ( addr.GetType() == k_EIPTypeV4 && BIsInBuiltInIPRanges( addr ) )
		return true;
	return BIsInPrivate10Network( addr );
}

bool BIsBuiltInAddressA( const CIPAddress &addr )
{
	// The type check matters because m_unIPv4 overlaps the start of an IPv6 address, which could
	// hold the same bits.
	return addr.GetType() == k_EIPTypeV4 && addr.m_unIPv4 == k_unBuiltInAddressA;
}

bool BIsBuiltInAddressB( const CIPAddress &addr )
{
	return addr.GetType() == k_EIPTypeV4 && addr.m_unIPv4 == k_unBuiltInAddressB;
}

CIPAddress GetBuiltInDefaultAddress()
{
	return IPv4( k_unBuiltInDefaultAddress );
}
