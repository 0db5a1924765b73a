// A UDP client's search for the best of several candidate hosts: a connect ping to each (at most 8
// new ones every 5 ms), the replies timed on the ping clock plus the ping each host asks clients to
// add, and the connect request to the winner. A good-enough answer ends the pinging once the search is
// older than the wait; outstanding pings are awaited only while they could still win; after 8 s the
// best answer wins or the connection fails. Also the challenge reply of a one-address connect.
#include <algorithm>
#include <cstring>

#include "common/transports/udpconnection.h"
#include "common/transports/udpstats.h"
#include "raro1/convar.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

// Drives the choice of host as a step function that reschedules itself until it settles on a
// candidate or gives up. StartFindingBestServer fills the candidate list and runs the first step;
// while the search runs, OnChallengeReceived only writes replies into that list for a later step
// to read. The winner's answer goes out through QueueConnectRequest, which a connect without a
// search reaches straight from OnChallengeReceived. The age of the search is measured on the frame
// clock and round trips on the ping clock, so the two must not be mixed.
ConVar nClientCMUDPPingTimeGoodEnoughThresholdMS( "@nClientCMUDPPingTimeGoodEnoughThresholdMS", "50", FCVAR_REPLICATED,
	"A best-server ping at or below this many milliseconds is good enough" );
ConVar nClientCMUDPPingTimeoutUseGoodEnoughMS( "@nClientCMUDPPingTimeoutUseGoodEnoughMS", "250", FCVAR_REPLICATED,
	"After this many milliseconds a good-enough ping ends the best-server pinging" );

namespace
{
constexpr int32_t k_nNoPing = 0x7FFFFFFF;
} // namespace

int32_t CUDPConnection::PingClockMS() const
{
	const uint64_t ulNow = sm_pfnPingClockForTesting ? sm_pfnPingClockForTesting() : Plat_GetTicks();
	if ( ulNow < m_PingClock.m_nStartTick )
		return 0;
	return int32_t( Plat_TickDeltaToMilliseconds( m_PingClock.m_nStartTick, ulNow ) );
}

void CUDPConnection::StartFindingBestServer( const CIPAndPort *pAddrs, int32_t cAddrs )
{
	m_vecConnectPingResults.RemoveAll();
	for ( int32_t i = 0; i < cAddrs; ++i )
		m_vecConnectPingResults.Append( ConnectPingCandidate_t{ pAddrs[ i ], -1, -1, false, 0, 0 } );
	m_bFindingBestServer = true;
	// Set before the first step runs below, because that step stamps its pings relative to this
	// tick.
	m_PingClock.m_nStartTick = sm_pfnPingClockForTesting ? sm_pfnPingClockForTesting() : Plat_GetTicks();
	m_usecFindStart = CSTime::LServerTimeCur();
	ScheduledUpdateFindingBestServer();
}

void CUDPConnection::ScheduledUpdateFindingBestServer()
{
	const int32_t nThresholdMS = nClientCMUDPPingTimeGoodEnoughThresholdMS.GetInt();
	const int32_t nWaitMS = nClientCMUDPPingTimeoutUseGoodEnoughMS.GetInt();
	const int64_t usecElapsed = CSTime( m_usecFindStart ).LMicroSecsPassed();
	const int32_t cCandidates = m_vecConnectPingResults.Count();

	// The best answer so far among the candidates pinged; an unanswered one (-1) never wins.
	int32_t nBestPing = k_nNoPing;
	int32_t iBest = -1;
	for ( int32_t i = 0; i < cCandidates && m_vecConnectPingResults[ i ].m_bSent; ++i )
	{
		// As unsigned, -1 becomes 4294967295, above the starting 2147483647, so one comparison
		// also skips unanswered candidates. On a tie the earlier candidate stays.
		if ( uint32_t( m_vecConnectPingResults[ i ].m_nPingMS ) < uint32_t( nBestPing ) )
		{
			nBestPing = m_vecConnectPingResults[ i ].m_nPingMS;
			iBest = i;
		}
	}

	// With the defaults, a best ping of 40 ms ends the pinging at 251 ms but not at exactly 250
	// ms. With no answer yet, nBestPing is still k_nNoPing, far above the default threshold.
	const bool bGoodEnough = nBestPing <= nThresholdMS && usecElapsed > int64_t( nWaitMS ) * 1000;
	if ( !bGoodEnough )
	{
		int cPings = 0;
		for ( int32_t i = 0; i < cCandidates && cPings < k_cMaxPingsPerStep; ++i )
		{
			ConnectPingCandidate_t &candidate = m_vecConnectPingResults[ i ];
			if ( candidate.m_bSent )
				continue;
			// A simulated failure skips only the send; the candidate still counts as pinged, so
			// the search treats it like a lost datagram.
			if ( !BSimulatingFailure() )
			{
				UDPPktHdr_t hdr = MakeUDPPktHdr( k_EUDPPktTypeChallengeRequest, 0 );
				hdr.m_nSrcConnectionID = m_nOurConnectionID;
				hdr.m_nSeqThis = 1;
				hdr.m_nSeqAck = m_nOurSeqAcked;
				uint8_t *pubPkt = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( k_cubUDPPktHdr, __FILE__, __LINE__ ) );
				memcpy( pubPkt, &hdr, sizeof( hdr ) );
				CUDPSocket::BSend( m_hSocket, BUseIOCP(), candidate.m_adr, pubPkt, k_cubUDPPktHdr );
			}
			candidate.m_nSentAtMS = PingClockMS();
			candidate.m_bSent = true;
			++cPings;
		}
		// A step that sent pings never picks a winner. With 20 unanswered candidates, three steps
		// send 8, 8 and 4, and the fourth is the first to get past here.
		if ( cPings > 0 )
		{
			m_schedFindBestServer.Schedule( k_usecFindBestServerStep );
			return;
		}
	}

	if ( usecElapsed > k_usecFindBestServerTimeout )
	{
		if ( iBest < 0 )
		{
			m_adrRemote = CIPAndPort();
			m_vecConnectPingResults.RemoveAll();
			// The failure text tells that the search was running.
			OnFailedSend();
			return;
		}
	}
	else
	{
		bool bWait = iBest < 0;
		const int32_t nNowMS = PingClockMS();
		for ( int32_t i = 0; i < cCandidates && m_vecConnectPingResults[ i ].m_bSent && !bWait; ++i )
		{
			const ConnectPingCandidate_t &candidate = m_vecConnectPingResults[ i ];
			// A ping already out for as long as the best result can no longer beat it. With a best
			// of 80 ms, one sent at 10 ms is awaited at 70 ms (60 < 80) but not at 90 ms.
			if ( candidate.m_nPingMS < 0 && nNowMS - candidate.m_nSentAtMS < nBestPing )
				bWait = true;
		}
		if ( bWait )
		{
			m_schedFindBestServer.Schedule( k_usecFindBestServerStep );
			return;
		}
	}

	// iBest is valid here: without an answer, both branches above have returned.
	m_adrRemote = m_vecConnectPingResults[ iBest ].m_adr;
	m_bFindingBestServer = false;
	QueueConnectRequest( m_vecConnectPingResults[ iBest ].m_unAnswer );
}

void CUDPConnection::QueueConnectRequest( uint32_t unAnswer )
{
	uint8_t *pubBody = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( sizeof( unAnswer ), __FILE__, __LINE__ ) );
	memcpy( pubBody, &unAnswer, sizeof( unAnswer ) );
	QueuePendingMsg( k_EUDPPktTypeConnectRequest, pubBody, sizeof( unAnswer ) );
}

void CUDPConnection::OnChallengeReceived( const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt )
{
	if ( m_EConnectionState != k_EConnectionStateConnecting )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return;
	}
	if ( cubPkt < k_cubUDPChallengeReply )
	{
		// The body is incomplete: none of it is read.
		if ( cubPkt < 4 )
		{
			AssertMsg( false, "CMsgBase_t : packet too small" );
		}
		else
		{
			uint32_t unFirstWord;
			memcpy( &unFirstWord, pubPkt, sizeof( unFirstWord ) );
			AssertMsg( false, "CMsgBase_t : packet too small (EMsg %u)", unFirstWord );
		}
		return;
	}
	uint32_t unChallenge;
	uint32_t unAddedPingMS;
	// The body holds the challenge, then the added ping, four bytes each; the size check above
	// covers both reads.
	memcpy( &unChallenge, pubPkt + k_cubUDPPktHdr, sizeof( unChallenge ) );
	memcpy( &unAddedPingMS, pubPkt + k_cubUDPPktHdr + 4, sizeof( unAddedPingMS ) );
	const uint32_t unAnswer = unChallenge ^ k_unUDPChallengeAnswerMask;

	if ( m_bFindingBestServer )
	{
		for ( ConnectPingCandidate_t &candidate : m_vecConnectPingResults )
		{
			if ( !candidate.m_adr.CompareAdr( adrFrom, false ) )
				continue;
			const int32_t nRoundTripMS = PingClockMS() - candidate.m_nSentAtMS;
			candidate.m_nRoundTripMS = nRoundTripMS < 0 ? 0 : nRoundTripMS;
			// A ping sent at 12 ms and answered at 42 ms by a host that adds 20 scores 50, just
			// within the default threshold.
			candidate.m_nPingMS = int32_t( unAddedPingMS ) + candidate.m_nRoundTripMS;
			candidate.m_unAnswer = unAnswer;
			break;
		}
		return;
	}
	if ( adrFrom.CompareAdr( m_adrRemote, false ) )
		QueueConnectRequest( unAnswer );
}

bool CUDPConnection::GetConnectPingResults( CUtlVector< ConnectPingResults_t > &vecResults )
{
	// Sorts the member list itself, not a copy. Unanswered entries (-1) come first and are
	// filtered out below.
	std::stable_sort( m_vecConnectPingResults.begin(), m_vecConnectPingResults.end(),
		[]( const ConnectPingCandidate_t &a, const ConnectPingCandidate_t &b ) { return a.m_nPingMS - b.m_nPingMS < 0; } );
	for ( const ConnectPingCandidate_t &candidate : m_vecConnectPingResults )
	{
		if ( candidate.m_bSent && candidate.m_nPingMS >= 0 )
			vecResults.Append( ConnectPingResults_t{ candidate.m_adr, candidate.m_nPingMS, candidate.m_nRoundTripMS } );
	}
	return vecResults.Count() > 0;
}
