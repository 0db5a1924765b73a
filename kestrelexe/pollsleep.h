// The updater thread's waits for the main thread: the sleeps start at 1 ms and double up to a cap, so
// an answer that comes at once (a refused connection, a request sent on the next frame) is seen at once
// while a long wait still polls only once per cap. One wait per object.
#pragma once

#include <algorithm>
#include <cstdint>

#include "zuza0/threadtools_thread.h"

class CPollSleep
{
public:
	explicit CPollSleep( uint32_t unCapMS ) : m_unCapMS( std::max< uint32_t >( unCapMS, 1 ) ) {}
	void Sleep()
	{
		ThreadSleep( m_unNextMS );
		m_unNextMS = std::min( m_unNextMS * 2, m_unCapMS );
	}

private:
	uint32_t m_unCapMS;
	uint32_t m_unNextMS = 1;
};
