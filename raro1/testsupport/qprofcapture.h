// Test helper: profiles the calling thread for the helper's lifetime, as the profiler's control layer
// would, so a test can look up the scopes that code under test opened. The thread's profile lives as
// long as the thread and keeps its tree between profiling runs, so the helper starts from an empty
// tree and leaves one: an earlier test's scopes on the same thread are not found, nor its own by a later
// test.
#pragma once

#include "zuza0/qprof.h"
#include "zuza0/threadtools_interlocked.h"

class CQProfCapture
{
public:
	CQProfCapture()
	{
		ThreadInterlockedIncrement( &g_QProfActiveThreads );
		{
			// The first scope on a thread makes its (still idle) profile.
			static const char s_szWarmUp[] = "CQProfCapture";
			CQProfScope warmUp( s_szWarmUp, 0 );
		}
		m_pProfile = static_cast< CQProfile * >( g_QProfile.Get() );
		if ( m_pProfile )
		{
			ClearIdleTree();
			m_pProfile->Enable();
		}
	}
	~CQProfCapture()
	{
		if ( m_pProfile )
		{
			m_pProfile->Disable();
			ClearIdleTree();
		}
		ThreadInterlockedDecrement( &g_QProfActiveThreads );
	}
	CQProfCapture( const CQProfCapture & ) = delete;
	CQProfCapture &operator=( const CQProfCapture & ) = delete;

	CQProfile *Profile() const { return m_pProfile; }
	// The node of a scope opened so far, or null.
	const CQProfNode *Find( const char *pszName ) const
	{
		return m_pProfile ? CQProfile::FindNodeByName( m_pProfile->GetRoot(), pszName ) : nullptr;
	}

private:
	// Only a profile that neither profiles nor has a scope open can drop its nodes: an open scope's
	// record points into them.
	void ClearIdleTree()
	{
		if ( !m_pProfile->IsProfiling() && m_pProfile->IsAtRoot() )
			m_pProfile->ClearTree();
	}

	CQProfile *m_pProfile = nullptr;
};
