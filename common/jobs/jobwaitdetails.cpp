// The wait-detail queue, its entry points and the job's side of a detail.
#include "common/jobs/jobwaitdetails.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "common/jobs/jobmgr.h"
#include "common/runtime/workthreadpool.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
// Carries wait texts from any thread to the manager's thread and formats them into the job. The
// setters allocate a record and push it on a process-wide queue; ProcessJobWaitDetails later pops
// each record, hands it to the manager by job id and frees it. A record has one owner at a time:
// the caller until the push, the queue until the pop, then the consumer. The size here bounds the
// formatted text, including its terminator.
constexpr size_t k_cubMaxWaitDetails = 1024;

// Stores the name and text pointers without copying what they point to. The record is built by
// placement new in memory from this allocator, so it must be released through FreeWaitDetail and
// not with delete.
WaitDetail_t *NewWaitDetail( JobID_t jobID, const char *pchName, const char *pchText )
{
	void *pvMem = g_pMemAllocKestrel()->Alloc( sizeof( WaitDetail_t ), __FILE__, __LINE__ );
	return new ( pvMem ) WaitDetail_t{ jobID, pchName, pchText, CUtlString() };
}

// "wait details: [name] - text", cut to what the buffer holds.
void FormatWaitDetails( char ( &rgchOut )[ k_cubMaxWaitDetails ], const char *pchName, const char *pchText )
{
	Q_snprintf( rgchOut, sizeof( rgchOut ), "wait details: [%s] - %s", pchName ? pchName : "(unspecified)", pchText ? pchText : "" );
}
} // namespace

void FreeWaitDetail( WaitDetail_t *pDetail )
{
	// Run by hand because Free only returns the memory; without it the text held by m_sText would
	// leak.
	pDetail->~WaitDetail_t();
	g_pMemAllocKestrel()->Free( pDetail, __FILE__, __LINE__ );
}

CWaitDetailMgr::~CWaitDetailMgr()
{
	while ( WaitDetail_t *pDetail = PopWaitDetail() )
		FreeWaitDetail( pDetail );
	Assert( m_cQueued.load() == 0 );
}

void CWaitDetailMgr::Push( WaitDetail_t *pDetail )
{
	m_Queue.PushItem( pDetail );
	// Counted after the item is in the queue, so a consumer on another thread can pop it before it
	// is counted. The number may be briefly off while threads are pushing.
	m_cQueued.fetch_add( 1, std::memory_order_acq_rel );
}

void CWaitDetailMgr::QueueWaitDetails( JobID_t jobID, const char *pchName, const char *pchText )
{
	Push( NewWaitDetail( jobID, pchName, pchText ) );
}

void CWaitDetailMgr::QueueFormattedWaitDetails( JobID_t jobID, const char *pchName, CUtlString &sText )
{
	// The null text marks the record as the formatted form, which tells ProcessJobWaitDetails to
	// read m_sText. The swap then moves the text over without copying it.
	WaitDetail_t *pDetail = NewWaitDetail( jobID, pchName, nullptr );
	pDetail->m_sText.Swap( sText );
	Push( pDetail );
}

WaitDetail_t *CWaitDetailMgr::PopWaitDetail()
{
	WaitDetail_t *pDetail = nullptr;
	if ( !m_Queue.PopItem( &pDetail ) )
		return nullptr;
	m_cQueued.fetch_sub( 1, std::memory_order_acq_rel );
	return pDetail;
}

void CWaitDetailMgr::Validate( CValidator &validator )
{
	// Nodes kept for reuse belong to the queue too, so they are claimed along with the head node
	// and the queued ones.
	for ( TSLNodeBase_t *pNode = m_Queue.GetFreeListHead(); pNode; pNode = pNode->Next )
		validator.ClaimMemory( pNode );
	validator.ClaimMemory( m_Queue.GetHeadNode() );
	for ( TSLNodeBase_t *pNode = m_Queue.GetFirstNode(); pNode && pNode != m_Queue.EndMarker(); pNode = pNode->Next )
	{
		validator.ClaimMemory( pNode );
		WaitDetail_t *pDetail = nullptr;
		// The list is walked through the nodes' base type, which does not show the element, so the
		// record's pointer is copied out from its offset inside the node.
		memcpy( &pDetail, reinterpret_cast< const char * >( pNode ) + TSListInternal::ElementOffset< WaitDetail_t * >(), sizeof( pDetail ) );
		// A record that is already claimed must not be claimed twice.
		if ( !pDetail || validator.IsClaimed( pDetail ) )
			continue;
		validator.ClaimMemory( pDetail );
		if ( const char *pchText = pDetail->m_sText.Access() )
		{
			validator.Push( "CUtlString", &pDetail->m_sText, "m_sWaitDetails" );
			validator.ClaimMemory( pchText );
			validator.Pop();
		}
	}
}

CWaitDetailMgr &GWaitDetailMgr()
{
	static CWaitDetailMgr s_WaitDetailMgr;
	return s_WaitDetailMgr;
}

void SetJobWaitDetailsConst( JobID_t jobID, const char *pchName, const char *pchText )
{
	CQProfScope scope( "SetJobWaitDetailsConst", k_nBudgetGroupServerMain );
	if ( jobID == k_GIDNil )
		return;
	GWaitDetailMgr().QueueWaitDetails( jobID, pchName, pchText );
}

void SetJobWaitDetailsFormat( JobID_t jobID, const char *pchName, const char *pchFormat, ... )
{
	CQProfScope scope( "SetJobWaitDetailsFormat", k_nBudgetGroupServerMain );
	// Checked before formatting, so a call made for no job costs no text.
	if ( jobID == k_GIDNil )
		return;
	CUtlString sText;
	va_list args;
	va_start( args, pchFormat );
	sText.VFormat( pchFormat, args );
	va_end( args );
	GWaitDetailMgr().QueueFormattedWaitDetails( jobID, pchName, sText );
}

void ProcessJobWaitDetails( CJobMgr *pJobMgr )
{
	CWaitDetailMgr &mgr = GWaitDetailMgr();
	// Runs until the queue is empty, so records pushed by other threads during the loop are
	// handled in the same call.
	while ( WaitDetail_t *pDetail = mgr.PopWaitDetail() )
	{
		if ( pJobMgr )
		{
			// A constant detail queued with a null text also takes the second branch and passes
			// its empty m_sText.
			if ( pDetail->m_pchText )
				pJobMgr->SetWaitDetails( pDetail->m_JobID, pDetail->m_pchName, pDetail->m_pchText );
			else
				pJobMgr->SetWaitDetails( pDetail->m_JobID, pDetail->m_pchName, pDetail->m_sText );
		}
		FreeWaitDetail( pDetail );
	}
}

void ValidateJobWaitDetails( CValidator &validator, const char *pchName )
{
	// No worker may queue while the walk reads the queue.
	CUtlRBTree< CWorkThreadPool * > &pools = GetAllWorkThreadPools();
	for ( int i = pools.FirstInOrder(); i != pools.InvalidIndex(); i = pools.NextInOrder( i ) )
		pools[ i ]->PauseWorkThreads();
	validator.Push( "14CWaitDetailMgr", &GWaitDetailMgr(), pchName );
	GWaitDetailMgr().Validate( validator );
	validator.Pop();
	// Resumed only after the walk is done, since a worker that queued earlier would change the
	// nodes being read.
	for ( int i = pools.FirstInOrder(); i != pools.InvalidIndex(); i = pools.NextInOrder( i ) )
		pools[ i ]->ResumeWorkThreads();
}

// ---------------------------------------------------------------------------------------------
// The job's side

void CJob::SetWaitDetails( const char *pchName, const char *pchText )
{
	// Formatted on the stack and then copied into the job, so the caller's texts are not needed
	// afterwards. At most 1,023 characters fit.
	char rgchDetails[ k_cubMaxWaitDetails ];
	FormatWaitDetails( rgchDetails, pchName, pchText );
	m_sWaitDetails = rgchDetails;
}

void CJob::SetWaitDetails( const char *pchName, const CUtlString &sText )
{
	SetWaitDetails( pchName, sText.Get() );
}

bool CJob::BWaitDetailsMatch( const char *pchName, const char *pchText ) const
{
	// Formats the candidate just as SetWaitDetails does, including the cut, so texts that differ
	// only beyond the cut count as equal.
	char rgchDetails[ k_cubMaxWaitDetails ];
	FormatWaitDetails( rgchDetails, pchName, pchText );
	return m_sWaitDetails == rgchDetails;
}

void CJobMgr::SetWaitDetails( JobID_t jobID, const char *pchName, const char *pchText )
{
	CQProfScope scope( "CJobMgr::SetWaitDetails", k_nBudgetGroupServerMain );
	// The job may have ended while the detail was queued, so a failed lookup is normal and drops
	// it.
	if ( CJob *pJob = GetJob( jobID ) )
		pJob->SetWaitDetails( pchName, pchText );
}

void CJobMgr::SetWaitDetails( JobID_t jobID, const char *pchName, const CUtlString &sText )
{
	CQProfScope scope( "CJobMgr::SetWaitDetails", k_nBudgetGroupServerMain );
	if ( CJob *pJob = GetJob( jobID ) )
		pJob->SetWaitDetails( pchName, sText );
}
