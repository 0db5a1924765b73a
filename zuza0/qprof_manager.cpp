// The registry of thread profiles: registration with reclaiming of dead threads' slots.
#include "zuza0/qprof.h"

#include "zuza0/dbg.h"
#include "zuza0/qprof_internal.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/validator.h"

#include <atomic>
#include <new>

namespace
{
// Profiled threads that have ended: each thread that registered its own profile adds one on its way
// out.
std::atomic< uint32_t > s_nOwnersEnded{ 0 };

// A slot is reclaimed only once the kernel says its thread is gone, which orders that thread's last
// use of its profile before the reclaim. A race detector does not see that ordering, so the thread
// also tells it as it ends (a release) and the reclaim reads it (an acquire).
struct OwnerEndMark_t
{
	bool m_bArmed = false;
	~OwnerEndMark_t()
	{
		if ( m_bArmed )
			s_nOwnersEnded.fetch_add( 1, std::memory_order_release );
	}
};
thread_local OwnerEndMark_t t_ownerEnd;
} // namespace

KestrelQProf::CQProfManager &QProfRegistry()
{
	alignas( KestrelQProf::CQProfManager ) static unsigned char s_storage[ sizeof( KestrelQProf::CQProfManager ) ];
	static KestrelQProf::CQProfManager *s_pManager = ::new ( s_storage ) KestrelQProf::CQProfManager();
	return *s_pManager;
}

KestrelQProf::CQProfManager &g_QProfManager = QProfRegistry();

CQProfThreadEntry::CQProfThreadEntry( CQProfile *pProfile, int32_t nThreadId, int32_t nOSThreadId )
	: m_nThreadId( nThreadId ), m_nOSThreadId( nOSThreadId ), m_pProfile( pProfile )
{
}

void *CQProfThreadEntry::operator new( size_t cub )
{
	return g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ );
}

void CQProfThreadEntry::operator delete( void *pMem )
{
	g_pMemAllocKestrel()->Free( pMem, __FILE__, __LINE__ );
}

namespace KestrelQProf
{
void *CQProfManager::operator new( size_t cub )
{
	return g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ );
}

void CQProfManager::operator delete( void *pMem )
{
	g_pMemAllocKestrel()->Free( pMem, __FILE__, __LINE__ );
}

CQProfManager::CQProfManager() = default;

CQProfManager::~CQProfManager()
{
	m_Mutex.Lock();
	for ( int i = 0; i < MAX_THREADS_TO_QPROF_AT_ONCE; ++i )
	{
		if ( m_rgpSlots[ i ] )
			ReleaseSlot( i );
	}
	m_Mutex.Unlock();
}

void CQProfManager::ReleaseSlot( int iSlot )
{
	CQProfThreadEntry *pEntry = m_rgpSlots[ iSlot ];
	static_cast< void >( s_nOwnersEnded.load( std::memory_order_acquire ) );
	pEntry->ReleaseProfile();
	delete pEntry;
	m_rgpSlots[ iSlot ] = nullptr;
}

CQProfThreadEntry *CQProfManager::RegisterProfile( CQProfile *pProfile, int32_t nThreadId, int32_t nOSThreadId )
{
	m_Mutex.Lock();
	int iSlot = -1;
	// Each liveness test is a system call: a run of entries of one live thread is asked about once.
	int32_t nKnownLiveId = 0;
	for ( int i = 0; i < MAX_THREADS_TO_QPROF_AT_ONCE; ++i )
	{
		if ( !m_rgpSlots[ i ] )
		{
			iSlot = i;
			break;
		}
		const int32_t nOSThreadId = m_rgpSlots[ i ]->m_nOSThreadId;
		if ( nOSThreadId != 0 && nOSThreadId == nKnownLiveId )
			continue;
		if ( !ThreadIsThreadIdRunning( static_cast< uint32_t >( nOSThreadId ) ) )
		{
			ReleaseSlot( i );
			iSlot = i;
			break;
		}
		nKnownLiveId = nOSThreadId;
	}

	CQProfThreadEntry *pEntry = nullptr;
	if ( iSlot >= 0 )
	{
		pEntry = new CQProfThreadEntry( pProfile, nThreadId, nOSThreadId );
		if ( m_bProfileAll )
		{
			pEntry->m_bStartRequested.store( true );
			pEntry->m_flDuration.store( m_flDefaultDuration );
			if ( m_flDefaultDuration > 0.0f )
				pEntry->m_nReportFlags.store( m_nDefaultReportFlags );
		}
		m_rgpSlots[ iSlot ] = pEntry;
	}
	m_Mutex.Unlock();

	if ( pEntry && nOSThreadId == static_cast< int32_t >( ThreadGetCurrentId() ) )
		t_ownerEnd.m_bArmed = true;
	if ( !pEntry )
		AssertMsg( false, "No room for new profile in qprof thread profile list, grow MAX_THREADS_TO_QPROF_AT_ONCE" );
	return pEntry;
}

bool CQProfManager::BHasProfile( const CQProfile *pProfile )
{
	m_Mutex.Lock();
	bool bFound = false;
	for ( int i = 0; i < MAX_THREADS_TO_QPROF_AT_ONCE && !bFound; ++i )
		bFound = m_rgpSlots[ i ] && m_rgpSlots[ i ]->m_pProfile == pProfile;
	m_Mutex.Unlock();
	return bFound;
}

int CQProfManager::GetProfiles( CQProfile ***pppProfiles )
{
	m_Mutex.Lock();
	int nCount = 0;
	for ( int i = 0; i < MAX_THREADS_TO_QPROF_AT_ONCE; ++i )
		nCount += ( m_rgpSlots[ i ] && m_rgpSlots[ i ]->m_pProfile ) ? 1 : 0;
	CQProfile **ppProfiles = nullptr;
	if ( nCount > 0 )
	{
		ppProfiles = static_cast< CQProfile ** >( g_pMemAllocKestrel()->Alloc( sizeof( CQProfile * ) * nCount, __FILE__, __LINE__ ) );
		int iOut = 0;
		for ( int i = 0; i < MAX_THREADS_TO_QPROF_AT_ONCE; ++i )
		{
			if ( m_rgpSlots[ i ] && m_rgpSlots[ i ]->m_pProfile )
				ppProfiles[ iOut++ ] = m_rgpSlots[ i ]->m_pProfile;
		}
	}
	m_Mutex.Unlock();
	*pppProfiles = ppProfiles;
	return nCount;
}

void CQProfManager::Validate( CValidator &validator, const char *pchName )
{
	m_Mutex.Lock();
	validator.Push( "KestrelQProf::CQProfManager", this, pchName );
	for ( int i = 0; i < MAX_THREADS_TO_QPROF_AT_ONCE; ++i )
	{
		const CQProfThreadEntry *pEntry = m_rgpSlots[ i ];
		if ( !pEntry )
			continue;
		validator.ClaimMemory( pEntry );
		if ( pEntry->m_pProfile )
		{
			validator.ClaimMemory( pEntry->m_pProfile );
			pEntry->m_pProfile->Validate( validator, "m_pProfile" );
		}
	}
	validator.Pop();
	m_Mutex.Unlock();
}
} // namespace KestrelQProf
