// The updater singleton of the main unit and the teardown of the updater and the UI.
#include "kestrelexe/main.h"

#include "common/net/net.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/scheduledfunction.h"
#include "common/runtime/workthreadpool.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/kestrelupdater.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_thread.h"

namespace
{
constexpr double k_flSecondsToDrainNetwork = 2.0;
CKestrelUpdater *s_pUpdaterSingleton = nullptr;
bool s_bUpdaterSingletonDestroyed = false;
// An updater whose thread was cancelled may still be unwinding through it, so it is never freed; it
// stays reachable here (for the leak checker too) until the process ends.
CKestrelUpdater *volatile s_pAbandonedUpdater = nullptr;
} // namespace

CKestrelUpdater *CreateUpdaterSingleton()
{
	AssertMsg( !s_pUpdaterSingleton && !s_bUpdaterSingletonDestroyed, "!s_pUpdaterSingleton && !s_bUpdaterSingletonDestroyed" );
	// A second updater would fight the first over the installation; the first one stays.
	if ( !s_pUpdaterSingleton && !s_bUpdaterSingletonDestroyed )
		s_pUpdaterSingleton = new CKestrelUpdater;
	return s_pUpdaterSingleton;
}

CKestrelUpdater *GetUpdaterSingleton()
{
	return s_pUpdaterSingleton;
}

void DestroyUpdaterSingleton()
{
	s_bUpdaterSingletonDestroyed = true;
	if ( s_pUpdaterSingleton && s_pUpdaterSingleton->BThreadAbandoned() )
		s_pAbandonedUpdater = s_pUpdaterSingleton;
	else
		delete s_pUpdaterSingleton;
	s_pUpdaterSingleton = nullptr;
}

void ShutdownUpdaterAndUI( CKestrelUpdater *pUpdater, IUpdateStatusUI *pUI )
{
	if ( pUpdater )
		pUpdater->Shutdown();
	if ( pUI )
	{
		pUI->Hide();
		pUI->Shutdown();
	}
}

void ShutdownFrameServices()
{
	// What the HTTP connections left to the network core (their disconnects) runs and is collected
	// first, for a moment at most: the core's shutdown drops work still queued.
	const double flDeadline = Plat_FloatTime() + k_flSecondsToDrainNetwork;
	for ( ;; )
	{
		const CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
		if ( !pPool || ( !pPool->BHasPendingWork() && pPool->GetWorkItemsInProcessCount() == 0 && pPool->GetCompletedWorkItemCount() == 0 )
			 || Plat_FloatTime() > flDeadline )
			break;
		g_FrameFunctionMgr.BRun( k_EFrameTypeRunOnce, nullptr );
		g_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
		ThreadSleep( 1 );
	}
	// Its pools drain through frame functions that the manager's shutdown deletes.
	CNet::Shutdown();
	g_FrameFunctionMgr.Deregister( &GetScheduledFunctionMgr().GetFrameFunction() );
	g_FrameFunctionMgr.Shutdown();
}
