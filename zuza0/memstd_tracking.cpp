// Call-stack tracking: a diagnostic that records every allocation of a size range with its site and
// (optionally) its call stack, and prints totals per site. Its own containers take their memory
// straight from malloc so that recording an allocation never allocates through the allocator.
#include "memstd.h"

#include "zuza0/dbg.h"
#include "zuza0/threadtools.h"
#include "zuza0/validator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace
{
// Does not return on failure, so callers use the result without a null check.
void *RawAllocOrExit( size_t nSize )
{
	void *pMem = malloc( nSize );
	if ( !pMem )
	{
		printf( "***** OUT OF MEMORY! attempted allocation size: %zu ****\n", nSize );
		// _exit skips the usual flushing of stdio buffers, so without this call the message could
		// be lost.
		fflush( stdout );
		_exit( 1 );
	}
	return pMem;
}

// Holds no state, so any instance may free what another allocated, which is what operator==
// reports. The converting constructor is needed because map and set rebind the allocator from
// their element type to their internal node type.
template < typename T >
struct CRawMallocAllocator
{
	using value_type = T;
	CRawMallocAllocator() = default;
	template < typename U >
	CRawMallocAllocator( const CRawMallocAllocator< U > & ) {}
	T *allocate( size_t n ) { return static_cast< T * >( RawAllocOrExit( n * sizeof( T ) ) ); }
	void deallocate( T *p, size_t ) { free( p ); }
	template < typename U >
	bool operator==( const CRawMallocAllocator< U > & ) const { return true; }
};

// Pointers to interned data make equal file names and equal stacks equal as plain pointers, which
// the grouping in DumpMemTrackingStats relies on.
struct AllocRecord_t
{
	const char *m_pchFileName; // interned
	int32_t m_nLine;
	int64_t m_nSize;
	const CCallStack *m_pCallStack; // interned, null when stacks are not captured
};

struct StringLess
{
	bool operator()( const char *a, const char *b ) const { return strcmp( a, b ) < 0; }
};

// Orders by content rather than address, so InternCallStack can look up a stack that still lives
// in the caller's local variable.
struct CallStackLess
{
	bool operator()( const CCallStack *a, const CCallStack *b ) const { return CCallStack::Less( *a, *b ); }
};

// m_mutex guards the records, the settings and the file names; m_mutexStacks guards only the set
// of stacks. RecordAllocation takes m_mutexStacks while it holds m_mutex, so taking them in the
// opposite order elsewhere could deadlock.
class CStackTracking
{
public:
	CThreadFastMutex m_mutex;
	// Counts records made since the last reset, not those still live. Frees do not lower it: with
	// a limit of 2, a third allocation goes unrecorded even if the first two blocks are already
	// freed.
	int32_t m_nRecordsMade = 0;
	int32_t m_nMaxRecords = 0; // 0 or less: unlimited
	bool m_bCaptureStacks = false;
	std::unordered_map< void *, AllocRecord_t, std::hash< void * >, std::equal_to< void * >, CRawMallocAllocator< std::pair< void *const, AllocRecord_t > > > m_mapRecords;
	std::atomic< int64_t > m_nLiveRecords{ 0 }; // lets Free skip the lock while nothing is recorded
	std::set< const char *, StringLess, CRawMallocAllocator< const char * > > m_setFileNames;

	CThreadFastMutex m_mutexStacks;
	std::set< const CCallStack *, CallStackLess, CRawMallocAllocator< const CCallStack * > > m_setCallStacks;

	// Both under m_mutex.
	const char *InternFileName( const char *pchFileName )
	{
		auto it = m_setFileNames.find( pchFileName );
		if ( it != m_setFileNames.end() )
			return *it;
		// The copy includes the terminator and is never freed, so the returned pointer outlives
		// the caller's string.
		const size_t cch = strlen( pchFileName ) + 1;
		char *pchCopy = static_cast< char * >( RawAllocOrExit( cch ) );
		memcpy( pchCopy, pchFileName, cch );
		m_setFileNames.insert( pchCopy );
		return pchCopy;
	}

	const CCallStack *InternCallStack( const CCallStack &callStack )
	{
		m_mutexStacks.Lock();
		const CCallStack *pInterned;
		auto it = m_setCallStacks.find( &callStack );
		if ( it != m_setCallStacks.end() )
		{
			pInterned = *it;
		}
		else
		{
			// The caller's stack object is a local, so the set must hold its own copy.
			CCallStack *pCopy = new ( RawAllocOrExit( sizeof( CCallStack ) ) ) CCallStack( callStack );
			m_setCallStacks.insert( pCopy );
			pInterned = pCopy;
		}
		m_mutexStacks.Unlock();
		return pInterned;
	}

	// The caller holds m_mutex. Interned names and stacks stay in place, because a dump running at
	// the same time may have copied records that still point to them.
	void ResetLocked( int32_t nMaxRecords, bool bCaptureStacks )
	{
		m_nRecordsMade = 0;
		m_nMaxRecords = nMaxRecords;
		m_bCaptureStacks = bCaptureStacks;
		m_mapRecords.clear();
		m_nLiveRecords.store( 0, std::memory_order_relaxed );
	}
};

// Null until StackTracking() has built the object, which lets RemoveAllocationRecord look for it
// without building it.
std::atomic< CStackTracking * > s_pStackTracking{ nullptr };

// Built on first use and never destroyed: frees from late static destructors still look it up.
CStackTracking &StackTracking()
{
	// Placement new into static storage registers no destructor and needs no heap memory.
	alignas( CStackTracking ) static unsigned char s_rgubStorage[ sizeof( CStackTracking ) ];
	static CStackTracking *s_pTracking = [] {
		CStackTracking *pTracking = new ( s_rgubStorage ) CStackTracking;
		s_pStackTracking.store( pTracking, std::memory_order_release );
		return pTracking;
	}();
	return *s_pTracking;
}
}

bool CStdMemAlloc::BTrackingWanted( size_t nSize ) const
{
	// A minimum of 0 means tracking is off. Otherwise both bounds are inclusive: with 16 and 256,
	// sizes 16 and 256 are wanted, while 15 and 257 are not.
	const int32_t nMin = m_nStackTrackingMinSize.load( std::memory_order_relaxed );
	if ( nMin == 0 )
		return false;
	const int64_t nSigned = static_cast< int64_t >( nSize );
	return nSigned >= nMin && nSigned <= m_nStackTrackingMaxSize.load( std::memory_order_relaxed );
}

// The size range is not checked here; that is the job of BTrackingWanted. Once the record limit is
// reached, the allocation is left out without any message.
void CStdMemAlloc::RecordAllocation( void *pMem, size_t nSize, const char *pFileName, int nLine )
{
	CStackTracking &tracking = StackTracking();
	tracking.m_mutex.Lock();
	if ( tracking.m_nMaxRecords > 0 && tracking.m_nRecordsMade >= tracking.m_nMaxRecords )
	{
		tracking.m_mutex.Unlock();
		return;
	}
	AllocRecord_t record;
	record.m_pchFileName = tracking.InternFileName( pFileName ? pFileName : "unknown" );
	record.m_nLine = nLine;
	record.m_nSize = static_cast< int64_t >( nSize );
	record.m_pCallStack = nullptr;
	if ( tracking.m_bCaptureStacks )
	{
		CCallStack callStack;
		callStack.Capture( 20, 2 );
		record.m_pCallStack = tracking.InternCallStack( callStack );
	}
	++tracking.m_nRecordsMade;
	// The second member is true only for a new key. Recording an address again replaces its record
	// and leaves the count alone, so m_nLiveRecords keeps matching the map's size.
	if ( tracking.m_mapRecords.insert_or_assign( pMem, record ).second )
		tracking.m_nLiveRecords.fetch_add( 1, std::memory_order_relaxed );
	tracking.m_mutex.Unlock();
}

// Every free drops the block's record, whichever Free form is used: a record left behind would be
// counted as live memory by the dump.
void CStdMemAlloc::RemoveAllocationRecord( void *pMem )
{
	// The acquire load pairs with the release store in StackTracking(), so a non-null pointer
	// leads to a fully constructed object.
	CStackTracking *pTracking = s_pStackTracking.load( std::memory_order_acquire );
	if ( !pTracking || pTracking->m_nLiveRecords.load( std::memory_order_relaxed ) == 0 )
		return;
	pTracking->m_mutex.Lock();
	// Blocks that were never recorded erase nothing, and the count must then stay as it is.
	if ( pTracking->m_mapRecords.erase( pMem ) != 0 )
		pTracking->m_nLiveRecords.fetch_sub( 1, std::memory_order_relaxed );
	pTracking->m_mutex.Unlock();
}

// A non-zero minimum starts a new run and discards earlier records. A zero minimum only stops new
// recording; the existing records stay and can still be dumped.
void CStdMemAlloc::SetStackTracking( int nMinSize, int nMaxSize, int nMaxRecords, bool bCaptureStacks )
{
	if ( nMinSize != 0 )
	{
		m_bDiagnosticsUsed.store( true, std::memory_order_seq_cst );
		CStackTracking &tracking = StackTracking();
		tracking.m_mutex.Lock();
		tracking.ResetLocked( nMaxRecords, bCaptureStacks );
		tracking.m_mutex.Unlock();
	}
	m_nStackTrackingMaxSize.store( nMaxSize, std::memory_order_relaxed );
	m_nStackTrackingMinSize.store( nMinSize, std::memory_order_relaxed );
}

// Clears the records, lifts the limit and turns stack capture off, but leaves the size range
// alone, so tracking that was on goes on recording.
void CStdMemAlloc::ResetStackTracking()
{
	CStackTracking &tracking = StackTracking();
	tracking.m_mutex.Lock();
	tracking.ResetLocked( 0, false );
	tracking.m_mutex.Unlock();
}

// Copies the records under the lock, then groups them by file, line and stack, and prints the
// groups with the largest total first. The lock is not held during output, because an output
// function may itself allocate or free.
void CStdMemAlloc::DumpMemTrackingStats( int64_t nMinTotal, int nSkip, int nMaxStacks, bool bPause )
{
	CStackTracking &tracking = StackTracking();
	tracking.m_mutex.Lock();
	const int32_t nRecordsMade = tracking.m_nRecordsMade;
	const int32_t nMaxRecords = tracking.m_nMaxRecords;
	tracking.m_mutex.Unlock();
	SpewMsg( "DumpMemTrackingStats %d %d \n", nRecordsMade, nMaxRecords );

	const int32_t nPausedMinSize = m_nStackTrackingMinSize.load( std::memory_order_relaxed );
	// Pausing stops new records only; frees still remove theirs.
	if ( bPause )
		m_nStackTrackingMinSize.store( 0, std::memory_order_relaxed );

	struct Group_t
	{
		const char *m_pchFileName;
		int32_t m_nLine;
		const CCallStack *m_pCallStack;
		int m_nCount;
		int64_t m_nTotal;
	};
	using GroupKey_t = std::tuple< const char *, int32_t, const CCallStack * >;
	std::map< GroupKey_t, Group_t, std::less< GroupKey_t >, CRawMallocAllocator< std::pair< const GroupKey_t, Group_t > > > mapGroups;

	tracking.m_mutex.Lock();
	std::vector< AllocRecord_t, CRawMallocAllocator< AllocRecord_t > > vecRecords;
	// Reserving first means the loop never regrows the vector while the lock is held.
	vecRecords.reserve( tracking.m_mapRecords.size() );
	for ( const auto &entry : tracking.m_mapRecords )
		vecRecords.push_back( entry.second );
	tracking.m_mutex.Unlock();

	for ( const AllocRecord_t &record : vecRecords )
	{
		// A new group starts with count and total at 0, because operator[] value-initialises it.
		// Without captured stacks, blocks of 32 and 64 bytes from one line end up as one group
		// with count 2 and total 96.
		Group_t &group = mapGroups[ GroupKey_t( record.m_pchFileName, record.m_nLine, record.m_pCallStack ) ];
		group.m_pchFileName = record.m_pchFileName;
		group.m_nLine = record.m_nLine;
		group.m_pCallStack = record.m_pCallStack;
		++group.m_nCount;
		group.m_nTotal += record.m_nSize;
	}

	std::vector< Group_t, CRawMallocAllocator< Group_t > > vecGroups;
	for ( const auto &entry : mapGroups )
	{
		// A total equal to nMinTotal is still listed.
		if ( entry.second.m_nTotal >= nMinTotal )
			vecGroups.push_back( entry.second );
	}
	std::stable_sort( vecGroups.begin(), vecGroups.end(), []( const Group_t &a, const Group_t &b ) { return a.m_nTotal > b.m_nTotal; } );

	int nStacksPrinted = 0;
	for ( size_t i = 0; i < vecGroups.size(); ++i )
	{
		const Group_t &group = vecGroups[ i ];
		char szTotal[ 64 ];
		FormatMemorySizeInto( szTotal, sizeof( szTotal ), 2, true, static_cast< float >( group.m_nTotal ) );
		SpewMsg( "\t%d items : %s - %s:%d\n", group.m_nCount, szTotal, group.m_pchFileName, group.m_nLine );
		// nSkip holds back only the stacks of the largest groups, not their summary lines. With
		// nSkip 1 and nMaxStacks 2, group 0 gets its line alone, groups 1 and 2 also get stacks,
		// and later groups get lines only. A group without a captured stack prints an empty one
		// and still uses up one of nMaxStacks.
		if ( static_cast< int >( i ) >= nSkip && nStacksPrinted < nMaxStacks )
		{
			CCallStack emptyStack{};
			( group.m_pCallStack ? *group.m_pCallStack : emptyStack ).Print( false, false );
			++nStacksPrinted;
		}
	}

	if ( bPause )
		m_nStackTrackingMinSize.store( nPausedMinSize, std::memory_order_relaxed );
}
