// The profiler's control layer: requests on a thread's registry entry, the spike check and the control
// step that the owning thread runs at its frame mark, and the registry's operations on every entry.
#include "zuza0/qprof.h"

#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof_internal.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_interlocked.h"

namespace
{
constexpr double k_flSpikeWindowSeconds = 5.0;
constexpr int32_t k_nMaxSpikesInWindow = 10;
constexpr double k_flReapIntervalSeconds = 5.0;

void StopProfile( CQProfile *pProfile )
{
	pProfile->Disable();
	ThreadInterlockedDecrement( &g_QProfActiveThreads );
}

// Every frame measured on its own: the tree starts empty, the profile keeps its enabled count.
void RestartTree( CQProfile *pProfile )
{
	if ( pProfile->EnabledCount() > 0 )
		pProfile->Disable();
	pProfile->ClearTree();
	pProfile->Enable();
}

// The frame's own times of every scope below pNode that ran, sleep excluded.
double FrameWorkMs( const CQProfNode *pNode )
{
	double flMs = 0.0;
	for ( const CQProfNode *pChild = pNode->m_pChild; pChild; pChild = pChild->m_pSibling )
	{
		if ( pChild->m_nCurFrameCalls > 0 && pChild->m_nBudgetGroup != k_nBudgetGroupSleeping )
			flMs += pChild->CurFrameSelfMs();
		flMs += FrameWorkMs( pChild );
	}
	return flMs;
}
} // namespace

void CQProfThreadEntry::RequestStart( int nReportFlags, float flDuration )
{
	if ( !m_pProfile )
		return;
	m_flDuration.store( flDuration );
	if ( flDuration > 0.0f )
		m_nReportFlags.store( nReportFlags );
	m_bStopRequested.store( false );
	m_bStartRequested.store( true );
}

void CQProfThreadEntry::RequestStop()
{
	if ( !m_pProfile )
		return;
	m_bStartRequested.store( false );
	m_nSpikeThresholdMs.store( 0 );
	m_bStopRequested.store( true );
}

void CQProfThreadEntry::RequestReport( int nReportFlags )
{
	if ( !m_pProfile )
		return;
	m_nReportFlags.store( nReportFlags );
	m_bReportRequested.store( true );
}

void CQProfThreadEntry::SetSpikeThreshold( int nMilliseconds )
{
	if ( !m_pProfile )
		return;
	if ( nMilliseconds > 0 )
	{
		m_nSpikesInWindow.store( 0 );
		m_flSpikeWindowStart.store( QProfFloatTime() );
	}
	m_nSpikeThresholdMs.store( nMilliseconds );
}

void CQProfThreadEntry::ReleaseProfile()
{
	if ( !m_pProfile )
		return;
	if ( m_pProfile->IsProfiling() )
		StopProfile( m_pProfile );
	delete m_pProfile;
	m_pProfile = nullptr;
}

void CQProfThreadEntry::CheckForSpike()
{
	if ( !m_pProfile || m_nSpikeThresholdMs.load() <= 0 || !m_pProfile->IsProfiling() )
		return;

	const double flNow = QProfFloatTime();
	if ( flNow - m_flSpikeWindowStart.load() > k_flSpikeWindowSeconds )
	{
		m_nSpikesInWindow.store( 0 );
		m_flSpikeWindowStart.store( flNow );
	}
	else if ( m_nSpikesInWindow.load() > k_nMaxSpikesInWindow )
	{
		SpewWarning( "WARNING: Disabling qprof spike dumping and stopping profile for thread %d - %s because of exceeded rate limit, try a higher threshold.\n",
					 m_nThreadId, m_pProfile->GetThreadName() );
		RequestStop();
	}

	if ( FrameWorkMs( m_pProfile->GetRoot() ) > m_nSpikeThresholdMs.load() )
	{
		m_bSpikeSeen.store( true );
		m_nSpikesInWindow.fetch_add( 1 );
	}
}

void CQProfThreadEntry::RunControlStep()
{
	CQProfile *pProfile = m_pProfile;
	if ( !pProfile )
		return;

	if ( m_bStartRequested.exchange( false ) )
	{
		if ( pProfile->IsProfiling() )
			pProfile->Disable();
		else
			ThreadInterlockedIncrement( &g_QProfActiveThreads );
		pProfile->ClearTree();
		pProfile->Enable();
		m_flRunStart.store( static_cast< float >( QProfFloatTime() ) );
		return;
	}

	const bool bProfiling = pProfile->IsProfiling();
	if ( bProfiling && m_flDuration.load() > 0.0f )
	{
		if ( static_cast< double >( m_flDuration.load() ) * 1000.0 > QProfTicksToMs( pProfile->GetRoot()->m_nTotalTime ) )
			return;
		StopProfile( pProfile );
		m_flRunStart.store( -1.0f );
		m_flDuration.store( -1.0f );
		pProfile->OutputReport( m_nReportFlags.load() );
		return;
	}
	if ( bProfiling && m_bStopRequested.load() )
	{
		StopProfile( pProfile );
		m_flRunStart.store( -1.0f );
		m_flDuration.store( -1.0f );
		m_bStopRequested.store( false );
		return;
	}
	if ( m_bStopRequested.exchange( false ) )
		return;
	if ( m_bReportRequested.exchange( false ) )
	{
		pProfile->OutputReport( m_nReportFlags.load() );
		return;
	}
	if ( m_nSpikeThresholdMs.load() >= 1 )
	{
		if ( m_bSpikeSeen.load() )
			pProfile->OutputReport( m_nReportFlags.load() );
		// Once the first second of spike mode has ended the profile is idle: counting it again lets
		// the scope sites, which test g_QProfActiveThreads, open its scopes.
		if ( !pProfile->IsProfiling() )
			ThreadInterlockedIncrement( &g_QProfActiveThreads );
		RestartTree( pProfile );
		m_bSpikeSeen.store( false );
	}
}

namespace KestrelQProf
{
void CQProfManager::StartAll( int nReportFlags, float flDuration )
{
	m_Mutex.Lock();
	m_bProfileAll = true;
	m_nDefaultReportFlags = nReportFlags;
	m_flDefaultDuration = flDuration;
	for ( CQProfThreadEntry *pEntry : m_rgpSlots )
	{
		if ( pEntry )
			pEntry->RequestStart( nReportFlags, flDuration );
	}
	m_Mutex.Unlock();
}

void CQProfManager::StopAll()
{
	m_Mutex.Lock();
	m_bProfileAll = false;
	for ( CQProfThreadEntry *pEntry : m_rgpSlots )
	{
		if ( pEntry )
			pEntry->RequestStop();
	}
	m_Mutex.Unlock();
}

void CQProfManager::SetSpikeThresholdAll( int nMilliseconds )
{
	m_Mutex.Lock();
	for ( CQProfThreadEntry *pEntry : m_rgpSlots )
	{
		if ( pEntry )
		{
			pEntry->RequestStart( k_nQProfDefaultReportFlags, 1.0f );
			pEntry->SetSpikeThreshold( nMilliseconds );
		}
	}
	m_Mutex.Unlock();
}

void CQProfManager::ReportAll( int nReportFlags )
{
	// Entries of threads that are gone leave the slots under the mutex and are reported outside it:
	// writing a report may spew, and a spew may register this thread's own profile.
	QProfInternal::CQProfArray< CQProfThreadEntry * > vecDead;
	m_Mutex.Lock();
	for ( CQProfThreadEntry *&pEntry : m_rgpSlots )
	{
		if ( !pEntry || !pEntry->m_pProfile )
			continue;
		pEntry->RequestReport( nReportFlags );
		if ( !ThreadIsThreadIdRunning( static_cast< uint32_t >( pEntry->m_nOSThreadId ) ) )
		{
			vecDead.AddToTail( pEntry );
			pEntry = nullptr;
		}
	}
	m_Mutex.Unlock();

	for ( int i = 0; i < vecDead.Count(); ++i )
	{
		vecDead[ i ]->m_pProfile->OutputReport( nReportFlags );
		vecDead[ i ]->ReleaseProfile();
		delete vecDead[ i ];
	}
}

void CQProfManager::ReapDeadThreads()
{
	m_Mutex.Lock();
	const double flNow = QProfFloatTime();
	if ( flNow - m_flLastReap >= k_flReapIntervalSeconds )
	{
		m_flLastReap = flNow;
		for ( int i = 0; i < MAX_THREADS_TO_QPROF_AT_ONCE; ++i )
		{
			if ( m_rgpSlots[ i ] && !ThreadIsThreadIdRunning( static_cast< uint32_t >( m_rgpSlots[ i ]->m_nOSThreadId ) ) )
				ReleaseSlot( i );
		}
	}
	m_Mutex.Unlock();
}
} // namespace KestrelQProf
