// The header check, header construction and the message layout of the reliable datagram transport.
#include "common/transports/udppkthdr.h"

#include "common/enum_names/enum_names.h"
#include "common/transports/udpstats.h"

bool BIsValidUDPPacket( const void *pubPkt, uint32_t cubPkt )
{
	// The length comes first because ReadUDPPktHdr copies all 36 bytes without a check of its own.
	// A short datagram counts as invalid even when its first word is one of the recognised ones.
	if ( cubPkt < k_cubUDPPktHdr )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return false;
	}
	const UDPPktHdr_t hdr = ReadUDPPktHdr( pubPkt );
	if ( hdr.m_nMagic != k_unUDPPktMagic )
	{
		if ( hdr.m_nMagic == k_unUDPConnectionlessMagic )
			UDPStatIncrement( g_UDPStats.m_cConnectionlessPkts );
		else if ( hdr.m_nMagic == k_unUDPForeignMagic )
			UDPStatIncrement( g_UDPStats.m_cForeignMagicPkts );
		else
			UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return false;
	}
	// m_cbPkt is widened before the 36 is added, so the sum cannot wrap at 16 bits. Only the upper
	// bound of the type is tested, so type 0 passes and a receiver must cope with it.
	const bool bValid = hdr.m_EUDPPktType <= k_EUDPPktTypeDatagram && uint32_t( hdr.m_cbPkt ) + k_cubUDPPktHdr == cubPkt &&
		hdr.m_cbMsg <= k_cubMaxMsgNetworkSize && hdr.m_nPktsInMsg <= k_nMaxPktsPerMsg &&
		( hdr.m_nFlags & ~( k_nUDPPktFlagNack | k_nUDPPktFlagQOSHigh | k_nUDPPktFlagQOSLow ) ) == 0;
	if ( !bValid )
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
	return bValid;
}

UDPPktHdr_t MakeUDPPktHdr( EUDPPktType eType, uint16_t cbPkt )
{
	UDPPktHdr_t hdr = {};
	hdr.m_nMagic = k_unUDPPktMagic;
	hdr.m_cbPkt = cbPkt;
	hdr.m_EUDPPktType = eType;
	return hdr;
}

uint32_t UDPMsgPktCount( uint32_t cubMsg )
{
	// Without this case the division below would give 0 packets for an empty message, which still
	// takes one.
	if ( cubMsg <= k_nMaxDatagramSize )
		return 1;
	return ( cubMsg + k_nMaxDatagramSize - 1 ) / k_nMaxDatagramSize;
}

uint32_t UDPMsgLastPktSize( uint32_t cubMsg )
{
	// 2329 bytes make 3 packets, so 2329 - 2 * 1164 leaves 1 byte for the last.
	return cubMsg - ( UDPMsgPktCount( cubMsg ) - 1 ) * k_nMaxDatagramSize;
}

uint8_t UDPPktFlagsFromQOSLevel( int32_t nQOSLevel )
{
	if ( nQOSLevel == k_ENetQOSLevelHigh )
		return k_nUDPPktFlagQOSHigh;
	if ( nQOSLevel == k_ENetQOSLevelLow )
		return k_nUDPPktFlagQOSLow;
	return 0;
}

int32_t UDPQOSLevelFromPktFlags( uint8_t nFlags )
{
	if ( nFlags & k_nUDPPktFlagQOSHigh )
		return k_ENetQOSLevelHigh;
	if ( nFlags & k_nUDPPktFlagQOSLow )
		return k_ENetQOSLevelLow;
	return k_ENetQOSLevelMedium;
}
