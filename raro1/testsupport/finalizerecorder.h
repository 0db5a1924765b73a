// Test helper: a finalize hook for the asynchronous file layer that records each descriptor it is
// handed with the reason. A test installs RecordFinalize and clears g_vecFinalized itself.
#pragma once

#include <utility>
#include <vector>

inline std::vector< std::pair< int, int > > g_vecFinalized;

inline void RecordFinalize( int fd, int nReason )
{
	g_vecFinalized.emplace_back( fd, nReason );
}
