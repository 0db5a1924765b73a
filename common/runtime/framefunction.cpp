// Frame functions, the frame-function manager and the queued-lambda runner.
#include "common/runtime/framefunction.h"

#include <cstring>
#include <utility>

#include "common/linuxhelpers/platformstubs.h"
#include "common/logging/logger.h"
#include "raro1/convar.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"
#include "zuza0/tracemarker.h"
#include "zuza0/validator.h"

// Constructed during static initialization, and its constructor already registers the
// queued-lambda runner.
CFrameFunctionMgr g_FrameFunctionMgr;

namespace
{
// Five milliseconds for each function in a pass, not for the pass as a whole. Nothing interrupts a
// function that overruns; it has to ask the limit timer itself.
constexpr uint64_t k_cMicroSecFrameFunctionLimit = 5000;
constexpr int k_nBudgetGroupUnaccounted = 0;
constexpr int k_cDumpLinesPerFlush = 30;

// Indexed by EFrameType, so the order must follow the enumeration.
const char *const k_rgpchFrameTypeNames[ k_EFrameTypeMax ] = { "RunOnce", "RunUntilCompleted", "RunUntilCompletedLowPri" };

// The lists exist only for the three real types; anything else is refused after the report.
bool BValidFrameType( EFrameType eFrameType )
{
	const bool bValid = eFrameType >= 0 && eFrameType < k_EFrameTypeMax;
	Assert( eFrameType < k_EFrameTypeMax );
	return bValid;
}

// Only opens an empty profiler scope when a run is slow enough to look at; no message is written.
ConVar bEnableFrameFuncOverageWarnings( "@bEnableFrameFuncOverageWarnings", "0", FCVAR_REPLICATED,
										"This turns on the spew in SPEW_MISC at level 4, still need to adjust spew levels to see it." );

bool BFrameFuncOverageWarningsEnabled()
{
	return bEnableFrameFuncOverageWarnings.GetInt() != 0 && QProfIsActive();
}

} // namespace

// ---------------------------------------------------------------------------------------------

void CFrameTimeLimit::SetLimit( uint64_t cMicroSecLimit )
{
	SetLimitFrom( Plat_GetTicks(), cMicroSecLimit );
}

void CFrameTimeLimit::SetLimitFrom( uint64_t ulStartTick, uint64_t cMicroSecLimit )
{
	m_ulStartTick = ulStartTick;
	// Multiplied before dividing, so short limits are not rounded away: 5000 microseconds at
	// 1000000000 ticks per second give 5000000 ticks.
	m_ulDeadlineTick = ulStartTick + Plat_GetTicksPerSecond() * cMicroSecLimit / 1000000;
}

bool CFrameTimeLimit::BLimitReached()
{
	return BLimitReachedAt( Plat_GetTicks() );
}

bool CFrameTimeLimit::BLimitReachedAt( uint64_t ulNowTick )
{
	if ( ulNowTick < m_ulStartTick )
		m_ulDeadlineTick = m_ulDeadlineTick + ulNowTick - m_ulStartTick;
	// Reaching the deadline tick counts as reached, so a limit of 0 is used up from the start.
	return ulNowTick >= m_ulDeadlineTick;
}

// Cuts the run time to whole milliseconds and expresses it in microseconds: 2700000 ticks at
// 1000000000 per second become 2000, and a run under a millisecond is stored as 0. A clock that
// went backwards counts as one tick instead of wrapping to a huge value. The tick rate must not be
// 0.
uint32_t FrameFunctionRunTimeForHistory( uint64_t ulStartTick, uint64_t ulNowTick, uint64_t ulTicksPerSecond )
{
	const uint64_t ulTicks = ulNowTick < ulStartTick ? 1 : ulNowTick - ulStartTick;
	const uint64_t ulMilliSec = ( 1000 * ulTicks ) / ulTicksPerSecond;
	return ( uint32_t )ulMilliSec * 1000u;
}

// ---------------------------------------------------------------------------------------------

CBaseFrameFunction::CBaseFrameFunction( const char *pchName, EFrameType eFrameType )
	: m_eFrameType( eFrameType ), m_rgchName{}, m_rgunMicroSecRunHistory{}, m_iHistory( 0 ), m_bHadMoreWorkLastFrame( false ),
	  m_pFrameFunctionMgr( nullptr )
{
	Assert( eFrameType < k_EFrameTypeMax );
	// A null name is reported and ignored, which leaves the zeroed array as an empty name.
	SetName( pchName );
}

CBaseFrameFunction::~CBaseFrameFunction()
{
	// A function still in a list takes itself out, so the manager keeps no pointer to a destroyed
	// object. The manager clears this pointer first when it deletes a function on its own.
	if ( m_pFrameFunctionMgr )
		m_pFrameFunctionMgr->Deregister( this );
}

void CBaseFrameFunction::SetName( const char *pchName )
{
	Assert( pchName );
	if ( !pchName )
		return;
	// A name that is too long is reported, then copied only as far as the array allows.
	AssertMsg( strlen( pchName ) < sizeof( m_rgchName ), "Q_strlen( pchName ) < Q_ARRAYSIZE( m_rgchName )" );
	Q_strncpy( m_rgchName, pchName, sizeof( m_rgchName ) );
}

void CBaseFrameFunction::SetFrameType( EFrameType eFrameType )
{
	// Only a registered function can change its type; an unregistered one keeps the type it was
	// built with.
	if ( eFrameType == m_eFrameType || !m_pFrameFunctionMgr )
		return;
	// Refused before the function leaves its list, so a bad type never unregisters it.
	if ( !BValidFrameType( eFrameType ) )
		return;
	CFrameFunctionMgr *pMgr = m_pFrameFunctionMgr;
	// Deregister finds the list through the current type, so the type may change only after it and
	// before Register. It also clears m_pFrameFunctionMgr, which is why the manager was saved in a
	// local.
	pMgr->Deregister( this );
	m_eFrameType = eFrameType;
	pMgr->Register( this );
}

// Keeps the latest run times in a ring: m_iHistory is the slot to write next, so a full ring loses
// its oldest entry. An index outside the array is reported and set back to 0 before anything is
// written.
void CBaseFrameFunction::RecordRunTime( uint32_t unMicroSec )
{
	const int32_t cSlots = ( int32_t )( sizeof( m_rgunMicroSecRunHistory ) / sizeof( m_rgunMicroSecRunHistory[ 0 ] ) );
	AssertMsg( m_iHistory >= 0 && m_iHistory < cSlots, "m_iHistory < Q_ARRAYSIZE( m_rgunMicroSecRunHistory )" );
	if ( m_iHistory < 0 || m_iHistory >= cSlots )
		m_iHistory = 0;
	m_rgunMicroSecRunHistory[ m_iHistory ] = unMicroSec;
	m_iHistory = ( m_iHistory + 1 ) % cSlots;
}

// True when at least two remembered runs were longer than the given time, so one slow run is not
// enough. With a bound of 5000, the history 9000, 0, 7000, 0, 0 answers true and 9000, 0, 0, 0, 0
// false. The comparison is strict, and a run of 5.9 ms, stored as 5000, does not count.
bool CBaseFrameFunction::BRecentRunTimesExceed( uint32_t unMicroSec ) const
{
	int cOver = 0;
	for ( uint32_t unRun : m_rgunMicroSecRunHistory )
		cOver += unRun > unMicroSec;
	return cOver >= 2;
}

// ---------------------------------------------------------------------------------------------

CQueuedLambdaRunner::CQueuedLambdaRunner()
	: m_FrameFunction( this, &CQueuedLambdaRunner::BFrameFuncRunQueuedFunctions, "CQueuedLambdaRunner::BFrameFuncRunQueuedFunctions",
					   k_EFrameTypeRunUntilCompleted )
{
}

CQueuedLambdaRunner::~CQueuedLambdaRunner()
{
	Shutdown();
}

void CQueuedLambdaRunner::QueueFunction( const char *pchName, std::function< void() > &&func )
{
	QueuedFunction_t *pRecord = new QueuedFunction_t{ pchName, std::move( func ) };
	// A moved-from std::function is left in an unspecified state; this makes the caller's object
	// reliably empty.
	func = nullptr;
	m_Queue.PushItem( pRecord );
	m_cQueued.fetch_add( 1, std::memory_order_acq_rel );
}

// Runs queued functions until the queue is empty or the time is used up. The limit is checked
// after each one, so a pass makes progress by at least one record even when the limit is already
// reached.
bool CQueuedLambdaRunner::BFrameFuncRunQueuedFunctions( CFrameTimeLimit *pLimitTimer )
{
	CTraceMarkerScope trace( "CQueuedLambdaRunner::BFrameFuncRunQueuedFunctions" );
	CQProfScope scope( "CQueuedLambdaRunner::BFrameFuncRunQueuedFunctions", k_nBudgetGroupServerMain );
	QueuedFunction_t *pRecord = nullptr;
	while ( m_Queue.PopItem( &pRecord ) )
	{
		m_cQueued.fetch_sub( 1, std::memory_order_acq_rel );
		bool bReached;
		{
			CTraceMarkerScope traceRecord( pRecord->m_pchName );
			CQProfScope scopeRecord( pRecord->m_pchName ? pRecord->m_pchName : "CQueuedLambdaRunner::QueuedFunction_t",
									 k_nBudgetGroupServerMain );
			// An empty callable would end the process; it is reported and dropped instead.
			AssertMsg( pRecord->m_Func, "CQueuedLambdaRunner: queued function '%s' is empty", pRecord->m_pchName ? pRecord->m_pchName : "" );
			if ( pRecord->m_Func )
				pRecord->m_Func();
			// Deleted before the limit is checked, so the time spent destroying whatever the
			// callable captured counts as well.
			delete pRecord;
			bReached = pLimitTimer->BLimitReached();
		}
		if ( bReached )
			break;
	}
	// Asks for another run when the limit left records behind or new ones were counted in the
	// meantime.
	return m_cQueued.load( std::memory_order_acquire ) > 0;
}

void CQueuedLambdaRunner::RegisterFrameFunction( CFrameFunctionMgr *pMgr )
{
	m_pFrameFunctionMgr = pMgr;
	pMgr->Register( &m_FrameFunction );
}

// Drops the functions still queued without running them, then takes the runner's frame function
// off the manager. A repeated call finds an empty queue and a null manager pointer and does
// nothing.
void CQueuedLambdaRunner::Shutdown()
{
	QueuedFunction_t *pRecord = nullptr;
	while ( m_Queue.PopItem( &pRecord ) )
	{
		delete pRecord;
		m_cQueued.fetch_sub( 1, std::memory_order_acq_rel );
	}
	if ( m_pFrameFunctionMgr )
	{
		if ( m_FrameFunction.BIsRegistered() )
			m_pFrameFunctionMgr->Deregister( &m_FrameFunction );
		m_pFrameFunctionMgr = nullptr;
	}
}

void CQueuedLambdaRunner::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CQueuedLambdaRunner", this, pchName );
	// Only the owner's thread validates, while no frame runs: the queue holds still.
	m_Queue.ForEachNode( [ &validator ]( const TSLNodeBase_t *pNode ) { validator.ClaimAlignedMemory( pNode ); },
		[ &validator ]( QueuedFunction_t *pRecord ) {
			validator.Push( "CQueuedLambdaRunner::QueuedFunction_t", pRecord, "QueuedFunction_t" );
			validator.ClaimMemory( pRecord );
			validator.Pop();
		} );
	validator.Pop();
}

// ---------------------------------------------------------------------------------------------

CFrameFunctionMgr::CFrameFunctionMgr()
{
	CallPlatformOneTimeHookOnce();
	// Done in the constructor body, when the lists that take the registration are already
	// constructed.
	m_QueuedLambdaRunner.RegisterFrameFunction( this );
}

CFrameFunctionMgr::~CFrameFunctionMgr()
{
	Shutdown();
}

void CFrameFunctionMgr::Register( CBaseFrameFunction *pBaseFrameFunction )
{
	// A refused function stays out of the lists and its manager pointer is not set, so the caller
	// can tell from BIsRegistered.
	if ( !BValidFrameType( pBaseFrameFunction->GetFrameType() ) )
		return;
	Assert( *pBaseFrameFunction->GetName() );
	// The list is not searched for the function first, so it must not be registered already: a
	// second call would give it a second slot, and Deregister gives up only one.
	m_VecPFrameFunction[ pBaseFrameFunction->GetFrameType() ].Append( pBaseFrameFunction );
	pBaseFrameFunction->m_pFrameFunctionMgr = this;
}

void CFrameFunctionMgr::RegisterStaticFunction( CStaticFrameFunction::FrameFunc_t pfn, const char *pchName, EFrameType eFrameType )
{
	// The manager owns this object from its registration on and deletes it in Shutdown.
	CStaticFrameFunction *pFunction = new CStaticFrameFunction( pchName, eFrameType, pfn );
	Register( pFunction );
	// A refused registration leaves nobody to delete the object.
	if ( !pFunction->BIsRegistered() )
		delete pFunction;
}

void CFrameFunctionMgr::Deregister( CBaseFrameFunction *pBaseFrameFunction )
{
	if ( !BValidFrameType( pBaseFrameFunction->GetFrameType() ) )
		return;
	CUtlVector< CBaseFrameFunction * > &vec = m_VecPFrameFunction[ pBaseFrameFunction->GetFrameType() ];
	for ( int i = 0; i < vec.Count(); ++i )
	{
		if ( vec[ i ] != pBaseFrameFunction )
			continue;
		// m_bRunning covers the lists of all types. A function taken off another type's list
		// during a pass therefore leaves a null slot there too, and it stays until a pass over
		// that type meets it.
		pBaseFrameFunction->m_pFrameFunctionMgr = nullptr;
		// A running pass indexes the list: leave the slot for its delete pass.
		if ( m_bRunning )
			vec[ i ] = nullptr;
		else
			vec.Remove( i );
		return;
	}
	AssertMsg( false, "CFrameFunctionMgr::Deregister: function to deregister not found" );
}

// Makes one pass over the functions of a type, the last registered first, and answers whether any
// of them has more work. The elapsed ticks are added to the caller's value, so it must be
// initialized.
bool CFrameFunctionMgr::BRun( EFrameType eFrameType, uint64_t *pTicksElapsed )
{
	CQProfScope scope( "CFrameFunctionMgr::BRun", k_nBudgetGroupUnaccounted );
	if ( !BValidFrameType( eFrameType ) )
		return false;
	m_bRunning = true;
	const uint64_t ulStartTick = Plat_GetTicks();

	CUtlVector< CBaseFrameFunction * > &vec = m_VecPFrameFunction[ eFrameType ];
	bool bMoreWork = false;
	bool bSawNullSlot = false;
	// Functions registered during the pass land beyond the starting count and wait for the next one.
	for ( int i = vec.Count() - 1; i >= 0; --i )
	{
		// Fetched by index on each round, because a function that registers another one may make
		// the list move its storage.
		CBaseFrameFunction *pFunction = vec[ i ];
		if ( !pFunction )
		{
			bSawNullSlot = true;
			continue;
		}
		CQProfScope scopeSingle( "CFrameFunctionMgr::BRun - SingleFunc", k_nBudgetGroupUnaccounted );
		CFrameTimeLimit limitTimer( k_cMicroSecFrameFunctionLimit );
		bool bFunctionMoreWork;
		{
			CQProfScope scopeFunction( pFunction->GetName(), k_nBudgetGroupServerMain );
			bFunctionMoreWork = pFunction->BRun( &limitTimer );
		}
		// The function object must still exist after its own BRun, since its flag and history are
		// written here. If it deregistered itself, its slot was already passed and is removed
		// after a later pass.
		pFunction->m_bHadMoreWorkLastFrame = bFunctionMoreWork;
		bMoreWork |= bFunctionMoreWork;
		pFunction->RecordRunTime( FrameFunctionRunTimeForHistory( limitTimer.m_ulStartTick, Plat_GetTicks(), Plat_GetTicksPerSecond() ) );
		if ( BFrameFuncOverageWarningsEnabled() )
			CQProfScope scopeOverage( "CFrameFunctionMgr::BRun - OverageWarning", k_nBudgetGroupServerMain );
	}

	if ( pTicksElapsed )
		*pTicksElapsed += Plat_GetTicks() - ulStartTick;
	m_bRunning = false;

	if ( bSawNullSlot )
	{
		CQProfScope scopeDelete( "CFrameFunctionMgr::BRun - DeletePass", k_nBudgetGroupServerMain );
		// Backwards, so that removing a slot only shifts entries that have been checked already.
		for ( int i = vec.Count() - 1; i >= 0; --i )
		{
			if ( !vec[ i ] )
				vec.Remove( i );
		}
	}
	return bMoreWork;
}

void CFrameFunctionMgr::Shutdown()
{
	// First, so that the runner's own frame function is gone before the loop below deletes or
	// reports whatever is still listed.
	m_QueuedLambdaRunner.Shutdown();
	for ( CUtlVector< CBaseFrameFunction * > &vec : m_VecPFrameFunction )
	{
		for ( int i = 0; i < vec.Count(); ++i )
		{
			CBaseFrameFunction *pFunction = vec[ i ];
			if ( !pFunction )
				continue;
			if ( !pFunction->BIsStatic() )
			{
				// A function that is not static belongs to someone else, so it is reported but not
				// deleted.
				AssertMsg( false, "CFrameFunctionMgr::~CFrameFunctionMgr: non static FrameFunction[%s] still registered", pFunction->GetName() );
				continue;
			}
			// Cleared before the delete; otherwise the destructor would call Deregister and remove
			// the entry from the list being walked here.
			pFunction->m_pFrameFunctionMgr = nullptr;
			delete pFunction;
		}
		vec.Purge();
	}
}

// Appends to the caller's list without clearing it. The answer reflects each function's latest
// run.
void CFrameFunctionMgr::GetFunctionsWithMoreWork( EFrameType eFrameType, CUtlVector< CUtlString > &vecNames )
{
	if ( !BValidFrameType( eFrameType ) )
		return;
	for ( CBaseFrameFunction *pFunction : m_VecPFrameFunction[ eFrameType ] )
	{
		if ( pFunction && pFunction->m_bHadMoreWorkLastFrame )
			vecNames.Append( CUtlString( pFunction->GetName() ) );
	}
}

void CFrameFunctionMgr::DumpFrameFunctions()
{
	const CLogWatchContext context;
	for ( int iFrameType = 0; iFrameType < k_EFrameTypeMax; ++iFrameType )
	{
		const CUtlVector< CBaseFrameFunction * > &vec = m_VecPFrameFunction[ iFrameType ];
		LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 1, 1, &context, "\n%u frame functions of type %s:\n\n", ( unsigned )vec.Count(), k_rgpchFrameTypeNames[ iFrameType ] );

		CUtlString strPending;
		int cPendingLines = 0;
		for ( CBaseFrameFunction *pFunction : vec )
		{
			Assert( pFunction );
			if ( !pFunction )
				continue;
			// Most recent slot first, then the rest of the ring from the oldest.
			CUtlString strRuntimes( "Recent Runtimes(" );
			for ( int k = 0; k < 5; ++k )
			{
				// m_iHistory is the next slot to write, so adding 4 modulo 5 gives the newest.
				// With m_iHistory = 2 the slots are read as 1, 2, 3, 4, 0.
				const uint32_t unRun = pFunction->m_rgunMicroSecRunHistory[ ( pFunction->m_iHistory + 4 + k ) % 5 ];
				strRuntimes.AppendFormat( k == 0 ? "%1.4lfms" : ", %1.4lfms", unRun / 1000.0 );
			}
			strRuntimes.AppendFormat( ")" );
			if ( pFunction->m_bHadMoreWorkLastFrame )
				strPending.AppendFormat( "\t*** %s - %s - (had more work last frame!!) ***\n", pFunction->GetName(), strRuntimes.Get() );
			else
				strPending.AppendFormat( "\t%s - %s\n", pFunction->GetName(), strRuntimes.Get() );
			if ( ++cPendingLines % k_cDumpLinesPerFlush == 0 )
			{
				LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 1, 1, &context, "%s", strPending.Get() );
				strPending = "";
			}
		}
		LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 1, 1, &context, "%s\n\n", strPending.Get() );
	}
}

void CFrameFunctionMgr::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CFrameFunctionMgr", this, pchName );
	for ( CUtlVector< CBaseFrameFunction * > &vec : m_VecPFrameFunction )
	{
		vec.Validate( validator, "m_VecPFrameFunction[iFrameType]" );
		for ( CBaseFrameFunction *pFunction : vec )
		{
			// Only static functions are claimed, as the manager allocated them; the others are
			// their owners' memory.
			if ( pFunction && pFunction->BIsStatic() )
				validator.ClaimMemory( pFunction );
		}
	}
	m_QueuedLambdaRunner.Validate( validator, "m_QueuedLambdaRunner" );
	validator.Pop();
}
