// Test helper: profiles the calling thread for the helper's lifetime, as the profiler's control layer
// would, so a test can look up the scopes that code under test opened.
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
			m_pProfile->Enable();
	}
	~CQProfCapture()
	{
		if ( m_pProfile )
			m_pProfile->Disable();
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
	CQProfile *m_pProfile = nullptr;
};
