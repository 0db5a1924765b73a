// Utilities for code that runs inside the current job: run-time measurement without pauses, job ids
// read from text, do-not-yield blocks and running a function on a job's own stack.
#include <cstdio>

#include "common/jobs/jobclock.h"
#include "common/jobs/jobmgr.h"
#include "zuza0/dbg.h"
#include "zuza0/memblockhdr.h"

namespace
{
// Helpers that act on the current job, g_pJobCur, or on a job's coroutine. Outside a job the time
// functions fall back to the plain clock, while the do-not-yield calls assert and do nothing.
constexpr int k_cStackDumpFrames = 12;

void PrintJobStackHere()
{
	CCallStack callStack;
	callStack.Capture( k_cStackDumpFrames, 1 );
	callStack.Print( false, false );
}
} // namespace

int64_t GetJobRunTicks( int64_t *pllTicks )
{
	const int64_t llNow = JobTicks();
	int64_t llTicks = llNow;
	// Earlier spans plus the current one: 500 ticks already run and a span begun 40 ticks ago give
	// 540.
	if ( g_pJobCur )
		llTicks = g_pJobCur->GetRunTicksTotal() + ( llNow - g_pJobCur->GetRunSpanStartTicks() );
	if ( pllTicks )
		*pllTicks = llTicks;
	return llTicks;
}

// The start value must come from GetJobRunTicks in the same job, or two different scales are
// subtracted.
int64_t GetJobRunTicksSince( const int64_t *pllStart )
{
	return GetJobRunTicks( nullptr ) - *pllStart;
}

JobID_t ParseJobID( const char *pchJobID )
{
	if ( !pchJobID || !pchJobID[ 0 ] || ( pchJobID[ 0 ] == '*' && !pchJobID[ 1 ] ) )
		return k_GIDNil;
	unsigned long long ullJobID = 0;
	// Read as hexadecimal, so "10" is 16.
	if ( sscanf( pchJobID, "%llX", &ullJobID ) != 1 )
		return k_GIDNil;
	return JobID_t( uint64_t( ullJobID ) );
}

void BeginDoNotYieldBlock( const char *pchLocation )
{
	AssertMsg( g_pJobCur != nullptr, "g_pJobCur != NULL" );
	if ( g_pJobCur )
		g_pJobCur->GetJobMgr().PushDoNotYieldGuard( *g_pJobCur, pchLocation );
}

void EndDoNotYieldBlock()
{
	AssertMsg( g_pJobCur != nullptr, "g_pJobCur != NULL" );
	if ( g_pJobCur )
		g_pJobCur->GetJobMgr().PopDoNotYieldGuard( *g_pJobCur );
}

void RunOnJobStack( CJob *pJob, void ( *pfn )() )
{
	if ( !pfn )
		pfn = PrintJobStackHere;
	// The current job is already on its own stack.
	if ( pJob == g_pJobCur )
		pfn();
	else
		Coroutine_RunInside( pJob->GetCoroutine(), pfn );
}
