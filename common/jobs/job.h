// Jobs: units of cooperative work, each running as a coroutine on the thread of its job manager. A
// job runs until it must wait; it records why (its pause reason), pauses through its manager and is
// resumed there when the awaited thing arrives, when its time runs out or when it waited too long.
// While a job runs, g_pJobCur names it. Jobs, their manager and g_pJobCur belong to the manager's
// thread; other threads reach a job only through the wait-detail queue and through work-item
// completions. A job lives on the heap and deletes itself when its body returns.
#pragma once

#include <cstdint>
#include <memory>

#include "common/gid/gid.h"
#include "raro1/utlmap.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "stat.h"
#include "strata/coroutine.h"

class CFutureSharedStateBase;
class CJob;
class CJobMgr;
class CLock;
class CProtoBufMsgBase;
struct StructMsgHdr_t;
struct ClientStructMsgHdr_t;
template < class MSG_HEADER_TYPE >
class CMsgBase_t;
class CValidator;
class CWorkItem;
class CWorkThreadPool;
class IMsgNetPacket;
struct JobTimeout_t;
namespace google::protobuf
{
class Message;
}
struct MessageInfo_t;

// A job's identity, handed out by its manager; k_GIDNil (all bits set) is "no job".
typedef GID_t JobID_t;

enum EJobPauseReason : int32_t
{
	k_EJobPauseReasonNone = 0, // running
	k_EJobPauseReasonNotStarted = 1,
	k_EJobPauseReasonNetworkMsg = 2,
	k_EJobPauseReasonAsyncFileRead = 3,
	k_EJobPauseReasonAsyncFileWrite = 4,
	k_EJobPauseReasonWaitForTime = 5,
	k_EJobPauseReasonWaitingForLock = 6,
	k_EJobPauseReasonYield = 7,
	k_EJobPauseReasonWorkItem = 8,
	k_EJobPauseReasonIOCompletion = 9,
	k_EJobPauseReasonSharedResourceHighPri = 10,
	k_EJobPauseReasonSharedResource = 11,
	k_EJobPauseReasonGenericContext = 12,
	k_EJobPauseReasonGenericData = 13,
};

// The text every description of a job prints for a pause reason; "undefined" from 13 on.
const char *PchJobPauseReasonName( int ePauseReason );

// How long a pause may last before the manager times the job out, and the six hours of the reasons
// that wait for other threads' work.
constexpr uint64_t k_cMicroSecJobPausedTimeout = 20000000;
constexpr uint64_t k_cMicroSecJobPausedTimeoutLong = 21600000000ull;
constexpr int64_t k_cMicroSecJobHeartbeat = 10000000;
// A frame-clock time that stands for "none" (a deadline that never comes).
constexpr int64_t k_lSTimeJobNever = int64_t( 1 ) << 48;

// Orders job ids by their value (ids are scrambled: the order means nothing beyond finding them).
struct JobIDLess_t
{
	bool operator()( const JobID_t &lhs, const JobID_t &rhs ) const { return lhs.ToUint64() < rhs.ToUint64(); }
};

// Makes the job for a message (the second argument is always 0); null: none could be made.
typedef CJob *( *PFN_JobFactory_t )( void *pvJobContext, uintptr_t unArg );
// False: the message is consumed without starting a job.
typedef bool ( *PFN_JobFilter_t )( void *pvJobContext, IMsgNetPacket *pPacket );

// The record of a job class that messages can start: one static record per class, registered with
// the manager's job-type registries by its constructor (before the first message is routed). The
// first routed message links each record to its message-list entry and live-job counter.
struct JobType_t
{
	// Unregistered, all fields clear (for jobs given a type by hand).
	JobType_t() = default;
	JobType_t( const char *pchName, int32_t eCreationMsg, int32_t nRoutingKind, PFN_JobFactory_t pJobFactory );
	JobType_t( const char *pchName, int32_t eCreationMsg, int32_t nRoutingKind, PFN_JobFactory_t pJobFactory, PFN_JobFilter_t pfnFilter );

	const char *m_pchName = nullptr;
	int32_t m_eCreationMsg = 0; // 0: found by name only
	int32_t m_nRoutingKind = 0;
	PFN_JobFactory_t m_pJobFactory = nullptr;
	const MessageInfo_t *m_pCreationMessageInfo = nullptr;
	int32_t *m_pNumCurrentJobs = nullptr;
	PFN_JobFilter_t m_pfnFilter = nullptr;
};

// The routing record of one received message.
struct JobMsgInfo_t
{
	JobID_t m_JobIDSource;             // the sender's job
	JobID_t m_JobIDTarget;             // the job the message answers; k_GIDNil: none
	int32_t m_EMsg = 0;
	int32_t m_nRoutingKind = 0;
};

// The message layer's part of a job, installed by it the first time a job takes a message in: the
// held messages and the job's dependents are of types this library does not know.
struct JobMsgHooks_t
{
	// From the destructor: the failure notices to the dependents, then the held messages released.
	void ( *m_pfnOnJobEnd )( CJob &job ) = nullptr;
	// The parsed body of the starting message (see CJob::GetStartingMsgBody).
	google::protobuf::Message *( *m_pfnGetStartingMsgBody )( CJob &job ) = nullptr;
	// Frees a body handed out by m_pfnGetStartingMsgBody.
	void ( *m_pfnDeleteMsgBody )( google::protobuf::Message *pBody ) = nullptr;
	// Claims the memory of the held-message list (the messages are shared, not the job's).
	void ( *m_pfnValidateNetPackets )( CJob &job, CValidator &validator ) = nullptr;
};
void SetJobMsgHooks( const JobMsgHooks_t &hooks );
const JobMsgHooks_t &GetJobMsgHooks();

// The parsed body of a starting message; the deleter is the message layer's.
typedef std::unique_ptr< google::protobuf::Message, void ( * )( google::protobuf::Message * ) > JobMsgBodyPtr_t;

// Held messages: one reference each (the layer above builds the list; here it is only read).
class CJobNetPackets;

// Told when a job first runs (its answer is kept as the job's tag), after each pause of a job with a
// non-zero tag, and when such a job ends.
class IJobStartListener
{
public:
	virtual int32_t OnJobStarted( CJob &job ) = 0;
	virtual void OnJobResumed( CJob &job, uint64_t usecRunBeforePause, uint64_t usecPaused, const char *pchWaitReason, const char *pchYieldInfo ) = 0;
	virtual void OnJobEnded( CJob &job, uint64_t usecLifetime ) = 0;

protected:
	~IJobStartListener() = default;
};

// The running job; null outside jobs.
extern CJob *g_pJobCur;

class CJob
{
public:
	// pchName is kept by pointer (null: the class name).
	CJob( CJobMgr &jobMgr, const char *pchName );
	virtual ~CJob();
	CJob( const CJob & ) = delete;
	CJob &operator=( const CJob & ) = delete;

	virtual void SetJobType( const JobType_t *pJobType );
	virtual uint32_t GetReservedUInt32() { return 0xFFFFFFFF; }
	virtual void Validate( CValidator &validator, const char *pchName );
	virtual bool BIgnoreForQuiescence() { return m_bIgnoreForQuiescence; }
	// The body of the starting message parsed with the prototype of the job type's creation message;
	// null without a type prototype, a starting message in protobuf format, or a body that parses.
	virtual JobMsgBodyPtr_t GetStartingMsgBody();
	// A derived job appends lines that describe it (used by the warnings and LogAbort).
	virtual void AddJobDescription( CUtlStringBuilder & ) {}
	// A value of the job under the category report's value key; false: none.
	virtual bool GetReservedInt64( const char *pchKey, CUtlString *pValue )
	{
		( void )pchKey;
		( void )pValue;
		return false;
	}
	// Why the job must not be aborted at its caller deadline; null: it may be.
	virtual const char *GetNoAbortOnCallerDeadlineReason() { return m_pchNoAbortReason ? m_pchNoAbortReason : "never"; }
	virtual void OnCallerDeadlineReached();
	virtual void ReservedHook() {}
	virtual uint64_t GetPauseTimeoutMicroseconds( EJobPauseReason ePauseReason );
	virtual CUtlString GetReservedString() { return CUtlString(); }
	// The job's work; false marks it failed.
	virtual bool BYieldingRunJobBody( void *pvStartParam );
	virtual bool BYieldingRunJobBodyFromMsg( IMsgNetPacket *pNetPacket );
	virtual bool BReservedFlag() { return true; }

	// Runs the job at once, up to its first pause.
	void StartJob( void *pvStartParam );
	// The job first runs in the manager's next yield pass.
	void StartJobQueued() { StartJobQueued( false ); }
	void StartJobQueued( bool bFromNetMsg );
	// For a job that must go without running to its end.
	void AbandonAndDelete();

	JobID_t GetJobID() const { return m_JobID; }
	EJobPauseReason GetPauseReason() const { return m_ePauseReason; }
	bool BCallerDeadlineTriggered() const { return m_bCallerDeadlineTriggered; }
	const char *GetWaitReason() const { return m_pchWaitReason; }
	const char *GetYieldInfo() const { return m_sYieldInfo.Get(); }
	const char *GetWaitDetails() const { return m_sWaitDetails.Get(); }
	int32_t GetNumCurrentJobsOfType() const;
	int64_t GetMicrosecsUntilCallerDeadline() const { return -m_STimeCallerDeadline.LMicroSecsPassed(); }
	bool BHasCallerDeadline() const { return m_STimeCallerDeadline.LTime() != k_lSTimeJobNever; }
	const char *GetName();
	CJobMgr &GetJobMgr() const { return *m_pJobMgr; }
	// The message that started the job, while the job still holds it; null otherwise.
	IMsgNetPacket *GetStartingNetPacket() const { return m_bHasStartMsg ? m_pStartNetPacket : nullptr; }
	const JobType_t *GetJobType() const { return m_pJobType; }
	// The record of the message type that starts jobs of this job's type; null without one.
	const MessageInfo_t *GetCreationMessageInfo() const { return m_pJobType ? m_pJobType->m_pCreationMessageInfo : nullptr; }

	bool BJobFailed() const { return m_bJobFailed; }
	bool BLockFailed() const { return m_bLockFailed; }
	bool BTimedOut() const { return m_bTimedOut; }
	bool BHadLongInteryield() const { return m_bHadLongInteryield; }
	int32_t GetLongInteryieldCount() const { return m_cLongInteryields; }
	int64_t GetLongInteryieldTicks() const { return m_llTicksLongInteryields; }
	int64_t GetRunTicksTotal() const { return m_llTicksRunTotal; }
	// The tick the running span began at (the last resume).
	int64_t GetRunSpanStartTicks() const { return m_llTicksRunSpan; }
	HCoroutine GetCoroutine() const { return m_hCoroutine; }
	int32_t GetLockAttempts() const { return m_cLockAttempts; }
	int32_t GetLockWaits() const { return m_cLockWaits; }
	int32_t GetLocksHeldCount() const { return m_vecLocks.Count(); }
	CLock *GetLockWaitingOn() const { return m_pWaitingOnLock; }

	// Keeps a reason only when none is set, and the info only when the yield info is empty.
	void SetWaitReason( const char *pchReason, const char *pchInfo );
	// "/src/" stripped, at most 127 characters; an empty text clears it.
	void SetYieldInfo( const char *pchInfo );

	// The switch steps the manager and the lock code drive.
	void Resume();
	void Pause( EJobPauseReason ePauseReason );
	void AccumulateRunTime();
	void Heartbeat();

	// Waits: each must be called by the running job itself; false when the job was timed out (and for
	// the work-item, sleep and yield waits also when it was aborted).
	bool BYieldingWaitTime( uint32_t cMicroseconds, const char *pchFunction = nullptr );
	bool BYieldingWaitTimeWithLimit( uint32_t cMicroseconds, const CSTime &stimeStart, int64_t cMicrosecondsLimit, const char *pchFunction = nullptr );
	bool BYieldingWaitTimeWithLimitRealTime( uint32_t cMicroseconds, uint32_t rtStart, int32_t cSecondsLimit, const char *pchFunction = nullptr );
	bool BYieldingWaitOneFrame( const char *pchFunction = nullptr );
	bool BYield();
	bool BYieldIfNeeded( const char *pchYieldInfo = nullptr, bool *pbYielded = nullptr );
	// Queues the item on the pool (the manager's own when null) and waits for its completion; false at
	// once when the pool takes nothing (no thread could be made for it, or it is stopping).
	bool BYieldingWaitForWorkItem( CWorkItem *pItem, CWorkThreadPool *pPool = nullptr );
	// For work already handed elsewhere that reports its completion by this job's id.
	bool BYieldingWaitForSubmittedWork( const char *pchWaitReason, const char *pchInfo, JobID_t jobIDWaitingOn );
	bool BYieldingWaitForSubmittedWork( const char *pchWaitReason, int cWorkItems, const char *pchInfo, JobID_t jobIDWaitingOn );
	bool BYieldingAsyncRead( int *pnResult, void **ppData, const char *pchInfo = nullptr );
	bool BYieldingAsyncWrite( int *pnResult, void **ppData, const char *pchInfo = nullptr );
	bool BYieldingWaitForIOCompletion();
	bool BYieldingWaitForGenericData( void *pDest );
	// Futures: false only when the job was timed out.
	bool BYieldingWaitForFuture( const char *pchWaitReason, CFutureSharedStateBase *pState, int64_t cMicrosecondsLimit, const char *pchInfo );
	bool BYieldingWaitForAllFutures( const char *pchWaitReason, const CUtlVector< CFutureSharedStateBase * > &vecStates, int64_t cMicrosecondsLimit,
		const char *pchInfo );
	// Marks the state ready and wakes the job waiting for it.
	void SignalFuture( CFutureSharedStateBase *pState );

	// Job locks: serialise jobs, first come first served, handed over directly on release.
	bool BYieldingAcquireLock( CLock *pLock, const char *pchInfo = nullptr );
	void ReleaseLock( CLock *pLock );
	void TakeLock( CLock *pLock );
	void DropLock( CLock *pLock );
	void PassLockToJob( CJob *pNewJob, CLock *pLock );
	void ReleaseLockAndWakeWaiters( CLock *pLock );
	void AddJobToLockWaitQueue( CJob *pJob );

	// Wait details: "wait details: [name] - text", shown while the job waits.
	void SetWaitDetails( const char *pchName, const char *pchText );
	void SetWaitDetails( const char *pchName, const CUtlString &sText );
	bool BWaitDetailsMatch( const char *pchName, const char *pchText ) const;

	// The caller deadline: reached, the job is aborted unless it names a reason not to be.
	void SetCallerDeadlineMS( int64_t msFromNow );
	void SetCallerDeadlineMicroseconds( int64_t usecFromNow );
	void ClearCallerDeadline();
	bool BDisableCallerDeadlineAbort( const char *pchReason );
	void ClearNoAbortReason();
	void LogAbort( const char *pchReason );

	CUtlString GetWaitDescription();
	const char *GetPauseReasonText() const;
	void SetCaller( CJob *pCallerJob );
	CUtlString GetCallerChain();
	// Messages: held messages (see the message layer for the members that take them).
	void AddNetPacket( IMsgNetPacket *pNetPacket, JobID_t jobIDSource );
	void ReleaseNetPacket( IMsgNetPacket *pNetPacket );
	bool BHoldsNetPacket( IMsgNetPacket *pNetPacket ) const;
	int GetNetPacketCount() const;
	// Null for a released starting message.
	IMsgNetPacket *GetNetPacket( int i ) const;
	// A job started from a message, and whether its body is the message entry point.
	void InitFromNetworkMsg( IMsgNetPacket *pNetPacket, JobID_t jobIDSource, bool bRunJobFromMsgEntryPoint );
	void StartJobFromNetworkMsg( IMsgNetPacket *pNetPacket, JobID_t jobIDSource );
	bool BHasStartMsg() const { return m_bHasStartMsg; }
	// Message waits: false on time-out, abort, a failure notice from the job waited for, or a message
	// of another type than eMsg (0: any). usecTimeout 0 means no deadline.
	bool BYieldingWaitForMsg( IMsgNetPacket **ppNetPacket, int32_t eMsg, int64_t usecTimeout );
	bool BYieldingWaitForMsg( CProtoBufMsgBase &msg, int32_t eMsg, int64_t usecTimeout );
	// The struct forms: the message becomes a view of the received packet, which the job holds.
	bool BYieldingWaitForMsg( CMsgBase_t< StructMsgHdr_t > &msg, int32_t eMsg, int64_t usecTimeout );
	bool BYieldingWaitForMsg( CMsgBase_t< ClientStructMsgHdr_t > &msg, int32_t eMsg, int64_t usecTimeout );
	bool BYieldingWaitForMsgs( int *pcReceived, int cMsgs, IMsgNetPacket **rgpNetPackets );
	bool BYieldingWaitForServiceMethodResponse( CProtoBufMsgBase &msgResponse, const char *pchMethod, int nSeqNum, int64_t usecTimeout );
	// The jobs waiting for this job's reply, with the connection each request came on.
	void AddDependentJob( JobID_t jobID, uint32_t hConnection );
	void RemoveDependentJob( JobID_t jobID );
	int GetDependentJobCount() const { return m_mapJobsDependentOnUs.Count(); }
	static bool BAsyncSendReply( const void *pubMsg, uint32_t cubMsg, uint32_t hConnection );
	// Sends the message on as this job and relays the answer to the message's source job.
	bool BYieldingForwardMsgAndRelayReply( CMsgBase_t< StructMsgHdr_t > &msg, uint32_t hConnection );
	// The routing compares a reply's sender with this; -1: any.
	void SetWaitingOnMessageFrom( int32_t nSenderID ) { m_nWaitingOnMessageFrom = nSenderID; }
	int32_t GetWaitingOnMessageFrom() const { return m_nWaitingOnMessageFrom; }

	// Called by the network sends right after they counted one more in m_cNetSends.
	void CheckInsaneNetSends();
	// Notes a use of a numbered resource (above 11 counts as 11) and whether the job held a lock; the
	// first 100 are kept for the job statistics.
	void RecordResourceAccess( uint8_t nResource );

	// Sends made while this job was current; the network core counts them.
	uint32_t m_cNetSends = 0;
	// Set by LogAbort; from then on the job's message, work-item, sleep and yield waits fail.
	bool m_bAborted = false;

protected:
	// Derived jobs may set these.
	bool m_bUnmonitored = false;
	bool m_bIgnoreForQuiescence = false;
	bool m_bKeepWaitDetails = false;
	// Further failure and time-out marks that the job statistics count.
	bool m_bReservedFailure1 = false;
	bool m_bReservedFailure2 = false;
	bool m_bReservedTimedOut = false;

private:
	friend class CJobMgr;
	friend class CJobFuncs;
	friend class CLock;
	friend struct JobTimeout_t;

	struct ResourceAccessRecord_t
	{
		uint8_t m_nResource;
		bool m_bHeldLocks;
	};

	static void JobEntry( void *pvJob );
	// The message layer's hooks (see JobMsgHooks_t), defined there.
	static void OnJobEndForMsgs( CJob &job );
	static google::protobuf::Message *StartingMsgBodyForMsgs( CJob &job );
	static void ValidateNetPacketsForMsgs( CJob &job, CValidator &validator );
	static void InstallJobMsgHooks();
	// The jobs whose descriptions are being built further up: a link back ends the description.
	CUtlString GetWaitDescription( CUtlVector< const CJob * > &vecPath );
	void StartChecks();
	void WaitForThreadFuncWorkItemBlocking( bool bMarkAbandoned );
	// Turns the creation tick into the lifetime and records the job's statistics, once: before the
	// derived part is destroyed, so the statistics see the whole job (its description).
	void RecordEnd();
	void CheckInteryield( int64_t llSpanTicks );

	CJobMgr *m_pJobMgr;
	const JobType_t *m_pJobType = nullptr;
	const char *m_pchJobName;
	JobID_t m_JobID;
	void *m_pvStartParam = nullptr;
	HCoroutine m_hCoroutine = 0;

	bool m_bWorkItemCancelled : 1 = false;
	bool m_bWaitingForJobFuncs : 1 = false;
	bool m_bStarted : 1 = false;
	bool m_bEndRecorded : 1 = false;
	bool m_bHasStartMsg : 1 = false;
	bool m_bRunJobFromMsgEntryPoint : 1 = false;

	int32_t m_cOutstandingWorkItems = 0;

	bool m_bJobFailed : 1 = false;
	bool m_bLockFailed : 1 = false;
	bool m_bHadLongInteryield : 1 = false;
	bool m_bTimedOutWaitingForMsg : 1 = false;
	bool m_bTimedOut : 1 = false;

	bool m_bCallerDeadlineTriggered = false;

	const char *m_pchWaitReason = nullptr;
	CUtlString m_sYieldInfo;
	CUtlString m_sWaitDetails;
	int32_t m_cLockAttempts = 0;
	int32_t m_cLockWaits = 0;
	uint32_t m_cNetSendsAtLastReport = 0;
	EJobPauseReason m_ePauseReason = k_EJobPauseReasonNotStarted;
	CSTime m_STimeCreated;
	CSTime m_STimeSwitched;
	CSTime m_STimeNextHeartbeat;
	CSTime m_STimePauseTimeout;
	int64_t m_llTicksRunSpan = 0;
	int64_t m_llTicksCreated = 0;
	int64_t m_llTicksPaused = 0;
	int64_t m_llTicksRunTotal = 0;
	int32_t m_cLongInteryields = 0;
	int64_t m_llTicksLongInteryields = 0;
	CJob *m_pJobPrev = nullptr;
	int64_t m_nTraceContext = 0;
	CSTime m_STimeCallerDeadline;
	const char *m_pchNoAbortReason = nullptr;
	CUtlString m_sCaller;
	// Jobs that sent this one a request and wait for its reply, with the connection it came on.
	CUtlMap< JobID_t, uint32_t, int, JobIDLess_t > m_mapJobsDependentOnUs;
	CUtlVector< ResourceAccessRecord_t > m_vecResourceAccessRecord;
	CUtlVector< CLock * > m_vecLocks;
	// The states of an open future wait, each with a reference the wait holds. Kept here and not on
	// the job's stack, which is never resumed when the job is deleted while paused in the wait.
	CUtlVector< CFutureSharedStateBase * > m_vecFutureWaitStates;
	CLock *m_pWaitingOnLock = nullptr;
	CJob *m_pNextJobInLineForLock = nullptr;
	// The work item waited for (reason 8), or the address generic data goes to (reason 13).
	void *m_pWaitingOnWorkItem = nullptr;
	JobID_t m_JobIDWaitingOn;
	int32_t m_nStartListenerTag = 0;
	int32_t m_nWaitingOnMessageFrom = -1;
	// Null until the job takes its first message in.
	CJobNetPackets *m_pNetPackets = nullptr;
	// The starting message while it is held (a reference in m_pNetPackets keeps it alive).
	IMsgNetPacket *m_pStartNetPacket = nullptr;
};

// Runs the item on the pool through the current job and checks that it is not left running.
bool BYieldingRunWorkItem( CWorkItem *pItem, CWorkThreadPool *pPool );
bool BIsOnJobStack( const void *pAddress );
// An object handed to another thread must not live on a job's stack: the stack moves while it waits.
void AssertNotOnJobStack( const void *pAddress );
