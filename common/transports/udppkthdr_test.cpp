/*
 * Tests the header check, the byte layout, the message split and the QoS flags of the datagram
 * transport, mostly through tables of cases. The header test builds a datagram when its case runs,
 * passes it to BIsValidUDPPacket and compares both the verdict and the movement of three counters
 * in g_UDPStats. Those counters are global and keep their values from case to case, so differences
 * are compared, not totals. The other tests check results directly and depend on no earlier state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "common/enum_names/enum_names.h"
#include "common/transports/testsupport/udptestsupport.h"
#include "common/transports/udppkthdr.h"
#include "common/transports/udpstats.h"

namespace
{
// k_EValid expects true and no counter moved; the other three expect false and one step of their
// own counter.
enum EHeaderVerdict
{
	k_EValid,
	k_EInvalid,
	k_EConnectionless,
	k_EForeign,
};

// A well-formed datagram of the type with cbPayload bytes after the header.
std::vector< uint8_t > WellFormed( EUDPPktType eType, uint16_t cbPayload )
{
	// m_cbMsg and m_nPktsInMsg are filled as InternalAsyncSendDatagram fills them: an empty
	// datagram has 0 packets, not the 1 that UDPMsgPktCount gives for an empty reliable message.
	UDPPktHdr_t hdr = MakeUDPPktHdr( eType, cbPayload );
	hdr.m_cbMsg = cbPayload;
	hdr.m_nPktsInMsg = cbPayload ? 1 : 0;
	return udptest::Datagram( hdr, std::vector< uint8_t >( cbPayload, 0xAB ) );
}

// Overwrites the first four bytes and leaves out the string's terminator, so the header fields
// after the magic stay intact.
void SetMagic( std::vector< uint8_t > &vec, const char *pchMagic )
{
	memcpy( vec.data(), pchMagic, 4 );
}
} // namespace

// Each datagram is valid, or moves exactly the counter that names why it was dropped.
TEST( UDPPacketFormat, HeaderCheck )
{
	struct Case
	{
		const char *pszName;
		std::function< std::vector< uint8_t >() > fnMake;
		EHeaderVerdict eVerdict;
	};
	// fnEdit is captured by value because the returned function runs in the loop below, when the
	// temporary passed in here is already gone.
	const auto WithHeader = []( const std::function< void( UDPPktHdr_t & ) > &fnEdit ) {
		return [ fnEdit ] {
			UDPPktHdr_t hdr = MakeUDPPktHdr( k_EUDPPktTypeData, 0 );
			fnEdit( hdr );
			// The payload is sized after the edit, so the length still agrees with m_cbPkt and the
			// edited field alone decides the verdict.
			return udptest::Datagram( hdr, std::vector< uint8_t >( hdr.m_cbPkt ) );
		};
	};
	const Case cases[] = {
		{ "36 bytes, type 7, no payload", [] { return WellFormed( k_EUDPPktTypeDatagram, 0 ); }, k_EValid },
		{ "full datagram", [] { return WellFormed( k_EUDPPktTypeDatagram, 1164 ); }, k_EValid },
		{ "35 bytes",
			[] {
				auto vec = WellFormed( k_EUDPPktTypeDatagram, 0 );
				vec.pop_back();
				return vec;
			},
			k_EInvalid },
		{ "one byte more than m_cbPkt says",
			[] {
				auto vec = WellFormed( k_EUDPPktTypeData, 10 );
				vec.push_back( 0 );
				return vec;
			},
			k_EInvalid },
		{ "one byte less than m_cbPkt says",
			[] {
				auto vec = WellFormed( k_EUDPPktTypeData, 10 );
				vec.pop_back();
				return vec;
			},
			k_EInvalid },
		{ "m_cbMsg at the limit", WithHeader( []( UDPPktHdr_t &hdr ) { hdr.m_cbMsg = 20971616; } ), k_EValid },
		{ "m_cbMsg over the limit", WithHeader( []( UDPPktHdr_t &hdr ) { hdr.m_cbMsg = 20971617; } ), k_EInvalid },
		{ "m_nPktsInMsg at the limit", WithHeader( []( UDPPktHdr_t &hdr ) { hdr.m_nPktsInMsg = 18017; } ), k_EValid },
		{ "m_nPktsInMsg over the limit", WithHeader( []( UDPPktHdr_t &hdr ) { hdr.m_nPktsInMsg = 18018; } ), k_EInvalid },
		{ "all three flags", WithHeader( []( UDPPktHdr_t &hdr ) { hdr.m_nFlags = 7; } ), k_EValid },
		{ "flag bit 3", WithHeader( []( UDPPktHdr_t &hdr ) { hdr.m_nFlags = 8; } ), k_EInvalid },
		{ "type 8", WithHeader( []( UDPPktHdr_t &hdr ) { hdr.m_EUDPPktType = 8; } ), k_EInvalid },
		{ "type 0", WithHeader( []( UDPPktHdr_t &hdr ) { hdr.m_EUDPPktType = 0; } ), k_EValid },
		{ "first word all ones",
			[] {
				auto vec = WellFormed( k_EUDPPktTypeDatagram, 4 );
				memset( vec.data(), 0xFF, 4 );
				return vec;
			},
			k_EConnectionless },
		{ "first word QSTM",
			[] {
				auto vec = WellFormed( k_EUDPPktTypeDatagram, 4 );
				SetMagic( vec, "QSTM" );
				return vec;
			},
			k_EForeign },
		{ "first word QS02",
			[] {
				auto vec = WellFormed( k_EUDPPktTypeDatagram, 4 );
				SetMagic( vec, "QS02" );
				return vec;
			},
			k_EInvalid },
		{ "all ones, but shorter than a header", [] { return std::vector< uint8_t >( 20, 0xFF ); }, k_EInvalid },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		const std::vector< uint8_t > vecPkt = c.fnMake();
		const int64_t cInvalid = UDPStatValue( g_UDPStats.m_cInvalidPkts );
		const int64_t cConnectionless = UDPStatValue( g_UDPStats.m_cConnectionlessPkts );
		const int64_t cForeign = UDPStatValue( g_UDPStats.m_cForeignMagicPkts );
		EXPECT_EQ( BIsValidUDPPacket( vecPkt.data(), uint32_t( vecPkt.size() ) ), c.eVerdict == k_EValid );
		// All three counters are compared for each case, so a datagram counted twice or under the
		// wrong reason fails too.
		EXPECT_EQ( UDPStatValue( g_UDPStats.m_cInvalidPkts ) - cInvalid, c.eVerdict == k_EInvalid ? 1 : 0 );
		EXPECT_EQ( UDPStatValue( g_UDPStats.m_cConnectionlessPkts ) - cConnectionless, c.eVerdict == k_EConnectionless ? 1 : 0 );
		EXPECT_EQ( UDPStatValue( g_UDPStats.m_cForeignMagicPkts ) - cForeign, c.eVerdict == k_EForeign ? 1 : 0 );
	}
}

// The fields sit at their wire offsets, little-endian, starting with the ASCII magic.
TEST( UDPPacketFormat, HeaderFieldsSitAtTheirWireOffsets )
{
	// The multi-byte values differ in each byte, so swapped fields or a reversed byte order would
	// show: 0x0102 must appear as 02 01 at offset 4. Some values exceed the limits of the header
	// check, which is not run here.
	UDPPktHdr_t hdr = MakeUDPPktHdr( k_EUDPPktTypeConnectRequest, 0x0102 );
	hdr.m_nFlags = 0x04;
	hdr.m_nSrcConnectionID = 0x11121314;
	hdr.m_nDstConnectionID = 0x21222324;
	hdr.m_nSeqThis = 0x31323334;
	hdr.m_nSeqAck = 0x41424344;
	hdr.m_nPktsInMsg = 0x51525354;
	hdr.m_nMsgStartSeq = 0x61626364;
	hdr.m_cbMsg = 0x71727374;
	const std::vector< uint8_t > vec = udptest::Datagram( hdr );
	const std::vector< uint8_t > vecExpected = { 'Q', 'S', '0', '1', 0x02, 0x01, 3, 0x04, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33,
		0x32, 0x31, 0x44, 0x43, 0x42, 0x41, 0x54, 0x53, 0x52, 0x51, 0x64, 0x63, 0x62, 0x61, 0x74, 0x73, 0x72, 0x71 };
	EXPECT_EQ( vec, vecExpected );
}

TEST( UDPPacketFormat, MessageLayout )
{
	struct Case
	{
		uint32_t cubMsg;
		uint32_t cPkts;
		uint32_t cubLast;
	};
	// The sizes sit on both sides of the packet boundaries: 1164 bytes fit one packet, 1165 need a
	// second one with 1 byte. The largest message fills 18016 packets, 20970624 bytes, and leaves
	// 992 for the last.
	const Case cases[] = {
		{ 0, 1, 0 },
		{ 1, 1, 1 },
		{ 1164, 1, 1164 },
		{ 1165, 2, 1 },
		{ 2328, 2, 1164 },
		{ 2329, 3, 1 },
		{ 20971616, 18017, 992 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cubMsg );
		EXPECT_EQ( UDPMsgPktCount( c.cubMsg ), c.cPkts );
		EXPECT_EQ( UDPMsgLastPktSize( c.cubMsg ), c.cubLast );
	}
	// Ties two limits together: if one changed alone, BIsValidUDPPacket could refuse the packets
	// of the largest message.
	EXPECT_EQ( UDPMsgPktCount( k_cubMaxMsgNetworkSize ), k_nMaxPktsPerMsg );
}

// Senders set one bit for high or low and none for medium; receivers read the high bit first.
TEST( UDPPacketFormat, QOSFlags )
{
	EXPECT_EQ( UDPPktFlagsFromQOSLevel( k_ENetQOSLevelHigh ), k_nUDPPktFlagQOSHigh );
	EXPECT_EQ( UDPPktFlagsFromQOSLevel( k_ENetQOSLevelLow ), k_nUDPPktFlagQOSLow );
	EXPECT_EQ( UDPPktFlagsFromQOSLevel( k_ENetQOSLevelMedium ), 0 );
	// An unset level sets no bit, so the receiver reads it as medium.
	EXPECT_EQ( UDPPktFlagsFromQOSLevel( k_ENetQOSLevelNotSet ), 0 );

	struct Case
	{
		uint8_t nFlags;
		int32_t nLevel;
	};
	// The NACK bit has no influence on the level.
	const Case cases[] = {
		{ 0, k_ENetQOSLevelMedium },
		{ k_nUDPPktFlagNack, k_ENetQOSLevelMedium },
		{ k_nUDPPktFlagQOSLow, k_ENetQOSLevelLow },
		{ k_nUDPPktFlagQOSHigh, k_ENetQOSLevelHigh },
		{ k_nUDPPktFlagQOSHigh | k_nUDPPktFlagQOSLow, k_ENetQOSLevelHigh },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( int( c.nFlags ) );
		EXPECT_EQ( UDPQOSLevelFromPktFlags( c.nFlags ), c.nLevel );
	}
}
