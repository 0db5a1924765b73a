// Job futures: a job waits, with a time limit, until another party signals a shared state: a promise
// fulfilled by another job, or an event set by code of the manager's thread outside any job. The wait
// answers the state's signal state (1 signalled, 2 the limit came first) or -1 when the manager timed
// the job out. Waiting on a state that is already signalled answers 1 at once.
// Everything here belongs to the job manager's thread: the reference counts are single-threaded and
// the process-wide list of live states is not locked.
#pragma once

#include <cstdint>

#include "raro1/refcount.h"
#include "raro1/utlvector.h"

class CJobMgr;
class CValidator;

enum EFutureState : int32_t
{
	k_EFutureState_Pending = 0,
	k_EFutureState_Ready = 1,
	// The time limit of a wait passed before a signal.
	k_EFutureState_TimedOut = 2,
};

class CFutureSharedStateBase : public CRefCounted< CRefCountServiceBase< true, CRefST > >
{
public:
	// Starts with one reference and links itself at the head of the list of live states.
	CFutureSharedStateBase();
	~CFutureSharedStateBase() override;
	CFutureSharedStateBase( const CFutureSharedStateBase & ) = delete;
	CFutureSharedStateBase &operator=( const CFutureSharedStateBase & ) = delete;

	// Through the process allocator, as every heap block.
	static void *operator new( size_t cub );
	static void operator delete( void *pvMem );

	// Reports this state and then, as "m_pNext", the rest of the list.
	virtual void Validate( CValidator &validator, const char *pchName );

	int GetRefCount() { return CRefCounted::GetRefCount(); }
	CFutureSharedStateBase *GetNext() const { return m_pNext; }

	// Moves from 0 to 1 on a signal and from 0 to 2 when a wait ends by its limit; only an event's
	// reset and the end of an event wait set it back to 0.
	int32_t m_eSignalState = k_EFutureState_Pending;

protected:
	bool BAllowDeleteOnRelease() override { return true; }

private:
	CFutureSharedStateBase **m_ppPrev;
	CFutureSharedStateBase *m_pNext;
};

template < class T >
class CFutureSharedState : public CFutureSharedStateBase
{
public:
	T m_Value{};
};

// The head of the list of every live state.
extern CFutureSharedStateBase *g_pAllFutureSharedStates;
void ValidateAllFutureSharedStates( CValidator &validator );

// The waiting side: holds a reference to a state.
class CJobFutureBase
{
public:
	// Adds a reference of its own.
	explicit CJobFutureBase( CFutureSharedStateBase *pState );
	virtual ~CJobFutureBase();
	CJobFutureBase( const CJobFutureBase & ) = delete;
	CJobFutureBase &operator=( const CJobFutureBase & ) = delete;

	// Must run inside a job. The state's signal state after the wait, or -1 when the job was timed
	// out (and, after the assertion, when called outside a job).
	int YieldingWait( const char *pchWaitReason, int64_t nMicroSecLimit, const char *pchWaitDetail = nullptr );
	static int YieldingWait( CFutureSharedStateBase *pState, const char *pchWaitReason, int64_t nMicroSecLimit, const char *pchWaitDetail = nullptr );

	CFutureSharedStateBase *GetState() const { return m_pObj; }

protected:
	CFutureSharedStateBase *m_pObj = nullptr;
};

// The signalling side: takes over the reference it is given.
class CJobPromiseBase
{
public:
	explicit CJobPromiseBase( CFutureSharedStateBase *pState );
	virtual ~CJobPromiseBase();
	CJobPromiseBase( const CJobPromiseBase & ) = delete;
	CJobPromiseBase &operator=( const CJobPromiseBase & ) = delete;

	// Must run inside a job; outside one it asserts and changes nothing.
	static void Signal( CFutureSharedStateBase *pState );
	void Signal() { Signal( m_pObj ); }

	CFutureSharedStateBase *GetState() const { return m_pObj; }

protected:
	CFutureSharedStateBase *m_pObj;
};

// An event that code of the manager's thread sets, inside a job or not, and a job waits for. An
// auto-reset event is unset again once a wait has returned; a manual-reset one stays set until Reset.
class CJobEvent
{
public:
	CJobEvent( CJobMgr *pJobMgr, bool bManualReset );
	~CJobEvent();
	CJobEvent( const CJobEvent & ) = delete;
	CJobEvent &operator=( const CJobEvent & ) = delete;

	// A second Set before the event is unset does nothing.
	void Set();
	// 1 at once when set; otherwise as CJobFutureBase::YieldingWait.
	int YieldingWait( const char *pchWaitReason, int64_t nMicroSecLimit, const char *pchWaitDetail = nullptr );
	void Reset();
	bool BIsSet() const { return m_pState->m_Value; }

	CFutureSharedStateBase *GetState() const { return m_pState; }

private:
	CJobMgr *m_pJobMgr;
	CFutureSharedState< bool > *m_pState;
	int32_t m_bManualReset;
};

// Tests: the limit warning is given once per process; this makes it due again.
void ResetFutureLimitWarningForTesting();
