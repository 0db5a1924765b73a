// The job object: construction, start, the switch steps every wait goes through (resume and pause),
// run-time bookkeeping, the heartbeat and the end of a job.
#include "common/jobs/job.h"

#include <typeinfo>

#include "common/jobs/jobclock.h"
#include "common/jobs/joblog.h"
#include "common/jobs/joblock.h"
#include "common/jobs/jobmgr.h"
#include "common/runtime/workthreadpool.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/tracemarker.h"
#include "zuza0/validator.h"

// The job running now, or null. Resume stores the previous one in m_pJobPrev; Pause or the
// destructor puts it back, so nested resumes unwind like a stack.
CJob *g_pJobCur = nullptr;

namespace
{
constexpr int k_nBudgetGroupJobResume = 14;
constexpr int k_cchMaxYieldInfo = 127;
constexpr uint32_t k_unAbandonedItemPollMs = 25;

// Indexed by the pause reason's value: the order must match the enum, and a new reason needs its
// name at the same position.
const char *const k_rgpchPauseReasonNames[] = {
	"active",
	"not started",
	"netmsg",
	"async file read",
	"async file write",
	"wait for time",
	"waiting for lock",
	"yielding",
	"work item",
	"iocp completion",
	"shared resource high pri",
	"shared resource",
	"generic context",
};

// The link to the message code. The hooks for job end, packet validation and message body may be
// null and are checked before use.
JobMsgHooks_t s_JobMsgHooks;

// Keeps the bookkeeping assertions from repeating endlessly.
bool s_bReportedTypeCountInSetJobType = false;
bool s_bReportedTypeCountInDestructor = false;
// A job resumed from inside another job's resume is not profiled on its own.
bool s_bProfilingResume = false;

// The run-time class name as the type information stores it, without the leading '*' of some names.
const char *ClassNameOf( const std::type_info &typeInfo )
{
	const char *pchName = typeInfo.name();
	return *pchName == '*' ? pchName + 1 : pchName;
}

// Takes one job off the type's shared counter. A missing type or counter is ignored. A counter
// already below 1 is left alone, so it never goes further down, and the assertion fires once per
// flag.
void TakeOneFromTypeCount( const JobType_t *pJobType, const char *pchJobName, bool *pbReported )
{
	if ( !pJobType || !pJobType->m_pNumCurrentJobs )
		return;
	if ( *pJobType->m_pNumCurrentJobs < 1 )
	{
		if ( !*pbReported )
		{
			*pbReported = true;
			AssertMsg( false, "Job count bookkeeping error for job %s", pchJobName ? pchJobName : "???" );
		}
		return;
	}
	--*pJobType->m_pNumCurrentJobs;
}
} // namespace

void SetJobMsgHooks( const JobMsgHooks_t &hooks )
{
	s_JobMsgHooks = hooks;
}

const JobMsgHooks_t &GetJobMsgHooks()
{
	return s_JobMsgHooks;
}

JobType_t::JobType_t( const char *pchName, int32_t eCreationMsg, int32_t nRoutingKind, PFN_JobFactory_t pJobFactory )
	: JobType_t( pchName, eCreationMsg, nRoutingKind, pJobFactory, nullptr )
{
}

JobType_t::JobType_t( const char *pchName, int32_t eCreationMsg, int32_t nRoutingKind, PFN_JobFactory_t pJobFactory, PFN_JobFilter_t pfnFilter )
	: m_pchName( pchName ), m_eCreationMsg( eCreationMsg ), m_nRoutingKind( nRoutingKind ), m_pJobFactory( pJobFactory ), m_pfnFilter( pfnFilter )
{
	CJobMgr::RegisterJobType( this );
}

const char *PchJobPauseReasonName( int ePauseReason )
{
	// With 13 names, 0 to 12 are valid; -1 and 13 both give "undefined".
	if ( ePauseReason < 0 || ePauseReason >= int( sizeof( k_rgpchPauseReasonNames ) / sizeof( k_rgpchPauseReasonNames[ 0 ] ) ) )
		return "undefined";
	return k_rgpchPauseReasonNames[ ePauseReason ];
}

CJob::CJob( CJobMgr &jobMgr, const char *pchName ) : m_pJobMgr( &jobMgr ), m_pchJobName( pchName )
{
	// One reading serves all the stamps, so creation, switch and first heartbeat agree with each
	// other.
	const int64_t lNow = CSTime::LServerTimeCur();
	m_STimeCreated = CSTime( lNow );
	m_STimeSwitched = CSTime( lNow );
	m_STimeNextHeartbeat = CSTime( lNow + k_cMicroSecJobHeartbeat );
	m_STimePauseTimeout = CSTime( k_lSTimeJobNever );
	m_STimeCallerDeadline = CSTime( k_lSTimeJobNever );
	m_llTicksCreated = JobTicks();
	m_llTicksPaused = m_llTicksCreated;
	m_JobIDWaitingOn = k_GIDNil;

	if ( Coroutine_IsActive() && Coroutine_IsAddressOnStack( this ) )
		AssertMsg( false, "CJob instances should never live on the stack; yielding will break the job manager!" );

	m_JobID = jobMgr.GenerateJobID();
	// The coroutine is only created here. JobEntry starts running at the first Resume.
	m_hCoroutine = Coroutine_Create( JobEntry, this );
	// The deadline was just set to never, so at least 30 days (2,592,000,000,000 microseconds)
	// must remain; less would mean the remaining time is computed wrongly.
	AssertMsg( GetMicrosecsUntilCallerDeadline() >= int64_t( 1000000 ) * 3600 * 24 * 30, "GetMicrosecsUntilCallerDeadline() >= k_nMillion*3600*24*30" );
	jobMgr.InsertNewJob( *this );
}

CJob::~CJob()
{
	if ( m_pWaitingOnWorkItem )
		AssertMsg( false, "~CJOB: %s has an unexpected threaded work item.", GetName() );

	RecordEnd();
	// RecordEnd has turned m_llTicksCreated from a start stamp into the job's lifetime, so the
	// listener receives a duration. Keep this after that call.
	if ( m_nStartListenerTag != 0 && m_pJobMgr->m_pJobStartListener )
		m_pJobMgr->m_pJobStartListener->OnJobEnded( *this, JobTicksToMicroseconds( m_llTicksCreated ) );

	// A job that ends while running never reaches Pause, so the job that resumed it is made
	// current again here.
	if ( g_pJobCur == this )
		g_pJobCur = m_pJobPrev;
	// The hook gets the job while the manager still has it registered, so it must stay ahead of
	// RemoveJob.
	if ( ( m_pNetPackets || m_mapJobsDependentOnUs.Count() > 0 ) && s_JobMsgHooks.m_pfnOnJobEnd )
		s_JobMsgHooks.m_pfnOnJobEnd( *this );
	m_pJobMgr->RemoveJob( *this );

	while ( m_vecLocks.Count() > 0 )
	{
		const int cBefore = m_vecLocks.Count();
		ReleaseLock( m_vecLocks[ cBefore - 1 ] );
		// A lock that could not be released would be tried forever.
		if ( m_vecLocks.Count() == cBefore )
			m_vecLocks.Remove( cBefore - 1 );
	}
	// Without this the lock's queue would keep a pointer to a deleted job.
	if ( m_pWaitingOnLock )
	{
		m_pWaitingOnLock->RemoveJobFromWaitQueue( this );
		m_pWaitingOnLock = nullptr;
	}

	TakeOneFromTypeCount( m_pJobType, m_pchJobName, &s_bReportedTypeCountInDestructor );

	// A job that ends inside its own coroutine leaves it to finish by itself; any other (one that never
	// ran, or is abandoned while paused) takes its coroutine along.
	const bool bInsideOwnCoroutine = Coroutine_IsActive() && Coroutine_GetCurrent() == m_hCoroutine;
	if ( !bInsideOwnCoroutine && m_hCoroutine != 0 )
		Coroutine_Destroy( m_hCoroutine );
}

// A null type clears the link but keeps the name. A type with a counter counts this job from here
// on, and the destructor takes it off again.
void CJob::SetJobType( const JobType_t *pJobType )
{
	if ( m_pJobType )
	{
		AssertMsg( false, "Can't change job type once it has been set" );
		if ( m_pJobType->m_pCreationMessageInfo )
			TakeOneFromTypeCount( m_pJobType, m_pchJobName, &s_bReportedTypeCountInSetJobType );
	}
	m_pJobType = pJobType;
	if ( !pJobType )
		return;
	if ( pJobType->m_pchName )
		m_pchJobName = pJobType->m_pchName;
	if ( pJobType->m_pNumCurrentJobs )
		++*pJobType->m_pNumCurrentJobs;
}

void CJob::AddDependentJob( JobID_t jobID, uint32_t hConnection )
{
	m_mapJobsDependentOnUs.InsertOrReplace( jobID, hConnection );
}

void CJob::RemoveDependentJob( JobID_t jobID )
{
	if ( jobID != k_GIDNil )
		m_mapJobsDependentOnUs.Remove( jobID );
}

int32_t CJob::GetNumCurrentJobsOfType() const
{
	return m_pJobType && m_pJobType->m_pNumCurrentJobs ? *m_pJobType->m_pNumCurrentJobs : 0;
}

const char *CJob::GetName()
{
	// Cached at the first call. typeid sees the derived class only while the whole object exists;
	// a first call from the CJob constructor would fix the base class's name for good.
	if ( !m_pchJobName )
		m_pchJobName = ClassNameOf( typeid( *this ) );
	return m_pchJobName;
}

void CJob::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( ClassNameOf( typeid( *this ) ), this, pchName );
	m_mapJobsDependentOnUs.Validate( validator, "m_mapJobsDependentOnUs" );
	if ( m_pNetPackets && s_JobMsgHooks.m_pfnValidateNetPackets )
		s_JobMsgHooks.m_pfnValidateNetPackets( *this, validator );
	m_vecLocks.Validate( validator, "m_vecLocks" );
	m_vecFutureWaitStates.Validate( validator, "m_vecFutureWaitStates" );
	m_vecResourceAccessRecord.Validate( validator, "m_vecResourceAccessRecord" );
	for ( CUtlString *pString : { &m_sYieldInfo, &m_sWaitDetails, &m_sCaller } )
	{
		if ( const char *pchText = pString->Access() )
			validator.ClaimMemory( pchText );
	}
	validator.Pop();
}

uint64_t CJob::GetPauseTimeoutMicroseconds( EJobPauseReason ePauseReason )
{
	// A range test, so it relies on the enum's order. Going by the name table it covers work item,
	// iocp completion and both shared resource reasons.
	if ( ePauseReason >= k_EJobPauseReasonWorkItem && ePauseReason <= k_EJobPauseReasonSharedResource )
		return k_cMicroSecJobPausedTimeoutLong;
	return k_cMicroSecJobPausedTimeout;
}

JobMsgBodyPtr_t CJob::GetStartingMsgBody()
{
	google::protobuf::Message *pBody = s_JobMsgHooks.m_pfnGetStartingMsgBody ? s_JobMsgHooks.m_pfnGetStartingMsgBody( *this ) : nullptr;
	// The deleter travels with the body, so the message code that supplied it also frees it.
	// Without a hook or a body the pointer is empty.
	return JobMsgBodyPtr_t( pBody, pBody ? s_JobMsgHooks.m_pfnDeleteMsgBody : nullptr );
}

// Reached when a job is started through this entry point without overriding it. It asserts, yet
// returns true, so the job is not marked as failed.
bool CJob::BYieldingRunJobBody( void * )
{
	AssertMsg( false, "false" );
	return true;
}

bool CJob::BYieldingRunJobBodyFromMsg( IMsgNetPacket * )
{
	AssertMsg( false, "false" );
	return true;
}

// ---------------------------------------------------------------------------------------------
// Start and end

void CJob::StartChecks()
{
	if ( m_ePauseReason != k_EJobPauseReasonNotStarted )
		JobLog( SPEW_MESSAGE, 1, 1, "CJob::StartJob() called twice on job %s\n", GetName() );
	AssertMsg( m_pvStartParam == nullptr, "NULL == m_pvStartParam" );
}

void CJob::StartJob( void *pvStartParam )
{
	StartChecks();
	m_pvStartParam = pvStartParam;
	if ( g_pJobCur )
		SetCaller( g_pJobCur );
	m_pJobMgr->PreDispatchHook();
	// Runs the body up to its first pause or its end. A job that ends is deleted inside this call,
	// so neither this method nor its caller may count on the object afterwards.
	Resume();
}

void CJob::StartJobQueued( bool bFromNetMsg )
{
	StartChecks();
	m_pvStartParam = nullptr;
	// A job queued for a net message gets no caller, even if another job happens to be current.
	if ( g_pJobCur && !bFromNetMsg )
		SetCaller( g_pJobCur );
	m_pJobMgr->PreDispatchHook();
	m_pJobMgr->QueueJobToStart( *this, bFromNetMsg );
}

void CJob::AbandonAndDelete()
{
	// Comes before the delete because the destructor asserts that no work item is still being
	// waited for.
	WaitForThreadFuncWorkItemBlocking( true );
	RecordEnd();
	delete this;
}

// JobEntry, AbandonAndDelete and the destructor all call this; the first call counts. The flag
// matters because the subtraction overwrites its own input: created at tick 1000 and ended at 1600
// leaves 600, and a second pass would take 600 for a start stamp.
void CJob::RecordEnd()
{
	if ( m_bEndRecorded )
		return;
	m_bEndRecorded = true;
	m_llTicksCreated = JobTicks() - m_llTicksCreated;
	m_pJobMgr->RecordJobStats( *this );
}

void CJob::JobEntry( void *pvJob )
{
	CJob *pJob = static_cast< CJob * >( pvJob );
	const bool bSucceeded = pJob->m_bRunJobFromMsgEntryPoint ? pJob->BYieldingRunJobBodyFromMsg( pJob->GetStartingNetPacket() )
															 : pJob->BYieldingRunJobBody( pJob->m_pvStartParam );
	pJob->m_bJobFailed = !bSucceeded;
	// No Pause follows the last stretch of running, so its time is added here.
	pJob->AccumulateRunTime();
	pJob->WaitForThreadFuncWorkItemBlocking( true );
	pJob->RecordEnd();
	// The job deletes itself on its own coroutine. Nothing may use pJob after this; returning ends
	// the coroutine.
	delete pJob;
}

void CJob::WaitForThreadFuncWorkItemBlocking( bool bMarkAbandoned )
{
	if ( !m_pWaitingOnWorkItem )
		return;
	if ( m_ePauseReason == k_EJobPauseReasonWorkItem )
	{
		CWorkItem *pItem = static_cast< CWorkItem * >( m_pWaitingOnWorkItem );
		pItem->SetDeadline( CSTime::LServerTimeCur() - 1 );
		// Blocks the whole calling thread, in 25 ms steps, until the pool thread has left the
		// body, so the job is not torn down while its item still runs.
		while ( pItem->BIsRunning() )
			ThreadSleep( k_unAbandonedItemPollMs );
		if ( bMarkAbandoned )
			pItem->SetQuietCompletion( true );
		// Lets the destructor's check for a leftover work item pass.
		m_pWaitingOnWorkItem = nullptr;
	}
	else if ( m_ePauseReason == k_EJobPauseReasonGenericData && reinterpret_cast< uintptr_t >( m_pWaitingOnWorkItem ) >= 2 )
	{
		AssertMsg( false, "CJob::WaitForThreadFuncWorkItemBlocking job %s will leak generic heap object", GetName() );
	}
	else
	{
		AssertMsg( false, "CJob::WaitForThreadFuncWorkItemBlocking job %s has unexpected work item state", GetName() );
	}
}

// ---------------------------------------------------------------------------------------------
// Resume, pause and time bookkeeping

void CJob::Resume()
{
	AssertMsg( this != g_pJobCur, "this != g_pJobCur" );
	// If job A resumes job B, B remembers A, and B's next pause makes A current again.
	m_pJobPrev = g_pJobCur;
	g_pJobCur = this;

	const char *pchName = GetName();
	m_nTraceContext = TraceMarker_BeginScope( pchName );
	m_llTicksRunSpan = JobTicks();
	m_STimeSwitched = CSTime();
	if ( m_STimeNextHeartbeat.LMicroSecsPassed() >= 0 )
		Heartbeat();

	++m_pJobMgr->m_cJobResumes;
	m_ePauseReason = k_EJobPauseReasonNone;
	// First resume only. A listener that returns tag 0 gets no OnJobResumed or OnJobEnded calls
	// for this job.
	if ( !m_bStarted )
	{
		m_bStarted = true;
		if ( IJobStartListener *pListener = m_pJobMgr->m_pJobStartListener )
			m_nStartListenerTag = pListener->OnJobStarted( *this );
	}

	CQProfile *pProfile = static_cast< CQProfile * >( g_QProfile.Get() );
	if ( !pProfile )
		pProfile = QProfCreateThreadProfile();
	const bool bProfile = pProfile && pProfile->IsProfiling() && pchName[ 0 ] && !s_bProfilingResume;
	if ( !bProfile )
	{
		Coroutine_Continue( m_hCoroutine, pchName );
		return;
	}
	// The job may end inside: nothing of it is touched after the continue.
	s_bProfilingResume = true;
	const int nScopeRecord = 0;
	pProfile->EnterScope( pchName, k_nBudgetGroupJobResume, &nScopeRecord );
	Coroutine_Continue( m_hCoroutine, pchName );
	pProfile->ExitScope();
	s_bProfilingResume = false;
}

void CJob::Pause( EJobPauseReason ePauseReason )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	// Done before the yield, so that the code which called Resume finds its own job current again.
	g_pJobCur = m_pJobPrev;

	AccumulateRunTime();
	m_ePauseReason = ePauseReason;
	// AccumulateRunTime has just made this the length of the finished run. It is kept in a local
	// because the next Resume overwrites the member with a new start stamp before the code after
	// the yield continues.
	const int64_t llRunSpan = m_llTicksRunSpan;
	m_llTicksPaused = JobTicks();
	// The stamp is the one Resume took, so this holds only while the server time does not advance
	// during a job's run.
	AssertMsg( m_STimeSwitched.LTime() == CSTime::LServerTimeCur(), "m_STimeSwitched.LTime() == CSTime::LServerTimeCur()" );

	// Control goes back to the code that resumed the job. What follows runs after the next Resume,
	// and not at all if the job is deleted while paused.
	Coroutine_Yield();

	IJobStartListener *pListener = m_pJobMgr->m_pJobStartListener;
	if ( m_nStartListenerTag != 0 && pListener )
	{
		if ( !m_pchWaitReason )
			m_pchWaitReason = PchJobPauseReasonName( ePauseReason );
		// Reports first how long the job ran before this pause, then how long the pause lasted.
		pListener->OnJobResumed( *this, JobTicksToMicroseconds( llRunSpan ), JobTicksToMicroseconds( JobTicks() - m_llTicksPaused ),
			m_pchWaitReason, GetYieldInfo() );
	}
	// Cleared only after the listener has read them. SetWaitReason keeps the first value it is
	// given, so leftovers would label the next wait wrongly.
	m_pchWaitReason = nullptr;
	m_sYieldInfo.Clear();
	m_JobIDWaitingOn = k_GIDNil;
	if ( !m_bKeepWaitDetails )
		m_sWaitDetails.Clear();
}

void CJob::AccumulateRunTime()
{
	const int64_t llSpan = JobTicks() - m_llTicksRunSpan;
	// The member holds a start stamp while the job runs and a length afterwards. Resumed at tick
	// 500 and paused at 620, it becomes 120, which is added to the total. Calling this twice
	// without a Resume between would corrupt the total.
	m_llTicksRunSpan = llSpan;
	TraceMarker_EndScope( GetName(), m_nTraceContext );
	m_llTicksRunTotal += llSpan;
	if ( !m_bUnmonitored )
		CheckInteryield( llSpan );
}

void CJob::Heartbeat()
{
	CQProfScope scope( "CJob::Heartbeat", k_nBudgetGroupServerMain );
	// Counted from now, not from the missed due time, so a job paused over several intervals beats
	// once on resuming instead of catching up.
	m_STimeNextHeartbeat = CSTime( CSTime::LServerTimeCur() + k_cMicroSecJobHeartbeat );
}

// ---------------------------------------------------------------------------------------------
// Wait reason and yield info

void CJob::SetWaitReason( const char *pchReason, const char *pchInfo )
{
	// The first reason stays until Pause clears it, so an outer wait's description is not replaced
	// by that of a helper it calls.
	if ( !m_pchWaitReason )
		m_pchWaitReason = pchReason;
	if ( m_sYieldInfo.IsEmpty() && pchInfo )
		SetYieldInfo( pchInfo );
}

void CJob::SetYieldInfo( const char *pchInfo )
{
	const char *pchStripped = StripSourcePathPrefix( pchInfo );
	if ( !pchStripped || !pchStripped[ 0 ] )
	{
		m_sYieldInfo.Clear();
		return;
	}
	// Longer text is cut to 127 characters plus the terminator; null or empty text has already
	// cleared the info above.
	char szInfo[ k_cchMaxYieldInfo + 1 ];
	Q_strncpy( szInfo, pchStripped, sizeof( szInfo ) );
	m_sYieldInfo = szInfo;
}

bool BIsOnJobStack( const void *pAddress )
{
	return Coroutine_IsAddressOnStack( pAddress );
}

void AssertNotOnJobStack( const void *pAddress )
{
	// Meant for an object about to be handed to another thread. Outside a coroutine nothing is
	// checked, as an ordinary thread stack stays in place.
	if ( Coroutine_IsActive() && Coroutine_IsAddressOnStack( pAddress ) )
		AssertMsg( false, "You are about to call a thread func on an object on the current stack - it will move while we yield!" );
}
