#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tls/testsupport/testpeerprocess.h"
#include "common/transports/testsupport/udpconnectiontestenv.h"
#include "raro1/convar.h"

using namespace udptest;

namespace
{
std::vector< UDPPktHdr_t > s_vecPings;

long RecordPing( int, const void *pubPkt, size_t cubPkt, int, const void *, uint32_t )
{
	if ( cubPkt >= sizeof( UDPPktHdr_t ) && ReadUDPPktHdr( pubPkt ).m_EUDPPktType == k_EUDPPktTypeChallengeRequest )
		s_vecPings.push_back( ReadUDPPktHdr( pubPkt ) );
	return long( cubPkt );
}

// Candidate hosts, each behind a relay that delays its replies by a round trip on the frame clock
// (which is also the ping clock); a round trip of -1 loses every ping.
class CCandidates
{
public:
	CCandidates( CUDPConnectionTestEnv &env, const std::vector< int > &vecRoundTripMS )
	{
		for ( int nRoundTripMS : vecRoundTripMS )
		{
			CUDPHost &host = env.AddHost();
			m_vecRelays.push_back( std::make_unique< CUDPRelay >( CUDPConnectionTestEnv::Port( host ) ) );
			CUDPRelay &relay = *m_vecRelays.back();
			if ( nRoundTripMS < 0 )
			{
				relay.SetScript( CUDPRelay::k_ToHost, []( const std::vector< uint8_t > &, int ) { return CUDPRelay::k_Drop; } );
			}
			else
			{
				relay.SetDelay( CUDPRelay::k_ToClient, int64_t( nRoundTripMS ) * 1000 );
				relay.SetScript( CUDPRelay::k_ToClient, []( const std::vector< uint8_t > &vec, int ) {
					return ReadUDPPktHdr( vec.data() ).m_EUDPPktType == k_EUDPPktTypeChallengeReply ? CUDPRelay::k_Delay : CUDPRelay::k_Pass;
				} );
			}
			env.SetRelay( &relay );
		}
	}
	std::vector< uint16_t > Ports() const
	{
		std::vector< uint16_t > vec;
		for ( const auto &pRelay : m_vecRelays )
			vec.push_back( pRelay->ClientSidePort() );
		return vec;
	}
	// The candidate the client sent its connect request to, or -1.
	int Chosen() const
	{
		int iChosen = -1;
		for ( size_t i = 0; i < m_vecRelays.size(); ++i )
			if ( m_vecRelays[ i ]->CountSeen( CUDPRelay::k_ToHost, k_EUDPPktTypeConnectRequest ) > 0 )
				iChosen = iChosen == -1 ? int( i ) : -2;
		return iChosen;
	}

	std::vector< std::unique_ptr< CUDPRelay > > m_vecRelays;
};

// Moves the frame clock 1 ms at a time, letting the traffic settle after each, until the condition
// holds; the milliseconds that took, or -1 after nMaxMS.
int AdvanceUntil( CUDPConnectionTestEnv &env, int nMaxMS, const std::function< bool() > &fnDone )
{
	for ( int nMS = 0; nMS <= nMaxMS; ++nMS )
	{
		EXPECT_TRUE( env.Settle() );
		if ( fnDone() )
			return nMS;
		env.Advance( 1000 );
	}
	return -1;
}

std::vector< ConnectPingResults_t > PingResults( HConnection h, bool *pbAnswered )
{
	CUtlVector< ConnectPingResults_t > vec;
	*pbAnswered = CNet::GetConnectPingResults( h, vec );
	return std::vector< ConnectPingResults_t >( vec.begin(), vec.end() );
}
} // namespace

// Candidates answering in 20, 60 and 35 ms with a threshold of 50: the search takes the 20 ms host as
// soon as no outstanding ping could beat it, without waiting for a fourth that never answers; the
// results list only the hosts that answered before the decision.
TEST( UDPBestServer, TakesTheFastestWithoutWaitingForTheRest )
{
	CUDPConnectionTestEnv env;
	CCandidates candidates( env, { 60, 20, 35, -1 } );
	const HConnection h = env.Connect( candidates.Ports() );
	ASSERT_NE( h, 0u );
	EXPECT_TRUE( CUDPConnectionTestEnv::Conn( h )->BFindingBestServer() );
	const int nDecidedMS = AdvanceUntil( env, 200, [ & ] { return candidates.Chosen() != -1; } );
	EXPECT_GE( nDecidedMS, 20 );
	EXPECT_LT( nDecidedMS, 35 );
	EXPECT_EQ( candidates.Chosen(), 1 );
	ASSERT_TRUE( env.PumpUntil( [ & ] { return env.m_ClientCallback.BHeard( "connected " + std::to_string( h ) ); } ) );
	EXPECT_FALSE( CUDPConnectionTestEnv::Conn( h )->BFindingBestServer() );
	EXPECT_TRUE( CUDPConnectionTestEnv::Conn( h )->GetRemoteAddress().CompareAdr( Loopback( "127.0.0.1", candidates.Ports()[ 1 ] ), false ) );

	// The later answers change nothing.
	AdvanceUntil( env, 50, [] { return false; } );
	bool bAnswered = false;
	const std::vector< ConnectPingResults_t > vecResults = PingResults( h, &bAnswered );
	EXPECT_TRUE( bAnswered );
	ASSERT_EQ( vecResults.size(), 1u );
	EXPECT_EQ( vecResults[ 0 ].m_adr.GetPort(), candidates.Ports()[ 1 ] );
	EXPECT_EQ( vecResults[ 0 ].m_nPingMS, vecResults[ 0 ].m_nRoundTripMS );
	EXPECT_GE( vecResults[ 0 ].m_nRoundTripMS, 20 );
	EXPECT_LT( vecResults[ 0 ].m_nRoundTripMS, 25 );
	EXPECT_EQ( env.m_ClientCallback.Count( "connected " + std::to_string( h ) ), 1 );
}

// Twelve candidates: 8 pings at once, the other 4 one step (5 ms) later. A ping is a raw challenge
// request numbered 1 from the connection's id.
TEST( UDPBestServer, PingsEightCandidatesAStep )
{
	CUDPConnectionTestEnv env;
	s_vecPings.clear();
	CUDPSocket::SetSendFuncForTesting( RecordPing );
	std::vector< uint16_t > vecPorts;
	for ( uint16_t us = 40001; us <= 40012; ++us )
		vecPorts.push_back( us );
	const HConnection h = env.Connect( vecPorts );
	ASSERT_NE( h, 0u );
	ASSERT_EQ( s_vecPings.size(), 8u );
	const UDPPktHdr_t &hdr = s_vecPings[ 0 ];
	EXPECT_EQ( hdr.m_cbPkt, 0 );
	EXPECT_EQ( hdr.m_nFlags, 0 );
	EXPECT_EQ( hdr.m_nSrcConnectionID, h );
	EXPECT_EQ( hdr.m_nDstConnectionID, 0u );
	EXPECT_EQ( hdr.m_nSeqThis, 1u );
	EXPECT_EQ( hdr.m_nSeqAck, 0u );
	env.Advance( CUDPConnection::k_usecFindBestServerStep - 1 );
	env.PumpOnce();
	EXPECT_EQ( s_vecPings.size(), 8u );
	env.Advance( 1 );
	env.PumpOnce();
	EXPECT_EQ( s_vecPings.size(), 12u );
}

// No candidate answers: the connect fails with OnConnectFailed(35, 0) once 8 s have passed, the
// failure text says a search was running, and there are no ping results.
TEST( UDPBestServer, NoAnswerFailsAfterEightSeconds )
{
	CUDPConnectionTestEnv env;
	s_vecPings.clear();
	CUDPSocket::SetSendFuncForTesting( RecordPing );
	const HConnection h = env.Connect( { 40001, 40002 } );
	ASSERT_NE( h, 0u );
	const std::string strFailed = "failed " + std::to_string( h ) + " 35 0";
	env.Advance( CUDPConnection::k_usecFindBestServerTimeout );
	env.PumpOnce();
	EXPECT_FALSE( env.m_ClientCallback.BHeard( strFailed ) );
	env.Advance( CUDPConnection::k_usecFindBestServerStep );
	env.PumpOnce();
	EXPECT_EQ( env.m_ClientCallback.m_vecEvents, std::vector< std::string >{ strFailed } );
	CUDPConnection *pConnection = CUDPConnectionTestEnv::Conn( h );
	ASSERT_NE( pConnection, nullptr );
	EXPECT_NE( std::string( pConnection->GetDisconnectDescription() ).find( "  currently trying to find the best server\n" ), std::string::npos );
	EXPECT_FALSE( pConnection->BFindingBestServer() );
	EXPECT_EQ( pConnection->GetConnectionState(), k_EConnectionStateUnconnected );
	bool bAnswered = true;
	EXPECT_TRUE( PingResults( h, &bAnswered ).empty() );
	EXPECT_FALSE( bAnswered );
	EXPECT_EQ( s_vecPings.size(), 2u );
}

// A host asking for 100 added milliseconds loses to one 60 ms slower in round trip; the results come
// sorted by ping.
TEST( UDPBestServer, AddedPingCounts )
{
	CUDPConnectionTestEnv env;
	CTestPeerProcess python;
	ASSERT_TRUE( python.BStart( { "/usr/bin/python3", std::string( KESTREL_TESTDATA_DIR ) + "/udpchallengehost.py", "100" } ) );
	const uint16_t usPythonPort = uint16_t( atoi( python.WaitForLine( "port " ).c_str() ) );
	ASSERT_NE( usPythonPort, 0 );
	CCandidates candidates( env, { 60 } );
	// The raw host's reply does not pass a relay: once it is in, the settling leaves it out.
	const int64_t cRecvOutsideRelays = UDPStatValue( g_UDPStats.m_cPktsRecv ) - env.RelayOut();
	const HConnection h = env.Connect( { usPythonPort, candidates.Ports()[ 0 ] } );
	ASSERT_NE( h, 0u );
	ASSERT_FALSE( python.WaitForLine( "answered " ).empty() ) << python.Output();
	ASSERT_TRUE( env.PumpUntil( [ & ] {
		// The relay has also seen the ping to its host and the host's reply, which it delays.
		return UDPStatValue( g_UDPStats.m_cPktsRecv ) - env.RelayOut() > cRecvOutsideRelays && CUDPSocket::GetQueuedRecvCount() == 0 &&
			env.RelayIn() == 2;
	} ) );
	env.RebaseSettle();

	const int nDecidedMS = AdvanceUntil( env, 200, [ & ] { return candidates.Chosen() != -1; } );
	EXPECT_GE( nDecidedMS, 60 );
	EXPECT_LT( nDecidedMS, 100 );
	EXPECT_EQ( candidates.Chosen(), 0 );
	ASSERT_TRUE( env.PumpUntil( [ & ] { return env.m_ClientCallback.BHeard( "connected " + std::to_string( h ) ); } ) );

	bool bAnswered = false;
	const std::vector< ConnectPingResults_t > vecResults = PingResults( h, &bAnswered );
	EXPECT_TRUE( bAnswered );
	ASSERT_EQ( vecResults.size(), 2u );
	EXPECT_EQ( vecResults[ 0 ].m_adr.GetPort(), candidates.Ports()[ 0 ] );
	EXPECT_GE( vecResults[ 0 ].m_nPingMS, 60 );
	EXPECT_EQ( vecResults[ 1 ].m_adr.GetPort(), usPythonPort );
	EXPECT_EQ( vecResults[ 1 ].m_nRoundTripMS, 0 );
	EXPECT_EQ( vecResults[ 1 ].m_nPingMS, 100 );
}
