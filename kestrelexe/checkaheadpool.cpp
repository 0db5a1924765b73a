/*
 * Each item's atomic state settles who computes it: a helper in ThreadMain or the caller in Take
 * claims it by swapping waiting for running, and the loser leaves it alone. Run then stores the
 * answer and marks the item done. Take moves the answer out, so an item's answer can be had only
 * once.
 */
#include "kestrelexe/checkaheadpool.h"

#include <sched.h>

#include <algorithm>

int CCheckAheadPool::HelperThreadsFor( int cItems )
{
	cpu_set_t cpus;
	CPU_ZERO( &cpus );
	const int cCPUs = sched_getaffinity( 0, sizeof( cpus ), &cpus ) == 0 ? CPU_COUNT( &cpus ) : 1;
	// One is taken off for the caller: 8 CPUs and 3 items give 2 helpers, and 0 items give -1,
	// raised to 0.
	return std::max( 0, std::min( { cCPUs, k_cThreadsMax, cItems } ) - 1 );
}

CCheckAheadPool::CCheckAheadPool( int cItems, CheckFn_t fnCheck )
	: m_fnCheck( std::move( fnCheck ) ), m_pItems( new Item_t[ cItems > 0 ? cItems : 0 ] ), m_cItems( cItems > 0 ? cItems : 0 ),
	  m_pCallerScratch( new uint8_t[ k_cubScratch ] )
{
	const int cHelpers = HelperThreadsFor( m_cItems );
	for ( int i = 0; i < cHelpers; ++i )
	{
		try
		{
			m_vecThreads.emplace_back( [ this ] { ThreadMain(); } );
		}
		catch ( const std::system_error & )
		{
			break; // fewer helpers (or none): the caller does the rest
		}
	}
}

CCheckAheadPool::~CCheckAheadPool()
{
	m_bCancelled.store( true, std::memory_order_relaxed );
	for ( std::thread &thread : m_vecThreads )
		thread.join();
}

void CCheckAheadPool::Run( Item_t &item, int i, uint8_t *pScratch )
{
	item.m_strAnswer = m_fnCheck( i, pScratch, k_cubScratch, m_bCancelled );
	// The release store pairs with the acquire reads in Take, so whoever sees done also sees the
	// whole answer.
	item.m_eState.store( k_eDone, std::memory_order_release );
	item.m_eState.notify_all();
}

void CCheckAheadPool::ThreadMain()
{
	std::unique_ptr< uint8_t[] > pScratch( new uint8_t[ k_cubScratch ] );
	while ( !m_bCancelled.load( std::memory_order_relaxed ) )
	{
		const int i = m_iNext.fetch_add( 1, std::memory_order_relaxed );
		if ( i >= m_cItems )
			return;
		int32_t eExpected = k_eWaiting;
		// Fails when the caller has already claimed the item; the helper then moves on to the next
		// index.
		if ( m_pItems[ i ].m_eState.compare_exchange_strong( eExpected, k_eRunning, std::memory_order_acquire ) )
			Run( m_pItems[ i ], i, pScratch.get() );
	}
}

CUtlString CCheckAheadPool::Take( int i )
{
	Item_t &item = m_pItems[ i ];
	int32_t eState = k_eWaiting;
	if ( item.m_eState.compare_exchange_strong( eState, k_eRunning, std::memory_order_acquire ) )
	{
		Run( item, i, m_pCallerScratch.get() );
		return std::move( item.m_strAnswer );
	}
	// The failed exchange left the item's actual state in eState, so a finished item skips the
	// wait.
	while ( eState != k_eDone )
	{
		item.m_eState.wait( eState, std::memory_order_acquire );
		eState = item.m_eState.load( std::memory_order_acquire );
	}
	return std::move( item.m_strAnswer );
}
