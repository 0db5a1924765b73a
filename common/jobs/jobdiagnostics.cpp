// What watches over a job and describes it: the caller deadline and abort, the long-interyield and
// net-send warnings, the description of what a job waits for and the chain of jobs that called it.
#include "common/jobs/jobmgr.h"

#include <algorithm>
#include <cstring>

#include "common/jobs/jobclock.h"
#include "common/jobs/joblock.h"
#include "common/jobs/joblog.h"
#include "raro1/convar.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"

namespace
{
constexpr uint64_t k_unJobDiagnosticsConVarFlags = 0x400000004ull;
// Twelve hours, 43,200 s. The limit itself is still accepted, one unit more is not.
constexpr int64_t k_cMilliSecMaxCallerDeadline = 43200000;
constexpr int64_t k_cMicroSecMaxCallerDeadline = k_cMilliSecMaxCallerDeadline * 1000;
constexpr int64_t k_cMicroSecDeadlineReportInterval = 250000;
// GetCallerChain keeps the first four and the last three links of longer chains.
constexpr int k_cCallerLinksKeptFirst = 4;
// The count is of links, the " < " separators, not of names: four links at the front and three at
// the back make seven.
constexpr int k_cCallerLinksKeptLast = 3;
constexpr int k_cCallerLinksMax = k_cCallerLinksKeptFirst + k_cCallerLinksKeptLast;

// This threshold only feeds a job's own counters. The log threshold below works independently of
// it, so with the defaults a span of 100 ms is logged but not counted.
ConVar nJobInteryieldMillisecondsAlertThreshold( "@nJobInteryieldMillisecondsAlertThreshold", "120", k_unJobDiagnosticsConVarFlags,
	"Job run spans at least this long (ms) count as long interyields" );
ConVar nJobInteryieldMillisecondsLogThreshold( "@nJobInteryieldMillisecondsLogThreshold", "80", k_unJobDiagnosticsConVarFlags,
	"Job run spans at least this long (ms) are logged; 0 or less never" );
ConVar nJobInteryieldMillisecondsSpewThreshold( "@nJobInteryieldMillisecondsSpewThreshold", "500", k_unJobDiagnosticsConVarFlags,
	"Logged job run spans at least this long (ms) also reach the console; 0 or less never" );
ConVar nJobNetSendsInsaneThreshold( "@nJobNetSendsInsaneThreshold", "15000", k_unJobDiagnosticsConVarFlags,
	"Messages a job may send between two warnings" );
ConVar bProfileYieldsInTestSuiteJobs( "@bProfileYieldsInTestSuiteJobs", "0", 0x400000000ull, "Profile the yields of test-suite jobs" );

// Caller deadlines reached without an abort are reported at most every 250 ms for all jobs together.
CSTime s_STimeNextDeadlineReport( 0 );
// Deadlines reached inside the quiet interval, summed over all jobs. The next report that gets
// through prints and resets the number.
int32_t s_cUnreportedDeadlines = 0;

// One buffer for all jobs: a lock text returned by GetPauseReasonText holds only until the next
// such call overwrites it.
char s_szPauseReasonText[ 256 ];

const char *PchOrUnknown( const char *pchReason )
{
	return pchReason ? pchReason : "???";
}

// Unlike PchOrUnknown this also replaces an empty name, which would leave a gap in the warning
// text.
const char *PchNameOrUnknownJob( const char *pchName )
{
	return pchName && pchName[ 0 ] ? pchName : "UnknownJob";
}

// Where in the text the separator number iSeparator (from 0) begins; -1 when there are fewer.
int FindSeparator( const char *pchText, int iSeparator )
{
	const char *pchFound = pchText;
	for ( int i = 0;; ++i )
	{
		pchFound = strstr( pchFound, " < " );
		if ( !pchFound )
			return -1;
		if ( i == iSeparator )
			return int( pchFound - pchText );
		// Steps over the whole separator, as CountSeparators does, so that both number the same
		// text alike.
		pchFound += 3;
	}
}

int CountSeparators( const char *pchText )
{
	int cSeparators = 0;
	for ( const char *pch = strstr( pchText, " < " ); pch; pch = strstr( pch + 3, " < " ) )
		++cSeparators;
	return cSeparators;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Caller deadline and abort

void CJob::SetCallerDeadlineMS( int64_t msFromNow )
{
	// Zero and exactly twelve hours pass. Checking before the multiplication also keeps it from
	// overflowing: the largest product is 43,200,000,000.
	if ( msFromNow > k_cMilliSecMaxCallerDeadline || msFromNow < 0 )
	{
		AssertMsg( false, "Ignoring attempt to set suspicious caller deadline %lldms from now", ( long long )msFromNow );
		return;
	}
	SetCallerDeadlineMicroseconds( msFromNow * 1000 );
}

void CJob::SetCallerDeadlineMicroseconds( int64_t usecFromNow )
{
	if ( usecFromNow > k_cMicroSecMaxCallerDeadline || usecFromNow < 0 )
	{
		AssertMsg( false, "Ignoring attempt to set suspicious caller deadline %lldusec from now", ( long long )usecFromNow );
		return;
	}
	// A deadline already set can only be brought forward. With 1,000,000 us left, a request for
	// 2,000,000 keeps 1,000,000 and one for 500,000 takes effect; both assert.
	if ( m_STimeCallerDeadline.LTime() != k_lSTimeJobNever )
	{
		AssertMsg( false, "SetCallerDeadlineMS - caller deadline already set?" );
		usecFromNow = std::min( usecFromNow, GetMicrosecsUntilCallerDeadline() );
	}
	// Kept as an absolute server time, so the remaining time shrinks as the server clock advances.
	m_STimeCallerDeadline = CSTime( CSTime::LServerTimeCur() + usecFromNow );
}

void CJob::ClearCallerDeadline()
{
	// Once the deadline has triggered it stays set, and the call only logs, as a warning if the
	// job was aborted and as a plain message if it was not.
	if ( m_bCallerDeadlineTriggered )
	{
		if ( m_bAborted )
			JobLog( SPEW_WARNING, 3, 1, "Trying to clear job caller deadline, but we have already aborted!" );
		else
			JobLog( SPEW_MESSAGE, 4, 3, "Ignoring attempt to clear the caller deadline, since the deadline has already been reached." );
		return;
	}
	m_STimeCallerDeadline = CSTime( k_lSTimeJobNever );
}

// Returns whether the job is still free of an abort, not whether this reason was taken: the first
// reason stays and a second call still returns true. Only the pointer is stored, so the text must
// outlive its use by the job; a literal does.
bool CJob::BDisableCallerDeadlineAbort( const char *pchReason )
{
	if ( m_bAborted )
		return false;
	if ( !m_pchNoAbortReason )
		m_pchNoAbortReason = pchReason;
	return true;
}

// Does nothing on an aborted job, so the state the abort left behind stays as it was.
void CJob::ClearNoAbortReason()
{
	if ( !m_bAborted )
		m_pchNoAbortReason = nullptr;
}

// Either aborts the job or reports why it goes on. The reason decides: null leads to LogAbort, any
// text keeps the job running. The report is rate limited across jobs, the abort is not.
void CJob::OnCallerDeadlineReached()
{
	CQProfScope scope( "CJob::OnCallerDeadlineReached", k_nBudgetGroupServerMain );
	AssertMsg( BCallerDeadlineTriggered(), "BCallerDeadlineTriggered()" );
	const char *pchReason = GetNoAbortOnCallerDeadlineReason();
	if ( !pchReason )
	{
		m_pchNoAbortReason = nullptr;
		LogAbort( "Caller deadline reached" );
		return;
	}
	// Stored so that a reason supplied by the getter, and not by BDisableCallerDeadlineAbort, is
	// also held by the job from here on.
	m_pchNoAbortReason = pchReason;
	// Negative means that the next report time still lies ahead. It starts at 0, so the first
	// deadline is reported at once.
	if ( s_STimeNextDeadlineReport.LMicroSecsPassed() < 0 )
	{
		++s_cUnreportedDeadlines;
		return;
	}
	s_STimeNextDeadlineReport = CSTime( CSTime::LServerTimeCur() + k_cMicroSecDeadlineReportInterval );
	JobLog( SPEW_MESSAGE, 4, 1, "Job %llu (%s) caller deadline reached, but not aborting because '%s'\n", ( unsigned long long )GetJobID().ToUint64(),
		GetName(), pchReason );
	// The tally follows the report of the current job, which it does not include. Without a
	// further deadline it stays unprinted.
	if ( s_cUnreportedDeadlines >= 1 )
	{
		JobLog( SPEW_MESSAGE, 4, 1, "%d jobs reached caller deadline without aborting since last report\n", s_cUnreportedDeadlines );
		s_cUnreportedDeadlines = 0;
	}
}

// Logs the job's state and marks it aborted. It neither resumes nor deletes the job: a wait in
// progress goes on until it ends in its own way. Later calls do nothing, so the first reason is
// the one logged.
void CJob::LogAbort( const char *pchReason )
{
	if ( m_bAborted )
		return;
	AssertMsg( g_pJobCur == nullptr || g_pJobCur == this, "g_pJobCur == nullptr || g_pJobCur == this" );

	const int64_t llAgeMs = int64_t( JobTicksToMicroseconds( JobTicks() - m_llTicksCreated ) / 1000 );
	JobLog( SPEW_MESSAGE, 1, 1, "Job %llu (%s) aborting.  %s\n", ( unsigned long long )GetJobID().ToUint64(), GetName(), pchReason );
	// A job that is not paused is running, so it has no wait to describe or time.
	if ( m_ePauseReason == k_EJobPauseReasonNone )
	{
		JobLog( SPEW_MESSAGE, 1, 1, "  Created %lldms ago\n", ( long long )llAgeMs );
	}
	else
	{
		// Built while m_bAborted is still false, so this text lacks the "[Aborted] " prefix that
		// later descriptions carry.
		const CUtlString sWait = GetWaitDescription();
		JobLog( SPEW_MESSAGE, 1, 1, "  Created %lldms ago, current wait %lldms for %s\n", ( long long )llAgeMs,
			( long long )( m_STimeSwitched.LMicroSecsPassed() / 1000 ), sWait.Get() );
	}

	CUtlStringBuilder description;
	AddJobDescription( description );
	// Every line of the description, empty ones included (none for an empty description).
	for ( const char *pchLine = description.IsEmpty() ? nullptr : description.Get(); pchLine; )
	{
		// Each line becomes a log entry of its own with the same indent. "a\nb" gives two entries,
		// and "a\n" gives "a" and an empty one, because the text after the last newline counts as
		// a line too.
		const char *pchEnd = strchr( pchLine, '\n' );
		CUtlString sLine;
		sLine.SetDirect( pchLine, pchEnd ? size_t( pchEnd - pchLine ) : strlen( pchLine ) );
		JobLog( SPEW_MESSAGE, 5, 1, "  %s\n", sLine.Get() );
		pchLine = pchEnd ? pchEnd + 1 : nullptr;
	}

	m_mapJobsDependentOnUs.RemoveAll();
	m_bAborted = true;
}

// ---------------------------------------------------------------------------------------------
// Descriptions

const char *CJob::GetPauseReasonText() const
{
	// Must come first: it keeps values outside 0 to 12 away from the name lookup at the end.
	if ( m_ePauseReason >= 13 || m_ePauseReason < 0 )
		return "undefined";
	if ( m_ePauseReason == k_EJobPauseReasonWaitingForLock )
	{
		Q_snprintf( s_szPauseReasonText, sizeof( s_szPauseReasonText ), "Waiting on lock: 0x%p", static_cast< void * >( m_pWaitingOnLock ) );
		return s_szPauseReasonText;
	}
	// A yield pause also covers a job that is queued for its first run, which has not yielded
	// anything yet.
	if ( m_ePauseReason == k_EJobPauseReasonYield && !m_bStarted )
		return "not started";
	return PchJobPauseReasonName( m_ePauseReason );
}

CUtlString CJob::GetWaitDescription()
{
	CUtlVector< const CJob * > vecPath;
	return GetWaitDescription( vecPath );
}

// Describes this job's wait and then, recursively, that of the job it depends on. vecPath holds
// the jobs from the first one asked down to this one. Each call appends itself and removes itself
// before returning, so the caller gets the path back unchanged.
CUtlString CJob::GetWaitDescription( CUtlVector< const CJob * > &vecPath )
{
	vecPath.Append( this );
	CUtlString sOut;
	if ( m_bAborted )
		sOut = "[Aborted] ";

	// Set only by the work item case, when the job waited on can still be found.
	CJob *pJobWaitedOn = nullptr;
	switch ( m_ePauseReason )
	{
	case k_EJobPauseReasonNone:
		sOut += "Not paused";
		break;
	case k_EJobPauseReasonNotStarted:
		sOut += "Not yet started";
		break;
	case k_EJobPauseReasonNetworkMsg:
		// The length of -1 becomes the largest size_t, which makes this a comparison of the whole
		// strings, ignoring case.
		if ( m_pchWaitReason && Q_strnicmp( m_pchWaitReason, "Wait for msg", ( size_t )-1 ) == 0 )
			sOut += "Waiting on msg Unknown (old code pattern doesn't specify what message to expect)";
		else
			sOut.AppendFormat( "Waiting on msg %s", PchOrUnknown( m_pchWaitReason ) );
		break;
	case k_EJobPauseReasonWaitForTime:
		sOut.AppendFormat( "Wait for time in %s", PchOrUnknown( m_pchWaitReason ) );
		break;
	case k_EJobPauseReasonWaitingForLock:
		sOut += "Waiting on lock";
		break;
	case k_EJobPauseReasonYield:
		sOut += m_bStarted ? "Yielding (ready to run)" : "Not yet started";
		break;
	case k_EJobPauseReasonWorkItem:
	{
		// The bare word "workitem" tells no more than a missing reason, so both take the generic
		// texts.
		const bool bNoReason = !m_pchWaitReason || Q_strnicmp( m_pchWaitReason, "workitem", ( size_t )-1 ) == 0;
		// The lookup can come back null although an ID is set; the description then falls back to
		// the reason text. In those tests "http" and "sql" must match entirely, while for
		// memcached the first 16 characters are enough.
		pJobWaitedOn = m_JobIDWaitingOn != k_GIDNil ? m_pJobMgr->GetJob( m_JobIDWaitingOn ) : nullptr;
		if ( pJobWaitedOn )
		{
			sOut += "Waiting on job";
			if ( !bNoReason )
				sOut.AppendFormat( " (%s)", m_pchWaitReason );
		}
		else if ( bNoReason )
			sOut += "Waiting on workitem";
		else if ( Q_strnicmp( m_pchWaitReason, "http", ( size_t )-1 ) == 0 )
			sOut += "Waiting on HTTP";
		else if ( Q_strnicmp( m_pchWaitReason, "sql", ( size_t )-1 ) == 0 )
			sOut += "Waiting on SQL";
		else if ( Q_strnicmp( m_pchWaitReason, "CMemcachedAccess", 16 ) == 0 )
			sOut += "Waiting on memcached";
		else
			sOut.AppendFormat( "Waiting on workitem %s", m_pchWaitReason );
		break;
	}
	default:
		sOut.AppendFormat( "Paused for %s (%d)", PchJobPauseReasonName( m_ePauseReason ), int( m_ePauseReason ) );
		break;
	}

	if ( !m_sYieldInfo.IsEmpty() )
		sOut.AppendFormat( "[%s]", m_sYieldInfo.Get() );
	if ( !m_sWaitDetails.IsEmpty() )
		sOut.AppendFormat( "[%s]", m_sWaitDetails.Get() );

	// The chain of waiting jobs is followed through their own descriptions, up to a job already on it
	// (a lock holder can wait on work linked back to one of its waiters).
	CJob *pNext = nullptr;
	const char *pchLink = "";
	if ( m_ePauseReason == k_EJobPauseReasonWaitingForLock && m_pWaitingOnLock )
	{
		// For a lock the next link is its holder. With nobody holding it the chain ends here, and
		// the text says so.
		pNext = m_pWaitingOnLock->GetJobLocking();
		pchLink = " held by";
		if ( !pNext )
			sOut += " Not currently held by a job?";
	}
	else
	{
		pNext = pJobWaitedOn;
	}
	if ( pNext )
	{
		sOut.AppendFormat( "%s %s(%llu)", pchLink, pNext->GetName(), ( unsigned long long )pNext->GetJobID().ToUint64() );
		// A job already on the path is named but not described again, which ends a cycle. If A(1)
		// waits on a lock of B(2) and B waits on job A, the result is "Waiting on lock held by
		// B(2) / Waiting on job A(1)".
		if ( !vecPath.HasElement( pNext ) )
		{
			const CUtlString sNext = pNext->GetWaitDescription( vecPath );
			sOut.AppendFormat( " / %s", sNext.Get() );
		}
	}
	vecPath.Remove( vecPath.Count() - 1 );
	return sOut;
}

// Keeps the first 100 accesses and drops later ones, so the record stays bounded in long jobs.
// Each entry also notes whether the job held a lock at that moment.
void CJob::RecordResourceAccess( uint8_t nResource )
{
	if ( m_vecResourceAccessRecord.Count() >= 100 )
		return;
	m_vecResourceAccessRecord.Append( ResourceAccessRecord_t{ uint8_t( CJobMgr::ClampResourceIndex( nResource ) ), m_vecLocks.Count() > 0 } );
}

// Takes the caller's chain as text, so nothing here points to the caller afterwards. The first
// caller stays; a null caller, the job itself or a second caller changes nothing.
void CJob::SetCaller( CJob *pCallerJob )
{
	AssertMsg( pCallerJob, "pCallerJob" );
	AssertMsg( pCallerJob != this, "pCallerJob != this" );
	if ( !pCallerJob || pCallerJob == this || !m_sCaller.IsEmpty() )
		return;
	m_sCaller = pCallerJob->GetCallerChain();
}

// Puts this job's name in front of the stored caller text. Since that text was shortened the same
// way when it was taken, its length in links stays bounded however deep the calls go.
CUtlString CJob::GetCallerChain()
{
	if ( m_sCaller.IsEmpty() )
		return CUtlString( GetName() );
	const char *pchCaller = m_sCaller.Get();
	if ( CountSeparators( pchCaller ) < k_cCallerLinksMax )
		return CUtlString::FromFormat( "%s < %s", GetName(), pchCaller );
	// The caller text's links 1-3 and its last three: with this job's name, the first four and the
	// last three links of the whole chain.
	const int iFirstCut = FindSeparator( pchCaller, k_cCallerLinksKeptFirst - 1 );
	// For J8 the caller text is "J7 < ... < J0" with seven separators. The first cut is at
	// separator 3, after J4, and the tail starts at separator 4, before J2. Only J3 is lost: "J8 <
	// J7 < J6 < J5 < J4 < ... < J2 < J1 < J0".
	const int iLastKept = FindSeparator( pchCaller, CountSeparators( pchCaller ) - k_cCallerLinksKeptLast );
	return CUtlString::FromFormat( "%s < %.*s < ...%s", GetName(), iFirstCut, pchCaller, pchCaller + iLastKept );
}

// ---------------------------------------------------------------------------------------------
// Warnings

void CJob::CheckInteryield( int64_t llSpanTicks )
{
	const uint64_t ulTicksPerSecond = Plat_GetTicksPerSecond();
	// Multiplying first keeps the milliseconds that a division into whole seconds would drop. The
	// result is rounded down, so 79.9 ms counts as 79, and a clock without a frequency gives 0.
	const uint64_t ulMs = ulTicksPerSecond ? uint64_t( llSpanTicks ) * 1000 / ulTicksPerSecond : 0;
	if ( ulMs >= uint64_t( nJobInteryieldMillisecondsAlertThreshold.GetInt() ) )
	{
		m_bHadLongInteryield = true;
		++m_cLongInteryields;
		m_llTicksLongInteryields += llSpanTicks;
	}

	const int nLogThreshold = nJobInteryieldMillisecondsLogThreshold.GetInt();
	// The rate limiter is asked last, so only spans that are due to be logged reach it.
	if ( nLogThreshold <= 0 || ulMs < uint64_t( nLogThreshold ) || !m_pJobMgr->BAllowInteryieldSpew() )
		return;
	if ( const int32_t cSuppressed = m_pJobMgr->TakeSuppressedInteryieldSpewCount() )
		JobLog( SPEW_MESSAGE, 5, 1, "Long interyield runtime -  %u jobs ran over interyield threshold and spew was rate limited since last output\n",
			uint32_t( cSuppressed ) );
	const int nSpewThreshold = nJobInteryieldMillisecondsSpewThreshold.GetInt();
	// With the defaults a span of 499 ms goes out at console level 5 and one of 500 ms at level 3.
	// The log file level is 1 for both.
	const int nConsoleLevel = nSpewThreshold > 0 && ulMs >= uint64_t( nSpewThreshold ) ? 3 : 5;
	CUtlStringBuilder text;
	text.Format( "Long interyield runtime - %s job ran for %lu milliseconds without yielding:", PchNameOrUnknownJob( GetName() ),
		( unsigned long )ulMs );
	AddJobDescription( text );
	JobLog( SPEW_MESSAGE, nConsoleLevel, 1, "%s\n", text.Get() );
}

void CJob::CheckInsaneNetSends()
{
	const int nThreshold = nJobNetSendsInsaneThreshold.GetInt();
	// The unsigned difference stays right when the send counter wraps around. As with the
	// interyield warning, the limiter is asked only when the other conditions hold.
	if ( uint32_t( m_cNetSends - m_cNetSendsAtLastReport ) < uint32_t( nThreshold ) || m_bIgnoreForQuiescence || !m_pJobMgr->BAllowNetSendSpew() )
		return;
	if ( const int32_t cSuppressed = m_pJobMgr->TakeSuppressedNetSendSpewCount() )
		JobLog( SPEW_MESSAGE, 5, 1, "Insane net sends -  %u jobs sent over %d threshold and spew was rate limited since last output\n", uint32_t( cSuppressed ),
			nThreshold );
	CUtlStringBuilder text;
	text.Format( "Insane net sends - %s job has made %u net sends so far:", PchNameOrUnknownJob( GetName() ), m_cNetSends );
	AddJobDescription( text );
	JobLog( SPEW_MESSAGE, 5, 1, "%s\n", text.Get() );
	// Moved only after a warning was logged, so a refused one is tried again at the next check.
	// The next threshold counts from here: a warning at 15,010 sends makes the next due at 30,010.
	m_cNetSendsAtLastReport = m_cNetSends;
}
