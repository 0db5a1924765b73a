// Helpers shared by the profiler's own files; not part of its public interface.
#pragma once

// A copy of the name in a block of the global allocator.
char *QProfCopyName( const char *pszName );

namespace KestrelQProf
{
class CQProfManager;
}
// The registry behind g_QProfManager, built on first use so that no static initialiser can find it unbuilt.
KestrelQProf::CQProfManager &QProfRegistry();
