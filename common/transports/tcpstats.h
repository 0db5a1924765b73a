// The counters of the TCP transport: connects, disconnects, messages, sends and bytes, process-wide,
// and the two debug statistics "client/TCPConnection/SentBytes" and ".../RecvBytes". Every counter
// is a 64-bit atomic (relaxed: statistics, not synchronisation), so workers and the send path may
// count on any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "strata/debugstatssystem.h"

struct TCPStats_t
{
	typedef std::atomic< int64_t > Counter_t;

	Counter_t m_cConnectsStarted{ 0 };
	Counter_t m_cConnectsFailed{ 0 };
	Counter_t m_cConnectionsSucceeded{ 0 };
	Counter_t m_cDisconnectsNormal{ 0 };
	Counter_t m_cDisconnectsError{ 0 };
	Counter_t m_cClientDisconnectsWhileUsable{ 0 };
	Counter_t m_cMsgsRecvd{ 0 };
	Counter_t m_cSends{ 0 };
	Counter_t m_cubSent{ 0 };
	Counter_t m_cubRecvd{ 0 };
	// Completion-port reads: posted to the manager, and made at once by the worker of the last one.
	Counter_t m_cReadsPosted{ 0 };
	Counter_t m_cReadsDirect{ 0 };
	// Reads that ended after their connection was destroyed.
	Counter_t m_cRecordsAlreadyClosed{ 0 };
	Counter_t m_cOutstandingSendsMax{ 0 };
	Counter_t m_cubOutstandingSendBytesMax{ 0 };
};

extern TCPStats_t g_TCPStats;
CDebugStatCounter &TCPStatSentBytes();
CDebugStatCounter &TCPStatRecvBytes();

static inline void TCPStatAdd( TCPStats_t::Counter_t &counter, int64_t n = 1 )
{
	counter.fetch_add( n, std::memory_order_relaxed );
}
static inline int64_t TCPStatValue( const TCPStats_t::Counter_t &counter )
{
	return counter.load( std::memory_order_relaxed );
}
static inline void TCPStatRaiseMax( TCPStats_t::Counter_t &counter, int64_t n )
{
	int64_t nMax = counter.load( std::memory_order_relaxed );
	while ( n > nMax && !counter.compare_exchange_weak( nMax, n, std::memory_order_relaxed ) )
	{
	}
}
