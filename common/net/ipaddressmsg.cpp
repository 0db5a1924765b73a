// CIPAddress to and from CMsgIPAddress, plain and masked.
#include "common/net/ipaddressmsg.h"

#include <cstring>
#include <string>

#include "common/net/netsettings.h"
#include "schema/kestrelmessages_base.pb.h"

namespace
{
// XOR with the pattern in network order, repeated over all 16 bytes.
void MaskIPv6Bytes( uint8_t *pub16 )
{
	// The shift runs 24, 16, 8, 0 and starts again every four bytes; byte 5, for example, gets
	// shift 16. XOR undoes itself, so the same call masks and unmasks.
	for ( int i = 0; i < 16; ++i )
		pub16[ i ] ^= uint8_t( k_unHeaderIPAddressMask >> ( 24 - 8 * ( i % 4 ) ) );
}
} // namespace

void IPAddressFromMsg( const CMsgIPAddress &msg, CIPAddress *pOut )
{
	*pOut = CIPAddress();
	if ( msg.ip_case() == CMsgIPAddress::kV4 )
	{
		pOut->m_unIPv4 = msg.v4();
	}
	else if ( msg.ip_case() == CMsgIPAddress::kV6 && msg.v6().size() == 16 )
	{
		// The length test above keeps this fixed 16-byte copy inside the message's string.
		memcpy( pOut->m_rgubIPv6, msg.v6().data(), 16 );
		pOut->m_usType = k_EIPTypeV6;
	}
}

CIPAddress IPAddressFromMsg( const CMsgIPAddress &msg )
{
	CIPAddress addr;
	IPAddressFromMsg( msg, &addr );
	return addr;
}

void IPAddressToMsg( const CIPAddress &addr, CMsgIPAddress *pMsg )
{
	// Zero addresses of either family stop here and leave the oneof unset, so "::" later reads
	// back as IPv4 0.0.0.0.
	if ( !addr.HasIP() )
		return;
	if ( addr.GetType() == k_EIPTypeV6 )
		pMsg->set_v6( std::string( reinterpret_cast< const char * >( addr.m_rgubIPv6 ), 16 ) );
	else if ( addr.GetType() == k_EIPTypeV4 )
		pMsg->set_v4( addr.m_unIPv4 );
}

void FillIPAddressBucket( const CIPAddress &addr, const uint8_t rgBits[ 2 ], CMsgIPAddressBucket *pBucket )
{
	IPAddressToMsg( addr, pBucket->mutable_original_ip_address() );
	pBucket->set_bucket( addr.GetNetworkPrefix( rgBits[ 0 ], rgBits[ 1 ] ) );
}

void SetMaskedHeaderIPAddress( const CIPAddress &addr, CMsgIPAddress *pMsgIP, uint32_t *punLegacyIP )
{
	if ( addr.GetType() == k_EIPTypeV4 )
	{
		const uint32_t unMasked = addr.m_unIPv4 ^ k_unHeaderIPAddressMask;
		if ( punLegacyIP )
			*punLegacyIP = unMasked;
		if ( pMsgIP )
			pMsgIP->set_v4( unMasked );
	}
	else if ( addr.GetType() == k_EIPTypeV6 && pMsgIP )
	{
		// The masking works in place, so it runs on a copy and leaves the caller's address as it
		// was.
		uint8_t rgub[ 16 ];
		memcpy( rgub, addr.m_rgubIPv6, 16 );
		MaskIPv6Bytes( rgub );
		pMsgIP->set_v6( std::string( reinterpret_cast< const char * >( rgub ), 16 ) );
	}
}

CIPAddress GetMaskedHeaderIPAddress( const CMsgIPAddress *pMsgIP, uint32_t unLegacyIP )
{
	CIPAddress addr;
	if ( !pMsgIP )
	{
		// A new CIPAddress is already IPv4, so setting the value is enough.
		addr.m_unIPv4 = unLegacyIP ^ k_unHeaderIPAddressMask;
		return addr;
	}
	IPAddressFromMsg( *pMsgIP, &addr );
	if ( addr.GetType() == k_EIPTypeV6 )
		MaskIPv6Bytes( addr.m_rgubIPv6 );
	else
		addr.m_unIPv4 ^= k_unHeaderIPAddressMask;
	return addr;
}
