// The job wait tree report's tree: every running job placed under what it waits on (a chain such as a
// lock held by a job that itself waits on a work item), reduced to about a requested number of lines
// by collapsing and combining the least telling branches, and printed through spew with a legend.
// Built and destroyed within one CJobMgr::DumpJobWaitTree; it only reads the manager and its jobs.
#pragma once

#include <cstdint>

#include "common/jobs/job.h"
#include "raro1/utldict.h"
#include "raro1/utlhashmap.h"
#include "raro1/utlvector.h"

// One line of the report; owns its children.
class CJobWaitTreeNode
{
public:
	// Appended at the end of the parent's children; the label is cut to 99 characters.
	CJobWaitTreeNode( CJobWaitTreeNode *pParent, const char *pchName );
	~CJobWaitTreeNode();
	CJobWaitTreeNode( const CJobWaitTreeNode & ) = delete;
	CJobWaitTreeNode &operator=( const CJobWaitTreeNode & ) = delete;

	// The child whose label equals the text ignoring case (after the same cut), else a new one.
	CJobWaitTreeNode *FindOrAddChild( const char *pchName );
	void DeleteChild( int iChild );
	void SortChildren();

	char m_szName[ 100 ];
	CJobWaitTreeNode *m_pParent;
	CUtlVector< CJobWaitTreeNode * > m_vecChildren;
	// 0 ordinary; 1 sleeping, not started, ready to run; 2 something else.
	int32_t m_nKind = 0;
	int32_t m_cHierJobs = 0;
	int32_t m_cJobs = 0;
	// How many siblings this line stands for.
	int32_t m_nCombined = 1;
	bool m_bInDeleteQueue = false;
	int64_t m_usecJobWait = 0;
	int64_t m_usecHierWait = 0;
	int64_t m_usecJobDuration = 0;
};

// Negative when a comes first: the least telling children come last.
int CompareJobWaitTreeNodes( const CJobWaitTreeNode *a, const CJobWaitTreeNode *b );

struct JobWaitTreeCandidate_t
{
	CJobWaitTreeNode *m_pNode;
	bool m_bCombine; // false: collapse
	int32_t m_nPriority;
	int64_t m_usecWaitKey;
};

class CJobWaitTree
{
public:
	CJobWaitTree();
	~CJobWaitTree();
	CJobWaitTree( const CJobWaitTree & ) = delete;
	CJobWaitTree &operator=( const CJobWaitTree & ) = delete;

	typedef CUtlVector< JobWaitTreeCandidate_t > Heap_t;

	// The lines the node and its remaining subtree take; deletes branches without jobs and fills the heap.
	int PruneAndCount( CJobWaitTreeNode *pNode, Heap_t &heap );
	void ConsiderForReduction( CJobWaitTreeNode *pNode, Heap_t &heap );
	void ReduceToLines( int cLineLimit );
	// One spew line per node below pNode, children in order; blank lines between top branches.
	void PrintNode( CJobWaitTreeNode *pNode, int nIndent, const char *pchFormatNoJobs, const char *pchFormatJobs );

	CJobWaitTreeNode m_Root;
	CJobWaitTreeNode *m_pWaitingOnSQL;
	CJobWaitTreeNode *m_pWaitingOnNetworkMessage;
	CJobWaitTreeNode *m_pWaitingOnHTTP;
	CJobWaitTreeNode *m_pWaitingOnMemcached;
	CJobWaitTreeNode *m_pWaitingOnLockUnknown;
	CJobWaitTreeNode *m_pWaitingOnWorkItem;
	CJobWaitTreeNode *m_pSleeping;
	CJobWaitTreeNode *m_pNotYetStarted;
	CJobWaitTreeNode *m_pReadyToRun;
	CJobWaitTreeNode *m_pSomethingElse;
	// "Msg: " labels to their nodes.
	CUtlDict< CJobWaitTreeNode * > m_dictMsgNodes;
	// Each placed job's "Job: " node.
	CUtlHashMap< uint64_t, CJobWaitTreeNode * > m_mapJobNodes;
	// The jobs being placed further up the recursion: a link back to one of them counts as unknown.
	CUtlVector< const CJob * > m_vecPath;

private:
	static void PushCandidate( Heap_t &heap, const JobWaitTreeCandidate_t &candidate );
	static JobWaitTreeCandidate_t PopCandidate( Heap_t &heap );
};

// "URL: " and the yield info without its path; the scheme's "//" is kept.
CUtlString JobWaitTreeURLLabel( const char *pchYieldInfo );
// "Foo: bar" from `class Foo name = "bar"`; false (and the label untouched) when the text does not
// begin with "class ".
bool BJobWaitTreeSQLLabel( const char *pchYieldInfo, CUtlString *pLabel );
