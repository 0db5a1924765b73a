// Test helper: every spew with its type, in the order it arrived, for tests that index the sequence
// and clear it between steps. A test installs RecordingOutputFunc and clears g_vecSpews itself; a
// test that spews from other threads holds g_spewMutex while it reads.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zuza0/dbg.h"

inline std::mutex g_spewMutex;
inline std::vector< std::pair< SpewType_t, std::string > > g_vecSpews;

inline SpewRetval_t RecordingOutputFunc( SpewType_t spewType, const char *pMsg )
{
	std::lock_guard< std::mutex > lock( g_spewMutex );
	g_vecSpews.emplace_back( spewType, pMsg );
	return SPEW_CONTINUE;
}
