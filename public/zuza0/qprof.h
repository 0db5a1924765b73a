// Per-thread hierarchical profiler: each thread keeps its own tree of named scopes with per-frame,
// previous-frame and total counts and times, in 21 budget groups, and a process-wide registry lists
// the threads' profiles. A profile belongs to its thread; only the registry's request fields are
// written by other threads, and the thread acts on them at its next frame mark (start, stop, report,
// spike detection). While no thread profiles, a scope costs one load of g_QProfActiveThreads.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "zuza0/memalloc.h"
#include "zuza0/threadtools_local.h"
#include "zuza0/threadtools_mutex.h"

class CQProfile;
class CQProfThreadEntry;
class CValidator;

constexpr int QPROF_BUDGETGROUP_MAX = 21;
constexpr int MAX_THREADS_TO_QPROF_AT_ONCE = 2048;
constexpr int32_t k_nQProfNodesPerBlock = 2048;
constexpr int32_t k_nQProfDefaultReportFlags = 17;

// Built-in budget groups that scopes name: indices into the group table of qprof_budgetgroups.cpp.
constexpr int k_nBudgetGroupSleeping = 1;
constexpr int k_nBudgetGroupNetwork = 6;
constexpr int k_nBudgetGroupLogger = 13;
constexpr int k_nBudgetGroupServerMain = 16;
constexpr int k_nBudgetGroupRaro1 = 20;

// Report flags: which sections a report holds.
constexpr int32_t k_nQProfReportSummary = 1 << 0;
constexpr int32_t k_nQProfReportCallGraphLong = 1 << 1;
constexpr int32_t k_nQProfReportCallGraphShort = 1 << 2;
constexpr int32_t k_nQProfReportByTime = 1 << 3;            // including children
constexpr int32_t k_nQProfReportBySelfTime = 1 << 4;        // without children
constexpr int32_t k_nQProfReportByAverage = 1 << 5;         // including children
constexpr int32_t k_nQProfReportBySelfAverage = 1 << 6;     // without children
constexpr int32_t k_nQProfReportByPeak = 1 << 7;
constexpr int32_t k_nQProfReportByPeakOverAverage = 1 << 8; // including children
constexpr int32_t k_nQProfReportTop20 = 1 << 9;             // each sorted list stops at 20 rows

// Number of threads currently profiling. Changed only by interlocked increments and decrements; scope
// sites read it without a lock and may see a stale value.
extern int32_t g_QProfActiveThreads;
// Each thread's CQProfile (null until the thread creates one).
extern CThreadLocalBase &g_QProfile;
// Lets one report be written at a time.
extern CThreadFastMutex &g_QProfReportMutex;

inline bool QProfIsActive()
{
	return __atomic_load_n( &g_QProfActiveThreads, __ATOMIC_RELAXED ) != 0;
}

// ---------------------------------------------------------------------------------------------
// One call site in a thread's tree. Nodes live in their profile's node blocks at stable addresses.

class CQProfNode
{
public:
	CQProfNode( const char *pszName, CQProfNode *pParent, int nBudgetGroup, CQProfile *pOwner );
	~CQProfNode();
	CQProfNode( const CQProfNode & ) = delete;
	CQProfNode &operator=( const CQProfNode & ) = delete;

	// The child whose name key is this pointer; a new one goes to the head of the children and takes the
	// parent's budget group when given group 0.
	CQProfNode *FindOrAddChild( const char *pszName, int nBudgetGroup );
	// Zeroes the calls, times and peak of this node and its whole subtree (open scopes stay open).
	void ClearData();
	// The node's time minus its direct children's, in ms.
	double TotalSelfMs() const;
	double CurFrameSelfMs() const;
	double PrevFrameSelfMs() const;
	void SetCurFrameTime( unsigned int unMilliseconds );
	void Validate( CValidator &validator, const char *pchName ) const;

	char *m_pszName;                 // the profile's own copy of the scope name
	const char *m_pszNameKey;        // the caller's pointer: scopes match by address, not by text
	int64_t m_nTimer;                // start tick while open; after the outermost exit, the last visit's ticks
	int32_t m_nRecursions;           // entries of this node still open
	int32_t m_nCurFrameCalls;
	int64_t m_nCurFrameTime;         // ticks of the outermost visits, children included
	int32_t m_nPrevFrameCalls;
	int64_t m_nPrevFrameTime;
	int32_t m_nTotalCalls;
	int64_t m_nTotalTime;
	int64_t m_nPeak;                 // largest frame time seen
	CQProfNode *m_pParent;
	CQProfNode *m_pChild;
	CQProfNode *m_pSibling;
	const void *m_pScopeRecord;      // the caller's record of the outermost open entry; lies on its stack
	int32_t m_nBudgetGroup;
	CQProfile *m_pOwner;
};

// Told about each frame boundary of the profile it is added to.
class IQProfFrameListener
{
public:
	virtual void OnProfiledFrame() = 0;
	virtual void OnUnprofiledFrame() = 0;

protected:
	~IQProfFrameListener() = default;
};

namespace QProfInternal
{
// Growable array of plain values in memory of the global allocator.
template < typename T >
class CQProfArray
{
public:
	CQProfArray() = default;
	~CQProfArray() { Purge(); }
	CQProfArray( const CQProfArray & ) = delete;
	CQProfArray &operator=( const CQProfArray & ) = delete;

	int Count() const { return m_nCount; }
	T &operator[]( int i ) { return m_pElements[ i ]; }
	const T &operator[]( int i ) const { return m_pElements[ i ]; }
	void AddToTail( const T &value );
	void Remove( int i );
	void SetCount( int nCount ) { m_nCount = nCount; } // only to shrink
	void Purge();
	const void *Base() const { return m_pElements; }

private:
	static_assert( std::is_trivially_copyable_v< T >, "elements move by byte copies" );

	T *m_pElements = nullptr;
	int m_nCount = 0;
	int m_nAllocated = 0;
};

template < typename T >
void CQProfArray< T >::AddToTail( const T &value )
{
	if ( m_nCount == m_nAllocated )
	{
		const int nAllocated = m_nAllocated ? m_nAllocated * 2 : 4;
		m_pElements = static_cast< T * >( g_pMemAllocKestrel()->Realloc( m_pElements, sizeof( T ) * nAllocated, __FILE__, __LINE__ ) );
		m_nAllocated = nAllocated;
	}
	m_pElements[ m_nCount++ ] = value;
}

template < typename T >
void CQProfArray< T >::Remove( int i )
{
	for ( int j = i + 1; j < m_nCount; ++j )
		m_pElements[ j - 1 ] = m_pElements[ j ];
	--m_nCount;
}

template < typename T >
void CQProfArray< T >::Purge()
{
	if ( m_pElements )
		g_pMemAllocKestrel()->Free( m_pElements, __FILE__, __LINE__ );
	m_pElements = nullptr;
	m_nCount = 0;
	m_nAllocated = 0;
}
} // namespace QProfInternal

// ---------------------------------------------------------------------------------------------
// One thread's profile.

class CQProfile
{
public:
	typedef void ( *OutputFunc_t )( const char *pszText );

	struct BudgetGroup_t
	{
		char *m_pszName;
		int32_t m_nFlags;
	};

	struct NodeMemBlock_t
	{
		int32_t m_iCurIndexToUse;
		CQProfNode *m_pNodes; // k_nQProfNodesPerBlock nodes, of which the first m_iCurIndexToUse are built
	};

	// An empty, idle tree below "Root". Profiles come from and go back to the global allocator.
	CQProfile();
	~CQProfile();
	CQProfile( const CQProfile & ) = delete;
	CQProfile &operator=( const CQProfile & ) = delete;
	static void *operator new( size_t cub );
	static void operator delete( void *pMem );

	// False while idle (enabled count 0) at the root; with scopes still open, entering goes on so
	// that a frame begun while profiling unwinds in balance.
	bool EnterScope( const char *pszName, int nBudgetGroup, const void *pScopeRecord );
	// Closes the innermost scope; whether the profile is now at its root (false with nothing to close).
	bool ExitScope();
	// Ends the thread's frame: folds the frame's counts into the previous-frame and total counts and
	// tells the listeners. The thread name is kept from the first frame marked while profiling.
	void MarkFrame( const char *pszThreadName );

	// The enabled count; the root scope opens when it leaves 0 and closes when it returns there.
	void Enable();
	void Disable();
	// Stop and restart the clocks of every open scope.
	void Suspend();
	void Unsuspend();
	// Drops every node but the root and zeroes the root's counts (open scopes must be closed first).
	void ClearTree();
	void ClearPeaks();

	// "all" for -1, "unknown" for any other index outside the table.
	const char *BudgetGroupName( int nIndex ) const;
	// Caseless; 0 when no group has the name.
	int BudgetGroupIndex( const char *pszName ) const;
	void SetBudgetGroup( int eGroup, int nFlags, const char *pszName );
	void BudgetGroupColor( int nIndex, int *pnRed, int *pnGreen, int *pnBlue, int *pnAlpha ) const;
	int32_t BudgetGroupFlags( int nIndex ) const;

	// The registry entry's thread id, 0 without an entry.
	int ThreadId() const;
	// Added once under the listener lock; removal takes every occurrence and, like the frame walk, no
	// lock, so listeners change only on the owning thread.
	void AddFrameListener( IQProfFrameListener *pListener );
	void RemoveFrameListener( IQProfFrameListener *pListener );

	// First node named exactly pszName: the start, the subtrees of its following siblings, then its
	// first child's chain.
	static CQProfNode *FindNodeByName( CQProfNode *pStart, const char *pszName );
	// A node from the node blocks; a full block (or none) adds a new one.
	CQProfNode *AllocNode( const char *pszName, CQProfNode *pParent, int nBudgetGroup );

	// A report of the whole tree, or of the subtree of the first scope named pszStartScope (the whole
	// tree when null or not found) with only the rows of one budget group (-1: all). One report at a
	// time in the process; the text goes to the output function.
	void OutputReport( int nReportFlags );
	void OutputReportFrom( int nReportFlags, const char *pszStartScope, int nBudgetGroup );

	bool IsProfiling() const { return m_nEnabled != 0; }
	int32_t EnabledCount() const { return m_nEnabled; }
	bool IsAtRoot() const { return m_bAtRoot; }
	CQProfNode *GetRoot() const { return m_pRoot; }
	CQProfNode *GetCurrentNode() const { return m_pCurrentNode; }
	int32_t FrameCount() const { return m_nFrameCount; }
	const char *GetThreadName() const { return m_szThreadName; }
	CQProfThreadEntry *GetThreadEntry() const { return m_pThreadEntry; }
	void SetThreadEntry( CQProfThreadEntry *pEntry ) { m_pThreadEntry = pEntry; }
	OutputFunc_t GetOutputFunc() const { return m_pfnOutput; }
	void SetOutputFunc( OutputFunc_t pfnOutput ) { m_pfnOutput = pfnOutput; }
	int NodeBlockCount() const { return m_vecNodeMemBlocks.Count(); }
	void Validate( CValidator &validator, const char *pchName ) const;

private:
	struct ReportRow_t;

	void BuildBudgetGroups();
	// One piece of report text, formatted into at most 1023 characters.
	void Output( const char *pszFormat, ... ) __attribute__( ( format( printf, 2, 3 ) ) );
	void OutputSummary();
	void OutputCallGraph( const CQProfNode *pStart, bool bLong );
	void OutputCallGraphRows( const CQProfNode *pNode, int nLevel, bool bLong );
	void OutputSortedList( const ReportRow_t *pRows, int nRows, int nReportBit, int nMaxRows );
	void OpenRootScope();
	void CloseRootScope();
	void FoldFrame();

	OutputFunc_t m_pfnOutput = nullptr; // null: the message spew
	int32_t m_nEnabled = 0;
	bool m_bAtRoot = true;
	CQProfNode *m_pCurrentNode = nullptr;
	CQProfNode *m_pRoot = nullptr;
	int32_t m_nFrameCount = 0;
	int32_t m_nSavedEnabled = 0;
	BudgetGroup_t *m_pBudgetGroups = nullptr;
	char m_szThreadName[ 256 ] = {};
	CQProfThreadEntry *m_pThreadEntry = nullptr;
	QProfInternal::CQProfArray< NodeMemBlock_t > m_vecNodeMemBlocks;
	int32_t m_nNodesPerBlock = k_nQProfNodesPerBlock;
	CThreadFastMutex m_ListenerLock;
	QProfInternal::CQProfArray< IQProfFrameListener * > m_vecListeners;
};

// ---------------------------------------------------------------------------------------------
// A thread's record in the registry. The request fields are set by any thread under the registry's
// mutex and read by the owning thread at its frame boundary without a lock.

class CQProfThreadEntry
{
public:
	CQProfThreadEntry( CQProfile *pProfile, int32_t nThreadId, int32_t nOSThreadId );
	static void *operator new( size_t cub );
	static void operator delete( void *pMem );

	// Requests, from any thread under the registry's mutex; none has an effect without a profile.
	// A positive duration ends the run with a report of these flags once the root holds that long.
	void RequestStart( int nReportFlags, float flDuration );
	// Also ends spike detection.
	void RequestStop();
	void RequestReport( int nReportFlags );
	// Reports every frame slower than this many milliseconds (0: off); more than 10 within 5 seconds
	// stop the profile.
	void SetSpikeThreshold( int nMilliseconds );
	// Stops the profile if it profiles and destroys it. Only for an entry whose thread is gone.
	void ReleaseProfile();

	// The owning thread's frame mark: the spike check before the frame's counts are folded, the
	// control step (acting on the requests) last.
	void CheckForSpike();
	void RunControlStep();

	int32_t m_nThreadId;
	int32_t m_nOSThreadId; // the liveness test asks the kernel about this thread
	CQProfile *m_pProfile;
	std::atomic< bool > m_bStartRequested{ false };
	std::atomic< float > m_flRunStart{ -1.0f };
	std::atomic< bool > m_bStopRequested{ false };
	std::atomic< bool > m_bReportRequested{ false };
	std::atomic< float > m_flDuration{ -1.0f };
	std::atomic< int32_t > m_nReportFlags{ k_nQProfDefaultReportFlags };
	std::atomic< bool > m_bSpikeSeen{ false };
	std::atomic< int32_t > m_nSpikeThresholdMs{ 0 };
	std::atomic< int32_t > m_nSpikesInWindow{ 0 };
	std::atomic< double > m_flSpikeWindowStart{ 0.0 };
};

namespace KestrelQProf
{
// The registry of thread profiles: MAX_THREADS_TO_QPROF_AT_ONCE slots under one mutex. A slot whose
// thread has died is reclaimed by the next registration. Owns its entries and their profiles.
class CQProfManager
{
public:
	CQProfManager();
	~CQProfManager(); // destroys every entry and its profile
	CQProfManager( const CQProfManager & ) = delete;
	CQProfManager &operator=( const CQProfManager & ) = delete;
	static void *operator new( size_t cub );
	static void operator delete( void *pMem );

	// The new entry (which owns pProfile from now on), or null after asserting when every slot
	// holds a live thread. pProfile may be null: an entry without a profile.
	CQProfThreadEntry *RegisterProfile( CQProfile *pProfile, int32_t nThreadId, int32_t nOSThreadId );
	bool BHasProfile( const CQProfile *pProfile );
	// Requests for every entry with a profile. StartAll also starts threads that register later.
	void StartAll( int nReportFlags, float flDuration );
	void StopAll();
	// Profiles every thread for a second (then reports with flags 17), then reports each slower frame.
	void SetSpikeThresholdAll( int nMilliseconds );
	// The report of a thread that is gone is written at once by the caller, and its entry reaped.
	void ReportAll( int nReportFlags );
	// Reaps the entries of threads that are gone, at most every 5 seconds (never in the first 5).
	void ReapDeadThreads();
	// The profiles of all entries that hold one, in a heap array of the global allocator that the
	// caller frees (null when there are none); returns the count.
	int GetProfiles( CQProfile ***pppProfiles );
	void Validate( CValidator &validator, const char *pchName );

private:
	// Under the mutex: stops the entry's profile if it profiles, destroys it and the entry.
	void ReleaseSlot( int iSlot );

	CThreadMutex m_Mutex;
	bool m_bProfileAll = false;
	float m_flDefaultDuration = -1.0f;
	int32_t m_nDefaultReportFlags = k_nQProfDefaultReportFlags;
	CQProfThreadEntry *m_rgpSlots[ MAX_THREADS_TO_QPROF_AT_ONCE ] = {};
	double m_flLastReap = 0.0; // seconds of the process clock
};
} // namespace KestrelQProf

// Built before main and never destroyed, so threads still running at exit keep a valid registry.
extern KestrelQProf::CQProfManager &g_QProfManager;

// ---------------------------------------------------------------------------------------------
// Scopes

// The thread's profile when a scope was entered, else null. Creates the thread's profile on first use.
CQProfile *QProfEnterScope( const char *pszName, int nBudgetGroup, const void *pScopeRecord );
// Creates the calling thread's profile, stores it in g_QProfile and registers it. A thread that
// already has one gets it back after an assertion.
CQProfile *QProfCreateThreadProfile();

// Tests: the profiler's tick reads come from this function; its seconds are those ticks since 0.
// Null restores the platform clocks.
void QProfSetClockForTesting( uint64_t ( *pfnGetTicks )() );

// Opens a scope for its lifetime while some thread profiles. The name must have static lifetime:
// scopes are matched by its address.
class CQProfScope
{
public:
	CQProfScope( const char *pszName, int nBudgetGroup )
	{
		if ( QProfIsActive() )
			m_pProfile = QProfEnterScope( pszName, nBudgetGroup, this );
	}
	~CQProfScope()
	{
		if ( m_pProfile )
			m_pProfile->ExitScope();
	}
	CQProfScope( const CQProfScope & ) = delete;
	CQProfScope &operator=( const CQProfScope & ) = delete;

	CQProfile *Profile() const { return m_pProfile; }

private:
	CQProfile *m_pProfile = nullptr;
};
