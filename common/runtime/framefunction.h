// Frame functions: named callbacks that the main thread runs once or several times per frame, each
// with its own 5,000 us time limit, kept in one list per frame type by a CFrameFunctionMgr. The
// manager and every frame function belong to the main thread; only CQueuedLambdaRunner::QueueFunction
// may be called from other threads. BRun is not reentrant.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "zuza0/tslist.h"

class CValidator;
class CFrameFunctionMgr;

enum EFrameType : int32_t
{
	k_EFrameTypeRunOnce = 0,
	k_EFrameTypeRunUntilCompleted = 1,
	k_EFrameTypeRunUntilCompletedLowPri = 2,
	k_EFrameTypeMax = 3, // the number of types; not a valid type
};

// The limit every frame function receives, and the frame loop's budget: ticks of Plat_GetTicks.
// A clock that steps back does not end the limit early: the deadline moves back by the same span.
class CFrameTimeLimit
{
public:
	CFrameTimeLimit() = default;
	explicit CFrameTimeLimit( uint64_t cMicroSecLimit ) { SetLimit( cMicroSecLimit ); }

	// Starts now and ends cMicroSecLimit microseconds later.
	void SetLimit( uint64_t cMicroSecLimit );
	// The same from a given start tick.
	void SetLimitFrom( uint64_t ulStartTick, uint64_t cMicroSecLimit );
	bool BLimitReached();
	// The test against a given tick reading (Plat_GetTicks in BLimitReached).
	bool BLimitReachedAt( uint64_t ulNowTick );

	uint64_t m_ulStartTick = 0;
	uint64_t m_ulDeadlineTick = 0;
};

// What a frame function's run costs in its history: whole milliseconds in microseconds (a 0.7 ms run
// records 0). A clock that stepped back counts as one tick.
uint32_t FrameFunctionRunTimeForHistory( uint64_t ulStartTick, uint64_t ulNowTick, uint64_t ulTicksPerSecond );

class CBaseFrameFunction
{
public:
	// Names longer than 63 characters are cut after an assertion.
	CBaseFrameFunction( const char *pchName, EFrameType eFrameType );
	virtual ~CBaseFrameFunction();
	CBaseFrameFunction( const CBaseFrameFunction & ) = delete;
	CBaseFrameFunction &operator=( const CBaseFrameFunction & ) = delete;

	// True: the function has more work.
	virtual bool BRun( CFrameTimeLimit *pLimitTimer ) = 0;
	// True: the manager owns the object and deletes it at Shutdown.
	virtual bool BIsStatic() = 0;

	void SetName( const char *pchName );
	const char *GetName() const { return m_rgchName; }
	EFrameType GetFrameType() const { return m_eFrameType; }
	// Moves a registered function to the end of the new type's list; an unregistered function keeps
	// its type.
	void SetFrameType( EFrameType eFrameType );

	void RecordRunTime( uint32_t unMicroSec );
	// At least two of the five recent runs took longer than unMicroSec.
	bool BRecentRunTimesExceed( uint32_t unMicroSec ) const;
	bool BHadMoreWorkLastFrame() const { return m_bHadMoreWorkLastFrame; }
	const uint32_t *GetRunHistory() const { return m_rgunMicroSecRunHistory; }
	int GetHistoryIndex() const { return m_iHistory; }
	bool BIsRegistered() const { return m_pFrameFunctionMgr != nullptr; }

private:
	friend class CFrameFunctionMgr;

	EFrameType m_eFrameType;
	char m_rgchName[ 64 ];
	uint32_t m_rgunMicroSecRunHistory[ 5 ];
	int32_t m_iHistory;
	bool m_bHadMoreWorkLastFrame;
	CFrameFunctionMgr *m_pFrameFunctionMgr;
};

// A plain function; made and deleted by the manager (RegisterStaticFunction, Shutdown).
class CStaticFrameFunction : public CBaseFrameFunction
{
public:
	typedef bool ( *FrameFunc_t )( CFrameTimeLimit * );

	CStaticFrameFunction( const char *pchName, EFrameType eFrameType, FrameFunc_t pfn ) : CBaseFrameFunction( pchName, eFrameType ), m_pfn( pfn ) {}

	bool BRun( CFrameTimeLimit *pLimitTimer ) override { return m_pfn( pLimitTimer ); }
	bool BIsStatic() override { return true; }

private:
	FrameFunc_t m_pfn;
};

// A member function of an owner object; normally a member of that owner, which must deregister it
// (or destroy it) before the manager shuts down.
template < class T >
class CFrameFunction : public CBaseFrameFunction
{
public:
	typedef bool ( T::*MemberFrameFunc_t )( CFrameTimeLimit * );

	CFrameFunction( const char *pchName, EFrameType eFrameType ) : CBaseFrameFunction( pchName, eFrameType ) {}
	CFrameFunction( T *pObj, MemberFrameFunc_t pfn, const char *pchName, EFrameType eFrameType )
		: CBaseFrameFunction( pchName, eFrameType ), m_pObj( pObj ), m_pfn( pfn )
	{
	}

	void SetTarget( T *pObj, MemberFrameFunc_t pfn )
	{
		m_pObj = pObj;
		m_pfn = pfn;
	}

	bool BRun( CFrameTimeLimit *pLimitTimer ) override { return ( m_pObj->*m_pfn )( pLimitTimer ); }
	bool BIsStatic() override { return false; }

private:
	T *m_pObj = nullptr;
	MemberFrameFunc_t m_pfn = nullptr;
};

// Runs callables queued from any thread on the thread that runs its frame function, first queued
// first run, testing the limit after each one. Callables still queued at Shutdown are destroyed unrun.
class CQueuedLambdaRunner
{
public:
	struct QueuedFunction_t
	{
		const char *m_pchName; // not owned; must live until the callable has run
		std::function< void() > m_Func;
	};

	CQueuedLambdaRunner();
	~CQueuedLambdaRunner();
	CQueuedLambdaRunner( const CQueuedLambdaRunner & ) = delete;
	CQueuedLambdaRunner &operator=( const CQueuedLambdaRunner & ) = delete;

	// Any thread. The callable is moved in; the caller's is left empty.
	void QueueFunction( const char *pchName, std::function< void() > &&func );
	bool BFrameFuncRunQueuedFunctions( CFrameTimeLimit *pLimitTimer );
	void RegisterFrameFunction( CFrameFunctionMgr *pMgr );
	void Shutdown();
	int GetQueuedCount() const { return m_cQueued.load( std::memory_order_acquire ); }
	void Validate( CValidator &validator, const char *pchName );

private:
	CFrameFunctionMgr *m_pFrameFunctionMgr = nullptr;
	CTSQueue< QueuedFunction_t * > m_Queue;
	std::atomic< int32_t > m_cQueued{ 0 };
	CFrameFunction< CQueuedLambdaRunner > m_FrameFunction;
};

class CFrameFunctionMgr
{
public:
	CFrameFunctionMgr();
	~CFrameFunctionMgr();
	CFrameFunctionMgr( const CFrameFunctionMgr & ) = delete;
	CFrameFunctionMgr &operator=( const CFrameFunctionMgr & ) = delete;

	// A second registration of the same object puts it in the list twice.
	void Register( CBaseFrameFunction *pBaseFrameFunction );
	void RegisterStaticFunction( CStaticFrameFunction::FrameFunc_t pfn, const char *pchName, EFrameType eFrameType );
	void Deregister( CBaseFrameFunction *pBaseFrameFunction );

	// Runs every function of the type once, the last registered first; true when any had more work.
	// The ticks spent are added to *pTicksElapsed when it is given.
	bool BRun( EFrameType eFrameType, uint64_t *pTicksElapsed );

	// Drops the queued callables, deletes the static functions and asserts for every member function
	// still registered.
	void Shutdown();

	void GetFunctionsWithMoreWork( EFrameType eFrameType, CUtlVector< CUtlString > &vecNames );
	void DumpFrameFunctions();
	void Validate( CValidator &validator, const char *pchName );

	CQueuedLambdaRunner &GetQueuedLambdaRunner() { return m_QueuedLambdaRunner; }
	// The list of one type, null slots included (for diagnostics and tests).
	const CUtlVector< CBaseFrameFunction * > &GetFrameFunctions( EFrameType eFrameType ) const { return m_VecPFrameFunction[ eFrameType ]; }

private:
	CUtlVector< CBaseFrameFunction * > m_VecPFrameFunction[ k_EFrameTypeMax ];
	bool m_bRunning = false;
	CQueuedLambdaRunner m_QueuedLambdaRunner;
};

extern CFrameFunctionMgr g_FrameFunctionMgr;
