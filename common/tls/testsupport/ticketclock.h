// Test helper: holds the clock of every session-ticket key manager still, so that key rotation can be
// stepped through second by second.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/tls/openssltickets.h"

// Stops every manager's clock at the time it was made; Set moves it relative to that.
class CTicketClock
{
public:
	CTicketClock() { Set( 0 ); }
	~CTicketClock() { COpenSSLTicketKeyMgr::SetTimeForTesting( 0 ); }
	CTicketClock( const CTicketClock & ) = delete;
	CTicketClock &operator=( const CTicketClock & ) = delete;
	void Set( int64_t nSeconds ) { COpenSSLTicketKeyMgr::SetTimeForTesting( m_nStart + nSeconds ); }
	int64_t Start() const { return m_nStart; }

private:
	const int64_t m_nStart = int64_t( time( nullptr ) );
};
