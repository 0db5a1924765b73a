// The main loop of the bootstrap main and the logo that may follow it.
#include "kestrelexe/main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/runtime/framefunction.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/kestrelupdater.h"
#include "rtime.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"

namespace
{
constexpr uint64_t k_cMicroSecFrameBudget = 50000;
constexpr uint64_t k_cMicroSecUIFrame = 25000;
constexpr uint64_t k_cMicroSecLogoFrame = 50000;
constexpr float k_flSecondsBeforeShow = 2.0f;

void RunUIFrame( IUpdateStatusUI &ui, uint64_t cMicroSec )
{
	CFrameTimeLimit limit( cMicroSec );
	ui.RunFrame( &limit );
}

// A UI frame of the loop: the frame time is spent waiting for the pass's outcome, and a frame in which
// the pass reports one ends there (the UI gets a limit that ends now) instead of sleeping out its time.
void RunLoopUIFrame( IUpdateStatusUI &ui, uint64_t cMicroSec, CKestrelUpdater &updater )
{
	CFrameTimeLimit limit( cMicroSec );
	// Rounded up: a wait cut short by a millisecond would run the loop faster than its pace.
	const uint64_t ulNow = Plat_GetTicks(), ulTicksPerSecond = Plat_GetTicksPerSecond();
	const uint64_t ulTicksLeft = limit.m_ulDeadlineTick > ulNow ? limit.m_ulDeadlineTick - ulNow : 0;
	const uint32_t cMilliSecLeft = ulTicksPerSecond ? uint32_t( ( ulTicksLeft * 1000 + ulTicksPerSecond - 1 ) / ulTicksPerSecond ) : 0;
	if ( updater.BWaitForOutcome( cMilliSecLeft ) )
		limit.m_ulDeadlineTick = std::max( limit.m_ulStartTick, std::min( limit.m_ulDeadlineTick, Plat_GetTicks() ) );
	ui.RunFrame( &limit );
}
} // namespace

float SetFrameClockToAwakeTime()
{
	const float flNow = float( Plat_AwakeFloatTime() );
	CSTime::SetServerTimeCur( uint64_t( flNow * 1000000.0f ) );
	return flNow;
}

bool RunMainLoop( CKestrelUpdater &updater, IUpdateStatusUI &ui )
{
	RunLoopUIFrame( ui, k_cMicroSecFrameBudget, updater );
	const float flStart = float( Plat_AwakeFloatTime() );
	bool bShown = false;

	for ( ;; )
	{
		CRTime::UpdateRealTime();
		const float flNow = SetFrameClockToAwakeTime();

		CFrameTimeLimit frameLimit( k_cMicroSecFrameBudget );
		// Before the frame functions, so the HTTP client starts on a new request in this frame.
		updater.RunMainThreadFrame();
		g_FrameFunctionMgr.BRun( k_EFrameTypeRunOnce, nullptr );
		// BLimitReached moves the deadline when the clock stepped back, instead of ending the frame.
		while ( !frameLimit.BLimitReached() )
		{
			if ( g_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr ) )
				continue;
			if ( !g_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompletedLowPri, nullptr ) )
				break;
		}

		if ( !bShown && flNow > flStart + k_flSecondsBeforeShow )
		{
			ui.RequestShow();
			bShown = true;
		}

		// The wait for the outcome paces the loop: it returns at this deadline, taken after the frame's
		// work, or as soon as the pass reports.
		RunLoopUIFrame( ui, k_cMicroSecUIFrame, updater );

		if ( updater.BReportedOutcome() || ui.BUserQuit() )
			break;
	}
	return bShown;
}

bool BBreadcrumbPresentElseCreate( const char *pchBreadcrumbPath )
{
	// The breadcrumb sits in a world-writable directory: whatever is at the path counts as present
	// (lstat), and a new one is only ever created, never opened through a link someone planted.
	struct stat st;
	if ( lstat( pchBreadcrumbPath, &st ) == 0 )
		return true;
	const int fd = open( pchBreadcrumbPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644 );
	if ( fd >= 0 )
	{
		close( fd );
		return false;
	}
	// Someone else made it between the two calls.
	return errno == EEXIST;
}

void ShowLogoAfterLoop( IUpdateStatusUI &ui, bool bUIShown, bool bCompositorSession, const char *pchBreadcrumbPath )
{
	if ( bUIShown || !bCompositorSession || !BBreadcrumbPresentElseCreate( pchBreadcrumbPath ) )
	{
		SpewMsg( "UpdateUI: skip show logo\n" );
		return;
	}
	SpewMsg( "UpdateUI: showing logo" );
	ui.SetStatusText( "" );
	ui.SetProgressPercent( -201 );
	ui.RequestShow();
	RunUIFrame( ui, k_cMicroSecLogoFrame );
	ui.SetProgressPercent( -201 );
	RunUIFrame( ui, k_cMicroSecLogoFrame );
}
