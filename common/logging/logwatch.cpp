// Log watches: extra log files that follow one account, address, server type or transaction whatever
// the group levels. Watched values are counted in four process-wide maps under one lock; every logging
// thread tests events against its own copies, refreshed only when the maps' version moved, so the
// filter takes no lock while nothing changes. The list of watching logs belongs to the main thread.
#include <atomic>
#include <cstring>

#include "common/logging/logevent.h"
#include "common/logging/logger.h"
#include "common/logging/logger_internal.h"
#include "common/logging/loginstance.h"
#include "raro1/fileio_path.h"
#include "raro1/utlhashmap.h"
#include "raro1/utlrbtree.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/validator.h"

using namespace LoggerInternal;

namespace
{
// The criteria in the order of their flag bits.
enum ECriterion
{
	// The values also index the arrays of maps, wildcards, thread copies and names.
	// BMatchesLogWatch tests criterion i against bit 1u << i, so the address, at 1, is tested with
	// the value 2. Reordering them would pair flags with the wrong maps.
	k_eCriterionKestrelID,
	k_eCriterionAddress,
	k_eCriterionServerType,
	k_eCriterionTxnID,
	k_cCriteria
};

// In a watch's param this stands for every server type, so 65535 itself cannot be watched as a
// single value through a param.
constexpr int32_t k_nServerTypeWildcard = 65535;
// A watch with all bits set takes every event, even one whose own flags are 0.
constexpr uint32_t k_unAllCriteria = 0xFFFFFFFFu;

// Watched value (widened to 64 bits) to the number of watches registered for it.
typedef CUtlHashMap< uint64_t, int32_t > CWatchMap;

// Labels for the validator, in the order of ECriterion, like the tree names below.
const char *const k_rgpchMapNames[ k_cCriteria ] = { "s_hashMapKestrelIDWatches", "s_hashMapIPWatches", "s_hashMapServerTypeWatches",
	"s_hashMapTxnIDWatches" };
const char *const k_rgpchTreeNames[ k_cCriteria ] = { "s_treeThreadLocalKestrelIDMaps", "s_treeThreadLocalIPAddressMaps",
	"s_treeThreadLocalServerTypeMaps", "s_treeThreadLocalTxnIDMaps" };

// One extra log and what it follows. The params are alternatives: an event that matches one of
// them is written. The instance is owned and is released by DeleteWatchingLog.
struct CWatchingLog
{
	CUtlLinkedList< CLogWatchParam, int > m_listLogWatchParams;
	CLogInstance *m_pLogInstance = nullptr;
};

struct CLogWatchState
{
	// Guards the maps and the sets of thread copies. The atomics are changed by writers but read
	// by the filter without this lock.
	KestrelThreadTools::CThreadMutex m_mutex; // the watch-map lock
	CWatchMap m_rgMaps[ k_cCriteria ];
	// Moves with each call of AddWatch or RemoveWatch and tells threads that their copies are out
	// of date.
	std::atomic< int32_t > m_nVersion{ 0 };
	// Per criterion, how many registered params accept any value. Above zero, each event that
	// carries the criterion's flag passes the filter.
	std::atomic< int32_t > m_rgcWildcards[ k_cCriteria ] = {};
	// The number of watched values over all four maps, readable without the lock.
	std::atomic< int32_t > m_cWatchedValues{ 0 };
	// Every thread's copy of each map, so all can be reported and released.
	CUtlRBTree< CWatchMap * > m_rgThreadCopies[ k_cCriteria ];
	// Newest first; main thread only.
	CUtlLinkedList< CWatchingLog *, int > m_listWatchingLogs;
};

// Never destroyed: a thread may still test an event while the process exits.
CLogWatchState &State()
{
	// Allocated and not freed, so threads that end late can still take the lock and release their
	// copies.
	static CLogWatchState *s_pState = new CLogWatchState;
	return *s_pState;
}

[[maybe_unused]] const bool s_bStateBuilt = ( State(), true );

// Takes the watch-map lock for its scope. It cannot be copied, since a copy would unlock a second
// time.
class CWatchMapLock
{
public:
	CWatchMapLock() : m_state( State() ) { m_state.m_mutex.Lock(); }
	~CWatchMapLock() { m_state.m_mutex.Unlock(); }
	CWatchMapLock( const CWatchMapLock & ) = delete;
	CWatchMapLock &operator=( const CWatchMapLock & ) = delete;

private:
	CLogWatchState &m_state;
};

// One thread's copies of the maps; released with the thread.
struct CThreadWatchCopies
{
	CThreadWatchCopies() = default;
	CThreadWatchCopies( const CThreadWatchCopies & ) = delete;
	CThreadWatchCopies &operator=( const CThreadWatchCopies & ) = delete;
	~CThreadWatchCopies()
	{
		// The sets of copies are shared by all threads, so even a thread that is ending has to
		// hold the lock to take its own out.
		CWatchMapLock lock;
		DiscardAll();
	}

	// The watch-map lock is held.
	void DiscardAll()
	{
		for ( int i = 0; i < k_cCriteria; ++i )
			Discard( i );
	}
	void Discard( int iCriterion )
	{
		// Null means that the map was empty at the last refresh, or that there has been none yet.
		if ( !m_rgpMaps[ iCriterion ] )
			return;
		// The entry leaves the set under the same lock as the delete, so ValidateLogWatches never
		// walks a freed copy.
		State().m_rgThreadCopies[ iCriterion ].Remove( m_rgpMaps[ iCriterion ] );
		delete m_rgpMaps[ iCriterion ];
		m_rgpMaps[ iCriterion ] = nullptr;
	}

	// Takes fresh copies when the maps changed since the last look.
	void Refresh()
	{
		CLogWatchState &state = State();
		// The usual way out, without the lock. The acquire pairs with the release in AddWatch and
		// RemoveWatch. A new thread starts at -1 and the maps at 0, so its first look goes on to
		// copy.
		if ( m_nVersion == state.m_nVersion.load( std::memory_order_acquire ) )
			return;
		CWatchMapLock lock;
		for ( int i = 0; i < k_cCriteria; ++i )
		{
			Discard( i );
			const CWatchMap &source = state.m_rgMaps[ i ];
			// An empty map gets no copy at all; BHas takes the null pointer as "not watched".
			if ( source.Count() == 0 )
				continue;
			CWatchMap *pCopy = new CWatchMap;
			pCopy->EnsureCapacity( source.Count() );
			for ( int iNode : source )
				pCopy->InsertOrReplace( source.Key( iNode ), source[ iNode ] );
			state.m_rgThreadCopies[ i ].Insert( pCopy );
			m_rgpMaps[ i ] = pCopy;
		}
		// Read again under the lock. Writers move the version while holding it, so this number
		// belongs to exactly the maps just copied, whereas the one read above may already be
		// older.
		m_nVersion = state.m_nVersion.load();
	}

	bool BHas( int iCriterion, uint64_t ulKey ) const { return m_rgpMaps[ iCriterion ] && m_rgpMaps[ iCriterion ]->Find( ulKey ) != CWatchMap::InvalidIndex(); }

	int32_t m_nVersion = -1; // no version the maps ever have
	CWatchMap *m_rgpMaps[ k_cCriteria ] = {};
};

// Built when a thread first uses it, so a thread that never gets as far as the copies in
// BMatchesLogWatch has none.
thread_local CThreadWatchCopies t_watchCopies;

// Counts registrations per value. Two watches on transaction 7 leave one entry with the count 2
// and raise m_cWatchedValues by 1 only, so each needs its own RemoveWatch.
void AddWatch( int iCriterion, uint64_t ulKey )
{
	CLogWatchState &state = State();
	CWatchMapLock lock;
	CWatchMap &map = state.m_rgMaps[ iCriterion ];
	const int i = map.Find( ulKey );
	if ( i != CWatchMap::InvalidIndex() )
	{
		++map[ i ];
	}
	else
	{
		map.InsertOrReplace( ulKey, 1 );
		++state.m_cWatchedValues;
	}
	// Still under the lock, which keeps the version in step with the maps for a thread that is
	// copying them.
	state.m_nVersion.fetch_add( 1, std::memory_order_release );
}

void RemoveWatch( int iCriterion, uint64_t ulKey )
{
	CLogWatchState &state = State();
	CWatchMapLock lock;
	CWatchMap &map = state.m_rgMaps[ iCriterion ];
	const int i = map.Find( ulKey );
	// An unknown value is never decremented. At zero the entry must go, because BHas looks only
	// for its presence and not at its count.
	if ( i != CWatchMap::InvalidIndex() && --map[ i ] <= 0 )
	{
		map.RemoveAt( i );
		--state.m_cWatchedValues;
	}
	state.m_nVersion.fetch_add( 1, std::memory_order_release );
}

// Reads the shared map rather than a thread's copy, so the answer includes the latest change.
int WatchCount( int iCriterion, uint64_t ulKey )
{
	CLogWatchState &state = State();
	CWatchMapLock lock;
	const CWatchMap &map = state.m_rgMaps[ iCriterion ];
	const int i = map.Find( ulKey );
	return i != CWatchMap::InvalidIndex() ? map[ i ] : 0;
}

// The address map is keyed by the 32-bit IPv4 number, so other address types have no key; they
// raise an assertion and are then ignored.
bool BIsIPv4( const CIPAddress &adr )
{
	if ( adr.GetType() == k_EIPTypeV4 )
		return true;
	LoggerAssert( false, "k_EIPTypeV4 == addr.GetType()" );
	return false;
}

// Each criterion of the param either names a value, which is registered, or is its wildcard.
void RegisterParam( const CLogWatchParam &param )
{
	CLogWatchState &state = State();
	if ( param.m_unFlags & k_unLogWatchFlagKestrelID )
	{
		// Only the low 32 bits decide: 0x0110000100000000 has no account number there and counts
		// as the wildcard, while 0x0110000100000005 is registered with all its 64 bits.
		if ( static_cast< uint32_t >( param.m_ulKestrelID ) != 0 )
			CLogger::AddKestrelIDWatch( param.m_ulKestrelID );
		else
			++state.m_rgcWildcards[ k_eCriterionKestrelID ];
	}
	if ( param.m_unFlags & k_unLogWatchFlagAddress )
	{
		if ( BIsWatchableAddress( param.m_adr ) )
			CLogger::AddIPWatch( param.m_adr );
		else
			++state.m_rgcWildcards[ k_eCriterionAddress ];
	}
	if ( param.m_unFlags & k_unLogWatchFlagServerType )
	{
		if ( param.m_nServerType != k_nServerTypeWildcard )
			CLogger::AddServerTypeWatch( static_cast< uint16_t >( param.m_nServerType ) );
		else
			++state.m_rgcWildcards[ k_eCriterionServerType ];
	}
	if ( param.m_unFlags & k_unLogWatchFlagTransactionID )
	{
		// UINT64_MAX is the mark for "no particular transaction", so transaction 0 can be watched
		// like any other.
		if ( param.m_ulTransactionID != UINT64_MAX )
			CLogger::AddTxnIDWatch( param.m_ulTransactionID );
		else
			++state.m_rgcWildcards[ k_eCriterionTxnID ];
	}
}

// Whether a watch's param wants an event with the param of the event.
bool BParamMatchesEvent( const CLogWatchParam &watch, const CLogWatchParam &event )
{
	// Criteria are alternatives, not conditions that must all hold. A watch on an account and an
	// address takes an event that has the same address and another account.
	if ( watch.m_unFlags == k_unAllCriteria )
		return true;
	// A criterion counts only if both sides carry its flag, so even a wildcard does not take an
	// event that lacks it.
	const uint32_t unBoth = watch.m_unFlags & event.m_unFlags;
	if ( ( unBoth & k_unLogWatchFlagKestrelID ) &&
		 ( static_cast< uint32_t >( watch.m_ulKestrelID ) == 0 || watch.m_ulKestrelID == event.m_ulKestrelID ) )
		return true;
	if ( ( unBoth & k_unLogWatchFlagAddress ) && ( !BIsWatchableAddress( watch.m_adr ) || watch.m_adr.CompareAdr( event.m_adr, true ) ) )
		return true;
	if ( ( unBoth & k_unLogWatchFlagServerType ) &&
		 ( watch.m_nServerType == k_nServerTypeWildcard || watch.m_nServerType == event.m_nServerType ) )
		return true;
	return ( unBoth & k_unLogWatchFlagTransactionID ) && ( watch.m_ulTransactionID == UINT64_MAX || watch.m_ulTransactionID == event.m_ulTransactionID );
}

// Stricter than matching needs: the spew type counts, and so do the values of criteria whose flags
// are off. Two params that would take the same events can therefore differ here.
bool BSameParam( const CLogWatchParam &a, const CLogWatchParam &b )
{
	return a.m_ulKestrelID == b.m_ulKestrelID && a.m_adr.CompareAdr( b.m_adr, true ) && a.m_nServerType == b.m_nServerType &&
		   a.m_ulTransactionID == b.m_ulTransactionID && a.m_nSpewType == b.m_nSpewType && a.m_unFlags == b.m_unFlags;
}

bool BSameParams( const CUtlLinkedList< CLogWatchParam, int > &a, const CUtlLinkedList< CLogWatchParam, int > &b )
{
	if ( a.Count() != b.Count() )
		return false;
	// Compares position by position, so the same params in another order count as a different
	// list.
	for ( int i = a.Head(), j = b.Head(); i != a.InvalidIndex() && j != b.InvalidIndex(); i = a.Next( i ), j = b.Next( j ) )
	{
		if ( !BSameParam( a[ i ], b[ j ] ) )
			return false;
	}
	return true;
}

// Shuts the instance down before freeing it. It does not touch the list of watching logs;
// unlinking is up to the caller.
void DeleteWatchingLog( CWatchingLog *pLog )
{
	pLog->m_pLogInstance->Shutdown();
	delete pLog->m_pLogInstance;
	delete pLog;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Registrations

void CLogger::AddKestrelIDWatch( uint64_t ulKestrelID ) { AddWatch( k_eCriterionKestrelID, ulKestrelID ); }

void CLogger::AddIPWatch( const CIPAddress &adr )
{
	if ( BIsIPv4( adr ) )
		AddWatch( k_eCriterionAddress, adr.m_unIPv4 );
}

void CLogger::AddServerTypeWatch( uint16_t usServerType ) { AddWatch( k_eCriterionServerType, usServerType ); }

void CLogger::AddTxnIDWatch( uint64_t ulTransactionID ) { AddWatch( k_eCriterionTxnID, ulTransactionID ); }

void CLogger::RemoveKestrelIDWatch( uint64_t ulKestrelID ) { RemoveWatch( k_eCriterionKestrelID, ulKestrelID ); }

void CLogger::RemoveIPWatch( const CIPAddress &adr )
{
	if ( BIsIPv4( adr ) )
		RemoveWatch( k_eCriterionAddress, adr.m_unIPv4 );
}

void CLogger::RemoveServerTypeWatch( uint16_t usServerType ) { RemoveWatch( k_eCriterionServerType, usServerType ); }

void CLogger::RemoveTxnIDWatch( uint64_t ulTransactionID ) { RemoveWatch( k_eCriterionTxnID, ulTransactionID ); }

int CLogger::GetKestrelIDWatchCountForTesting( uint64_t ulKestrelID ) { return WatchCount( k_eCriterionKestrelID, ulKestrelID ); }

int CLogger::GetIPWatchCountForTesting( const CIPAddress &adr )
{
	// Tests the type directly instead of through BIsIPv4, so asking about another address type
	// gives 0 without an assertion.
	return adr.GetType() == k_EIPTypeV4 ? WatchCount( k_eCriterionAddress, adr.m_unIPv4 ) : 0;
}

int CLogger::GetServerTypeWatchCountForTesting( uint16_t usServerType ) { return WatchCount( k_eCriterionServerType, usServerType ); }

int CLogger::GetTxnIDWatchCountForTesting( uint64_t ulTransactionID ) { return WatchCount( k_eCriterionTxnID, ulTransactionID ); }

// ---------------------------------------------------------------------------------------------
// The filter and the watching logs

bool CLogger::BMatchesLogWatch( const CLogWatchParam &param )
{
	// The tests run from cheap to dear: the flags, the wildcards, the number of watched values,
	// and only then this thread's copies, whose refresh may take the lock.
	if ( param.m_unFlags == 0 )
		return false;
	CLogWatchState &state = State();
	for ( int i = 0; i < k_cCriteria; ++i )
	{
		if ( ( param.m_unFlags & ( 1u << i ) ) && state.m_rgcWildcards[ i ].load( std::memory_order_relaxed ) > 0 )
			return true;
	}
	// With no value registered there is nothing to look up, so the copies are neither built nor
	// refreshed.
	if ( state.m_cWatchedValues.load( std::memory_order_relaxed ) == 0 )
		return false;

	CThreadWatchCopies &copies = t_watchCopies;
	copies.Refresh();
	if ( ( param.m_unFlags & k_unLogWatchFlagKestrelID ) && copies.BHas( k_eCriterionKestrelID, param.m_ulKestrelID ) )
		return true;
	if ( ( param.m_unFlags & k_unLogWatchFlagAddress ) && param.m_adr.GetType() == k_EIPTypeV4 &&
		 copies.BHas( k_eCriterionAddress, param.m_adr.m_unIPv4 ) )
		return true;
	// Narrowed to 16 bits just as AddServerTypeWatch takes it, so both sides form the same key.
	if ( ( param.m_unFlags & k_unLogWatchFlagServerType ) && copies.BHas( k_eCriterionServerType, static_cast< uint16_t >( param.m_nServerType ) ) )
		return true;
	return ( param.m_unFlags & k_unLogWatchFlagTransactionID ) && copies.BHas( k_eCriterionTxnID, param.m_ulTransactionID );
}

void CLogger::EmitEventToWatchingLogs( const CLogEvent &event, bool bCrashFlush )
{
	// The list has no lock of its own; keeping to one thread is what protects the walk below.
	if ( !ThreadInMainThread() )
	{
		LoggerAssert( false, "ThreadInMainThread()" );
		return;
	}
	const CUtlLinkedList< CWatchingLog *, int > &list = State().m_listWatchingLogs;
	if ( list.IsEmpty() )
		return;
	const CLogWatchParam eventParam = event.GetParam();
	for ( int i = list.Head(); i != list.InvalidIndex(); i = list.Next( i ) )
	{
		const CWatchingLog &log = *list[ i ];
		for ( int j = log.m_listLogWatchParams.Head(); j != log.m_listLogWatchParams.InvalidIndex(); j = log.m_listLogWatchParams.Next( j ) )
		{
			if ( BParamMatchesEvent( log.m_listLogWatchParams[ j ], eventParam ) )
			{
				log.m_pLogInstance->EmitEventNow( event, bCrashFlush );
				// One match is enough. Without the break, an event matching two params would be
				// written twice to the same log; other logs still get their turn.
				break;
			}
		}
	}
}

bool CLogger::BStartWatchingLog( const CLogWatchParam &param, bool bPersistent, int cDaysKeep, const char *pchPrefixPassed, int nLogLevel )
{
	CUtlLinkedList< CLogWatchParam, int > list;
	list.AddAtTail( param );
	return BStartWatchingLog( list, bPersistent, cDaysKeep, pchPrefixPassed, nLogLevel );
}

// Returns true when the log was started and also when an identical one is already running. Must be
// called on the main thread, because it walks and changes the list.
bool CLogger::BStartWatchingLog( const CUtlLinkedList< CLogWatchParam, int > &listParams, bool bPersistent, int cDaysKeep,
	const char *pchPrefixPassed, int nLogLevel )
{
	if ( !pchPrefixPassed )
	{
		LoggerAssert( false, "NULL != pchPrefixPassed" );
		return false;
	}
	if ( bPersistent && cDaysKeep <= 0 )
	{
		LoggerAssert( false, "Attempt to create persistent logs with no end date!" );
		return false;
	}
	if ( bPersistent )
		BCreateDirectory( "plogs" );
	char rgchPrefix[ CLogInstance::k_cchPrefixMax ];
	Q_strncpy( rgchPrefix, BuildLogFilePrefix( pchPrefixPassed, bPersistent ), sizeof( rgchPrefix ) );
	// Unified before the comparison below, because running logs were given their prefixes in this
	// form.
	Q_FixSlashes( rgchPrefix, '/' );

	CUtlLinkedList< CWatchingLog *, int > &list = State().m_listWatchingLogs;
	for ( int i = list.Head(); i != list.InvalidIndex(); i = list.Next( i ) )
	{
		// The same params under the same prefix would mean two logs on one file. The log level and
		// the days to keep are not compared: a repeated call with another level returns true and
		// the running log keeps its own.
		if ( BSameParams( list[ i ]->m_listLogWatchParams, listParams ) && strcmp( list[ i ]->m_pLogInstance->GetPrefix(), rgchPrefix ) == 0 )
			return true;
	}

	CWatchingLog *pLog = new CWatchingLog;
	// The first argument makes it a non-main instance, so its events go to its file and never to
	// listeners or hooks.
	pLog->m_pLogInstance = new CLogInstance( false, bPersistent, cDaysKeep, nLogLevel );
	for ( int i = listParams.Head(); i != listParams.InvalidIndex(); i = listParams.Next( i ) )
	{
		pLog->m_listLogWatchParams.AddAtTail( listParams[ i ] );
		RegisterParam( listParams[ i ] );
	}
	// Has to come before opening, since the file's name is built from the prefix.
	pLog->m_pLogInstance->SetPrefix( rgchPrefix );
	if ( !pLog->m_pLogInstance->BOpenLogFile( true ) )
	{
		KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Failed to start Addl Log Instance for prefix %s", rgchPrefix ) );
		DeleteWatchingLog( pLog );
		return false;
	}
	// Linked only after the file is open, so the flush, tear-off and emit loops never meet a log
	// that failed to start.
	list.AddAtHead( pLog );
	return true;
}

int CLogger::GetWatchingLogCountForTesting() { return State().m_listWatchingLogs.Count(); }

void CLogger::ResetLogWatchesForTesting()
{
	// Done before the lock below is taken, as the list of logs is not covered by it.
	ShutdownWatchingLogs();
	CLogWatchState &state = State();
	CWatchMapLock lock;
	for ( int i = 0; i < k_cCriteria; ++i )
	{
		state.m_rgMaps[ i ].Purge();
		state.m_rgcWildcards[ i ].store( 0 );
	}
	state.m_cWatchedValues.store( 0 );
	// Moved on instead of being set back to 0: a thread that still holds old copies has to see a
	// different number to drop them.
	state.m_nVersion.fetch_add( 1, std::memory_order_release );
}

// ---------------------------------------------------------------------------------------------
// The main thread's flushes, tear-off, shutdown and validation

void LoggerInternal::FlushWatchingLogs()
{
	const CUtlLinkedList< CWatchingLog *, int > &list = State().m_listWatchingLogs;
	for ( int i = list.Head(); i != list.InvalidIndex(); i = list.Next( i ) )
		list[ i ]->m_pLogInstance->FlushFile();
}

void LoggerInternal::TearOffWatchingLogs()
{
	const CUtlLinkedList< CWatchingLog *, int > &list = State().m_listWatchingLogs;
	for ( int i = list.Head(); i != list.InvalidIndex(); i = list.Next( i ) )
		list[ i ]->m_pLogInstance->BTearOffLogFile();
}

void LoggerInternal::ShutdownWatchingLogs()
{
	CUtlLinkedList< CWatchingLog *, int > &list = State().m_listWatchingLogs;
	// The walk reads only the list's own nodes after each delete, so they can stay until RemoveAll
	// clears them together.
	for ( int i = list.Head(); i != list.InvalidIndex(); i = list.Next( i ) )
		DeleteWatchingLog( list[ i ] );
	list.RemoveAll();
}

void LoggerInternal::ValidateLogWatches( CValidator &validator )
{
	CLogWatchState &state = State();
	{
		// The block ends the lock before the watching logs are visited; those belong to the main
		// thread and need none.
		CWatchMapLock lock;
		for ( int i = 0; i < k_cCriteria; ++i )
		{
			state.m_rgMaps[ i ].Validate( validator, k_rgpchMapNames[ i ] );
			const CUtlRBTree< CWatchMap * > &tree = state.m_rgThreadCopies[ i ];
			validator.Push( "CUtlRBTree", &tree, k_rgpchTreeNames[ i ] );
			tree.Validate( validator, "m_Tree" );
			for ( int iNode = tree.FirstInOrder(); iNode != tree.InvalidIndex(); iNode = tree.NextInOrder( iNode ) )
			{
				// Each copy is a separate heap object that the set only points to, so it is
				// claimed here as well as validated.
				validator.ClaimMemory( tree[ iNode ] );
				tree[ iNode ]->Validate( validator, "Element( i )" );
			}
			validator.Pop();
		}
	}
	const CUtlLinkedList< CWatchingLog *, int > &list = state.m_listWatchingLogs;
	validator.Push( "CUtlLinkedList", &list, "sm_ListWatchingLogs" );
	list.Validate( validator, "m_List" );
	for ( int i = list.Head(); i != list.InvalidIndex(); i = list.Next( i ) )
	{
		const CWatchingLog *pLog = list[ i ];
		validator.Push( "CWatchingLog", pLog, "Element( i )" );
		validator.ClaimMemory( pLog );
		pLog->m_listLogWatchParams.Validate( validator, "m_listLogWatchParams" );
		// The instance is its own allocation and is claimed apart from the log that owns it. Each
		// Push needs its Pop for the validator's nesting to come out right.
		validator.ClaimMemory( pLog->m_pLogInstance );
		pLog->m_pLogInstance->Validate( validator, "m_pLogInstance" );
		validator.Pop();
	}
	validator.Pop();
}
