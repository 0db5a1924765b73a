// The counters of the reliable datagram transport: the socket layer's traffic, what the header check
// and the hosts drop or answer, and what the connections send, resend, deliver and give up on. One
// process-wide set; every counter is a 64-bit atomic that only grows, so any thread may count and
// read (relaxed: the figures are statistics, not synchronisation).
#pragma once

#include <atomic>
#include <cstdint>

struct UDPStats_t
{
	typedef std::atomic< int64_t > Counter_t;

	// Socket layer: datagrams and their bytes through sendto and the receives.
	Counter_t m_cPktsSent{ 0 };
	Counter_t m_cubSent{ 0 };
	Counter_t m_cPktsRecv{ 0 };
	Counter_t m_cubRecv{ 0 };
	Counter_t m_cRecvsPosted{ 0 };
	Counter_t m_cRecvsDispatched{ 0 };
	Counter_t m_cSendsInFlight{ 0 };
	Counter_t m_cSendsInFlightMax{ 0 };

	// The header check and dispatch.
	Counter_t m_cInvalidPkts{ 0 };
	Counter_t m_cConnectionlessPkts{ 0 };
	Counter_t m_cForeignMagicPkts{ 0 };
	Counter_t m_cUnknownConnectionPkts{ 0 };

	// Hosts.
	Counter_t m_cChallengeReplies{ 0 };
	Counter_t m_cChallengesRefusedForLoad{ 0 };
	Counter_t m_cConnectWrongAnswers{ 0 };
	Counter_t m_cConnectAccepts{ 0 };

	// Connections.
	Counter_t m_cDatagramsSent{ 0 };
	Counter_t m_cDatagramsRecv{ 0 };
	Counter_t m_cAcksSent{ 0 };
	Counter_t m_cNacksSent{ 0 };
	Counter_t m_cNackChecks{ 0 };
	Counter_t m_cResends{ 0 };
	Counter_t m_cMsgsQueued{ 0 };
	Counter_t m_cMsgsDelivered{ 0 };
	Counter_t m_cDuplicates{ 0 };
	Counter_t m_cTooFarAhead{ 0 };
	Counter_t m_cQOSChanges{ 0 };
	Counter_t m_cDisconnects{ 0 };
	Counter_t m_cRetriesExhausted{ 0 };
	Counter_t m_cFailedConnections{ 0 };
};

extern UDPStats_t g_UDPStats;

// Counts one (or n) on a counter.
static inline void UDPStatIncrement( UDPStats_t::Counter_t &counter, int64_t n = 1 )
{
	counter.fetch_add( n, std::memory_order_relaxed );
}
static inline int64_t UDPStatValue( const UDPStats_t::Counter_t &counter )
{
	return counter.load( std::memory_order_relaxed );
}
