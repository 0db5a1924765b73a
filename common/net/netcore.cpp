// Starting and stopping the network core: its two pools, its frame functions, the transport records
// and the main-thread checks.
#include "common/linuxhelpers/platformstubs.h"
#include "common/net/net.h"
#include "common/net/networkitems_internal.h"
#include "common/net/netmisc.h"
#include "common/net/netpacket.h"
#include "common/net/nettransport.h"
#include "common/net/recvblockcache.h"
#include "common/net/socketlayer.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/workthreadpool.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

namespace
{
// About 100 seconds. DrainAndStop turns it into ticks by multiplying by the tick rate before
// dividing by 1000000: at 1000000000 ticks a second the product is 10^17, which still fits in 64
// bits.
constexpr uint64_t k_cMicroSecDrainLimit = 100000000;
constexpr uint32_t k_cMillisecDrainSleep = 10;
constexpr int k_cResolverStackSize = 32768;

// Null unless a test has set it; ~CNetFrameFunction then passes it the name of each function being
// deleted.
void ( *s_pfnFrameFunctionDeletedObserver )( const char * ) = nullptr;

// Indexed directly by EConnectionType, so RegisterTransport and GetTransport check the range
// first. The core doesn't delete these objects; an empty slot means that no transport is
// registered for that type.
INetTransport *s_rgpTransports[ 4 ] = {};

// Prepares a socket the completion-port manager accepted, with the socket type and flags its accept
// was started with. Runs on the manager's workers.
int PrepareAcceptedSocket( int hNewSocket, const CompletionData_t *pCompletionData )
{
	// The adjusted handle, not the one passed in, is the socket from here on. What the setup call
	// returns goes back to the manager as the hook's result.
	const int hSocket = PlatformAdjustAcceptedSocket( hNewSocket );
	const auto &accept = pCompletionData->SocketAcceptEx;
	return CNet::SetSocketNonBlockingAndBuffers( hSocket, EConnectionType( accept.nAcceptSocketType ), accept.uAcceptNetFlags );
}
} // namespace

// The core's frame functions: plain functions the manager runs, deleted by the core at Shutdown.
class CNetFrameFunction : public CStaticFrameFunction
{
public:
	using CStaticFrameFunction::CStaticFrameFunction;
	bool BRun( CFrameTimeLimit *pLimit ) override
	{
		// The scope opens before the base class runs the function, so its whole run is counted
		// under this function's name in the network budget.
		CQProfScope scope( GetName(), k_nBudgetGroupNetwork );
		return CStaticFrameFunction::BRun( pLimit );
	}
	~CNetFrameFunction() override
	{
		if ( s_pfnFrameFunctionDeletedObserver )
			s_pfnFrameFunctionDeletedObserver( GetName() );
	}
};

CWorkThreadPool *CNet::sm_pWorkThreadPool = nullptr;
CNet::NetFilterFactoryFunc_t CNet::sm_pfnNetFilterFactory = nullptr;
CWorkThreadPool *CNet::sm_pResolverThreadPool = nullptr;
// Counts open scopes over all threads, not per thread. While it is above zero, BIsMainThread
// answers true to every caller.
std::atomic< int32_t > CNet::sm_cAnyThreadScope{ 0 };
// Starts as the thread that runs static initialization, so BIsMainThread has a usable answer even
// before Init.
std::atomic< int32_t > CNet::sm_nMainThreadId{ int32_t( ThreadGetCurrentId() ) };
bool CNet::sm_bInitialized = false;
bool CNet::sm_bShuttingDown = false;
std::atomic< int32_t > CNet::sm_nMode{ 0 };
CFrameFunctionMgr *CNet::sm_pFrameFunctionMgr = nullptr;
CBaseFrameFunction *CNet::s_FrameFuncHandleCompletedWorkItems = nullptr;
CBaseFrameFunction *CNet::s_FrameFuncRunHosts = nullptr;
CBaseFrameFunction *CNet::s_FrameFuncPollConnections = nullptr;
CBaseFrameFunction *CNet::s_FrameFuncWakeUpConnections = nullptr;

void CNet::Init( int nMode, CFrameFunctionMgr *pFrameFunctionMgr )
{
	Assert( pFrameFunctionMgr );
	// Done before the early return: a repeated Init still makes its caller the main thread, but
	// leaves the mode, the manager and the pools as they were.
	SetMainThread();
	if ( sm_bInitialized )
		return;

	CallPlatformOneTimeHookOnce();
	sm_bInitialized = true;
	sm_bShuttingDown = false;
	sm_nMode.store( nMode, std::memory_order_relaxed );
	sm_pFrameFunctionMgr = pFrameFunctionMgr;

	// One worker with ordered output: the network work of every connection completes in queue order.
	sm_pWorkThreadPool = new CWorkThreadPool( "CNet Encrypt" );
	// Ordering is asked for explicitly because SetWorkThreadPoolOptions can later raise the thread
	// count, and one worker alone would then no longer guarantee it.
	sm_pWorkThreadPool->SetEnsureOutputOrdering( true );
	sm_pWorkThreadPool->SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	sm_pWorkThreadPool->SetWakeThreadsIndividually( false );

	sm_pResolverThreadPool = new CWorkThreadPool( "CNet Resolver" );
	// Up to four threads, and no ordered output is requested here: unlike network work, code that
	// uses this pool must not count on results arriving in queue order.
	sm_pResolverThreadPool->SetDynamicThreads( 4, nullptr, k_nWorkThreadGrowthAllBusy );
	sm_pResolverThreadPool->SetThreadStackSize( k_cResolverStackSize );

	if ( const int32_t nError = PlatformSocketsInit() )
		AssertFatalMsg( false, "PlatformSocketsInit failed, error %s (%d)", GetSocketErrorName( nError ), nError );
	g_CompletionPortManager.SetAcceptedSocketHook( PrepareAcceptedSocket );

	struct FrameFunction_t
	{
		// Address of the static member that receives the new function, which lets one loop fill
		// all four. Shutdown finds and clears the functions through the same members.
		CBaseFrameFunction **ppFunction;
		const char *pchPointerName;
		const char *pchName;
		EFrameType eFrameType;
		CStaticFrameFunction::FrameFunc_t pfn;
	};
	const FrameFunction_t rgFrameFunctions[] = {
		{ &s_FrameFuncHandleCompletedWorkItems, "CNet::s_FrameFuncHandleCompletedWorkItems", "CNet::BFrameHandleCompletedWorkItems", k_EFrameTypeRunUntilCompleted, BFrameFuncHandleCompletedWorkItems },
		{ &s_FrameFuncRunHosts, "CNet::s_FrameFuncRunHosts", "CNet::BFrameFuncRunHosts", k_EFrameTypeRunUntilCompleted, BFrameFuncRunHosts },
		{ &s_FrameFuncPollConnections, "CNet::s_FrameFuncPollConnections", "CNet::BFrameFuncPollConnections", k_EFrameTypeRunOnce, BFrameFuncPollConnections },
		{ &s_FrameFuncWakeUpConnections, "CNet::s_FrameFuncWakeUpConnections", "CNet::BFrameFuncWakeUpConnections", k_EFrameTypeRunOnce, BFrameFuncWakeUpConnections },
	};
	for ( const FrameFunction_t &frameFunction : rgFrameFunctions )
	{
		// DeleteFrameFunction nulls each pointer, so this holds again when Init follows a
		// Shutdown.
		AssertMsg( *frameFunction.ppFunction == NULL, "%s == NULL", frameFunction.pchPointerName );
		*frameFunction.ppFunction = new CNetFrameFunction( frameFunction.pchName, frameFunction.eFrameType, frameFunction.pfn );
		pFrameFunctionMgr->Register( *frameFunction.ppFunction );
	}

	// A WebSocket transport has to be registered before Init to get this call; registering it
	// later only fills the slot.
	if ( INetTransport *pWebSocket = GetTransport( k_EConnectionTypeWebSocket ) )
		pWebSocket->GlobalInit();
}

void CNet::Shutdown()
{
	sm_bShuttingDown = true;
	// Both pools are drained before either is deleted, because draining one runs the frame
	// function that dispatches completed items from both.
	DrainAndStopWorkThreadPools();
	delete sm_pWorkThreadPool;
	sm_pWorkThreadPool = nullptr;
	// The drain ends while items may still be queued: the disconnect items among them go now.
	ReleaseUndispatchedConnectionItems();
	delete sm_pResolverThreadPool;
	sm_pResolverThreadPool = nullptr;

	for ( EConnectionType eType : { k_EConnectionTypeTCP, k_EConnectionTypeUDP } )
	{
		// Comes after the pools are gone, so no pool worker is still running while a transport
		// shuts down.
		if ( INetTransport *pTransport = GetTransport( eType ) )
			pTransport->GlobalShutdown();
	}
	sm_mapUDPSocketOwnerCallback.Purge();
	sm_mapTCPSocketOwnerCallback.Purge();
	if ( sm_bInitialized )
		g_CompletionPortManager.SetAcceptedSocketHook( nullptr );

	// The manager pointer is cleared only after these four calls, since DeleteFrameFunction needs
	// it to deregister.
	DeleteFrameFunction( s_FrameFuncPollConnections );
	DeleteFrameFunction( s_FrameFuncHandleCompletedWorkItems );
	DeleteFrameFunction( s_FrameFuncRunHosts );
	DeleteFrameFunction( s_FrameFuncWakeUpConnections );
	sm_pFrameFunctionMgr = nullptr;
	sm_bInitialized = false;
	// The transports are gone: packets released in the last moments would otherwise outlive the process.
	FreeAllDeletedPackets();
	FreeAllRecvBlocks();
}

void CNet::DeleteFrameFunction( CBaseFrameFunction *&pFunction )
{
	// Null is accepted, so Shutdown also works when Init never ran or has already been undone.
	if ( !pFunction )
		return;
	// Deregistering comes before the delete, or the manager would be left with a pointer to freed
	// memory.
	if ( sm_pFrameFunctionMgr && pFunction->BIsRegistered() )
		sm_pFrameFunctionMgr->Deregister( pFunction );
	delete pFunction;
	pFunction = nullptr;
}

void CNet::SetWorkThreadPoolOptions( int32_t nMaxThreads, bool bPollForWork, int32_t nSignalIntervalMS )
{
	// Does nothing before Init or after Shutdown. The settings live in the pool, so a new Init
	// starts again with one worker. The resolver pool is not affected.
	if ( !sm_pWorkThreadPool )
		return;
	sm_pWorkThreadPool->SetDynamicThreads( nMaxThreads, nullptr, k_nWorkThreadGrowthQueueLength );
	sm_pWorkThreadPool->SetPollForWork( bPollForWork );
	sm_pWorkThreadPool->SetSignalIntervalMS( nSignalIntervalMS );
}

void CNet::DrainAndStopWorkThreadPools()
{
	DrainAndStopWorkThreadPool( sm_pWorkThreadPool );
	DrainAndStopWorkThreadPool( sm_pResolverThreadPool );
}

void CNet::DrainAndStopWorkThreadPool( CWorkThreadPool *pPool )
{
	// A pool that is already stopping is left alone, so its drain isn't run a second time.
	if ( pPool && !pPool->BStopping() )
		DrainAndStop( pPool );
}

void CNet::DrainAndStop( CWorkThreadPool *pPool )
{
	// Dispatches completed items on the calling thread until none waits or the time limit passes,
	// then stops the workers in either case. Items can therefore remain in the pool afterwards.
	uint64_t ulStart = Plat_GetTicks();
	uint64_t ulDeadline = ulStart + Plat_GetTicksPerSecond() * k_cMicroSecDrainLimit / 1000000;
	// Ends as soon as no completed item waits, even while items are still in process.
	while ( pPool->GetCompletedWorkItemCount() > 0 )
	{
		const uint64_t ulNow = Plat_GetTicks();
		if ( ulNow < ulStart )
		{
			// If the clock falls behind the start, the deadline moves back by the same amount.
			// With start 1000, deadline 5000 and now 400, the deadline becomes 4400 and the start
			// 400: the window is still 4000 ticks instead of growing by the jump.
			ulDeadline -= ulStart - ulNow;
			ulStart = ulNow;
		}
		if ( ulNow >= ulDeadline )
			break;
		CFrameTimeLimit limit;
		// The dispatch gets the drain's own deadline, not that of a normal frame.
		limit.m_ulStartTick = ulNow;
		limit.m_ulDeadlineTick = ulDeadline;
		BFrameFuncHandleCompletedWorkItems( &limit );
		// Sleeps only while work is pending, to give the workers time; otherwise the next pass
		// follows at once.
		if ( pPool->BHasPendingWork() )
			ThreadSleep( k_cMillisecDrainSleep );
	}
	pPool->StopWorkThreads();
}

// ---------------------------------------------------------------------------------------------
// Frame functions

bool CNet::BFrameFuncHandleCompletedWorkItems( CFrameTimeLimit *pLimit )
{
	// The results are joined with |=, which doesn't short-circuit: work left in one source never
	// keeps the others from being served in the same call.
	bool bMoreWork = false;
	if ( sm_pWorkThreadPool )
		bMoreWork |= sm_pWorkThreadPool->DispatchCompletedWorkItems( pLimit, nullptr );
	// Runs even when there is no network pool.
	bMoreWork |= BActOnConnectionItemsWithoutThread();
	if ( sm_pResolverThreadPool )
		bMoreWork |= sm_pResolverThreadPool->DispatchCompletedWorkItems( pLimit, sm_pJobMgrResolver );
	return bMoreWork;
}

bool CNet::BFrameFuncRunHosts( CFrameTimeLimit *pLimit )
{
	// Packets and receive blocks are freed on every call, whether or not a TCP transport is
	// registered. Only TCP hosts are run here.
	FreeDeletedPackets();
	FreeIdleRecvBlocks();
	INetTransport *pTCP = GetTransport( k_EConnectionTypeTCP );
	return pTCP ? pTCP->BRunHosts( pLimit ) : false;
}

// ---------------------------------------------------------------------------------------------
// Transports

void CNet::RegisterTransport( EConnectionType eType, INetTransport *pTransport )
{
	// An unknown type is reported and then ignored, so it can't write outside the array.
	// Registering a type again replaces its transport, and null empties the slot.
	AssertMsg( eType >= k_EConnectionTypeTCP && eType <= k_EConnectionTypeWebSocket, "Unknown connection type: %u", unsigned( eType ) );
	if ( eType >= k_EConnectionTypeTCP && eType <= k_EConnectionTypeWebSocket )
		s_rgpTransports[ eType ] = pTransport;
}

INetTransport *CNet::GetTransport( EConnectionType eType )
{
	return eType >= k_EConnectionTypeTCP && eType <= k_EConnectionTypeWebSocket ? s_rgpTransports[ eType ] : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Main thread

bool CNet::BIsMainThread()
{
	if ( sm_cAnyThreadScope.load( std::memory_order_acquire ) > 0 )
		return true;
	// The acquire load pairs with the release store in SetMainThread.
	return int32_t( ThreadGetCurrentId() ) == sm_nMainThreadId.load( std::memory_order_acquire );
}

void CNet::SetMainThread()
{
	sm_nMainThreadId.store( int32_t( ThreadGetCurrentId() ), std::memory_order_release );
}

void CNet::EnterAnyThreadScope()
{
	// Scopes nest and may overlap between threads: after two enters and one leave the count is 1
	// and the checks stay relaxed. Each enter needs its own leave.
	sm_cAnyThreadScope.fetch_add( 1, std::memory_order_acq_rel );
}

void CNet::LeaveAnyThreadScope()
{
	sm_cAnyThreadScope.fetch_sub( 1, std::memory_order_acq_rel );
}

// ---------------------------------------------------------------------------------------------

void CNet::ValidateStatics( CValidator &validator )
{
	// Everything up to the matching Pop is reported under this entry, so an early return in
	// between would leave it open.
	validator.Push( "CNet Globals", nullptr, "CNet" );
	sm_mapUDPSocketOwnerCallback.Validate( validator, "sm_mapUDPSocketOwnerCallback" );
	sm_mapTCPSocketOwnerCallback.Validate( validator, "sm_mapTCPSocketOwnerCallback" );
	sm_ListHConnectionToPoll.Validate( validator, "sm_ListHConnectionToPoll" );
	sm_ListHConnectionToWakeUp.Validate( validator, "sm_ListHConnectionToWakeUp" );
	sm_ListRecvThrottleGroup.Validate( validator, "sm_ListRecvThrottleGroup" );
	for ( CWorkThreadPool *pPool : { sm_pWorkThreadPool, sm_pResolverThreadPool } )
	{
		if ( !pPool )
			continue;
		// The pool object itself was allocated with new and is claimed here, before Validate is
		// called on it.
		validator.ClaimMemory( pPool );
		pPool->Validate( validator, pPool == sm_pWorkThreadPool ? "sm_pWorkThreadPool" : "sm_pResolverThreadPool" );
	}
	for ( INetTransport *pTransport : s_rgpTransports )
	{
		if ( pTransport )
			pTransport->ValidateStatics( validator );
	}
	ValidateNetPacketGlobals( validator );
	validator.Pop();
}

void CNet::SetFrameFunctionDeletedObserverForTesting( void ( *pfnObserver )( const char *pchName ) )
{
	s_pfnFrameFunctionDeletedObserver = pfnObserver;
}
