// The job wait tree report: placing the jobs, reducing the tree and printing it.
#include "common/jobs/jobwaittree.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/jobs/jobclock.h"
#include "common/jobs/joblock.h"
#include "common/jobs/jobmgr.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// Includes the terminator, so a label holds at most 99 characters.
constexpr int k_cchLabel = 100;
constexpr int k_nIndentStep = 3;

const char k_szLegend[] =
	"\n"
	"This report shows all running jobs, organized into a tree based on what\n"
	"they are waiting on.  If a job is waiting on X, then it will be indented\n"
	"and underneath X, a child in the tree.\n"
	"\n"
	"The report contains three types of items:\n"
	"  - Jobs (prefixed by 'Job:')\n"
	"  - Things that jobs are waiting on (net messages, SQL, DBOs, memcached,\n"
	"    locks, HTTP, etc).  Note: a job can be a \"thing a job is waiting on\"\t(e.g. when it holds a lock), leading to a chain.\n"
	"  - Callers\n"
	"\n"
	"Legend:\n"
	"  Hier Jobs        :  Number of jobs in total, including this item and its descendants\n"
	"  Hier Avg Wait ms :  Average wait time (ms) of all jobs in this branch of the tree\n"
	"  Num Jobs         :  Number of jobs of this specific type waiting on this same cause chain\n"
	"  Job Avg Wait ms  :  Average wait time (ms) of the jobs of this type that have been waiting\n"
	"                      on this cause chain\n"
	"  Avg Job Dur ms   :  Average total job run time (ms).  Not just the time spent in the current\n"
	"                      yield.";

// A label as the report formats every label: into 100 characters.
CUtlString Label( const char *pchFormat, const char *pchText )
{
	char szLabel[ k_cchLabel ];
	Q_snprintf( szLabel, sizeof( szLabel ), pchFormat, pchText );
	return CUtlString( szLabel );
}

// The standard heap keeps its greatest element in front, so with this order the candidate with the
// highest priority is popped first, and the wait key decides between equal priorities.
bool BCandidateLess( const JobWaitTreeCandidate_t &lhs, const JobWaitTreeCandidate_t &rhs )
{
	if ( lhs.m_nPriority != rhs.m_nPriority )
		return lhs.m_nPriority < rhs.m_nPriority;
	return lhs.m_usecWaitKey < rhs.m_usecWaitKey;
}

double AverageMilliseconds( int64_t usecSum, int32_t cCount )
{
	// The division is done in whole microseconds, then scaled: 3001 over 2 jobs gives 1500 and
	// prints from 1.5 ms. A count of 0 gives 0 instead of a division by zero.
	return cCount > 0 ? double( usecSum / cCount ) * 0.001 : 0.0;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Nodes

CJobWaitTreeNode::CJobWaitTreeNode( CJobWaitTreeNode *pParent, const char *pchName ) : m_pParent( pParent )
{
	Q_strncpy( m_szName, pchName ? pchName : "", sizeof( m_szName ) );
	// A node enters itself in its parent's list and belongs to that parent from then on, so nodes
	// with a parent must come from new and are not deleted by whoever made them.
	if ( pParent )
		pParent->m_vecChildren.Append( this );
}

// Deletes the whole branch but does not take the node out of its parent's list; a single branch is
// therefore removed through DeleteChild, which does both.
CJobWaitTreeNode::~CJobWaitTreeNode()
{
	for ( CJobWaitTreeNode *pChild : m_vecChildren )
		delete pChild;
}

CJobWaitTreeNode *CJobWaitTreeNode::FindOrAddChild( const char *pchName )
{
	// The name is cut before the search because stored names went through the same cut; comparing
	// the full text would miss a long name's node and add a second one on every call.
	char szName[ k_cchLabel ];
	Q_strncpy( szName, pchName ? pchName : "", sizeof( szName ) );
	for ( CJobWaitTreeNode *pChild : m_vecChildren )
	{
		// Compares without regard to case, and the maximal length means the whole names count.
		if ( Q_strnicmp( pChild->m_szName, szName, ( size_t )-1 ) == 0 )
			return pChild;
	}
	return new CJobWaitTreeNode( this, szName );
}

void CJobWaitTreeNode::DeleteChild( int iChild )
{
	delete m_vecChildren[ iChild ];
	m_vecChildren.Remove( iChild );
}

void CJobWaitTreeNode::SortChildren()
{
	// The stable sort leaves children that compare equal in the order in which they were added.
	std::stable_sort( m_vecChildren.begin(), m_vecChildren.end(),
		[]( const CJobWaitTreeNode *a, const CJobWaitTreeNode *b ) { return CompareJobWaitTreeNodes( a, b ) < 0; } );
}

// Orders siblings by kind first, then single lines before combined ones, then more jobs before
// fewer, then longer total wait before shorter. The least important lines thus end up last, where
// the reduction takes them, and a combined line stays behind the single lines of its kind.
int CompareJobWaitTreeNodes( const CJobWaitTreeNode *a, const CJobWaitTreeNode *b )
{
	if ( a->m_nKind != b->m_nKind )
		return a->m_nKind < b->m_nKind ? -1 : 1;
	if ( a->m_nCombined != b->m_nCombined )
		return a->m_nCombined < b->m_nCombined ? -1 : 1;
	if ( a->m_cHierJobs != b->m_cHierJobs )
		return a->m_cHierJobs > b->m_cHierJobs ? -1 : 1;
	if ( a->m_usecHierWait != b->m_usecHierWait )
		return a->m_usecHierWait > b->m_usecHierWait ? -1 : 1;
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Labels

CUtlString JobWaitTreeURLLabel( const char *pchYieldInfo )
{
	const size_t cch = strlen( pchYieldInfo );
	// Without a path to cut off, the whole text is kept.
	size_t iCut = cch;
	for ( size_t i = 0; i < cch; ++i )
	{
		if ( pchYieldInfo[ i ] == '/' && pchYieldInfo[ i + 1 ] != '/' && ( i == 0 || pchYieldInfo[ i - 1 ] != '/' ) )
		{
			iCut = i;
			break;
		}
	}
	CUtlString sHost;
	sHost.SetDirect( pchYieldInfo, iCut );
	return Label( "URL: %s", sHost.Get() );
}

// Turns a text such as class CFoo name = "Bar" into CFoo: Bar. The word after "class " ends at the
// first space, "name = " is skipped if present, and the 5 characters of "Bar" lose their quotes to
// leave 3. A text that does not begin with "class " gives false and leaves the label as the caller
// set it.
bool BJobWaitTreeSQLLabel( const char *pchYieldInfo, CUtlString *pLabel )
{
	static const char k_szClass[] = "class ";
	static const char k_szName[] = "name = ";
	if ( Q_strnicmp( pchYieldInfo, k_szClass, sizeof( k_szClass ) - 1 ) != 0 )
		return false;
	const char *pchWord = pchYieldInfo + sizeof( k_szClass ) - 1;
	size_t cchWord = 0;
	while ( pchWord[ cchWord ] && !isspace( ( unsigned char )pchWord[ cchWord ] ) )
		++cchWord;
	const char *pchRest = pchWord + cchWord;
	while ( isspace( ( unsigned char )*pchRest ) )
		++pchRest;
	if ( Q_strnicmp( pchRest, k_szName, sizeof( k_szName ) - 1 ) == 0 )
		pchRest += sizeof( k_szName ) - 1;
	size_t cchRest = strlen( pchRest );
	// More than 2 characters are required, so an empty pair of quotes is kept as it stands.
	if ( cchRest > 2 && pchRest[ 0 ] == '"' && pchRest[ cchRest - 1 ] == '"' )
	{
		++pchRest;
		cchRest -= 2;
	}
	char szLabel[ k_cchLabel ];
	// The word is not terminated where it ends, so its length is passed as a precision, capped at
	// 99; the buffer size cuts the rest.
	Q_snprintf( szLabel, sizeof( szLabel ), "%.*s: %.*s", int( std::min< size_t >( cchWord, k_cchLabel - 1 ) ), pchWord, int( cchRest ), pchRest );
	*pLabel = szLabel;
	return true;
}

// ---------------------------------------------------------------------------------------------
// The tree

CJobWaitTree::CJobWaitTree() : m_Root( nullptr, "(root)" )
{
	// Each of these nodes joins the root's list and is deleted with it; the members are only
	// shortcuts for placing jobs. Pruning deletes the ones without jobs, so the shortcuts must not
	// be used once the tree has been reduced.
	m_pWaitingOnSQL = new CJobWaitTreeNode( &m_Root, "Waiting on SQL" );
	m_pWaitingOnNetworkMessage = new CJobWaitTreeNode( &m_Root, "Waiting on network message" );
	m_pWaitingOnHTTP = new CJobWaitTreeNode( &m_Root, "Waiting on http" );
	m_pWaitingOnMemcached = new CJobWaitTreeNode( &m_Root, "Waiting on memcached" );
	m_pWaitingOnLockUnknown = new CJobWaitTreeNode( &m_Root, "Waiting on lock (job owning lock not known)" );
	m_pWaitingOnWorkItem = new CJobWaitTreeNode( &m_Root, "Waiting on workitem" );
	m_pSleeping = new CJobWaitTreeNode( &m_Root, "Sleeping for time" );
	m_pNotYetStarted = new CJobWaitTreeNode( &m_Root, "Not yet started" );
	m_pReadyToRun = new CJobWaitTreeNode( &m_Root, "Ready to run" );
	m_pSomethingElse = new CJobWaitTreeNode( &m_Root, "Something else" );
	// The kind is the first sort key, so these three groups print after the real wait causes, and
	// "Something else" after them, however many jobs they hold.
	m_pSleeping->m_nKind = 1;
	m_pNotYetStarted->m_nKind = 1;
	m_pReadyToRun->m_nKind = 1;
	m_pSomethingElse->m_nKind = 2;
}

CJobWaitTree::~CJobWaitTree() = default;

void CJobWaitTree::PushCandidate( Heap_t &heap, const JobWaitTreeCandidate_t &candidate )
{
	heap.Append( candidate );
	std::push_heap( heap.begin(), heap.end(), BCandidateLess );
}

JobWaitTreeCandidate_t CJobWaitTree::PopCandidate( Heap_t &heap )
{
	// Moves the front candidate to the end of the array, where it can be removed without
	// disturbing the heap.
	std::pop_heap( heap.begin(), heap.end(), BCandidateLess );
	const JobWaitTreeCandidate_t head = heap[ heap.Count() - 1 ];
	heap.Remove( heap.Count() - 1 );
	return head;
}

// Drops branches without jobs, counts the lines left and queues the first candidates, children
// before their parent. The count includes the node itself, so the root adds 1 although PrintNode
// gives it no line.
int CJobWaitTree::PruneAndCount( CJobWaitTreeNode *pNode, Heap_t &heap )
{
	int cLines = 1;
	// Runs backwards because deleting a child shifts those behind it. A child's job count covers
	// its descendants, so a count of 0 means that the whole branch is empty.
	for ( int i = pNode->m_vecChildren.Count() - 1; i >= 0; --i )
	{
		CJobWaitTreeNode *pChild = pNode->m_vecChildren[ i ];
		if ( pChild->m_cHierJobs < 1 )
			pNode->DeleteChild( i );
		else
			cLines += PruneAndCount( pChild, heap );
	}
	ConsiderForReduction( pNode, heap );
	return cLines;
}

// Queues a node when its last one or two children, after sorting, have no children of their own.
// One or two children are to be removed altogether; with three or more, only the last two are to
// be merged. The flag keeps a node from being in the heap twice.
void CJobWaitTree::ConsiderForReduction( CJobWaitTreeNode *pNode, Heap_t &heap )
{
	AssertMsg( !pNode->m_bInDeleteQueue, "!pParent->m_bInDeleteQueue" );
	pNode->SortChildren();
	const int cChildren = pNode->m_vecChildren.Count();
	if ( cChildren == 0 )
		return;
	CJobWaitTreeNode *pLast = pNode->m_vecChildren[ cChildren - 1 ];
	CJobWaitTreeNode *pBefore = cChildren >= 2 ? pNode->m_vecChildren[ cChildren - 2 ] : nullptr;
	if ( pLast->m_vecChildren.Count() > 0 || ( pBefore && pBefore->m_vecChildren.Count() > 0 ) )
		return;

	int32_t cJobs = 0;
	int64_t usecWait = 0;
	for ( const CJobWaitTreeNode *pChild : { pLast, pBefore } )
	{
		// A line that already stands for several adds nothing.
		if ( !pChild || pChild->m_nCombined != 1 )
			continue;
		cJobs += pChild->m_cHierJobs;
		usecWait += pChild->m_usecHierWait;
	}
	// The keys are doubled except with exactly two children. A single child with 4 jobs gets
	// priority 8, while two children with 3 and 1 jobs get 4; a third child in front of those two
	// makes it 8 again.
	JobWaitTreeCandidate_t candidate{ pNode, cChildren >= 3, 2 * cJobs, 2 * usecWait };
	if ( cChildren == 2 )
	{
		candidate.m_nPriority = cJobs;
		candidate.m_usecWaitKey = usecWait;
	}
	pNode->m_bInDeleteQueue = true;
	PushCandidate( heap, candidate );
}

void CJobWaitTree::ReduceToLines( int cLineLimit )
{
	Heap_t heap;
	int cLines = PruneAndCount( &m_Root, heap );
	while ( heap.Count() > 0 && cLines > cLineLimit )
	{
		const JobWaitTreeCandidate_t head = PopCandidate( heap );
		CJobWaitTreeNode *pNode = head.m_pNode;
		AssertMsg( pNode->m_bInDeleteQueue, "pParent->m_bInDeleteQueue" );
		// The candidate has left the heap, so the node may be queued again.
		pNode->m_bInDeleteQueue = false;
		const int cChildren = pNode->m_vecChildren.Count();
		if ( !head.m_bCombine )
		{
			// The node's own counts already include its children.
			while ( pNode->m_vecChildren.Count() > 0 )
				pNode->DeleteChild( pNode->m_vecChildren.Count() - 1 );
			// Uses the count taken before the deletions, as the list is empty by now.
			cLines -= cChildren;
			// The node has just become a leaf, which can make its parent reducible. A parent
			// already in the heap is left alone, because ConsiderForReduction expects it not to be
			// queued.
			if ( pNode->m_pParent && !pNode->m_pParent->m_bInDeleteQueue )
				ConsiderForReduction( pNode->m_pParent, heap );
			continue;
		}

		AssertMsg( cChildren > 2, "nChildren > 2" );
		if ( cChildren <= 2 )
			continue;
		// The children are still in the order sorted when the node was queued, so these are the
		// two lines that were weighed then.
		CJobWaitTreeNode *pTarget = pNode->m_vecChildren[ cChildren - 2 ];
		const CJobWaitTreeNode *pLast = pNode->m_vecChildren[ cChildren - 1 ];
		AssertMsg( pTarget->m_nCombined == 1, "pNodeCombineTarget->m_nCombined == 1" );
		// Sums are merged rather than averages, so the averages printed later stay weighted by
		// jobs. Two single lines with 3 and 1 jobs become one with 4 jobs, shown as "...(2 more
		// items)".
		pTarget->m_nCombined += pLast->m_nCombined;
		pTarget->m_cHierJobs += pLast->m_cHierJobs;
		pTarget->m_cJobs += pLast->m_cJobs;
		pTarget->m_usecJobWait += pLast->m_usecJobWait;
		pTarget->m_usecHierWait += pLast->m_usecHierWait;
		pTarget->m_usecJobDuration += pLast->m_usecJobDuration;
		pNode->DeleteChild( cChildren - 1 );
		--cLines;
	}
}

void CJobWaitTree::PrintNode( CJobWaitTreeNode *pNode, int nIndent, const char *pchFormatNoJobs, const char *pchFormatJobs )
{
	// Stays 0 only for the root, which prints no line; its children therefore start at the margin,
	// and the blank line below separates just the top groups.
	int nChildIndent = 0;
	if ( pNode != &m_Root )
	{
		char szCombined[ k_cchLabel ];
		const char *pchLabel = pNode->m_szName;
		if ( pNode->m_nCombined > 1 )
		{
			Q_snprintf( szCombined, sizeof( szCombined ), "...(%d more items)", pNode->m_nCombined );
			pchLabel = szCombined;
		}
		const double flHierAverage = AverageMilliseconds( pNode->m_usecHierWait, pNode->m_cHierJobs );
		// The two formats take different argument types: a line without jobs of its own passes
		// empty strings for the three job columns, where the other passes numbers. The indent is
		// an empty string padded to the given width.
		if ( pNode->m_cJobs < 1 )
			SpewMsg( pchFormatNoJobs, pNode->m_cHierJobs, flHierAverage, "", "", "", nIndent, "", pchLabel );
		else
			SpewMsg( pchFormatJobs, pNode->m_cHierJobs, flHierAverage, pNode->m_cJobs, AverageMilliseconds( pNode->m_usecJobWait, pNode->m_cJobs ),
				AverageMilliseconds( pNode->m_usecJobDuration, pNode->m_cJobs ), nIndent, "", pchLabel );
		nChildIndent = nIndent + k_nIndentStep;
	}
	// Merged lines have gained jobs and wait time since the last sort.
	pNode->SortChildren();
	for ( int i = 0; i < pNode->m_vecChildren.Count(); ++i )
	{
		if ( nChildIndent == 0 && i > 0 )
			SpewMsg( "\n" );
		PrintNode( pNode->m_vecChildren[ i ], nChildIndent, pchFormatNoJobs, pchFormatJobs );
	}
}

// ---------------------------------------------------------------------------------------------
// The manager's side

CJobWaitTreeNode *CJobMgr::GetJobWaitTreeNode( CJob &job, CJobWaitTree &tree )
{
	// A job may be asked for twice, once in its own turn and once as the holder or worker another
	// job waits on; both must get the same node.
	const int iKnown = tree.m_mapJobNodes.Find( job.GetJobID().ToUint64() );
	if ( iKnown != tree.m_mapJobNodes.InvalidIndex() )
		return tree.m_mapJobNodes[ iKnown ];

	// Holds the jobs now being placed, outermost first. If A and B each wait for a lock the other
	// holds, placing A goes on to B, B finds A on the path and goes under the unknown lock node,
	// and A is then placed below B. Without the path this would recurse forever.
	tree.m_vecPath.Append( &job );
	// A job already being placed further up is a link back: it counts as not known.
	auto PlaceableJob = [ &tree ]( CJob *pOther ) { return pOther && !tree.m_vecPath.HasElement( pOther ) ? pOther : nullptr; };
	const char *pchReason = job.m_pchWaitReason;
	const bool bHasReason = pchReason && pchReason[ 0 ];
	CJobWaitTreeNode *pParent = nullptr;
	switch ( job.GetPauseReason() )
	{
	case k_EJobPauseReasonWaitingForLock:
		if ( CJob *pHolder = PlaceableJob( job.m_pWaitingOnLock ? job.m_pWaitingOnLock->GetJobLocking() : nullptr ) )
			pParent = GetJobWaitTreeNode( *pHolder, tree )->FindOrAddChild( "waiting for lock" );
		else
			pParent = tree.m_pWaitingOnLockUnknown;
		break;
	case k_EJobPauseReasonNetworkMsg:
	{
		// No reason at all and the bare "Wait for msg" each get a fixed label, so jobs that do not
		// name their message gather on one line instead of spreading out.
		CUtlString sLabel;
		if ( !bHasReason )
			sLabel = Label( "Msg: %s", "???" );
		else if ( Q_strnicmp( pchReason, "Wait for msg", ( size_t )-1 ) == 0 )
			sLabel = Label( "Msg: %s", "Unknown (old code pattern doesn't specify what message to expect)" );
		else
			sLabel = Label( "Msg: %s", pchReason );
		const int iMsg = tree.m_dictMsgNodes.Find( sLabel.Get() );
		if ( iMsg != tree.m_dictMsgNodes.InvalidIndex() )
		{
			pParent = tree.m_dictMsgNodes[ iMsg ];
		}
		else
		{
			pParent = new CJobWaitTreeNode( tree.m_pWaitingOnNetworkMessage, sLabel.Get() );
			tree.m_dictMsgNodes.Insert( sLabel.Get(), pParent );
		}
		break;
	}
	case k_EJobPauseReasonWaitForTime:
		pParent = tree.m_pSleeping;
		break;
	case k_EJobPauseReasonNotStarted:
		pParent = tree.m_pNotYetStarted;
		break;
	case k_EJobPauseReasonYield:
		pParent = job.m_bStarted ? tree.m_pReadyToRun : tree.m_pNotYetStarted;
		break;
	case k_EJobPauseReasonWorkItem:
	{
		// A job waiting on another job's work goes directly beneath that job. If the other job has
		// ended or is already on the path, the wait is sorted by its reason instead.
		if ( CJob *pWorker = PlaceableJob( job.m_JobIDWaitingOn != k_GIDNil ? GetJob( job.m_JobIDWaitingOn ) : nullptr ) )
		{
			pParent = GetJobWaitTreeNode( *pWorker, tree );
			break;
		}
		pParent = tree.m_pWaitingOnWorkItem;
		// "http" and "sql" must match as whole words, whereas a memcached reason needs only its
		// first 16 characters to match and gets a node of its own. Plain "workitem", which
		// BYieldingWaitForWorkItem sets when the caller gave no reason, says nothing more and adds
		// no level.
		if ( bHasReason )
		{
			if ( Q_strnicmp( pchReason, "http", ( size_t )-1 ) == 0 )
				pParent = tree.m_pWaitingOnHTTP;
			else if ( Q_strnicmp( pchReason, "sql", ( size_t )-1 ) == 0 )
				pParent = tree.m_pWaitingOnSQL;
			else if ( Q_strnicmp( pchReason, "CMemcachedAccess", 16 ) == 0 )
				pParent = tree.m_pWaitingOnMemcached->FindOrAddChild( pchReason );
			else if ( Q_strnicmp( pchReason, "workitem", ( size_t )-1 ) != 0 )
				pParent = tree.m_pWaitingOnWorkItem->FindOrAddChild( pchReason );
		}
		const char *pchYieldInfo = job.GetYieldInfo();
		if ( pchYieldInfo[ 0 ] )
		{
			// The raw text is the fallback: it stays for other causes and for SQL info that
			// BJobWaitTreeSQLLabel does not recognize.
			CUtlString sLabel( pchYieldInfo );
			if ( pParent == tree.m_pWaitingOnHTTP )
				sLabel = JobWaitTreeURLLabel( pchYieldInfo );
			else if ( pParent == tree.m_pWaitingOnSQL )
				BJobWaitTreeSQLLabel( pchYieldInfo, &sLabel );
			pParent = pParent->FindOrAddChild( sLabel.Get() );
		}
		break;
	}
	// The remaining pause reasons have no group of their own; reason and yield info each add a
	// level if present, so equal waits still come together.
	default:
		pParent = tree.m_pSomethingElse;
		if ( bHasReason )
			pParent = pParent->FindOrAddChild( pchReason );
		if ( job.GetYieldInfo()[ 0 ] )
			pParent = pParent->FindOrAddChild( job.GetYieldInfo() );
		break;
	}
	// Any job placed by recursion has already taken itself off, so the last entry is this job.
	tree.m_vecPath.Remove( tree.m_vecPath.Count() - 1 );

	// Jobs with the same name under the same parent share one node, so its sums can stand for
	// several jobs.
	CJobWaitTreeNode *pNode = pParent->FindOrAddChild( Label( "Job: %s", job.GetName() ).Get() );
	tree.m_mapJobNodes.InsertOrReplace( job.GetJobID().ToUint64(), pNode );
	return pNode;
}

void CJobMgr::DumpJobWaitTree( int cLineLimit )
{
	CJobWaitTree tree;
	for ( int iJob : m_MapJob )
	{
		CJob &job = *m_MapJob[ iJob ];
		// The running job waits for nothing and is not counted. It can still get a node, as the
		// holder of a lock for example, and then prints without job columns of its own.
		if ( &job == g_pJobCur )
			continue;
		CJobWaitTreeNode *pNode = GetJobWaitTreeNode( job, tree );
		// Equal times mean the job has not been switched since it was created, so it is given no
		// wait.
		const int64_t usecWait = job.m_STimeSwitched.LTime() == job.m_STimeCreated.LTime() ? 0 : job.m_STimeSwitched.LMicroSecsPassed();
		const int64_t llSpan = JobTicks() - job.m_llTicksCreated;
		const int64_t usecDuration = llSpan > 0 ? int64_t( JobTicksToMicroseconds( llSpan ) ) : 0;
		// The job's own figures go on its node before the caller loop moves pNode further down.
		++pNode->m_cJobs;
		pNode->m_usecJobWait += usecWait;
		pNode->m_usecJobDuration += usecDuration;

		if ( !job.m_sCaller.IsEmpty() )
		{
			// A caller text such as "Foo [12] < Bar" is split at "<" and cut at the bracket,
			// giving "< Called by: Foo" with "< Called by: Bar" one level beneath it.
			const char *rgpchSeparators[] = { "<" };
			const char *rgpchScratch[ 1 ];
			CUtlVector< CUtlString > vecCallers;
			Q_SplitString( job.m_sCaller.Get(), rgpchSeparators, rgpchScratch, 1, vecCallers );
			for ( CUtlString &sCaller : vecCallers )
			{
				const char *pchCaller = sCaller.Get();
				if ( const char *pchBracket = strchr( pchCaller, '[' ) )
					sCaller.SetDirect( pchCaller, size_t( pchBracket - pchCaller ) );
				sCaller.Trim();
				pNode = pNode->FindOrAddChild( Label( "< Called by: %s", sCaller.Get() ).Get() );
			}
		}
		// Starts at the deepest caller, or at the job's node if there is none, and adds the job
		// once to each node up to the root. Pruning and the hierarchy columns depend on every node
		// including its descendants.
		for ( CJobWaitTreeNode *pUp = pNode; pUp; pUp = pUp->m_pParent )
		{
			pUp->m_usecHierWait += usecWait;
			++pUp->m_cHierJobs;
		}
	}

	tree.ReduceToLines( cLineLimit );
	// The widths 7, 9, 8, 9 and 10 are those of the two row formats below; changing one means
	// changing all three.
	const char *pchHeaderFormat = "%7s%9s%8s%9s%10s   %s\n";
	SpewMsg( pchHeaderFormat, "Hier", "Hier Avg", "Num", "Job Avg", "Avg Job", "" );
	SpewMsg( pchHeaderFormat, "Jobs", "Wait ms", "Jobs", "Wait ms", "Dur ms", "Wait cause, job, or caller" );
	SpewMsg( pchHeaderFormat, "-------", "--------", "-----", "--------", "--------", "-----------------------------------------" );
	tree.PrintNode( &tree.m_Root, 0, "%7d%9.0f%8s%9s%10s   %*s%s\n", "%7d%9.0f%8d%9.0f%10.0f   %*s%s\n" );

	// Prints the legend one line per message; its last line has no line break, so the search gives
	// null there and ends the loop after printing it.
	for ( const char *pchLine = k_szLegend; pchLine; )
	{
		const char *pchEnd = strchr( pchLine, '\n' );
		CUtlString sLine;
		sLine.SetDirect( pchLine, pchEnd ? size_t( pchEnd - pchLine ) : strlen( pchLine ) );
		SpewMsg( "%s\n", sLine.Get() );
		pchLine = pchEnd ? pchEnd + 1 : nullptr;
	}
}
