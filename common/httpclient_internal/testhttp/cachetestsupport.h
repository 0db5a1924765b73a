// Test helper of the response cache tests: sets the process-wide count of record bytes waiting for the
// disk for its lifetime, which is what makes a cache busy and parks look-ups.
#pragma once

#include <cstdint>

#include "common/httpclient_internal/httprequestcache.h"

class CScopedPendingCacheWrites
{
public:
	explicit CScopedPendingCacheWrites( uint32_t cub ) : m_cubOld( g_cubHTTPCacheWritesPending ) { g_cubHTTPCacheWritesPending = cub; }
	~CScopedPendingCacheWrites() { g_cubHTTPCacheWritesPending = m_cubOld; }
	CScopedPendingCacheWrites( const CScopedPendingCacheWrites & ) = delete;
	CScopedPendingCacheWrites &operator=( const CScopedPendingCacheWrites & ) = delete;

private:
	uint32_t m_cubOld;
};
