// The channel-encryption filter on a real TCP connection over loopback, in both modes: the network
// core gives the connection its filter, the test's socket plays the host with framed messages.
#include <gtest/gtest.h>

#include <string>

#include "common/netfilter/netfilterencryption.h"
#include "common/netfilter/testsupport/channelhost.h"
#include "common/netfilter/testsupport/channelmessages.h"
#include "common/transports/testsupport/tcptestsupport.h"

using namespace tcptest;

namespace
{
// The next frame's payload once it has fully arrived; strPending keeps what came after it.
std::string ReadFrame( CCore &core, int fd, std::string &strPending )
{
	// Total size of the frame at the head of strPending: eight header bytes plus the payload
	// length, little-endian in the first four. With fewer than eight bytes it answers 8, so the
	// loop below collects the header first and then asks again; length bytes 4, 0, 0, 0 give 12.
	auto cubFrame = [ & ]() -> size_t {
		if ( strPending.size() < 8 )
			return 8;
		uint32_t cub = 0;
		for ( int i = 0; i < 4; ++i )
			cub |= uint32_t( uint8_t( strPending[ i ] ) ) << ( 8 * i );
		return 8 + size_t( cub );
	};
	while ( strPending.size() < cubFrame() )
	{
		const std::string str = PeerRead( core, fd, 1 );
		// Nothing more came, so the caller gets an empty payload and the partial frame stays in
		// strPending.
		if ( str.empty() )
			return {};
		strPending += str;
	}
	if ( strPending.compare( 4, 4, "QT01" ) != 0 )
		return {};
	const size_t cub = cubFrame();
	std::string strPayload = strPending.substr( 8, cub - 8 );
	strPending.erase( 0, cub );
	return strPayload;
}
} // namespace

TEST( NetFilterEncryptionTCP, HandshakeAndRecordsInBothModes )
{
	for ( uint32_t uModeFlags : { 0u, k_uNetFlagNoIOCP } )
	{
		SCOPED_TRACE( ModeName( uModeFlags ) );
		// The factory is cleared at the end of each pass, so it has to be installed again before
		// the next connect.
		InstallNetFilterEncryption();
		CCore core;
		CListener listener;
		COwner owner;
		CTestKeyCallback keyCallback;
		const CIPAndPort adr = listener.Address();
		const HConnection h = CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adr, k_uNetFlagEncrypted | uModeFlags, &keyCallback, nullptr,
			nullptr, k_ENetQOSLevelMedium, -1 );
		ASSERT_NE( 0u, h );
		const int fdPeer = listener.Accept( core );
		ASSERT_GE( fdPeer, 0 );
		CNetFilterEncryption *pFilter = dynamic_cast< CNetFilterEncryption * >( CNet::InternalGetNetConnection( h )->GetNetFilter() );
		ASSERT_NE( nullptr, pFilter );
		ASSERT_TRUE( core.StepUntil( [ & ] { return pFilter->GetHandshakeState() == CNetFilter::k_EHandshakeStateInProgress; } ) );
		std::string strPending;

		ASSERT_TRUE( BPeerSend( core, fdPeer, Frame( ChannelRequest( 1, 1, PatternBytes( 16, 5 ) ) ) ) );
		EXPECT_EQ( 292u, ReadFrame( core, fdPeer, strPending ).size() );
		// The TCP connect is done by now, but the owner must hear nothing until the peer's result
		// ends the handshake.
		EXPECT_TRUE( owner.m_vecEvents.empty() );
		ASSERT_TRUE( BPeerSend( core, fdPeer, Frame( ChannelResult( 1 ) ) ) );
		ASSERT_TRUE( core.StepUntil( [ & ] { return owner.BHas( "OnConnectCompleted" ); } ) );

		const uint8_t *pubKey = pFilter->GetSessionKeyForTesting();
		ASSERT_TRUE( CNet::BAsyncSend( EMsg( 1 ), h, "ping", 4 ) );
		ASSERT_TRUE( CNet::BAsyncSend( EMsg( 1 ), h, "again", 5 ) );
		// The number before the colon is the record's sequence number, counted from 0. Both reads
		// share strPending, because the two frames may arrive in one read.
		EXPECT_EQ( "0:ping", ChannelOpen( ReadFrame( core, fdPeer, strPending ), pubKey ) );
		EXPECT_EQ( "1:again", ChannelOpen( ReadFrame( core, fdPeer, strPending ), pubKey ) );

		// The peer's direction has its own count from 0. Two frames in one write check that the
		// receiver splits them: 4 + 1 bytes make the 5 waited for.
		ASSERT_TRUE( BPeerSend( core, fdPeer, Frame( ChannelRecord( "pong", 0, pubKey ) ) + Frame( ChannelRecord( "!", 1, pubKey ) ) ) );
		ASSERT_TRUE( core.StepUntil( [ & ] { return owner.m_strStream.size() >= 5; } ) );
		EXPECT_EQ( "pong!", owner.m_strStream );

		// A replayed record ends the channel in order.
		ASSERT_TRUE( BPeerSend( core, fdPeer, Frame( ChannelRecord( "pong", 0, pubKey ) ) ) );
		bool bEnd = false;
		PeerRead( core, fdPeer, 0, &bEnd );
		EXPECT_TRUE( bEnd ) << "the client closed the connection";
		// The repeated number 0 ended the connection without its payload reaching the owner.
		EXPECT_EQ( "pong!", owner.m_strStream );
		close( fdPeer );
		// The close may already have taken the connection out of the table, so it is deleted only
		// if the handle still resolves.
		if ( CNet::InternalGetNetConnection( h ) )
			CNet::RemoveAndDeleteConnection( h );
		CNet::SetNetFilterFactory( nullptr );
	}
}
